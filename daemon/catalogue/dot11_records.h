// The 802.11 records that the control protocol carries: the PHY record of a
// radio, the low-MAC BSS and station records, the high-MAC BSS and station
// records and the association record. Multi-byte numbers are big-endian and
// the records travel byte for byte, padding included. Cipher and AKM suites
// are 32-bit suite words: the four selector bytes read as a little-endian
// number (00-0F-AC:4 is 0x04AC0F00), stored in the record big-endian like any
// other 32-bit field.
#pragma once

#include <cstddef>

#include "basetypes.h"
#include "daemon/catalogue/wire.h"

// EDCA parameters of one access category.
struct dot11_edca {
  be16 cw_min;
  be16 cw_max;
  be16 aifsn;
  be16 txop_limit;  // units of 32 us ("burst")
  be16 reserved;
};
static_assert(sizeof(struct dot11_edca) == 10);
static_assert(offsetof(struct dot11_edca, cw_max) == 2);
static_assert(offsetof(struct dot11_edca, aifsn) == 4);
static_assert(offsetof(struct dot11_edca, txop_limit) == 6);

// Access categories in the order of the EDCA arrays.
enum dot11_ac : u8 { DOT11_AC_BE = 0, DOT11_AC_BK = 1, DOT11_AC_VI = 2, DOT11_AC_VO = 3 };

// PHY record of a radio (Get-PHY, Tune-PHY, head of the driver object).
struct dot11_phy_mib {
  u8 mac[6];                   // radio MAC address ("Station ID")
  char manufacturer[32];       // NUL-padded
  char chipset[32];            // NUL-padded driver name
  char country[4];             // two letters, environment (' ', 'I', 'O'), NUL
  be16 rts_threshold;          // octets
  be16 beacon_period;          // TU
  u8 dtim_period;              // beacon intervals
  u8 short_retry_limit;
  u8 long_retry_limit;
  u8 channel;                  // current primary channel
  u8 ht_primary_channel;
  u8 ht_secondary_channel;     // 0: none
  u8 vht_center_channel0;
  u8 vht_center_channel1;      // 0: none
  bes16 tx_power;              // 0.01 dBm
  be32 flags;                  // DOT11_PHY_* below
  be16 vht_flags;              // DOT11_PHY_VHT_* below
  struct dot11_edca edca[4];   // the radio's own EDCA parameters, by dot11_ac
  u8 reserved[2];
};
static_assert(sizeof(struct dot11_phy_mib) == 136);
static_assert(offsetof(struct dot11_phy_mib, manufacturer) == 6);
static_assert(offsetof(struct dot11_phy_mib, chipset) == 38);
static_assert(offsetof(struct dot11_phy_mib, country) == 70);
static_assert(offsetof(struct dot11_phy_mib, rts_threshold) == 74);
static_assert(offsetof(struct dot11_phy_mib, beacon_period) == 76);
static_assert(offsetof(struct dot11_phy_mib, dtim_period) == 78);
static_assert(offsetof(struct dot11_phy_mib, short_retry_limit) == 79);
static_assert(offsetof(struct dot11_phy_mib, long_retry_limit) == 80);
static_assert(offsetof(struct dot11_phy_mib, channel) == 81);
static_assert(offsetof(struct dot11_phy_mib, ht_primary_channel) == 82);
static_assert(offsetof(struct dot11_phy_mib, ht_secondary_channel) == 83);
static_assert(offsetof(struct dot11_phy_mib, vht_center_channel0) == 84);
static_assert(offsetof(struct dot11_phy_mib, vht_center_channel1) == 85);
static_assert(offsetof(struct dot11_phy_mib, tx_power) == 86);
static_assert(offsetof(struct dot11_phy_mib, flags) == 88);
static_assert(offsetof(struct dot11_phy_mib, vht_flags) == 92);
static_assert(offsetof(struct dot11_phy_mib, edca) == 94);
static_assert(offsetof(struct dot11_phy_mib, reserved) == 134);

