// PHY protection state on a scripted clock: station limitations counted in
// and out, overlapping-BSS Beacons built with scapy, the derived bits, the
// log lines, the changed callback and the 30-second ageing on a real
// timing wheel.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "clock.h"
#include "log.h"
#include "tests/common/hex.h"
#include "tests/common/log_capture.h"
#include "tests/common/shell.h"
#include "tests/wlan/dissect.h"
#include "tests/wlan/wlan_records.h"

namespace {

using namespace wlantest;

// The text expected in front of every logged message of the state under test. line() adds it, so
// the case tables hold the bare messages.
const char *kPrefix = "02:00:5e:10:00:01: ";

// Each test drives the state in box.phy and watches it from outside: log lines arrive in logged,
// callbacks are counted here, and timers sit on a wheel that moves only when the test moves the
// clock.
struct Dot11Phy : ::testing::Test {
  struct dot11_phy phy;
  struct timetable *wheel = nullptr;
  // Calls of the changed callback so far. init() leaves it alone, so a test that runs several
  // cases sets it to zero itself.
  int changes = 0;
  // Cancel requests made through the ops table. A timer that simply runs out is not counted here.
  int stops = 0;
  u64 now_ms = 0;

  // The state and a back pointer, as an owner embeds it.
  struct owned {
    // This must stay the first member: the callbacks receive a pointer to the dot11_phy and cast
    // it straight to owned, which only works at offset zero.
    struct dot11_phy phy;
    Dot11Phy *owner;
  } box{};

  static const struct dot11_phy_ops ops;

  // The clock is set before the wheel is made, so that the wheel starts at the present time,
  // 1,000,000 ms. Starting at 1000 seconds also makes the initial observation times too old to
  // cause protection.
  void SetUp() override {
    logged.clear();
    log_output = log_capture;
    log_config.level = 1;
    log_config.modules = LOG_MODULES_ALL;
    set_clock(1000 * 1000);
    wheel = timetable_new(static_cast<u32>(now_ms));
    box.owner = this;
  }
  // The reset comes before the wheel is deleted, because it may cancel a running timer through the
  // ops table and that callback uses the wheel.
  void TearDown() override {
    dot11_phy_reset(&box.phy);
    timetable_delete(wheel);
    log_output = nullptr;
    clock_now = {};
  }

  // Splits milliseconds into the two fields of the global clock: 1,000,300 ms becomes 1000 seconds
  // and 300,000 microseconds. No timer runs here; that is left to advance().
  void set_clock(u64 ms) {
    now_ms = ms;
    clock_now.sec = static_cast<s64>(ms / 1000);
    clock_now.usec = static_cast<s64>(ms % 1000) * 1000;
  }

  // Move the clock on in steps of 100 ms, running the timers that are due.
  void advance(u64 ms) {
    // The time moved is rounded up to a whole step, so 250 would move the clock by 300 ms. Small
    // steps matter because a timer that is scheduled again from its own callback gets its next
    // turn at about the right time, which one large jump would not give it. The clock is set
    // first, so that callbacks read the time of the current step.
    for (u64 done = 0; done < ms; done += 100) {
      set_clock(now_ms + 100);
      timetable_set_now(wheel, clock_ms());
      timetable_manage(wheel);
    }
  }

  // Discards whatever initialization logged, so that a following lines() shows only what the test
  // itself caused. Used again on the same state, it follows a dot11_phy_reset, which takes any
  // running timer off the wheel.
  void init(const struct dot11_phy_mib &mib, const struct dot11_lmac_mib &lmac) {
    dot11_phy_init(&box.phy, &mib, &lmac, &ops);
    logged.clear();
  }

