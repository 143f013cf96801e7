// The tunnel nodes on real sockets: an in-process daemon state with a UDP/IP
// device on one end of a veth pair, the other end in a peer namespace made
// by the test. The kernel's own VXLAN device is the peer of the VXLAN node;
// tshark dissects what the Geneve, GRE and native tunnel nodes send; scapy
// builds the Geneve and GRE variants that the nodes must accept or drop;
// OpenSSL computes the BIP integrity codes of the native tunnel.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "inet.h"
#include "log.h"
#include "mempool.h"
#include "packet.h"
#include "daemon/control/control.h"
#include "daemon/devices/udpip.h"
#include "daemon/core/node.h"
#include "daemon/nodes/tunnel.h"
#include "daemon/control/objreq.h"
#include "daemon/core/table.h"
#include "ipc/userver.h"
#include "tests/common/shell.h"
#include "tests/common/tshark.h"

namespace {

using Bytes = std::vector<u8>;

// Sent as the inner source address. The Geneve and GRE test also writes it out as text, both as
// the address tshark must decode and as an argument of the scapy script, so a change here has to
// be made there too.
const u8 CLIENT[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};
const u8 BSSID[6] = {0x02, 0x00, 0x00, 0x00, 0x0b, 0x01};
// The VXLAN test creates the kernel device vx0 with this same address, written out in its ip
// command, so frames sent to it are addressed to that device itself.
const u8 INNER_DST[6] = {0x02, 0x00, 0x00, 0x00, 0xbb, 0x01};
// One key for both sides: the flow gets it through install_key, and bip_mic computes the expected
// codes with it.
const u8 BIP_KEY[16] = {0x4c, 0xa0, 0xf3, 0x13, 0x8f, 0x02, 0x55, 0x71, 0x9a, 0x2b, 0x33, 0x61, 0x7e, 0x05, 0xd8, 0x11};
// BIP uses key ids 4 and 5. NativeMtuAndKeys installs 4 as well and uses 5 as the index that must
// not match.
constexpr u8 BIP_INDEX = 4;

// Takes two digits per byte, so "45c0" gives {0x45, 0xc0}. An odd last digit is ignored, and the i
// + 1 < size test also keeps the empty string out of the loop.
Bytes unhex(const std::string &s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<u8>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

bool have_tshark() { return sh("command -v tshark") == 0; }

// The ones'-complement sum written out here, independent of the library.
u16 ref_sum(const u8 *data, size_t length, u32 sum = 0) {
  // Words are read in network order. The sum argument lets a caller continue from an earlier
  // block, which works only if that block had an even length, as both pseudo-headers have (12 and
  // 40 bytes); otherwise the words of the second block would be paired differently.
  for (size_t i = 0; i + 1 < length; i += 2)
    sum += static_cast<u32>(data[i] << 8 | data[i + 1]);
  // An odd last byte is the high half of a word padded with zero. For {0x12, 0x34, 0xf0} the sum
  // is 0x1234 + 0xf000 = 0x10234.
  if (length & 1)
    sum += static_cast<u32>(data[length - 1] << 8);
  // Carries out of the low 16 bits are added back until none is left: 0x10234 becomes 0x0234 + 1 =
  // 0x0235.
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<u16>(sum);
}

// True when the UDP checksum of an IPv4 or IPv6 datagram verifies; zero
// counts as not verifying.
bool udp_checksum_ok(const Bytes &ip) {
  bool v6 = ip[0] >> 4 == 6;
  // The IPv4 header length comes from the low four bits, in 32-bit words: 0x45 gives 5 * 4 = 20.
  // For IPv6 the fixed 40 bytes are taken, so the UDP header must follow directly, without
  // extension headers.
  size_t hlen = v6 ? 40 : (ip[0] & 0x0f) * 4u;
  const u8 *udp = ip.data() + hlen;
  size_t length = ip.size() - hlen;
  if ((udp[6] | udp[7]) == 0)
    return false;
  Bytes pseudo;
  if (v6) {
    // The IPv6 pseudo-header is both addresses (bytes 8 to 39), a 32-bit length, three zero bytes
    // and the next header 17. The length is written into the low two of its four bytes.
    pseudo.assign(ip.begin() + 8, ip.begin() + 40);
    pseudo.insert(pseudo.end(), {0, 0, static_cast<u8>(length >> 8), static_cast<u8>(length), 0, 0, 0, 17});
  } else {
    // The IPv4 pseudo-header is both addresses (bytes 12 to 19), a zero byte, protocol 17 and a
    // 16-bit length.
    pseudo.assign(ip.begin() + 12, ip.begin() + 20);
    pseudo.insert(pseudo.end(), {0, 17, static_cast<u8>(length >> 8), static_cast<u8>(length)});
  }
  // The checksum field is part of the summed bytes, so a correct datagram adds up to 0xffff rather
  // than to the stored value.
  return ref_sum(udp, length, ref_sum(pseudo.data(), pseudo.size())) == 0xffff;
}

// AES-128-CMAC truncated to 8 bytes, by OpenSSL.
Bytes cmac8(const u8 *key, const Bytes &data) {
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
  // OpenSSL's CMAC learns its block cipher from this parameter. OSSL_PARAM keeps a pointer to the
  // name, so the array has to live until EVP_MAC_init has read it; the length 0 makes OpenSSL take
  // the string's own length.
  char cipher[] = "AES-128-CBC";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_construct_end()};
  u8 out[16];
  size_t outl = 0;
  EVP_MAC_init(ctx, key, 16, params);
  EVP_MAC_update(ctx, data.data(), data.size());
  EVP_MAC_final(ctx, out, &outl, sizeof out);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return Bytes(out, out + 8);
}

// The BIP MIC of a management frame whose last 18 bytes are its MME.
Bytes bip_mic(const Bytes &frame) {
  // Builds what BIP signs: the frame control with the retry, power management and more data bits
  // (0x38) cleared, the three addresses, and the body. Duration (bytes 2 and 3) and sequence
  // control (22 and 23) are left out, since they may change on the way. A 44-byte frame gives 2 +
  // 18 + 20 = 40 bytes.
  Bytes aad = {frame[0], static_cast<u8>(frame[1] & ~0x38)};
  aad.insert(aad.end(), frame.begin() + 4, frame.begin() + 22);
  aad.insert(aad.end(), frame.begin() + 24, frame.end());
  // The code is computed over an element whose MIC field is zero. Clearing it here lets the same
  // function serve a frame being built and a received one that already carries its code.
  std::fill(aad.end() - 8, aad.end(), 0);
  return cmac8(BIP_KEY, aad);
}

// A management frame (deauthentication) with reason 7, optionally with an
// MME of that IPN and a correct MIC.
Bytes mgmt_frame(const u8 *a1, const u8 *a2, bool mme, u64 ipn = 0) {
  // Frame control 0xc0 is a deauthentication, and the next two bytes are the duration. With the
  // addresses, sequence control and reason the frame is 26 bytes long, or 44 with the element;
  // later checks count on both lengths.
  Bytes f = {0xc0, 0x00, 0x3a, 0x01};
  f.insert(f.end(), a1, a1 + 6);
  f.insert(f.end(), a2, a2 + 6);
  f.insert(f.end(), BSSID, BSSID + 6);
  f.insert(f.end(), {0x10, 0x00, 0x07, 0x00});
  if (mme) {
    // The element has id 76 and length 16: key id (2 bytes, low byte first), IPN (6) and MIC (8),
    // which makes 18 bytes with its own two-byte header.
    f.insert(f.end(), {76, 16, BIP_INDEX, 0});
    // The IPN goes in low byte first: 5 becomes 05 00 00 00 00 00.
    for (int i = 0; i < 6; ++i)
      f.push_back(static_cast<u8>(ipn >> (8 * i)));
    // The MIC's eight bytes must be in place before bip_mic runs, because it treats the last eight
    // bytes of the frame as the MIC field.
    f.insert(f.end(), 8, 0);
    Bytes mic = bip_mic(f);
    std::copy(mic.begin(), mic.end(), f.end() - 8);
  }
  return f;
}

// A data frame with an LLC/SNAP header behind its 24-byte 802.11 header. BIP covers management
// frames only, so it goes through the tunnel without an element even when the flow has a key.
Bytes data_frame(const u8 *a1, const u8 *a2) {
  Bytes f = {0x08, 0x02, 0x00, 0x00};
  f.insert(f.end(), a1, a1 + 6);
  f.insert(f.end(), a2, a2 + 6);
  f.insert(f.end(), BSSID, BSSID + 6);
  f.insert(f.end(), {0x20, 0x00, 0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x88, 0xb5, 'd', 'a', 't', 'a'});
  return f;
}

// Pads to 60 bytes, the smallest Ethernet frame without its check sequence: 14 bytes of header and
// up to 46 of text and zeros. Longer text is kept whole.
Bytes ether_frame(const u8 *dst, const u8 *src, const std::string &text) {
  Bytes f(dst, dst + 6);
  f.insert(f.end(), src, src + 6);
  f.insert(f.end(), {0x88, 0xb5});
  f.insert(f.end(), text.begin(), text.end());
  while (f.size() < 60)
    f.push_back(0);
  return f;
}

// The needle is a std::string so that it can also carry binary data with zero bytes, such as the
// BSSID that the native tunnel test looks for.
bool contains(const Bytes &haystack, const std::string &needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// A pcap file of frames of one link type.
void write_pcap(const std::string &path, u32 linktype, const std::vector<Bytes> &frames) {
  std::ofstream out(path, std::ios::binary);
  // Written in host byte order, which a reader recognises from the magic number. The second word
  // packs the major version 2 and minor version 4 as a little-endian host lays them out; 65535 is
  // the capture length limit. The callers use link type 1 for Ethernet and 105 for 802.11.
  u32 header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, linktype};
  out.write(reinterpret_cast<const char *>(header), sizeof header);
  u32 t = 1;
  for (const Bytes &f : frames) {
    // Each record gets its own second as timestamp, and its captured and original lengths are
    // equal, so tshark sees no truncated frame.
    u32 record[4] = {t++, 0, static_cast<u32>(f.size()), static_cast<u32>(f.size())};
    out.write(reinterpret_cast<const char *>(record), sizeof record);
    out.write(reinterpret_cast<const char *>(f.data()), static_cast<std::streamsize>(f.size()));
  }
}

// tshark's checksum checks, for what goes over the wire.
const char *const kChecks = "-o udp.check_checksum:TRUE -o ip.check_checksum:TRUE";

// A subscriber as the control server files it: a member on a node's tap
// list, and the socket pair on which its notifications arrive.
class Tap {
 public:
  // The node's tap list links the member through its handle, while link is an empty list of its
  // own. Notifications go in at fds_[0] and are read from fds_[1]; the pair is non-blocking, so an
  // unread tap cannot stall the sender.
  explicit Tap(struct list *list) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds_), 0);
    member_ = static_cast<struct userver_member *>(calloc(1, sizeof(struct userver_member)));
    member_->fd = fds_[0];
    list_init(&member_->link);
    list_insert_tail(list, &member_->handle);
  }
  ~Tap() {
    // The handle has to be off the node's list before the member is freed. It is unlinked only if
    // it is still on a list, because a test may release its node while the tap is alive, as
    // OuterHeaderChecksAndPeerPort does.
    if (!list_isempty(&member_->handle))
      list_remove(&member_->handle);
    close(fds_[0]);
    close(fds_[1]);
    free(member_);
  }
  // A copy would close the same descriptors and free the same member a second time, while the
  // node's list knows only one of them.
  Tap(const Tap &) = delete;
  Tap &operator=(const Tap &) = delete;

  // The packets of the Input, Output and Drop notifications received so far.
  std::vector<Bytes> packets() {
    std::vector<Bytes> out;
    u8 buffer[8192];
    // Reads until the socket is empty, but at most 1000 datagrams a call, so that a steady stream
    // of notifications cannot hold the test here.
    for (int i = 0; i < 1000; ++i) {
      ssize_t n = recv(fds_[1], buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0)
        break;
      // The packet starts behind the message header and the fixed part of the notification. A
      // shorter datagram is skipped, and one that ends exactly there counts as an empty packet.
      size_t at = sizeof(struct umsghdr) + offsetof(struct portvaned_msg, u.port_packet.packet);
      if (static_cast<size_t>(n) >= at)
        out.emplace_back(buffer + at, buffer + n);
    }
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  struct userver_member *member_;
};

