/*
 * Tests a generic netlink handle twice over: against the running kernel, with a Python netlink
 * socket as the independent reference, and against a simulated peer behind two socket pairs. The
 * byte builders assemble attributes and whole messages, genl_request and its relatives hand
 * replies to collect, and collect records them in a Seen that the test then compares. Everything
 * on the peer's side runs in the test's own thread, so replies must be queued before the request
 * is made, stamped with the sequence number that the request will take. Logged lines gather in
 * g_log, emptied before each test.
 */
#include "netlink/genl.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/ethtool_netlink.h>
#include <linux/genetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "log.h"

namespace {

using Bytes = std::vector<u8>;

// ---------------------------------------------------------------------------
// Log capture

std::vector<std::string> g_log;

// Stores each line as its level, a space and the formatted text, which is why expectations below
// can begin with "1 ". Text beyond 511 characters is cut by vsnprintf, so a longer line can only
// be matched on its beginning.
void capture(int level, const char *, int, const char *format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  g_log.push_back(std::to_string(level) + " " + text);
}

// A substring match over all the lines of the test so far. An expectation may therefore include
// the level prefix or leave it out, and a test that checks a second line clears g_log first.
bool logged(const std::string &text) {
  for (auto &line : g_log)
    if (line.find(text) != std::string::npos)
      return true;
  return false;
}

class Genl : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    log_open(nullptr, 1, LOG_MODULES_ALL, 0, capture);
  }
  void TearDown() override { log_close(); }
};

// The count includes ".", ".." and the descriptor that opendir itself holds. That surplus is the
// same at every call, so only the difference between two calls has a meaning.
int open_fds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (d && readdir(d))
    n++;
  if (d)
    closedir(d);
  return n;
}

// ---------------------------------------------------------------------------
// Building and reading netlink messages

Bytes attr(u16 type, const Bytes &payload) {
  Bytes out(4 + payload.size());
  // Taken before the padding is added, because a netlink attribute's length covers its header and
  // payload only: 5 payload bytes give a length of 9 in 12 bytes of output. The field has 16 bits,
  // so a payload may have at most 65531 bytes.
  u16 len = static_cast<u16>(out.size());
  memcpy(out.data(), &len, 2);
  memcpy(out.data() + 2, &type, 2);
  memcpy(out.data() + 4, payload.data(), payload.size());
  // Rounds up to a multiple of 4, so that attributes can be joined by cat and each one starts
  // aligned: 9 + 3 = 12, and 12 has its low two bits clear already.
  out.resize((out.size() + 3) & ~size_t(3), 0);
  return out;
}

// The terminating NUL is part of the payload, as netlink strings carry it: "lo" becomes 3 bytes
// and its attribute has length 7.
Bytes str(const std::string &s) { return Bytes(s.c_str(), s.c_str() + s.size() + 1); }

// Copies the value in host byte order, which is the order netlink uses for its integers. The width
// on the wire is that of T, so callers name the type explicitly to build a right or a wrong size.
template <typename T>
Bytes num(T v) {
  Bytes b(sizeof v);
  memcpy(b.data(), &v, sizeof v);
  return b;
}

// Joins the parts without any padding of its own. Each part that another attribute or message
// follows must already end on a multiple of 4, as the results of attr and nlmsg do.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Fills the 16-byte netlink header field by field: length at 0, type at 4, flags at 6, sequence at
// 8, port ID at 12. As in attr, the length leaves out the final padding: a payload of 2 bytes
// gives a length of 18 in 20 bytes of output.
Bytes nlmsg(u16 type, u16 flags, u32 seq, const Bytes &payload) {
  Bytes out(16);
  u32 len = static_cast<u32>(16 + payload.size());
  u32 pid = 0;
  memcpy(out.data(), &len, 4);
  memcpy(out.data() + 4, &type, 2);
  memcpy(out.data() + 6, &flags, 2);
  memcpy(out.data() + 8, &seq, 4);
  memcpy(out.data() + 12, &pid, 4);
  out.insert(out.end(), payload.begin(), payload.end());
  out.resize((out.size() + 3) & ~size_t(3), 0);
  return out;
}

// Puts the 4-byte generic netlink header before the attributes: the command, version 1 and two
// reserved bytes. The first attribute thus starts 20 bytes into the message.
Bytes genlmsg(u16 type, u16 flags, u32 seq, u8 cmd, const Bytes &attrs) {
  return nlmsg(type, flags, seq, cat({Bytes{cmd, 1, 0, 0}, attrs}));
}

// An acknowledgement is an error message with error 0. It echoes only the 16-byte header of the
// request, which NLM_F_CAPPED announces, so the whole message has 16 + 4 + 16 = 36 bytes.
Bytes ack(u32 seq) { return nlmsg(NLMSG_ERROR, NLM_F_CAPPED, seq, cat({num<int>(0), nlmsg(0, 0, seq, {})})); }

// Takes a positive errno value and stores it negated, as the kernel does. The echoed request is a
// complete one of 28 bytes, and a reader has to skip it by its own length field to find the TLVs,
// which start at byte 16 + 4 + 28 = 48. The flag that announces them is set only when there are
// some.
Bytes error(u32 seq, int err, const Bytes &tlvs) {
  Bytes echoed = genlmsg(0x1c, NLM_F_REQUEST | NLM_F_ACK, seq, 7, attr(3, num<u32>(9)));
  return nlmsg(NLMSG_ERROR, tlvs.empty() ? 0 : NLM_F_ACK_TLVS, seq, cat({num<int>(-err), echoed, tlvs}));
}

