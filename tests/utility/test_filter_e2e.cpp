// The Filter node against real kernels: a client namespace (A) and a
// server namespace (B), each with a kernel VXLAN device whose remote is the
// daemon's namespace (M), and portvaned in M carrying the inner Ethernet
// traffic through Route chains VXLAN - Filter - VXLAN. Route AB takes A's
// frames in at the Filter's client port, route BA takes B's frames in at
// its network port; both Filter flows share the node's firewall, so that
// connection state and NAT translations made by one serve the other.
//
// Shown here: TCP and UDP permitted and denied by rules; replies passed by
// keep-state and check-state; SNAT and DNAT transfers with no checksum
// error in the kernels' counters and a closed port reported through SNAT;
// the portal's 302 to Python's http.client over IPv4 and IPv6 and the
// refusals in the TCPIP counters; an ARP probe of the MAC firewall that
// the client kernel answers; removal of everything with empty pools. And
// TCP permitted and denied by a Filter node between two Ethernet devices.
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "inet.h"
#include "packet.h"
#include "daemon/nodes/filter_node.h"
#include "tests/common/e2e.h"
#include "tests/common/hex.h"
#include "tests/daemon/ctl_harness.h"
#include "tests/utility/policy_e2e.h"
#include "utility/ipfw_text.h"
#include "utility/portvanec.h"

using namespace ctltest;
using namespace e2e;
using Bytes = std::vector<u8>;

namespace {

constexpr u32 VNI_A = 4300, VNI_B = 4400;
const u8 MAC_A[6] = {0x02, 0x00, 0x5e, 0xaa, 0x10, 0x01};
const u8 MAC_B[6] = {0x02, 0x00, 0x5e, 0xbb, 0x10, 0x02};
const char *const INNER_A = "10.232.0.1";
const char *const INNER_B = "10.232.0.2";
const char *const INNER6_A = "fd7a:232::1";
const char *const INNER6_B = "fd7a:232::2";
const char *const SNAT_ADDR = "10.232.0.100";
const char *const DNAT_ADDR = "10.232.0.200";
const char *const PORTAL = "http://portal.test/login";
constexpr size_t TRANSFER = 1 << 19;

const char *const HELPER = R"PY(
import hashlib, os, random, socket, sys, time, urllib.parse, http.client

def serve(addr, port):
    s = socket.socket(socket.AF_INET6 if ':' in addr else socket.AF_INET)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    s.listen(1)
    s.settimeout(60)
    c, _ = s.accept()
    c.settimeout(20)
    h = hashlib.sha256()
    n = 0
    while True:
        b = c.recv(65536)
        if not b:
            break
        h.update(b)
        n += len(b)
    c.sendall(b'x')
    print(n, h.hexdigest())

def send(addr, port, size, seed):
    data = random.Random(seed).randbytes(size)
    for _ in range(30):
        try:
            c = socket.create_connection((addr, port), timeout=0.5)
            break
        except OSError:
            time.sleep(0.1)
    else:
        print(0, 'no-connection')
        return
    c.settimeout(20)
    c.sendall(data)
    c.shutdown(socket.SHUT_WR)
    c.recv(1)
    c.close()
    print(size, hashlib.sha256(data).hexdigest())

def connect(addr, port):
    try:
        c = socket.create_connection((addr, port), timeout=2)
        print('connected')
        c.close()
    except OSError as e:
        print(type(e).__name__)

def udpserve(addr, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, port))
    print('bound', flush=True)
    s.settimeout(15)
    try:
        while True:
            data, peer = s.recvfrom(65536)
            s.sendto(b'echo:' + data, peer)
    except socket.timeout:
        pass

def udpsend(addr, port, size=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect((addr, port))
    s.settimeout(0.5)
    payload = random.Random(size).randbytes(size) if size else b'ping'
    for _ in range(6):
        s.send(payload)
        try:
            data = s.recv(65536)
            print('reply' if data == b'echo:' + payload else 'other')
            return
        except ConnectionRefusedError:
            print('refused')
            return
        except socket.timeout:
            pass
    print('timeout')

def portal(host, portal_url, path, bare=False):
    c = http.client.HTTPConnection(host, 80, timeout=5)
    c.request('GET', path)
    r = c.getresponse()
    shown = ('[' + host + ']') if ':' in host else host
    want = portal_url if bare else portal_url + '?url=' + urllib.parse.quote('http://' + shown + path, safe='-_.~')
    got = r.getheader('Location')
    print('ok' if r.status == 302 and got == want else 'status %d location %s want %s' % (r.status, got, want))

def question(labels):
    return b''.join(bytes([len(l)]) + l for l in labels) + b'\0\0\1\0\1'

def resolver(addr, port):
    # Every question that arrives, over UDP or TCP, printed and answered
    # with the query itself as the response.
    import threading
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind((addr, port))
    t = socket.socket()
    t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    t.bind((addr, port))
    t.listen(16)
    lock = threading.Lock()
    def seen(kind, m):
        with lock:
            print(kind, m[12:].hex(), flush=True)
    def response(m):
        return m[:2] + bytes([m[2] | 0x80]) + m[3:]
    def udp():
        while True:
            m, peer = u.recvfrom(4096)
            seen('udp', m)
            u.sendto(response(m), peer)
    def tcp():
        while True:
            c, _ = t.accept()
            c.settimeout(5)
            try:
                d = b''
                while len(d) < 2 or len(d) < 2 + int.from_bytes(d[:2], 'big'):
                    b = c.recv(4096)
                    if not b:
                        break
                    d += b
                m = d[2:2 + int.from_bytes(d[:2], 'big')]
                seen('tcp', m)
                c.sendall(len(m).to_bytes(2, 'big') + response(m))
            except OSError:
                pass
            c.close()
    threading.Thread(target=udp, daemon=True).start()
    threading.Thread(target=tcp, daemon=True).start()
    print('bound', flush=True)
    time.sleep(120)

def dnsask(addr, port, transport, queries):
    # One line per query (labels in hex, joined by commas): answered or
    # timeout.
    for n, q in enumerate(queries):
        m = (0x4000 + n).to_bytes(2, 'big') + bytes.fromhex('01000001000000000000')
        m += question([bytes.fromhex(l) for l in q.split(',')])
        got = None
        try:
            if transport == 'udp':
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.connect((addr, port))
                s.settimeout(0.4)
                for _ in range(3):
                    s.send(m)
                    try:
                        got = s.recv(4096)
                        break
                    except socket.timeout:
                        pass
            else:
                s = socket.create_connection((addr, port), timeout=2)
                s.settimeout(1.5)
                s.sendall(len(m).to_bytes(2, 'big') + m)
                got = s.recv(4096)[2:]
            s.close()
        except OSError:
            pass
        print('answered' if got and got[:2] == m[:2] and got[12:] == m[12:] else 'timeout', flush=True)

def echo(addr, port, wait):
    # One connection: greets it, then answers its data with the size.
    s = socket.socket(socket.AF_INET6 if ':' in addr else socket.AF_INET)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    s.listen(1)
    print('bound', flush=True)
    s.settimeout(wait)
    c, _ = s.accept()
    c.settimeout(wait)
    c.sendall(b'hi')
    data = c.recv(65536)
    c.sendall(b'got:%d' % len(data))
    c.close()

def hold(addr, port, go, wait):
    # Connects and prints the greeting; once the file go exists (within
    # wait seconds), sends 550 bytes and prints the answer.
    try:
        c = socket.create_connection((addr, port), timeout=5)
        print(c.recv(2).decode(), flush=True)
        for _ in range(10 * wait):
            if os.path.exists(go):
                break
            time.sleep(0.1)
        c.sendall(b'd' * 550)
        print(c.recv(100).decode(), flush=True)
    except OSError as e:
        print('error', type(e).__name__, flush=True)

mode = sys.argv[1]
if mode == 'serve':
    serve(sys.argv[2], int(sys.argv[3]))
elif mode == 'send':
    send(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
elif mode == 'connect':
    connect(sys.argv[2], int(sys.argv[3]))
elif mode == 'udpserve':
    udpserve(sys.argv[2], int(sys.argv[3]))
elif mode == 'udpsend':
    udpsend(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]) if len(sys.argv) > 4 else 0)
