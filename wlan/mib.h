// MIB views of the MAC's records: plain records modelled on the IEEE 802.11
// MIB (station configuration, HE station configuration, HE beamforming, HE
// PHY) with every option a flag and every parameter a plain number, the
// converters between them and the PHY, BSS and station records, the channel
// ordering of PHY records, and the station statistics record.
//
// A caller zeroes a view before filling it. Getters take their sources in
// the order radio (PHY), BSS (LMAC, then HMAC), station (LSTA, then HSTA);
// each writes the fields its source carries over what an earlier one wrote,
// flags included (a station without an option clears the BSS's flag). A
// null source is skipped.
#pragma once

#include <cstddef>

#include "basetypes.h"
#include "daemon/catalogue/dot11_records.h"

// Option flags of the station configuration view.
enum dot11_mib_option : u32 {
  DOT11_MIB_SSID_HIDDEN = 1u << 0,
  DOT11_MIB_SPECTRUM_MGMT = 1u << 1,
  DOT11_MIB_MULTI_DOMAIN = 1u << 2,
  DOT11_MIB_HT_ONLY = 1u << 3,
  DOT11_MIB_VHT_ONLY = 1u << 4,
  DOT11_MIB_HR_DSSS = 1u << 5,
  DOT11_MIB_OFDM = 1u << 6,
  DOT11_MIB_ERP = 1u << 7,
  DOT11_MIB_HT = 1u << 8,
  DOT11_MIB_VHT = 1u << 9,
  DOT11_MIB_HE = 1u << 10,
  DOT11_MIB_RADIO_MEASUREMENT = 1u << 11,
  DOT11_MIB_QOS = 1u << 12,
  DOT11_MIB_WMM = 1u << 13,
  DOT11_MIB_DELAYED_BA = 1u << 14,
  DOT11_MIB_IMMEDIATE_BA = 1u << 15,
  DOT11_MIB_APSD = 1u << 16,
  DOT11_MIB_UAPSD = 1u << 17,
  DOT11_MIB_QACK = 1u << 18,
  DOT11_MIB_RSNA = 1u << 19,
  DOT11_MIB_POWER_CAPABILITY = 1u << 20,
  DOT11_MIB_NEIGHBOR_REPORT = 1u << 21,
};

// Station configuration view.
struct dot11_mib_station_config {
  u8 dot11StationID[6];                     // radio MAC, BSSID or station MAC
  u16 dot11AuthenticationResponseTimeOut;   // TU
  u16 dot11AssociationResponseTimeOut;      // TU
  u16 dot11BSSMaxIdlePeriod;                // units of 1000 TU
  u16 dot11DisassociateReason;
  u16 dot11DeauthenticateReason;
  u16 dot11AuthenticateFailStatus;
  u16 dot11AssociateFailStatus;
  u16 dot11ReassociateFailStatus;
  u16 dot11BeaconPeriod;                    // TU
  u8 dot11DTIMPeriod;
  u8 bss_config;                            // the BSS record's byte 10, carried as it is
  u16 dot11AssociationID;
  u8 dot11OperationalRateSet[12];           // 500 kbit/s, bit 7 basic
  u8 num_rates;                             // 0-12
  char dot11CountryString[4];               // as in the PHY record
  u8 dot11DesiredSSID[32];
  u8 ssid_len;                              // 0-32
  u32 options;                              // DOT11_MIB_* flags
};

