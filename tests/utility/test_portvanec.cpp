// The control client library against a fake daemon: a forked child that runs
// the real IPC server with a request handler answering from a queue of
// canned replies, and that records every request, injected event and join
// (with the server's lock count at that moment) in a file. The client and
// the IPC layer are the real ones.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/uclient.h"
#include "ipc/userver.h"
#include "log.h"
#include "packet.h"
#include "scheduler.h"
#include "utility/portvanec.h"
#include "tests/common/ctl_bytes.h"
#include "tests/common/fake_daemon.h"
#include "tests/common/run_program.h"

namespace {

using Bytes = std::vector<u8>;

// ---- Building messages byte by byte ----

// A record filled with a byte pattern of its own, so that a copy from the
// wrong place or of the wrong length shows.
template <typename T>
T patterned(u8 seed) {
  // Byte i is seed + 13i + (i >> 8), modulo 256. The product repeats after 256 bytes, and the last
  // term shifts each later block by one: with seed 1, byte 0 is 1 and byte 256 is 2. A copy
  // displaced by 256 bytes therefore still differs.
  T v;
  auto *p = reinterpret_cast<u8 *>(&v);
  // The loop covers the whole object, padding included, because bytes_of later compares the
  // padding as well.
  for (size_t i = 0; i < sizeof v; i++)
    p[i] = static_cast<u8>(seed + i * 13 + (i >> 8));
  return v;
}

// For payloads of a length chosen at run time, where patterned needs a type. The last term changes
// every 1024 bytes: with seed 5, byte 0 is 15 and byte 1024 is 16, so a block of a long frame that
// lands 1024 bytes off is noticed.
Bytes pattern(u8 seed, size_t n) {
  Bytes v(n);
  for (size_t i = 0; i < n; i++)
    v[i] = static_cast<u8>(seed * 3 + i * 7 + (i >> 10));
  return v;
}

// Takes the object as it lies in memory, so EXPECT_EQ on two results compares each byte and needs
// no operator== on the record types.
template <typename T>
Bytes bytes_of(const T &v) {
  return Bytes(reinterpret_cast<const u8 *>(&v), reinterpret_cast<const u8 *>(&v) + sizeof v);
}

// The count is in elements, not bytes. Used for arrays and vectors that a reply must return in
// full and in order.
template <typename T>
Bytes bytes_of(const T *v, size_t count) {
  return Bytes(reinterpret_cast<const u8 *>(v), reinterpret_cast<const u8 *>(v) + count * sizeof *v);
}

// Tests that look at more than one flow identifier, or at one besides a zero one, depend on the
// seed making them differ.
struct pvnd_fid make_fid(u8 seed) { return patterned<struct pvnd_fid>(seed); }

// ---- Log capture ----

std::string g_log;

// Installed by SetUp before the fake daemon is forked. The child gets its own copy of g_log with
// the fork, so what the tests find here was logged in the test process.
void capture_log(int, const char *, int, const char *format, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, format);
  // vsnprintf cuts a message at 1023 characters and still terminates it, so an overlong line is
  // shortened and cannot run past the buffer.
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  g_log += line;
  g_log += '\n';
}

// A plain substring search over everything logged since g_log was last cleared. Tests clear it
// before each case, or a line from an earlier case would satisfy the next one.
bool log_has(const std::string &text) { return g_log.find(text) != std::string::npos; }

// ---- The fake daemon ----

// Beyond FAKE_PUSH and FAKE_MORE:
constexpr u32 FAKE_NOTIFY = 0x7f000003;  // send the first queued message to every member

// Kinds of records.
enum : u32 { REC_REQUEST = 1, REC_EVENT = 2, REC_JOIN = 3 };

// One entry of the record file as the test process reads it back; fake_record writes the matching
// layout in the child.
struct Record {
  u32 kind;
  u32 lock;  // the server's lock count when it came
  Bytes bytes;
  // The message code is the first word in network byte order. A message too short to hold one
  // gives ~0u, which matches none of the codes used here.
  u32 code() const { return bytes.size() >= 4 ? static_cast<u32>(bytes[0] << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3]) : ~0u; }
  // The second header word. In a reply it carries the error, while in an Install-Rules request it
  // is 0 for the first message of a set and 1 for those that continue it.
  u32 status() const { return bytes.size() >= 8 ? static_cast<u32>(bytes[4] << 24 | bytes[5] << 16 | bytes[6] << 8 | bytes[7]) : ~0u; }
};

// Exists in the forked child only. The test process changes it through messages on its control
// connection, never directly.
struct FakeState {
  std::deque<Bytes> queue;  // canned replies and notifications, in order
  struct list members;      // subscriber handles
  // fake_serve receives the address of this pointer. It has to be set before a handler runs, since
  // fake_record reads the lock count through it.
  struct userver *server;
  int record_fd;
};

// Lets fake_record reach the state without a user pointer, which fake_event does not pass on. It
// is set in the child and stays null in the test process.
FakeState *g_fake;