// Together with the process id this gives each test of the process its own peer namespace name, so
// a namespace left behind by one test does not collide with the next.
u32 serial;

// Two namespaces joined by a veth pair: the test process moves into a new
// namespace of its own (tv0, "ours") and makes a named peer namespace (tv1).
class TunnelNet : public ::testing::Test {
 protected:
  std::string peer_ns;
  std::string dir;
  int home_fd = -1;  // the namespace the process came from
  int ours_fd = -1;
  u32 ifindex = 0;
  struct pvnd_control *state = nullptr;
  Bytes our4 = {10, 201, 0, 1}, peer4 = {10, 201, 0, 2};

  void SetUp() override {
    // googletest calls TearDown after a skip or a failed ASSERT here as well. The descriptors
    // therefore start at -1 and the strings empty, which tells TearDown what was never made.
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for network namespaces";
    // Must be opened before unshare: afterwards /proc/self/ns/net names the new namespace, and
    // there would be no way back for the tests that follow.
    home_fd = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_fd, 0);
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
    ours_fd = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    peer_ns = "pvtun" + std::to_string(getpid()) + "x" + std::to_string(serial++);
    ASSERT_EQ(sh("ip link set lo up"), 0);
    ASSERT_EQ(sh("ip netns add " + peer_ns), 0);
    ASSERT_EQ(sh("ip link add tv0 type veth peer name tv1 netns " + peer_ns), 0);
    // With nodad the IPv6 address skips duplicate address detection. Otherwise it would stay
    // tentative for a while and could not be used at once.
    ASSERT_EQ(sh("ip addr add 10.201.0.1/24 dev tv0 && ip addr add fd77::1/64 dev tv0 nodad && ip link set tv0 up"), 0);
    ASSERT_EQ(sh(in_peer_cmd("ip link set lo up && ip addr add 10.201.0.2/24 dev tv1 && "
                              "ip addr add fd77::2/64 dev tv1 nodad && ip link set tv1 up")),
              0);
    ifindex = if_nametoindex("tv0");
    ASSERT_NE(ifindex, 0u);

