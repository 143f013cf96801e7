// PHY and protection state.
#include "wlan/phy.h"

#include <cassert>
#include <cstdint>
#include <cstring>

#include "clock.h"
#include "log.h"
#include "wlan/frame.h"
#include "wlan/lmac_mib.h"

// Expands its argument six times, as the six values PHY_MACFMT prints, so pass a plain pointer
// without side effects.
#define PHY_MAC(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]
#define PHY_MACFMT "%02x:%02x:%02x:%02x:%02x:%02x: "

namespace {

// The derived bits that dot11_phy_tune keeps from the state.
constexpr u32 TUNE_KEPT = DOT11_PHY_DERIVED & ~DOT11_PHY_RIFS;
// The indications whose change is logged and announced.
constexpr u32 ANNOUNCED = TUNE_KEPT;

// Reads the cached clock and refreshes it only while both its parts are still zero, so the result
// is as old as the last update made elsewhere.
u32 clock_seconds() {
  if (clock_now.sec == 0 && clock_now.usec == 0)
    clock_update();
  return static_cast<u32>(clock_now.sec);
}

// Unsigned subtraction keeps the age right across a wrap of the 32-bit seconds. A time later than
// now gives a huge age and counts as old, as does an age of exactly DOT11_PHY_OBSS_AGE.
bool recent(u32 now, u32 then) { return now - then < DOT11_PHY_OBSS_AGE; }

u32 ht_protection(u32 flags) { return (flags & DOT11_PHY_HT_PROT_MASK) >> DOT11_PHY_HT_PROT_SHIFT; }

u32 with(u32 flags, u32 bit, bool on) { return on ? (flags | bit) : (flags & ~bit); }

// Barker preamble mode, short slot time and RIFS mode from the counters, the
// capabilities and the HT protection mode already in flags.
u32 apply_slot_rules(const struct dot11_phy *phy, u32 flags) {
  // One associated station without short preamble, or a radio lacking the capability, is enough to
  // force Barker mode; short slot below follows the same pattern inverted.
  flags = with(flags, DOT11_PHY_BARKER_PREAMBLE,
               !(phy->lmac_caps & DOT11_PHY_CAP_SHORT_PREAMBLE) || phy->non_short_pre_assoc != 0);
  flags = with(flags, DOT11_PHY_SHORT_SLOT,
               (phy->lmac_caps & DOT11_PHY_CAP_SHORT_SLOT) && phy->non_short_slot_assoc == 0);
  // The mode is read from flags, not recomputed, so a caller must store a new protection mode
  // before calling. Modes 0 and 2 allow RIFS; 1 and 3 clear it.
  u32 prot = ht_protection(flags);
  flags = with(flags, DOT11_PHY_RIFS, (phy->lmac_caps & DOT11_PHY_CAP_HT_NOT_VHT) && (prot == 0 || prot == 2));
  return flags;
}

// The limitations of a station that the counters follow.
struct station_limits {
  bool non_short_slot, non_short_pre, non_erp, non_ht, non_ht_gf, non_ht_40;
};

// Association and disassociation both derive their counts from this, so the flags read here must
// be the same in the record at both times or the counters drift.
station_limits limits_of(const struct dot11_lsta_mib *sta) {
  bool ofdm = lsta_get(sta, LSTA_OFDM);
  return {
      !lsta_get(sta, LSTA_SHORT_SLOT),
      !lsta_get(sta, LSTA_SHORT_PREAMBLE) && !ofdm,
      !ofdm,
      !lsta_get(sta, LSTA_HT),
      !lsta_get(sta, LSTA_GREENFIELD),
      !lsta_get(sta, LSTA_40MHZ),
  };
}

constexpr bool is_ofdm_rate(u8 rate) {
  // Bit 7 only marks a basic rate and is masked off. Rates are in 500 kbit/s: 0x8c becomes 12,
  // which is 6 Mbit/s and OFDM.
  switch (rate & 0x7f) {
    case 12: case 18: case 24: case 36: case 48: case 72: case 96: case 108:
      return true;
    default:
      return false;
  }
}

void log_changes(const struct dot11_phy *phy, u32 old, u32 now) {
  const u8 *mac = phy->mib.mac;
  u32 diff = old ^ now;
  if (diff & DOT11_PHY_NON_ERP_PRESENT)
    log_msg(1, MOD_LIBWLANMAC, PHY_MACFMT "Non-ERP entities %s", PHY_MAC(mac),
            (now & DOT11_PHY_NON_ERP_PRESENT) ? "present" : "absent");
  if (diff & DOT11_PHY_ERP_PROTECTION)
    log_msg(1, MOD_LIBWLANMAC, PHY_MACFMT "ERP protection %sactivated", PHY_MAC(mac),
            (now & DOT11_PHY_ERP_PROTECTION) ? "" : "de");
  if (diff & DOT11_PHY_BARKER_PREAMBLE)
    log_msg(1, MOD_LIBWLANMAC, PHY_MACFMT "Barker preamble mode %s", PHY_MAC(mac),
            (now & DOT11_PHY_BARKER_PREAMBLE) ? "enabled" : "disabled");
  if (diff & DOT11_PHY_SHORT_SLOT)
    log_msg(1, MOD_LIBWLANMAC, PHY_MACFMT "Short slot time %sactivated", PHY_MAC(mac),
            (now & DOT11_PHY_SHORT_SLOT) ? "" : "de");
  if (diff & DOT11_PHY_NON_HT_PRESENT)
    log_msg(1, MOD_LIBWLANMAC, PHY_MACFMT "OBSS non-HT STAs %s", PHY_MAC(mac),
            (now & DOT11_PHY_NON_HT_PRESENT) ? "present" : "absent");
  if (diff & DOT11_PHY_NON_GF_PRESENT)
    log_msg(1, MOD_LIBWLANMAC, PHY_MACFMT "Non-Greenfield HT STAs %s", PHY_MAC(mac),
            (now & DOT11_PHY_NON_GF_PRESENT) ? "present" : "absent");
  if (diff & DOT11_PHY_HT_PROT_MASK) {
    static constexpr const char *modes[4] = {"none", "non-member", "20 MHz", "mixed"};
    log_msg(1, MOD_LIBWLANMAC, PHY_MACFMT "HT protection mode %s", PHY_MAC(mac), modes[ht_protection(now)]);
  }
}

constexpr struct dot11_edca edca_of(u16 cw_min, u16 cw_max, u16 aifsn, u16 txop) {
  return {be16::of(cw_min), be16::of(cw_max), be16::of(aifsn), be16::of(txop), be16::of(0)};
}

}  // namespace

