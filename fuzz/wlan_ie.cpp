// Element code on arbitrary element lists: every element of the input goes
// through the station readers of the parser table, the radio readers, the
// RSN, WPA and HE parsers and the updaters, against a BSS record and a
// station record built as a driver and the low MAC build them; then every
// writer runs on the records the readers changed, and the list helpers and
// the formatter run on the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "wlan/frame.h"
#include "wlan/ie.h"
#include "wlan/lmac_mib.h"
#include "wlan/mib.h"
#include "wlan/phy.h"
#include "wlan/print.h"

namespace {

struct dot11_lmac_mib bss() {
  struct dot11_lmac_mib m;
  dot11_lmac_mib_template(&m);
  const u8 mac[6] = {0x02, 0, 0x5e, 0, 0, 1};
  memcpy(m.bssid, mac, 6);
  memcpy(m.country, "DE ", 4);
  const u8 rates[12] = {0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x98, 0x24, 0x30, 0x48, 0x60, 0x6c};
  memcpy(m.rates, rates, 12);
  m.num_rates = 12;
  for (auto b : {LMAC_HT, LMAC_ERP, LMAC_OFDM, LMAC_HR_DSSS, LMAC_QOS, LMAC_WMM, LMAC_VHT, LMAC_HE,
                 LMAC_MULTI_DOMAIN, LMAC_SHORT_SLOT, LMAC_SHORT_PREAMBLE, LMAC_40MHZ})
    lmac_set(&m, b, 1);
  m.channels[0] = {36, 4, 23};
  return m;
}

struct dot11_phy_mib phy() {
  struct dot11_phy_mib p;
  dot11_phy_mib_template(&p);
  p.channel = 36;
  p.ht_primary_channel = 36;
  p.ht_secondary_channel = 40;
  p.flags.set(DOT11_PHY_40MHZ | 2u << DOT11_PHY_WIDTH_SHIFT);
  return p;
}

// The slot a station reader takes an element in.
int slot_of(const u8 *ie) {
  switch (ie[0]) {
    case DOT11_IE_RATES: return DOT11_SLOT_RATES;
    case DOT11_IE_EXT_RATES: return DOT11_SLOT_EXT_RATES;
    case DOT11_IE_RSN: return DOT11_SLOT_RSN;
    case DOT11_IE_HT_CAPS: return DOT11_SLOT_HT_CAPS;
    case DOT11_IE_VHT_CAPS: return DOT11_SLOT_VHT_CAPS;
    case DOT11_IE_QOS_CAPS: return DOT11_SLOT_QOS_CAPS;
    case DOT11_IE_EXTENSION: return DOT11_SLOT_HE_CAPS;
    case DOT11_IE_VENDOR: return ie[1] >= 4 && ie[5] == 1 ? DOT11_SLOT_WPA : DOT11_SLOT_WMM_INFO;
    default: return DOT11_SLOT_OTHER;
  }
}

template <typename Record>
void write_all(int (*const *writers)(const Record *, u8 *, size_t), size_t n, const Record *r) {
  u8 out[300];
  for (size_t i = 0; i < n; i++) {
    int size = writers[i](r, nullptr, 0);
    if (size > 0 && static_cast<size_t>(size) <= sizeof out) {
      // Exactly the room it asks for, on the heap.
      std::vector<u8> exact(static_cast<size_t>(size));
      writers[i](r, exact.data(), exact.size());
      writers[i](r, out, sizeof out);
      if (out[1] + 2 != size)
        __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const struct dot11_lmac_mib base = bss();
  static const struct dot11_phy_mib radio = phy();
  struct dot11_lmac_mib m = base;
  struct dot11_lsta_mib s;
  memset(&s, 0, sizeof s);
  memcpy(s.bssid, m.bssid, 6);
  s.auth_timeout = m.auth_timeout;
  s.assoc_timeout = m.assoc_timeout;
  s.max_idle_period = m.max_idle_period;
  struct dot11_rsn_config rsn;
  memset(&rsn, 0, sizeof rsn);

  std::vector<u8> list(data, data + size);
  size_t pos = 0;
  for (int n = 0; n < 256 && size - pos >= 2 && data[pos + 1] + 2u <= size - pos; n++) {
    // Each element alone in a buffer of exactly its size.
    std::vector<u8> e(data + pos, data + pos + 2 + data[pos + 1]);
    dot11_ie_parser p = dot11_ie_parsers[slot_of(e.data())];
    if (p)
      p(e.data(), &s);
    dot11_ie_read_idle(e.data(), &s);
    dot11_ie_read_radio_ht_caps(e.data(), &m);
    dot11_ie_read_radio_vht_caps(e.data(), &m);
    dot11_ie_read_radio_he_caps(e.data(), &m);
    dot11_ie_parse_rsn(e.data(), &rsn);
    dot11_ie_parse_wpa(e.data(), &rsn);
    struct dot11_assoc_record rec;
    memset(&rec, 0, sizeof rec);
    dot11_ie_parse_sta_rsn(e.data(), &rec);
    u8 rates[12];
    u8 count = 0, flags = 0;
    dot11_ie_parse_rates(e.data(), rates, &count, &flags);
    for (auto u : {dot11_ie_update_ds, dot11_ie_update_tim, dot11_ie_update_erp, dot11_ie_update_ht_oper,
                   dot11_ie_update_vht_oper, dot11_ie_update_he_oper})
      u(&radio, e.data());
    char text[96];
    dot11_print_ie(e.data(), text, sizeof text);
    dot11_print_ie(e.data(), text, 7);
    pos += 2u + data[pos + 1];
  }
  dot11_ie_read_capability(static_cast<u16>(size * 0x9e37), &s);

  // The writers on the changed records.
  write_all(dot11_ie_writers, DOT11_IE_WRITERS, &m);
  static int (*const station_writers[])(const struct dot11_lsta_mib *, u8 *, size_t) = {
      dot11_ie_write_sta_qos_caps, dot11_ie_write_sta_wmm_info, dot11_ie_write_sta_ht_caps,
      dot11_ie_write_sta_vht_caps, dot11_ie_write_sta_he_caps, dot11_ie_write_idle};
  write_all(station_writers, sizeof station_writers / sizeof station_writers[0], &s);
  dot11_ie_sta_capability(&s);
  dot11_ie_ap_capability(&m);
  struct dot11_mib_station_config view;
  memset(&view, 0, sizeof view);
  mib_get_station_config(&view, &radio, &m, nullptr, &s, nullptr);
  mib_set_station(&s, &view, nullptr, nullptr, nullptr, nullptr, 0);

  // List helpers and the formatter on the whole input.
  dot11_ie_validate(list.data(), list.size());
  dot11_ie_find(list.data(), list.size(), DOT11_IE_VENDOR, DOT11_VENDOR_WPA);
  dot11_ie_find(list.data(), list.size(), DOT11_IE_EXTENSION, DOT11_IE_EXT_HE_CAPS);
  char text[256];
  dot11_print_ies(list.data(), list.size(), true, text, sizeof text);
  dot11_print_ies(list.data(), list.size(), false, text, 13);
  std::vector<u8> sorted = list;
  size_t left = dot11_ie_sort(sorted.data(), sorted.size());
  if (left > sorted.size())
    __builtin_trap();
  if (size >= 2 && data[1] + 2u <= size) {
    // The first element inserted into the rest.
    size_t first = 2u + data[1];
    std::vector<u8> grown(size + first);
    memcpy(grown.data(), data + first, size - first);
    if (dot11_ie_insert(data, grown.data(), size - first) != size)
      __builtin_trap();
  }
  const u8 *all[2] = {size >= 2 && data[1] + 2u <= size ? data : nullptr, nullptr};
  u8 small[5];
  dot11_ie_copy_list(small, sizeof small, all, 2);
  return 0;
}