    char tmpl[] = "/tmp/pvtun.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    inet_csum_select_generic();
    saved_level = log_config.level;
    log_config.level = 0;
    // A socket belongs to the namespace in which it is created, so the daemon state is made only
    // after the move into the namespace that holds tv0.
    state = pvnd_control_new((dir + "/sock").c_str(), 2048, 0, 0, 0);
    ASSERT_NE(state, nullptr);
    add_device();
  }

  void TearDown() override {
    pvnd_control_free(state);
    if (!peer_ns.empty())
      sh("ip netns del " + peer_ns);
    if (home_fd >= 0) {
      // Back to the original namespace, because the next test of this process starts its own
      // unshare from wherever this one ends.
      EXPECT_EQ(setns(home_fd, CLONE_NEWNET), 0);
      close(home_fd);
    }
    if (ours_fd >= 0)
      close(ours_fd);
    if (!dir.empty())
      sh("rm -rf '" + dir + "'");
    // Closing leaves the number in home_fd, so it still tells whether SetUp got past the root
    // check. After a skip no level was saved, and there is nothing to restore.
    if (home_fd >= 0)
      log_config.level = saved_level;
  }

  // The command is put in single quotes for the inner shell, so it must not contain single quotes
  // itself.
  std::string in_peer_cmd(const std::string &cmd) { return "ip netns exec " + peer_ns + " sh -c '" + cmd + "'"; }

  // Run a function inside the peer namespace (sockets made there stay there).
  template <typename F>
  auto in_peer(F fn) {
    // setns moves only the calling thread, while a socket keeps the namespace it was made in. That
    // is why descriptors returned by fn can be used after the return to ours. fn has to return a
    // value, and it must come back normally, or the thread stays in the peer namespace.
    int fd = open(("/run/netns/" + peer_ns).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    auto result = fn();
    EXPECT_EQ(setns(ours_fd, CLONE_NEWNET), 0);
    return result;
  }

  // A packet socket on an interface of the peer namespace.
  int peer_packet_socket(const std::string &name) {
    return in_peer([&] {
      // Non-blocking, because read_frames takes a failed receive as its cue to serve the daemon.
      // ETH_P_ALL also delivers what the interface sends, which read_frames sorts out. The caller
      // closes the descriptor.
      int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, htons(ETH_P_ALL));
      struct sockaddr_ll sll = {};
      sll.sll_family = AF_PACKET;
      sll.sll_protocol = htons(ETH_P_ALL);
      // Interface indexes belong to a namespace, so the name has to be looked up while still
      // inside the peer's.
      sll.sll_ifindex = static_cast<int>(if_nametoindex(name.c_str()));
      EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&sll), sizeof sll), 0) << strerror(errno);
      return fd;
    });
  }

  // Frames arriving on a packet socket (not those sent from it) that pass
  // the test, read until count of them arrived or timeout_ms passed, while
  // the daemon side is served.
  // Waits are upper bounds, long enough for a loaded machine.
  std::vector<Bytes> read_frames(int fd, const std::function<bool(const Bytes &)> &test, size_t count = 1,
                                 int timeout_ms = 5000) {
    std::vector<Bytes> frames;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (frames.size() < count && std::chrono::steady_clock::now() < until) {
      u8 buffer[4096];
      struct sockaddr_ll from = {};
      socklen_t length = sizeof from;
      ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<struct sockaddr *>(&from), &length);
      // Nothing is waiting: the daemon's sockets are served for up to 10 ms before the next try.
      // This also keeps the loop from spinning until the deadline.
      if (n < 0) {
        pump(10);
        continue;
      }
      Bytes frame(buffer, buffer + n);
      // A frame that fails the test is consumed and gone. Two expectations on one socket must
      // therefore be read in the order in which their frames arrive.
      if (from.sll_pkttype != PACKET_OUTGOING && test(frame))
        frames.push_back(std::move(frame));
    }
    return frames;
  }

  // Serve the device's endpoint sockets for up to ms milliseconds.
  void pump(int ms) {
    std::vector<struct pvnd_sock *> socks;
    // The device's sockets form a ring, so the walk ends when it is back at the head. They are
    // collected first, and socks[i] and fds[i] then describe the same socket.
    if (struct pvnd_sock *head = pvnd_table_find_dev_socket(state->table, ifindex)) {
      struct pvnd_sock *sock = head;
      do {
        socks.push_back(sock);
        sock = pvnd_table_next_dev_socket(sock);
      } while (sock != head);
    }
    std::vector<struct pollfd> fds;
    for (auto *sock : socks)
      fds.push_back({sock->_sockfd, POLLIN, 0});
    // Without sockets, poll has nothing to watch and simply sleeps for ms, so the callers' waiting
    // loops keep their pace.
    if (poll(fds.data(), fds.size(), ms) <= 0)
      return;
    for (size_t i = 0; i < socks.size(); ++i) {
      if (!(fds[i].revents & POLLIN))
        continue;
      // GRE runs directly on IP and has a raw socket; the other tunnel protocols here share the
      // UDP receive path.
      if (socks[i]->mib.proto == PVND_PROTO_GRE)
        pvnd_udpip_recv_raw_cb(socks[i], fds[i].fd);
      else
        pvnd_udpip_recv_udp_cb(socks[i], fds[i].fd);
    }
  }

  // Pump until a tap has seen count packets.
  std::vector<Bytes> wait_tap(Tap &tap, size_t count, int timeout_ms = 5000) {
    std::vector<Bytes> got;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < count && std::chrono::steady_clock::now() < until) {
      pump(10);
      // Takes all that the tap holds, so the result can be longer than count. After the timeout it
      // can be shorter, and the callers check its size.
      for (auto &p : tap.packets())
        got.push_back(std::move(p));
    }
    return got;
  }

  // ---- Control requests through the handlers ----

  alignas(8) u8 buffer_[8192];
  // All requests share buffer_, and the handlers write their replies into it. A pointer from an
  // earlier call therefore shows the newer message as soon as the next one is started.
  struct portvaned_msg *msg(u32 code) { return pvnd_msg_init(reinterpret_cast<struct portvaned_msg *>(buffer_), code); }

  void add_device() {
    // Until the daemon registers its UDP/IP device kind itself.
    if (!pvnd_dev_find_kind(PVND_ENCAP_IP))
      pvnd_dev_register_kind(PVND_ENCAP_IP, &pvnd_udpip_desc);
    struct portvaned_msg *m = msg(PVND_MSG_ADD_DEVICE);
    m->u.device.ifindex.set(ifindex);
    m->u.device.port.type.set(pvnd_port_type(PVND_ENCAP_IP, 0, 0));
    // A handler's result above zero is taken as success. The ASSERT leaves only this helper, and
    // the test notices the failure later.
    ASSERT_GT(pvnd_ctl_cmd_add_device(state, m, sizeof buffer_), 0) << strerror(errno);
  }

  static union pvnd_sockaddr inet(bool v6, bool ours, u16 port) {
    union pvnd_sockaddr a = {};
    if (v6) {
      a.sin6.sin6_family = AF_INET6;
      inet_pton(AF_INET6, ours ? "fd77::1" : "fd77::2", &a.sin6.sin6_addr);
      a.sin6.sin6_port = htons(port);
    } else {
      a.sin.sin_family = AF_INET;
      inet_pton(AF_INET, ours ? "10.201.0.1" : "10.201.0.2", &a.sin.sin_addr);
      a.sin.sin_port = htons(port);
    }
    return a;
  }

  void add_socket(const union pvnd_sockaddr &addr, u8 proto) {
    struct portvaned_msg *m = msg(PVND_MSG_ADD_SOCKET);
    m->u.socket.addr = addr;
    m->u.socket.proto = proto;
    m->u.socket.ifindex.set(ifindex);
    ASSERT_GT(pvnd_ctl_cmd_add_socket(state, m, sizeof buffer_), 0) << strerror(errno);
  }

  struct pvnd_node *add_node(u8 type, const union pvnd_sockaddr &peer, u32 vni) {
    struct portvaned_msg *m = msg(PVND_MSG_ADD_NODE);
    m->u.add_node.node.type = type;
    m->u.add_node.node.peer = peer;
    m->u.add_node.node.vni.set(vni);
    // Only port 0 is bound to the veth device. Port 1 has none, so the tests watch what leaves
    // there through an output tap, and pvnd_flow_input returns -1 for it.
    m->u.add_node.node.ifindexes[0].set(ifindex);
    if (pvnd_ctl_cmd_add_node(state, m, sizeof buffer_) <= 0)
      return nullptr;
    // The handler has replaced the request with its reply, so the node's index is read from the
    // reply's layout of the same buffer.
    return pvnd_table_find_node(state->table, m->u.node.index.get());
  }

  struct pvnd_flow *add_flow(struct pvnd_node *node, u16 flags) {
    struct portvaned_msg *m = msg(PVND_MSG_ADD_FLOW);
    m->u.flow.node = node->mib.index;
    memcpy(m->u.flow.pvnClientMAC, CLIENT, 6);
    m->u.flow.flags.set(flags);
    if (pvnd_ctl_cmd_add_flow(state, m, sizeof buffer_) <= 0)
      return nullptr;
    // The flow id is taken from the reply, not computed here, and then used to find the flow in
    // the state's table.
    struct pvnd_fid fid = m->u.flow.fid;
    return pvnd_table_find_flow(state->table, &fid);
  }

  // Inject a packet into a flow port as a control client's Input would.
  int inject(struct pvnd_flow *flow, unsigned port, const Bytes &data, u16 hdrlen = 0) {
    // The packet is a copy and is freed here whatever the input returns, so data can be injected
    // again. hdrlen is the length of the outer IP header for packets entering port 0, and it stays
    // 0 for inner frames entering port 1.
    struct packet *p = packet_alloc_copy(state->packet_pool, data.data(), static_cast<u32>(data.size()));
    EXPECT_NE(p, nullptr);
    PVND_TAG(p)->hdrlen = hdrlen;
    int rc = pvnd_flow_input(flow, port, p);
    packet_free(p);
    return rc;
  }

  u64 drops(struct pvnd_node *node, const std::string &name) {
    for (u32 r = 0; r < PVND_TUN_DROPS; ++r)
      if (name == pvnd_tun_drop_names[r])
        return pvnd_tun_of(node)->drops[r];
    // An unknown name fails the test instead of quietly reading 0, which catches a verdict from
    // the scapy script that matches no drop reason.
    ADD_FAILURE() << "no drop reason " << name;
    return 0;
  }

 private:
  int saved_level = 0;
};

