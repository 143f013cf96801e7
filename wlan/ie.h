// Information elements and the MAC's records: writers that build elements
// from a BSS or station record, updaters that refresh the PHY-dependent
// fields of a beacon template, readers that take a station's (or a radio's)
// capabilities from its elements, the RSN and WPA parsers, capability
// information, and element list helpers.
//
// Writer: (record, output, room) -> the element's full size (header
// included), written only when room holds all of it (room 0 measures); 0
// when the record says the element does not apply; -1 when the record is
// invalid. Reader: (element, record) -> 0, or -1 with the record unchanged
// when the identifier, length or content is not one it takes. Elements
// given to readers and updaters hold 2 + element[1] readable bytes.
#pragma once

#include <cstddef>

#include "basetypes.h"
#include "daemon/catalogue/dot11_records.h"
#include "wlan/frame.h"
#include "wlan/mib.h"

// Element slots of the low MAC; the parser table is indexed by them.
enum dot11_ie_slot : u8 {
  DOT11_SLOT_OTHER = 0,
  DOT11_SLOT_SSID = 1,
  DOT11_SLOT_RATES = 2,
  DOT11_SLOT_DS = 3,
  DOT11_SLOT_TIM = 4,
  DOT11_SLOT_COUNTRY = 5,
  DOT11_SLOT_EDCA = 6,
  DOT11_SLOT_ERP = 7,
  DOT11_SLOT_EXT_RATES = 8,
  DOT11_SLOT_RSN = 9,
  DOT11_SLOT_HT_CAPS = 10,
  DOT11_SLOT_VHT_CAPS = 11,
  DOT11_SLOT_HE_CAPS = 12,
  DOT11_SLOT_EXT_CAPS = 13,
  DOT11_SLOT_QOS_CAPS = 14,
  DOT11_SLOT_HT_OPER = 15,
  DOT11_SLOT_VHT_OPER = 16,
  DOT11_SLOT_HE_OPER = 17,
  DOT11_SLOT_MAX_IDLE = 18,
  DOT11_SLOT_WPA = 19,
  DOT11_SLOT_WMM_PARAM = 20,
  DOT11_SLOT_WMM_INFO = 21,
  DOT11_IE_SLOTS = 22,
};

typedef int (*dot11_ie_writer)(const struct dot11_lmac_mib *mib, u8 *out, size_t room);
typedef void (*dot11_ie_updater)(const struct dot11_phy_mib *phy, u8 *element);
typedef int (*dot11_ie_parser)(const u8 *element, struct dot11_lsta_mib *sta);

constexpr unsigned DOT11_IE_WRITERS = 14;
// The BSS's own elements in the low MAC's template order.
extern const dot11_ie_writer dot11_ie_writers[DOT11_IE_WRITERS];
// Readers of a station's (Re)Association Request, by element slot.
extern const dot11_ie_parser dot11_ie_parsers[DOT11_IE_SLOTS];

// Writers of the BSS's elements.
int dot11_ie_write_ds(const struct dot11_lmac_mib *mib, u8 *out, size_t room);
int dot11_ie_write_tim(const struct dot11_lmac_mib *mib, u8 *out, size_t room);
int dot11_ie_write_country(const struct dot11_lmac_mib *mib, u8 *out, size_t room);
int dot11_ie_write_erp(const struct dot11_lmac_mib *mib, u8 *out, size_t room);
int dot11_ie_write_rates(const struct dot11_lmac_mib *mib, u8 *out, size_t room);
int dot11_ie_write_ext_rates(const struct dot11_lmac_mib *mib, u8 *out, size_t room);
int dot11_ie_write_ht_caps(const struct dot11_lmac_mib *mib, u8 *out, size_t room);
int dot11_ie_write_vht_caps(const struct dot11_lmac_mib *mib, u8 *out, size_t room);
int dot11_ie_write_he_caps(const struct dot11_lmac_mib *mib, u8 *out, size_t room);
int dot11_ie_write_ht_oper(const struct dot11_lmac_mib *mib, u8 *out, size_t room);
int dot11_ie_write_vht_oper(const struct dot11_lmac_mib *mib, u8 *out, size_t room);
int dot11_ie_write_he_oper(const struct dot11_lmac_mib *mib, u8 *out, size_t room);
int dot11_ie_write_edca(const struct dot11_lmac_mib *mib, u8 *out, size_t room);
int dot11_ie_write_wmm_param(const struct dot11_lmac_mib *mib, u8 *out, size_t room);