// Everything not set here stays zero, including the flags and the MAC address, which the caller
// has to fill in.
void dot11_phy_mib_template(struct dot11_phy_mib *mib) {
  memset(mib, 0, sizeof *mib);
  mib->beacon_period.set(100);
  mib->dtim_period = 1;
  mib->edca[DOT11_AC_BE] = edca_of(15, 63, 3, 0);
  mib->edca[DOT11_AC_BK] = edca_of(15, 1023, 7, 0);
  mib->edca[DOT11_AC_VI] = edca_of(7, 15, 1, 94);
  mib->edca[DOT11_AC_VO] = edca_of(3, 7, 1, 47);
}

void dot11_phy_init(struct dot11_phy *phy, const struct dot11_phy_mib *mib, const struct dot11_lmac_mib *lmac,
                    const struct dot11_phy_ops *ops) {
  // The copy is taken before the memset because mib may point into phy itself.
  struct dot11_phy_mib copy = *mib;
  memset(phy, 0, sizeof *phy);
  phy->mib = copy;
  phy->mib.flags.set((copy.flags.get() & ~DOT11_PHY_DERIVED) | DOT11_PHY_SHORT_SLOT);
  phy->ops = *ops;
  u32 now = clock_seconds();
  // Half the clock makes both sightings look old once the clock exceeds about twice
  // DOT11_PHY_OBSS_AGE. With a lower clock they still count as recent at the first update.
  phy->last_non_erp = now / 2;
  phy->last_non_ht = now / 2;
  dot11_phy_tune(phy, &phy->mib, lmac);
  phy->timer.flags = 0;
}