// The Ethernet payload after the outer headers of a captured frame: the IP
// datagram (no VLAN tags on the veth).
Bytes ip_of(const Bytes &frame) { return Bytes(frame.begin() + 14, frame.end()); }

// ---- VXLAN against the kernel's VXLAN device ----

struct VxlanCase {
  const char *name;
  bool v6;
  bool csum;
};

class VxlanKernel : public TunnelNet, public ::testing::WithParamInterface<VxlanCase> {};

TEST_P(VxlanKernel, CarriesEthernetFramesBothWays) {
  const VxlanCase &c = GetParam();
  constexpr u32 VNI = 4242;
  std::string local = c.v6 ? "fd77::2" : "10.201.0.2", remote = c.v6 ? "fd77::1" : "10.201.0.1";
  // The kernel uses UDP checksums on IPv6 unless told otherwise. The case without them needs both
  // options: one to send zero checksums, the other to accept ours. For IPv4 the choice is spelled
  // out both ways.
  std::string csum = c.v6 ? (c.csum ? "" : "udp6zerocsumtx udp6zerocsumrx") : (c.csum ? "udpcsum" : "noudpcsum");
  // addrgenmode none gives vx0 no link-local address, which keeps the kernel's own IPv6 chatter
  // out of the tunnel. With nolearning it sends to the configured remote instead of to addresses
  // learned from our frames.
  ASSERT_EQ(sh(in_peer_cmd("ip link add vx0 address 02:00:00:00:bb:01 type vxlan id " + std::to_string(VNI) +
                            " local " + local + " remote " + remote + " dstport 4789 nolearning " + csum +
                            " && ip link set vx0 addrgenmode none && ip link set vx0 up")),
            0);
  add_socket(inet(c.v6, true, 4789), PVND_PROTO_VXLAN);
  struct pvnd_node *node = add_node(PVND_NODE_VXLAN, inet(c.v6, false, 4789), VNI);
  ASSERT_NE(node, nullptr);
  struct pvnd_flow *flow = add_flow(node, c.csum ? PVND_FLOW_UDP_CSUM : 0);
  ASSERT_NE(flow, nullptr);
  Tap out(&node->output_subs[1]);
  // Both sockets must be open before the frame is injected, since a packet socket sees only what
  // passes after its creation. One frame is then checked twice: decapsulated on vx0 and
  // encapsulated on tv1.
  int wire = peer_packet_socket("tv1");
  int vx = peer_packet_socket("vx0");

  // Ours to the kernel: the frame comes out of vx0 as it went in, and the
  // datagram on the wire has the UDP checksum that the flow asks for.
  Bytes frame = ether_frame(INNER_DST, CLIENT, std::string("to-kernel-") + c.name);
  EXPECT_EQ(inject(flow, 1, frame), 0);
  EXPECT_EQ(read_frames(vx, [&](const Bytes &f) { return f == frame; }).size(), 1u)
      << "the kernel's VXLAN device did not deliver our frame";
  size_t hlen = c.v6 ? 40 : 20;
  auto is_vxlan = [&](const Bytes &f) {
    // Checks the first byte of the EtherType, then the protocol at byte 9 of the IPv4 header or
    // the next header at byte 6 of the IPv6 one, then the UDP destination port, which is at offset
    // 14 + 20 + 2 = 36 for IPv4 and 56 for IPv6.
    return f.size() > 14 + hlen + 8 && f[12] == (c.v6 ? 0x86 : 0x08) && f[14 + (c.v6 ? 6 : 9)] == 17 &&
           inet_load16(f.data() + 14 + hlen + 2) == 4789;
  };
  std::vector<Bytes> sent = read_frames(wire, is_vxlan);
  ASSERT_EQ(sent.size(), 1u) << "no VXLAN datagram seen on the wire";
  Bytes ip = ip_of(sent[0]);
  EXPECT_EQ(inet_load16(ip.data() + hlen), flow->mib.tunnel_sport.get());
  // The flow's own source port comes from the upper half of the port range.
  EXPECT_GE(flow->mib.tunnel_sport.get(), 0x8000);
  if (c.csum) {
    EXPECT_TRUE(udp_checksum_ok(ip));
  } else {
    EXPECT_EQ(inet_load16(ip.data() + hlen + 6), 0);
  }

  // The kernel to ours: a frame sent into vx0 reaches the flow's port 1.
  Bytes back = ether_frame(INNER_DST, CLIENT, std::string("from-kernel-") + c.name);
  // Runs in the peer namespace because vx0's index is looked up there. The raw packet socket sends
  // the bytes as they are, Ethernet header included, so the tap must show exactly the same frame.
  in_peer([&] {
    struct sockaddr_ll sll = {};
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = static_cast<int>(if_nametoindex("vx0"));
    sll.sll_halen = 6;
    memcpy(sll.sll_addr, INNER_DST, 6);
    return sendto(vx, back.data(), back.size(), 0, reinterpret_cast<struct sockaddr *>(&sll), sizeof sll);
  });
  bool arrived = false;
  for (const Bytes &p : wait_tap(out, 1))
    arrived = arrived || p == back;
  EXPECT_TRUE(arrived) << "the kernel's frame did not reach port 1";
  close(wire);
  close(vx);
}

