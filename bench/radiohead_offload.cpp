// One radio-head flow (a Route of a Radio and a Tunnel node) of the real
// portvaned, carried two ways in one run:
//   RadioHead/xdp        the flow offloaded: the kernel's XDP programs take
//                        the station's frames from the Radiotap tap to the
//                        veth as 802.11/UDP datagrams;
//   RadioHead/userspace  the same flow with the no-offload flag (0x4000):
//                        the daemon reads every frame from its monitor
//                        socket and sends it through its tunnel.
// A generator thread writes the station's data frames into the tap as fast
// as it can for a window; a receiver thread in the peer namespace counts
// the datagrams that reach the peer's UDP socket. Reported: frames per
// second delivered and the CPU time per delivered frame of the generator,
// the receiver and the daemon together (softirq work runs in their
// contexts on these virtual interfaces), and at the end the ratio of the
// two rates. The network (two namespaces, taps, veth), the simulated
// nl80211 peer that the Radiotap device's driver talks to and a BPF file
// system of the program's own (in a mount namespace of its own) are made
// by the program and gone at exit; the station associates through the low
// MAC with the tunnel peer answering as its remote MAC.
//
// Needs root and the compiled XDP programs; run by hand. The daemon binary
// is taken from $PORTVANED, else ../daemon/portvaned next to this program's
// folder; $PVBENCH_WINDOW_MS sets the counting window (2000 ms).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/nl80211_server.h"
#include "daemon/drivers/drv.h"
#include "utility/portvanec.h"
#include "xdp/kprog.h"
#include "xdp/pvnd_xdp.h"
#include "xdp/xdp_flow.h"

namespace {

using Bytes = std::vector<u8>;

// BSS is also spelt out as text in build(), where pvb0 gets the same address, so the two have to
// change together. The frames built below carry BSS as the access point and STA as the station,
// and offloaded() joins the two into its map key.
const Bytes BSS = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x01};
const Bytes STA = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x42};
const Bytes DEST = {0x02, 0x00, 0x5e, 0xbb, 0x00, 0x09};
// MB is the daemon's end of the veth pair and B the peer's, both in one /24, so the tunnel needs
// no route beyond the connected one.
const char *const MB = "10.238.1.254";
const char *const B = "10.238.1.1";
constexpr u16 LOCAL_PORT = 5000;
constexpr u16 PEER_PORT = 6000;
constexpr size_t PAYLOAD = 200;
constexpr u16 NO_OFFLOAD = 0x4000;

// Output is thrown away and only the exit status comes back; -1 covers a shell that could not be
// started or was killed by a signal.
int run(const std::string &cmd) {
  int rc = system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}
// The command is wrapped in single quotes for the inner shell, so cmd itself must not contain any.
std::string in(const std::string &ns, const std::string &cmd) { return "ip netns exec " + ns + " sh -c '" + cmd + "'"; }
std::string read_file(const std::string &path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
// Checks every 10 ms and once more after the last sleep, so a condition that comes true during
// that sleep still counts. Only the sleeps are added up: a slow condition makes the real wait
// longer than timeout_ms.
bool wait_for(const std::function<bool()> &condition, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (condition())
      return true;
    usleep(10 * 1000);
  }
  return condition();
}
void put(Bytes &b, const Bytes &p) { b.insert(b.end(), p.begin(), p.end()); }

// Run fn in the namespace, back in the caller's afterwards.
template <typename F>
auto in_ns(const std::string &ns, F fn) -> decltype(fn()) {
  // setns moves only the calling thread, and sockets or taps that fn opens stay in the namespace
  // after the return. If the namespace cannot be entered, fn does not run and a value-initialized
  // result comes back, for example a null pointer for a client.
  int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int there = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  bool entered = home >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0;
  auto result = entered ? fn() : decltype(fn()){};
  if (entered)
    (void)setns(home, CLONE_NEWNET);
  if (home >= 0)
    close(home);
  if (there >= 0)
    close(there);
  return result;
}

std::string daemon_binary() {
  if (const char *env = getenv("PORTVANED"); env && *env)
    return env;
  char self[PATH_MAX];
  // readlink adds no terminating zero, hence the byte kept free for the one written below.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0)
    return "portvaned";
  self[n] = 0;
  std::string path(self);
  return path.substr(0, path.rfind('/')) + "/../daemon/portvaned";
}