elif mode == 'portal':
    portal(sys.argv[2], sys.argv[3], sys.argv[4], len(sys.argv) > 5)
elif mode == 'longportal':
    portal(sys.argv[2], sys.argv[3], '/' + 'p' * (int(sys.argv[4]) - len('GET / HTTP/1.1')), True)
elif mode == 'resolver':
    resolver(sys.argv[2], int(sys.argv[3]))
elif mode == 'dnsask':
    dnsask(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5:])
elif mode == 'echo':
    echo(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
elif mode == 'hold':
    hold(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]))
)PY";

struct ipfw_rulespec compile(const std::string &text) {
  struct ipfw_rulespec r;
  memset(&r, 0, sizeof r);
  EXPECT_EQ(ipfw_rule_compile(&r, text.c_str(), 1), 0) << text;
  return r;
}

int serial;

class FilterE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for network namespaces";
    if (access("/usr/bin/python3", X_OK) != 0)
      GTEST_FAIL() << "needs /usr/bin/python3 for the inner traffic";
    if (sh("command -v ethtool") != 0 || sh("command -v nstat") != 0)
      GTEST_FAIL() << "needs ethtool and nstat";
    std::string base = "pvfl" + std::to_string(getpid()) + "x" + std::to_string(serial++);
    ns_a = base + "a";
    ns_m = base + "m";
    ns_b = base + "b";
    for (const std::string &ns : {ns_a, ns_m, ns_b})
      ASSERT_NO_FATAL_FAILURE(add_namespace(made, ns));
    ASSERT_NO_FATAL_FAILURE(make_links());

    helper = dir.path + "/inner.py";
    std::ofstream(helper) << HELPER;

    bool started = false;
    in_namespace(ns_m, [&] {
      if_ma = if_nametoindex(ma.c_str());
      if_mb = if_nametoindex(mb.c_str());
      started = daemon.start(dir.path, daemon_args());
      if (started)
        client = pvnc_new(daemon.socket.c_str(), nullptr, nullptr, nullptr);
      return 0;
    });
    ASSERT_TRUE(started) << daemon.log_text();
    ASSERT_NE(client, nullptr);
    pool = packet_pool_new(nullptr);
    ASSERT_NO_FATAL_FAILURE(configure());
  }

  // Kernel VXLAN devices in A and B whose remote is M, over veth links.
  virtual void make_links() {
    ASSERT_EQ(sh(in(ns_a, veth_to("va", "ma", ns_m))), 0);
    ASSERT_EQ(sh(in(ns_b, veth_to("vb", "mb", ns_m))), 0);
    ASSERT_EQ(sh(in(ns_a, address_up("10.233.1.1/24", "va"))), 0);
    ASSERT_EQ(sh(in(ns_b, address_up("10.233.2.1/24", "vb"))), 0);
    ASSERT_EQ(sh(in(ns_m, address_up("10.233.1.254/24", "ma") + " && " + address_up("10.233.2.254/24", "mb"))), 0);
    auto vxlan = [&](const std::string &ns, const u8 *mac, u32 vni, const char *local, const char *remote,
                     const char *inner, const char *inner6) {
      return sh(in(ns, vxlan_add(mac, vni, local, remote) + " udpcsum" +
                            " && ip link set dev vx mtu 1400 addrgenmode none && ip addr add " + inner +
                            "/24 dev vx && ip addr add " + inner6 + "/64 dev vx nodad && ethtool -K vx tx off" +
                            " && ip link set dev vx up"));
    };
    ASSERT_EQ(vxlan(ns_a, MAC_A, VNI_A, "10.233.1.1", "10.233.1.254", INNER_A, INNER6_A), 0);
    ASSERT_EQ(vxlan(ns_b, MAC_B, VNI_B, "10.233.2.1", "10.233.2.254", INNER_B, INNER6_B), 0);
    // The translated addresses answer through the other side's MAC.
    ASSERT_EQ(sh(in(ns_b, "ip neigh add " + std::string(SNAT_ADDR) + " lladdr " + mac_text(MAC_A) + " dev vx")), 0);
    ASSERT_EQ(sh(in(ns_a, "ip neigh add " + std::string(DNAT_ADDR) + " lladdr " + mac_text(MAC_B) + " dev vx")), 0);
  }

  virtual std::vector<std::string> daemon_args() { return {"-d"}; }

  void TearDown() override {
    pvnc_free(client);
    if (daemon.pid > 0) {
      EXPECT_EQ(daemon.stop(), 0) << daemon.log_text();
    }
    std::string log = daemon.log.empty() ? "" : read_file(daemon.log);
    EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("Assertion"), std::string::npos) << log;
    remove_namespaces(made);
    mempool_delete(pool);
  }

  // The devices, VXLAN nodes, the Filter node and the two routes.
  virtual void configure() {
    for (u32 ifindex : {if_ma, if_mb}) {
      struct pvnd_dev_mib dev = {};
      dev.ifindex.set(ifindex);
      dev.port.type.set(pvnd_port_type(PVND_ENCAP_IP, 0, 0));
      ASSERT_EQ(pvnc_add_device(client, &dev), 0) << strerror(errno) << daemon.log_text();
    }
    for (auto [ifindex, address] : {std::pair{if_ma, "10.233.1.254"}, std::pair{if_mb, "10.233.2.254"}}) {
      struct pvnd_sock_mib sock = {};
      sock.addr = sockaddr_of(address, 4789);
      sock.proto = PVND_PROTO_VXLAN;
      sock.ifindex.set(ifindex);
      ASSERT_EQ(pvnc_add_socket(client, &sock), 0) << strerror(errno) << daemon.log_text();
    }
    va = vxlan_node("10.233.1.1", VNI_A, if_ma);
    vb = vxlan_node("10.233.2.1", VNI_B, if_mb);
    struct pvnd_node_mib fn = {};
    fn.type = PVND_NODE_FILTER;
    ASSERT_EQ(pvnc_add_node(client, &fn, nullptr, 0), 0) << strerror(errno) << daemon.log_text();
    filter = fn.index.get();
    ASSERT_NE(va, 0u);
    ASSERT_NE(vb, 0u);
    fid_ab = route({link(0, 0, va, 0), link(va, 1, filter, 0), link(filter, 1, vb, 1), link(vb, 0, 0, 1)}, MAC_A);
    fid_ba = route({link(0, 0, vb, 0), link(vb, 1, filter, 1), link(filter, 0, va, 1), link(va, 0, 0, 1)}, MAC_B);
  }

  // A VXLAN node towards peer: its index.
  u32 vxlan_node(const char *peer, u32 vni, u32 ifindex) {
    struct pvnd_node_mib n = policy_e2e::vxlan_node_record(peer, vni, ifindex);
    EXPECT_EQ(pvnc_add_node(client, &n, nullptr, 0), 0) << strerror(errno) << daemon.log_text();
    return n.index.get();
  }

  // A route of the links with a flow for the client MAC: the flow's id.
  struct pvnd_fid route(const std::vector<struct pvnd_chain_link> &links, const u8 *client_mac) {
    struct pvnd_node_mib n = {};
    n.type = PVND_NODE_ROUTE;
    EXPECT_EQ(pvnc_add_node(client, &n, links.data(), static_cast<u32>(links.size())), 0)
        << strerror(errno) << daemon.log_text();
    struct pvnd_flow_mib f = {};
    f.node = n.index;
    memcpy(f.pvnClientMAC, client_mac, 6);
    f.flags.set(PVND_FLOW_UDP_CSUM);
    EXPECT_EQ(pvnc_add_flow(client, &f), 0) << strerror(errno) << daemon.log_text();
    routes.push_back(n.index.get());
    return f.fid;
  }

  void rules(const struct pvnd_fid &fid, const std::vector<std::string> &texts) {
    std::vector<struct ipfw_rulespec> list;
    for (const auto &t : texts)
      list.push_back(compile(t));
    ASSERT_EQ(pvnc_install_rules(client, filter, &fid, list.data(), static_cast<u32>(list.size())), 0)
        << strerror(errno) << daemon.log_text();
  }

  // A request built byte by byte: 0 with the reply body at the cursor, or -1.
  int raw(u32 code, u32 status, const Bytes &body, u32 reply) {
    Bytes msg(8 + body.size());
    inet_store32(msg.data(), code);
    inet_store32(msg.data() + 4, status);
    memcpy(msg.data() + 8, body.data(), body.size());
    if (array_reserve(&client->request, static_cast<u32>(msg.size())) < 0)
      return -1;
    memcpy(array_get(&client->request, 0), msg.data(), msg.size());
    client->request.length = static_cast<u32>(msg.size());
    return pvnc_response(client, reply);
  }

  Bytes flow_ref(const struct pvnd_fid &fid) {
    Bytes b(16);
    inet_store32(b.data(), filter);
    memcpy(b.data() + 4, fid.bytes, 12);
    return b;
  }

  int install_acl(const struct pvnd_fid &fid, const std::vector<struct macfw_rulespec> &acl) {
    Bytes body = flow_ref(fid);
    body.resize(20 + acl.size() * sizeof(struct macfw_rulespec));
    inet_store32(body.data() + 16, static_cast<u32>(acl.size()));
    memcpy(body.data() + 20, acl.data(), acl.size() * sizeof(struct macfw_rulespec));
    return raw(PVND_MSG_INSTALL_ACL, PVND_INSTALL_REPLACE, body, PVND_MSG_STATUS);
  }

  std::vector<struct macfw_rulespec> get_acl(const struct pvnd_fid &fid) {
    std::vector<struct macfw_rulespec> out;
    be32 count;
    if (raw(PVND_MSG_GET_ACL, 0, flow_ref(fid), PVND_MSG_ACL) < 0 || pvnc_take(client, &count, 4) < 0)
      return out;
    out.resize(count.get());
    if (pvnc_take(client, out.data(), out.size() * sizeof(struct macfw_rulespec)) < 0)
      out.clear();
    return out;
  }

  std::string py(const std::string &ns, const std::string &args, int seconds = 30) {
    return capture("timeout " + std::to_string(seconds) + " ip netns exec " + ns + " /usr/bin/python3 " + helper +
                   " " + args + " 2>&1");
  }

  // A TCP transfer from A to a server in B listening on listen:port, sent
  // to to:to_port: the hashes agree.
  void transfer(const char *listen, int port, const char *to, int to_port, int seed, size_t size = TRANSFER) {
    std::string received = dir.path + "/received-" + std::to_string(port);
    capture("(timeout 120 ip netns exec " + ns_b + " /usr/bin/python3 " + helper + " serve " + listen + " " +
            std::to_string(port) + " > " + received + " 2>&1 &)");
    std::string sent = py(ns_a, "send " + std::string(to) + " " + std::to_string(to_port) + " " +
                                    std::to_string(size) + " " + std::to_string(seed), 120);
    std::string got;
    wait_until(
        [&] {
          got = read_file(received);
          return got.find('\n') != std::string::npos;
        },
        120000);
    std::istringstream s(sent), g(got);
    size_t sent_n = 0, got_n = 0;
    std::string sent_hash, got_hash;
    s >> sent_n >> sent_hash;
    g >> got_n >> got_hash;
    EXPECT_EQ(sent_n, size) << sent << daemon.log_text();
    EXPECT_EQ(got_n, size) << got;
    EXPECT_EQ(got_hash, sent_hash);
  }

  // A UDP echo server in B, bound before this returns: a datagram sent
  // before would be refused.
  void udp_server(int port) {
    const std::string out = dir.path + "/udpserve-" + std::to_string(port);
    capture("(timeout 20 ip netns exec " + ns_b + " /usr/bin/python3 " + helper + " udpserve " + INNER_B + " " +
            std::to_string(port) + " > " + out + " 2>&1 &)");
    if (!wait_until([&] { return read_file(out).find("bound") != std::string::npos; }, 15000))
      ADD_FAILURE() << "the UDP server on port " << port << " did not bind: " << read_file(out);
  }

  // The checksum error counters of a namespace's kernel that are not zero.
  std::string checksum_errors(const std::string &ns) {
    std::string out = capture("ip netns exec " + ns + " nstat -asz 2>/dev/null");
    std::istringstream lines(out);
    std::string line, bad;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string name;
      unsigned long long value = 0;
      words >> name >> value;
      if (name.find("CsumErrors") != std::string::npos && value != 0)
        bad += name + "=" + std::to_string(value) + " ";
    }
    if (out.find("InCsumErrors") == std::string::npos)
      bad += "(no checksum counters)";
    return bad;
  }

  RunDir dir;
  Daemon daemon;
  std::vector<std::string> made;
  std::string ns_a, ns_m, ns_b, helper;
  std::string ma = "ma", mb = "mb";  // M's ends of the links
  u32 if_ma = 0, if_mb = 0, va = 0, vb = 0, filter = 0;
  struct pvnc_client *client = nullptr;
  struct mempool *pool = nullptr;
  std::vector<u32> routes;
  struct pvnd_fid fid_ab = {}, fid_ba = {};
};

