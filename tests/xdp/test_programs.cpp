// The XDP programs in the kernel: the verifier accepts the plain and the
// ALU32 build of both, and BPF_PROG_TEST_RUN over a table of frames built
// with scapy (frames.py) gives each case's verdict, leaves the exact frame
// that scapy builds from the standards, moves the entry's counters, and
// hands passed frames on unchanged; forwarded frames are parsed again by
// scapy and by tshark with IPv4 checksum validation; every frame that the
// radio program forwards carries the 802.11 frame that the daemon's own
// low MAC passes on for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/run_program.h"
#include "tests/wlan/lmac_owner.h"
#include "tests/xdp/xdp_harness.h"
#include "wlan/mgmt.h"

using namespace xdptest;

namespace {

const std::string kFrames = std::string(PV_SOURCE_DIR) + "/tests/xdp/frames.py";

struct Case {
  std::string name;
  int program = 0;  // 0 radio to UDP/IP, 1 UDP/IP to radio
  int verdict = 0;
  Bytes in, out;
  std::vector<std::pair<Bytes, Bytes>> entries;
  std::vector<u32> devs;
  bool counted = false;
  u32 counters[3] = {};
};

std::vector<Case> load_cases() {
  std::vector<Case> cases;
  std::istringstream in(capture("/usr/bin/python3 " + kFrames));
  std::string word;
  Case c;
  while (in >> word) {
    if (word == "case") {
      c = Case();
      in >> c.name >> c.program >> c.verdict;
    } else if (word == "in" || word == "out") {
      std::string h;
      in >> h;
      (word == "in" ? c.in : c.out) = unhex(h);
    } else if (word == "entry") {
      std::string k, v;
      in >> k >> v;
      c.entries.emplace_back(unhex(k), unhex(v));
    } else if (word == "dev") {
      u32 d;
      in >> d;
      c.devs.push_back(d);
    } else if (word == "counters") {
      in >> c.counters[0] >> c.counters[1] >> c.counters[2];
      c.counted = true;
    } else if (word == "end") {
      cases.push_back(c);
    }
  }
  return cases;
}

const struct kprog_program *build_of(int program, bool alu32) {
  if (program == 0)
    return alu32 ? &xdp_radio_to_udpip_alu32 : &xdp_radio_to_udpip;
  return alu32 ? &xdp_udpip_to_radio_alu32 : &xdp_udpip_to_radio;
}

const char *verdict_name(int v) {
  static const char *const names[] = {"ABORTED", "DROP", "PASS", "TX", "REDIRECT"};
  return v >= 0 && v <= 4 ? names[v] : "?";
}

}  // namespace

TEST(XdpPrograms, VerifierAcceptsBothBuildsOfBothPrograms) {
  REQUIRE_XDP();
  for (int program = 0; program < 2; program++)
    for (bool alu32 : {false, true}) {
      const struct kprog_program *build = build_of(program, alu32);
      SCOPED_TRACE(std::string(build->name) + (alu32 ? " alu32" : " plain"));
      Loaded loaded(build);
      EXPECT_GE(loaded.prog, 0) << strerror(errno) << "\n" << loaded.log;
      // Each program references its own flow map and the device map.
      ASSERT_EQ(build->reloc_count, 2u);
      ASSERT_EQ(build->map_count, 3u);
      std::vector<std::string> named;
      for (u32 i = 0; i < build->reloc_count; i++)
        named.push_back(build->map_names[build->insns[build->relocs[i].insn].imm]);
      std::sort(named.begin(), named.end());
      EXPECT_EQ(named, (std::vector<std::string>{"xdp_device_map", program == 0 ? "xdp_radio_to_udpip_map"
                                                                                : "xdp_udpip_to_radio_map"}));
    }
}

