// The nl80211 library: requests of the kernel's "nl80211" generic netlink
// family that take a radio into monitor mode, create and start access-point
// interfaces, install stations and keys and switch channels, the parsers
// that turn its replies and "mlme" events into fixed records, the names of
// its attributes, and the sysfs lookups of a radio's permanent address and
// of its driver.
#pragma once

#include <cstddef>

#include "basetypes.h"
#include "netlink/genl.h"

#include "netlink/nl80211_abi.h"


// A request buffer being filled with attributes. Each put advances length by
// the attribute's aligned size even when it does not fit, so that the final
// length tells whether the buffer was large enough; what does not fit is cut
// (the header only when at least 4 bytes are free).
struct nl80211_writer {
  u8 *buffer;     // request attributes
  u32 capacity;   // size of buffer
  u32 length;     // bytes put so far, including those that did not fit
};

// The size that the writer has reached.
inline u32 nla_size(const struct nl80211_writer *wr) { return wr->length; }
// Put one attribute; the header gives the unpadded length.
void nl80211_put(struct nl80211_writer *wr, u16 type, const void *value, u32 length);
void nl80211_put_u8(struct nl80211_writer *wr, u16 type, u8 value);
void nl80211_put_u16(struct nl80211_writer *wr, u16 type, u16 value);
void nl80211_put_u32(struct nl80211_writer *wr, u16 type, u32 value);
void nl80211_put_flag(struct nl80211_writer *wr, u16 type);
// Open a nest (the type gets the nested flag): the offset of its header, for
// nl80211_nest_end.
u32 nl80211_nest_start(struct nl80211_writer *wr, u16 type);
void nl80211_nest_end(struct nl80211_writer *wr, u32 start);

// Records passed in by the callers.
struct nl80211_chandef {
  u32 width;         // the kernel's channel-width value
  u32 freq;          // MHz
  u32 center_freq1;  // MHz, 0 = absent
  u32 center_freq2;  // MHz, 0 = absent
};

struct nl80211_txpower {
  u32 setting;  // nl80211::TX_POWER_*
  u32 level;    // mBm
};

struct nl80211_txq_params {
  u32 ac;      // the kernel's queue numbering; its low byte is sent
  u8 aifs;     // AIFSN
  u16 cwmin;
  u16 cwmax;
  u16 txop;    // units of 32 microseconds
};

constexpr u32 NL80211_MAX_RATES = 32;
constexpr u32 NL80211_HT_CAPA_SIZE = 26;
constexpr u32 NL80211_VHT_CAPA_SIZE = 12;
constexpr u32 NL80211_HE_CAPA_SIZE = 54;

struct nl80211_sta_params {
  u8 mac[6];
  u16 aid;
  u16 listen_interval;
  u16 capability;                  // capability information
  u8 rates[NL80211_MAX_RATES];     // supported rates
  u8 rates_len;
  u8 qos_info;                     // U-APSD queues bits 0-3, max SP bits 5-6
  u8 qos;                          // non-zero for a QoS/WMM station
  u8 ht_capa[NL80211_HT_CAPA_SIZE];
  u8 ht_capa_len;                  // 0 = none
  u8 vht_capa[NL80211_VHT_CAPA_SIZE];
  u8 vht_capa_len;
  u8 he_capa[NL80211_HE_CAPA_SIZE];
  u8 he_capa_len;
};

constexpr u32 NL80211_MAX_KEY = 32;

// A key to install, or one read back with GET_KEY.
struct nl80211_key {
  u32 cipher;            // suite word: the four wire bytes read little-endian
  u64 seq;               // sequence counter, low 48 bits used
  u8 len;                // key length, at most 32
  u8 key[NL80211_MAX_KEY];
};

// Context of the list parsers. A record passing the filter is stored at
// index count while count is below capacity; count grows for every one.
struct nl80211_reply {
  void *array;
  u32 capacity;
  u32 count;
  s32 filter;  // the interface list's wiphy index to keep, negative for all
};

// One event of the "mlme" group (32 bytes).
struct nl80211_event {
  u32 cmd;
  u32 ifindex;
  u8 mac[6];
  u8 _spare[2];
  u32 width;
  u32 freq;
  u32 center_freq1;
  u32 center_freq2;
};
static_assert(sizeof(nl80211_event) == 32);
static_assert(offsetof(nl80211_event, mac) == 8 && offsetof(nl80211_event, width) == 16);