// Bits of the PHY record's flags word.
constexpr u32 DOT11_PHY_AUTO_TX_POWER = 1u << 31;
constexpr u32 DOT11_PHY_WIDTH_SHIFT = 28;       // 3 bits: 20, 40, 80, 160, 80+80 MHz
constexpr u32 DOT11_PHY_WIDTH_MASK = 7u << 28;
constexpr u32 DOT11_PHY_TYPE_SHIFT = 24;        // 4 bits: dot11PHYType
constexpr u32 DOT11_PHY_TYPE_MASK = 15u << 24;
constexpr u32 DOT11_PHY_HT_PROT_SHIFT = 22;     // 2 bits: HT protection mode
constexpr u32 DOT11_PHY_HT_PROT_MASK = 3u << 22;
constexpr u32 DOT11_PHY_RIFS = 1u << 21;
constexpr u32 DOT11_PHY_LSIG_TXOP = 1u << 20;
constexpr u32 DOT11_PHY_NON_GF_PRESENT = 1u << 19;
constexpr u32 DOT11_PHY_DUAL_CTS = 1u << 18;
constexpr u32 DOT11_PHY_PCO = 1u << 17;
constexpr u32 DOT11_PHY_NON_HT_PRESENT = 1u << 16;
constexpr u32 DOT11_PHY_NON_ERP_PRESENT = 1u << 15;
constexpr u32 DOT11_PHY_ERP_PROTECTION = 1u << 14;
constexpr u32 DOT11_PHY_BARKER_PREAMBLE = 1u << 13;
constexpr u32 DOT11_PHY_STREAMS_SHIFT = 10;     // 3 bits: spatial streams
constexpr u32 DOT11_PHY_STREAMS_MASK = 7u << 10;
constexpr u32 DOT11_PHY_DSSS_OFDM = 1u << 9;
constexpr u32 DOT11_PHY_SHORT_SLOT = 1u << 8;
constexpr u32 DOT11_PHY_40MHZ = 1u << 7;
constexpr u32 DOT11_PHY_GREENFIELD = 1u << 6;
constexpr u32 DOT11_PHY_SGI20 = 1u << 5;
constexpr u32 DOT11_PHY_SGI40 = 1u << 4;
constexpr u32 DOT11_PHY_LDPC = 1u << 3;
constexpr u32 DOT11_PHY_STBC_TX = 1u << 2;
constexpr u32 DOT11_PHY_STBC_RX = 1u << 1;
constexpr u32 DOT11_PHY_BEAMFORMING = 1u << 0;
// The bits that the PHY state derives itself.
constexpr u32 DOT11_PHY_DERIVED = DOT11_PHY_SHORT_SLOT | DOT11_PHY_BARKER_PREAMBLE | DOT11_PHY_ERP_PROTECTION |
                                  DOT11_PHY_NON_ERP_PRESENT | DOT11_PHY_NON_HT_PRESENT |
                                  DOT11_PHY_NON_GF_PRESENT | DOT11_PHY_RIFS | DOT11_PHY_HT_PROT_MASK;

// Bits of the PHY record's VHT flags.
constexpr u16 DOT11_PHY_VHT_SGI80 = 1u << 15;
constexpr u16 DOT11_PHY_VHT_SGI160 = 1u << 14;
constexpr u16 DOT11_PHY_VHT_LDPC = 1u << 13;
constexpr u16 DOT11_PHY_VHT_STBC_TX = 1u << 12;
constexpr u16 DOT11_PHY_VHT_STBC_RX = 1u << 11;

// One regulatory channel triplet of the BSS record.
struct dot11_channel_triplet {
  u8 first_channel;
  u8 num_channels;  // 0 ends the list
  u8 max_power;     // dBm
};
static_assert(sizeof(struct dot11_channel_triplet) == 3);