// Replaces the whole record but carries over the indications learned from stations and beacons. A
// null lmac leaves no capabilities, which gives Barker preamble on, short slot off and RIFS off.
// Nothing is logged or announced from here.
void dot11_phy_tune(struct dot11_phy *phy, const struct dot11_phy_mib *mib, const struct dot11_lmac_mib *lmac) {
  struct dot11_phy_mib update = *mib;
  // Must be read before phy->mib is overwritten on the next line.
  u32 kept = phy->mib.flags.get() & TUNE_KEPT;
  phy->mib = update;
  u32 flags = (update.flags.get() & ~TUNE_KEPT) | kept;
  phy->lmac_caps = 0;
  if (lmac) {
    if (lmac_get(lmac, LMAC_SHORT_SLOT))
      phy->lmac_caps |= DOT11_PHY_CAP_SHORT_SLOT;
    if (lmac_get(lmac, LMAC_SHORT_PREAMBLE))
      phy->lmac_caps |= DOT11_PHY_CAP_SHORT_PREAMBLE;
    if (lmac_get(lmac, LMAC_HT) && !lmac_get(lmac, LMAC_VHT))
      phy->lmac_caps |= DOT11_PHY_CAP_HT_NOT_VHT;
  }
  phy->mib.flags.set(apply_slot_rules(phy, flags));
}

// Each limitation adds 0 or 1 to its counter. Call it once per station and pair it with one
// dot11_phy_disassociate.
void dot11_phy_associate(struct dot11_phy *phy, const struct dot11_lsta_mib *sta) {
  station_limits l = limits_of(sta);
  phy->non_short_slot_assoc = static_cast<u16>(phy->non_short_slot_assoc + l.non_short_slot);
  phy->non_short_pre_assoc = static_cast<u16>(phy->non_short_pre_assoc + l.non_short_pre);
  phy->non_erp_assoc = static_cast<u16>(phy->non_erp_assoc + l.non_erp);
  phy->non_ht_assoc = static_cast<u16>(phy->non_ht_assoc + l.non_ht);
  phy->non_ht_gf_assoc = static_cast<u16>(phy->non_ht_gf_assoc + l.non_ht_gf);
  phy->non_ht_40_assoc = static_cast<u16>(phy->non_ht_40_assoc + l.non_ht_40);
  dot11_phy_update(phy, clock_seconds());
}

void dot11_phy_disassociate(struct dot11_phy *phy, const struct dot11_lsta_mib *sta) {
  struct dot11_phy *impl = phy;
  station_limits l = limits_of(sta);
  // A counter that passes below zero counted a station it never saw.
  if (l.non_short_slot) {
    impl->non_short_slot_assoc--;
    // Decrementing a zero u16 gives 65535, which is UINT16_MAX and trips the assertion; builds
    // with NDEBUG wrap silently.
    assert(impl->non_short_slot_assoc < UINT16_MAX);
  }
  if (l.non_short_pre) {
    impl->non_short_pre_assoc--;
    assert(impl->non_short_pre_assoc < UINT16_MAX);
  }
  if (l.non_erp) {
    impl->non_erp_assoc--;
    assert(impl->non_erp_assoc < UINT16_MAX);
  }
  if (l.non_ht) {
    impl->non_ht_assoc--;
    assert(impl->non_ht_assoc < UINT16_MAX);
  }
  if (l.non_ht_gf) {
    impl->non_ht_gf_assoc--;
    assert(impl->non_ht_gf_assoc < UINT16_MAX);
  }
  if (l.non_ht_40) {
    impl->non_ht_40_assoc--;
    assert(impl->non_ht_40_assoc < UINT16_MAX);
  }
  dot11_phy_update(phy, clock_seconds());
}

// Recomputes the derived flags from the station counters and the two last-seen times. Association
// changes, beacons and the timer all end here. ops.timer_start and ops.changed are called without
// a null check, so both must be set.
void dot11_phy_update(struct dot11_phy *phy, u32 now) {
  u32 old = phy->mib.flags.get();
  u32 flags = old;
  bool non_erp = phy->non_erp_assoc != 0;
  bool non_ht = phy->non_ht_assoc != 0;
  flags = with(flags, DOT11_PHY_NON_ERP_PRESENT, non_erp);
  flags = with(flags, DOT11_PHY_NON_HT_PRESENT, non_ht);
  flags = with(flags, DOT11_PHY_NON_GF_PRESENT, phy->non_ht_gf_assoc != 0);
  flags = with(flags, DOT11_PHY_ERP_PROTECTION, recent(now, phy->last_non_erp) || non_erp);
  u32 prot = 0;
  // The strongest condition wins: one associated non-HT station gives mode 3 even if a beacon
  // sighting alone would give 1. Mode 2 also needs our own 40 MHz flag.
  if (non_ht)
    prot = 3;
  else if (recent(now, phy->last_non_ht))
    prot = 1;
  else if (phy->non_ht_40_assoc != 0 && (flags & DOT11_PHY_40MHZ))
    prot = 2;
  flags = (flags & ~DOT11_PHY_HT_PROT_MASK) | (prot << DOT11_PHY_HT_PROT_SHIFT);
  flags = apply_slot_rules(phy, flags);
  // Stored before the callbacks below, so ops.changed sees the new state.
  phy->mib.flags.set(flags);

  // Ageing produces no event of its own, so the timer keeps running while either sighting is
  // recent. Once both are old it is not rearmed, and the pending check prevents a second start.
  if (!timer_ispending(&phy->timer) && (recent(now, phy->last_non_erp) || recent(now, phy->last_non_ht)))
    phy->ops.timer_start(phy, &phy->timer, 1000, dot11_phy_timeout_cb);

  log_changes(phy, old, flags);
  if ((old ^ flags) & ANNOUNCED)
    phy->ops.changed(phy);
}