  u32 flags() const { return box.phy.mib.flags.get(); }
  // The mode as a small number. The cases below pair 0 with the log text "none", 1 with
  // "non-member", 2 with "20 MHz" and 3 with "mixed".
  u32 ht_protection() const { return (flags() & DOT11_PHY_HT_PROT_MASK) >> DOT11_PHY_HT_PROT_SHIFT; }
  bool pending() const { return timer_ispending(&box.phy.timer); }
  // Hands over the lines and empties the log, so each call covers only the time since the one
  // before. A stray line is not lost: it turns up in the next comparison.
  std::vector<std::string> lines() {
    std::vector<std::string> out = logged;
    logged.clear();
    return out;
  }
};

// The entries are positional: changed, start a timer, stop a timer. The lambdas capture nothing,
// as they must to become plain function pointers, and so reach the running test through the owner
// pointer.
const struct dot11_phy_ops Dot11Phy::ops = {
    [](struct dot11_phy *p) { reinterpret_cast<owned *>(p)->owner->changes++; },
    [](struct dot11_phy *p, struct timer *t, u32 ms, timer_callback cb) {
      timetable_schedule(reinterpret_cast<owned *>(p)->owner->wheel, t, ms, cb);
    },
    [](struct dot11_phy *p, struct timer *t) {
      reinterpret_cast<owned *>(p)->owner->stops++;
      timetable_cancel(reinterpret_cast<owned *>(p)->owner->wheel, t);
    },
};

// An HT 2.4 GHz radio that implements short slot time and short preamble.
struct dot11_lmac_mib ht_radio() {
  struct dot11_lmac_mib m;
  // The record is uninitialized until the template has filled it, so this comes before the address
  // and the capability bits.
  dot11_lmac_mib_template(&m);
  memcpy(m.bssid, kBssid, 6);
  for (auto b : {LMAC_HT, LMAC_ERP, LMAC_OFDM, LMAC_SHORT_SLOT, LMAC_SHORT_PREAMBLE})
    lmac_set(&m, b, 1);
  return m;
}

// Builds a station that has just the listed abilities. Whatever is left out is a limitation that
// the state will count, so an empty list describes the most limited station.
struct dot11_lsta_mib station(std::initializer_list<dot11_bits> caps) {
  struct dot11_lsta_mib s;
  memset(&s, 0, sizeof s);
  memcpy(s.sta, kStation, 6);
  for (auto b : caps)
    lsta_set(&s, b, 1);
  return s;
}

std::string line(const char *text) { return std::string(kPrefix) + text; }

TEST_F(Dot11Phy, InitAndTune) {
  struct dot11_phy_mib mib = radio_phy_2g4();
  mib.flags.set(mib.flags.get() | DOT11_PHY_RIFS);
  init(mib, ht_radio());
  // Derived bits cleared, short slot time from the radio, RIFS for HT
  // without VHT; the observation times far in the past at 1000 s.
  EXPECT_EQ(flags() & DOT11_PHY_DERIVED, DOT11_PHY_SHORT_SLOT | DOT11_PHY_RIFS);
  EXPECT_EQ(flags() & ~DOT11_PHY_DERIVED, mib.flags.get() & ~DOT11_PHY_DERIVED);
  // Half of 1000 seconds. Both observations therefore look 500 seconds old, far beyond the 30 that
  // count, and no ageing timer is needed.
  EXPECT_EQ(box.phy.last_non_erp, 500u);
  EXPECT_EQ(box.phy.last_non_ht, 500u);
  EXPECT_FALSE(pending());
  EXPECT_EQ(changes, 0);
  // Tune-PHY: a new record with other derived bits keeps the state's and
  // recomputes Barker, short slot and RIFS; nothing is announced.
  struct dot11_phy_mib tuned = mib;
  tuned.channel = 11;
  // The first three values claim a protection that no counted station supports, and none of them
  // may reach the state. LDPC is not a derived bit and must be taken over.
  tuned.flags.set(DOT11_PHY_NON_ERP_PRESENT | DOT11_PHY_ERP_PROTECTION | 3u << DOT11_PHY_HT_PROT_SHIFT |
                  DOT11_PHY_LDPC);
  struct dot11_lmac_mib no_short = ht_radio();
  lmac_set(&no_short, LMAC_SHORT_PREAMBLE, 0);
  dot11_phy_tune(&box.phy, &tuned, &no_short);
  EXPECT_EQ(box.phy.mib.channel, 11);
  EXPECT_EQ(flags(), DOT11_PHY_LDPC | DOT11_PHY_SHORT_SLOT | DOT11_PHY_RIFS | DOT11_PHY_BARKER_PREAMBLE);
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(lines().empty());
}

TEST_F(Dot11Phy, NonHtStationSwitchesToMixed) {
  init(radio_phy_2g4(), ht_radio());
  // Lacks HT but has every ability that matters to ERP, so only the HT side of the state may
  // react.
  struct dot11_lsta_mib s = station({LSTA_OFDM, LSTA_SHORT_SLOT, LSTA_SHORT_PREAMBLE});
  dot11_phy_associate(&box.phy, &s);
  EXPECT_EQ(ht_protection(), 3u);
  EXPECT_TRUE(flags() & DOT11_PHY_NON_HT_PRESENT);
  EXPECT_TRUE(flags() & DOT11_PHY_NON_GF_PRESENT);
  // RIFS goes off together with the switch to mixed mode but has no log line of its own, so it is
  // checked only through the flags.
  EXPECT_FALSE(flags() & DOT11_PHY_RIFS);
  EXPECT_FALSE(flags() & (DOT11_PHY_ERP_PROTECTION | DOT11_PHY_NON_ERP_PRESENT | DOT11_PHY_BARKER_PREAMBLE));
  EXPECT_EQ(lines(), (std::vector<std::string>{line("OBSS non-HT STAs present"),
                                                line("Non-Greenfield HT STAs present"),
                                                line("HT protection mode mixed")}));
  // Several bits changed, yet the owner is told once per association, not once per bit.
  EXPECT_EQ(changes, 1);
  dot11_phy_disassociate(&box.phy, &s);
  EXPECT_EQ(ht_protection(), 0u);
  EXPECT_TRUE(flags() & DOT11_PHY_RIFS);
  EXPECT_EQ(lines(), (std::vector<std::string>{line("OBSS non-HT STAs absent"),
                                                line("Non-Greenfield HT STAs absent"),
                                                line("HT protection mode none")}));
  EXPECT_EQ(changes, 2);
}

TEST_F(Dot11Phy, StationLimitations) {
  // The bits in set must be on and those in clear off after one association. The logs column also
  // decides whether the changed callback is expected: a case without lines expects no call.
  struct {
    const char *what;
    std::vector<dot11_bits> caps;
    bool forty_mhz_radio;
    bool short_preamble_radio;
    u32 set, clear;
    u32 protection;
    std::vector<std::string> logs;
  } cases[] = {
      {"an 11b station", {LSTA_SHORT_PREAMBLE, LSTA_HR_DSSS}, false, true,
       DOT11_PHY_NON_ERP_PRESENT | DOT11_PHY_ERP_PROTECTION | DOT11_PHY_NON_HT_PRESENT,
       DOT11_PHY_SHORT_SLOT | DOT11_PHY_BARKER_PREAMBLE, 3,
       {line("Non-ERP entities present"), line("ERP protection activated"), line("Short slot time deactivated"),
        line("OBSS non-HT STAs present"), line("Non-Greenfield HT STAs present"), line("HT protection mode mixed")}},
      {"an 11b station without short preamble", {LSTA_SHORT_SLOT}, false, true,
       DOT11_PHY_BARKER_PREAMBLE | DOT11_PHY_NON_ERP_PRESENT, 0, 3,
       {line("Non-ERP entities present"), line("ERP protection activated"), line("Barker preamble mode enabled"),
        line("OBSS non-HT STAs present"), line("Non-Greenfield HT STAs present"), line("HT protection mode mixed")}},
      {"20 MHz HT station, 40 MHz radio", {LSTA_OFDM, LSTA_SHORT_SLOT, LSTA_HT, LSTA_GREENFIELD}, true, true, 0,
       DOT11_PHY_NON_HT_PRESENT, 2, {line("HT protection mode 20 MHz")}},
      {"20 MHz HT station, 20 MHz radio", {LSTA_OFDM, LSTA_SHORT_SLOT, LSTA_HT, LSTA_GREENFIELD}, false, true, 0,
       DOT11_PHY_NON_HT_PRESENT, 0, {}},
      {"40 MHz HT station without greenfield", {LSTA_OFDM, LSTA_SHORT_SLOT, LSTA_HT, LSTA_40MHZ}, true, true,
       DOT11_PHY_NON_GF_PRESENT, 0, 0, {line("Non-Greenfield HT STAs present")}},
      {"a full station on a radio without short preamble",
       {LSTA_OFDM, LSTA_SHORT_SLOT, LSTA_SHORT_PREAMBLE, LSTA_HT, LSTA_40MHZ, LSTA_GREENFIELD}, true, false,
       DOT11_PHY_BARKER_PREAMBLE, 0, 0, {}},
  };
  // The cases turn on small differences. The 11b station has no short slot time and switches it
  // off; the second station has it but lacks short preamble, so Barker mode comes on instead. A 20
  // MHz HT station leads to mode 2 only when the radio itself runs 40 MHz. In the last case the
  // radio causes Barker mode already at initialization, so the association changes nothing and
  // logs nothing.
  for (const auto &c : cases) {
    struct dot11_phy_mib mib = radio_phy_2g4();
    mib.flags.set(c.forty_mhz_radio ? DOT11_PHY_40MHZ : 0);
    struct dot11_lmac_mib lmac = ht_radio();
    lmac_set(&lmac, LMAC_SHORT_PREAMBLE, c.short_preamble_radio);
    init(mib, lmac);
    // Taken after initialization, so it includes the bits derived from the radio alone. The flags
    // must come back to this value once both stations are gone.
    u32 before = flags();
    changes = 0;
    struct dot11_lsta_mib s;
    memset(&s, 0, sizeof s);
    for (auto b : c.caps)
      lsta_set(&s, b, 1);
    dot11_phy_associate(&box.phy, &s);
    EXPECT_EQ(flags() & c.set, c.set) << c.what;
    EXPECT_EQ(flags() & c.clear, 0u) << c.what;
    EXPECT_EQ(ht_protection(), c.protection) << c.what;
    EXPECT_EQ(lines(), c.logs) << c.what;
    EXPECT_EQ(changes, c.logs.empty() ? 0 : 1) << c.what;
    // Two of them count twice; removing both restores the record.
    dot11_phy_associate(&box.phy, &s);
    dot11_phy_disassociate(&box.phy, &s);
    dot11_phy_disassociate(&box.phy, &s);
    EXPECT_EQ(flags(), before) << c.what;
    // The OR is zero only if all six counters are. The flags alone could hide a leftover, since a
    // 20 MHz station on a 20 MHz radio alters no flag.
    EXPECT_EQ(box.phy.non_short_slot_assoc | box.phy.non_short_pre_assoc | box.phy.non_erp_assoc |
                  box.phy.non_ht_assoc | box.phy.non_ht_gf_assoc | box.phy.non_ht_40_assoc,
              0)
        << c.what;
    dot11_phy_reset(&box.phy);
  }
}

TEST_F(Dot11Phy, RemovingAnUncountedStationAborts) {
  init(radio_phy_2g4(), ht_radio());
  // Only HT is missing, so the non-HT counter is the one that gets taken below zero. In 16 bits 0
  // - 1 gives 65535, which the quoted check refuses. The death test runs in a child process, so
  // the counters here are still zero for the second station, which lacks only short slot time.
  struct dot11_lsta_mib s = station({LSTA_OFDM, LSTA_SHORT_SLOT, LSTA_SHORT_PREAMBLE, LSTA_GREENFIELD, LSTA_40MHZ});
  EXPECT_DEATH(dot11_phy_disassociate(&box.phy, &s), "impl->non_ht_assoc < UINT16_MAX");
  struct dot11_lsta_mib t = station({LSTA_OFDM, LSTA_SHORT_PREAMBLE, LSTA_HT, LSTA_GREENFIELD, LSTA_40MHZ});
  EXPECT_DEATH(dot11_phy_disassociate(&box.phy, &t), "impl->non_short_slot_assoc < UINT16_MAX");
}

std::map<std::string, bytes> obss_frames() {
  std::map<std::string, bytes> out;
  std::istringstream in(capture("/usr/bin/python3 " PV_SOURCE_DIR "/tests/wlan/obss_beacons.py"));
  std::string name, hexed;
  // The script prints pairs of a name and a hex string parted by white space, so the hex itself
  // must hold no blanks. A repeated name keeps the last frame, and a name without hex ends the
  // loop.
  while (in >> name >> hexed)
    out[name] = unhex(hexed);
  return out;
}

// What one received frame does: the observation times it sets (relative to
// the clock, -1: unchanged) and what is derived and logged.
TEST_F(Dot11Phy, OverlappingBeacons) {
  if (!dissect::have_scapy())
    GTEST_FAIL() << "scapy not installed";
  auto frames = obss_frames();
  // The two booleans say which observation the frame counts as, and through it which protection
  // follows: non_erp gives ERP protection, non_ht gives HT mode 1.
  struct {
    const char *name;
    bool non_erp, non_ht;
    std::vector<std::string> logs;
  } cases[] = {
      {"b_only", true, true, {line("ERP protection activated"), line("HT protection mode non-member")}},
      {"non_erp_present", true, false, {line("ERP protection activated")}},
      {"erp_clean_ht", false, false, {}},
      {"obss_non_ht", false, true, {line("HT protection mode non-member")}},
      {"ofdm_in_ext_rates", false, false, {}},
      {"ht_operation_21", false, true, {line("HT protection mode non-member")}},
      {"erp_of_length_2", false, false, {}},
      {"no_elements", true, true, {line("ERP protection activated"), line("HT protection mode non-member")}},
      {"probe_response_11b", false, false, {}},
      {"data", false, false, {line("Discarding frame of type 2")}},
  };
  // Catches a frame or case added on one side only. It has to come first, because frames[c.name]
  // quietly creates an empty frame for an unknown name.
  ASSERT_EQ(frames.size(), ARRAY_SIZE(cases));
  for (const auto &c : cases) {
    init(radio_phy_2g4(), ht_radio());
    changes = 0;
    const bytes &f = frames[c.name];
    // A fresh heap copy of just the frame's size, so that a memory checker can notice a read
    // beyond its end.
    std::vector<u8> exactly(f.begin(), f.end());
    dot11_phy_rx(&box.phy, exactly.data(), exactly.size());
    u32 now = static_cast<u32>(clock_now.sec);
    // The state starts with 500 and the clock stands at 1000, so equality means that this frame
    // set the time.
    EXPECT_EQ(box.phy.last_non_erp == now, c.non_erp) << c.name;
    EXPECT_EQ(box.phy.last_non_ht == now, c.non_ht) << c.name;
    EXPECT_EQ(lines(), c.logs) << c.name;
    bool protecting = c.non_erp || c.non_ht;
    EXPECT_EQ(pending(), protecting) << c.name;
    EXPECT_EQ(changes, protecting ? 1 : 0) << c.name;
    EXPECT_EQ(bool(flags() & DOT11_PHY_ERP_PROTECTION), c.non_erp) << c.name;
    EXPECT_EQ(ht_protection(), c.non_ht ? 1u : 0u) << c.name;
    // The non-ERP and non-HT present bits follow stations only.
    EXPECT_FALSE(flags() & (DOT11_PHY_NON_ERP_PRESENT | DOT11_PHY_NON_HT_PRESENT)) << c.name;
    dot11_phy_reset(&box.phy);
  }
}

// An 11b Beacon turns ERP protection on; the timer then runs every second
// and the protection ends between 30 and 31 seconds later, logged, with the
// timer stopped.
TEST_F(Dot11Phy, ObservationAges) {
  if (!dissect::have_scapy())
    GTEST_FAIL() << "scapy not installed";
  auto frames = obss_frames();
  init(radio_phy_2g4(), ht_radio());
  // The observation is kept in whole seconds: a frame at 1,000,300 ms is noted as second 1000.
  // Thirty seconds are thus reached at 1,030,000 ms, only 29,700 ms after the sighting, which is
  // the lower bound below. The upper bound leaves room for the timer's one-second period.
  advance(300);  // the observation falls inside a second
  u64 seen = now_ms;
  dot11_phy_rx(&box.phy, frames["b_only"].data(), frames["b_only"].size());
  EXPECT_EQ(lines(), (std::vector<std::string>{line("ERP protection activated"),
                                                line("HT protection mode non-member")}));
  EXPECT_EQ(changes, 1);
  u64 off_at = 0;
  // At most 40 seconds of scripted time. If the protection never ends, off_at stays zero and the
  // assertion after the loop fails.
  for (int step = 0; step < 400 && off_at == 0; step++) {
    advance(100);
    // While protection is on a timer must be waiting, or nothing would ever end it.
    EXPECT_TRUE(pending() || !(flags() & DOT11_PHY_ERP_PROTECTION));
    if (!(flags() & DOT11_PHY_ERP_PROTECTION))
      off_at = now_ms;
  }
  ASSERT_NE(off_at, 0u);
  EXPECT_GE(off_at - seen, 29'700u);
  EXPECT_LE(off_at - seen, 31'000u);
  EXPECT_EQ(ht_protection(), 0u);
  EXPECT_EQ(lines(), (std::vector<std::string>{line("ERP protection deactivated"), line("HT protection mode none")}));
  EXPECT_EQ(changes, 2);
  // Five more timer periods: the timer must not come back and the owner must not be called again.
  advance(5000);
  EXPECT_FALSE(pending());
  EXPECT_EQ(timetable_pending(wheel), 0u);
  EXPECT_EQ(changes, 2);
  // A second sighting while the first still counts keeps one timer.
  dot11_phy_rx(&box.phy, frames["b_only"].data(), frames["b_only"].size());
  advance(10'000);
  dot11_phy_rx(&box.phy, frames["obss_non_ht"].data(), frames["obss_non_ht"].size());
  EXPECT_EQ(timetable_pending(wheel), 1u);
  // Reset cancels the running timer through the owner.
  dot11_phy_reset(&box.phy);
  // This is the only cancel of the test. The first timer ended by not being scheduled again,
  // without a call to the stop callback.
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(timetable_pending(wheel), 0u);
}

// The observation times start at half the clock's seconds: recent for a
// state created in the first minute of the clock, long past later.
TEST_F(Dot11Phy, ObservationTimesAtInit) {
  struct dot11_lsta_mib full = station({LSTA_OFDM, LSTA_SHORT_SLOT, LSTA_SHORT_PREAMBLE, LSTA_HT, LSTA_GREENFIELD,
                                        LSTA_40MHZ});
  // Halving drops the fraction, which puts the border between 58 and 59. At 58 the times are 29
  // and the age is 29 seconds, still recent; at 59 they are 29 as well but the age is 30, which no
  // longer counts.
  for (u64 sec : {40, 58, 59, 100}) {
    set_clock(sec * 1000);
    // The clock goes back from 1000 seconds to 40, so the old wheel's time no longer fits. Nothing
    // is waiting on it, as each round ends with a reset.
    timetable_delete(wheel);
    wheel = timetable_new(clock_ms());
    init(radio_phy_2g4(), ht_radio());
    // A station without limitations adds no reason for protection of its own. Associating it makes
    // the state derive its bits, so what shows up comes from the observation times.
    dot11_phy_associate(&box.phy, &full);
    bool recent = sec < 59;
    EXPECT_EQ(bool(flags() & DOT11_PHY_ERP_PROTECTION), recent) << sec;
    EXPECT_EQ(ht_protection(), recent ? 1u : 0u) << sec;
    EXPECT_EQ(pending(), recent) << sec;
    dot11_phy_disassociate(&box.phy, &full);
    dot11_phy_reset(&box.phy);
  }
}

TEST_F(Dot11Phy, DiscardedFrames) {
  init(radio_phy_2g4(), ht_radio());
  bytes probe_req = mgmt_header(DOT11_PROBE_REQ, kBssid, kStation);
  // The zeros read as frame type 0, subtype 0. The 28 octets needed are the 24 of the management
  // header and 4 of fixed fields, so this is one short.
  bytes short_assoc(27, 0);  // an Association Request needs 28
  bytes ctrl = {0xd4, 0x00, 0, 0};
  // At level 0 the short frame passes without a line, while the control frame is still reported.
  log_config.level = 0;
  dot11_phy_rx(&box.phy, short_assoc.data(), short_assoc.size());
  dot11_phy_rx(&box.phy, ctrl.data(), ctrl.size());
  EXPECT_EQ(lines(), (std::vector<std::string>{line("Discarding frame of type 1")})) << "printed at any level";
  log_config.level = 3;
  dot11_phy_rx(&box.phy, short_assoc.data(), short_assoc.size());
  dot11_phy_rx(&box.phy, probe_req.data(), probe_req.size());
  // One octet cannot even hold the two of frame control. The complete Probe Request before it is
  // ignored without a line.
  dot11_phy_rx(&box.phy, probe_req.data(), 1);
  EXPECT_EQ(lines(), (std::vector<std::string>{line("Discarding short MLME frame 27 bytes"),
                                                line("Discarding short MLME frame 1 bytes")}));
  EXPECT_EQ(changes, 0);
  EXPECT_FALSE(pending());
}

}  // namespace