// Low-MAC BSS record (Get-LMAC, Tune-LMAC): configuration, capabilities and
// running counters of one BSS. Rates are in 500 kbit/s with bit 7 marking a
// basic rate; MCS lists hold one MCS per byte with bit 7 marking a basic one.
struct dot11_lmac_mib {
  u8 bssid[6];
  be16 auth_timeout;               // TU
  be16 assoc_timeout;              // TU
  u8 sta_config;                   // carried into the station-configuration view
  u8 inactivity_multiplier;
  be16 max_idle_period;            // units of 1000 TU
  be16 disassoc_reason;            // of the last Disassociation sent
  be16 deauth_reason;              // of the last Deauthentication sent
  be16 auth_fail_status;
  be16 assoc_fail_status;
  be16 reassoc_fail_status;
  be16 associated;                 // stations associated now
  u8 reserved26[2];
  be32 rx_frames;
  be32 tx_frames;                  // unicast
  be32 tx_group_frames;
  be32 tx_failed;
  be32 tx_retries;
  be64 rx_octets;
  be64 tx_octets;
  be32 group_cipher;               // suite word, valid with the privacy flag
  char country[4];
  u8 rates[12];                    // operational rate set
  u8 num_rates;
  u8 ht_mcs[76];
  u8 reserved161;
  be16 ht_highest_rate;            // Mbit/s
  u8 vht_rx_mcs[8];                // per spatial stream: 0 MCS 0-7, 1 0-8, 2 0-9, 3 none
  be16 vht_rx_highest_rate;        // Mbit/s
  u8 vht_tx_mcs[8];
  be16 vht_tx_highest_rate;        // Mbit/s
  u8 reserved184[2];
  be16 obss_scan_interval;         // seconds
  u8 obss_delay_factor;
  u8 obss_activity_threshold;      // hundredths of a percent
  be16 obss_passive_dwell;         // TU
  be16 obss_active_dwell;          // TU
  be16 obss_passive_total;         // TU
  be16 obss_active_total;          // TU
  u8 bss_flags;                    // DOT11_BSS_* below
  u8 ht_params[2];                 // HT MAC parameters, two option bytes
  u8 phy_options;
  u8 mac_options;
  u8 legacy_options;
  u8 ht_phy;
  u8 ht_tx_mcs;
  u8 vht_params[4];                // byte 3 bit 2: HE
  u8 he_caps[92];
  be16 bss_options;                // high byte: options; bits 4-9: PPE threshold count
  struct dot11_channel_triplet channels[16];
  u8 reserved352[16];
  struct dot11_edca edca[4];       // for the stations of the BSS, by dot11_ac
  u8 ppe_thresholds[64];           // up to 32 two-octet entries
};
static_assert(sizeof(struct dot11_lmac_mib) == 472);
static_assert(offsetof(struct dot11_lmac_mib, auth_timeout) == 6);
static_assert(offsetof(struct dot11_lmac_mib, assoc_timeout) == 8);
static_assert(offsetof(struct dot11_lmac_mib, sta_config) == 10);
static_assert(offsetof(struct dot11_lmac_mib, inactivity_multiplier) == 11);
static_assert(offsetof(struct dot11_lmac_mib, max_idle_period) == 12);
static_assert(offsetof(struct dot11_lmac_mib, disassoc_reason) == 14);
static_assert(offsetof(struct dot11_lmac_mib, deauth_reason) == 16);
static_assert(offsetof(struct dot11_lmac_mib, auth_fail_status) == 18);
static_assert(offsetof(struct dot11_lmac_mib, assoc_fail_status) == 20);
static_assert(offsetof(struct dot11_lmac_mib, reassoc_fail_status) == 22);
static_assert(offsetof(struct dot11_lmac_mib, associated) == 24);
static_assert(offsetof(struct dot11_lmac_mib, rx_frames) == 28);
static_assert(offsetof(struct dot11_lmac_mib, tx_frames) == 32);
static_assert(offsetof(struct dot11_lmac_mib, tx_group_frames) == 36);
static_assert(offsetof(struct dot11_lmac_mib, tx_failed) == 40);
static_assert(offsetof(struct dot11_lmac_mib, tx_retries) == 44);
static_assert(offsetof(struct dot11_lmac_mib, rx_octets) == 48);
static_assert(offsetof(struct dot11_lmac_mib, tx_octets) == 56);
static_assert(offsetof(struct dot11_lmac_mib, group_cipher) == 64);
static_assert(offsetof(struct dot11_lmac_mib, country) == 68);
static_assert(offsetof(struct dot11_lmac_mib, rates) == 72);
static_assert(offsetof(struct dot11_lmac_mib, num_rates) == 84);
static_assert(offsetof(struct dot11_lmac_mib, ht_mcs) == 85);
static_assert(offsetof(struct dot11_lmac_mib, ht_highest_rate) == 162);
static_assert(offsetof(struct dot11_lmac_mib, vht_rx_mcs) == 164);
static_assert(offsetof(struct dot11_lmac_mib, vht_rx_highest_rate) == 172);
static_assert(offsetof(struct dot11_lmac_mib, vht_tx_mcs) == 174);
static_assert(offsetof(struct dot11_lmac_mib, vht_tx_highest_rate) == 182);
static_assert(offsetof(struct dot11_lmac_mib, obss_scan_interval) == 186);
static_assert(offsetof(struct dot11_lmac_mib, obss_delay_factor) == 188);
static_assert(offsetof(struct dot11_lmac_mib, obss_activity_threshold) == 189);
static_assert(offsetof(struct dot11_lmac_mib, obss_passive_dwell) == 190);
static_assert(offsetof(struct dot11_lmac_mib, obss_active_dwell) == 192);
static_assert(offsetof(struct dot11_lmac_mib, obss_passive_total) == 194);
static_assert(offsetof(struct dot11_lmac_mib, obss_active_total) == 196);
static_assert(offsetof(struct dot11_lmac_mib, bss_flags) == 198);
static_assert(offsetof(struct dot11_lmac_mib, ht_params) == 199);
static_assert(offsetof(struct dot11_lmac_mib, phy_options) == 201);
static_assert(offsetof(struct dot11_lmac_mib, mac_options) == 202);
static_assert(offsetof(struct dot11_lmac_mib, legacy_options) == 203);
static_assert(offsetof(struct dot11_lmac_mib, ht_phy) == 204);
static_assert(offsetof(struct dot11_lmac_mib, ht_tx_mcs) == 205);
static_assert(offsetof(struct dot11_lmac_mib, vht_params) == 206);
static_assert(offsetof(struct dot11_lmac_mib, he_caps) == 210);
static_assert(offsetof(struct dot11_lmac_mib, bss_options) == 302);
static_assert(offsetof(struct dot11_lmac_mib, channels) == 304);
static_assert(offsetof(struct dot11_lmac_mib, edca) == 368);
static_assert(offsetof(struct dot11_lmac_mib, ppe_thresholds) == 408);