// Appends a header of three words in host order (kind, lock count, length) and then the message.
// Host order is enough because read_records runs on the same machine.
void fake_record(u32 kind, const void *data, u32 length) {
  u32 head[3] = {kind, g_fake->server->lock, length};
  Bytes out(sizeof head + length);
  memcpy(out.data(), head, sizeof head);
  if (length)
    memcpy(out.data() + sizeof head, data, length);
  // Header and body go out in a single write, so a reader finds whole records. If that fails the
  // child exits at once, and the test sees a dead daemon instead of a request that seems never to
  // have come. _exit skips the exit handlers inherited from the test process.
  if (write(g_fake->record_fd, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
    _exit(3);
}

// Serves the test's own commands first and the client's requests after them. Only the latter are
// recorded, so a test can queue replies and still count exactly the requests of the client. The
// buffer holds the request on entry and the answer on return; the result is the answer's length.
u32 fake_request(void *user, void *buffer, u32 length, u32 capacity, int) {
  auto *st = static_cast<FakeState *>(user);
  auto *b = static_cast<u8 *>(buffer);
  if (fake_queue_piece(st->queue, b, length))
    return 0;
  // Goes to each handle in members whatever filter it joined with, so one membership of any kind
  // is enough to receive every sort of notification. With nothing queued the count is 0.
  if (fake_code(b, length) == FAKE_NOTIFY) {
    u32 sent = 0;
    if (!st->queue.empty()) {
      // The message is moved off the queue before it is sent, so it goes out once per call even
      // when there are no members.
      Bytes msg = st->queue.front();
      st->queue.pop_front();
      list_foreach(pos, &st->members) {
        if (userver_notify(st->server, pos, msg.data(), static_cast<u32>(msg.size())) >= 0)
          sent++;
      }
    }
    // The count goes back in host order, and FakeDaemon::command copies it out the same way.
    memcpy(b, &sent, sizeof sent);
    return sizeof sent;
  }
  // A control request: the next canned reply, Status 0 when none is queued.
  static const Bytes ok = Msg(PVND_MSG_STATUS);
  // This refers to the queue's front element and makes no copy, so the element must stay queued
  // until its bytes have been copied below.
  const Bytes &reply = st->queue.empty() ? ok : st->queue.front();
  auto size = static_cast<u32>(reply.size());
  // Leaves before the request is recorded or the reply taken off the queue. If the handler is
  // called again with more room, the request still appears once and gets the same reply.
  if (size > capacity)
    return size;
  // Must come before the copy below, which overwrites the request in the shared buffer. It also
  // means that the record is on file by the time the client has its answer, so tests can read it
  // without waiting.
  fake_record(REC_REQUEST, b, length);
  if (size)
    memcpy(b, reply.data(), size);
  // Only now may the front go, as reply refers to it. The default answer is not in the queue and
  // is never used up.
  if (!st->queue.empty())
    st->queue.pop_front();
  return size;
}

// An event gets no answer, so its sender cannot tell when it has been recorded. Tests call
// pvnc_sync before they look for it.
void fake_event(void *, const void *buffer, u32 length) { fake_record(REC_EVENT, buffer, length); }

// The filter is recorded as it came and then ignored. Nothing here unlinks the handle again: the
// counts in SubscriptionsCarryTheirFilters rely on a leave taking it out of this list.
int fake_join(void *user, struct list *member, const void *filter, u32 length, int) {
  fake_record(REC_JOIN, filter, length);
  list_insert_tail(&static_cast<FakeState *>(user)->members, member);
  return 0;
}

// The child's whole life after the fork; it must not return into the test program it was copied
// from. The list and g_fake are set up before serving starts, because the handlers use both.
[[noreturn]] void fake_main(const std::string &base, const std::string &records) {
  static FakeState st;
  list_init(&st.members);
  // O_APPEND puts each record after the last one while the test process reads the same file by its
  // name.
  st.record_fd = open(records.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  g_fake = &st;
  static const struct userver_ops ops = {fake_request, fake_event, fake_join, nullptr};
  fake_serve(base, &ops, &st, &st.server, st.record_fd >= 0);
}

// Owns the temporary directory, the child process and the control connection, and removes them all
// in its destructor. The client under test has a connection of its own.
struct FakeDaemon {
  std::string dir;
  std::string path;     // the control socket
  std::string records;  // the record file
  pid_t pid = -1;
  struct uclient *control = nullptr;  // the test's own line to the fake

  // Creates the directory, forks the child, waits for its socket and connects to it. On failure it
  // returns false and leaves the fields as far as they were set, which is what the destructor goes
  // by.
  bool start() {
    char tmpl[] = "/tmp/pvnc-XXXXXX";
    if (!mkdtemp(tmpl))
      return false;
    dir = tmpl;
    records = dir + "/records";
    std::string base = dir + "/portvanesock";
    // Output still buffered in stdio would be copied by the fork and could be printed by both
    // processes.
    fflush(nullptr);
    pid = fork();
    if (pid < 0)
      return false;
    if (pid == 0)
      fake_main(base, records);
    // The socket's name ends in the child's process id, for example portvanesock.1234, so it is
    // known only after the fork.
    path = base + "." + std::to_string(pid);
    struct stat st;
    // The child creates the socket in its own time. Connecting before the name exists would fail.
    if (!wait_until([&] { return lstat(path.c_str(), &st) == 0; }, 5000))
      return false;
    control = uclient_create(path.c_str());
    return control != nullptr;
  }

  // Also runs after a start that failed half way, hence the tests for what was set. The child is
  // ended before its files are unlinked, and the directory goes last because rmdir takes only an
  // empty one.
  ~FakeDaemon() {
    uclient_delete(control);
    if (pid > 0)
      end_process(pid, 5000);
    if (!records.empty())
      unlink(records.c_str());
    if (!path.empty())
      unlink(path.c_str());
    if (!dir.empty())
      rmdir(dir.c_str());
  }

  // Sends one of the test's own commands, not a request of the client. It returns false only if
  // the exchange failed; an empty answer, as queueing gives, counts as success.
  bool command(u32 code, const u8 *data, size_t n, u32 *answer = nullptr) {
    Bytes msg = Msg(code).raw(data, n);
    const void *reply = nullptr;
    ssize_t got = uclient_request(control, msg.data(), static_cast<u32>(msg.size()), &reply);
    if (got < 0)
      return false;
    // An answer under 4 bytes leaves the caller's value alone, so callers set it to something
    // recognisable first.
    if (answer && got >= 4)
      memcpy(answer, reply, 4);
    return true;
  }

  // Queue a canned reply or notification, in pieces that fit a datagram.
  bool queue(const Bytes &msg) {
    // Stops being one message only on the way: the child puts the pieces together and later sends
    // the whole. This is how a reply larger than a datagram gets into the queue.
    return fake_queue_in_pieces(msg, [&](u32 code, const u8 *piece, size_t n) { return command(code, piece, n); });
  }

  // Send the first queued message to every member; the members reached.
  u32 notify() {
    // ~0u remains if the command fails, which keeps a broken connection apart from a notification
    // that reached 0 members.
    u32 sent = ~0u;
    command(FAKE_NOTIFY, nullptr, 0, &sent);
    return sent;
  }

  // Reads the whole file from the start at each call. A file that cannot be opened counts as no
  // records.
  std::vector<Record> read_records() const {
    std::vector<Record> out;
    FILE *f = fopen(records.c_str(), "rb");
    if (!f)
      return out;
    u32 head[3];
    // Stops at the end of the file, or at a header or body that is not complete, and returns the
    // records before it.
    while (fread(head, sizeof head, 1, f) == 1) {
      Record r{head[0], head[1], Bytes(head[2])};
      if (head[2] && fread(r.bytes.data(), head[2], 1, f) != 1)
        break;
      out.push_back(std::move(r));
    }
    fclose(f);
    return out;
  }

  // The records of one kind from index first on.
  std::vector<Record> since(size_t first, u32 kind) const {
    // The index counts records of every kind, as mark does, so the skipping must come before the
    // filter on kind.
    std::vector<Record> all = read_records(), out;
    for (size_t i = first; i < all.size(); i++)
      if (all[i].kind == kind)
        out.push_back(all[i]);
    return out;
  }
  // Taken before an action; since(mark, kind) then gives what the action caused.
  size_t mark() const { return read_records().size(); }
};

// ---- Notification callbacks that record what they are given ----

struct Seen {
  // The position in all_callbacks of the function that was called. The -1 stands for none.
  int slot = -1;
  u32 object = 0;  // interface index or node
  struct pvnd_fid fid = {};
  u8 port = 0;
  u8 encap = 0;
  u16 reason = 0;
  u32 priority = 0;
  Bytes data;  // packet or record bytes
};

// Passed to pvnc_new as the user pointer, which is how the plain callback functions find their
// test's state.
struct Recorder {
  std::vector<Seen> seen;
  std::vector<struct packet *> kept;  // packets a callback kept
  // When set, saw_packet takes a reference of its own to each packet and puts it in kept. TearDown
  // gives these back.
  bool keep = false;
};

// A copy is needed because a packet that is not retained goes back to its pool after the callback.
Bytes packet_bytes(const struct packet *p) {
  Bytes v(p->length);
  packet_read(p, 0, p->length, v.data());
  return v;
}

// The common end of the packet callbacks. They fill in what their arguments say, and this adds the
// priority and the data, which come from the packet itself.
void saw_packet(void *user, Seen s, struct packet *p) {
  auto *r = static_cast<Recorder *>(user);
  s.priority = packet_priority(p);
  s.data = packet_bytes(p);
  r->seen.push_back(s);
  if (r->keep) {
    // Without this extra reference the pointer stored in kept would outlive the packet.
    packet_retain(p);
    r->kept.push_back(p);
  }
}

// This callback gets no flow identifier or port, so both keep their zero defaults, and the
// expected Seen has zeros there too.
void on_divert(void *user, u32 ifindex, u8 encap, struct packet *p) {
  Seen s;
  s.slot = 0;
  s.object = ifindex;
  s.encap = encap;
  saw_packet(user, s, p);
}

// Slots 1, 2 and 3 have the same signature, so the compiler would accept them in any order. The
// template argument makes each a separate function that reports its own number, and a mix-up in
// the client shows as a wrong slot.
template <int Slot>
void on_port(void *user, u32 node, const struct pvnd_fid *fid, u8 port, u8 encap, struct packet *p) {
  Seen s;
  s.slot = Slot;
  s.object = node;
  s.fid = *fid;
  s.port = port;
  s.encap = encap;
  saw_packet(user, s, p);
}

// Slots 6 and 7 receive the same record type and differ only in Slot. The record is copied, so the
// test can compare it after pvnc_process has returned.
template <int Slot, typename R>
void on_record(void *user, const R *record) {
  Seen s;
  s.slot = Slot;
  s.data = bytes_of(*record);
  static_cast<Recorder *>(user)->seen.push_back(s);
}

void on_channel(void *user, u32 ifindex) {
  Seen s;
  s.slot = 8;
  s.object = ifindex;
  static_cast<Recorder *>(user)->seen.push_back(s);
}

// Serves slots 9, 11 and 12. Slot 10 has a function of its own because it also gets a reason.
template <int Slot>
void on_flow(void *user, u32 node, const struct pvnd_fid *fid) {
  Seen s;
  s.slot = Slot;
  s.object = node;
  s.fid = *fid;
  static_cast<Recorder *>(user)->seen.push_back(s);
}

void on_disassociated(void *user, u32 node, const struct pvnd_fid *fid, u16 reason) {
  Seen s;
  s.slot = 10;
  s.object = node;
  s.fid = *fid;
  s.reason = reason;
  static_cast<Recorder *>(user)->seen.push_back(s);
}

// Initialised by position, so the order must follow the fields of pvnc_callbacks. The slot numbers
// count along from 0 for on_divert to 12 for the last on_flow; keep them in step when a callback
// is added.
const struct pvnc_callbacks all_callbacks = {
    on_divert,
    on_port<1>,
    on_port<2>,
    on_port<3>,
    on_record<4, struct pvnd_dev_mib>,
    on_record<5, struct pvnd_node_mib>,
    on_record<6, struct pvnd_flow_mib>,
    on_record<7, struct pvnd_flow_mib>,
    on_channel,
    on_flow<9>,
    on_disassociated,
    on_flow<11>,
    on_flow<12>,
};

// ---- Fixture ----

class ClientTest : public ::testing::Test {
 protected:
  FakeDaemon fake;
  Recorder recorder;
  struct mempool *pool = nullptr;
  struct pvnc_client *client = nullptr;

  // The log is opened first to catch what the later steps say. The daemon must be up before
  // pvnc_new connects, and the pool must exist because the client is given it.
  void SetUp() override {
    g_log.clear();
    log_open(nullptr, 1, LOG_MODULES_ALL, 0, capture_log);
    ASSERT_TRUE(fake.start());
    pool = packet_pool_new(nullptr);
    ASSERT_NE(pool, nullptr);
    client = pvnc_new(fake.path.c_str(), &all_callbacks, pool, &recorder);
    ASSERT_NE(client, nullptr);
  }

  // The reverse of SetUp: kept packets go back and the client is freed while the pool they use
  // still exists. The fake daemon ends later, when the fixture is destroyed.
  void TearDown() override {
    for (struct packet *p : recorder.kept)
      packet_free(p);
    pvnc_free(client);
    mempool_delete(pool);
    log_close();
  }

  // Wait for a notification and process it: pvnc_process's result.
  ssize_t process_one() {
    // Waits up to 3 seconds, so a notification that never comes fails the test and does not hang
    // it. The -2 is distinct from the -1 that pvnc_process returns on failure.
    struct pollfd p = {pvnc_fd(client), POLLIN, 0};
    if (poll(&p, 1, 3000) <= 0)
      return -2;
    return pvnc_process(client);
  }
};

// ---- Requests: what each function sends and what it makes of the reply ----

struct RequestCase {
  // One row of the table below. The same loop runs them all, so a new client function needs only a
  // row.
  const char *name;
  // Compared byte for byte with what the fake daemon recorded, which pins down the code, the byte
  // order and the padding.
  Bytes request;                              // the message the function must send
  Bytes reply;                                // the fake daemon's answer
  // Takes the client as an argument because the loop supplies it. The results of the functions,
  // int or long, are all widened to long.
  std::function<long(struct pvnc_client *)> call;
  long result;                                // expected return value
  std::function<void()> check;                // checks of the outputs, or empty
};

// Each row queues a canned reply, makes one call, and checks three things: the result, the bytes
// that reached the daemon, and the outputs. The rows share the output variables, so a value may
// still be there from an earlier row; where that matters the rows use different records.
TEST_F(ClientTest, EveryRequestSendsItsMessageAndReadsItsReply) {
  const struct pvnd_fid fid = make_fid(0x40);
  // Input and output records get different seeds. A function that only left its argument as it was
  // would fail the check.
  const struct pvnd_dev_mib dev_in = patterned<struct pvnd_dev_mib>(1), dev_out = patterned<struct pvnd_dev_mib>(2);
  const struct pvnd_dev_mib devs[3] = {patterned<struct pvnd_dev_mib>(3), patterned<struct pvnd_dev_mib>(4),
                                       patterned<struct pvnd_dev_mib>(5)};
  const struct pvnd_sock_mib sock_in = patterned<struct pvnd_sock_mib>(6), sock_out = patterned<struct pvnd_sock_mib>(7);
  const struct pvnd_node_mib node_in = patterned<struct pvnd_node_mib>(8), node_out = patterned<struct pvnd_node_mib>(9);
  const struct pvnd_flow_mib flow_in = patterned<struct pvnd_flow_mib>(10), flow_out = patterned<struct pvnd_flow_mib>(11);
  const struct pvnd_chain_link links[2] = {patterned<struct pvnd_chain_link>(12), patterned<struct pvnd_chain_link>(13)};
  const struct mempool_mib pools[2] = {patterned<struct mempool_mib>(14), patterned<struct mempool_mib>(15)};
  const struct mempool_site sites[2] = {patterned<struct mempool_site>(16), patterned<struct mempool_site>(17)};
  const struct inet_params params = patterned<struct inet_params>(18);
  // Two seeds again, so that IPv4 and IPv6 counters given back in the wrong places are noticed.
  const struct inet_stats stats4 = patterned<struct inet_stats>(19), stats6 = patterned<struct inet_stats>(20);
  const struct dot11_phy_mib phy = patterned<struct dot11_phy_mib>(21);
  const struct dot11_lmac_mib lmac = patterned<struct dot11_lmac_mib>(22);
  const struct dot11_hmac_mib hmac = patterned<struct dot11_hmac_mib>(23);
  const struct tcpip_mib tcpip = patterned<struct tcpip_mib>(24);
  const struct dot11_lsta_mib lsta = patterned<struct dot11_lsta_mib>(25);
  const struct dot11_hsta_mib hsta = patterned<struct dot11_hsta_mib>(26);
  const struct dot11_assoc_record assoc = patterned<struct dot11_assoc_record>(27);
  // An array cannot be returned by patterned, so its bytes are copied in from pattern.
  struct pvnd_quota quota[2];
  memcpy(quota, pattern(28, sizeof quota).data(), sizeof quota);
  const struct ipfw_rulespec rules[3] = {patterned<struct ipfw_rulespec>(29), patterned<struct ipfw_rulespec>(30),
                                         patterned<struct ipfw_rulespec>(31)};
  const Bytes key = pattern(32, 16);
  // Travels as two words, the high one first: 0x00001234 and then 0x56789abc. Since the halves
  // differ, exchanging them would give another value.
  const u64 tsc = 0x0000123456789abcull;
  std::vector<struct pvnd_flow_mib> many_flows;  // a reply of three datagrams
  for (u8 i = 0; i < 25; i++)
    many_flows.push_back(patterned<struct pvnd_flow_mib>(static_cast<u8>(100 + i)));

  // This structure has 16 bytes while the message has room for 28, so the row for it expects 12
  // zero bytes after the address.
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(4789);
  sin.sin_addr.s_addr = htonl(0x7f000001);
  struct sockaddr_in6 sin6 = {};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(6081);
  sin6.sin6_addr.s6_addr[15] = 1;
  // The scope is the last field of the 28-byte structure. A value other than zero shows that the
  // address is sent to its very end.
  sin6.sin6_scope_id = 9;

  // Outputs of the calls.
  struct pvnd_dev_mib dev;
  struct pvnd_sock_mib sock;
  struct pvnd_node_mib node;
  struct pvnd_flow_mib flow;
  struct mempool_mib pool_out;
  struct inet_params params_out;
  struct inet_stats v4, v6;
  struct dot11_phy_mib phy_out;
  struct dot11_lmac_mib lmac_out;
  struct dot11_hmac_mib hmac_out;
  struct tcpip_mib tcpip_out;
  struct dot11_lsta_mib lsta_out;
  struct dot11_hsta_mib hsta_out;
  struct pvnd_quota quota_out[2];
  u64 tsc_out = 0;
  std::string url;
  Bytes listed;  // records returned by pointer, copied before the next request
  auto keep = [&listed](const void *p, int n, size_t size) {
    listed.clear();
    if (n > 0)
      listed.assign(static_cast<const u8 *>(p), static_cast<const u8 *>(p) + n * size);
    return n;
  };

  // Columns: name, expected request, canned reply, call, expected result, checks. The generic
  // lambdas take the client as c and capture the variables above by reference.
  const RequestCase cases[] = {
      {"Get-Mempool", Msg(1).u32_(8).raw("packets", 8), Msg(2).rec(pools[0]).u32_(2).rec(sites),
       [&](auto *c) {
         // The name is sent with its terminator: "packets" has 7 characters, and the length word
         // says 8.
         const struct mempool_site *s;
         return keep(s, pvnc_get_mempool(c, "packets", &pool_out, &s), sizeof *s);
       },
       2, [&] { EXPECT_EQ(bytes_of(pool_out), bytes_of(pools[0])); EXPECT_EQ(listed, bytes_of(sites, 2)); }},
      {"Get-Mempool without a name", Msg(1).u32_(0), Msg(2).rec(pools[1]).u32_(0),
       [&](auto *c) {
         // A null name becomes length 0 with no bytes after it.
         const struct mempool_site *s;
         return keep(s, pvnc_get_mempool(c, nullptr, &pool_out, &s), sizeof *s);
       },
       0, [&] { EXPECT_EQ(bytes_of(pool_out), bytes_of(pools[1])); }},
      {"Dump-Mempools", Msg(3), Msg(4).u32_(2).rec(pools),
       [&](auto *c) {
         const struct mempool_mib *r;
         return keep(r, pvnc_dump_mempools(c, &r), sizeof *r);
       },
       2, [&] { EXPECT_EQ(listed, bytes_of(pools, 2)); }},
      {"Add-Device", Msg(9).rec(dev_in), Msg(10).rec(dev_out),
       [&](auto *c) {
         // The record is both input and output. It is set here so that the request carries dev_in,
         // and the reply then replaces it with dev_out.
         dev = dev_in;
         return pvnc_add_device(c, &dev);
       },
       0, [&] { EXPECT_EQ(bytes_of(dev), bytes_of(dev_out)); }},
      {"Get-Device", Msg(14).u32_(7), Msg(16).u32_(1).zeros(4).rec(devs[1]),
       [&](auto *c) { return pvnc_get_device(c, 7, &dev); }, 0,
       [&] { EXPECT_EQ(bytes_of(dev), bytes_of(devs[1])); }},
      {"Remove-Device", Msg(11).u32_(7), Msg(12).rec(devs[2]), [&](auto *c) { return pvnc_remove_device(c, 7, &dev); },
       0, [&] { EXPECT_EQ(bytes_of(dev), bytes_of(devs[2])); }},
      {"Remove-Device without record", Msg(11).u32_(8), Msg(12).rec(devs[2]),
       [&](auto *c) { return pvnc_remove_device(c, 8, nullptr); }, 0, nullptr},
      {"Dump-Devices", Msg(15), Msg(16).u32_(3).zeros(4).rec(devs),
       [&](auto *c) {
         // In this reply 4 zero bytes follow the count, so the records begin at byte 16: 8 of
         // header, 4 of count, 4 of padding. The lists of mempools and chain links have no such
         // padding and begin at byte 12.
         const struct pvnd_dev_mib *r;
         return keep(r, pvnc_dump_devices(c, &r), sizeof *r);
       },
       3, [&] { EXPECT_EQ(listed, bytes_of(devs, 3)); }},
      {"Add-Socket", Msg(17).rec(sock_in), Msg(18).rec(sock_out),
       [&](auto *c) {
         sock = sock_in;
         return pvnc_add_socket(c, &sock);
       },
       0, [&] { EXPECT_EQ(bytes_of(sock), bytes_of(sock_out)); }},
      {"Get-Socket IPv4", Msg(21).raw(&sin, sizeof sin).zeros(28 - sizeof sin),
       Msg(23).u32_(1).zeros(4).rec(sock_out),
       [&](auto *c) { return pvnc_get_socket(c, reinterpret_cast<const struct sockaddr *>(&sin), &sock); }, 0,
       [&] { EXPECT_EQ(bytes_of(sock), bytes_of(sock_out)); }},
      {"Remove-Socket IPv6", Msg(19).raw(&sin6, 28), Msg(20).rec(sock_in),
       [&](auto *c) { return pvnc_remove_socket(c, reinterpret_cast<const struct sockaddr *>(&sin6), &sock); }, 0,
       [&] { EXPECT_EQ(bytes_of(sock), bytes_of(sock_in)); }},
      {"Dump-Sockets", Msg(22), Msg(23).u32_(2).zeros(4).rec(sock_in).rec(sock_out),
       [&](auto *c) {
         const struct pvnd_sock_mib *r;
         return keep(r, pvnc_dump_sockets(c, &r), sizeof *r);
       },
       2, [&] {
         // The two records are separate variables, not an array, so the expected bytes are joined
         // here in the order of the reply.
         Bytes both = bytes_of(sock_in), second = bytes_of(sock_out);
         both.insert(both.end(), second.begin(), second.end());
         EXPECT_EQ(listed, both);
       }},
      {"Add-Node", Msg(24).rec(node_in).u32_(2).rec(links), Msg(25).rec(node_out),
       [&](auto *c) {
         // The number of links is sent as a word between the node record and the links, and as 0
         // in the next row, which passes none.
         node = node_in;
         return pvnc_add_node(c, &node, links, 2);
       },
       0, [&] { EXPECT_EQ(bytes_of(node), bytes_of(node_out)); }},
      {"Add-Node without links", Msg(24).rec(node_in).u32_(0), Msg(25).rec(node_out),
       [&](auto *c) {
         node = node_in;
         return pvnc_add_node(c, &node, nullptr, 0);
       },
       0, nullptr},
      {"Get-Node", Msg(28).u32_(5), Msg(30).u32_(1).zeros(4).rec(node_out),
       [&](auto *c) { return pvnc_get_node(c, 5, &node); }, 0,
       [&] { EXPECT_EQ(bytes_of(node), bytes_of(node_out)); }},
      {"Remove-Node", Msg(26).u32_(5), Msg(27).rec(node_in), [&](auto *c) { return pvnc_remove_node(c, 5, &node); },
       0, [&] { EXPECT_EQ(bytes_of(node), bytes_of(node_in)); }},
      {"Dump-Nodes, empty", Msg(29), Msg(30).u32_(0).zeros(4),
       [&](auto *c) {
         // Starts out non-null on purpose: the null expected after the call must have been written
         // by the client.
         const struct pvnd_node_mib *r = &node;
         int n = pvnc_dump_nodes(c, &r);
         EXPECT_EQ(r, nullptr);
         return n;
       },
       0, nullptr},
      {"Add-Flow", Msg(31).rec(flow_in), Msg(32).rec(flow_out),
       [&](auto *c) {
         flow = flow_in;
         return pvnc_add_flow(c, &flow);
       },
       0, [&] { EXPECT_EQ(bytes_of(flow), bytes_of(flow_out)); }},
      {"Tune-Flow", Msg(35).rec(flow_out), Msg(32).rec(flow_in),
       [&](auto *c) {
         // Uses the two records the other way round from Add-Flow, whose reply is still in flow.
         // The reply code is the same as for Add-Flow, 32.
         flow = flow_out;
         return pvnc_tune_flow(c, &flow);
       },
       0, [&] { EXPECT_EQ(bytes_of(flow), bytes_of(flow_in)); }},
      {"Get-Flow", Msg(36).rec(fid), Msg(38).u32_(1).zeros(4).rec(flow_out),
       [&](auto *c) { return pvnc_get_flow(c, &fid, &flow); }, 0,
       [&] { EXPECT_EQ(bytes_of(flow), bytes_of(flow_out)); }},
      {"Remove-Flow", Msg(33).rec(fid), Msg(34).rec(flow_in), [&](auto *c) { return pvnc_remove_flow(c, &fid, &flow); },
       0, [&] { EXPECT_EQ(bytes_of(flow), bytes_of(flow_in)); }},
      {"Dump-Flow in fragments", Msg(37),
       Msg(38).u32_(25).zeros(4).raw(many_flows.data(), many_flows.size() * sizeof(struct pvnd_flow_mib)),
       [&](auto *c) {
         const struct pvnd_flow_mib *r;
         return keep(r, pvnc_dump_flows(c, &r), sizeof *r);
       },
       25, [&] { EXPECT_EQ(listed, bytes_of(many_flows.data(), many_flows.size())); }},
      {"Get-Chain", Msg(48).u32_(5), Msg(49).u32_(2).rec(links),
       [&](auto *c) {
         const struct pvnd_chain_link *r;
         return keep(r, pvnc_get_chain(c, 5, &r), sizeof *r);
       },
       2, [&] { EXPECT_EQ(listed, bytes_of(links, 2)); }},
      {"Get-Inet", Msg(50).u32_(3), Msg(52).rec(params).rec(stats4).rec(stats6),
       [&](auto *c) { return pvnc_get_inet(c, 3, &params_out, &v4, &v6); }, 0,
       [&] {
         EXPECT_EQ(bytes_of(params_out), bytes_of(params));
         EXPECT_EQ(bytes_of(v4), bytes_of(stats4));
         EXPECT_EQ(bytes_of(v6), bytes_of(stats6));
       }},
      {"Get-Inet without parameters", Msg(50).u32_(4), Msg(52).rec(params).rec(stats6).rec(stats4),
       [&](auto *c) { return pvnc_get_inet(c, 4, nullptr, &v4, &v6); }, 0,
       [&] {
         // The counters are swapped against the row before, so values left over in v4 and v6 from
         // that row would fail. The null first output shows that a caller may leave the parameters
         // out.
         EXPECT_EQ(bytes_of(v4), bytes_of(stats6));
         EXPECT_EQ(bytes_of(v6), bytes_of(stats4));
       }},
      {"Get-PHY of a node", Msg(53).u32_(5), Msg(55).rec(phy), [&](auto *c) { return pvnc_get_phy(c, 5, &phy_out); },
       0, [&] { EXPECT_EQ(bytes_of(phy_out), bytes_of(phy)); }},
      {"Get-PHY of a device", Msg(53).u32_(0x80000003), Msg(55).rec(phy),
       [&](auto *c) { return pvnc_get_device_phy(c, 3, &phy_out); }, 0, nullptr},
      {"Tune-PHY", Msg(54).u32_(3).rec(phy), Msg(0), [&](auto *c) { return pvnc_tune_phy(c, 3, &phy); }, 0, nullptr},
      {"Get-LMAC of a node", Msg(56).u32_(5), Msg(58).rec(lmac),
       [&](auto *c) { return pvnc_get_lmac(c, 5, &lmac_out); }, 0,
       [&] { EXPECT_EQ(bytes_of(lmac_out), bytes_of(lmac)); }},
      {"Get-LMAC of a device", Msg(56).u32_(0x80000003), Msg(58).rec(lmac),
       [&](auto *c) { return pvnc_get_device_lmac(c, 3, &lmac_out); }, 0, nullptr},
      {"Get-HMAC", Msg(62).u32_(5), Msg(64).rec(hmac), [&](auto *c) { return pvnc_get_hmac(c, 5, &hmac_out); }, 0,
       [&] { EXPECT_EQ(bytes_of(hmac_out), bytes_of(hmac)); }},
      {"Tune-HMAC", Msg(63).u32_(5).zeros(4).rec(hmac), Msg(0), [&](auto *c) { return pvnc_tune_hmac(c, 5, &hmac); },
       0, nullptr},
      {"Get-TCPIP", Msg(76).u32_(5), Msg(77).rec(tcpip), [&](auto *c) { return pvnc_get_tcpip(c, 5, &tcpip_out); }, 0,
       [&] { EXPECT_EQ(bytes_of(tcpip_out), bytes_of(tcpip)); }},
      {"Get-LSTA", Msg(78).u32_(5).rec(fid), Msg(80).rec(lsta),
       [&](auto *c) { return pvnc_get_lsta(c, 5, &fid, &lsta_out); }, 0,
       [&] { EXPECT_EQ(bytes_of(lsta_out), bytes_of(lsta)); }},
      {"Get-HSTA", Msg(81).u32_(5).rec(fid), Msg(82).rec(hsta),
       [&](auto *c) { return pvnc_get_hsta(c, 5, &fid, &hsta_out); }, 0,
       [&] { EXPECT_EQ(bytes_of(hsta_out), bytes_of(hsta)); }},
      {"Associate", Msg(83).u32_(5).rec(fid).rec(assoc), Msg(0),
       [&](auto *c) { return pvnc_associate(c, 5, &fid, &assoc); }, 0, nullptr},
      {"Disassociate", Msg(84).u32_(5).rec(fid).u16_(0x0203), Msg(0),
       [&](auto *c) { return pvnc_disassociate(c, 5, &fid, 0x0203); }, 0, nullptr},
      {"Install-Key", Msg(85).u32_(5).rec(fid).u32_(0x04ac0f00).u8_(1).u8_(16).raw(key.data(), 16), Msg(0),
       [&](auto *c) { return pvnc_install_key(c, 5, &fid, 0x04ac0f00, 1, key.data(), key.size()); }, 0, nullptr},
      {"Activate-Key", Msg(86).u32_(5).rec(fid), Msg(0), [&](auto *c) { return pvnc_activate_key(c, 5, &fid); }, 0,
       nullptr},
      {"Remove-Key", Msg(87).u32_(5).rec(fid).u8_(2), Msg(0), [&](auto *c) { return pvnc_remove_key(c, 5, &fid, 2); },
       0, nullptr},
      {"Get-Key-TSC", Msg(88).u32_(5).rec(fid).u8_(1), Msg(89).u32_(static_cast<u32>(tsc >> 32)).u32_(static_cast<u32>(tsc)),
       [&](auto *c) { return pvnc_get_key_tsc(c, 5, &fid, 1, &tsc_out); }, 0, [&] { EXPECT_EQ(tsc_out, tsc); }},
      {"Get-Quota", Msg(90).u32_(5).rec(fid), Msg(92).rec(quota),
       [&](auto *c) { return pvnc_get_quota(c, 5, &fid, quota_out); }, 0,
       [&] { EXPECT_EQ(bytes_of(quota_out), bytes_of(quota)); }},
      {"Install-Quota", Msg(91).u32_(5).rec(fid).rec(quota), Msg(0),
       [&](auto *c) { return pvnc_install_quota(c, 5, &fid, quota); }, 0, nullptr},
      {"Get-Rules", Msg(96).u32_(5).rec(fid), Msg(98).u32_(3).rec(rules),
       [&](auto *c) {
         const struct ipfw_rulespec *r;
         return keep(r, pvnc_get_rules(c, 5, &fid, &r), sizeof *r);
       },
       3, [&] { EXPECT_EQ(listed, bytes_of(rules, 3)); }},
      {"Install-Rules", Msg(97, 0).u32_(5).rec(fid).u32_(3).rec(rules), Msg(0),
       [&](auto *c) { return pvnc_install_rules(c, 5, &fid, rules, 3); }, 0, nullptr},
      {"Get-URL", Msg(99).u32_(5).rec(fid), Msg(101).u32_(15).raw("http://portal/?", 15),
       [&](auto *c) {
         const char *text = pvnc_get_url(c, 5, &fid);
         url = text ? text : "(null)";
         return text ? 0L : -1L;
       },
       0, [&] { EXPECT_EQ(url, "http://portal/"); }},
      {"Get-URL, none", Msg(99).u32_(6).rec(fid), Msg(101).u32_(0),
       [&](auto *c) {
         // Length 0 must give an empty string and not null, since null is how a failure is
         // reported. The "(null)" text keeps a null pointer away from std::string.
         const char *text = pvnc_get_url(c, 6, &fid);
         url = text ? text : "(null)";
         return text ? 0L : -1L;
       },
       0, [&] { EXPECT_EQ(url, ""); }},
      {"Install-URL", Msg(100).u32_(5).rec(fid).u32_(15).raw("http://portal/", 15), Msg(0),
       [&](auto *c) { return pvnc_install_url(c, 5, &fid, "http://portal/"); }, 0, nullptr},
      {"Install-URL, none", Msg(100).u32_(5).rec(fid).u32_(0), Msg(0),
       [&](auto *c) { return pvnc_install_url(c, 5, &fid, nullptr); }, 0, nullptr},
  };

  for (const RequestCase &tc : cases) {
    SCOPED_TRACE(tc.name);
    // Taken before the call. Queueing the reply leaves no record, so exactly one new request is
    // expected below.
    size_t mark = fake.mark();
    ASSERT_TRUE(fake.queue(tc.reply));
    errno = 0;
    long result = tc.call(client);
    EXPECT_EQ(result, tc.result) << strerror(errno);
    std::vector<Record> sent = fake.since(mark, REC_REQUEST);
    // One request per call, also where the reply comes in several datagrams.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, tc.request);
    if (tc.check)
      tc.check();
  }
}

// Replies that do not answer the request are refused, and the client stays
// usable.
TEST_F(ClientTest, RepliesOfTheWrongCodeSizeOrCountAreRefused) {
  // The two ways to fail are kept apart: a Status reply with an error sets errno to that number,
  // whereas a reply that does not fit the request gives EBADMSG.
  struct pvnd_node_mib node_rec = patterned<struct pvnd_node_mib>(1);
  struct pvnd_dev_mib dev_rec = patterned<struct pvnd_dev_mib>(2);
  struct pvnd_node_mib node;
  struct pvnd_dev_mib dev;
  struct dot11_hmac_mib hmac;
  const struct pvnd_fid fid = make_fid(3);
  struct pvnd_quota quota[2] = {};

  // One reply to refuse, with the errno and the log line it must leave behind.
  struct Refusal {
    const char *name;
    Bytes reply;
    std::function<long()> call;
    int error;
    const char *log;  // expected log line, or NULL
  };
  const Refusal cases[] = {
      {"Status 2 to Add-Device", Msg(0, 2),
       [&] {
         // Reset before the call, so the comparison after it proves that a refused request leaves
         // the caller's record as it was.
         dev = dev_rec;
         long r = pvnc_add_device(client, &dev);
         EXPECT_EQ(bytes_of(dev), bytes_of(dev_rec));  // not touched
         return r;
       },
       ENOENT, nullptr},
      {"Status 1 to Install-Quota", Msg(0, EPERM), [&] { return long{pvnc_install_quota(client, 5, &fid, quota)}; },
       EPERM, nullptr},
      {"Devices to Get-Node", Msg(16).u32_(1).zeros(4).rec(dev_rec), [&] { return long{pvnc_get_node(client, 5, &node)}; },
       EBADMSG, "Unexpected IPC response 16"},
      {"Status 0 to Get-Node", Msg(0), [&] { return long{pvnc_get_node(client, 5, &node)}; }, EBADMSG,
       "Unexpected IPC response 0"},
      {"a code beyond the catalogue", Msg(200), [&] { return long{pvnc_get_hmac(client, 5, &hmac)}; }, EBADMSG,
       "Unexpected IPC response 200"},
      {"Get-Device listing two", Msg(16).u32_(2).zeros(4).rec(dev_rec).rec(dev_rec),
       [&] { return long{pvnc_get_device(client, 7, &dev)}; }, EBADMSG, nullptr},
      {"Get-Device listing none", Msg(16).u32_(0).zeros(4), [&] { return long{pvnc_get_device(client, 7, &dev)}; },
       EBADMSG, nullptr},
      {"Nodes without its record", Msg(30).u32_(1).zeros(4), [&] { return long{pvnc_get_node(client, 5, &node)}; },
       EBADMSG, "Short IPC response 16 bytes"},
      {"HMAC cut short", Msg(64).zeros(100), [&] { return long{pvnc_get_hmac(client, 5, &hmac)}; }, EBADMSG,
       "Short IPC response 108 bytes"},
      {"a reply shorter than a header", Bytes{0, 0, 0, 0}, [&] { return long{pvnc_get_node(client, 5, &node)}; },
       EBADMSG, "Short IPC response 4 bytes"},
      {"an empty reply", Bytes{}, [&] { return long{pvnc_get_node(client, 5, &node)}; }, EBADMSG,
       "Short IPC response 0 bytes"},
      {"URL longer than the body", Msg(101).u32_(40).raw("http://", 8),
       [&] { return pvnc_get_url(client, 5, &fid) ? 0L : -1L; }, EBADMSG, "Short IPC response 20 bytes"},
  };
  // The byte counts in the expected lines are those of the whole reply with its 8-byte header. The
  // cut HMAC is 8 + 100 = 108, and the URL is 8 + 4 + 8 = 20 although its length word promises 40.
  for (const Refusal &tc : cases) {
    SCOPED_TRACE(tc.name);
    // Otherwise a line from the case before could satisfy this one.
    g_log.clear();
    ASSERT_TRUE(fake.queue(tc.reply));
    errno = 0;
    EXPECT_EQ(tc.call(), -1);
    EXPECT_EQ(errno, tc.error) << strerror(errno);
    if (tc.log) {
      EXPECT_TRUE(log_has(tc.log)) << g_log;
    }
  }

  // Nothing is left over for the next request.
  ASSERT_TRUE(fake.queue(Msg(30).u32_(1).zeros(4).rec(node_rec)));
  ASSERT_EQ(pvnc_get_node(client, 5, &node), 0);
  EXPECT_EQ(bytes_of(node), bytes_of(node_rec));
}

TEST_F(ClientTest, OversizeRequestsAreRefusedBeforeSending) {
  // The mark stays the same for the whole test, so the count at the end also covers the three
  // refused calls.
  size_t mark = fake.mark();
  // 8 + 348 + 12n must fit 4092 bytes: 311 links do, 312 do not.
  std::vector<struct pvnd_chain_link> links(312, patterned<struct pvnd_chain_link>(1));
  // The 348 is the node record together with the 4-byte link count. 8 + 348 + 312 * 12 = 4100 is
  // over the limit of 4092, while 311 links make 4088.
  struct pvnd_node_mib node = patterned<struct pvnd_node_mib>(2);
  errno = 0;
  EXPECT_EQ(pvnc_add_node(client, &node, links.data(), 312), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  std::string long_url(4100, 'u');
  struct pvnd_fid fid = make_fid(4);
  EXPECT_EQ(pvnc_install_url(client, 1, &fid, long_url.c_str()), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  // The key's length travels in a single byte, as the Install-Key row shows, so 255 is the largest
  // that can be expressed. 256 is therefore an invalid argument and not a message that is too
  // long.
  std::vector<u8> key(256, 1);
  EXPECT_EQ(pvnc_install_key(client, 1, &fid, 0, 0, key.data(), key.size()), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(fake.since(mark, REC_REQUEST).empty());

  // The largest Add-Node goes out.
  ASSERT_TRUE(fake.queue(Msg(25).rec(node)));
  EXPECT_EQ(pvnc_add_node(client, &node, links.data(), 311), 0) << strerror(errno);
  std::vector<Record> sent = fake.since(mark, REC_REQUEST);
  // Just the last call, so none of the refused ones sent anything, not even in part.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes.size(), 8u + 348 + 311 * 12);
}

// ---- Install-Rules ----

TEST_F(ClientTest, InstallRulesSplitsIntoMessagesOfSevenUnderOneLock) {
  const struct pvnd_fid fid = make_fid(9);
  // Each rule has its own seed, so a rule that is skipped, repeated or out of order at the border
  // between two messages changes the bytes.
  std::vector<struct ipfw_rulespec> rules;
  for (u8 i = 0; i < 22; i++)
    rules.push_back(patterned<struct ipfw_rulespec>(i));
  struct pvnd_node_mib node;

  struct Split {
    u32 count;
    std::vector<u32> parts;  // rules per message
  };
  // Covers both sides of the limit of seven. A count of 0 still sends one message without rules,
  // and 22 takes four messages: 7 + 7 + 7 + 1.
  const Split cases[] = {{0, {0}}, {1, {1}}, {7, {7}}, {8, {7, 1}}, {14, {7, 7}}, {22, {7, 7, 7, 1}}};
  for (const Split &tc : cases) {
    SCOPED_TRACE(tc.count);
    size_t mark = fake.mark();
    // No reply is queued, so the fake daemon answers each message of the set with its default
    // Status 0.
    ASSERT_EQ(pvnc_install_rules(client, 12, &fid, rules.data(), tc.count), 0) << strerror(errno);
    // A request after the set shows the lock released.
    ASSERT_TRUE(fake.queue(Msg(30).u32_(1).zeros(4).rec(patterned<struct pvnd_node_mib>(1))));
    ASSERT_EQ(pvnc_get_node(client, 1, &node), 0);

    std::vector<Record> sent = fake.since(mark, REC_REQUEST);
    // One more than the parts, for the Get-Node. Taking and releasing the lock leaves no record of
    // its own and shows only in the lock counts.
    ASSERT_EQ(sent.size(), tc.parts.size() + 1);
    u32 offset = 0;
    for (size_t i = 0; i < tc.parts.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(sent[i].lock, 1u);
      // The second header word tells the first message of a set (0) from those that continue it
      // (1). The count in each message is that of its own rules, not of the whole set.
      Bytes expected = Msg(97, i ? 1 : 0)
                           .u32_(12)
                           .rec(fid)
                           .u32_(tc.parts[i])
                           .raw(rules.data() + offset, tc.parts[i] * sizeof(struct ipfw_rulespec));
      EXPECT_EQ(sent[i].bytes, expected);
      // Moves to where the next message must start, and the sum is compared with the total after
      // the loop.
      offset += tc.parts[i];
    }
    EXPECT_EQ(offset, tc.count);
    EXPECT_EQ(sent.back().code(), 28u);
    EXPECT_EQ(sent.back().lock, 0u);
  }
}

// 20 rules would take three messages of 7, 7 and 6. The second is refused, so the third must not
// be sent, and the daemon's error must reach the caller through errno.
TEST_F(ClientTest, InstallRulesStopsAtTheFirstRefusalAndUnlocks) {
  const struct pvnd_fid fid = make_fid(9);
  std::vector<struct ipfw_rulespec> rules(20, patterned<struct ipfw_rulespec>(5));
  size_t mark = fake.mark();
  ASSERT_TRUE(fake.queue(Msg(0)));
  ASSERT_TRUE(fake.queue(Msg(0, EINVAL)));
  errno = 0;
  EXPECT_EQ(pvnc_install_rules(client, 3, &fid, rules.data(), 20), -1);
  EXPECT_EQ(errno, EINVAL);
  std::vector<Record> sent = fake.since(mark, REC_REQUEST);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].status(), 0u);
  // This is the header word of the request, where 1 marks a continuation. It has nothing to do
  // with the EINVAL in the reply.
  EXPECT_EQ(sent[1].status(), 1u);
  // Sync is refused while the daemon is locked, so this shows the lock released.
  EXPECT_EQ(pvnc_sync(client), 0);
}

// ---- IPC operations ----

TEST_F(ClientTest, LockSyncAndLogOperations) {
  // A second connection, to see whether the effect of one client's lock and log settings reaches
  // another. It takes no notifications and so needs no callbacks or pool.
  struct pvnc_client *other = pvnc_new(fake.path.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(pvnc_sync(client), 0);
  // Held by other, while the checks that follow are made through client: the lock applies to the
  // daemon as a whole.
  ASSERT_EQ(pvnc_hold(other), 0);
  // The locked daemon still answers every client's requests, but not sync.
  size_t mark = fake.mark();
  struct pvnd_node_mib node;
  ASSERT_TRUE(fake.queue(Msg(30).u32_(1).zeros(4).rec(patterned<struct pvnd_node_mib>(4))));
  EXPECT_EQ(pvnc_get_node(client, 4, &node), 0);
  std::vector<Record> sent = fake.since(mark, REC_REQUEST);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].lock, 1u);
  errno = 0;
  EXPECT_EQ(pvnc_sync(client), -1);
  EXPECT_EQ(errno, EPERM);
  ASSERT_EQ(pvnc_release(client), 0);  // the lock is a count, not the holder's
  EXPECT_EQ(pvnc_sync(other), 0);

  // Set through one client and read back through the other, so the values must have been stored in
  // the daemon and not in the client that sent them.
  struct log_config config = {3, LOG_OPT_TIME, {0, 1, 2, 3, 4, 5}, 0x20011};
  ASSERT_EQ(pvnc_set_log(other, &config), 0);
  struct log_config back = {};
  ASSERT_EQ(pvnc_get_log(client, &back), 0);
  EXPECT_EQ(bytes_of(back), bytes_of(config));
  pvnc_free(other);
}

// The directory does not exist, so there is no socket to connect to. The caller must get null with
// errno set.
TEST(ClientCreate, FailsWithoutADaemon) {
  errno = 0;
  EXPECT_EQ(pvnc_new("/tmp/pvnc-no-such-dir/portvanesock.1", nullptr, nullptr, nullptr), nullptr);
  EXPECT_NE(errno, 0);
  // Freeing null has to be harmless, so that a caller may clean up after a failed pvnc_new without
  // a test.
  pvnc_free(nullptr);
}

// ---- Subscriptions ----

TEST_F(ClientTest, SubscriptionsCarryTheirFilters) {
  // A filter has 7 bytes: a 2-byte kind, a 4-byte object and a 1-byte port, with the numbers in
  // network byte order. Kinds without a port send 0 there.
  struct Join {
    const char *name;
    std::function<int()> call;
    Bytes filter;
  };
  // pvnc_join_divert takes the plain index 3 and sets the top bit itself, giving 0x80000003.
  // pvnc_join_delete passes its object on unchanged, so its caller sets that bit to mean a device,
  // and 0 stands for all.
  const Join cases[] = {
      {"divert", [&] { return pvnc_join_divert(client, 3); }, {0, 3, 0x80, 0, 0, 3, 0}},
      {"input", [&] { return pvnc_join_input(client, 5, 2); }, {0, 0, 0, 0, 0, 5, 2}},
      {"output", [&] { return pvnc_join_output(client, 5, 3); }, {0, 1, 0, 0, 0, 5, 3}},
      {"delete of a device", [&] { return pvnc_join_delete(client, 0x80000004); }, {0, 5, 0x80, 0, 0, 4, 0}},
      {"delete of all", [&] { return pvnc_join_delete(client, 0); }, {0, 5, 0, 0, 0, 0, 0}},
      {"private", [&] { return pvnc_join_private(client, 0x01020304); }, {0, 6, 1, 2, 3, 4, 0}},
  };
  for (const Join &tc : cases) {
    SCOPED_TRACE(tc.name);
    size_t mark = fake.mark();
    ASSERT_EQ(tc.call(), 0) << strerror(errno);
    std::vector<Record> joins = fake.since(mark, REC_JOIN);
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(joins[0].bytes, tc.filter);
  }

  // Every leave removes the membership with the same filter.
  ASSERT_TRUE(fake.queue(Msg(102).u32_(1)));
  // All six memberships belong to the one client, and it is reached once for each of them.
  EXPECT_EQ(fake.notify(), 6u);
  EXPECT_EQ(pvnc_leave_output(client, 5, 3), 0);
  EXPECT_EQ(pvnc_leave_delete(client, 0x80000004), 0);
  EXPECT_EQ(pvnc_leave_private(client, 0x01020304), 0);
  // A leave that matches no membership still succeeds. With the three real ones above, 6 - 3 = 3
  // members remain.
  EXPECT_EQ(pvnc_leave_delete(client, 7), 0);  // never joined: nothing goes
  ASSERT_TRUE(fake.queue(Msg(102).u32_(1)));
  EXPECT_EQ(fake.notify(), 3u);
}

// ---- Notifications ----

struct NotifyCase {
  const char *name;
  Bytes msg;
  Seen expect;
};

TEST_F(ClientTest, EachNotificationReachesItsCallback) {
  // One membership is enough for every case, because the fake daemon ignores filters when it
  // notifies.
  ASSERT_EQ(pvnc_join_delete(client, 0), 0);
  const struct pvnd_fid fid = make_fid(0x22);
  const struct pvnd_dev_mib dev = patterned<struct pvnd_dev_mib>(1);
  const struct pvnd_node_mib node = patterned<struct pvnd_node_mib>(2);
  const struct pvnd_flow_mib flow1 = patterned<struct pvnd_flow_mib>(3), flow2 = patterned<struct pvnd_flow_mib>(4);
  // 1500 bytes go in one message, 60 make a short frame, and 5000 are more than a datagram holds,
  // so that one must be put together again before the callback is called.
  const Bytes frame1500 = pattern(5, 1500), frame60 = pattern(6, 60), frame5000 = pattern(7, 5000);

  auto seen = [](int slot, u32 object, struct pvnd_fid f, u8 port, u8 encap, u16 reason, u32 priority, Bytes data) {
    Seen s;
    s.slot = slot;
    s.object = object;
    s.fid = f;
    s.port = port;
    s.encap = encap;
    s.reason = reason;
    s.priority = priority;
    s.data = std::move(data);
    return s;
  };
  const struct pvnd_fid none = {};
  // The Divert case sends 0x0d and expects priority 5, which is the low three bits of 13. The bits
  // above them must not get into the packet's priority.
  const NotifyCase cases[] = {
      {"Divert", Msg(45).u32_(3).u8_(2).u8_(0x0d).raw(frame1500.data(), 1500),
       seen(0, 3, none, 0, 2, 0, 5, frame1500)},
      {"Input", Msg(42).u32_(5).rec(fid).u8_(2).u8_(1).u8_(6).raw(frame60.data(), 60),
       seen(1, 5, fid, 2, 1, 0, 6, frame60)},
      {"Output in fragments", Msg(43).u32_(5).rec(fid).u8_(3).u8_(3).u8_(7).raw(frame5000.data(), 5000),
       seen(2, 5, fid, 3, 3, 0, 7, frame5000)},
      {"Drop, empty", Msg(44).u32_(6).rec(fid).u8_(0).u8_(4).u8_(0), seen(3, 6, fid, 0, 4, 0, 0, {})},
      {"Delete-Device", Msg(12).rec(dev), seen(4, 0, none, 0, 0, 0, 0, bytes_of(dev))},
      {"Delete-Node", Msg(27).rec(node), seen(5, 0, none, 0, 0, 0, 0, bytes_of(node))},
      {"Delete-Flow", Msg(34).rec(flow1), seen(6, 0, none, 0, 0, 0, 0, bytes_of(flow1))},
      {"New-Flow", Msg(32).rec(flow2), seen(7, 0, none, 0, 0, 0, 0, bytes_of(flow2))},
      {"Channel-Switch", Msg(102).u32_(0x11), seen(8, 0x11, none, 0, 0, 0, 0, {})},
      {"Associated", Msg(103).u32_(5).rec(fid), seen(9, 5, fid, 0, 0, 0, 0, {})},
      {"Disassociated", Msg(104).u32_(5).rec(fid).u16_(0x0102), seen(10, 5, fid, 0, 0, 0x0102, 0, {})},
      {"MIC-Failure", Msg(105).u32_(7).rec(fid), seen(11, 7, fid, 0, 0, 0, 0, {})},
      {"Quota-Reached", Msg(106).u32_(8).rec(fid), seen(12, 8, fid, 0, 0, 0, 0, {})},
  };
  for (const NotifyCase &tc : cases) {
    SCOPED_TRACE(tc.name);
    recorder.seen.clear();
    ASSERT_TRUE(fake.queue(tc.msg));
    ASSERT_EQ(fake.notify(), 1u);
    // pvnc_process returns the length of the whole message, header included, also for one that
    // came in fragments.
    EXPECT_EQ(process_one(), static_cast<ssize_t>(tc.msg.size()));
    ASSERT_EQ(recorder.seen.size(), 1u);
    const Seen &s = recorder.seen[0];
    EXPECT_EQ(s.slot, tc.expect.slot);
    EXPECT_EQ(s.object, tc.expect.object);
    EXPECT_TRUE(s.fid == tc.expect.fid);
    EXPECT_EQ(s.port, tc.expect.port);
    EXPECT_EQ(s.encap, tc.expect.encap);
    EXPECT_EQ(s.reason, tc.expect.reason);
    EXPECT_EQ(s.priority, tc.expect.priority);
    EXPECT_EQ(s.data, tc.expect.data);
    // The client's reference to a tap packet is gone.
    EXPECT_EQ(mempool_used(pool), 0u);
  }
  // Nothing more is waiting.
  errno = 0;
  // With nothing waiting the call returns at once with EAGAIN and does not block, so a caller can
  // process until it sees this.
  EXPECT_EQ(pvnc_process(client), -1);
  EXPECT_EQ(errno, EAGAIN);
}

// Dropping a message is not an error for the caller: pvnc_process still returns its length, no
// callback runs, and a log line is the only trace.
TEST_F(ClientTest, MalformedAndUnknownNotificationsAreDropped) {
  ASSERT_EQ(pvnc_join_private(client, 0), 0);
  const struct pvnd_node_mib node = patterned<struct pvnd_node_mib>(2);
  struct Drop {
    const char *name;
    Bytes msg;
    const char *log;
  };
  // The log names the size if the message is too short for its code, as with 8 + 100 = 108 bytes,
  // and the code if it is not that of a notification. Code 20 belongs to the reply to
  // Remove-Socket and so is unknown here.
  const Drop cases[] = {
      {"Delete-Node cut short", Msg(27).raw(&node, 100), "Discarding unknown IPC notification 108 bytes"},
      {"shorter than a code", Bytes{0, 0, 0}, "Discarding unknown IPC notification 3 bytes"},
      {"Input without its fixed part", Msg(42).u32_(5), "Discarding unknown IPC notification 12 bytes"},
      {"a reply code", Msg(20).rec(patterned<struct pvnd_sock_mib>(1)), "Discarding unknown IPC notification 20"},
      {"a code beyond the catalogue", Msg(300).zeros(4), "Discarding unknown IPC notification 300"},
  };
  for (const Drop &tc : cases) {
    SCOPED_TRACE(tc.name);
    g_log.clear();
    recorder.seen.clear();
    ASSERT_TRUE(fake.queue(tc.msg));
    ASSERT_EQ(fake.notify(), 1u);
    EXPECT_EQ(process_one(), static_cast<ssize_t>(tc.msg.size()));
    EXPECT_TRUE(recorder.seen.empty());
    EXPECT_TRUE(log_has(tc.log)) << g_log;
  }
}

// Callbacks and pool are both optional, and neither absence may stop the client from taking the
// message off its socket.
TEST_F(ClientTest, PacketNotificationsWithoutASlotOrAPool) {
  struct mempool *quiet_pool = packet_pool_new(nullptr);
  ASSERT_NE(quiet_pool, nullptr);
  // No callbacks: the packet is allocated and freed all the same.
  struct pvnc_client *quiet = pvnc_new(fake.path.c_str(), nullptr, quiet_pool, nullptr);
  ASSERT_NE(quiet, nullptr);
  Recorder poor_recorder;
  // Callbacks but no pool: packets cannot be delivered.
  struct pvnc_client *poor = pvnc_new(fake.path.c_str(), &all_callbacks, nullptr, &poor_recorder);
  ASSERT_NE(poor, nullptr);
  ASSERT_EQ(pvnc_join_input(quiet, 5, 0), 0);
  ASSERT_EQ(pvnc_join_input(poor, 5, 0), 0);

  const struct pvnd_fid fid = make_fid(1);
  Bytes msg = Msg(42).u32_(5).rec(fid).u8_(0).u8_(3).u8_(0).raw(pattern(1, 200).data(), 200);
  ASSERT_TRUE(fake.queue(msg));
  // One membership for each of the two clients; the fixture's own client has joined nothing.
  ASSERT_EQ(fake.notify(), 2u);
  g_log.clear();
  for (struct pvnc_client *c : {quiet, poor}) {
    struct pollfd p = {pvnc_fd(c), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 3000), 1);
    // The same result for both, so the caller cannot tell from it that poor could not deliver.
    // Only the log says so.
    EXPECT_EQ(pvnc_process(c), static_cast<ssize_t>(msg.size()));
  }
  EXPECT_EQ(mempool_used(quiet_pool), 0u);
  EXPECT_TRUE(poor_recorder.seen.empty());
  EXPECT_TRUE(log_has("Out of buffer space")) << g_log;

  // Both clients go before the pool, which quiet was given.
  pvnc_free(poor);
  pvnc_free(quiet);
  mempool_delete(quiet_pool);
}

// The other side of the pool check in EachNotificationReachesItsCallback: a packet that the
// callback retains must survive the client's own release.
TEST_F(ClientTest, ACallbackMayKeepItsPacket) {
  ASSERT_EQ(pvnc_join_output(client, 5, 1), 0);
  recorder.keep = true;
  const struct pvnd_fid fid = make_fid(2);
  Bytes frame = pattern(9, 300);
  ASSERT_TRUE(fake.queue(Msg(43).u32_(5).rec(fid).u8_(1).u8_(3).u8_(2).raw(frame.data(), frame.size())));
  ASSERT_EQ(fake.notify(), 1u);
  ASSERT_GT(process_one(), 0);
  ASSERT_EQ(recorder.kept.size(), 1u);
  // Only the recorder's reference is left, so the packet_free in TearDown is the one that returns
  // the packet to the pool.
  EXPECT_EQ(recorder.kept[0]->_refcount, 1u);
  EXPECT_EQ(packet_bytes(recorder.kept[0]), frame);
  EXPECT_EQ(mempool_used(pool), 1u);
}

// ---- Injection ----

TEST_F(ClientTest, InjectedInputCarriesItsPrefixAndTheExactBytes) {
  // The 32 is the head-room of a new packet, from which the loop below takes away what each case
  // does not want.
  struct packet_pool_config config = {8192, 32, 16, 16, 0, 0};
  struct mempool *big = packet_pool_new(&config);
  ASSERT_NE(big, nullptr);
  const struct pvnd_fid fid = make_fid(0x31);

  struct Inject {
    const char *name;
    u32 headroom;  // head-room left in front of the data
    u32 length;
    long result;   // 1 (datagrams sent) or -1
    int error;     // errno of a failure, 0 when it stays unchanged
  };
  // The prefix is 27 bytes: 8 of header, 4 of node, 12 of flow identifier, and one each for port,
  // encapsulation and priority. It is written into the head-room, so 27 is just enough and 26 is
  // refused. With 4092 - 27 bytes of data the message is exactly 4092 long.
  const Inject cases[] = {
      {"exactly the head-room of the prefix", 27, 100, 1, 0},
      {"one byte of head-room short", 26, 100, -1, 0},
      {"the largest message", 32, 4092 - 27, 1, 0},
      {"one byte over a datagram", 32, 4092 - 26, -1, EMSGSIZE},
  };
  for (const Inject &tc : cases) {
    SCOPED_TRACE(tc.name);
    struct packet *p = packet_alloc(big, tc.length);
    ASSERT_NE(p, nullptr);
    // Pushing uses up head-room and makes the data longer: for 27 it takes 5 bytes, and the packet
    // then holds 105. That is why the pattern below is sized by p->length and not by tc.length.
    ASSERT_EQ(packet_push(p, 32 - tc.headroom), 0);
    Bytes data = pattern(static_cast<u8>(tc.length), p->length);
    memcpy(p->data, data.data(), data.size());
    packet_set_priority(p, 5);

    size_t mark = fake.mark();
    g_log.clear();
    // A value that no call sets. Lack of head-room is reported by the result and the log alone,
    // and finding 1234 again shows that errno was not touched.
    errno = 1234;
    EXPECT_EQ(pvnc_inject_input(client, 0x01020304, &fid, 2, 1, p), tc.result);
    if (tc.result < 0) {
      EXPECT_EQ(errno, tc.error ? tc.error : 1234);
    }
    if (tc.headroom < 27) {
      EXPECT_TRUE(log_has("Out of buffer space"));
    }
    // The data and the caller's reference are untouched.
    EXPECT_EQ(packet_bytes(p), data);
    EXPECT_EQ(p->_refcount, 1u);
    // The fake daemon has taken every event sent before it answers this.
    ASSERT_EQ(pvnc_sync(client), 0);
    std::vector<Record> events = fake.since(mark, REC_EVENT);
    // A refused packet must not reach the daemon even in part.
    if (tc.result < 0) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      // The priority 5 set on the packet appears as the prefix's last byte, so the client reads it
      // from the packet, not from an argument.
      Bytes expected = Msg(42).u32_(0x01020304).rec(fid).u8_(2).u8_(1).u8_(5).raw(data.data(), data.size());
      EXPECT_EQ(events[0].bytes, expected);
    }
    // The call does not take over the packet: after success as after failure the caller still has
    // to free it.
    packet_free(p);
  }

  // The worker serves other codes of the same layout.
  struct packet *p = packet_alloc(big, 10);
  ASSERT_NE(p, nullptr);
  memset(p->data, 0xab, 10);
  size_t mark = fake.mark();
  // Called directly with the IPC handle and a message code. pvnc_inject_input sends the same
  // layout with the code of Input, which is 42 where this is 43.
  EXPECT_EQ(pvnc_inject(client->ipc, 9, &fid, 1, 3, p, PVND_MSG_OUTPUT), 1);
  ASSERT_EQ(pvnc_sync(client), 0);
  std::vector<Record> events = fake.since(mark, REC_EVENT);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code(), 43u);
  // The 27 bytes of prefix and the 10 of data.
  EXPECT_EQ(events[0].bytes.size(), 37u);
  packet_free(p);
  // Comes after the last packet_free, as the pool must outlive its packets.
  mempool_delete(big);
}

}  // namespace