// Here err is stored as it is given, unlike in error(): a dump that failed needs a negative errno
// value.
Bytes done(u32 seq, int err = 0) { return nlmsg(NLMSG_DONE, NLM_F_MULTI, seq, num<int>(err)); }

// Each well-formed attribute of a run: type -> payload (the last one wins).
std::map<u16, Bytes> attrs_of(const void *data, size_t length) {
  std::map<u16, Bytes> out;
  const u8 *p = static_cast<const u8 *>(data);
  while (length >= 4) {
    u16 len, type;
    memcpy(&len, p, 2);
    memcpy(&type, p + 2, 2);
    // A length below the 4-byte header would make the walk stand still or run backwards, and one
    // beyond the rest of the run would read past its end, so either one ends the walk with what
    // was read so far.
    if (len < 4 || len > length)
      break;
    // The mask removes the nested and byte-order flag bits, so that the keys compare equal to the
    // plain attribute constants.
    out[type & NLA_TYPE_MASK] = Bytes(p + 4, p + len);
    size_t step = (len + 3u) & ~3u;
    // The last attribute of a run may come without its padding, so the rounded step can exceed
    // what is left. Leaving here keeps the unsigned length from wrapping around in the subtraction
    // below.
    if (step >= length)
      break;
    p += step;
    length -= step;
  }
  return out;
}

// strnlen stops at the NUL or at the end of the payload, whichever comes first, so a text without
// a terminator is not read beyond its bytes.
std::string text_of(const Bytes &b) { return std::string(reinterpret_cast<const char *>(b.data()), strnlen(reinterpret_cast<const char *>(b.data()), b.size())); }

// Copies at most sizeof(T) bytes into a zeroed value. A payload that is missing or shorter than T
// therefore yields zeros in the bytes it does not cover instead of reading past its end.
template <typename T>
T value_of(const Bytes &b) {
  T v{};
  memcpy(&v, b.data(), std::min(sizeof v, b.size()));
  return v;
}

// What a callback saw: one entry per message handed to it.
struct Seen {
  // commands and attrs grow together in collect, so the same index in both belongs to the same
  // message.
  std::vector<u8> commands;
  std::vector<std::map<u16, Bytes>> attrs;
  // The default of -1 equals no u8 command, so nothing is refused unless a test sets this.
  int reject_command = -1;  // a command answered as a bad reply
};

// The message is recorded before it is judged, so a refused reply still counts among the calls.
// The context must point to a Seen that outlives the request.
int collect(u8 command, const void *attributes, size_t length, void *context) {
  auto *seen = static_cast<Seen *>(context);
  seen->commands.push_back(command);
  seen->attrs.push_back(attrs_of(attributes, length));
  return command == seen->reject_command ? -1 : 0;
}

// ---------------------------------------------------------------------------
// Independent reference: the controller asked by Python's own netlink socket.

const char *kPyController = R"(
import socket, struct, sys
s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 16)
s.bind((0, 0))
def nla(t, d):
    l = 4 + len(d)
    return struct.pack('HH', l, t) + d + b'\0' * ((4 - l % 4) % 4)
def attrs(b):
    i, out = 0, {}
    while i + 4 <= len(b):
        l, t = struct.unpack_from('HH', b, i)
        if l < 4: break
        out[t & 0x3fff] = b[i + 4:i + l]
        i += (l + 3) & ~3
    return out
cmd, payload = (3, b'') if sys.argv[1] == 'families' else (10, nla(2, sys.argv[2].encode() + b'\0'))
s.send(struct.pack('IHHII', 20 + len(payload), 16, 0x305, 1, 0) + struct.pack('BBH', cmd, 1, 0) + payload)
done = False
while not done:
    d = s.recv(65536)
    i = 0
    while i + 16 <= len(d):
        l, t, f, q, p = struct.unpack_from('IHHII', d, i)
        if t in (2, 3):
            done = True
            break
        a = attrs(d[i + 20:i + l])
        if sys.argv[1] == 'families':
            print(a[2].rstrip(b'\0').decode(), struct.unpack('H', a[1][:2])[0])
        elif a:
            print(''.join(' %d:%s' % (k, a[k].hex()) for k in sorted(a)))
        i += (l + 3) & ~3
)";

// Runs the script through the shell, which feeds it to the interpreter's standard input. The
// quoted 'EOF' keeps the shell from expanding anything inside the script, while args reach the
// shell as they are and must be plain words. The exit status is not looked at: a failing
// interpreter shows itself as missing output.
std::string python(const std::string &args) {
  std::string cmd = "/usr/bin/python3 - " + args + " <<'EOF'\n" + kPyController + "\nEOF\n";
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p)
    return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  pclose(p);
  return out;
}