// One interface of a GET_INTERFACE reply (32 bytes).
struct nl80211_iface {
  u32 iftype;
  u32 ifindex;
  u32 wiphy;
  u32 txpower;  // mBm
  u32 width;
  u32 freq;
  u32 center_freq1;
  u32 center_freq2;
};
static_assert(sizeof(nl80211_iface) == 32);

// Rate-information flags, most significant first.
enum : u16 {
  NL80211_RATE_HT_MCS = 0x8000,
  NL80211_RATE_VHT_MCS = 0x4000,
  NL80211_RATE_HE_MCS = 0x2000,
  NL80211_RATE_HE_DCM = 0x1000,
  NL80211_RATE_HE_GI_SHIFT = 10,   // 2 bits
  NL80211_RATE_HE_GI_MASK = 0x0c00,
  NL80211_RATE_HE_RU_SHIFT = 7,    // 3 bits
  NL80211_RATE_HE_RU_MASK = 0x0380,
  NL80211_RATE_SHORT_GI = 0x0040,
  NL80211_RATE_5MHZ = 0x0020,
  NL80211_RATE_10MHZ = 0x0010,
  NL80211_RATE_40MHZ = 0x0008,
  NL80211_RATE_80MHZ = 0x0004,
  NL80211_RATE_80P80MHZ = 0x0002,
  NL80211_RATE_160MHZ = 0x0001,
};

struct nl80211_rate {
  u32 bitrate;  // bit/s (saturates at the largest 32-bit value)
  u8 mcs;
  u8 nss;       // spatial streams
  u16 flags;    // NL80211_RATE_*
};
static_assert(sizeof(nl80211_rate) == 8);

// Station flags.
enum : u8 {
  NL80211_STA_AUTHORIZED = 0x80,
  NL80211_STA_ASSOCIATED = 0x40,  // either of the two lowest bits of the set mask
  NL80211_STA_SHORT_PREAMBLE = 0x20,
};

struct nl80211_station {
  u8 mac[6];
  struct nl80211_rate rx_rate;
  struct nl80211_rate tx_rate;
  u64 rx_bytes;
  u64 tx_bytes;
  u32 rx_packets;
  u32 tx_packets;
  u32 tx_retries;
  u32 tx_failed;
  u64 rx_duration;
  u64 tx_duration;
  u32 inactive_time;        // ms
  u32 connected_time;       // s
  u32 expected_throughput;
  s8 signal;                // dBm
  s8 signal_avg;            // dBm
  s8 chain_signal[4];
  s8 chain_signal_avg[4];
  u8 flags;                 // NL80211_STA_*
};

// Regulatory rule flags, most significant first.
enum : u16 {
  NL80211_RULE_NO_OFDM = 0x8000,
  NL80211_RULE_NO_CCK = 0x4000,
  NL80211_RULE_NO_INDOOR = 0x2000,
  NL80211_RULE_NO_OUTDOOR = 0x1000,
  NL80211_RULE_DFS = 0x0800,
  NL80211_RULE_PTP_ONLY = 0x0400,
  NL80211_RULE_PTMP_ONLY = 0x0200,
  NL80211_RULE_NO_IR = 0x0100,
  NL80211_RULE_NO_IBSS = 0x0080,
  NL80211_RULE_AUTO_BW = 0x0040,
  NL80211_RULE_IR_CONCURRENT = 0x0020,
  NL80211_RULE_NO_HT40MINUS = 0x0010,
  NL80211_RULE_NO_HT40PLUS = 0x0008,
  NL80211_RULE_NO_80MHZ = 0x0004,
  NL80211_RULE_NO_160MHZ = 0x0002,
};

struct nl80211_reg_rule {
  u32 start_freq;     // kHz
  u32 end_freq;       // kHz
  u32 max_bw;         // kHz
  u32 max_ant_gain;   // mBi
  u32 max_eirp;       // mBm
  u16 flags;          // NL80211_RULE_*
};