INSTANTIATE_TEST_SUITE_P(Outer, VxlanKernel,
                         ::testing::Values(VxlanCase{"ipv4_csum", false, true}, VxlanCase{"ipv4_nocsum", false, false},
                                           VxlanCase{"ipv6_csum", true, true}, VxlanCase{"ipv6_nocsum", true, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Geneve and GRE: what we send, and scapy's variants ----

struct EtherCase {
  const char *name;
  u8 type;
  u8 proto;
  // GRE has no ports, so its case carries 0.
  u16 port;
};

class EtherTunnel : public TunnelNet, public ::testing::WithParamInterface<EtherCase> {};

TEST_P(EtherTunnel, DissectsCleanlyAndChecksHeaders) {
  const EtherCase &c = GetParam();
  constexpr u32 VNI = 77;
  add_socket(inet(false, true, c.port), c.proto);
  struct pvnd_node *node = add_node(c.type, inet(false, false, c.port), VNI);
  ASSERT_NE(node, nullptr);
  struct pvnd_flow *flow = add_flow(node, PVND_FLOW_UDP_CSUM);
  ASSERT_NE(flow, nullptr);
  Tap out(&node->output_subs[1]);

  // What we send, as tshark sees it.
  int wire = peer_packet_socket("tv1");
  Bytes frame = ether_frame(INNER_DST, CLIENT, "to-peer");
  EXPECT_EQ(inject(flow, 1, frame), 0);
  std::vector<Bytes> sent = read_frames(wire, [&](const Bytes &f) {
    // Byte 23 is the protocol field of the IPv4 header (14 + 9): 47 for GRE, 17 for the UDP that
    // carries Geneve.
    return f.size() > 23 && f[12] == 0x08 && f[13] == 0x00 && f[23] == (c.type == PVND_NODE_GRE ? 47 : 17);
  });
  close(wire);
  ASSERT_EQ(sent.size(), 1u);
  if (have_tshark()) {
    std::string pcap = dir + "/sent.pcap";
    write_pcap(pcap, 1, sent);
    EXPECT_EQ(tshark_problems(pcap, kChecks), "");
    auto rows = tshark_pcap_fields(pcap, {"eth.src", "geneve.vni", "udp.checksum.status", "gre.proto"}, kChecks);
    ASSERT_EQ(rows.size(), 1u) << "tshark read no packet from " << pcap;
    // The inner frame's source follows the outer one.
    EXPECT_EQ(tshark_values(rows[0][0]).back(), "02:00:00:00:00:07") << rows[0][0];
    if (c.type == PVND_NODE_GENEVE) {
      // Base 0 lets strtol accept the value in decimal as well as in hexadecimal with 0x,
      // whichever way tshark prints it.
      EXPECT_EQ(strtol(rows[0][1].c_str(), nullptr, 0), long{VNI}) << "tshark decoded no Geneve VNI: " << rows[0][1];
      EXPECT_EQ(rows[0][2], "1") << "the UDP checksum is not good to tshark";
    } else {
      // 0x6558 is the protocol type for Ethernet frames carried in GRE. There is no UDP header
      // here, so no checksum status is looked at.
      EXPECT_EQ(strtol(rows[0][3].c_str(), nullptr, 0), 0x6558) << "tshark decoded no GRE bridging: " << rows[0][3];
    }
  } else {
    // A missing tshark fails the test but does not end it; the scapy variants below still run.
    ADD_FAILURE() << "tshark is not installed";
  }

  // scapy's variants, each injected into port 0 as the device hands it over.
  std::string kind = c.type == PVND_NODE_GRE ? "gre" : "geneve";
  std::string lines = capture("/usr/bin/python3 " PV_SOURCE_DIR "/tests/daemon/nodes/tunnel_packets.py " + kind +
                              " 10.201.0.2 10.201.0.1 " + std::to_string(VNI) + " 02:00:00:00:00:07");
  std::istringstream in(lines);
  std::string name, verdict, data;
  std::vector<Bytes> passing;
  int cases = 0;
  // Each line holds a name, a verdict and the datagram in hex. The verdict is "pass" or the name
  // of the drop reason whose counter must rise by one.
  while (in >> name >> verdict >> data) {
    cases++;
    Bytes ip = unhex(data);
    u64 before = verdict == "pass" ? 0 : drops(node, verdict);
    int rc = inject(flow, 0, ip, 20);
    // The input runs to its end within inject, so the notification is already waiting and no pump
    // is needed.
    std::vector<Bytes> got = out.packets();
    if (verdict == "pass") {
      EXPECT_EQ(rc, -1) << name << ": no device on port 1, so the frame ends at the Drop tap";
      ASSERT_EQ(got.size(), 1u) << name;
      EXPECT_EQ(Bytes(got[0].begin(), got[0].begin() + 6), Bytes(INNER_DST, INNER_DST + 6)) << name;
      EXPECT_TRUE(contains(got[0], "pvtun-inner")) << name;
      passing.push_back(ip);
    } else {
      EXPECT_EQ(rc, -1) << name;
      EXPECT_TRUE(got.empty()) << name;
      EXPECT_EQ(drops(node, verdict), before + 1) << name;
    }
  }
  // If the script fails or prints nothing, the loop runs no case at all; the minimum keeps that
  // from looking like success.
  EXPECT_GE(cases, 9) << lines;

  // The good ones once more over the wire, through the device's socket.
  int raw = in_peer([] { return socket(AF_INET, SOCK_RAW, IPPROTO_RAW); });
  // A raw socket of IPPROTO_RAW takes datagrams that bring their own IPv4 header, so the scapy
  // bytes travel with the options and addresses they were built with.
  for (const Bytes &ip : passing) {
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, "10.201.0.1", &to.sin_addr);
    EXPECT_EQ(sendto(raw, ip.data(), ip.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(ip.size()));
  }
  close(raw);
  std::vector<Bytes> arrived = wait_tap(out, passing.size());
  EXPECT_EQ(arrived.size(), passing.size());
}

INSTANTIATE_TEST_SUITE_P(Kinds, EtherTunnel,
                         ::testing::Values(EtherCase{"geneve", PVND_NODE_GENEVE, PVND_PROTO_GENEVE, 6081},
                                           EtherCase{"gre", PVND_NODE_GRE, PVND_PROTO_GRE, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- The native 802.11/UDP tunnel ----

class NativeTunnel : public TunnelNet, public ::testing::WithParamInterface<bool> {};

TEST_P(NativeTunnel, FramesIntegrityAndChecksum) {
  bool v6 = GetParam();
  constexpr u16 OUR_PORT = 39431, PEER_PORT = 39432, MOVED_PORT = 39433;
  add_socket(inet(v6, true, OUR_PORT), PVND_PROTO_DOT11_UDP);
  struct pvnd_node *node = add_node(PVND_NODE_TUNNEL, inet(v6, false, PEER_PORT), 0);
  ASSERT_NE(node, nullptr);
  struct pvnd_flow *flow = add_flow(node, 0);
  ASSERT_NE(flow, nullptr);
  ASSERT_NE(node->ops.ctl, nullptr);
  // The suite is refused before any key is accepted, so the flow still has none when the BIP key
  // is installed next.
  ASSERT_EQ(node->ops.ctl->install_key(flow, 0x04AC0F00, BIP_INDEX, BIP_KEY, 16), -1) << "CCMP is no tunnel key";
  ASSERT_EQ(node->ops.ctl->install_key(flow, 0x06AC0F00, BIP_INDEX, BIP_KEY, 16), 0);
  // The flow id holds two addresses: the first six bytes stand for the peer and the last six for
  // the client. Frames on the wire carry these halves, while port 1 sees the real client address.
  // The pointers are into the flow and valid only as long as it is.
  const u8 *peer_half = flow->mib.fid.bytes, *client_half = flow->mib.fid.bytes + 6;
  Tap out(&node->output_subs[1]);

  auto peer_socket = [&](u16 port) {
    return in_peer([&] {
      int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      union pvnd_sockaddr a = inet(v6, false, port);
      EXPECT_EQ(bind(fd, &a.sa, v6 ? sizeof a.sin6 : sizeof a.sin), 0) << strerror(errno);
      return fd;
    });
  };
  auto recv_payload = [&](int fd, Bytes &payload) {
    // At most 200 rounds of up to 10 ms, so about two seconds, with the daemon served in between.
    for (int i = 0; i < 200; ++i) {
      u8 buffer[4096];
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n >= 0) {
        payload.assign(buffer, buffer + n);
        return true;
      }
      pump(10);
    }
    return false;
  };
  int peer = peer_socket(PEER_PORT);
  int wire = peer_packet_socket("tv1");

  // Ours to the peer: a signed management frame whose client address is
  // the flow id's client half. The kernel's UDP socket takes it only with
  // a correct checksum (IPv6 refuses zero).
  EXPECT_EQ(inject(flow, 1, mgmt_frame(CLIENT, BSSID, false)), 0);
  Bytes payload;
  ASSERT_TRUE(recv_payload(peer, payload)) << "the peer's UDP socket got nothing";
  // 26 bytes of deauthentication (24 of header, 2 of reason) and the 18-byte element that the node
  // appended.
  ASSERT_EQ(payload.size(), 26u + 18u);
  EXPECT_EQ(Bytes(payload.begin() + 4, payload.begin() + 10), Bytes(client_half, client_half + 6));
  // Counted from the end, the element starts at 18, its key id is at 16, the low byte of the IPN
  // at 14, and the MIC fills the last 8.
  EXPECT_EQ(payload[payload.size() - 18], 76);
  EXPECT_EQ(payload[payload.size() - 16], BIP_INDEX);
  EXPECT_EQ(payload[payload.size() - 14], 1) << "first IPN";
  EXPECT_EQ(Bytes(payload.end() - 8, payload.end()), bip_mic(payload)) << "BIP MIC does not verify";

  // The same datagram on the wire: checksum and 802.11 dissection.
  std::vector<Bytes> sent = read_frames(wire, [](const Bytes &f) {
    // The size leaves room for the Ethernet, IPv6 and UDP headers (14 + 40 + 8), and the BSSID
    // inside the tunnelled frame tells our datagram from other traffic on the link.
    return f.size() > 14 + 48 && contains(f, std::string(reinterpret_cast<const char *>(BSSID), 6));
  });
  ASSERT_EQ(sent.size(), 1u);
  Bytes ip = ip_of(sent[0]);
  size_t hlen = v6 ? 40 : 20;
  if (v6) {
    EXPECT_TRUE(udp_checksum_ok(ip)) << "IPv6 native tunnel datagrams need a real UDP checksum";
  } else {
    EXPECT_EQ(inet_load16(ip.data() + hlen + 6), 0);
  }
  if (have_tshark()) {
    // The datagram as it went over the wire, then its payload as an
    // 802.11 frame (link type 105, no frame check sequence).
    std::string pcap = dir + "/native.pcap";
    write_pcap(pcap, 1, {sent[0]});
    EXPECT_EQ(tshark_problems(pcap, kChecks), "");
    auto rows = tshark_pcap_fields(pcap, {"udp.checksum.status"}, kChecks);
    ASSERT_EQ(rows.size(), 1u) << "tshark read no packet from " << pcap;
    if (v6) {
      EXPECT_EQ(rows[0][0], "1") << "the UDP checksum is not good to tshark";
    }
    // Skips the IP header and the 8-byte UDP header, so that only the 802.11 frame is left for
    // tshark.
    write_pcap(pcap, 105, {Bytes(ip.begin() + hlen + 8, ip.end())});
    EXPECT_EQ(tshark_problems(pcap), "");
    rows = tshark_pcap_fields(pcap, {"wlan.fc.type_subtype", "wlan.mmie.mic"});
    ASSERT_EQ(rows.size(), 1u) << "tshark read no frame from " << pcap;
    EXPECT_EQ(strtol(rows[0][0].c_str(), nullptr, 0), 0x0c) << "tshark decoded no deauthentication: " << rows[0][0];
    EXPECT_FALSE(rows[0][1].empty()) << "tshark decoded no management MIC element";
  } else {
    ADD_FAILURE() << "tshark is not installed";
  }

  // The peer to ours, from another source port: a correctly signed frame
  // passes without its element and moves the remote port.
  int from = peer_socket(MOVED_PORT);
  union pvnd_sockaddr to = inet(v6, true, OUR_PORT);
  auto send_frame = [&](const Bytes &f) {
    in_peer([&] { return sendto(from, f.data(), f.size(), 0, &to.sa, v6 ? sizeof to.sin6 : sizeof to.sin); });
  };
  // IPN 5 is the first one received on this flow. Once it is accepted, the same number counts as a
  // replay.
  Bytes good = mgmt_frame(peer_half, client_half, true, 5);
  send_frame(good);
  std::vector<Bytes> got = wait_tap(out, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), good.size() - 18) << "the element is stripped";
  EXPECT_EQ(Bytes(got[0].begin() + 10, got[0].begin() + 16), Bytes(CLIENT, CLIENT + 6)) << "client address back";
  // For this node type tunnel_sport follows the peer: it holds the port that the last good frame
  // came from, unlike the VXLAN flow, where it is our own source port.
  EXPECT_EQ(flow->mib.tunnel_sport.get(), MOVED_PORT);

  // A replayed frame and one with a wrong code are dropped and counted.
  struct dot11_cipher *cipher = &pvnd_tunnel_flow_of(flow)->cipher;
  send_frame(good);
  // IPN 6 is newer than the accepted 5, so this frame gets past the replay check and fails on its
  // flipped MIC byte alone.
  Bytes forged = mgmt_frame(peer_half, client_half, true, 6);
  forged.back() ^= 0x01;
  send_frame(forged);
  // With a key installed, a management frame without an element is refused and counted as a MIC
  // failure. That makes two of them with the forged frame, and three integrity drops with the
  // replay.
  Bytes stripped = mgmt_frame(peer_half, client_half, false);
  send_frame(stripped);
  // A data frame needs no element.
  send_frame(data_frame(peer_half, client_half));
  got = wait_tap(out, 1);
  // The data frame alone satisfies wait_tap. Up to 200 ms more of serving give a frame that
  // wrongly passed the time to show up, or the count of one below would prove little.
  for (int i = 0; i < 20; ++i)
    pump(10);
  std::vector<Bytes> more = out.packets();
  got.insert(got.end(), more.begin(), more.end());
  ASSERT_EQ(got.size(), 1u) << "only the data frame passes";
  EXPECT_EQ(got[0][0], 0x08);
  EXPECT_EQ(drops(node, "integrity"), 3u);
  EXPECT_EQ(cipher->bip_replays, 1u);
  EXPECT_EQ(cipher->bip_mic_failures, 2u);

  // The next frame goes to the learned port.
  EXPECT_EQ(inject(flow, 1, data_frame(CLIENT, BSSID)), 0);
  // Read on the socket of the moved port, not on the one the node was created with, which shows
  // that replies follow the learned port.
  ASSERT_TRUE(recv_payload(from, payload));
  EXPECT_EQ(payload[0], 0x08);
  close(peer);
  close(wire);
  close(from);
}

INSTANTIATE_TEST_SUITE_P(Outer, NativeTunnel, ::testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "ipv6" : "ipv4"); });

// ---- The common receive prelude, without a device ----

// An IPv4 datagram from src with the given header options words, MF flag
// and payload; the UDP checksum is filled when udp_csum is set.
Bytes ipv4_udp(const u8 *src, u32 option_words, bool more_fragments, const Bytes &payload, bool udp_csum) {
  // Each option word adds one to the header length: one word gives 0x46, a 24-byte header. 0x20 in
  // byte 6 is the more-fragments flag. The header checksum stays zero, as these datagrams are
  // injected behind the device.
  Bytes ip = {static_cast<u8>(0x45 + option_words), 0, 0, 0, 0, 0, static_cast<u8>(more_fragments ? 0x20 : 0), 0,
              64, 17, 0, 0};
  ip.insert(ip.end(), src, src + 4);
  ip.insert(ip.end(), {10, 201, 0, 1});
  ip.insert(ip.end(), option_words * 4, 1);  // NOP options
  size_t hlen = ip.size();
  size_t ulen = 8 + payload.size();
  // Source port 40000 and destination port 4789, with the checksum zero for now.
  ip.insert(ip.end(), {0x9c, 0x40, 0x12, 0xb5, static_cast<u8>(ulen >> 8), static_cast<u8>(ulen), 0, 0});
  ip.insert(ip.end(), payload.begin(), payload.end());
  // The total length can be stored only now that options and payload are in place.
  inet_store16(ip.data() + 2, static_cast<u16>(ip.size()));
  if (udp_csum) {
    Bytes pseudo(ip.begin() + 12, ip.begin() + 20);
    pseudo.insert(pseudo.end(), {0, 17, static_cast<u8>(ulen >> 8), static_cast<u8>(ulen)});
    // Summed while the checksum field is zero; the complement stored there makes a receiver's sum
    // 0xffff.
    u16 sum = ref_sum(ip.data() + hlen, ulen, ref_sum(pseudo.data(), pseudo.size()));
    inet_store16(ip.data() + hlen + 6, static_cast<u16>(~sum));
  }
  return ip;
}

// Needs neither root nor a device: packets are handed straight to a flow, with hdrlen set as a
// device would set it.
class TunnelPrelude : public ::testing::Test {
 protected:
  struct pvnd_control *state = nullptr;
  std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/pvtun.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    inet_csum_select_generic();
    state = pvnd_control_new((dir + "/sock").c_str(), 2048, 0, 0, 0);
    ASSERT_NE(state, nullptr);
  }
  void TearDown() override {
    pvnd_control_free(state);
    sh("rm -rf '" + dir + "'");
  }
  struct pvnd_flow *flow_of(struct pvnd_node *node, const u8 *client) {
    struct pvnd_fid fid;
    EXPECT_EQ(pvnd_flow_fid(&fid, &node->mib, client, 0), 0);
    // Calls the node's constructor directly, without the control handlers, so the test owns the
    // flow and has to destroy it itself.
    return node->ops.new_flow(node, node->mib.bssid, client, &fid);
  }
  int inject(struct pvnd_flow *flow, unsigned port, const Bytes &data, u16 hdrlen) {
    struct packet *p = packet_alloc_copy(state->packet_pool, data.data(), static_cast<u32>(data.size()));
    PVND_TAG(p)->hdrlen = hdrlen;
    int rc = pvnd_flow_input(flow, port, p);
    packet_free(p);
    return rc;
  }
};

TEST_F(TunnelPrelude, OuterHeaderChecksAndPeerPort) {
  union pvnd_sockaddr peer = {};
  peer.sin.sin_family = AF_INET;
  peer.sin.sin_port = htons(4789);
  inet_pton(AF_INET, "10.201.0.2", &peer.sin.sin_addr);
  struct pvnd_node *node = pvnd_vxlan_create(state, &peer, 0);
  ASSERT_NE(node, nullptr);
  struct pvnd_flow *flow = flow_of(node, CLIENT);
  ASSERT_NE(flow, nullptr);
  Tap inner(&node->output_subs[1]);
  Tap other(&node->output_subs[2]);
  const u8 PEER[4] = {10, 201, 0, 2}, STRANGER[4] = {10, 201, 0, 9};
  Bytes frame = ether_frame(INNER_DST, CLIENT, "prelude");
  // The first byte is the flag that marks the VNI as valid, and the VNI is 0. Clearing the flag
  // gives the variant that must still count as VNI 0, which is the one the node was created with.
  Bytes vxlan = {0x08, 0, 0, 0, 0, 0, 0, 0};
  vxlan.insert(vxlan.end(), frame.begin(), frame.end());
  Bytes flagless = vxlan;
  flagless[0] = 0;
  Bytes bad_csum = ipv4_udp(PEER, 0, false, vxlan, true);
  // Changed after the checksum was filled in, so the datagram stays well-formed and only its
  // checksum is wrong.
  bad_csum.back() ^= 0xff;
  // Eight bytes of VXLAN header and 13 of frame, one short of an Ethernet header.
  Bytes short_inner = {0x08, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};

  struct Case {
    const char *name;
    Bytes ip;
    u16 hdrlen;
    int port;  // 1 or 2: where it leaves; -1: dropped
    const char *reason;
  } cases[] = {
      {"plain", ipv4_udp(PEER, 0, false, vxlan, true), 20, 1, nullptr},
      {"zero checksum not verified", ipv4_udp(PEER, 0, false, vxlan, false), 20, 1, nullptr},
      {"no VNI flag counts as VNI 0", ipv4_udp(PEER, 0, false, flagless, true), 20, 1, nullptr},
      {"IPv4 options", ipv4_udp(PEER, 1, false, vxlan, true), 24, 1, nullptr},
      {"header length not as framed", ipv4_udp(PEER, 1, false, vxlan, true), 20, -1, "ip"},
      {"IPv4 fragment", ipv4_udp(PEER, 0, true, vxlan, true), 20, -1, "ip"},
      {"wrong UDP checksum", bad_csum, 20, -1, "checksum"},
      {"inner frame too short", ipv4_udp(PEER, 0, false, short_inner, true), 20, -1, "short"},
      {"another source", ipv4_udp(STRANGER, 0, false, vxlan, true), 20, 2, nullptr},
  };
  for (const Case &c : cases) {
    // All counters are saved, not just the expected one, so a drop counted under the wrong reason
    // or under two reasons fails the case too.
    u64 before[PVND_TUN_DROPS];
    memcpy(before, pvnd_tun_of(node)->drops, sizeof before);
    inject(flow, 0, c.ip, c.hdrlen);
    std::vector<Bytes> in = inner.packets(), out = other.packets();
    EXPECT_EQ(in.size(), c.port == 1 ? 1u : 0u) << c.name;
    EXPECT_EQ(out.size(), c.port == 2 ? 1u : 0u) << c.name;
    if (c.port == 1 && !in.empty()) {
      EXPECT_EQ(in[0], frame) << c.name;
    }
    if (c.port == 2 && !out.empty()) {
      EXPECT_EQ(out[0], c.ip) << c.name << ": port 2 carries the packet unchanged";
    }
    for (u32 r = 0; r < PVND_TUN_DROPS; ++r) {
      bool counted = c.reason && std::string(c.reason) == pvnd_tun_drop_names[r];
      EXPECT_EQ(pvnd_tun_of(node)->drops[r], before[r] + (counted ? 1 : 0)) << c.name << " " << pvnd_tun_drop_names[r];
    }
  }

  // The source port is fixed per flow and spread over flows.
  const u8 OTHER_CLIENT[6] = {0x02, 0, 0, 0, 0, 0x08};
  struct pvnd_flow *second = flow_of(node, OTHER_CLIENT);
  ASSERT_NE(second, nullptr);
  EXPECT_GE(second->mib.tunnel_sport.get(), 0x8000);
  EXPECT_NE(second->mib.tunnel_sport.get(), flow->mib.tunnel_sport.get());
  // Both flows go before the test gives up its reference to the node that they belong to.
  node->ops.destroy_flow(second);
  node->ops.destroy_flow(flow);
  pvnd_node_release(node);
}

TEST_F(TunnelPrelude, NativeMtuAndKeys) {
  union pvnd_sockaddr peer = {};
  peer.sin6.sin6_family = AF_INET6;
  peer.sin6.sin6_port = htons(39432);
  inet_pton(AF_INET6, "fd77::2", &peer.sin6.sin6_addr);
  struct pvnd_node *node = pvnd_tunnel_create(state, &peer, 0);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(pvnd_port_ipver(node->mib.ports[0]), 6);
  EXPECT_EQ(pvnd_port_ipver(node->mib.ports[2]), 6);
  struct pvnd_flow *flow = flow_of(node, CLIENT);
  ASSERT_NE(flow, nullptr);
  pvnd_flow_update_mtu(flow);
  pvnd_tun_mtu(flow, 1, 1400);
  // The outer headers take 40 bytes of IPv6 and 8 of UDP. An MTU of 1400 inside needs 1400 + 48 =
  // 1448 outside, and 1500 outside leaves 1452 inside.
  EXPECT_EQ(flow->mib.ports[0].mtu.get(), 1448);
  pvnd_tun_mtu(flow, 0, 1500);
  EXPECT_EQ(flow->mib.ports[1].mtu.get(), 1452);

  // A wrong key size or suite leaves the flow without a key.
  errno = 0;
  EXPECT_EQ(pvnd_tun_install_key(flow, 0x06AC0F00, 4, BIP_KEY, 15), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_FALSE(pvnd_tunnel_flow_of(flow)->cipher.installed);
  ASSERT_EQ(pvnd_tun_install_key(flow, 0x06AC0F00, 4, BIP_KEY, 16), 0);
  // Removing an index that is not installed still returns 0, so only the cipher's state shows that
  // the key was kept.
  EXPECT_EQ(pvnd_tun_remove_key(flow, 5), 0);
  EXPECT_TRUE(pvnd_tunnel_flow_of(flow)->cipher.installed) << "another index is not removed";
  EXPECT_EQ(pvnd_tun_remove_key(flow, 4), 0);
  EXPECT_FALSE(pvnd_tunnel_flow_of(flow)->cipher.installed);

  // A management frame with a key and no tailroom for the element is dropped.
  ASSERT_EQ(pvnd_tun_install_key(flow, 0x06AC0F00, 4, BIP_KEY, 16), 0);
  Bytes f = mgmt_frame(CLIENT, BSSID, false);
  struct packet *p = packet_alloc_copy(state->packet_pool, f.data(), static_cast<u32>(f.size()));
  ASSERT_NE(p, nullptr);
  // Extends the packet until 10 bytes of tailroom are left, fewer than the 18 that the element
  // needs. The frame control is untouched, so it is still a management frame that has to be
  // signed.
  packet_put(p, packet_tailroom(p) - 10);
  u64 before = pvnd_tun_of(node)->drops[PVND_TUN_DROP_TRANSMIT];
  EXPECT_EQ(pvnd_flow_input(flow, 1, p), -1);
  EXPECT_EQ(pvnd_tun_of(node)->drops[PVND_TUN_DROP_TRANSMIT], before + 1);
  packet_free(p);

  union pvnd_sockaddr unix_peer = {};
  // A peer address that is neither IPv4 nor IPv6 must be refused with EINVAL before a node exists,
  // so there is nothing to release.
  unix_peer.sa.sa_family = AF_UNIX;
  errno = 0;
  EXPECT_EQ(pvnd_gre_create(state, &unix_peer, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
  node->ops.destroy_flow(flow);
  pvnd_node_release(node);
}

}  // namespace