TEST_F(FilterE2E, RulesPermitAndDenyTcpAndUdp) {
  rules(fid_ab, {"deny in 6 from any to any 5002", "deny in 17 from any to any 6002"});
  transfer(INNER_B, 5001, INNER_B, 5001, 1);
  capture("(timeout 8 ip netns exec " + ns_b + " /usr/bin/python3 " + helper + " serve " + INNER_B +
          " 5002 >/dev/null 2>&1 &)");
  usleep(300000);
  EXPECT_EQ(py(ns_a, "connect " + std::string(INNER_B) + " 5002"), "TimeoutError");
  udp_server(6001);
  EXPECT_EQ(py(ns_a, "udpsend " + std::string(INNER_B) + " 6001"), "reply");
  udp_server(6002);
  EXPECT_EQ(py(ns_a, "udpsend " + std::string(INNER_B) + " 6002"), "timeout");
  struct pvnd_flow_mib mib;
  ASSERT_EQ(pvnc_get_flow(client, &fid_ab, &mib), 0);
  EXPECT_GT(mib.ports[0].packets_in.get(), 300u);
}

// Datagrams that the kernels fragment, both ways, through every rule set
// and portal a flow may have: each fragment is judged by its datagram's
// ports, so a datagram is permitted or refused whole.
TEST_F(FilterE2E, FragmentedDatagramsThroughRulesAndPortal) {
  struct Case {
    const char *what;
    std::vector<std::string> ab, ba;  // rules of the two flows
    const char *url;                  // portal of A's flow
    int port;
    const char *answer;
  };
  const Case cases[] = {
      {"no rules", {}, {}, nullptr, 6031, "reply"},
      {"permitted by port, the rest denied",
       {"permit in 17 from any to any 6032", "deny in ip from any to any"},
       {"permit out 17 from any 6032 to any", "deny out ip from any to any"}, nullptr, 6032, "reply"},
      {"denied by port", {"deny in 17 from any to any 6033"}, {}, nullptr, 6033, "timeout"},
      {"replies by check-state",
       {"permit in ip from any to any keep-state"},
       {"permit out ip from any to any check-state", "deny out ip from any to any"}, nullptr, 6034, "reply"},
      {"portal, permitted by port",
       {"permit in 17 from any to any 6035", "deny in ip from any to any"}, {}, PORTAL, 6035, "reply"},
      {"portal, no rules", {}, {}, PORTAL, 6036, "reply"},
      {"portal, tracked, snat",
       {"pass in ip from any to any keep-state", "snat in 17 from any to any src " + std::string(SNAT_ADDR)},
       {"snat in 17 from any to any src " + std::string(SNAT_ADDR), "permit out ip from any to any check-state",
        "deny out ip from any to any"},
       PORTAL, 6037, "reply"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    rules(fid_ab, c.ab);
    rules(fid_ba, c.ba);
    ASSERT_EQ(pvnc_install_url(client, filter, &fid_ab, c.url ? c.url : ""), 0) << strerror(errno);
    udp_server(c.port);
    EXPECT_EQ(py(ns_a, "udpsend " + std::string(INNER_B) + " " + std::to_string(c.port) + " 100"), c.answer)
        << "unfragmented" << daemon.log_text();
    // 4000 bytes cross the VXLAN devices of MTU 1400 in three fragments,
    // the echo as well.
    EXPECT_EQ(py(ns_a, "udpsend " + std::string(INNER_B) + " " + std::to_string(c.port) + " 4000"), c.answer)
        << "fragmented";
  }
  EXPECT_EQ(checksum_errors(ns_a), "");
  EXPECT_EQ(checksum_errors(ns_b), "");
}

TEST_F(FilterE2E, KeepStateLetsRepliesBackAndNothingElse) {
  rules(fid_ab, {"permit in ip from any to any keep-state"});
  rules(fid_ba, {"permit out ip from any to any check-state", "deny out ip from any to any"});
  transfer(INNER_B, 5011, INNER_B, 5011, 2);
  udp_server(6011);
  EXPECT_EQ(py(ns_a, "udpsend " + std::string(INNER_B) + " 6011"), "reply");
  // B may not open a connection of its own towards A.
  capture("(timeout 8 ip netns exec " + ns_a + " /usr/bin/python3 " + helper + " serve " + INNER_A +
          " 5012 >/dev/null 2>&1 &)");
  usleep(300000);
  EXPECT_EQ(py(ns_b, "connect " + std::string(INNER_A) + " 5012"), "TimeoutError");
  // The tracked connections are listed.
  ASSERT_EQ(raw(PVND_MSG_GET_TRACKING, 0, Bytes{0, 0, 0, static_cast<u8>(filter)}, PVND_MSG_TRACKING), 0);
  be32 count;
  ASSERT_EQ(pvnc_take(client, &count, 4), 0);
  EXPECT_GE(count.get(), 2u);
}

TEST_F(FilterE2E, SnatAndDnatTransfersWithoutChecksumErrors) {
  const std::vector<std::string> nat = {
      "snat in 6 from any to " + std::string(INNER_B) + " 5021 src " + SNAT_ADDR,
      "snat in 17 from any to any src " + std::string(SNAT_ADDR),
      "dnat in 6 from any to " + std::string(DNAT_ADDR) + " 7000 dst " + INNER_B + " 5022",
  };
  rules(fid_ab, nat);
  rules(fid_ba, nat);  // its reverse rules translate the replies back
  transfer(INNER_B, 5021, INNER_B, 5021, 3);
  transfer(INNER_B, 5022, DNAT_ADDR, 7000, 4);
  udp_server(6021);
  EXPECT_EQ(py(ns_a, "udpsend " + std::string(INNER_B) + " 6021"), "reply");
  // The port unreachable error for the translated source comes back to
  // the client's connected socket.
  EXPECT_EQ(py(ns_a, "udpsend " + std::string(INNER_B) + " 6999"), "refused");
  EXPECT_EQ(checksum_errors(ns_a), "");
  EXPECT_EQ(checksum_errors(ns_b), "");
  // The translations are on record.
  ASSERT_EQ(raw(PVND_MSG_GET_TRACKING, 0, Bytes{0, 0, 0, static_cast<u8>(filter)}, PVND_MSG_TRACKING), 0);
  be32 count;
  ASSERT_EQ(pvnc_take(client, &count, 4), 0);
  std::vector<struct ipfw_conn_record> records(count.get());
  ASSERT_EQ(pvnc_take(client, records.data(), records.size() * sizeof records[0]), 0);
  int snat = 0, dnat = 0;
  for (const auto &r : records) {
    char text[INET_ADDRSTRLEN] = "";
    if (r.snat_addr[0]) {
      inet_ntop(AF_INET, r.snat_addr, text, sizeof text);
      snat += std::string(text) == SNAT_ADDR;
    }
    if (r.dnat_addr[0]) {
      inet_ntop(AF_INET, r.dnat_addr, text, sizeof text);
      dnat += std::string(text) == INNER_B || std::string(text) == DNAT_ADDR;
    }
  }
  EXPECT_GE(snat, 2);
  EXPECT_GE(dnat, 1);
}

TEST_F(FilterE2E, PortalRedirectsHttpOverBothFamiliesAndCountsRefusals) {
  ASSERT_EQ(pvnc_install_url(client, filter, &fid_ab, PORTAL), 0) << strerror(errno);
  const char *url = pvnc_get_url(client, filter, &fid_ab);
  ASSERT_NE(url, nullptr);
  EXPECT_STREQ(url, PORTAL);
  EXPECT_EQ(py(ns_a, "portal " + std::string(INNER_B) + " " + PORTAL + " /a?b=c&d=%20e"), "ok");
  EXPECT_EQ(py(ns_a, "portal " + std::string(INNER6_B) + " " + PORTAL + " /ipv6/page.html"), "ok");
  // A request line of 1,300 bytes, in more than 536 bytes of a segment: the
  // location is the portal alone, the requested URL being too long for it.
  EXPECT_EQ(py(ns_a, "longportal " + std::string(INNER_B) + " " + PORTAL + " 1300"), "ok") << daemon.log_text();
  EXPECT_EQ(py(ns_a, "longportal " + std::string(INNER6_B) + " " + PORTAL + " 1300"), "ok");
  struct tcpip_mib before;
  ASSERT_EQ(pvnc_get_tcpip(client, filter, &before), 0);
  EXPECT_GE(before.ip4.out_packets.get(), 4u);
  EXPECT_GE(before.ip6.out_packets.get(), 4u);
  EXPECT_EQ(before.tcp_passive_opens.get(), 4u);

  // Refusals sent by scapy from A, each with the counter it moves.
  using IpField = be32 tcpip_ip_mib::*;
  struct {
    const char *name;
    std::string packet;
    IpField ip;
    be32 tcpip_mib::*tcp;
  } cases[] = {
      {"fragment", "IP(src=A, dst=B, flags='MF')/TCP(sport=41000, dport=80, flags='S')",
       &tcpip_ip_mib::reasm_failures, nullptr},
      {"bad header checksum", "IP(src=A, dst=B, chksum=0x1234)/TCP(sport=41001, dport=80, flags='S')",
       &tcpip_ip_mib::header_errors, nullptr},
      {"bad TCP checksum", "IP(src=A, dst=B)/TCP(sport=41002, dport=80, flags='S', chksum=0x1234)", nullptr,
       &tcpip_mib::tcp_in_errors},
      {"bogon source", "IP(src='127.0.0.1', dst=B)/TCP(sport=41003, dport=80, flags='S')",
       &tcpip_ip_mib::header_errors, nullptr},
      {"bogon destination", "IP(src=A, dst='240.0.0.1')/TCP(sport=41004, dport=80, flags='S')",
       &tcpip_ip_mib::header_errors, nullptr},
      {"RST", "IP(src=A, dst=B)/TCP(sport=41005, dport=80, flags='R')", &tcpip_ip_mib::in_delivers,
       &tcpip_mib::tcp_in_segs},
      {"wrong ack", "IP(src=A, dst=B)/TCP(sport=41006, dport=80, flags='PA', ack=5)/Raw(b'GET / HTTP/1.1\\r\\n')",
       &tcpip_ip_mib::in_delivers, &tcpip_mib::tcp_in_segs},
      {"not TCP: never handed over", "IP(src=A, dst=B)/UDP(sport=41007, dport=80)", nullptr, nullptr},
  };
  const std::string prelude = "from scapy.all import *\nconf.verb = 0\nA, B = '" + std::string(INNER_A) + "', '" +
                              INNER_B + "'\ne = Ether(src='" + mac_text(MAC_A) + "', dst='" + mac_text(MAC_B) + "')\n";
  std::string script = dir.path + "/refuse.py";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    struct tcpip_mib was, now;
    ASSERT_EQ(pvnc_get_tcpip(client, filter, &was), 0);
    std::ofstream(script) << prelude << "sendp(e/" << c.packet << ", iface='vx')\n";
    ASSERT_EQ(sh("timeout 20 ip netns exec " + ns_a + " /usr/bin/python3 " + script), 0);
    // Handled once the counters it moves have moved (bounded, for a loaded
    // machine); one that moves none gets a pause for a wrong count to show.
    auto moved = [&] {
      if (pvnc_get_tcpip(client, filter, &now) != 0)
        return false;
      return now.ip4.in_packets.get() != was.ip4.in_packets.get() &&
             (!c.ip || (now.ip4.*c.ip).get() != (was.ip4.*c.ip).get()) &&
             (!c.tcp || (now.*c.tcp).get() != (was.*c.tcp).get());
    };
    if (c.ip || c.tcp)
      wait_until(moved, 10000);
    else
      usleep(200000);
    ASSERT_EQ(pvnc_get_tcpip(client, filter, &now), 0);
    EXPECT_EQ(now.ip4.in_packets.get() - was.ip4.in_packets.get(), c.ip || c.tcp ? 1u : 0u);
    if (c.ip) {
      EXPECT_EQ((now.ip4.*c.ip).get() - (was.ip4.*c.ip).get(), 1u);
    }
    if (c.tcp) {
      EXPECT_EQ((now.*c.tcp).get() - (was.*c.tcp).get(), 1u);
    }
    EXPECT_EQ(now.tcp_out_segs.get(), was.tcp_out_segs.get());
  }
  // A burst over the rate: what the bucket does not hold is discarded. (A's
  // kernel resets the answers it did not ask for; those RSTs count too.)
  struct tcpip_mib was, now;
  ASSERT_EQ(pvnc_get_tcpip(client, filter, &was), 0);
  std::ofstream(script) << prelude
                        << "sendp([e/IP(src=A, dst=B)/TCP(sport=42000 + i, dport=80, flags='S') for i in range(150)], "
                           "iface='vx')\n";
  ASSERT_EQ(sh("timeout 30 ip netns exec " + ns_a + " /usr/bin/python3 " + script), 0);
  // Every SYN was handled once 150 packets came in (the RSTs come on top).
  wait_until(
      [&] {
        return pvnc_get_tcpip(client, filter, &now) == 0 && now.ip4.in_packets.get() - was.ip4.in_packets.get() >= 150;
      },
      10000);
  ASSERT_EQ(pvnc_get_tcpip(client, filter, &now), 0);
  const u32 discarded = now.ip4.in_discards.get() - was.ip4.in_discards.get();
  const u32 answered = now.tcp_out_segs.get() - was.tcp_out_segs.get();
  EXPECT_GE(discarded, 1u);
  EXPECT_LT(answered, 150u);
  EXPECT_EQ(now.tcp_passive_opens.get() - was.tcp_passive_opens.get(), answered);
}