// Bits of the BSS record's bss_flags.
constexpr u8 DOT11_BSS_PRIVACY = 0x40;
constexpr u8 DOT11_BSS_HT_ONLY = 0x20;
constexpr u8 DOT11_BSS_VHT_ONLY = 0x10;
constexpr u8 DOT11_BSS_SMPS_MASK = 0x03;  // 0 disabled, 1 static, 2 dynamic

// Low-MAC station record (Get-LSTA, Tune-LSTA); the head of the low-MAC
// station object. Bytes 144 to 255 have the layout of bytes 72 to 183 of the
// BSS record.
struct dot11_lsta_mib {
  u8 sta[6];
  u8 bssid[6];
  char ssid[33];                   // NUL-padded
  u8 ssid_len;                     // 0: the BSS's SSID applies
  u8 auth_alg;                     // 0 Open System, 2 Fast BSS Transition
  u8 reserved47;
  be16 aid;                        // 0 while not associated
  be16 auth_timeout;               // TU
  be16 assoc_timeout;              // TU
  be16 listen_interval;
  be16 max_idle_period;            // units of 1000 TU; 0: no liveness check
  be16 check_interval;             // seconds; 0: no inactivity check
  be16 disassoc_reason;
  be16 deauth_reason;
  be16 auth_fail_status;
  be16 assoc_fail_status;
  be16 reassoc_fail_status;
  u8 reserved70[2];
  be32 rx_frames;
  be32 tx_frames;
  be32 tx_group_frames;
  be32 tx_failed;
  be32 tx_retries;
  u8 reserved92[4];
  be64 rx_octets;
  be64 tx_octets;
  be32 last_rx;                    // seconds of the cached clock
  s8 signal;                       // dBm
  u8 reserved117[3];
  be32 rx_rate;                    // bit/s
  be32 last_tx;                    // seconds of the cached clock
  be32 tx_rate;                    // bit/s
  be32 expected_throughput;        // bit/s
  be32 pairwise_cipher;            // suite word
  u8 reserved140[4];
  u8 rates[12];
  u8 num_rates;
  u8 ht_mcs[76];
  u8 reserved233;
  be16 ht_highest_rate;
  u8 vht_rx_mcs[8];
  be16 vht_rx_highest_rate;
  u8 vht_tx_mcs[8];
  be16 vht_tx_highest_rate;
  be32 flags;                      // DOT11_LSTA_* below
  u8 ht_flags[6];
  u8 qos_info[2];
  u8 he_flags;                     // bit 7: HE
  u8 he_caps[163];
};
static_assert(sizeof(struct dot11_lsta_mib) == 432);
static_assert(offsetof(struct dot11_lsta_mib, bssid) == 6);
static_assert(offsetof(struct dot11_lsta_mib, ssid) == 12);
static_assert(offsetof(struct dot11_lsta_mib, ssid_len) == 45);
static_assert(offsetof(struct dot11_lsta_mib, auth_alg) == 46);
static_assert(offsetof(struct dot11_lsta_mib, aid) == 48);
static_assert(offsetof(struct dot11_lsta_mib, auth_timeout) == 50);
static_assert(offsetof(struct dot11_lsta_mib, assoc_timeout) == 52);
static_assert(offsetof(struct dot11_lsta_mib, listen_interval) == 54);
static_assert(offsetof(struct dot11_lsta_mib, max_idle_period) == 56);
static_assert(offsetof(struct dot11_lsta_mib, check_interval) == 58);
static_assert(offsetof(struct dot11_lsta_mib, disassoc_reason) == 60);
static_assert(offsetof(struct dot11_lsta_mib, deauth_reason) == 62);
static_assert(offsetof(struct dot11_lsta_mib, auth_fail_status) == 64);
static_assert(offsetof(struct dot11_lsta_mib, assoc_fail_status) == 66);
static_assert(offsetof(struct dot11_lsta_mib, reassoc_fail_status) == 68);
static_assert(offsetof(struct dot11_lsta_mib, rx_frames) == 72);
static_assert(offsetof(struct dot11_lsta_mib, tx_frames) == 76);
static_assert(offsetof(struct dot11_lsta_mib, tx_group_frames) == 80);
static_assert(offsetof(struct dot11_lsta_mib, tx_failed) == 84);
static_assert(offsetof(struct dot11_lsta_mib, tx_retries) == 88);
static_assert(offsetof(struct dot11_lsta_mib, rx_octets) == 96);
static_assert(offsetof(struct dot11_lsta_mib, tx_octets) == 104);
static_assert(offsetof(struct dot11_lsta_mib, last_rx) == 112);
static_assert(offsetof(struct dot11_lsta_mib, signal) == 116);
static_assert(offsetof(struct dot11_lsta_mib, rx_rate) == 120);
static_assert(offsetof(struct dot11_lsta_mib, last_tx) == 124);
static_assert(offsetof(struct dot11_lsta_mib, tx_rate) == 128);
static_assert(offsetof(struct dot11_lsta_mib, expected_throughput) == 132);
static_assert(offsetof(struct dot11_lsta_mib, pairwise_cipher) == 136);
static_assert(offsetof(struct dot11_lsta_mib, rates) == 144);
static_assert(offsetof(struct dot11_lsta_mib, num_rates) == 156);
static_assert(offsetof(struct dot11_lsta_mib, ht_mcs) == 157);
static_assert(offsetof(struct dot11_lsta_mib, ht_highest_rate) == 234);
static_assert(offsetof(struct dot11_lsta_mib, vht_rx_mcs) == 236);
static_assert(offsetof(struct dot11_lsta_mib, vht_rx_highest_rate) == 244);
static_assert(offsetof(struct dot11_lsta_mib, vht_tx_mcs) == 246);
static_assert(offsetof(struct dot11_lsta_mib, vht_tx_highest_rate) == 254);
static_assert(offsetof(struct dot11_lsta_mib, flags) == 256);
static_assert(offsetof(struct dot11_lsta_mib, ht_flags) == 260);
static_assert(offsetof(struct dot11_lsta_mib, qos_info) == 266);
static_assert(offsetof(struct dot11_lsta_mib, he_flags) == 268);
static_assert(offsetof(struct dot11_lsta_mib, he_caps) == 269);
static_assert(offsetof(struct dot11_lsta_mib, vht_tx_highest_rate) - offsetof(struct dot11_lsta_mib, rates) ==
              offsetof(struct dot11_lmac_mib, vht_tx_highest_rate) - offsetof(struct dot11_lmac_mib, rates));

