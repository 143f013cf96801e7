// The XDP fast path in the real portvaned and pvn, each test in a network
// namespace and a BPF file system of its own: start-up pins the maps, a
// UDP/IP device attaches xdp_udpip_to_radio to its interface (natively, or
// in generic mode where the veth refuses native XDP) and leaves no program
// in either mode when it goes; `pvn dump xdp` and `pvn show xdp` print what
// `bpftool map dump` reads from the same pinned map; maps of other key or
// value sizes are refused before any element is read.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/netns.h"
#include "tests/common/run_program.h"
#include "tests/xdp/xdp_harness.h"

using namespace xdptest;

namespace {

// Runs the daemon and the command-line tool as separate processes and judges them by exit status,
// printed text and the kernel's own state. DaemonProc owns one daemon with its run directory, and
// pvn() sends one command to it by process id and collects the output. Flow entries travel two
// ways into the same Entry type: parse_pvn rebuilds them from printed text and bpftool_dump from
// raw map bytes, so that the first test can compare both byte for byte. The second test pins maps
// of differing shapes and checks status and error text against a table. Both need the private BPF
// file system mounted before the daemon starts, because the pins live there.
const std::string kDaemon = PV_BINARY_DIR "/daemon/portvaned";
const std::string kPvn = PV_BINARY_DIR "/utility/pvn";

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// search and not as an error here.
std::string read_all(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// portvaned on its own run directory, standard error in a file.
struct DaemonProc {
  // Must stay ahead of log: members are initialised in declaration order, and the log path is
  // built from dir.path.
  TempDir dir;
  std::string log = dir.path + "/daemon.log";
  pid_t pid = -1;
  bool start(const std::vector<std::string> &args) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid = spawn_with(kDaemon, args, environment(dir.path), -1, -1, fd);
    close(fd);
    // The socket name ends in the daemon's process id, so it can only be formed after the spawn. A
    // bound socket is the sign that commands can be sent; returning any sooner would let the first
    // pvn call race with start-up.
    const std::string socket = dir.path + "/portvanesock." + std::to_string(pid);
    return pid > 0 && wait_until([&] { return unix_bound(socket); }, 10000);
  }
  // Returns the exit code, or -1 when the daemon ended by a signal or was not running: a status of
  // -1 does not satisfy WIFEXITED. Clearing pid makes a second call harmless, which matters
  // because the destructor calls this again after an explicit stop.
  int stop() {
    int status = pid > 0 ? end_process(pid, 10000) : -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string log_text() const { return read_all(log); }
  // The body runs before the members are destroyed, so the daemon has ended before its run
  // directory goes.
  ~DaemonProc() { stop(); }
};

// Puts "-p <pid>" ahead of the arguments, so the command reaches this test's daemon. A failure to
// make the pipes gives a default Outcome.
Outcome pvn(const DaemonProc &daemon, const std::vector<std::string> &args) {
  int po[2], pe[2];
  if (pipe2(po, O_CLOEXEC) < 0 || pipe2(pe, O_CLOEXEC) < 0)
    return Outcome();
  std::vector<std::string> all = {"-p", std::to_string(daemon.pid)};
  all.insert(all.end(), args.begin(), args.end());
  pid_t pid = spawn_with(kPvn, all, environment(daemon.dir.path), -1, po[1], pe[1]);
  // The parent's copies of the write ends have to go before collecting: while one is open, the
  // read ends never reach end of file.
  close(po[1]);
  close(pe[1]);
  return collect(pid, po[0], pe[0]);
}

// The flow id form of a 12-byte key, as pvn takes it.
std::string flow_id(const Bytes &key) {
  // Twelve bytes make 24 hex digits, split in the middle: the key 02 aa bb cc dd 02 02 11 22 33 44
  // 01 becomes 02aabbccdd02-021122334401.
  std::string h = hex(key);
  return h.substr(0, 12) + "-" + h.substr(12);
}

// An entry of a flow map, from pvn's text or from bpftool's bytes.
struct Entry {
  Bytes key;
  // Zeroed so that a field that the text leaves out compares as zero.
  struct xdp_flow value = {};
  std::string device_name;
};

// Writes out only when all six parts were read, so a malformed address leaves the field as it was.
bool parse_mac(const std::string &text, u8 *out) {
  unsigned m[6];
  if (sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) != 6)
    return false;
  for (int i = 0; i < 6; i++)
    out[i] = static_cast<u8>(m[i]);
  return true;
}

// pvn's blocks: "  [key]: ..." and the lines of xdp_flow_print, read back
// into key and value bytes.
std::vector<Entry> parse_pvn(const std::string &text) {
  std::vector<Entry> entries;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The separator is a colon followed by a space, which keeps the colons inside MAC addresses,
    // keys and fd00::1 out of the split.
    const size_t colon = line.find(": ");
    if (colon == std::string::npos)
      continue;
    std::string label = line.substr(0, colon);
    label.erase(0, label.find_first_not_of(' '));
    const std::string v = line.substr(colon + 2);
    // A key line opens a new entry, and the lines after it fill the latest one. Field lines ahead
    // of the first key are skipped.
    if (label == "[key]") {
      entries.emplace_back();
      unsigned k[12];
      EXPECT_EQ(sscanf(v.c_str(), "%x:%x:%x:%x:%x:%x:%x:%x:%x:%x:%x:%x", &k[0], &k[1], &k[2], &k[3], &k[4], &k[5],
                       &k[6], &k[7], &k[8], &k[9], &k[10], &k[11]),
                12);
      for (unsigned b : k)
        entries.back().key.push_back(static_cast<u8>(b));
      continue;
    }
    if (entries.empty())
      continue;
    // The type and both ports are put back into network byte order; mtu, device and the counters
    // stay in host order. The address branch picks its family from f.type, so it relies on the
    // type line coming before saddr and daddr. An empty address fails to convert and leaves zeros.
    struct xdp_flow &f = entries.back().value;
    if (label == "mac")
      EXPECT_TRUE(parse_mac(v, f.mac));
    else if (label == "shost")
      EXPECT_TRUE(parse_mac(v, f.shost));
    else if (label == "dhost")
      EXPECT_TRUE(parse_mac(v, f.dhost));
    else if (label == "type")
      f.type = htons(static_cast<u16>(std::stoul(v, nullptr, 16)));
    else if (label == "mtu")
      f.mtu = static_cast<u16>(std::stoul(v));
    else if (label == "sport")
      f.sport = htons(static_cast<u16>(std::stoul(v)));
    else if (label == "dport")
      f.dport = htons(static_cast<u16>(std::stoul(v)));
    else if (label == "saddr" || label == "daddr")
      inet_pton(ntohs(f.type) == 0x86DD ? AF_INET6 : AF_INET, v.c_str(), label == "saddr" ? f.saddr : f.daddr);
    else if (label == "device") {
      f.device = static_cast<u16>(std::stoul(v));
      // Takes what stands between the parentheses: "0 (pvn0)" has them at 2 and 7, giving 4
      // characters, while "200 ()" gives an empty name. The number before them is read by stoul,
      // which stops at the space.
      entries.back().device_name = v.substr(v.find('(') + 1, v.find(')') - v.find('(') - 1);
    } else if (label == "packets")
      f.packets = static_cast<u32>(std::stoul(v));
    else if (label == "input")
      f.input = static_cast<u32>(std::stoul(v));
    else if (label == "output")
      f.output = static_cast<u32>(std::stoul(v));
  }
  // " options: ..." has no ": " when empty; read it separately.
  std::istringstream again(text);
  // Counts key lines just as the first pass did, so entries[i - 1] is the entry being read. An
  // options line with both words gives 1 | 2 = 3, and one with neither gives 0.
  size_t i = 0;
  while (std::getline(again, line)) {
    if (line.rfind("  [key]:", 0) == 0)
      i++;
    else if (line.rfind(" options:", 0) == 0 && i > 0)
      entries[i - 1].value.options = static_cast<u8>((line.find(" fragment") != std::string::npos ? 1 : 0) |
                                                     (line.find(" sequence") != std::string::npos ? 2 : 0));
  }
  return entries;
}