// Behind snat and dnat rules that do not permit, the portal answers the
// client's kernel at its own address, from the server it asked, and the
// redirected connections leave no tracked connection behind.
TEST_F(FilterE2E, PortalAnswersTheClientBehindNatRules) {
  ASSERT_EQ(pvnc_install_url(client, filter, &fid_ab, PORTAL), 0) << strerror(errno);
  rules(fid_ab, {"snat in 6 from any to any src " + std::string(SNAT_ADDR),
                 "dnat in 6 from any to " + std::string(DNAT_ADDR) + " 80 dst " + INNER_B});
  EXPECT_EQ(py(ns_a, "portal " + std::string(INNER_B) + " " + PORTAL + " /behind/snat"), "ok") << daemon.log_text();
  EXPECT_EQ(py(ns_a, "portal " + std::string(DNAT_ADDR) + " " + PORTAL + " /behind/dnat"), "ok");
  ASSERT_EQ(raw(PVND_MSG_GET_TRACKING, 0, Bytes{0, 0, 0, static_cast<u8>(filter)}, PVND_MSG_TRACKING), 0);
  be32 count;
  ASSERT_EQ(pvnc_take(client, &count, 4), 0);
  EXPECT_EQ(count.get(), 0u) << "no connection or translation left behind";
}