// HE station configuration view: HE MAC capabilities and operation.
struct dot11_mib_he_station_config {
  u8 implemented;                  // HE supported
  u8 htc_he;
  u8 twt_requester;
  u8 twt_responder;
  u8 all_ack;
  u8 trs;
  u8 bsr;
  u8 broadcast_twt;
  u8 ba_bitmap_32;
  u8 mu_cascading;
  u8 ack_enabled_aggregation;
  u8 om_control;
  u8 ofdma_ra;
  u8 amsdu_fragmentation;
  u8 flexible_twt_schedule;
  u8 rx_control_frame_multibss;
  u8 bsrp_bqrp_ampdu_aggregation;
  u8 bqr;
  u8 psr_responder;
  u8 ndp_feedback_report;
  u8 ops;
  u8 amsdu_not_under_ba;
  u8 subchannel_selective_tx;
  u8 ul_2x996_ru;
  u8 om_control_ul_mu_disable_rx;
  u8 he_vht_trigger_rx;
  u8 partial_bss_color;
  u8 cohosted_bss;
  u16 txop_rts_threshold;          // 10 bits
  u8 twt_operation;                // 0 disabled, 1 optional, 2 required
  u8 link_adaptation;              // 2 bits
  u8 multi_tid_rx;                 // 3 bits, printed plus one
  u8 multi_tid_tx;                 // 3 bits, printed plus one
  u8 dyn_frag_level;               // 2 bits
  u8 min_frag_size;                // 0 no limit, 1 128, 2 256, 3 512 octets
  u8 max_frag_msdus;               // exponent, 7: no restriction
  u8 ampdu_exp_ext;                // 2 bits
  u8 trigger_mac_padding;          // 0, 8, 16 us
  // HE MCS maps, one value per spatial stream: 0 MCS 0-7, 1 MCS 0-9,
  // 2 MCS 0-11, 3 not supported.
  u8 rx_mcs_80[8];
  u8 tx_mcs_80[8];
  u8 rx_mcs_160[8];
  u8 tx_mcs_160[8];
  u8 rx_mcs_8080[8];
  u8 tx_mcs_8080[8];
};

// HE beamforming view.
struct dot11_mib_he_beamforming {
  u8 su_beamformee;
  u8 su_beamformer;
  u8 mu_beamformer;
  u8 bfee_sts_80;                  // beamformee STS up to 80 MHz (4 bits)
  u8 bfee_sts_160;                 // above 80 MHz
  u8 sounding_80;                  // number of sounding dimensions up to 80 MHz
  u8 sounding_160;                 // above 80 MHz
  u8 ng16_su_feedback;
  u8 ng16_mu_feedback;
  u8 codebook_42_su_feedback;
  u8 codebook_75_mu_feedback;
  u8 triggered_su_feedback;
  u8 triggered_mu_feedback;
  u8 triggered_cqi_feedback;
  u8 nontriggered_cqi_feedback;
  u8 max_nc;                       // 4 bits, printed plus one
};

// HE PHY view.
struct dot11_mib_he_phy {
  u8 channel_width_set;            // 7 bits
  u8 punctured_preamble_rx;        // 4 bits
  u8 device_class;
  u8 ldpc_payload;
  u8 su_ppdu_1x_ltf_08gi;
  u8 ndp_4x_ltf_32gi;
  u8 doppler_rx;
  u8 doppler_tx;
  u8 full_bw_ul_mu_mimo;
  u8 partial_bw_ul_mu_mimo;
  u8 rx_partial_bw_su_20mhz;
  u8 partial_bw_er;
  u8 partial_bw_dl_mu_mimo;
  u8 psr_sr;
  u8 power_boost_factor;
  u8 su_mu_ppdu_4x_ltf_08gi;
  u8 er_su_ppdu_4x_ltf_08gi;
  u8 mhz20_in_40_2g4;
  u8 mhz20_in_160;
  u8 mhz80_in_160;
  u8 er_su_ppdu_1x_ltf_08gi;
  u8 midamble_2x_1x_ltf;
  u8 longer_16_sigb;
  u8 rx_1024qam_lt242;
  u8 tx_1024qam_lt242;
  u8 rx_full_bw_su_compressed_sigb;
  u8 rx_full_bw_su_noncompressed_sigb;
  u8 punctured_sounding;
  u8 stbc_tx_80;                   // STBC transmit up to 80 MHz
  u8 stbc_rx_80;
  u8 stbc_tx_160;                  // above 80 MHz
  u8 stbc_rx_160;
  u8 midamble_max_nsts;            // 2 bits
  u8 dcm_tx_constellation;         // 0 none, 1 BPSK, 2 QPSK, 3 16-QAM
  u8 dcm_tx_nss;                   // 0: one stream, 1: two
  u8 dcm_rx_constellation;
  u8 dcm_rx_nss;
  u8 dcm_max_ru;                   // 2 bits
};

// Channel width set bits of the HE PHY view.
constexpr u8 DOT11_HE_WIDTH_160 = 0x04;   // 160 MHz in the 5 GHz band
constexpr u8 DOT11_HE_WIDTH_8080 = 0x08;  // 160/80+80 MHz in the 5 GHz band