void dot11_phy_timeout_cb(struct timer *timer) {
  struct dot11_phy *phy = container_of(timer, struct dot11_phy, timer);
  dot11_phy_update(phy, clock_seconds());
}

void dot11_phy_rx(struct dot11_phy *phy, const u8 *frame, size_t length) {
  const u8 *mac = phy->mib.mac;
  if (length < 2) {
    log_msg(3, MOD_LIBWLANMAC, PHY_MACFMT "Discarding short MLME frame %u bytes", PHY_MAC(mac),
            static_cast<unsigned>(length));
    return;
  }
  u16 fc = dot11_fc_of(frame);
  if (!dot11_fc_is_mgmt(fc)) {
    log_always(MOD_LIBWLANMAC, PHY_MACFMT "Discarding frame of type %u", PHY_MAC(mac),
               static_cast<unsigned>(dot11_fc_type(fc) >> 2));
    return;
  }
  if (length < dot11_ie_offset(fc)) {
    log_msg(3, MOD_LIBWLANMAC, PHY_MACFMT "Discarding short MLME frame %u bytes", PHY_MAC(mac),
            static_cast<unsigned>(length));
    return;
  }
  if (dot11_fc_subtype(fc) != DOT11_BEACON)
    return;
  u32 now = clock_seconds();
  constexpr size_t elements = 36;
  // A beacon with no room for even an element header advertises neither OFDM rates nor HT, so it
  // counts as both kinds of sighting.
  if (length < elements + 2) {
    phy->last_non_erp = now;
    phy->last_non_ht = now;
  } else {
    bool erp_capable = false, ht = false;
    const u8 *ie = frame + elements;
    size_t left = length - elements;
    // Stops at an element that runs past the frame: with 5 octets left and a length of 4, 6
    // exceeds 5. What follows is treated as absent.
    while (left >= 2 && static_cast<size_t>(ie[1]) + 2 <= left) {
      u8 id = ie[0], len = ie[1];
      const u8 *body = ie + 2;
      if (id == DOT11_IE_RATES || id == DOT11_IE_EXT_RATES) {
        for (u8 i = 0; i < len; i++)
          erp_capable |= is_ofdm_rate(body[i]);
      } else if (id == DOT11_IE_ERP && len == 1) {
        // Bit 0 of the ERP element is Non-ERP Present, so a neighbour that supports OFDM can still
        // report older stations.
        if (body[0] & 0x01)
          phy->last_non_erp = now;
      } else if (id == DOT11_IE_HT_OPER && len == 22) {
        ht = true;
        if (body[2] & 0x10)
          phy->last_non_ht = now;
      }
      left -= 2u + len;
      ie += 2u + len;
    }
    // Rates such as 0x82, 0x84, 0x8b and 0x96 (1, 2, 5.5 and 11 Mbit/s) contain no OFDM rate,
    // which marks the sender itself as non-ERP.
    if (!erp_capable)
      phy->last_non_erp = now;
    if (!ht)
      phy->last_non_ht = now;
  }
  dot11_phy_update(phy, now);
}

// The timer is embedded in phy, so it is stopped before the memory is cleared. The operations are
// wiped too, so dot11_phy_init must run before further use.
void dot11_phy_reset(struct dot11_phy *phy) {
  if (timer_ispending(&phy->timer) && phy->ops.timer_stop)
    phy->ops.timer_stop(phy, &phy->timer);
  memset(phy, 0, sizeof *phy);
}