TEST(XdpPrograms, TableOfFramesThroughBothBuilds) {
  REQUIRE_XDP();
  const std::vector<Case> cases = load_cases();
  ASSERT_GT(cases.size(), 50u) << "frames.py gave no table";

  std::vector<Bytes> tunnel_frames, radio_frames;
  std::string forwarded;  // "NAME PROGRAM HEX" lines for the scapy check
  for (bool alu32 : {false, true}) {
    Loaded loaded0(build_of(0, alu32)), loaded1(build_of(1, alu32));
    ASSERT_GE(loaded0.prog, 0) << loaded0.log;
    ASSERT_GE(loaded1.prog, 0) << loaded1.log;
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name + (alu32 ? " (alu32)" : " (plain)"));
      // Fresh maps for each case: the loaded program's own.
      Loaded fresh(build_of(c.program, alu32));
      ASSERT_GE(fresh.prog, 0);
      const int map = fresh.flow_map(c.program);
      for (const auto &[key, value] : c.entries)
        ASSERT_EQ(xdp_map_update(map, key.data(), value.data()), 0) << strerror(errno);
      for (u32 d : c.devs) {
        const u32 lo = 1;
        ASSERT_EQ(kprog_map_update(fresh.devmap, &d, &lo, 0), 0) << strerror(errno);
      }
      Bytes out;
      int verdict = test_run(fresh.prog, c.in, &out);
      ASSERT_GE(verdict, 0) << strerror(errno);
      EXPECT_STREQ(verdict_name(verdict), verdict_name(c.verdict));
      if (c.verdict == 4) {
        EXPECT_EQ(hex(out), hex(c.out));
        if (!alu32) {
          (c.program == 0 ? tunnel_frames : radio_frames).push_back(out);
          forwarded += c.name + " " + std::to_string(c.program) + " " + hex(out) + "\n";
        }
      } else if (c.verdict == 2) {
        EXPECT_EQ(hex(out), hex(c.in)) << "a passed frame was changed";
      }
      if (c.counted) {
        u8 value[76];
        ASSERT_EQ(xdp_map_lookup(map, c.entries[0].first.data(), value), 0);
        u32 counters[3];
        memcpy(counters, value + 64, sizeof counters);
        EXPECT_EQ(counters[0], c.counters[0]) << "packets";
        EXPECT_EQ(counters[1], c.counters[1]) << "input";
        EXPECT_EQ(counters[2], c.counters[2]) << "output";
      }
    }
  }

  // scapy parses every forwarded frame again.
  TempDir dir;
  const std::string list = dir.path + "/forwarded.txt";
  std::ofstream(list) << forwarded;
  const std::string checked = capture("/usr/bin/python3 " + kFrames + " check < " + list);
  EXPECT_EQ(("\n" + checked).find("\nbad "), std::string::npos) << checked;
  EXPECT_EQ(static_cast<size_t>(std::count(checked.begin(), checked.end(), '\n') + 1),
            tunnel_frames.size() + radio_frames.size());

  // tshark validates the IPv4 header checksums and reads the lengths.
  ASSERT_TRUE(write_pcap(dir.path + "/tunnel.pcap", 1, tunnel_frames));
  const std::string fields = capture(
      "tshark -n -r " + dir.path +
      "/tunnel.pcap -o ip.check_checksum:TRUE -T fields -E separator=' ' -e frame.len -e ip.len -e ip.checksum.status "
      "-e ipv6.plen -e udp.length 2>/dev/null");
  std::istringstream lines(fields);
  std::string line;
  size_t n = 0;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    std::istringstream f(line);
    std::vector<long> v;
    for (long x; f >> x;)
      v.push_back(x);
    n++;
    if (v.size() == 4) {  // IPv4: frame, ip.len, checksum status (1 good), udp.length
      EXPECT_EQ(v[1], v[0] - 14);
      EXPECT_EQ(v[2], 1) << "IPv4 header checksum";
      EXPECT_EQ(v[3], v[0] - 34);
    } else {  // IPv6: frame, payload length, udp.length
      ASSERT_EQ(v.size(), 3u);
      EXPECT_EQ(v[1], v[0] - 54);
      EXPECT_EQ(v[2], v[0] - 54);
    }
  }
  EXPECT_EQ(n, tunnel_frames.size()) << fields;

  // ... and the radiotap headers and 802.11 frames of the other direction.
  ASSERT_TRUE(write_pcap(dir.path + "/radio.pcap", 127, radio_frames));
  const std::string radio = capture("tshark -n -r " + dir.path +
                                    "/radio.pcap -T fields -E separator=' ' -e radiotap.length "
                                    "-e radiotap.present.txflags -e wlan.fc.ds -e wlan.ra 2>/dev/null");
  std::istringstream rl(radio);
  n = 0;
  while (std::getline(rl, line)) {
    n++;
    EXPECT_EQ(line, "10 1 0x02 02:99:00:00:12:34") << radio;
  }
  EXPECT_EQ(n, radio_frames.size()) << radio;
}