// Bits of the station record's flags word.
constexpr u32 DOT11_LSTA_SSID_HIDDEN = 1u << 31;
constexpr u32 DOT11_LSTA_RSN = 1u << 30;

// The eleven frame counters of the high-MAC BSS and station records.
struct dot11_hmac_counters {
  be32 rx_fragments;
  be32 rx_frames;
  be32 rx_amsdu_frames;
  be32 rx_amsdu_octets;
  be32 tx_fragments;
  be32 tx_frames;
  be32 tx_broadcast_frames;
  be32 tx_amsdu_frames;
  be32 tx_amsdu_octets;
  be32 rx_duplicate_frames;
  be32 rx_discarded_frames;
};
static_assert(sizeof(struct dot11_hmac_counters) == 44);
static_assert(offsetof(struct dot11_hmac_counters, rx_discarded_frames) == 40);

// The seven cipher error counters of the high-MAC records.
struct dot11_cipher_counters {
  be32 tkip_replays;
  be32 tkip_icv_errors;
  be32 tkip_mic_failures;
  be32 ccmp_replays;
  be32 ccmp_decrypt_errors;
  be32 bip_replays;
  be32 bip_mic_failures;
};
static_assert(sizeof(struct dot11_cipher_counters) == 28);
static_assert(offsetof(struct dot11_cipher_counters, ccmp_replays) == 12);
static_assert(offsetof(struct dot11_cipher_counters, bip_mic_failures) == 24);

