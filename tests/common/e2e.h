// Helpers of the tests that run portvaned between network namespaces made
// with `ip netns`: commands run inside a namespace, namespaces made and
// removed, the thread moved into a namespace for a call, and the control
// records the tests fill in (socket addresses, chain links).
#pragma once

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
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "daemon/catalogue/ctlmsg.h"
#include "shell.h"

namespace e2e {

// A shell command run inside namespace ns.
inline std::string in(const std::string &ns, const std::string &cmd) {
  return "ip netns exec " + ns + " sh -c '" + cmd + "'";
}

// Make namespace ns with its loopback up; made records it for
// remove_namespaces, also when a later step fails.
inline void add_namespace(std::vector<std::string> &made, const std::string &ns) {
  ASSERT_EQ(sh("ip netns add " + ns), 0) << ns;
  made.push_back(ns);
  ASSERT_EQ(sh(in(ns, "ip link set lo up")), 0);
}

inline void remove_namespaces(const std::vector<std::string> &made) {
  for (const std::string &ns : made)
    sh("ip netns del " + ns);
}

// A veth pair made from the namespace the command runs in: name here, peer
// in namespace peer_ns.
inline std::string veth_to(const std::string &name, const std::string &peer, const std::string &peer_ns) {
  return "ip link add " + name + " type veth peer name " + peer + " netns " + peer_ns;
}

// Give dev the address (with its prefix length) and bring it up; options go
// after the address (e.g. " nodad").
inline std::string address_up(const std::string &address, const std::string &dev, const std::string &options = "") {
  return "ip addr add " + address + " dev " + dev + options + " && ip link set dev " + dev + " up";
}

inline std::string mac_text(const u8 *m) {
  char text[18];
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return text;
}

// The start of the command that adds a kernel VXLAN device "vx" with MAC
// mac towards remote on the standard port, learning nothing; the caller
// appends its own options and steps.
inline std::string vxlan_add(const u8 *mac, u32 vni, const std::string &local, const std::string &remote) {
  return "ip link add vx address " + mac_text(mac) + " type vxlan id " + std::to_string(vni) + " local " + local +
         " remote " + remote + " dstport 4789 nolearning";
}

// Run fn with the calling thread in namespace ns and back; fn's result, or
// -1 (a test failure) when the namespace could not be entered. errno is the
// one fn left.
inline int in_namespace(const std::string &ns, const std::function<int()> &fn) {
  int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int there = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  int result = -1;
  bool entered = home >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0;
  EXPECT_TRUE(entered) << "cannot enter namespace " << ns << ": " << strerror(errno);
  if (entered) {
    result = fn();
    int saved = errno;
    EXPECT_EQ(setns(home, CLONE_NEWNET), 0) << strerror(errno);
    errno = saved;
  }
  if (home >= 0)
    close(home);
  if (there >= 0)
    close(there);
  return result;
}

// A socket made inside namespace ns.
inline int socket_in(const std::string &ns, int domain, int type, int protocol) {
  return in_namespace(ns, [&] { return socket(domain, type, protocol); });
}

// A non-blocking packet socket for every protocol, made in namespace ns and
// bound to its interface ifname; -1 when either step fails.
inline int packet_socket_in(const std::string &ns, const char *ifname) {
  return in_namespace(ns, [&] {
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
    struct sockaddr_ll sll = {};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
    if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&sll), sizeof sll) < 0) {
      int saved = errno;
      close(fd);
      errno = saved;
      fd = -1;
    }
    return fd;
  });
}

inline union pvnd_sockaddr sockaddr_of(bool v6, const char *address, u16 port) {
  union pvnd_sockaddr a = {};
  if (v6) {
    a.sin6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, address, &a.sin6.sin6_addr);
    a.sin6.sin6_port = htons(port);
  } else {
    a.sin.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin.sin_addr);
    a.sin.sin_port = htons(port);
  }
  return a;
}

inline union pvnd_sockaddr sockaddr_of(const char *address, u16 port) { return sockaddr_of(false, address, port); }

inline struct pvnd_chain_link link(u32 a, u8 pa, u32 b, u8 pb) {
  struct pvnd_chain_link l = {};
  l.node_a.set(a);
  l.port_a = pa;
  l.node_b.set(b);
  l.port_b = pb;
  return l;
}

}  // namespace e2e