// bpftool's reading of a pinned map: "KEYHEX VALUEHEX" lines.
std::vector<Entry> bpftool_dump(const std::string &path) {
  // Each byte arrives as a string such as "0x0a"; dropping the first two characters and joining
  // the rest gives one hex word for the key and one for the value.
  const std::string lines = capture(
      "bpftool -j map dump pinned " + path +
      " | /usr/bin/python3 -c 'import json,sys\n"
      "for e in json.load(sys.stdin): print(\"\".join(x[2:] for x in e[\"key\"]), "
      "\"\".join(x[2:] for x in e[\"value\"]))'");
  std::vector<Entry> entries;
  std::istringstream in(lines);
  std::string k, v;
  while (in >> k >> v) {
    Entry e;
    e.key = unhex(k);
    Bytes value = unhex(v);
    // A value of the wrong size fails the test here, and the bounded copy below then keeps it from
    // running past e.value.
    EXPECT_EQ(value.size(), sizeof(struct xdp_flow));
    memcpy(&e.value, value.data(), std::min(value.size(), sizeof e.value));
    entries.push_back(e);
  }
  return entries;
}

// Builds an entry whose fields differ from each other and between seeds, so swapped fields cannot
// compare equal. Seed 1 gives mac 01 to 06, shost 11 to 16 and dhost 21 to 26 in hex, ports 4001
// and 5001, and mtu 1401. A type other than IPv4 or IPv6 leaves both addresses zero.
struct xdp_flow flow(u16 type, u16 device, u32 packets, u8 options, u8 seed) {
  struct xdp_flow f = {};
  for (int i = 0; i < 6; i++) {
    f.mac[i] = static_cast<u8>(seed + i);
    f.shost[i] = static_cast<u8>(seed + 0x10 + i);
    f.dhost[i] = static_cast<u8>(seed + 0x20 + i);
  }
  f.options = options;
  f.type = htons(type);
  f.sport = htons(static_cast<u16>(4000 + seed));
  f.dport = htons(static_cast<u16>(5000 + seed));
  f.mtu = static_cast<u16>(1400 + seed);
  f.device = device;
  if (type == 0x86DD) {
    inet_pton(AF_INET6, "fd00::1", f.saddr);
    inet_pton(AF_INET6, "fd00::2", f.daddr);
  } else if (type == 0x0800) {
    inet_pton(AF_INET, "10.1.0.1", f.saddr);
    inet_pton(AF_INET, "10.2.0.2", f.daddr);
  }
  f.packets = packets;
  // Wraps modulo 2^32 for large counts: 4000000000 packets store an input of 568041472. Both
  // readers see the same stored bytes, so the comparison still holds.
  f.input = packets * 100;
  f.output = packets * 90;
  return f;
}