// Turns the script's lines of "name id" into a map, splitting at the first space and ignoring
// lines that have none.
std::map<std::string, int> reference_families() {
  std::map<std::string, int> out;
  std::string text = python("families");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline runs to the end of the text. start then becomes size + 1,
    // which ends the loop.
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(start, end - start);
    size_t sp = line.find(' ');
    if (sp != std::string::npos)
      out[line.substr(0, sp)] = atoi(line.c_str() + sp + 1);
    start = end + 1;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Against the kernel

TEST_F(Genl, ResolvesTheKernelsFamilies) {
  auto reference = reference_families();
  // Checked before the comparison because reference[name] would quietly insert a 0 for a family
  // that the script did not list.
  ASSERT_TRUE(reference.count("nlctrl") && reference.count("ethtool")) << python("families");
  for (const char *name : {"nlctrl", "ethtool"}) {
    SCOPED_TRACE(name);
    struct genl *h = genl_open(name, 24);
    ASSERT_NE(h, nullptr) << strerror(errno);
    EXPECT_EQ(int(h->family), reference[name]);
    EXPECT_EQ(h->error, 0);
    EXPECT_NE(h->local.nl_pid, 0u);
    EXPECT_EQ(h->buffer_size, u32(sysconf(_SC_PAGESIZE)));
    // The user area is zeroed and is the caller's.
    u8 *user = static_cast<u8 *>(genl_userdata(h));
    EXPECT_EQ(Bytes(user, user + 24), Bytes(24, 0));
    memset(user, 0xa5, 24);
    // The event socket never blocks; the request socket does.
    EXPECT_TRUE(fcntl(genl_getfd(h), F_GETFL) & O_NONBLOCK);
    EXPECT_FALSE(fcntl(h->fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(h->fd, F_GETFD) & FD_CLOEXEC);
    genl_close(h);
  }
  // The controller's ID is fixed in the kernel's interface, unlike the other families, whose IDs
  // are given out at registration.
  EXPECT_EQ(reference["nlctrl"], GENL_ID_CTRL);
  // Closing a null handle has to be harmless: the destructor of Peer does it whenever the handle
  // was never opened.
  genl_close(nullptr);
}

TEST_F(Genl, UnknownFamilyFailsWithEnoent) {
  // Counted before the failing opens, so a socket that either of them left behind would show up in
  // the comparisons below.
  int fds = open_fds();
  errno = 0;
  // This holds only on a kernel where no nl80211 family is registered. Where one is, the open
  // succeeds and the test fails.
  EXPECT_EQ(genl_open("nl80211", 4), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(logged("1 Failed to get family ID for nl80211: No such file or directory"));
  EXPECT_EQ(open_fds(), fds);

  // A name that the controller's policy refuses.
  g_log.clear();
  // Forty characters exceed the 16 bytes that the kernel allows for a family name, so the
  // controller answers EINVAL from its policy check and never gets to a lookup that would give
  // ENOENT.
  std::string long_name(40, 'x');
  EXPECT_EQ(genl_open(long_name.c_str(), 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(logged("Failed to get family ID for " + long_name + ": Invalid argument"));
  EXPECT_EQ(open_fds(), fds);
}

TEST_F(Genl, DumpsAreReadAcrossDatagramsToTheirEnd) {
  struct genl *h = genl_open("nlctrl", 0);
  ASSERT_NE(h, nullptr);
  // Every family, as the controller lists them.
  Seen seen;
  ASSERT_EQ(genl_request(h, nullptr, 0, CTRL_CMD_GETFAMILY, GENL_REQUEST_DUMP, collect, &seen), 0)
      << genl_strerror(h);
  std::map<std::string, int> families;
  for (auto &a : seen.attrs)
    families[text_of(a[CTRL_ATTR_FAMILY_NAME])] = value_of<u16>(a[CTRL_ATTR_FAMILY_ID]);
  // The reference is read after the dump, so the two maps agree only if no family is registered or
  // removed in between.
  EXPECT_EQ(families, reference_families());
  for (u8 c : seen.commands)
    EXPECT_EQ(c, CTRL_CMD_NEWFAMILY);

  // The policies of the ethtool family fill many page-sized datagrams.
  Seen policies;
  Bytes name = attr(CTRL_ATTR_FAMILY_NAME, str("ethtool"));
  ASSERT_EQ(genl_request(h, name.data(), name.size(), CTRL_CMD_GETPOLICY, GENL_REQUEST_DUMP, collect, &policies), 0)
      << genl_strerror(h);
  // Sums the payloads alone, without headers. A total above two buffers means that at least three
  // datagrams were read, since a datagram larger than the buffer would have failed the request.
  size_t bytes = 0;
  for (auto &a : policies.attrs)
    for (auto &[t, v] : a)
      bytes += v.size();
  EXPECT_GT(bytes, 2 * size_t(h->buffer_size));
  // Every message that carries attributes, in order, as a reader with
  // larger datagrams sees them. Where a dump's datagrams end is the kernel's
  // choice, and some kernels end one with a message that carries nothing.
  std::string ours;
  for (auto &a : policies.attrs) {
    if (a.empty())
      continue;
    // The map yields its types in rising order, which matches sorted(a) in the script. The text
    // built here, a space, the type, a colon and lower-case hex, has to equal the script's print
    // format to the character.
    for (auto &[t, v] : a) {
      ours += " " + std::to_string(t) + ":";
      for (u8 b : v) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", b);
        ours += hex;
      }
    }
    ours += "\n";
  }
  std::string theirs = python("policy ethtool");
  ASSERT_FALSE(theirs.empty()) << "/usr/bin/python3 read no policy of the ethtool family";
  EXPECT_EQ(ours, theirs);

  // The handle is in step afterwards: plain requests follow one another,
  // each reading its own acknowledgement.
  for (int i = 0; i < 3; i++) {
    Seen one;
    Bytes n = attr(CTRL_ATTR_FAMILY_NAME, str("nlctrl"));
    ASSERT_EQ(genl_request(h, n.data(), n.size(), CTRL_CMD_GETFAMILY, 0, collect, &one), 0) << genl_strerror(h);
    // Exactly one call: the reply reaches the callback, its acknowledgement does not.
    ASSERT_EQ(one.commands.size(), 1u);
    EXPECT_EQ(value_of<u16>(one.attrs[0][CTRL_ATTR_FAMILY_ID]), GENL_ID_CTRL);
  }
  genl_close(h);
}

TEST_F(Genl, ExtendedAcknowledgementTextAndOffset) {
  struct genl *h = genl_open("ethtool", 0);
  ASSERT_NE(h, nullptr);
  // The request header without the nested flag is refused with a reason.
  Bytes flat = attr(ETHTOOL_A_LINKSTATE_HEADER, attr(ETHTOOL_A_HEADER_DEV_NAME, str("lo")));
  Seen seen;
  // Cleared first, so that a value left by an earlier call cannot satisfy the check on errno.
  errno = 0;
  EXPECT_EQ(genl_request(h, flat.data(), flat.size(), ETHTOOL_MSG_LINKSTATE_GET, 0, collect, &seen), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(h->error, EINVAL);
  EXPECT_STREQ(genl_strerror(h), "NLA_F_NESTED is missing");
  // The offset counts from the start of the request's netlink header: 16 bytes of that and 4 of
  // the generic header make 20.
  EXPECT_EQ(h->error_offset, 20u);  // the attribute right after the headers
  EXPECT_TRUE(seen.commands.empty());

  // The next exchange clears it.
  Bytes nested = attr(NLA_F_NESTED | ETHTOOL_A_LINKSTATE_HEADER, attr(ETHTOOL_A_HEADER_DEV_NAME, str("lo")));
  ASSERT_EQ(genl_request(h, nested.data(), nested.size(), ETHTOOL_MSG_LINKSTATE_GET, 0, collect, &seen), 0)
      << genl_strerror(h);
  EXPECT_STREQ(h->error_message, "");
  EXPECT_EQ(h->error_offset, 0u);
  // Without a text from the kernel genl_strerror falls back to strerror of the stored error, which
  // is 0 after a success.
  EXPECT_STREQ(genl_strerror(h), strerror(0));
  ASSERT_EQ(seen.commands.size(), 1u);
  EXPECT_EQ(seen.commands[0], ETHTOOL_MSG_LINKSTATE_GET_REPLY);
  // The reply's header attribute is itself a run of attributes, so its payload goes through
  // attrs_of a second time.
  auto header = attrs_of(seen.attrs[0][ETHTOOL_A_LINKSTATE_HEADER].data(), seen.attrs[0][ETHTOOL_A_LINKSTATE_HEADER].size());
  EXPECT_EQ(text_of(header[ETHTOOL_A_HEADER_DEV_NAME]), "lo");
  EXPECT_EQ(value_of<u32>(header[ETHTOOL_A_HEADER_DEV_INDEX]), if_nametoindex("lo"));
  genl_close(h);
}

TEST_F(Genl, AReplyToAnOlderRequestIsRejected) {
  struct genl *h = genl_open("nlctrl", 0);
  ASSERT_NE(h, nullptr);
  Bytes n = attr(CTRL_ATTR_FAMILY_NAME, str("nlctrl"));
  struct iovec piece = {n.data(), n.size()};
  // Both requests go out before anything is read. The handle then expects the number of the
  // second, while the first reply waiting in the socket still carries the first, h->seq - 1.
  ASSERT_GT(genl_send(h, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, NLM_F_REQUEST | NLM_F_ACK, &piece, 1), 0);
  ASSERT_GT(genl_send(h, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, NLM_F_REQUEST | NLM_F_ACK, &piece, 1), 0);
  Seen seen;
  EXPECT_EQ(genl_recv(h, h->fd, GENL_ID_CTRL, collect, &seen), -1);
  EXPECT_EQ(h->error, EBADMSG);
  char expect[80];
  snprintf(expect, sizeof expect, "1 Netlink sequence number mismatch: got %u expect %u", h->seq - 1, h->seq);
  EXPECT_TRUE(logged(expect)) << (g_log.empty() ? "" : g_log[0]);

  // What was left of both exchanges does not disturb the next request.
  Seen next;
  ASSERT_EQ(genl_request(h, n.data(), n.size(), CTRL_CMD_GETFAMILY, 0, collect, &next), 0) << genl_strerror(h);
  EXPECT_EQ(next.commands.size(), 1u);
  genl_close(h);
}

TEST_F(Genl, AtMostSixteenPieces) {
  struct genl *h = genl_open("nlctrl", 0);
  ASSERT_NE(h, nullptr);
  // The family name attribute of "ethtool", cut into pieces.
  Bytes a = attr(CTRL_ATTR_FAMILY_NAME, str("ethtool"));  // 12 bytes
  // Twelve one-byte pieces hold the attribute and empty ones fill up the rest, 4 of them for 16
  // pieces and 5 for 17. The bytes to send are the same in both rounds, so only the number of
  // pieces can make the second one fail.
  for (u32 count : {16u, 17u}) {
    SCOPED_TRACE(count);
    std::vector<struct iovec> pieces;
    for (size_t i = 0; i < a.size(); i++)
      pieces.push_back({&a[i], 1});
    while (pieces.size() < count)
      pieces.push_back({nullptr, 0});
    // Kept to show that a refused request does not even use up a sequence number.
    u32 seq = h->seq;
    Seen seen;
    int rc = genl_request_iov(h, pieces.data(), count, CTRL_CMD_GETFAMILY, 0, collect, &seen);
    if (count <= GENL_MAX_PIECES) {
      ASSERT_EQ(rc, 0) << genl_strerror(h);
      ASSERT_EQ(seen.commands.size(), 1u);
      EXPECT_EQ(text_of(seen.attrs[0][CTRL_ATTR_FAMILY_NAME]), "ethtool");
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, ENOBUFS);
      EXPECT_EQ(h->seq, seq);  // nothing was sent
      EXPECT_TRUE(seen.commands.empty());
    }
  }
  genl_close(h);
}

// ---------------------------------------------------------------------------
// Groups and notifications of the kernel, in a namespace of the test's own

template <typename F>
int in_new_netns(F fn) {
  // Runs fn in a forked child, because setns moves the caller and the test process has to stay in
  // its own namespace. The result is 0 if all went well, 1 for a failed expectation in the child,
  // 90 if the namespace could not be made, 91 if it could not be entered, and 92 if the child hung
  // or was ended by a signal. The process ID in the name keeps parallel runs apart.
  std::string ns = "pvgenl-" + std::to_string(getpid());
  if (system(("ip netns add " + ns).c_str()) != 0)
    return 90;
  // Text still buffered at the fork would exist in both processes and be printed twice.
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) < 0)
      _exit(91);
    close(fd);
    fn();
    // _exit does not flush stdio, so without this the child's failure messages could be lost. Its
    // failures live in its own copy of the test state, and only the exit code carries them to the
    // parent.
    fflush(stdout);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  bool ended = false;
  // Polls every 10 ms for up to 60 seconds, so a child blocked in a receive cannot hang the whole
  // run.
  for (int waited = 0; waited < 60000 && !ended; waited += 10) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended)
      usleep(10000);
  }
  // The blocking waitpid after the kill reaps the child. ended stays false, so the result is 92
  // whatever status was collected.
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  (void)!system(("ip netns del " + ns).c_str());
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : 92;
}