// CPU time of a process (user and system), nanoseconds.
u64 process_cpu_ns(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may itself hold spaces or parentheses, so fields are counted
  // from the last ')'. The text after it starts with field 3, the state; skipping 11 fields passes
  // 3 to 13 and leaves utime (14) and stime (15).
  size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos)
    return 0;
  std::istringstream fields(stat.substr(close_paren + 2));
  std::string skip;
  for (int i = 0; i < 11; i++)
    fields >> skip;
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  // The kernel reports clock ticks: at 100 ticks a second one tick is 10,000,000 ns, so
  // differences over short windows are coarse.
  return (utime + stime) * 1000000000ull / static_cast<u64>(sysconf(_SC_CLK_TCK));
}
// Counts the calling thread alone, so the generator and the receiver each have to call it from
// their own thread.
u64 thread_cpu_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<u64>(ts.tv_sec) * 1000000000ull + static_cast<u64>(ts.tv_nsec);
}

// The station's data frame to the distribution system behind a bare
// Radiotap header.
Bytes uplink(u16 sequence) {
  // The first 8 bytes are the Radiotap header (its length, 8, in little-endian), then come frame
  // control, duration and three addresses, which puts the sequence control at bytes 30 and 31.
  // With 8 bytes of LLC/SNAP and the payload a frame has 32 + 8 + 200 = 240 bytes.
  Bytes f = {0, 0, 8, 0, 0, 0, 0, 0, 0x08, 0x01, 0x3a, 0x01};
  put(f, BSS);
  put(f, STA);
  put(f, DEST);
  // The sequence number fills the upper 12 bits of a little-endian field, above the 4-bit fragment
  // number: 0x123 becomes 0x1230, stored as 0x30, 0x12. measure() patches the same two bytes in
  // place.
  f.push_back(static_cast<u8>(sequence << 4));
  f.push_back(static_cast<u8>(sequence >> 4));
  f.insert(f.end(), {0xaa, 0xaa, 0x03, 0, 0, 0, 0x88, 0xb5});
  f.insert(f.end(), PAYLOAD, 0x42);
  return f;
}

// The whole set-up; empty error when it works.
struct RadioHead {
  // Set once by the constructor; measure() looks at it before it touches any other member.
  std::string error;
  std::string ns_m, ns_b, run_dir, log;
  std::unique_ptr<FakeSysfs> sysfs;
  std::unique_ptr<PeerServer> server;
  // The initial -1, null and empty values mark what build() has not reached yet, so the destructor
  // can take down a set-up that stopped half-way.
  pid_t daemon = -1;
  struct pvnc_client *client = nullptr;
  int tap = -1, peer = -1;
  u32 if_mon = 0, if_bss = 0, if_mb = 0;
  struct pvnd_fid fid = {};

  RadioHead() { error = build(); }
  ~RadioHead() {
    pvnc_free(client);
    if (daemon > 0) {
      kill(daemon, SIGTERM);
      // waitpid with WNOHANG both tests for the exit and reaps the child. After 5 seconds SIGKILL
      // follows, and the blocking waitpid then collects it. The server and the sysfs tree are
      // members, so they are destroyed after this body and outlive the daemon.
      if (!wait_for([&] { return waitpid(daemon, nullptr, WNOHANG) == daemon; }, 5000)) {
        kill(daemon, SIGKILL);
        waitpid(daemon, nullptr, 0);
      }
    }
    if (tap >= 0)
      close(tap);
    if (peer >= 0)
      close(peer);
    for (const std::string &ns : {ns_m, ns_b})
      if (!ns.empty())
        run("ip netns del " + ns);
    if (!run_dir.empty())
      run("rm -rf '" + run_dir + "'");
  }