// A walled garden: A may ask B's resolver, over UDP and TCP, for the names
// of list 1 only. Questions whose labels hold a NUL, a dot or bytes no host
// name holds, each naming a host outside the list behind or around a
// listed name, never reach the resolver; the listed names, in any case
// and with the list's entries written with a trailing dot, do.
TEST_F(FilterE2E, WalledGardenLetsOnlyListedNamesReachTheResolver) {
  for (const char *name : {"Portal.TEST.", ".portal.test"}) {
    Bytes body(12);
    inet_store32(body.data(), filter);
    inet_store32(body.data() + 4, 1);
    inet_store32(body.data() + 8, static_cast<u32>(strlen(name) + 1));
    body.insert(body.end(), name, name + strlen(name) + 1);
    ASSERT_EQ(raw(PVND_MSG_TUNE_HOSTSET, PVND_SET_ADD, body, PVND_MSG_STATUS), 0) << strerror(errno);
  }
  rules(fid_ab, {"permit in 17 from any to any 53 dnsqnames 1", "permit in 6 from any to any 53 setup",
                 "permit in 6 from any to any 53 dnsqnames 1", "deny in ip from any to any"});
  auto hexed = [](const std::vector<std::string> &labels) {
    std::string out;
    for (const std::string &l : labels)
      out += (out.empty() ? "" : ",") + hex(reinterpret_cast<const u8 *>(l.data()), l.size());
    return out;
  };
  using L = std::vector<std::string>;
  const struct {
    L labels;
    bool passes;
  } questions[] = {
      {{"portal", "test"}, true},
      {{"PORTAL", "Test"}, true},
      {{"www", "Portal", "TEST"}, true},
      {{"_dns", "portal", "test"}, true},
      {{"tunnel", "attacker", "example"}, false},
      {{"portal", std::string("test\0", 5), "tunnel", "attacker", "example"}, false},
      {{"x", "portal", std::string("test\0", 5), "attacker", "example"}, false},
      {{"x.portal", "test"}, false},
      {{"tunnel", "attacker", "example.portal", "test"}, false},
      {{"tunnel", "attacker", "\xff\xfe", "portal", "test"}, false},
      {{"tunnel attacker", "portal", "test"}, false},
  };
  const std::string out = dir.path + "/resolver";
  capture("(timeout 120 ip netns exec " + ns_b + " /usr/bin/python3 " + helper + " resolver " + INNER_B +
          " 53 > " + out + " 2>&1 &)");
  ASSERT_TRUE(wait_until([&] { return read_file(out).find("bound") != std::string::npos; }, 15000))
      << read_file(out);
  std::string args, expected, wanted;
  for (const auto &q : questions) {
    args += " " + hexed(q.labels);
    expected += std::string(q.passes ? "answered" : "timeout") + "\n";
  }
  for (const char *transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    EXPECT_EQ(py(ns_a, "dnsask " + std::string(INNER_B) + " 53 " + transport + args, 60) + "\n", expected)
        << daemon.log_text();
    for (const auto &q : questions) {
      if (!q.passes)
        continue;
      std::string wire;
      for (const std::string &l : q.labels)
        wire += static_cast<char>(l.size()) + l;
      wire += std::string("\0\0\1\0\1", 5);
      wanted += std::string(transport) + " " + hex(reinterpret_cast<const u8 *>(wire.data()), wire.size()) + "\n";
    }
  }
  // What the resolver saw: the listed questions (a datagram sent again on a
  // slow answer counts once), nothing else.
  auto lines = [](const std::string &text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (line != "bound")
        out.insert(line);
    return out;
  };
  EXPECT_EQ(lines(read_file(out)), lines(wanted));
}