std::vector<u32> memberships(int fd) {
  u32 groups[32] = {};
  socklen_t len = sizeof groups;
  std::vector<u32> out;
  if (getsockopt(fd, SOL_NETLINK, NETLINK_LIST_MEMBERSHIPS, groups, &len) < 0)
    return out;
  // The kernel sets len to the size of its whole bitmap in bytes, which may be larger than the
  // array, hence the second bound. As an example, bit 2 of word 1 is group 32 + 2 + 1 = 35.
  for (u32 i = 0; i < len / 4 && i < 32; i++)
    for (u32 b = 0; b < 32; b++)
      if (groups[i] & (1u << b))
        out.push_back(i * 32 + b + 1);  // bit 0 is group 1
  return out;
}

TEST_F(Genl, JoinsAGroupAndDispatchesItsNotifications) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for a network namespace";
  // An ASSERT that fails in here only leaves the lambda. in_new_netns then sees the recorded
  // failure and the child exits with 1, which the expectation at the end reports.
  int rc = in_new_netns([] {
    ASSERT_EQ(system("ip link add va type veth peer name vb"), 0);
    u32 va = if_nametoindex("va");
    struct genl *h = genl_open("ethtool", 0);
    ASSERT_NE(h, nullptr);

    // A group that the family does not have changes nothing.
    errno = 0;
    EXPECT_EQ(genl_join_group(h, "no-such-group"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(h->error, ENOENT);
    EXPECT_TRUE(memberships(genl_getfd(h)).empty());

    int id = genl_resolve_group(h, ETHTOOL_MCGRP_MONITOR_NAME);
    ASSERT_GT(id, 0);
    ASSERT_EQ(genl_join_group(h, ETHTOOL_MCGRP_MONITOR_NAME), 0);
    EXPECT_EQ(memberships(genl_getfd(h)), std::vector<u32>{u32(id)});

    Seen seen;
    // The event socket does not block, so an empty queue comes back as EAGAIN instead of stopping
    // the test here.
    EXPECT_EQ(genl_dispatch_events(h, collect, &seen), -1);  // nothing pending
    EXPECT_EQ(h->error, EAGAIN);

    // Changing an offload setting makes the kernel send a features notification to the monitor
    // group.
    ASSERT_EQ(system("ethtool -K va tx off >/dev/null 2>&1"), 0);
    bool found = false;
    // At most 50 polls of 100 ms, so the notification has about 5 seconds to arrive.
    for (int i = 0; i < 50 && !found; i++) {
      struct pollfd p = {genl_getfd(h), POLLIN, 0};
      if (poll(&p, 1, 100) != 1)
        continue;
      // Reads until the call fails, which with a nonblocking socket happens once the queue is
      // empty. collect appends the messages to seen.
      while (genl_dispatch_events(h, collect, &seen) == 0) {
      }
      for (size_t k = 0; k < seen.commands.size(); k++) {
        // The monitor group carries the notifications of other settings and devices too, so both
        // the command and the device index have to match.
        if (seen.commands[k] != ETHTOOL_MSG_FEATURES_NTF)
          continue;
        auto &hdr = seen.attrs[k][ETHTOOL_A_FEATURES_HEADER];
        found = value_of<u32>(attrs_of(hdr.data(), hdr.size())[ETHTOOL_A_HEADER_DEV_INDEX]) == va;
      }
    }
    EXPECT_TRUE(found) << "no features notification for va";
    genl_close(h);
  });
  EXPECT_EQ(rc, 0);
}

// ---------------------------------------------------------------------------
// A simulated peer at the far end of two socket pairs

constexpr u16 kFamily = 0x1c;

// Plays the kernel for one handle. Datagram sockets keep message boundaries as netlink does. The
// [0] ends go over to the handle when it is opened and are closed with it, also when opening
// fails, so the destructor closes only the [1] ends.
struct Peer {
  int req[2] = {-1, -1};  // [0] the handle's request socket, [1] the peer's end
  int ev[2] = {-1, -1};   // [0] the handle's event socket, [1] the peer's end
  struct genl *h = nullptr;

  Peer() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, req), 0);
    // Only the event pair is nonblocking. A receive on the request pair waits for data, so a test
    // that forgets to queue an answer hangs instead of failing.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ev), 0);
  }
  ~Peer() {
    genl_close(h);
    close(req[1]);
    close(ev[1]);
  }
  void reply(const Bytes &datagram) { ASSERT_EQ(send(req[1], datagram.data(), datagram.size(), 0), ssize_t(datagram.size())); }
  void notify(const Bytes &datagram) { ASSERT_EQ(send(ev[1], datagram.data(), datagram.size(), 0), ssize_t(datagram.size())); }
  // The next datagram that the handle sent, if any.
  std::optional<Bytes> taken() {
    u8 buf[65536];
    // The request pair blocks by default, so MSG_DONTWAIT is what turns "nothing was sent" into an
    // empty optional.
    ssize_t n = recv(req[1], buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0)
      return std::nullopt;
    return Bytes(buf, buf + n);
  }
  // Discards what the handle has sent so that the next taken() returns the next request. Replies
  // that still wait for the handle lie in the other direction and stay.
  void drain() {
    while (taken()) {
    }
  }
  // A controller reply that lists two groups, "scan" with ID 5 and "mlme" with ID 7, each in a
  // numbered nest of its own.
  static Bytes family_reply(u32 seq, const char *name, u16 id) {
    Bytes groups = attr(NLA_F_NESTED | CTRL_ATTR_MCAST_GROUPS,
                        cat({attr(NLA_F_NESTED | 1, cat({attr(CTRL_ATTR_MCAST_GRP_NAME, str("scan")),
                                                         attr(CTRL_ATTR_MCAST_GRP_ID, num<u32>(5))})),
                             attr(NLA_F_NESTED | 2, cat({attr(CTRL_ATTR_MCAST_GRP_NAME, str("mlme")),
                                                         attr(CTRL_ATTR_MCAST_GRP_ID, num<u32>(7))}))}));
    return genlmsg(GENL_ID_CTRL, 0, seq, CTRL_CMD_NEWFAMILY,
                   cat({attr(CTRL_ATTR_FAMILY_ID, num<u16>(id)), attr(CTRL_ATTR_FAMILY_NAME, str(name)), groups}));
  }
  // Open the handle; the peer answers the family resolution.
  void open() {
    // A fresh handle numbers its first request 1, so both answers can be queued before
    // genl_open_peer sends that request and waits for them.
    reply(family_reply(1, "nl80211", kFamily));
    reply(ack(1));
    h = genl_open_peer("nl80211", 4, req[0], ev[0]);
    ASSERT_NE(h, nullptr) << strerror(errno);
  }
};