// Channel flags: byte 1 and byte 2, most significant first.
enum : u8 {
  NL80211_CHAN_DFS_USABLE = 0x80,
  NL80211_CHAN_DFS_UNAVAILABLE = 0x40,
  NL80211_CHAN_DFS_AVAILABLE = 0x20,
  NL80211_CHAN_DISABLED = 0x10,
  NL80211_CHAN_NO_IR = 0x08,
  NL80211_CHAN_IR_CONCURRENT = 0x04,
  NL80211_CHAN_RADAR = 0x02,
  NL80211_CHAN_INDOOR_ONLY = 0x01,
  NL80211_CHAN2_NO_10MHZ = 0x80,
  NL80211_CHAN2_NO_20MHZ = 0x40,
  NL80211_CHAN2_NO_HT40MINUS = 0x20,
  NL80211_CHAN2_NO_HT40PLUS = 0x10,
  NL80211_CHAN2_NO_80MHZ = 0x08,
  NL80211_CHAN2_NO_160MHZ = 0x04,
};

struct nl80211_channel {
  u32 freq;          // MHz
  u32 max_power;     // mBm
  u32 dfs_time;      // ms in the DFS state
  u32 dfs_cac_time;  // ms
  u8 flags;          // NL80211_CHAN_*
  u8 flags2;         // NL80211_CHAN2_*
};

struct nl80211_bitrate {
  u32 rate;   // 100 kbit/s
  u8 flags;   // bit 7: short preamble on 2.4 GHz
};
constexpr u8 NL80211_BITRATE_SHORT_PREAMBLE = 0x80;

constexpr u32 NL80211_MAX_CHANNELS = 64;
constexpr u32 NL80211_MAX_BITRATES = 12;
constexpr u32 NL80211_MAX_BANDS = 3;

// Band flags.
enum : u8 { NL80211_BAND_HT = 0x80, NL80211_BAND_VHT = 0x40, NL80211_BAND_HE = 0x20 };

struct nl80211_band {
  struct nl80211_channel channels[NL80211_MAX_CHANNELS];
  u8 num_channels;
  struct nl80211_bitrate bitrates[NL80211_MAX_BITRATES];
  u8 num_bitrates;
  u8 ht_mcs_set[16];
  u16 ht_capa;
  u8 ampdu_factor;     // A-MPDU length exponent
  u8 ampdu_density;    // A-MPDU minimum spacing
  u32 vht_capa;
  u8 vht_mcs_set[8];
  u8 he_phy_capa[11];  // HE data of the AP interface type
  u8 he_mac_capa[6];
  u8 he_mcs_set[12];
  u8 he_ppe[25];
  u16 he_6ghz_capa;
  u8 flags;            // NL80211_BAND_*
};

// Wiphy flags: first byte and second byte.
enum : u8 {
  NL80211_WIPHY_AP_UAPSD = 0x80,
  NL80211_WIPHY_SK_TX_STATUS = 0x40,
  NL80211_WIPHY_PER_IF_TXPOWER = 0x20,
  NL80211_WIPHY_STATIC_SMPS = 0x08,
  NL80211_WIPHY_DYNAMIC_SMPS = 0x04,
  NL80211_WIPHY_AP_CHWIDTH_CHANGE = 0x02,
  NL80211_WIPHY_5MHZ = 0x01,
  NL80211_WIPHY2_10MHZ = 0x80,
};

struct nl80211_wiphy {
  u32 wiphy;
  char name[16];
  struct nl80211_band bands[NL80211_MAX_BANDS];  // 2.4 GHz, 5 GHz, 60 GHz
  u8 num_bands;
  u8 coverage_class;
  u8 retry_short;
  u8 retry_long;
  u32 rts_threshold;
  u32 avail_rx_ant;
  u32 avail_tx_ant;
  u32 rx_ant;
  u32 tx_ant;
  u32 max_ap_assoc_sta;
  u8 flags;   // NL80211_WIPHY_*
  u8 flags2;  // NL80211_WIPHY2_*
};

// Handle.
struct genl *nl80211_open(void);
// The same over two connected datagram sockets served by a peer.
struct genl *nl80211_open_peer(int request_fd, int event_fd);
void nl80211_close(struct genl *nl);
const char *nl80211_strerror(const struct genl *nl);
int nl80211_join_group(struct genl *nl, const char *group);
int nl80211_getfd(const struct genl *nl);
int nl80211_recv_event(struct genl *nl, struct nl80211_event *event);