TEST_F(FilterE2E, MacFirewallProbeIsAnsweredByTheClientKernel) {
  // Frames entering at the network port for the client are refused while
  // the client's MAC is unknown; they become probes for its address.
  struct macfw_rulespec deny;
  memset(&deny, 0, sizeof deny);
  deny.head = MACFW_ACTION_DENY << MACFW_HEAD_ACTION_SHIFT | MACFW_HEAD_DIR1;
  inet_pton(AF_INET, INNER_A, deny.dst_ip);
  ASSERT_EQ(install_acl(fid_ab, {deny}), 0) << strerror(errno);
  std::vector<struct macfw_rulespec> acl = get_acl(fid_ab);
  ASSERT_EQ(acl.size(), 1u);
  EXPECT_EQ(acl[0].dst_mask[0], 0);

  // A's side of the tunnel, where the probe arrives.
  // Every protocol: only those sockets see the frames the kernel sends.
  int fd = packet_socket_in(ns_a, "vx");
  ASSERT_GE(fd, 0) << strerror(errno);

  // A frame for A injected at the Filter's network port.
  struct packet *p = packet_alloc(pool, 60);
  ASSERT_NE(p, nullptr);
  memset(p->data, 0, 60);
  memcpy(p->data, MAC_A, 6);
  memcpy(p->data + 6, MAC_B, 6);
  inet_store16(p->data + 12, 0x0800);
  ASSERT_GE(pvnc_inject_input(client, filter, &fid_ab, 1, PVND_ENCAP_ETHERNET, p), 0) << strerror(errno);
  packet_free(p);

  bool probe = false, reply = false;
  std::vector<struct macfw_rulespec> learned;
  wait_until(
      [&] {
        u8 frame[256];
        struct sockaddr_ll from = {};
        socklen_t length = sizeof from;
        for (ssize_t n; (n = recvfrom(fd, frame, sizeof frame, 0, reinterpret_cast<struct sockaddr *>(&from), &length)) >= 42;) {
          if (inet_load16(frame + 12) != 0x0806)
            continue;
          const u16 op = inet_load16(frame + 20);
          u8 a[4];
          inet_pton(AF_INET, INNER_A, a);
          if (op == 1 && from.sll_pkttype != PACKET_OUTGOING && memcmp(frame, "\xff\xff\xff\xff\xff\xff", 6) == 0 &&
              memcmp(frame + 28, "\0\0\0\0", 4) == 0 && memcmp(frame + 38, a, 4) == 0 &&
              memcmp(frame + 22, MAC_B, 6) == 0)
            probe = true;
          if (op == 2 && from.sll_pkttype == PACKET_OUTGOING)
            reply = true;
        }
        learned = get_acl(fid_ab);
        return probe && reply && learned.size() == 1 && learned[0].dst_mask[0] == 0xff;
      },
      5000);
  close(fd);
  EXPECT_TRUE(probe) << "no ARP probe from 0.0.0.0 for " << INNER_A;
  EXPECT_TRUE(reply) << "A's kernel did not answer";
  ASSERT_EQ(learned.size(), 1u);
  EXPECT_EQ(mac_text(learned[0].dst), mac_text(MAC_A));
  EXPECT_EQ(mac_text(learned[0].dst_mask), "ff:ff:ff:ff:ff:ff");
}