  std::string build() {
    if (geteuid() != 0)
      return "needs root";
    if (!xdp_radio_to_udpip.insns || !xdp_udpip_to_radio.insns)
      return "the XDP programs were not built";
    // The private, recursive remount comes before the BPF mount; on a system with shared mounts
    // the new mount would otherwise spread to the host. The daemon is forked later and inherits
    // this mount namespace, so it and offloaded() see the same /sys/fs/bpf.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("bpf", "/sys/fs/bpf", "bpf", 0, "mode=0700") != 0)
      return "cannot make a BPF file system of its own";
    // The process id keeps the names of parallel runs apart: process 1234 gets pvrhb1234m for the
    // daemon's side and pvrhb1234b for the peer's.
    std::string base = "pvrhb" + std::to_string(getpid());
    ns_m = base + "m";
    ns_b = base + "b";
    for (const std::string &ns : {ns_m, ns_b})
      if (run("ip netns add " + ns) != 0 || run(in(ns, "ip link set lo up && sysctl -qw net.ipv6.conf.all.disable_ipv6=1")) != 0)
        return "cannot make namespace " + ns;
    // The veth pair is made from the peer's side, with mb placed directly in the daemon's
    // namespace. GRO on vb switches on its NAPI receive path, which the veth driver needs to
    // accept frames that XDP redirects into mb while vb has no XDP program of its own.
    if (run(in(ns_b, "ip link add vb type veth peer name mb netns " + ns_m)) != 0 ||
        run(in(ns_b, "ip addr add " + std::string(B) + "/24 dev vb && ip link set dev vb up && ethtool -K vb gro on")) != 0 ||
        run(in(ns_m, "ip addr add " + std::string(MB) + "/24 dev mb && ip link set dev mb up")) != 0 ||
        run(in(ns_m, "ip tuntap add mode tap name pvb0 && ip link set pvb0 address 02:00:5e:00:00:01")) != 0)
      return "cannot build the network";
    char tmpl[] = "/tmp/pvrhbench.XXXXXX";
    if (!mkdtemp(tmpl))
      return "cannot make a run directory";
    run_dir = tmpl;
    log = run_dir + "/daemon.log";
    sysfs = std::make_unique<FakeSysfs>("rhbench");
    server = std::make_unique<PeerServer>(run_dir + "/peer.sock");
    std::string e = in_ns(ns_m, [&]() -> std::string {
      // The tap belongs to the namespace in which /dev/net/tun is opened, so this runs inside
      // in_ns. It is not persistent: mon0 exists only while this descriptor is open. IFF_NO_PI
      // means a written frame starts directly with its Radiotap header.
      tap = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
      struct ifreq ifr = {};
      ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
      strcpy(ifr.ifr_name, "mon0");
      // The link type can only be changed while the interface is down, so it is set right after
      // creation, before the daemon is started.
      if (tap < 0 || ioctl(tap, TUNSETIFF, &ifr) != 0 ||
          ioctl(tap, TUNSETLINK, static_cast<unsigned long>(ARPHRD_IEEE80211_RADIOTAP)) != 0)
        return "cannot make the Radiotap tap";
      if_mon = if_nametoindex("mon0");
      if_bss = if_nametoindex("pvb0");
      if_mb = if_nametoindex("mb");
      return "";
    });
    if (!e.empty())
      return e;
    sysfs->radio("mon0", "02:00:5e:10:20:30");
    sysfs->driver("phy0", "pci:ath9k");
    // The interface indexes read above go into the simulated peer's answer, so this has to be in
    // place before start_daemon() runs a process that may ask for them.
    server->setup = [this](nlpeer::Peer &p) { p.interfaces = {{if_mon, 0, 6, 2437, "mon0"}, {if_bss, 0, 2, 0, "pvb0"}}; };
    // Each step relies on the one before and returns an empty string on success, so the first
    // error ends the chain and becomes the result.
    if ((e = start_daemon()).empty() && (e = configure()).empty() && (e = associate()).empty())
      e = wait_offloaded();
    return e;
  }