// Statistics of a station (the driver's reading) or their running totals.
// Host order; lives only inside a process.
struct dot11_stats {
  u16 associated;            // stations associated (BSS totals)
  u32 rx_fragments;
  u64 rx_octets;
  u32 rx_frames;
  u32 rx_amsdu_frames;
  u32 rx_amsdu_octets;
  u32 tx_fragments;
  u64 tx_octets;
  u32 tx_frames;
  u32 tx_broadcast_frames;
  u32 rx_duplicate_frames;
  u32 tx_amsdu_frames;
  u32 tx_amsdu_octets;
  u32 tx_failed;
  u32 tx_retries;
  u32 rx_discarded_frames;
  u32 last_rx;               // seconds of the cached clock
  s8 signal;                 // dBm
  u32 rx_rate;               // bit/s
  u32 last_tx;               // seconds of the cached clock
  u32 tx_rate;               // bit/s
  u32 expected_throughput;   // bit/s
};
static_assert(sizeof(struct dot11_stats) == 96);
static_assert(offsetof(struct dot11_stats, rx_fragments) == 4);
static_assert(offsetof(struct dot11_stats, rx_octets) == 8);
static_assert(offsetof(struct dot11_stats, rx_frames) == 16);
static_assert(offsetof(struct dot11_stats, tx_fragments) == 28);
static_assert(offsetof(struct dot11_stats, tx_octets) == 32);
static_assert(offsetof(struct dot11_stats, tx_frames) == 40);
static_assert(offsetof(struct dot11_stats, rx_discarded_frames) == 68);
static_assert(offsetof(struct dot11_stats, last_rx) == 72);
static_assert(offsetof(struct dot11_stats, signal) == 76);
static_assert(offsetof(struct dot11_stats, rx_rate) == 80);
static_assert(offsetof(struct dot11_stats, last_tx) == 84);
static_assert(offsetof(struct dot11_stats, tx_rate) == 88);
static_assert(offsetof(struct dot11_stats, expected_throughput) == 92);

void mib_get_station_config(struct dot11_mib_station_config *view, const struct dot11_phy_mib *phy,
                            const struct dot11_lmac_mib *lmac, const struct dot11_hmac_mib *hmac,
                            const struct dot11_lsta_mib *lsta, const struct dot11_hsta_mib *hsta);
void mib_get_he_station_config(struct dot11_mib_he_station_config *view, const struct dot11_lmac_mib *lmac,
                               const struct dot11_lsta_mib *lsta);
void mib_get_he_beamforming(struct dot11_mib_he_beamforming *view, const struct dot11_lmac_mib *lmac,
                            const struct dot11_lsta_mib *lsta);
void mib_get_he_phy(struct dot11_mib_he_phy *view, const struct dot11_lmac_mib *lmac,
                    const struct dot11_lsta_mib *lsta);

// Write the given views back into a station record, inverting the getters:
// from the station configuration the station ID, timeouts, max idle period,
// reason and status codes, AID, rates, SSID and the option flags the record
// keeps; every field of the HE views; and at most 32 PPE threshold entries
// (two octets each, as in the record) with their count, unless count is 0.
void mib_set_station(struct dot11_lsta_mib *lsta, const struct dot11_mib_station_config *config,
                     const struct dot11_mib_he_station_config *he_config,
                     const struct dot11_mib_he_beamforming *he_bf, const struct dot11_mib_he_phy *he_phy,
                     const u8 *ppe_thresholds, unsigned ppe_count);

// The same for a BSS record (a radio's own HE capabilities): every field of
// the HE views and the PPE threshold entries with their count.
void mib_set_bss(struct dot11_lmac_mib *lmac, const struct dot11_mib_he_station_config *he_config,
                 const struct dot11_mib_he_beamforming *he_bf, const struct dot11_mib_he_phy *he_phy,
                 const u8 *ppe_thresholds, unsigned ppe_count);

// The PPE threshold entries of a record (pointer to the table) and their count.
const u8 *mib_ppe_thresholds(const struct dot11_lmac_mib *lmac, const struct dot11_lsta_mib *lsta,
                             unsigned *count);

// Order two PHY records by channel settings only: the first non-zero
// difference a - b of channel, HT primary and secondary channel, the 40 MHz
// operation bit and the two VHT centre indices; 0 when equal.
int mib_caps_compare(const struct dot11_phy_mib *a, const struct dot11_phy_mib *b);

// total += delta for every counter; each time becomes the later of the two.
void dot11_stats_add(struct dot11_stats *total, const struct dot11_stats *delta);
// current -= previous for every counter; each time becomes the later of the two.
void dot11_stats_sub(struct dot11_stats *current, const struct dot11_stats *previous);