// High-MAC BSS record (Get-HMAC, Tune-HMAC).
struct dot11_hmac_mib {
  u8 bssid[6];
  be16 tx_mpdu_limit;              // largest frame of the air side; 0: 65535
  be16 frag_threshold;             // 0: never fragment
  be16 disassoc_reason;            // of the last station disassociated
  u8 reserved12[8];
  be16 associated;
  u8 reserved22[2];
  struct dot11_hmac_counters counters;
  u8 reserved68[4];
  be64 rx_octets;
  be64 tx_octets;
  struct dot11_cipher_counters ciphers;
  be32 group_cipher;               // suite word of the last group key installed
  u8 flags;                        // DOT11_HMAC_* below
  u8 reserved121[7];
};
static_assert(sizeof(struct dot11_hmac_mib) == 128);
static_assert(offsetof(struct dot11_hmac_mib, tx_mpdu_limit) == 6);
static_assert(offsetof(struct dot11_hmac_mib, frag_threshold) == 8);
static_assert(offsetof(struct dot11_hmac_mib, disassoc_reason) == 10);
static_assert(offsetof(struct dot11_hmac_mib, associated) == 20);
static_assert(offsetof(struct dot11_hmac_mib, counters) == 24);
static_assert(offsetof(struct dot11_hmac_mib, rx_octets) == 72);
static_assert(offsetof(struct dot11_hmac_mib, tx_octets) == 80);
static_assert(offsetof(struct dot11_hmac_mib, ciphers) == 88);
static_assert(offsetof(struct dot11_hmac_mib, group_cipher) == 116);
static_assert(offsetof(struct dot11_hmac_mib, flags) == 120);

// Flags of the high-MAC BSS record.
constexpr u8 DOT11_HMAC_AP = 0x80;
constexpr u8 DOT11_HMAC_QOS = 0x20;
constexpr u8 DOT11_HMAC_RSN = 0x10;
constexpr u8 DOT11_HMAC_AMSDU = 0x08;
constexpr u8 DOT11_HMAC_SPP_CAPABLE = 0x02;
constexpr u8 DOT11_HMAC_SPP_REQUIRED = 0x01;

// High-MAC station record (Get-HSTA, input of association).
struct dot11_hsta_mib {
  u8 sta[6];                       // a group address for the multicast pseudo-station
  u8 bssid[6];
  be16 disassoc_reason;
  u8 reserved14[10];
  struct dot11_hmac_counters counters;
  struct dot11_cipher_counters ciphers;
  be64 rx_octets;
  be64 tx_octets;
  be32 last_rx;                    // seconds of the cached clock
  be32 last_tx;                    // seconds of the cached clock
  be32 pairwise_cipher;            // suite word, 0: none
  be32 group_cipher;               // suite word (multicast pseudo-station)
  u8 flags;                        // DOT11_HSTA_* below
  u8 reserved129[7];
};
static_assert(sizeof(struct dot11_hsta_mib) == 136);
static_assert(offsetof(struct dot11_hsta_mib, bssid) == 6);
static_assert(offsetof(struct dot11_hsta_mib, disassoc_reason) == 12);
static_assert(offsetof(struct dot11_hsta_mib, counters) == 24);
static_assert(offsetof(struct dot11_hsta_mib, ciphers) == 68);
static_assert(offsetof(struct dot11_hsta_mib, rx_octets) == 96);
static_assert(offsetof(struct dot11_hsta_mib, tx_octets) == 104);
static_assert(offsetof(struct dot11_hsta_mib, last_rx) == 112);
static_assert(offsetof(struct dot11_hsta_mib, last_tx) == 116);
static_assert(offsetof(struct dot11_hsta_mib, pairwise_cipher) == 120);
static_assert(offsetof(struct dot11_hsta_mib, group_cipher) == 124);
static_assert(offsetof(struct dot11_hsta_mib, flags) == 128);

