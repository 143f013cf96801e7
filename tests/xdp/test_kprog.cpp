// The kernel-program wrappers against the kernel: pinned maps in a BPF file
// system of the test's own, program loading with map bindings by name,
// the device map helpers, the flow map element functions, and XDP
// attachment by RTM_SETLINK as the kernel reports it afterwards. The
// numbers that the programs hard-code are checked against the kernel's
// headers here.
#include <linux/bpf.h>
#include <net/if.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "tests/common/netns.h"
#include "tests/xdp/xdp_harness.h"

using namespace xdptest;

// The helper numbers and the context layout of xdp/progs/xdp_abi.h.
static_assert(BPF_FUNC_map_lookup_elem == 1 && BPF_FUNC_xdp_adjust_head == 44 && BPF_FUNC_redirect_map == 51 &&
              BPF_FUNC_xdp_adjust_tail == 65);
static_assert(XDP_DROP == 1 && XDP_PASS == 2 && XDP_REDIRECT == 4);
static_assert(offsetof(struct xdp_md, data_end) == 4 && offsetof(struct xdp_md, ingress_ifindex) == 12);
static_assert(BPF_PSEUDO_MAP_FD == 1);

namespace {

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

struct kprog_map_info map_info(int fd) {
  struct kprog_map_info info;
  memset(&info, 0, sizeof info);
  EXPECT_EQ(kprog_obj_get_info(fd, &info, sizeof info), 0) << strerror(errno);
  return info;
}

// Maps need only root; the tests that load programs also need them built.
class Kprog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for bpf(2) and namespaces";
    ASSERT_TRUE(private_bpffs());
  }
};

}  // namespace

TEST_F(Kprog, PinnedMapsReplaceOldPinsAndLeaveWithTheirMap) {
  // Something else is pinned at the path already.
  int old = kprog_map_create(KPROG_MAP_HASH, 4, 4, 7);
  ASSERT_GE(old, 0);
  ASSERT_EQ(kprog_obj_pin("/sys/fs/bpf/pvt_pinned", old), 0) << strerror(errno);

  struct kprog_map_def def = {KPROG_MAP_HASH, 12, 76, 9, "pvt_pinned", KPROG_MAP_PIN, -1};
  int fd = kprog_map_open(&def);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ(kprog_map_open(&def), fd) << "an open definition keeps its descriptor";
  int pinned = kprog_obj_get("/sys/fs/bpf/pvt_pinned");
  ASSERT_GE(pinned, 0);
  struct kprog_map_info info = map_info(pinned);
  EXPECT_EQ(info.max_entries, 9u) << "the new map replaced the old pin";
  EXPECT_EQ(info.key_size, 12u);
  EXPECT_EQ(info.value_size, 76u);
  close(pinned);
  close(old);

  EXPECT_EQ(kprog_map_close(&def), 0);
  EXPECT_EQ(def.fd, -1);
  EXPECT_FALSE(exists("/sys/fs/bpf/pvt_pinned"));
  EXPECT_LT(kprog_map_close(&def), 0) << "closing twice returns the closed descriptor";

  // Asked to pin without a name, or not asked: created and not pinned.
  struct kprog_map_def unnamed = {KPROG_MAP_ARRAY, 4, 4, 1, "", KPROG_MAP_PIN, -1};
  struct kprog_map_def unpinned = {KPROG_MAP_ARRAY, 4, 4, 1, "pvt_unpinned", 0, -1};
  EXPECT_GE(kprog_map_open(&unnamed), 0);
  EXPECT_GE(kprog_map_open(&unpinned), 0);
  EXPECT_EQ(capture("ls /sys/fs/bpf | grep -v '[.]debug$'"), "");
  kprog_map_close(&unnamed);
  kprog_map_close(&unpinned);
}