class PvnXdp : public NetnsTest {
 protected:
  PvnXdp() : NetnsTest("pvxp-") {}
  void SetUp() override {
    REQUIRE_XDP();
    NetnsTest::SetUp();
  }
};

}  // namespace

TEST_F(PvnXdp, DevicePortsAndTheMapsThatPvnReads) {
  in_ns([] {
    ASSERT_TRUE(private_bpffs());
    // pvg0's peer has the largest MTU, so it takes the program in generic mode.
    RUN("ip link add pvn0 type veth peer name pvn1 && ip link add pvg0 type veth peer name pvg1 && "
        "ip link set pvg0 mtu 65535 && ip link set pvg1 mtu 65535 && "
        "for i in pvn0 pvn1 pvg0 pvg1 lo; do ip link set $i up; done");
    DaemonProc daemon;
    ASSERT_TRUE(daemon.start({"-d"})) << daemon.log_text();
    const std::string log = daemon.log_text();
    EXPECT_NE(log.find("In-kernel XDP forwarding tables loaded with 512 entries"), std::string::npos) << log;
    EXPECT_NE(log.find("Using XDP in-kernel offloading"), std::string::npos) << log;
    for (const char *pin : {"/sys/fs/bpf/devices", "/sys/fs/bpf/radio_to_udpip", "/sys/fs/bpf/udpip_to_radio"})
      EXPECT_TRUE(exists(pin)) << pin;

    // The second column is the word that ip link shows for the mode: xdp for native, xdpgeneric
    // for generic.
    const struct {
      const char *ifname, *word;
    } devices[] = {{"pvn0", "xdp"}, {"pvg0", "xdpgeneric"}};
    for (const auto &d : devices) {
      SCOPED_TRACE(d.ifname);
      // The daemon names a device by its interface index, index 5 being dev5; add prints this
      // name, and show and remove take it.
      const std::string dev = "dev" + std::to_string(if_nametoindex(d.ifname));
      Outcome added = pvn(daemon, {"add", "dev", d.ifname, "encap", "udpip"});
      ASSERT_EQ(added.status, 0) << added;
      EXPECT_EQ(added.out, dev + "\n");
      EXPECT_EQ(ip_link_xdp(d.ifname), d.word);
      EXPECT_NE(bpftool_net_xdp(d.ifname), "");
      Outcome shown = pvn(daemon, {"show", dev});
      EXPECT_NE(shown.out.find("XDP bytes: 0 (0 B)  XDP packets: 0"), std::string::npos) << shown;
    }
    EXPECT_NE(daemon.log_text().find("XDP in-kernel forwarding (UDP/IP) enabled on device pvg0"), std::string::npos);

    // Entries as route nodes would write them, one under the all-zero key;
    // the device keys name the two ports and one interface that is gone.
    int devices_fd = kprog_obj_get("/sys/fs/bpf/devices");
    ASSERT_GE(devices_fd, 0);
    // Flow entries refer to a device by its key in the devices map, not by interface index, so the
    // keys must be looked up before entries can be written.
    const int key_n = kprog_devmap_find(devices_fd, if_nametoindex("pvn0"));
    const int key_g = kprog_devmap_find(devices_fd, if_nametoindex("pvg0"));
    close(devices_fd);
    ASSERT_GE(key_n, 0);
    ASSERT_GE(key_g, 0);
    int map = kprog_obj_get("/sys/fs/bpf/udpip_to_radio");
    ASSERT_GE(map, 0);
    // The all-zero key catches a walk that begins from a zeroed key instead of from no key, as the
    // kernel would then return the entry after it. The count of 4000000000 is above the signed
    // 32-bit range, and type 0 has no address family.
    const std::vector<std::pair<Bytes, struct xdp_flow>> written = {
        {Bytes(12, 0), flow(0x0800, static_cast<u16>(key_n), 7, XDP_FLOW_SEQUENCE, 1)},
        {Bytes{2, 0xaa, 0xbb, 0xcc, 0xdd, 2, 2, 0x11, 0x22, 0x33, 0x44, 1}, flow(0x86DD, static_cast<u16>(key_g), 0, 0, 2)},
        {Bytes(12, 0xff), flow(0, 200, 4000000000u, XDP_FLOW_FRAGMENT | XDP_FLOW_SEQUENCE, 3)},
    };
    for (const auto &[key, value] : written)
      ASSERT_EQ(xdp_map_update(map, key.data(), &value), 0);
    close(map);

    Outcome dump = pvn(daemon, {"dump", "xdp", "/sys/fs/bpf/udpip_to_radio"});
    ASSERT_EQ(dump.status, 0) << dump;
    std::vector<Entry> printed = parse_pvn(dump.out);
    std::vector<Entry> reference = bpftool_dump("/sys/fs/bpf/udpip_to_radio");
    ASSERT_EQ(reference.size(), written.size());
    ASSERT_EQ(printed.size(), reference.size()) << dump.out;
    for (size_t i = 0; i < reference.size(); i++) {
      SCOPED_TRACE(hex(reference[i].key));
      EXPECT_EQ(hex(printed[i].key), hex(reference[i].key)) << "the dump walks the keys in the kernel's order";
      // Compares the whole struct as bytes, so a non-zero field that pvn does not print would show
      // up as a difference.
      EXPECT_EQ(hex(Bytes(reinterpret_cast<u8 *>(&printed[i].value), reinterpret_cast<u8 *>(&printed[i].value + 1))),
                hex(Bytes(reinterpret_cast<u8 *>(&reference[i].value),
                          reinterpret_cast<u8 *>(&reference[i].value + 1))));
      const u16 device = reference[i].value.device;
      const std::string name = device == key_n ? "pvn0" : device == key_g ? "pvg0" : "";
      EXPECT_EQ(printed[i].device_name, name);

      // The same entry alone.
      Outcome one = pvn(daemon, {"show", "xdp", "/sys/fs/bpf/udpip_to_radio", "entry", flow_id(reference[i].key)});
      ASSERT_EQ(one.status, 0) << one;
      // The prefix "  [key]: " is 9 characters, and a 12-byte key prints as 24 digits and 11
      // colons, 35 in all. That finds the entry's block in the dump, which must then match the
      // single entry's text exactly.
      const size_t at = dump.out.find("  [key]: " + one.out.substr(9, 35));
      ASSERT_NE(at, std::string::npos);
      EXPECT_EQ(dump.out.substr(at, one.out.size()), one.out);
    }

    // The other map is empty: nothing to print, and success.
    Outcome empty = pvn(daemon, {"dump", "xdp", "/sys/fs/bpf/radio_to_udpip"});
    EXPECT_EQ(empty.status, 0) << empty;
    EXPECT_EQ(empty.out, "");

    // The ports go with their devices, in the mode each was attached in.
    for (const auto &d : devices) {
      SCOPED_TRACE(d.ifname);
      Outcome removed = pvn(daemon, {"remove", "dev" + std::to_string(if_nametoindex(d.ifname))});
      EXPECT_EQ(removed.status, 0) << removed;
      EXPECT_EQ(ip_link_xdp(d.ifname), "");
      EXPECT_EQ(bpftool_net_xdp(d.ifname), "");
      EXPECT_EQ(kprog_xdp_query(if_nametoindex(d.ifname), nullptr), KPROG_XDP_ATTACHED_NONE);
    }
    // A pinned map outlives the process that made it, so the absence of the pins below shows that
    // the daemon removed them while stopping.
    EXPECT_EQ(daemon.stop(), 0);
    for (const char *pin : {"/sys/fs/bpf/devices", "/sys/fs/bpf/radio_to_udpip", "/sys/fs/bpf/udpip_to_radio"})
      EXPECT_FALSE(exists(pin)) << pin;
  });
}