// Flags of the high-MAC station record.
constexpr u8 DOT11_HSTA_HT = 0x80;
constexpr u8 DOT11_HSTA_QOS = 0x40;
constexpr u8 DOT11_HSTA_PROTECTED = 0x20;
constexpr u8 DOT11_HSTA_AMSDU = 0x10;
constexpr u8 DOT11_HSTA_AMSDU_7935 = 0x08;
constexpr u8 DOT11_HSTA_SPP_CAPABLE = 0x04;
constexpr u8 DOT11_HSTA_SPP_REQUIRED = 0x02;

// Association record: the body of Associate after the node index and the
// flow id. The authenticator keeps one at the head of each station record;
// the daemon reads the three requested suites and the flags.
struct dot11_assoc_record {
  u8 sta[6];
  u8 dot11BSSID[6];                        // the authenticator address
  be16 dot11DisassociateReason;            // only cleared
  be16 dot11DeauthenticateReason;
  be16 dot11AuthenticateFailStatus;
  be16 dot11AssociateFailStatus;
  be16 dot11ReassociateFailStatus;
  u8 auth_alg;                             // 0 Open System, 2 FT
  u8 reserved23;
  be32 dot11RSNAAuthenticationSuiteRequested;
  be32 dot11RSNAPairwiseCipherRequested;
  be32 dot11RSNAGroupCipherRequested;
  be32 dot11RSNAAuthenticationSuiteSelected;
  be32 dot11RSNAPairwiseCipherSelected;
  be32 dot11RSNAGroupCipherSelected;
  be32 dot11RSNAStatsTKIPRemoteMICFailures;
  be32 dot11RSNA4WayHandshakeFailures;
  u8 dot11RSNAPMKIDUsed[16];
  u8 flags;                                // DOT11_ASSOC_* below
  u8 reserved73[3];
};
static_assert(sizeof(struct dot11_assoc_record) == 76);
static_assert(offsetof(struct dot11_assoc_record, dot11BSSID) == 6);
static_assert(offsetof(struct dot11_assoc_record, dot11DisassociateReason) == 12);
static_assert(offsetof(struct dot11_assoc_record, dot11DeauthenticateReason) == 14);
static_assert(offsetof(struct dot11_assoc_record, dot11AuthenticateFailStatus) == 16);
static_assert(offsetof(struct dot11_assoc_record, dot11AssociateFailStatus) == 18);
static_assert(offsetof(struct dot11_assoc_record, dot11ReassociateFailStatus) == 20);
static_assert(offsetof(struct dot11_assoc_record, auth_alg) == 22);
static_assert(offsetof(struct dot11_assoc_record, dot11RSNAAuthenticationSuiteRequested) == 24);
static_assert(offsetof(struct dot11_assoc_record, dot11RSNAPairwiseCipherRequested) == 28);
static_assert(offsetof(struct dot11_assoc_record, dot11RSNAGroupCipherRequested) == 32);
static_assert(offsetof(struct dot11_assoc_record, dot11RSNAAuthenticationSuiteSelected) == 36);
static_assert(offsetof(struct dot11_assoc_record, dot11RSNAPairwiseCipherSelected) == 40);
static_assert(offsetof(struct dot11_assoc_record, dot11RSNAGroupCipherSelected) == 44);
static_assert(offsetof(struct dot11_assoc_record, dot11RSNAStatsTKIPRemoteMICFailures) == 48);
static_assert(offsetof(struct dot11_assoc_record, dot11RSNA4WayHandshakeFailures) == 52);
static_assert(offsetof(struct dot11_assoc_record, dot11RSNAPMKIDUsed) == 56);
static_assert(offsetof(struct dot11_assoc_record, flags) == 72);

// Flags of the association record.
constexpr u8 DOT11_ASSOC_PMKSA_CACHED = 0x80;
constexpr u8 DOT11_ASSOC_PROTECTED = 0x40;
constexpr u8 DOT11_ASSOC_QOS = 0x20;
constexpr u8 DOT11_ASSOC_HT = 0x10;
constexpr u8 DOT11_ASSOC_AMSDU_7935 = 0x08;
constexpr u8 DOT11_ASSOC_SPP_CAPABLE = 0x04;
constexpr u8 DOT11_ASSOC_SPP_REQUIRED = 0x02;