TEST_F(Kprog, ProgramLoadingBindsMapsByNameAndRefusesMissingOnes) {
  REQUIRE_XDP();
  int devmap = kprog_map_create(KPROG_MAP_DEVMAP, 4, 4, 4);
  int flows = kprog_map_create(KPROG_MAP_HASH, 12, 76, 4);
  ASSERT_GE(devmap, 0);
  ASSERT_GE(flows, 0);
  // A log buffer smaller than the verifier's walk needs does not fail the
  // load.
  char log[4096];
  // Bound by name in any order, names that the program does not use ignored.
  const struct kprog_map_binding all[] = {
      {"xdp_radio_to_udpip_map", flows}, {"xdp_udpip_to_radio_map", flows}, {"xdp_device_map", devmap}};
  int fd = kprog_program_load(&xdp_udpip_to_radio, all, 3, log, sizeof log);
  EXPECT_GE(fd, 0) << strerror(errno) << log;
  close(fd);
  // The copy is bound, the program itself keeps its map-name indexes.
  EXPECT_LT(xdp_udpip_to_radio.insns[xdp_udpip_to_radio.relocs[0].insn].imm, 3);

  const struct kprog_map_binding partial[] = {{"xdp_device_map", devmap}, {"xdp_radio_to_udpip_map", flows}};
  for (u32 count : {2u, 0u}) {
    SCOPED_TRACE(count);
    strcpy(log, "stale");
    errno = 0;
    EXPECT_EQ(kprog_program_load(&xdp_udpip_to_radio, count ? partial : nullptr, count, log, sizeof log), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(log, "") << "the kernel was not asked";
  }
  // A build that was not compiled loads nothing.
  const struct kprog_program absent = {"absent", "Proprietary", nullptr, 0, nullptr, 0, nullptr, 0};
  EXPECT_EQ(kprog_program_load(&absent, all, 3, nullptr, 0), -1);
  EXPECT_EQ(errno, EINVAL);

  // The program record tells whether the kernel compiled it.
  fd = kprog_program_load(&xdp_radio_to_udpip, all, 3, nullptr, 0);
  ASSERT_GE(fd, 0);
  u8 record[KPROG_PROG_INFO_SIZE];
  memset(record, 0xff, sizeof record);
  ASSERT_EQ(kprog_prog_get_info(fd, record), 0);
  u32 type, jited;
  memcpy(&type, record, 4);
  memcpy(&jited, record + KPROG_PROG_INFO_JITED_LEN, 4);
  EXPECT_EQ(type, KPROG_PROG_XDP);
  EXPECT_EQ(jited != 0, capture("cat /proc/sys/net/core/bpf_jit_enable") != "0");
  close(fd);
  close(devmap);
  close(flows);
}

TEST_F(Kprog, DeviceMapHelpers) {
  int fd = kprog_map_create(KPROG_MAP_DEVMAP, 4, 4, 3);
  ASSERT_GE(fd, 0);
  const u32 lo = if_nametoindex("lo");
  errno = 0;
  EXPECT_EQ(kprog_devmap_find(fd, lo), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(kprog_devmap_add(fd, lo), 0);
  EXPECT_EQ(kprog_devmap_add(fd, lo), 0) << "an interface present keeps its key";
  EXPECT_EQ(kprog_devmap_find(fd, lo), 0);
  // Keys fill in order; an interface behind a free key is added again there.
  u32 k2 = 2;
  ASSERT_EQ(kprog_map_update(fd, &k2, &lo, 0), 0);
  ASSERT_EQ(kprog_devmap_remove(fd, 0), 0);
  EXPECT_EQ(kprog_devmap_add(fd, lo), 0);
  u32 k1 = 1;
  ASSERT_EQ(kprog_map_update(fd, &k1, &lo, 0), 0);
  EXPECT_EQ(kprog_devmap_find(fd, lo), 0);
  // Full, without the interface asked for.
  errno = 0;
  EXPECT_EQ(kprog_devmap_add(fd, lo + 1000), -1);
  EXPECT_EQ(errno, ENOMEM);
  close(fd);

  // Not the 4-byte keys and values of a device map.
  int wide = kprog_map_create(KPROG_MAP_HASH, 8, 4, 3);
  ASSERT_GE(wide, 0);
  for (auto call : {kprog_devmap_add, kprog_devmap_find}) {
    errno = 0;
    EXPECT_EQ(call(wide, lo), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
  }
  close(wide);
}

TEST_F(Kprog, FlowMapElements) {
  int fd = kprog_map_create(KPROG_MAP_HASH, 12, 76, 4);
  ASSERT_GE(fd, 0);
  u8 k1[12] = {1}, k2[12] = {2}, v1[76] = {0x11}, v2[76] = {0x22}, got[76];
  ASSERT_EQ(xdp_map_update(fd, k1, v1), 0);
  ASSERT_EQ(xdp_map_update(fd, k2, v1), 0);
  ASSERT_EQ(xdp_map_update(fd, k2, v2), 0) << "update replaces";
  ASSERT_EQ(xdp_map_lookup(fd, k2, got), 0);
  EXPECT_EQ(got[0], 0x22);

  // Delete with the old value: a missing key deletes nothing.
  u8 missing[12] = {9};
  errno = 0;
  EXPECT_EQ(xdp_map_delete(fd, missing, got), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(xdp_map_lookup(fd, k1, got), 0);
  EXPECT_EQ(xdp_map_lookup(fd, k2, got), 0);
  memset(got, 0, sizeof got);
  EXPECT_EQ(xdp_map_delete(fd, k1, got), 0);
  EXPECT_EQ(got[0], 0x11) << "the old value comes out";
  EXPECT_EQ(xdp_map_lookup(fd, k1, got), -1);
  EXPECT_EQ(xdp_map_delete(fd, k2, nullptr), 0);
  EXPECT_EQ(xdp_map_delete(fd, k2, nullptr), -1);
  close(fd);
}

// ---- Attachment, as the kernel sees it ----

class KprogAttach : public NetnsTest {
 protected:
  KprogAttach() : NetnsTest("pvxdp-") {}
  void SetUp() override {
    REQUIRE_XDP();
    NetnsTest::SetUp();
  }
};

TEST_F(KprogAttach, DetachingTakesTheModeThatAttached) {
  in_ns([] {
    RUN("ip link add pvt0 type veth peer name pvt1 && ip link set pvt0 up && ip link set pvt1 up");
    const u32 ifindex = if_nametoindex("pvt0");
    Loaded loaded(&xdp_udpip_to_radio);
    ASSERT_GE(loaded.prog, 0);

    // Detaching from an interface without a program is an ordinary request.
    EXPECT_EQ(kprog_xdp_detach(ifindex, 0), 0);
    EXPECT_EQ(kprog_xdp_query(ifindex, nullptr), KPROG_XDP_ATTACHED_NONE);

    // Native by default on a veth, generic when asked.
    const struct {
      u32 flags;
      int attached;
      const char *ip_word;
    } modes[] = {{0, KPROG_XDP_ATTACHED_DRV, "xdp"}, {KPROG_XDP_SKB_MODE, KPROG_XDP_ATTACHED_SKB, "xdpgeneric"}};
    for (const auto &m : modes) {
      SCOPED_TRACE(m.ip_word);
      ASSERT_EQ(kprog_xdp_attach(ifindex, loaded.prog, m.flags), 0) << strerror(errno);
      u32 id = 0;
      EXPECT_EQ(kprog_xdp_query(ifindex, &id), m.attached);
      EXPECT_NE(id, 0u);
      EXPECT_EQ(ip_link_xdp("pvt0"), m.ip_word);
      ASSERT_EQ(kprog_xdp_detach(ifindex, kprog_xdp_mode_flag(m.attached)), 0);
      EXPECT_EQ(kprog_xdp_query(ifindex, nullptr), KPROG_XDP_ATTACHED_NONE);
      EXPECT_EQ(ip_link_xdp("pvt0"), "");
    }

    // The kernel's default mode on a veth is native: a detach without a
    // mode answers 0 and leaves a generic program where it is.
    ASSERT_EQ(kprog_xdp_attach(ifindex, loaded.prog, KPROG_XDP_SKB_MODE), 0);
    EXPECT_EQ(kprog_xdp_detach(ifindex, 0), 0);
    EXPECT_EQ(kprog_xdp_query(ifindex, nullptr), KPROG_XDP_ATTACHED_SKB);
    EXPECT_EQ(kprog_xdp_detach(ifindex, KPROG_XDP_SKB_MODE), 0);
    EXPECT_EQ(kprog_xdp_query(ifindex, nullptr), KPROG_XDP_ATTACHED_NONE);

    // A refused attachment is the kernel's error.
    errno = 0;
    EXPECT_EQ(kprog_xdp_attach(ifindex, loaded.devmap, 0), -1);
    EXPECT_NE(errno, 0);
    errno = 0;
    EXPECT_EQ(kprog_xdp_attach(9999, loaded.prog, 0), -1);
    EXPECT_EQ(errno, ENODEV);
  });
}
