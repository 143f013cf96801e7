// What the XDP tests share: the skip conditions, a BPF file system of the
// test's own in a private mount namespace, fresh maps with a program build
// loaded over them, BPF_PROG_TEST_RUN, the kernel's view of an interface's
// XDP programs, and a pcap writer for tshark.
#pragma once

#include <linux/bpf.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/common/shell.h"
#include "xdp/kprog.h"
#include "xdp/pvnd_xdp.h"

namespace xdptest {

using Bytes = std::vector<u8>;

inline bool programs_built() {
  return xdp_radio_to_udpip.insns && xdp_radio_to_udpip_alu32.insns && xdp_udpip_to_radio.insns &&
         xdp_udpip_to_radio_alu32.insns;
}

// Skip unless root (bpf(2), namespaces) and the programs were compiled.
#define REQUIRE_XDP()                                                                      \
  do {                                                                                     \
    if (geteuid() != 0)                                                                    \
      GTEST_SKIP() << "needs root for bpf(2) and namespaces";                              \
    if (!xdptest::programs_built())                                                        \
      GTEST_FAIL() << "the XDP programs were not built: needs clang with the eBPF target";  \
  } while (0)

// This process (and what it starts) gets a mount namespace of its own with
// an empty BPF file system on /sys/fs/bpf, so that pins of parallel tests
// and of the host never meet. Once per process.
inline bool private_bpffs() {
  static int done = -1;
  if (done < 0) {
    done = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("bpf", "/sys/fs/bpf", "bpf", 0, "mode=0700") == 0;
    if (!done)
      perror("private bpffs");
  }
  return done == 1;
}

inline std::string hex(const Bytes &b) {
  std::string s;
  char two[3];
  for (u8 c : b) {
    snprintf(two, sizeof two, "%02x", c);
    s += two;
  }
  return s;
}

inline Bytes unhex(const std::string &s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<u8>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return b;
}

// A program build over maps of its own: device map, radio-to-UDP/IP and
// UDP/IP-to-radio flow maps.
struct Loaded {
  int devmap = -1, up = -1, down = -1, prog = -1;
  std::string log;
  Loaded(const struct kprog_program *build, u32 flows = 16) {
    devmap = kprog_map_create(KPROG_MAP_DEVMAP, 4, 4, PVND_XDP_DEVICES);
    up = kprog_map_create(KPROG_MAP_HASH, 12, 76, flows);
    down = kprog_map_create(KPROG_MAP_HASH, 12, 76, flows);
    const struct kprog_map_binding bindings[] = {
        {"xdp_device_map", devmap}, {"xdp_radio_to_udpip_map", up}, {"xdp_udpip_to_radio_map", down}};
    std::vector<char> buffer(1 << 20);
    prog = kprog_program_load(build, bindings, 3, buffer.data(), static_cast<u32>(buffer.size()));
    log = buffer.data();
  }
  ~Loaded() {
    for (int fd : {prog, devmap, up, down})
      if (fd >= 0)
        close(fd);
  }
  Loaded(const Loaded &) = delete;
  Loaded &operator=(const Loaded &) = delete;
  // The flow map of a program: 0 radio to UDP/IP, 1 UDP/IP to radio.
  int flow_map(int program) const { return program == 0 ? up : down; }
};

// One BPF_PROG_TEST_RUN: the verdict, or -1 with errno.
inline int test_run(int prog, const Bytes &in, Bytes *out, u32 repeat = 1, u32 *duration = nullptr) {
  union bpf_attr attr;
  memset(&attr, 0, sizeof attr);
  Bytes buffer(8192);
  attr.test.prog_fd = static_cast<u32>(prog);
  attr.test.data_in = reinterpret_cast<uintptr_t>(in.data());
  attr.test.data_size_in = static_cast<u32>(in.size());
  attr.test.data_out = reinterpret_cast<uintptr_t>(buffer.data());
  attr.test.data_size_out = static_cast<u32>(buffer.size());
  attr.test.repeat = repeat;
  if (syscall(__NR_bpf, BPF_PROG_TEST_RUN, &attr, sizeof attr) < 0)
    return -1;
  if (out)
    out->assign(buffer.begin(), buffer.begin() + attr.test.data_size_out);
  if (duration)
    *duration = attr.test.duration;
  return static_cast<int>(attr.test.retval);
}

// The kernel's own words on an interface's XDP programs: `ip -d link` and
// `bpftool net show` text for it, empty when it has none.
inline std::string ip_link_xdp(const std::string &ifname) {
  return capture("ip -d link show dev " + ifname + " 2>/dev/null | grep -o ' xdp[a-z]* ' | tr -d ' '");
}
inline std::string bpftool_net_xdp(const std::string &ifname) {
  return capture("bpftool net show dev " + ifname + " 2>/dev/null | sed -n '/^xdp:/,/^tc:/p' | grep -v '^xdp:\\|^tc:'");
}

// A pcap file of frames of one link type.
inline bool write_pcap(const std::string &path, u32 linktype, const std::vector<Bytes> &frames) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f)
    return false;
  const u32 header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, linktype};
  fwrite(header, sizeof header, 1, f);
  for (const Bytes &frame : frames) {
    const u32 record[4] = {0, 0, static_cast<u32>(frame.size()), static_cast<u32>(frame.size())};
    fwrite(record, sizeof record, 1, f);
    fwrite(frame.data(), 1, frame.size(), f);
  }
  return fclose(f) == 0;
}

}  // namespace xdptest