  std::string start_daemon() {
    std::string binary = daemon_binary();
    if (access(binary.c_str(), X_OK) != 0)
      return "no daemon binary at " + binary + " (set PORTVANED)";
    // The child enters the namespace with setns instead of through "ip netns exec", which mounts a
    // fresh /sys and would hide the BPF file system mounted in build().
    int ns_fd = open(("/run/netns/" + ns_m).c_str(), O_RDONLY | O_CLOEXEC);
    fflush(nullptr);
    daemon = fork();
    if (daemon == 0) {
      // If the benchmark dies without running its destructor, the kernel kills the daemon too.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd < 0 || dup2(fd, 2) < 0 || setns(ns_fd, CLONE_NEWNET) < 0 || setenv("RUNDIR", run_dir.c_str(), 1) < 0 ||
          setenv(PVND_DRV_PEER_ENV, server->path().c_str(), 1) < 0 ||
          setenv(PVND_DRV_SYSFS_ENV, sysfs->root().c_str(), 1) < 0)
        _exit(126);
      execl(binary.c_str(), binary.c_str(), "-d", static_cast<char *>(nullptr));
      _exit(127);
    }
    close(ns_fd);
    if (daemon < 0)
      return "fork failed";
    // The socket's name ends in the daemon's process id, so the daemon has to keep running as the
    // forked child. The CPU accounting and the final kill rely on the same id.
    std::string socket = run_dir + "/portvanesock." + std::to_string(daemon);
    if (!wait_for([&] { return access(socket.c_str(), F_OK) == 0; }, 10000))
      return "the daemon did not start: " + read_file(log);
    client = in_ns(ns_m, [&] { return pvnc_new(socket.c_str(), nullptr, nullptr, nullptr); });
    return client ? "" : "cannot connect to the daemon";
  }

  std::string configure() {
    // Each failure carries errno's text and the daemon's log so far, since the run directory with
    // the log is removed at the end.
    auto fail = [this](const char *what) { return std::string(what) + ": " + strerror(errno) + "\n" + read_file(log); };
    struct pvnd_dev_mib radio = {}, ip = {};
    radio.ifindex.set(if_mon);
    radio.port.type.set(pvnd_port_type(PVND_ENCAP_RADIOTAP, 0, 0));
    ip.ifindex.set(if_mb);
    ip.port.type.set(pvnd_port_type(PVND_ENCAP_IP, 0, 0));
    if (pvnc_add_device(client, &radio) < 0 || pvnc_add_device(client, &ip) < 0)
      return fail("Add-Device");
    struct pvnd_sock_mib sock = {};
    sock.addr.sin.sin_family = AF_INET;
    sock.addr.sin.sin_port = htons(LOCAL_PORT);
    inet_pton(AF_INET, MB, &sock.addr.sin.sin_addr);
    sock.proto = PVND_PROTO_DOT11_UDP;
    sock.ifindex.set(if_mb);
    if (pvnc_add_socket(client, &sock) < 0)
      return fail("Add-Socket");
    struct pvnd_node_mib r = {};
    r.type = PVND_NODE_RADIO;
    r.radio_ifindex.set(if_bss);
    r.ifindexes[0].set(if_mon);
    if (pvnc_add_node(client, &r, nullptr, 0) < 0)
      return fail("Add-Node radio");
    // Tune-Template with the SSID element starts the BSS.
    Bytes msg;
    // Appends a 32-bit number in network byte order: 8 becomes 00 00 00 08.
    auto b32 = [&msg](u32 v) {
      for (int shift = 24; shift >= 0; shift -= 8)
        msg.push_back(static_cast<u8>(v >> shift));
    };
    b32(PVND_MSG_TUNE_TEMPLATE);
    b32(0);
    b32(r.index.get());
    // Length of the element that follows: id 0, length 6 and the six letters of "pvtest", 2 + 6 =
    // 8 bytes. associate() sends the same SSID, so both have to change together.
    b32(8);
    msg.insert(msg.end(), {0, 6, 'p', 'v', 't', 'e', 's', 't'});
    const void *reply = nullptr;
    ssize_t n = uclient_request(client->ipc, msg.data(), static_cast<u32>(msg.size()), &reply);
    // A reply needs at least two 32-bit words; byte 7 is the low byte of the second one, and zero
    // there is taken as success.
    if (n < 8 || static_cast<const u8 *>(reply)[7] != 0)
      return fail("Tune-Template");
    struct pvnd_node_mib t = {};
    t.type = PVND_NODE_TUNNEL;
    t.peer.sin.sin_family = AF_INET;
    t.peer.sin.sin_port = htons(PEER_PORT);
    inet_pton(AF_INET, B, &t.peer.sin.sin_addr);
    t.ifindexes[0].set(if_mb);
    if (pvnc_add_node(client, &t, nullptr, 0) < 0)
      return fail("Add-Node tunnel");
    auto link = [](u32 a, u8 pa, u32 b, u8 pb) {
      struct pvnd_chain_link l = {};
      l.node_a.set(a);
      l.port_a = pa;
      l.node_b.set(b);
      l.port_b = pb;
      return l;
    };
    // The indexes of the radio and tunnel nodes were filled in by the calls that added them, so
    // the route can only be added after both. The chain runs from radio port 1 to tunnel port 1,
    // and index 0 stands at its two outer ends.
    const struct pvnd_chain_link links[] = {link(0, 0, r.index.get(), 0), link(r.index.get(), 1, t.index.get(), 1),
                                            link(t.index.get(), 0, 0, 1)};
    struct pvnd_node_mib route = {};
    route.type = PVND_NODE_ROUTE;
    if (pvnc_add_node(client, &route, links, 3) < 0)
      return fail("Add-Node route");
    struct pvnd_flow_mib f = {};
    f.node = route.index;
    memcpy(f.pvnClientMAC, STA.data(), 6);
    if (pvnc_add_flow(client, &f) < 0)
      return fail("Add-Flow");
    // The identifier filled in by the daemon is kept for set_flags(), which looks the flow up by
    // it.
    fid = f.fid;
    peer = in_ns(ns_b, [] { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(PEER_PORT);
    inet_pton(AF_INET, B, &a.sin_addr);
    // SO_RCVBUFFORCE may exceed the system's limit, which plain SO_RCVBUF may not. The 8 MB hold
    // datagrams while the receiver thread is not scheduled; an overflow would lose frames that the
    // path did deliver.
    int size = 8 << 20;
    setsockopt(peer, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    if (peer < 0 || bind(peer, reinterpret_cast<struct sockaddr *>(&a), sizeof a) < 0)
      return "cannot bind the peer's socket";
    return "";
  }

  // Sent from the bound socket, so the source is B and PEER_PORT, the very address the tunnel node
  // was given as its peer.
  bool peer_send(const Bytes &payload) {
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(LOCAL_PORT);
    inet_pton(AF_INET, MB, &a.sin_addr);
    return sendto(peer, payload.data(), payload.size(), 0, reinterpret_cast<struct sockaddr *>(&a), sizeof a) ==
           static_cast<ssize_t>(payload.size());
  }
  // An empty result means a timeout or a failed read. MSG_DONTWAIT keeps recv from blocking if the
  // datagram that poll announced is dropped after all.
  Bytes peer_receive(int timeout_ms) {
    struct pollfd p = {peer, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1)
      return {};
    u8 buffer[4096];
    ssize_t n = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? Bytes(buffer, buffer + n) : Bytes{};
  }

  // Authentication and association of the station; the peer answers the
  // requests that the low MAC passes up the tunnel.
  std::string associate() {
    Bytes auth = {0, 0, 8, 0, 0, 0, 0, 0, 0xb0, 0x00, 0x3a, 0x01};
    put(auth, BSS);
    put(auth, STA);
    put(auth, BSS);
    auth.insert(auth.end(), {0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00});
    Bytes assoc = {0, 0, 8, 0, 0, 0, 0, 0, 0x00, 0x00, 0x3a, 0x01};
    put(assoc, BSS);
    put(assoc, STA);
    put(assoc, BSS);
    assoc.insert(assoc.end(), {0x20, 0x00, 0x31, 0x04, 0x0a, 0x00, 0x00, 0x06, 'p', 'v', 't', 'e', 's', 't', 0x01, 0x08,
                               0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24});
    // Both requests go out before any answer is sent; the peer's socket queues what comes up the
    // tunnel until the loop below reads it.
    for (const Bytes *f : {&auth, &assoc}) {
      if (write(tap, f->data(), f->size()) != static_cast<ssize_t>(f->size()))
        return "cannot write to the tap";
      usleep(100 * 1000);
    }
    bool got_auth = false, got_assoc = false;
    // At most 40 reads of up to 500 ms each, so a silent tunnel ends the wait after about 20
    // seconds.
    for (int i = 0; i < 40 && !(got_auth && got_assoc); i++) {
      Bytes d = peer_receive(500);
      // The tunnelled frame starts at its frame control field, without Radiotap. Anything shorter
      // than the 24-byte management header or with non-zero type bits is passed over, as are other
      // management subtypes below.
      if (d.size() < 24 || (d[0] & 0x0c) != 0)
        continue;
      u8 subtype = d[0] & 0xf0;
      if (subtype != 0xb0 && subtype != 0x00)
        continue;
      // An authentication is answered with the same subtype, an association request (0x00) with a
      // response (0x10). Bytes 10 to 15 of the request are its sender, which becomes the receiver
      // of the answer.
      Bytes f = {static_cast<u8>(subtype == 0xb0 ? 0xb0 : 0x10), 0x00, 0x00, 0x00};
      f.insert(f.end(), d.begin() + 10, d.begin() + 16);
      put(f, BSS);
      put(f, BSS);
      f.insert(f.end(), {0x00, 0x00});
      if (subtype == 0xb0)
        f.insert(f.end(), {0x00, 0x00, 0x02, 0x00, 0x00, 0x00});
      else
        f.insert(f.end(), {0x21, 0x04, 0x00, 0x00, 0x01, 0xc0, 0x01, 0x04, 0x82, 0x84, 0x8b, 0x96});
      if (!peer_send(f))
        return "cannot answer from the peer";
      (subtype == 0xb0 ? got_auth : got_assoc) = true;
    }
    if (!(got_auth && got_assoc))
      return "the station's requests did not reach the peer\n" + read_file(log);
    // The kernel learns the peer's hardware address for the next hop.
    if (run(in(ns_m, "ping -c1 -W2 " + std::string(B))) != 0)
      return "no path to the peer";
    // Reads until 300 ms pass in silence, so datagrams left from the association are not counted
    // in the first window.
    while (!peer_receive(300).empty()) {
    }
    return "";
  }

  bool offloaded() {
    // The map is opened by its pinned path on every call, so a pin that does not exist yet simply
    // counts as not offloaded and wait_offloaded() tries again.
    int map = kprog_obj_get("/sys/fs/bpf/radio_to_udpip");
    if (map < 0)
      return false;
    // The key is the BSS address followed by the station's, 6 + 6 bytes; in the other order the
    // lookup would miss the entry.
    u8 key[12];
    memcpy(key, BSS.data(), 6);
    memcpy(key + 6, STA.data(), 6);
    struct xdp_flow value;
    bool found = xdp_map_lookup(map, key, &value) == 0;
    close(map);
    return found;
  }
  std::string wait_offloaded() {
    return wait_for([&] { return offloaded(); }, 5000) ? "" : "the flow was not offloaded\n" + read_file(log);
  }

  std::string set_flags(u16 flags) {
    // The flow is read first so that Tune-Flow sends its other settings back unchanged. The flags
    // are replaced as a whole, so 0 clears the no-offload flag.
    struct pvnd_flow_mib f = {};
    if (pvnc_get_flow(client, &fid, &f) < 0)
      return "Get-Flow failed";
    f.flags.set(flags);
    if (pvnc_tune_flow(client, &f) < 0)
      return "Tune-Flow failed";
    return "";
  }
};

// Benchmark functions receive only their state, so the one set-up shared by both rows is reached
// through this pointer.
RadioHead *g_net;
// Index 0 is the XDP row and 1 the user-space row; a rate stays 0 when its row was filtered out or
// skipped, and main() then prints no ratio.
double g_rates[2];

// Frames delivered to the peer in one window, and the CPU time spent.
void measure(benchmark::State &state, bool xdp) {
  if (!g_net->error.empty()) {
    state.SkipWithError(g_net->error.c_str());
    return;
  }
  std::string e = g_net->set_flags(xdp ? 0 : NO_OFFLOAD);
  // Offloading may follow the flag change with a delay, so the XDP row waits for the map entry.
  // The user-space row checks just once and refuses to measure while the entry is still there, as
  // its frames would take the fast path.
  if (e.empty() && xdp)
    e = g_net->wait_offloaded();
  if (e.empty() && !xdp && g_net->offloaded())
    e = "the flow is still offloaded";
  if (!e.empty()) {
    state.SkipWithError(e.c_str());
    return;
  }
  int window_ms = 2000;
  // Text that is not a number, zero and negative values leave the window at 2000 ms.
  if (const char *w = getenv("PVBENCH_WINDOW_MS"); w && atoi(w) > 0)
    window_ms = atoi(w);
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<u64> received{0}, receiver_cpu{0};
    std::thread receiver([&] {
      u8 buffer[2048];
      u64 start = thread_cpu_ns();
      while (!stop.load(std::memory_order_relaxed)) {
        struct pollfd p = {g_net->peer, POLLIN, 0};
        // The 20 ms timeout lets the thread notice stop when nothing arrives. Once woken, it
        // empties the socket without polling again for each datagram.
        if (poll(&p, 1, 20) != 1)
          continue;
        while (recv(g_net->peer, buffer, sizeof buffer, MSG_DONTWAIT) > 0)
          received.fetch_add(1, std::memory_order_relaxed);
      }
      receiver_cpu = thread_cpu_ns() - start;
    });
    u64 daemon_before = process_cpu_ns(g_net->daemon);
    u64 generator_before = thread_cpu_ns();
    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::milliseconds(window_ms);
    u16 sequence = 0;
    Bytes frame = uplink(0);
    u64 written = 0;
    while (std::chrono::steady_clock::now() < end) {
      // The clock is read once per 64 frames to keep its cost out of the rate; the window may
      // therefore overrun by part of a batch.
      for (int i = 0; i < 64; i++) {
        frame[30] = static_cast<u8>(sequence << 4);
        frame[31] = static_cast<u8>(sequence >> 4);
        // Twelve bits, so 4095 is followed by 0.
        sequence = static_cast<u16>((sequence + 1) & 0x0fff);
        if (write(g_net->tap, frame.data(), frame.size()) > 0)
          written++;
      }
    }
    // Taken before the sleep and the join, so it covers only the writing. The receiver's and the
    // daemon's times run on until the frames in flight have arrived.
    u64 generator_cpu = thread_cpu_ns() - generator_before;
    // What is in flight arrives.
    usleep(200 * 1000);
    stop = true;
    receiver.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    u64 daemon_cpu = process_cpu_ns(g_net->daemon) - daemon_before;
    state.SetIterationTime(seconds);
    u64 delivered = received.load();
    // Divides by the nominal window, not by the measured seconds, which include the 200 ms wait:
    // 1,000,000 frames in 2000 ms give 500,000 per second.
    double rate = static_cast<double>(delivered) / (window_ms / 1000.0);
    g_rates[xdp ? 0 : 1] = rate;
    state.counters["frames_per_s"] = rate;
    state.counters["written_per_s"] = static_cast<double>(written) / (window_ms / 1000.0);
    // Without a delivered frame there is nothing to divide by, and the counter shows 0. Otherwise
    // 2 seconds of CPU time in total over 1,000,000 frames give 2000 ns each.
    state.counters["cpu_ns_per_frame"] =
        delivered ? static_cast<double>(generator_cpu + receiver_cpu.load() + daemon_cpu) / static_cast<double>(delivered) : 0;
    state.counters["daemon_cpu_ns_per_frame"] =
        delivered ? static_cast<double>(daemon_cpu) / static_cast<double>(delivered) : 0;
  }
}

void BM_RadioHead_xdp(benchmark::State &state) { measure(state, true); }
void BM_RadioHead_userspace(benchmark::State &state) { measure(state, false); }

// One iteration is one whole window; without the fixed count the library would choose the number
// of repeats itself. Manual time makes it report the value given to SetIterationTime().
BENCHMARK(BM_RadioHead_xdp)->Name("RadioHead/xdp")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RadioHead_userspace)
    ->Name("RadioHead/userspace")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  // A write to a daemon that has gone then fails with an error instead of ending the benchmark
  // before its clean-up.
  signal(SIGPIPE, SIG_IGN);
  // Built once, after the arguments are accepted. A failed set-up does not stop the program: each
  // row reports the stored error and is skipped.
  g_net = new RadioHead();
  benchmark::RunSpecifiedBenchmarks();
  if (g_rates[0] > 0 && g_rates[1] > 0)
    printf("Ratio of frames per second, XDP offload to user space: %.2f\n", g_rates[0] / g_rates[1]);
  // The destructor stops the daemon and removes the namespaces and the run directory; a pointer
  // left undeleted would leave them behind.
  delete g_net;
  benchmark::Shutdown();
  return 0;
}