TEST_F(PvnXdp, MapsOfOtherShapesAreRefusedBeforeAnyLookup) {
  in_ns([] {
    ASSERT_TRUE(private_bpffs());
    DaemonProc daemon;
    // With no maps of the daemon's own, the paths below are free for the test's maps, and the
    // commands still have to work on a path they are given.
    ASSERT_TRUE(daemon.start({"--xdp-flows=0"})) << daemon.log_text();
    EXPECT_FALSE(exists("/sys/fs/bpf/devices")) << "no XDP programs with a flow table size of 0";

    // Maps with an entry whose key starts the same as the one asked for.
    const struct {
      // The shape that pvn accepts for flows is a hash with 12-byte keys and 76-byte values. The
      // rows miss it in one way or another, except the last, which has the right shape and no
      // entry.
      const char *path;
      u32 type, key, value;
    } maps[] = {
        {"/sys/fs/bpf/value80", KPROG_MAP_HASH, 12, 80}, {"/sys/fs/bpf/value8", KPROG_MAP_HASH, 12, 8},
        {"/sys/fs/bpf/key16", KPROG_MAP_HASH, 16, 76},   {"/sys/fs/bpf/key6", KPROG_MAP_HASH, 6, 76},
        {"/sys/fs/bpf/array", KPROG_MAP_ARRAY, 4, 76},   {"/sys/fs/bpf/empty", KPROG_MAP_HASH, 12, 76},
    };
    for (const auto &m : maps) {
      int fd = kprog_map_create(m.type, m.key, m.value, 4);
      ASSERT_GE(fd, 0) << m.path;
      // An array takes its key as a 32-bit index, so its key is 0; hash keys are filled with 0x02
      // to match the ids below at whatever length they have.
      Bytes key(m.key, m.type == KPROG_MAP_ARRAY ? 0 : 0x02), value(m.value, 0x5a);
      if (strcmp(m.path, "/sys/fs/bpf/empty") != 0) {
        ASSERT_EQ(kprog_map_update(fd, key.data(), value.data(), 0), 0) << m.path;
      }
      ASSERT_EQ(kprog_obj_pin(m.path, fd), 0) << m.path;
      // The pin keeps the map alive after its descriptor is closed.
      close(fd);
    }
    // The two key forms that pvn takes: 12 bytes as a flow id and 6 bytes as a MAC address. The
    // form sets the key size that the map must have.
    const std::string id = "020202020202-020202020202", mac = "02:02:02:02:02:02";
    const struct {
      std::vector<std::string> args;
      int status;
      std::string err;
    } cases[] = {
        {{"show", "xdp", "/sys/fs/bpf/value80", "entry", id}, 1, "Invalid argument\n"},
        {{"dump", "xdp", "/sys/fs/bpf/value80"}, 1, "Invalid argument\n"},
        {{"show", "xdp", "/sys/fs/bpf/value8", "entry", id}, 1, "Invalid argument\n"},
        {{"dump", "xdp", "/sys/fs/bpf/value8"}, 1, "Invalid argument\n"},
        {{"show", "xdp", "/sys/fs/bpf/key16", "entry", id}, 1, "Invalid argument\n"},
        {{"dump", "xdp", "/sys/fs/bpf/key16"}, 1, "Invalid argument\n"},
        {{"show", "xdp", "/sys/fs/bpf/key6", "entry", id}, 1, "Invalid argument\n"},
        {{"dump", "xdp", "/sys/fs/bpf/key6"}, 1, "Invalid argument\n"},
        // A 6-byte key is looked up and prints nothing.
        {{"show", "xdp", "/sys/fs/bpf/key6", "entry", mac}, 0, ""},
        {{"show", "xdp", "/sys/fs/bpf/value80", "entry", mac}, 1, "Invalid argument\n"},
        {{"show", "xdp", "/sys/fs/bpf/array", "entry", id}, 1, "Invalid argument\n"},
        {{"dump", "xdp", "/sys/fs/bpf/array"}, 1, "Invalid argument\n"},
        {{"show", "xdp", "/sys/fs/bpf/empty", "entry", id}, 1, "No such file or directory\n"},
        {{"dump", "xdp", "/sys/fs/bpf/empty"}, 0, ""},
        {{"dump", "xdp", "/sys/fs/bpf/none"}, 1, "No such file or directory\n"},
    };
    for (const auto &c : cases) {
      // Only the show form has a fifth argument, the key; dump has three, so the size is tested
      // before args[4] is read.
      SCOPED_TRACE(c.args[0] + " " + c.args[2] + (c.args.size() > 3 ? " " + c.args[4] : ""));
      Outcome r = pvn(daemon, c.args);
      EXPECT_EQ(r.status, c.status) << r;
      EXPECT_EQ(r.err, c.err);
      // Holds for the rows that succeed as well: none of them prints an entry.
      EXPECT_EQ(r.out, "");
    }
    // A clean exit here also shows that the daemon outlived the refused requests.
    EXPECT_EQ(daemon.stop(), 0);
  });
}