TEST_F(Genl, PeerAnswersOverSocketPairs) {
  Peer peer;
  peer.open();
  EXPECT_EQ(peer.h->family, kFamily);
  EXPECT_EQ(genl_getfd(peer.h), peer.ev[0]);
  // The resolution request as the kernel would have received it.
  auto request = peer.taken();
  ASSERT_TRUE(request);
  // 16 bytes of netlink header, 4 of generic header, and 12 for the attribute: 4 of header and
  // "nl80211" with its NUL.
  ASSERT_EQ(request->size(), 32u);
  EXPECT_EQ(value_of<u32>(Bytes(request->begin(), request->begin() + 4)), 32u);
  EXPECT_EQ(value_of<u16>(Bytes(request->begin() + 4, request->begin() + 6)), GENL_ID_CTRL);
  EXPECT_EQ(value_of<u16>(Bytes(request->begin() + 6, request->begin() + 8)), NLM_F_REQUEST | NLM_F_ACK);
  EXPECT_EQ(value_of<u32>(Bytes(request->begin() + 8, request->begin() + 12)), 1u);
  EXPECT_EQ((*request)[16], CTRL_CMD_GETFAMILY);
  EXPECT_EQ((*request)[17], 1);  // version
  EXPECT_EQ(Bytes(request->begin() + 20, request->end()), attr(CTRL_ATTR_FAMILY_NAME, str("nl80211")));

  // A dump request and its reply in two datagrams.
  u32 seq = peer.h->seq + 1;
  peer.reply(cat({genlmsg(kFamily, NLM_F_MULTI, seq, 3, attr(1, num<u32>(10))),
                  genlmsg(kFamily, NLM_F_MULTI, seq, 3, attr(1, num<u32>(11)))}));
  // The end-of-dump message shares the second datagram with the last reply, so the handle has to
  // look for it inside a datagram and not only at the start of one.
  peer.reply(cat({genlmsg(kFamily, NLM_F_MULTI, seq, 3, attr(1, num<u32>(12))), done(seq)}));
  Bytes query = attr(3, num<u32>(4));
  Seen seen;
  ASSERT_EQ(genl_request(peer.h, query.data(), query.size(), 5, GENL_REQUEST_DUMP, collect, &seen), 0)
      << genl_strerror(peer.h);
  ASSERT_EQ(seen.commands.size(), 3u);
  for (u32 i = 0; i < 3; i++)
    EXPECT_EQ(value_of<u32>(seen.attrs[i][1]), 10 + i);
  request = peer.taken();
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, genlmsg(kFamily, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP, seq, 5, query));

  // Groups are resolved through the peer's controller.
  peer.reply(Peer::family_reply(peer.h->seq + 1, "nl80211", kFamily));
  // Each group lookup is a request of its own and takes the next number. The handle's counter
  // moves only when it sends, so the reply and the acknowledgement queued before the call both use
  // h->seq + 1.
  peer.reply(ack(peer.h->seq + 1));
  EXPECT_EQ(genl_join_group(peer.h, "mlme"), 0);
  peer.reply(Peer::family_reply(peer.h->seq + 1, "nl80211", kFamily));
  peer.reply(ack(peer.h->seq + 1));
  EXPECT_EQ(genl_resolve_group(peer.h, "scan"), 5);
  peer.reply(Peer::family_reply(peer.h->seq + 1, "nl80211", kFamily));
  peer.reply(ack(peer.h->seq + 1));
  EXPECT_EQ(genl_join_group(peer.h, "vendor"), -1);
  EXPECT_EQ(errno, ENOENT);
  peer.drain();

  // Notifications: those of the family reach the callback, others do not.
  Seen events;
  EXPECT_EQ(genl_dispatch_events(peer.h, collect, &events), -1);
  EXPECT_EQ(peer.h->error, EAGAIN);
  // One datagram with two messages, the first from the family and the second from the controller.
  // The dispatch succeeds and passes on only command 19.
  peer.notify(cat({genlmsg(kFamily, 0, 0, 19, attr(3, num<u32>(4))), genlmsg(GENL_ID_CTRL, 0, 0, 1, {})}));
  EXPECT_EQ(genl_dispatch_events(peer.h, collect, &events), 0);
  ASSERT_EQ(events.commands, std::vector<u8>{19});
  EXPECT_EQ(value_of<u32>(events.attrs[0][3]), 4u);
}