// The four AC parameter records (BE, BK, VI, VO; 16 bytes) of the EDCA
// Parameter Set and WMM Parameter elements; -1 with "Invalid CWmin/CWmax
// values" when a contention window plus one is not a power of two.
int dot11_ie_fill_ac_params(const struct dot11_edca *edca, u8 out[16]);

// Updaters: rewrite the PHY-dependent fields of a template element in place.
void dot11_ie_update_ds(const struct dot11_phy_mib *phy, u8 *element);
void dot11_ie_update_tim(const struct dot11_phy_mib *phy, u8 *element);
void dot11_ie_update_erp(const struct dot11_phy_mib *phy, u8 *element);
void dot11_ie_update_ht_oper(const struct dot11_phy_mib *phy, u8 *element);
void dot11_ie_update_vht_oper(const struct dot11_phy_mib *phy, u8 *element);
void dot11_ie_update_he_oper(const struct dot11_phy_mib *phy, u8 *element);

// Station writers (a station's capability elements for the driver).
int dot11_ie_write_sta_qos_caps(const struct dot11_lsta_mib *sta, u8 *out, size_t room);
int dot11_ie_write_sta_wmm_info(const struct dot11_lsta_mib *sta, u8 *out, size_t room);
int dot11_ie_write_sta_ht_caps(const struct dot11_lsta_mib *sta, u8 *out, size_t room);
int dot11_ie_write_sta_vht_caps(const struct dot11_lsta_mib *sta, u8 *out, size_t room);
int dot11_ie_write_sta_he_caps(const struct dot11_lsta_mib *sta, u8 *out, size_t room);
// The same without the PPE thresholds, for a receiver with less room.
int dot11_ie_write_sta_he_caps_without_ppe(const struct dot11_lsta_mib *sta, u8 *out, size_t room);

// Station readers (parser table entries and the BSS Max Idle Period reader).
int dot11_ie_read_rates(const u8 *element, struct dot11_lsta_mib *sta);
int dot11_ie_read_rsn(const u8 *element, struct dot11_lsta_mib *sta);
int dot11_ie_read_ht_caps(const u8 *element, struct dot11_lsta_mib *sta);
int dot11_ie_read_vht_caps(const u8 *element, struct dot11_lsta_mib *sta);
int dot11_ie_read_he_caps(const u8 *element, struct dot11_lsta_mib *sta);
int dot11_ie_read_qos_caps(const u8 *element, struct dot11_lsta_mib *sta);
int dot11_ie_read_wmm_info(const u8 *element, struct dot11_lsta_mib *sta);
int dot11_ie_read_idle(const u8 *element, struct dot11_lsta_mib *sta);

// Radio readers: a radio's own capabilities into its BSS record.
int dot11_ie_read_radio_ht_caps(const u8 *element, struct dot11_lmac_mib *mib);
int dot11_ie_read_radio_vht_caps(const u8 *element, struct dot11_lmac_mib *mib);
int dot11_ie_read_radio_he_caps(const u8 *element, struct dot11_lmac_mib *mib);

// Rates of a Supported or Extended Supported Rates element appended to a
// list of at most 12 (selectors 126 and 127 left out, bit 7 kept); flags
// ORed with DOT11_RATES_*. -1 for another element or more than 12 rates.
constexpr u8 DOT11_RATES_HT_SELECTOR = 0x20;
constexpr u8 DOT11_RATES_VHT_SELECTOR = 0x10;
constexpr u8 DOT11_RATES_HR_DSSS = 0x08;
constexpr u8 DOT11_RATES_OFDM = 0x04;
int dot11_ie_parse_rates(const u8 *element, u8 rates[12], u8 *count, u8 *flags);