// The daemon's own path for the frames that the radio program forwards:
// the low MAC of an associated station takes each one (its addresses 1 and
// 2 made the BSS's and the station's) and passes it on; the program's
// 802.11 frame is that one with what only the fast path does: Duration 0
// and address 2 the entry's.
TEST(XdpPrograms, ForwardedUplinkFramesAreWhatTheLowMacPassesOn) {
  REQUIRE_XDP();
  if (!lmac_test::have_scapy())
    GTEST_FAIL() << "needs scapy";
  const std::vector<Case> cases = load_cases();
  ASSERT_GT(cases.size(), 50u) << "frames.py gave no table";

  lmac_test::owner o;
  ASSERT_EQ(o.init(lmac_test::owner::record()), 0);
  auto requests = lmac_test::scapy_frames("requests");
  ASSERT_EQ(o.rx(requests["auth_open"]), 0);
  struct packet *p = packet_alloc(o.pool, 0);
  dot11_make_auth(p, lmac_test::BSSID, lmac_test::STA, false, 0, 2, 0, nullptr, 0);
  ASSERT_EQ(o.tx(p), 0);
  ASSERT_EQ(o.rx(requests["assoc"]), 0);
  p = packet_alloc(o.pool, 0);
  const u8 ssid[] = {0, 6, 'p', 'v', 't', 'e', 's', 't'};
  const u8 *ies[] = {ssid};
  dot11_make_assoc_resp(p, lmac_test::BSSID, lmac_test::STA, 1, 0, 0, ies, 1);
  ASSERT_EQ(o.tx(p), 0);
  ASSERT_TRUE(o.associated_now());

  size_t checked = 0, htc = 0, pm = 0;
  for (const Case &c : cases) {
    if (c.program != 0 || c.verdict != 4)
      continue;
    SCOPED_TRACE(c.name);
    // The 802.11 frame as the Radiotap device hands it on: without the
    // Radiotap header and the FCS.
    const u32 rtlen = static_cast<u32>(c.in[2] | c.in[3] << 8);
    const Bytes rt(c.in.begin(), c.in.begin() + rtlen);
    const bool fcs = rt.size() > 8 && (c.in[4] & 0x02) && [&] {
      // The Flags field's place, as the program finds it.
      u32 off = 8;
      u32 word = static_cast<u32>(c.in[4] | c.in[5] << 8 | c.in[6] << 16 | c.in[7] << 24);
      while ((word & 0x80000000u) && off + 4 <= rtlen) {
        word = static_cast<u32>(c.in[off] | c.in[off + 1] << 8 | c.in[off + 2] << 16 | c.in[off + 3] << 24);
        off += 4;
      }
      if (c.in[4] & 0x01)
        off = ((off + 7) & ~7u) + 8;
      return off < rtlen && (c.in[off] & 0x10);
    }();
    Bytes dot11(c.in.begin() + rtlen, c.in.end() - (fcs ? 4 : 0));
    if ((dot11[1] & 0x10))
      pm++;
    if ((dot11[0] & 0x8c) == 0x88 && (dot11[1] & 0x80))
      htc++;
    Bytes mine = dot11;
    memcpy(&mine[4], lmac_test::BSSID, 6);
    memcpy(&mine[10], lmac_test::STA, 6);
    o.clear();
    ASSERT_EQ(o.rx(mine), 0) << "the low MAC did not pass it on";
    ASSERT_EQ(o.forwarded.size(), 1u);
    Bytes want = o.forwarded[0].bytes;
    // The program over fresh maps, as the table test runs it.
    Bytes out;
    Loaded fresh(build_of(0, false));
    ASSERT_GE(fresh.prog, 0);
    for (const auto &[key, value] : c.entries)
      ASSERT_EQ(xdp_map_update(fresh.flow_map(0), key.data(), value.data()), 0) << strerror(errno);
    for (u32 d : c.devs) {
      const u32 lo = 1;
      ASSERT_EQ(kprog_map_update(fresh.devmap, &d, &lo, 0), 0) << strerror(errno);
    }
    ASSERT_EQ(test_run(fresh.prog, c.in, &out), 4);
    const size_t outer = (out[12] == 0x86 && out[13] == 0xdd) ? 14 + 40 + 8 : 14 + 20 + 8;
    ASSERT_GE(out.size(), outer + 24);
    Bytes got(out.begin() + static_cast<long>(outer), out.end());
    // What the fast path does of its own.
    memcpy(&want[4], dot11.data() + 4, 6);
    want[2] = want[3] = 0;
    memcpy(&want[10], c.entries[0].second.data(), 6);
    EXPECT_EQ(hex(got), hex(want));
    checked++;
  }
  o.fini();
  EXPECT_GT(checked, 20u);
  EXPECT_GE(htc, 4u) << "rows with an HT Control field";
  EXPECT_GE(pm, 2u) << "rows with the power-management bit";
}