TEST_F(Genl, PeerRepliesOfEveryKind) {
  // Each case: the datagrams that answer one request, then what the request
  // returns and what the callback saw.
  struct Case {
    const char *what;
    // A function of the sequence number, because that number is known only once the peer of the
    // case is open.
    std::vector<Bytes> (*datagrams)(u32 seq);
    bool dump;
    int rc;
    int err;
    size_t calls;
    const char *log;  // a line that must be logged, or NULL
  } cases[] = {
      {"reply, then its acknowledgement",
       [](u32 s) { return std::vector<Bytes>{genlmsg(kFamily, 0, s, 2, attr(1, num<u32>(1))), ack(s)}; }, false, 0,
       0, 1, nullptr},
      {"interrupted dump",
       [](u32 s) {
         // The interruption flag sits on the second of three replies. All three still reach the
         // callback, and the request fails with EINTR only at the end of the dump.
         return std::vector<Bytes>{genlmsg(kFamily, NLM_F_MULTI, s, 2, {}),
                                   cat({genlmsg(kFamily, NLM_F_MULTI | NLM_F_DUMP_INTR, s, 2, {}),
                                        genlmsg(kFamily, NLM_F_MULTI, s, 2, {})}),
                                   done(s)};
       },
       true, -1, EINTR, 3, nullptr},
      {"callback refuses a reply",
       [](u32 s) {
         // Command 99 is the one that the callback refuses. The reply after it is still delivered,
         // hence two calls, and the request ends with EINVAL.
         return std::vector<Bytes>{cat({genlmsg(kFamily, NLM_F_MULTI, s, 99, {}), genlmsg(kFamily, NLM_F_MULTI, s, 2, {}),
                                        done(s)})};
       },
       true, -1, EINVAL, 2, nullptr},
      {"dump that failed on the way",
       [](u32 s) { return std::vector<Bytes>{genlmsg(kFamily, NLM_F_MULTI, s, 2, {}), done(s, -EMSGSIZE)}; }, true,
       -1, EMSGSIZE, 1, nullptr},
      {"error", [](u32 s) { return std::vector<Bytes>{error(s, EBUSY, {})}; }, false, -1, EBUSY, 0, nullptr},
      {"overrun", [](u32 s) { return std::vector<Bytes>{nlmsg(NLMSG_OVERRUN, 0, s, {})}; }, false, -1, ENOBUFS, 0,
       nullptr},
      {"error message too short", [](u32 s) { return std::vector<Bytes>{nlmsg(NLMSG_ERROR, 0, s, num<int>(-EIO))}; },
       false, -1, EMSGSIZE, 0, nullptr},
      {"datagram shorter than a header", [](u32) { return std::vector<Bytes>{Bytes{1, 2, 3, 4, 5, 6, 7, 8}}; }, false,
       -1, EBADMSG, 0, nullptr},
      {"datagram larger than the buffer",
       [](u32 s) { return std::vector<Bytes>{genlmsg(kFamily, 0, s, 2, attr(1, Bytes(8000, 0x55))), ack(s)}; },
       false, -1, EMSGSIZE, 0, nullptr},
      {"reply to an older request",
       [](u32 s) { return std::vector<Bytes>{genlmsg(kFamily, 0, s - 1, 2, {}), ack(s)}; }, false, -1, EBADMSG, 0,
       "Netlink sequence number mismatch: got"},
      {"trailing bytes",
       [](u32 s) {
         Bytes d = genlmsg(kFamily, 0, s, 2, {});
         // Seven bytes are too few for another 16-byte header. They are logged and dropped, and
         // the message before them counts as received.
         d.insert(d.end(), 7, 0xee);
         return std::vector<Bytes>{d, ack(s)};
       },
       false, 0, 0, 1, "1 Received netlink message with 7 bytes trailing garbage"},
      {"messages of other types are skipped",
       [](u32 s) {
         // Four messages in one datagram: a no-op, one of another family, one whose 2-byte payload
         // is too short for the generic header, and the single one that reaches the callback.
         return std::vector<Bytes>{cat({nlmsg(NLMSG_NOOP, 0, s, {}), genlmsg(kFamily + 1, 0, s, 2, {}),
                                        nlmsg(kFamily, 0, s, Bytes{2, 1}), genlmsg(kFamily, 0, s, 4, {})}),
                                   ack(s)};
       },
       false, 0, 0, 1, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    g_log.clear();
    // A new peer for each case, so datagrams left over from one case cannot reach the next.
    Peer peer;
    peer.open();
    peer.drain();
    u32 seq = peer.h->seq + 1;
    for (const Bytes &d : c.datagrams(seq))
      peer.reply(d);
    Seen seen;
    seen.reject_command = 99;
    int rc = genl_request(peer.h, nullptr, 0, 2, c.dump ? GENL_REQUEST_DUMP : 0, collect, &seen);
    EXPECT_EQ(rc, c.rc);
    // errno and the handle's error are compared only after a failure, since a successful request
    // is not required to leave errno alone.
    if (rc < 0) {
      EXPECT_EQ(errno, c.err);
      EXPECT_EQ(peer.h->error, c.err);
      EXPECT_STREQ(genl_strerror(peer.h), strerror(c.err));
    }
    EXPECT_EQ(seen.commands.size(), c.calls);
    if (c.log) {
      EXPECT_TRUE(logged(c.log)) << (g_log.empty() ? "(nothing logged)" : g_log[0]);
    }

    // Whatever was left of that exchange, the next one reads its own reply.
    peer.drain();
    // In several cases the failed exchange leaves datagrams unread, such as the acknowledgement
    // behind an oversized reply. They lie in the socket ahead of these two answers, and the
    // request has to get past them.
    u32 next = peer.h->seq + 1;
    peer.reply(genlmsg(kFamily, 0, next, 8, {}));
    peer.reply(ack(next));
    Seen after;
    EXPECT_EQ(genl_request(peer.h, nullptr, 0, 2, 0, collect, &after), 0) << genl_strerror(peer.h);
    EXPECT_EQ(after.commands, std::vector<u8>{8});
  }
}

TEST_F(Genl, PeerErrorTextAndAcknowledgementRequests) {
  Peer peer;
  peer.open();
  peer.drain();
  // An error with the peer's reason and the offset of the bad attribute.
  u32 seq = peer.h->seq + 1;
  peer.reply(error(seq, EOPNOTSUPP, cat({attr(NLMSGERR_ATTR_MSG, str("peer says no")), attr(NLMSGERR_ATTR_OFFS, num<u32>(24))})));
  Seen seen;
  EXPECT_EQ(genl_request(peer.h, nullptr, 0, 7, 0, collect, &seen), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_STREQ(genl_strerror(peer.h), "peer says no");
  EXPECT_EQ(peer.h->error_offset, 24u);
  // A text longer than the handle keeps is cut to 127 characters.
  seq = peer.h->seq + 1;
  // 300 characters against a store of 128 bytes, the last of which is the NUL.
  peer.reply(error(seq, EINVAL, attr(NLMSGERR_ATTR_MSG, str(std::string(300, 'z')))));
  EXPECT_EQ(genl_request(peer.h, nullptr, 0, 7, 0, collect, &seen), -1);
  EXPECT_EQ(std::string(genl_strerror(peer.h)), std::string(127, 'z'));
  // The next receive clears both.
  peer.drain();
  seq = peer.h->seq + 1;
  peer.reply(ack(seq));
  // An acknowledgement with no reply before it is a complete answer.
  EXPECT_EQ(genl_request(peer.h, nullptr, 0, 7, 0, collect, &seen), 0);
  EXPECT_STREQ(peer.h->error_message, "");
  EXPECT_EQ(peer.h->error_offset, 0u);
  EXPECT_EQ(peer.h->error, 0);

  // A message that asks for an acknowledgement is answered at once with an
  // error 0 that echoes its header.
  peer.drain();
  seq = peer.h->seq + 1;
  Bytes wants_ack = genlmsg(kFamily, NLM_F_ACK, seq, 2, attr(1, num<u32>(3)));
  peer.reply(wants_ack);
  peer.reply(ack(seq));
  EXPECT_EQ(genl_request(peer.h, nullptr, 0, 2, 0, collect, &seen), 0);
  // The first datagram is the request itself; the handle's acknowledgement follows it as a second
  // one.
  auto request = peer.taken();
  ASSERT_TRUE(request);
  auto answer = peer.taken();
  ASSERT_TRUE(answer);
  // Only the first 16 bytes of the message are echoed, its netlink header without the payload,
  // which gives 16 + 4 + 16 = 36 bytes.
  EXPECT_EQ(*answer, nlmsg(NLMSG_ERROR, 0, seq, cat({num<int>(0), Bytes(wants_ack.begin(), wants_ack.begin() + 16)})));
  EXPECT_EQ(answer->size(), 36u);
}

TEST_F(Genl, PeerThatDoesNotKnowTheFamily) {
  Peer peer;
  // Counted after the peer has made its four sockets. The failing open closes the two ends it was
  // given, which accounts for the difference of 2.
  int fds = open_fds();
  peer.reply(error(1, ENOENT, {}));
  errno = 0;
  EXPECT_EQ(genl_open_peer("nl80211", 0, peer.req[0], peer.ev[0]), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(logged("1 Failed to get family ID for nl80211: No such file or directory"));
  // The handle's ends were closed with it.
  EXPECT_EQ(open_fds(), fds - 2);
  // A reply for another family's name is a bad reply: no ID, EINVAL.
  Peer other;
  // The answer is well formed and has the right sequence number; only the name differs from the
  // one asked for, in its last digit.
  other.reply(Peer::family_reply(1, "nl80212", kFamily));
  other.reply(ack(1));
  EXPECT_EQ(genl_open_peer("nl80211", 0, other.req[0], other.ev[0]), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