TEST_F(FilterE2E, RemovingEverythingLeavesNoPools) {
  // An snat rule onto ports below 1024, a working one, and an ACL whose
  // second record names a set that cannot exist.
  rules(fid_ab, {"snat in 6 from any to any 5031 src " + std::string(SNAT_ADDR) + " 100-200",
                 "snat in 17 from any to any src " + std::string(SNAT_ADDR) + " 20000-20100"});
  struct macfw_rulespec ok, bad;
  memset(&ok, 0, sizeof ok);
  ok.src_set.set(2);
  bad = ok;
  bad.dst_set.set(0x7fffffff);
  EXPECT_EQ(install_acl(fid_ab, {ok, bad}), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(get_acl(fid_ab).size(), 1u);
  ASSERT_EQ(pvnc_install_url(client, filter, &fid_ab, PORTAL), 0);
  udp_server(6031);
  EXPECT_EQ(py(ns_a, "udpsend " + std::string(INNER_B) + " 6031"), "timeout");  // no reverse rule in BA
  EXPECT_EQ(py(ns_a, "connect " + std::string(INNER_B) + " 5031"), "TimeoutError");

  auto pools = [&] {
    const struct mempool_mib *records = nullptr;
    int n = pvnc_dump_mempools(client, &records);
    std::string names;
    for (int i = 0; i < n; ++i)
      names += std::string(records[i].memName) + ":" + std::to_string(records[i].memUsedObjects) + " ";
    return names;
  };
  std::string before = pools();
  EXPECT_NE(before.find("struct macfw_rule:1 "), std::string::npos) << before;
  EXPECT_NE(before.find("struct rule_impl:1 "), std::string::npos) << before;
  for (const struct pvnd_fid &fid : {fid_ab, fid_ba})
    EXPECT_EQ(pvnc_remove_flow(client, &fid, nullptr), 0) << strerror(errno);
  for (u32 node : {routes[0], routes[1], filter, va, vb})
    EXPECT_EQ(pvnc_remove_node(client, node, nullptr), 0) << node << ": " << strerror(errno);
  std::string after = pools();
  for (const char *name : {"struct macfw", "struct rule_impl", "struct ipfw", "ipfw_"})
    EXPECT_EQ(after.find(name), std::string::npos) << after;
  EXPECT_EQ(daemon.stop(), 0) << daemon.log_text();
}

// Throughput by hand (run with --gtest_also_run_disabled_tests): 64 MB
// from A to B through the Filter flow with no rules, with 100 rules that
// do not match, and through SNAT; then beside the same namespaces routed by
// the kernel alone (A and B over their veth links, M forwarding).
TEST_F(FilterE2E, DISABLED_ThroughputByHand) {
  constexpr size_t SIZE = 64u << 20;
  auto timed = [&](const char *what, const char *listen, const char *to, int port) {
    auto start = std::chrono::steady_clock::now();
    transfer(listen, port, to, port, port, SIZE);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%-28s %8.1f Mbit/s\n", what, SIZE * 8 / seconds / 1e6);
  };
  timed("filter, no rules", INNER_B, INNER_B, 5101);
  std::vector<std::string> many;
  for (int i = 0; i < 100; ++i)
    many.push_back("deny in 17 from any to any " + std::to_string(20000 + i));
  rules(fid_ab, many);
  timed("filter, 100 rules", INNER_B, INNER_B, 5102);
  const std::vector<std::string> nat = {"snat in ip from any to any src " + std::string(SNAT_ADDR)};
  rules(fid_ab, nat);
  rules(fid_ba, nat);
  timed("filter, snat", INNER_B, INNER_B, 5103);
  ASSERT_EQ(sh(in(ns_m, "sysctl -qw net.ipv4.ip_forward=1")), 0);
  ASSERT_EQ(sh(in(ns_a, "ip route add 10.233.2.0/24 via 10.233.1.254")), 0);
  ASSERT_EQ(sh(in(ns_b, "ip route add 10.233.1.0/24 via 10.233.2.254")), 0);
  timed("kernel routing", "10.233.2.1", "10.233.2.1", 5104);
}

// A second pair of a station and its server through the same Filter node:
// station C in a namespace of its own, with a kernel VXLAN device towards
// M, and its server D on a second kernel VXLAN device "vd" in B's
// namespace, of its own VNI, MAC and subnet. Routes CD and DC carry them as
// AB and BA carry A and B, through flows of their own.
class FilterStationsE2E : public FilterE2E {
 protected:
  static constexpr u32 VNI_C = 4500, VNI_D = 4600;
  static constexpr const char *INNER_C = "10.232.1.1";
  static constexpr const char *INNER_D = "10.232.1.2";
  static constexpr u8 MAC_C[6] = {0x02, 0x00, 0x5e, 0xcc, 0x10, 0x03};
  static constexpr u8 MAC_D[6] = {0x02, 0x00, 0x5e, 0xdd, 0x10, 0x04};

  void make_links() override {
    FilterE2E::make_links();
    ns_c = ns_m.substr(0, ns_m.size() - 1) + "c";
    ASSERT_NO_FATAL_FAILURE(add_namespace(made, ns_c));
    ASSERT_EQ(sh(in(ns_c, veth_to("vc", "mc", ns_m))), 0);
    ASSERT_EQ(sh(in(ns_c, address_up("10.233.3.1/24", "vc"))), 0);
    ASSERT_EQ(sh(in(ns_m, address_up("10.233.3.254/24", "mc"))), 0);
    ASSERT_EQ(sh(in(ns_c, vxlan_add(MAC_C, VNI_C, "10.233.3.1", "10.233.3.254") +
                              " udpcsum && ip link set dev vx mtu 1400 addrgenmode none && ip addr add " + INNER_C +
                              "/24 dev vx && ethtool -K vx tx off && ip link set dev vx up")),
              0);
    ASSERT_EQ(sh(in(ns_b, "ip link add vd address " + mac_text(MAC_D) + " type vxlan id " + std::to_string(VNI_D) +
                              " local 10.233.2.1 remote 10.233.2.254 dstport 4789 nolearning udpcsum" +
                              " && ip link set dev vd mtu 1400 addrgenmode none && ip addr add " + INNER_D +
                              "/24 dev vd && ethtool -K vd tx off && ip link set dev vd up")),
              0);
  }

  void configure() override {
    ASSERT_NO_FATAL_FAILURE(FilterE2E::configure());
    const u32 if_mc = static_cast<u32>(in_namespace(ns_m, [] { return static_cast<int>(if_nametoindex("mc")); }));
    struct pvnd_dev_mib dev = {};
    dev.ifindex.set(if_mc);
    dev.port.type.set(pvnd_port_type(PVND_ENCAP_IP, 0, 0));
    ASSERT_EQ(pvnc_add_device(client, &dev), 0) << strerror(errno) << daemon.log_text();
    struct pvnd_sock_mib sock = {};
    sock.addr = sockaddr_of("10.233.3.254", 4789);
    sock.proto = PVND_PROTO_VXLAN;
    sock.ifindex.set(if_mc);
    ASSERT_EQ(pvnc_add_socket(client, &sock), 0) << strerror(errno) << daemon.log_text();
    const u32 vc = vxlan_node("10.233.3.1", VNI_C, if_mc), vd = vxlan_node("10.233.2.1", VNI_D, if_mb);
    ASSERT_NE(vc, 0u);
    ASSERT_NE(vd, 0u);
    fid_cd = route({link(0, 0, vc, 0), link(vc, 1, filter, 0), link(filter, 1, vd, 1), link(vd, 0, 0, 1)}, MAC_C);
    fid_dc = route({link(0, 0, vd, 0), link(vd, 1, filter, 1), link(filter, 0, vc, 1), link(vc, 0, 0, 1)}, MAC_D);
  }

  std::string ns_c;
  struct pvnd_fid fid_cd = {}, fid_dc = {};
};

// Station A sends 65,536 lone ACKs from ports all different, at B's MAC
// but not its address (so that B never resets them), through rules that
// track what the stations open and let back only what was tracked. They
// take no more than A's share of the node's connections, and only until
// something needs the room: station C's new connection completes at once,
// and so does A's own.
TEST_F(FilterStationsE2E, OneStationsLoneAcksLeaveOtherStationsConnectionsTheirState) {
  for (const struct pvnd_fid &fid : {fid_ab, fid_cd})
    rules(fid, {"permit in ip from any to any keep-state"});
  for (const struct pvnd_fid &fid : {fid_ba, fid_dc})
    rules(fid, {"permit out ip from any to any check-state", "deny out ip from any to any"});
  ASSERT_EQ(sh(in(ns_a, "ip neigh replace 10.232.0.99 lladdr " + mac_text(MAC_B) + " dev vx nud permanent")), 0);
  const int sender = socket_in(ns_a, AF_INET, SOCK_RAW, IPPROTO_RAW);
  ASSERT_GE(sender, 0) << strerror(errno);
  auto from_a = [&] {
    struct pvnd_flow_mib mib;
    EXPECT_EQ(pvnc_get_flow(client, &fid_ab, &mib), 0) << strerror(errno);
    return mib.ports[PVND_FILTER_CLIENT].packets_in.get();
  };
  u32 serial = 0;
  const u32 acks = policy_e2e::raw_flood(
      sender, "10.232.0.99", 65536,
      [](u8 *p, u32 n) {
        return policy_e2e::raw_lone_ack(p, INNER_A, "10.232.0.99", static_cast<u16>(1024 + n % 60000),
                                        static_cast<u16>(5060 + n / 60000));
      },
      from_a, serial);
  close(sender);
  ASSERT_GE(acks, 65536u) << "too few ACKs reached the daemon";
  ASSERT_EQ(raw(PVND_MSG_GET_TRACKING, 0, Bytes{0, 0, 0, static_cast<u8>(filter)}, PVND_MSG_TRACKING), 0);
  be32 count;
  ASSERT_EQ(pvnc_take(client, &count, 4), 0);
  EXPECT_LE(count.get(), 65536u / 8) << "A's share holds them";
  // C's connection: its SYN goes out, D's answer finds it tracked.
  capture("(timeout 10 ip netns exec " + ns_b + " /usr/bin/python3 " + helper + " serve " + INNER_D +
          " 5061 >/dev/null 2>&1 &)");
  capture("(timeout 10 ip netns exec " + ns_b + " /usr/bin/python3 " + helper + " serve " + INNER_B +
          " 5062 >/dev/null 2>&1 &)");
  // Servers listening: a connection refused is retried for a second.
  auto connect = [&](const std::string &ns, const char *address, int port) {
    std::string out;
    for (int i = 0; i < 10; i++) {
      out = py(ns, "connect " + std::string(address) + " " + std::to_string(port));
      if (out != "ConnectionRefusedError")
        break;
      usleep(100000);
    }
    return out;
  };
  EXPECT_EQ(connect(ns_c, INNER_D, 5061), "connected") << daemon.log_text();
  EXPECT_EQ(connect(ns_a, INNER_B, 5062), "connected") << "A's own new connection";
}

// Station A sends 8,192 lone ACKs (its share) to server B's own address on
// a closed port, which B's kernel resets, then the same with a wrong
// checksum, which B's kernel drops, and both passes again: 32,768 frames
// through rules that track what the stations open and let back only what
// was tracked. None of it makes a connection established: A's own new connection and
// station C's complete at once and 65 s later. C's server D answers on a
// flow without rules (two routes), and C's rules let through only what
// they track: a connection C held open, idle for 70 s, still carries data.
TEST_F(FilterStationsE2E, ResetsOfAServerLeaveEveryStationsConnectionsTheirState) {
  rules(fid_ab, {"permit in ip from any to any keep-state"});
  rules(fid_ba, {"permit out ip from any to any check-state", "deny out ip from any to any"});
  rules(fid_cd, {"permit in 6 from any to any setup keep-state", "permit in ip from any to any check-state",
                 "deny in ip from any to any"});
  const std::string go = dir.path + "/go", held = dir.path + "/held";
  const std::string bound = dir.path + "/echo";
  capture("(timeout 120 ip netns exec " + ns_b + " /usr/bin/python3 " + helper + " echo " + INNER_D +
          " 5071 110 > " + bound + " 2>&1 &)");
  ASSERT_TRUE(wait_until([&] { return read_file(bound).find("bound") != std::string::npos; }, 15000));
  capture("(timeout 120 ip netns exec " + ns_c + " /usr/bin/python3 " + helper + " hold " + INNER_D + " 5071 " + go +
          " 100 > " + held + " 2>&1 &)");
  ASSERT_TRUE(wait_until([&] { return read_file(held).find('\n') != std::string::npos; }, 15000)) << read_file(held);
  ASSERT_EQ(read_file(held), "hi\n") << daemon.log_text();

  const int sender = socket_in(ns_a, AF_INET, SOCK_RAW, IPPROTO_RAW);
  ASSERT_GE(sender, 0) << strerror(errno);
  auto from_a = [&] {
    struct pvnd_flow_mib mib;
    EXPECT_EQ(pvnc_get_flow(client, &fid_ab, &mib), 0) << strerror(errno);
    return mib.ports[PVND_FILTER_CLIENT].packets_in.get();
  };
  // A's share: no room is left over unless the firewall may evict what
  // the attack made.
  constexpr u32 tuples = 65536 / 8;
  u32 serial = 0;
  for (int pass = 0; pass < 4; pass++) {
    const bool checksum = pass % 2 == 0;
    const u32 acks = policy_e2e::raw_flood(
        sender, INNER_B, tuples,
        [&](u8 *p, u32 n) {
          return policy_e2e::raw_lone_ack(p, INNER_A, INNER_B, static_cast<u16>(1024 + n % tuples), 9, checksum);
        },
        from_a, serial);
    ASSERT_GE(acks, tuples) << "pass " << pass << ": too few ACKs reached the daemon";
    sleep(1);
  }
  close(sender);
  auto tracked = [&] {
    be32 count;
    if (raw(PVND_MSG_GET_TRACKING, 0, Bytes{0, 0, 0, static_cast<u8>(filter)}, PVND_MSG_TRACKING) < 0 ||
        pvnc_take(client, &count, 4) < 0)
      return ~0u;
    return count.get();
  };
  EXPECT_LE(tracked(), 65536u / 8 + 4) << "A's share holds them";
  // Servers listening: a connection refused is retried for a second.
  auto connect = [&](const std::string &ns, const char *address, int port) {
    std::string out;
    for (int i = 0; i < 10; i++) {
      out = py(ns, "connect " + std::string(address) + " " + std::to_string(port));
      if (out != "ConnectionRefusedError")
        break;
      usleep(100000);
    }
    return out;
  };
  auto connects = [&](int port) {
    capture("(timeout 10 ip netns exec " + ns_b + " /usr/bin/python3 " + helper + " serve " + INNER_D + " " +
            std::to_string(port) + " >/dev/null 2>&1 &)");
    capture("(timeout 10 ip netns exec " + ns_b + " /usr/bin/python3 " + helper + " serve " + INNER_B + " " +
            std::to_string(port + 1) + " >/dev/null 2>&1 &)");
    EXPECT_EQ(connect(ns_c, INNER_D, port), "connected") << "C's new connection" << daemon.log_text();
    EXPECT_EQ(connect(ns_a, INNER_B, port + 1), "connected") << "A's own new connection";
  };
  {
    SCOPED_TRACE("at once");
    connects(5072);
  }
  sleep(65);
  {
    SCOPED_TRACE("65 s later");
    EXPECT_LT(tracked(), 16u) << "the attack's entries outlived it";
    connects(5074);
  }
  std::ofstream(go) << "go";
  ASSERT_TRUE(wait_until([&] { return read_file(held).find("got:") != std::string::npos ||
                                      read_file(held).find("error") != std::string::npos; }, 15000))
      << read_file(held);
  EXPECT_EQ(read_file(held), "hi\ngot:550\n") << "C's connection after 70 idle seconds" << daemon.log_text();
}

// The same Filter node between two wires: A and B on veth links to M,
// where the Ethernet devices on M's ends carry the frames. A device finds
// a frame's flow by its destination MAC, so the flow of B's MAC takes A's
// frames in at the Filter's client port (whose device faces A) and the
// flow of A's MAC takes B's frames in at the network port. The flows have
// the devices' default settings: what the flow of B's MAC sends to B goes
// on the wire, not through the device's hairpin back into that flow.
class FilterEtherE2E : public FilterE2E {
 protected:
  void TearDown() override {
    FilterE2E::TearDown();
    // The devices' forwarding databases are shared memory named after
    // the interfaces.
    for (const std::string &name : {ma, mb})
      sh("rm -f /dev/shm/" + name + " /dev/shm/" + name + ":*");
  }

  void make_links() override {
    const std::string id = ns_m.substr(4, ns_m.size() - 5);
    ma = "fa" + id;
    mb = "fb" + id;
    for (const std::string &ns : {ns_a, ns_m, ns_b})
      sh(in(ns, "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"));
    ASSERT_EQ(sh(in(ns_a, veth_to("va", ma, ns_m))), 0);
    ASSERT_EQ(sh(in(ns_b, veth_to("vb", mb, ns_m))), 0);
    // A and B fill in their checksums themselves: the packet socket of a
    // veth gets frames that were left to offload without them.
    for (auto [ns, dev, mac, address, peer, peer_mac] :
         {std::tuple{ns_a, "va", MAC_A, INNER_A, INNER_B, MAC_B},
          std::tuple{ns_b, "vb", MAC_B, INNER_B, INNER_A, MAC_A}})
      ASSERT_EQ(sh(in(ns, std::string("ip link set ") + dev + " address " + mac_text(mac) + " && ethtool -K " + dev +
                              " tx off && " + address_up(std::string(address) + "/24", dev) + " && ip neigh add " +
                              peer + " lladdr " + mac_text(peer_mac) + " dev " + dev + " nud permanent")),
                0);
    ASSERT_EQ(sh(in(ns_m, "ip link set " + ma + " up && ip link set " + mb + " up")), 0);
  }

  std::vector<std::string> daemon_args() override { return {"-d", "--disable-xsk"}; }

  void configure() override {
    for (u32 ifindex : {if_ma, if_mb}) {
      struct pvnd_dev_mib dev = {};
      dev.ifindex.set(ifindex);
      dev.port.type.set(pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0));
      ASSERT_EQ(pvnc_add_device(client, &dev), 0) << strerror(errno) << daemon.log_text();
    }
    struct pvnd_node_mib fn = {};
    fn.type = PVND_NODE_FILTER;
    fn.ifindexes[0].set(if_ma);
    fn.ifindexes[1].set(if_mb);
    ASSERT_EQ(pvnc_add_node(client, &fn, nullptr, 0), 0) << strerror(errno) << daemon.log_text();
    filter = fn.index.get();
    auto flow = [&](const u8 *mac) {
      struct pvnd_flow_mib f = {};
      f.node.set(filter);
      memcpy(f.pvnClientMAC, mac, 6);
      EXPECT_EQ(pvnc_add_flow(client, &f), 0) << strerror(errno) << daemon.log_text();
      return f.fid;
    };
    fid_ab = flow(MAC_B);
    fid_ba = flow(MAC_A);
  }
};