// Requests: 0 (or a count) or -1 with errno.
int nl80211_get_wiphy(struct genl *nl, u32 ifindex, struct nl80211_wiphy *wiphy);
int nl80211_get_interface(struct genl *nl, u32 ifindex, struct nl80211_iface *iface);
int nl80211_list_interfaces(struct genl *nl, u32 wiphy, struct nl80211_iface *array, u32 capacity);
int nl80211_get_reg(struct genl *nl, struct nl80211_reg_rule *rules, u32 capacity, char country[3]);
int nl80211_set_iftype(struct genl *nl, u32 ifindex, u32 iftype, u32 monitor_flags);
int nl80211_set_channel(struct genl *nl, u32 ifindex, const struct nl80211_chandef *chandef);
int nl80211_switch_channel(struct genl *nl, u32 ifindex, const struct nl80211_chandef *chandef,
                           const void *head, size_t head_len, const void *tail, size_t tail_len,
                           const void *csa_head, size_t csa_head_len, const void *csa_tail,
                           size_t csa_tail_len, u16 count_offset, u8 count, bool block_tx);
int nl80211_set_wiphy(struct genl *nl, u32 ifindex, u32 wiphy, const struct nl80211_txpower *txpower);
int nl80211_set_txq_params(struct genl *nl, u32 ifindex, const struct nl80211_txq_params *params);
int nl80211_start_ap(struct genl *nl, u32 ifindex, const void *head, size_t head_len, const void *tail,
                     size_t tail_len, u32 dtim_period, u32 beacon_interval,
                     const struct nl80211_chandef *chandef, u8 smps_mode);
int nl80211_set_beacon(struct genl *nl, u32 ifindex, const void *head, size_t head_len, const void *tail,
                       size_t tail_len);
int nl80211_stop_ap(struct genl *nl, u32 ifindex);
int nl80211_set_bss(struct genl *nl, u32 ifindex, bool short_preamble, bool short_slot, bool cts_prot,
                    u8 ht_protection, bool non_greenfield, bool obss_non_ht, const u8 *basic_rates,
                    u8 num_basic_rates);
int nl80211_new_sta(struct genl *nl, u32 ifindex, const struct nl80211_sta_params *params);
int nl80211_set_sta(struct genl *nl, u32 ifindex, const u8 mac[6], u32 mask, u32 set);
int nl80211_del_sta(struct genl *nl, u32 ifindex, const u8 mac[6]);
int nl80211_get_sta(struct genl *nl, u32 ifindex, const u8 mac[6], struct nl80211_station *station);
int nl80211_new_key(struct genl *nl, u32 ifindex, const u8 *mac, u8 key_idx, const struct nl80211_key *key);
int nl80211_set_key(struct genl *nl, u32 ifindex, const u8 *mac, u8 key_idx);
int nl80211_del_key(struct genl *nl, u32 ifindex, const u8 *mac, u8 key_idx);
int nl80211_get_key(struct genl *nl, u32 ifindex, const u8 *mac, u8 key_idx, struct nl80211_key *key);

// Put the channel definition attributes.
void nl80211_put_chandef(struct nl80211_writer *wr, const struct nl80211_chandef *chandef);
// The kernel's key-cipher selector for a suite word.
u32 nl80211_cipher_selector(u32 suite);

// Reply parsers (genl_parse_fn): 0, or -1 for a bad reply.
int nl80211_parse_interface(u8 cmd, const void *attrs, size_t len, void *event);
int nl80211_parse_features(u8 cmd, const void *attrs, size_t len, void *features);
int nl80211_parse_wiphy(u8 cmd, const void *attrs, size_t len, void *wiphy);
int nl80211_parse_iface_reply(u8 cmd, const void *attrs, size_t len, void *reply);
int nl80211_parse_station(u8 cmd, const void *attrs, size_t len, void *reply);
// Context: struct nl80211_reg_reply.
int nl80211_parse_reg(u8 cmd, const void *attrs, size_t len, void *reply);
int nl80211_parse_key(u8 cmd, const void *attrs, size_t len, void *key);
int nl80211_parse_rate(const void *attrs, size_t len, struct nl80211_rate *rate);
int nl80211_parse_chain_signal(const void *attrs, size_t len, s8 chains[4]);

// The regulatory parser's context: the rule list and the country.
struct nl80211_reg_reply {
  struct nl80211_reply rules;  // over struct nl80211_reg_rule
  char country[3];
};

// Sysfs lookups, under the root set with nl80211_set_sysfs_root ("/sys").
void nl80211_set_sysfs_root(const char *root);
int nl80211_phy_macaddr(u32 ifindex, u8 mac[6]);
int nl80211_detect_driver(const char *wiphy_name, char *module, size_t module_size, char *vendor,
                          size_t vendor_size);