// HE Capabilities from the HE views (nothing unless HE is implemented),
// with the PPE Thresholds field built from the given entries.
int dot11_ie_make_he_caps(const struct dot11_mib_he_station_config *config,
                          const struct dot11_mib_he_beamforming *bf, const struct dot11_mib_he_phy *phy,
                          const u8 *ppe_thresholds, unsigned ppe_count, u8 *out, size_t room);
// Parse an HE Capabilities element (255/35, length at least 22) into the
// views and PPE entries (at most 32); -1 for anything malformed.
int dot11_ie_parse_he_caps(const u8 *element, struct dot11_mib_he_station_config *config,
                           struct dot11_mib_he_beamforming *bf, struct dot11_mib_he_phy *phy,
                           u8 ppe_thresholds[2 * 32], unsigned *ppe_count);
// Normalise HE views: maps of widths the channel width set does not
// announce become "not supported", fields of absent features are cleared.
void dot11_ie_fix_he_caps(struct dot11_mib_he_station_config *config, struct dot11_mib_he_beamforming *bf,
                          struct dot11_mib_he_phy *phy);
// The PPE Thresholds field of the entries whose stream is 1-8: its size,
// written when room holds it; 0 when there is no such entry.
int mib_config_ppe_thresh(const u8 *ppe_thresholds, unsigned ppe_count, u8 *out, size_t room);

// RSN description of a BSS (RSN and WPA elements of its template).
constexpr u8 DOT11_RSN_PRESENT = 0x80;
constexpr u8 DOT11_RSN_PREAUTH = 0x40;
constexpr u8 DOT11_RSN_SPP_CAPABLE = 0x20;
constexpr u8 DOT11_RSN_SPP_REQUIRED = 0x10;

struct dot11_rsn_config {
  u8 flags;               // DOT11_RSN_*
  u8 replay_counter;      // PTKSA replay counter field (2 bits)
  u8 num_pairwise;        // entries of pairwise (0-4)
  u8 num_akm;             // entries of akm (0-8)
  u32 group_cipher;       // suite word
  u32 pairwise[4];
  u32 akm[8];
};

int dot11_ie_parse_rsn(const u8 *element, struct dot11_rsn_config *config);
int dot11_ie_parse_wpa(const u8 *element, struct dot11_rsn_config *config);
// A station's RSN or WPA element into the requested suites of its
// association record: 0, or the status code to answer with (40 invalid
// element, 44 unsupported RSN version).
int dot11_ie_parse_sta_rsn(const u8 *element, struct dot11_assoc_record *record);

// Capability information.
u16 dot11_ie_ap_capability(const struct dot11_lmac_mib *mib);
u16 dot11_ie_set_short_slot(u16 capability, const struct dot11_phy_mib *phy);
u16 dot11_ie_sta_capability(const struct dot11_lsta_mib *sta);
void dot11_ie_read_capability(u16 capability, struct dot11_lsta_mib *sta);

// BSS Max Idle Period element of a station: 0 when its period is 0, else 5
// (written only when room exceeds 4).
int dot11_ie_write_idle(const struct dot11_lsta_mib *sta, u8 *out, size_t room);

// Channel Switch Announcement settings.
struct dot11_csa_settings {
  u8 count;     // beacon intervals until the switch
  u8 enabled;
};
// Channel Switch Announcement to the PHY record's channel: 5 when enabled
// (written when room holds it), else 0.
int dot11_ie_write_csa(const struct dot11_phy_mib *phy, const struct dot11_csa_settings *settings, u8 *out,
                       size_t room);

// List helpers.
bool dot11_ie_equal(const u8 *a, const u8 *b);
// Concatenate the non-null elements, each cut to the room left; returns the
// full length of all of them (a null buffer only measures).
size_t dot11_ie_copy_list(u8 *buffer, size_t size, const u8 *const *elements, size_t count);
// Stable insertion sort by identifier in place; stops at an element that
// runs past the end and returns the bytes left over (0 when well formed).
size_t dot11_ie_sort(u8 *elements, size_t length);
// Insert a copy of the element before the first element with a larger
// identifier (or at the end of the whole elements); the new length. The
// caller provides the room.
size_t dot11_ie_insert(const u8 *element, u8 *elements, size_t length);