TEST_F(FilterEtherE2E, TcpPermittedAndDeniedBetweenTwoWires) {
  rules(fid_ab, {"deny in 6 from any to any 5042", "permit in ip from any to any keep-state"});
  rules(fid_ba, {"permit out ip from any to any check-state", "deny out ip from any to any"});
  transfer(INNER_B, 5041, INNER_B, 5041, 5);
  capture("(timeout 8 ip netns exec " + ns_b + " /usr/bin/python3 " + helper + " serve " + INNER_B +
          " 5042 >/dev/null 2>&1 &)");
  usleep(300000);
  EXPECT_EQ(py(ns_a, "connect " + std::string(INNER_B) + " 5042"), "TimeoutError") << "denied by the rule";
  capture("(timeout 8 ip netns exec " + ns_a + " /usr/bin/python3 " + helper + " serve " + INNER_A +
          " 5043 >/dev/null 2>&1 &)");
  usleep(300000);
  EXPECT_EQ(py(ns_b, "connect " + std::string(INNER_A) + " 5043"), "TimeoutError") << "no state from B's side";
  EXPECT_EQ(checksum_errors(ns_a), "");
  EXPECT_EQ(checksum_errors(ns_b), "");
  // Both directions went through the devices into the Filter's flows.
  struct pvnd_flow_mib ab, ba;
  ASSERT_EQ(pvnc_get_flow(client, &fid_ab, &ab), 0);
  ASSERT_EQ(pvnc_get_flow(client, &fid_ba, &ba), 0);
  EXPECT_GT(ab.ports[PVND_FILTER_CLIENT].packets_in.get(), 300u);
  EXPECT_GT(ab.ports[PVND_FILTER_NETWORK].packets_out.get(), 300u);
  // B's side sends mostly acknowledgements, fewer the more the kernels
  // coalesce them on a loaded machine.
  EXPECT_GT(ba.ports[PVND_FILTER_NETWORK].packets_in.get(), 10u);
  EXPECT_GE(ab.ports[PVND_FILTER_REJECT_CLIENT].packets_out.get(), 1u) << "the denied SYNs";
  EXPECT_GE(ba.ports[PVND_FILTER_REJECT_NETWORK].packets_out.get(), 1u) << "B's own SYNs";
}

}  // namespace
