// The library's nl80211 numbers and attribute names against the kernel's
// own header.
#include <gtest/gtest.h>
#include <linux/nl80211.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "netlink/nl80211_abi.h"

// The library's own numbers are the kernel's.
static_assert(u32(nl80211::CMD_GET_WIPHY) == u32(NL80211_CMD_GET_WIPHY));
// Each check runs while this test is compiled, so a number that disagrees with the header stops
// the build instead of failing a test run. The casts bring both sides to one unsigned type, so the
// comparison does not mix two unrelated enum types. An installed header too old to know one of the
// kernel names stops the build as well.
static_assert(u32(nl80211::CMD_SET_WIPHY) == u32(NL80211_CMD_SET_WIPHY));
static_assert(u32(nl80211::CMD_NEW_WIPHY) == u32(NL80211_CMD_NEW_WIPHY));
static_assert(u32(nl80211::CMD_GET_INTERFACE) == u32(NL80211_CMD_GET_INTERFACE));
static_assert(u32(nl80211::CMD_SET_INTERFACE) == u32(NL80211_CMD_SET_INTERFACE));
static_assert(u32(nl80211::CMD_NEW_INTERFACE) == u32(NL80211_CMD_NEW_INTERFACE));
static_assert(u32(nl80211::CMD_GET_KEY) == u32(NL80211_CMD_GET_KEY));
static_assert(u32(nl80211::CMD_SET_KEY) == u32(NL80211_CMD_SET_KEY));
static_assert(u32(nl80211::CMD_NEW_KEY) == u32(NL80211_CMD_NEW_KEY));
static_assert(u32(nl80211::CMD_DEL_KEY) == u32(NL80211_CMD_DEL_KEY));
static_assert(u32(nl80211::CMD_SET_BEACON) == u32(NL80211_CMD_SET_BEACON));
static_assert(u32(nl80211::CMD_START_AP) == u32(NL80211_CMD_START_AP));
static_assert(u32(nl80211::CMD_STOP_AP) == u32(NL80211_CMD_STOP_AP));
static_assert(u32(nl80211::CMD_GET_STATION) == u32(NL80211_CMD_GET_STATION));
static_assert(u32(nl80211::CMD_SET_STATION) == u32(NL80211_CMD_SET_STATION));
static_assert(u32(nl80211::CMD_NEW_STATION) == u32(NL80211_CMD_NEW_STATION));
static_assert(u32(nl80211::CMD_DEL_STATION) == u32(NL80211_CMD_DEL_STATION));
static_assert(u32(nl80211::CMD_SET_BSS) == u32(NL80211_CMD_SET_BSS));
static_assert(u32(nl80211::CMD_GET_REG) == u32(NL80211_CMD_GET_REG));
static_assert(u32(nl80211::CMD_MICHAEL_MIC_FAILURE) == u32(NL80211_CMD_MICHAEL_MIC_FAILURE));
static_assert(u32(nl80211::CMD_SET_CHANNEL) == u32(NL80211_CMD_SET_CHANNEL));
static_assert(u32(nl80211::CMD_GET_PROTOCOL_FEATURES) == u32(NL80211_CMD_GET_PROTOCOL_FEATURES));
static_assert(u32(nl80211::CMD_CH_SWITCH_NOTIFY) == u32(NL80211_CMD_CH_SWITCH_NOTIFY));
static_assert(u32(nl80211::CMD_CHANNEL_SWITCH) == u32(NL80211_CMD_CHANNEL_SWITCH));
// Attributes are numbered apart from commands, so equal values across the two groups are no
// conflict: CMD_GET_WIPHY and ATTR_WIPHY are both 1. A wrong value here would still build a
// well-formed message, but the kernel would read the payload as some other attribute.
static_assert(u32(nl80211::ATTR_WIPHY) == u32(NL80211_ATTR_WIPHY));
static_assert(u32(nl80211::ATTR_WIPHY_NAME) == u32(NL80211_ATTR_WIPHY_NAME));
static_assert(u32(nl80211::ATTR_IFINDEX) == u32(NL80211_ATTR_IFINDEX));
static_assert(u32(nl80211::ATTR_IFTYPE) == u32(NL80211_ATTR_IFTYPE));
static_assert(u32(nl80211::ATTR_MAC) == u32(NL80211_ATTR_MAC));
static_assert(u32(nl80211::ATTR_KEY_DATA) == u32(NL80211_ATTR_KEY_DATA));
static_assert(u32(nl80211::ATTR_KEY_IDX) == u32(NL80211_ATTR_KEY_IDX));
static_assert(u32(nl80211::ATTR_KEY_CIPHER) == u32(NL80211_ATTR_KEY_CIPHER));
static_assert(u32(nl80211::ATTR_KEY_SEQ) == u32(NL80211_ATTR_KEY_SEQ));
static_assert(u32(nl80211::ATTR_KEY_DEFAULT) == u32(NL80211_ATTR_KEY_DEFAULT));
static_assert(u32(nl80211::ATTR_BEACON_INTERVAL) == u32(NL80211_ATTR_BEACON_INTERVAL));
static_assert(u32(nl80211::ATTR_DTIM_PERIOD) == u32(NL80211_ATTR_DTIM_PERIOD));
static_assert(u32(nl80211::ATTR_BEACON_HEAD) == u32(NL80211_ATTR_BEACON_HEAD));
static_assert(u32(nl80211::ATTR_BEACON_TAIL) == u32(NL80211_ATTR_BEACON_TAIL));
static_assert(u32(nl80211::ATTR_STA_AID) == u32(NL80211_ATTR_STA_AID));
static_assert(u32(nl80211::ATTR_STA_LISTEN_INTERVAL) == u32(NL80211_ATTR_STA_LISTEN_INTERVAL));
static_assert(u32(nl80211::ATTR_STA_SUPPORTED_RATES) == u32(NL80211_ATTR_STA_SUPPORTED_RATES));
static_assert(u32(nl80211::ATTR_STA_INFO) == u32(NL80211_ATTR_STA_INFO));
static_assert(u32(nl80211::ATTR_WIPHY_BANDS) == u32(NL80211_ATTR_WIPHY_BANDS));
static_assert(u32(nl80211::ATTR_MNTR_FLAGS) == u32(NL80211_ATTR_MNTR_FLAGS));
static_assert(u32(nl80211::ATTR_BSS_CTS_PROT) == u32(NL80211_ATTR_BSS_CTS_PROT));
static_assert(u32(nl80211::ATTR_BSS_SHORT_PREAMBLE) == u32(NL80211_ATTR_BSS_SHORT_PREAMBLE));
static_assert(u32(nl80211::ATTR_BSS_SHORT_SLOT_TIME) == u32(NL80211_ATTR_BSS_SHORT_SLOT_TIME));
static_assert(u32(nl80211::ATTR_HT_CAPABILITY) == u32(NL80211_ATTR_HT_CAPABILITY));
static_assert(u32(nl80211::ATTR_REG_ALPHA2) == u32(NL80211_ATTR_REG_ALPHA2));
static_assert(u32(nl80211::ATTR_REG_RULES) == u32(NL80211_ATTR_REG_RULES));
static_assert(u32(nl80211::ATTR_BSS_BASIC_RATES) == u32(NL80211_ATTR_BSS_BASIC_RATES));
static_assert(u32(nl80211::ATTR_WIPHY_TXQ_PARAMS) == u32(NL80211_ATTR_WIPHY_TXQ_PARAMS));
static_assert(u32(nl80211::ATTR_WIPHY_FREQ) == u32(NL80211_ATTR_WIPHY_FREQ));
static_assert(u32(nl80211::ATTR_WIPHY_RETRY_SHORT) == u32(NL80211_ATTR_WIPHY_RETRY_SHORT));
static_assert(u32(nl80211::ATTR_WIPHY_RETRY_LONG) == u32(NL80211_ATTR_WIPHY_RETRY_LONG));
static_assert(u32(nl80211::ATTR_WIPHY_RTS_THRESHOLD) == u32(NL80211_ATTR_WIPHY_RTS_THRESHOLD));
static_assert(u32(nl80211::ATTR_STA_FLAGS2) == u32(NL80211_ATTR_STA_FLAGS2));
static_assert(u32(nl80211::ATTR_WIPHY_COVERAGE_CLASS) == u32(NL80211_ATTR_WIPHY_COVERAGE_CLASS));
static_assert(u32(nl80211::ATTR_WIPHY_TX_POWER_SETTING) == u32(NL80211_ATTR_WIPHY_TX_POWER_SETTING));
static_assert(u32(nl80211::ATTR_WIPHY_TX_POWER_LEVEL) == u32(NL80211_ATTR_WIPHY_TX_POWER_LEVEL));
static_assert(u32(nl80211::ATTR_WIPHY_ANTENNA_TX) == u32(NL80211_ATTR_WIPHY_ANTENNA_TX));
static_assert(u32(nl80211::ATTR_WIPHY_ANTENNA_RX) == u32(NL80211_ATTR_WIPHY_ANTENNA_RX));
static_assert(u32(nl80211::ATTR_BSS_HT_OPMODE) == u32(NL80211_ATTR_BSS_HT_OPMODE));
static_assert(u32(nl80211::ATTR_KEY_DEFAULT_TYPES) == u32(NL80211_ATTR_KEY_DEFAULT_TYPES));
static_assert(u32(nl80211::ATTR_WIPHY_ANTENNA_AVAIL_TX) == u32(NL80211_ATTR_WIPHY_ANTENNA_AVAIL_TX));
static_assert(u32(nl80211::ATTR_WIPHY_ANTENNA_AVAIL_RX) == u32(NL80211_ATTR_WIPHY_ANTENNA_AVAIL_RX));
static_assert(u32(nl80211::ATTR_STA_WME) == u32(NL80211_ATTR_STA_WME));
static_assert(u32(nl80211::ATTR_SUPPORT_AP_UAPSD) == u32(NL80211_ATTR_SUPPORT_AP_UAPSD));
static_assert(u32(nl80211::ATTR_FEATURE_FLAGS) == u32(NL80211_ATTR_FEATURE_FLAGS));
static_assert(u32(nl80211::ATTR_VHT_CAPABILITY) == u32(NL80211_ATTR_VHT_CAPABILITY));
static_assert(u32(nl80211::ATTR_CHANNEL_WIDTH) == u32(NL80211_ATTR_CHANNEL_WIDTH));
static_assert(u32(nl80211::ATTR_CENTER_FREQ1) == u32(NL80211_ATTR_CENTER_FREQ1));
static_assert(u32(nl80211::ATTR_CENTER_FREQ2) == u32(NL80211_ATTR_CENTER_FREQ2));
static_assert(u32(nl80211::ATTR_STA_CAPABILITY) == u32(NL80211_ATTR_STA_CAPABILITY));
static_assert(u32(nl80211::ATTR_PROTOCOL_FEATURES) == u32(NL80211_ATTR_PROTOCOL_FEATURES));
static_assert(u32(nl80211::ATTR_SPLIT_WIPHY_DUMP) == u32(NL80211_ATTR_SPLIT_WIPHY_DUMP));
static_assert(u32(nl80211::ATTR_CH_SWITCH_COUNT) == u32(NL80211_ATTR_CH_SWITCH_COUNT));
static_assert(u32(nl80211::ATTR_CH_SWITCH_BLOCK_TX) == u32(NL80211_ATTR_CH_SWITCH_BLOCK_TX));
static_assert(u32(nl80211::ATTR_CSA_IES) == u32(NL80211_ATTR_CSA_IES));
static_assert(u32(nl80211::ATTR_CNTDWN_OFFS_BEACON) == u32(NL80211_ATTR_CNTDWN_OFFS_BEACON));
static_assert(u32(nl80211::ATTR_SUPPORT_5_MHZ) == u32(NL80211_ATTR_SUPPORT_5_MHZ));
static_assert(u32(nl80211::ATTR_SUPPORT_10_MHZ) == u32(NL80211_ATTR_SUPPORT_10_MHZ));
static_assert(u32(nl80211::ATTR_MAX_AP_ASSOC_STA) == u32(NL80211_ATTR_MAX_AP_ASSOC_STA));
static_assert(u32(nl80211::ATTR_SMPS_MODE) == u32(NL80211_ATTR_SMPS_MODE));
static_assert(u32(nl80211::ATTR_HE_CAPABILITY) == u32(NL80211_ATTR_HE_CAPABILITY));
static_assert(u32(nl80211::ATTR_COLOR_CHANGE_ELEMS) == u32(NL80211_ATTR_COLOR_CHANGE_ELEMS));
// These number the attributes nested in one band entry of ATTR_WIPHY_BANDS. Numbering starts again
// at each nesting level, so BAND_ATTR_FREQS and FREQ_ATTR_FREQ are both 1, and a number means
// something only together with the nest it was found in.
static_assert(u32(nl80211::BAND_ATTR_FREQS) == u32(NL80211_BAND_ATTR_FREQS));
static_assert(u32(nl80211::BAND_ATTR_RATES) == u32(NL80211_BAND_ATTR_RATES));
static_assert(u32(nl80211::BAND_ATTR_HT_MCS_SET) == u32(NL80211_BAND_ATTR_HT_MCS_SET));
static_assert(u32(nl80211::BAND_ATTR_HT_CAPA) == u32(NL80211_BAND_ATTR_HT_CAPA));
static_assert(u32(nl80211::BAND_ATTR_HT_AMPDU_FACTOR) == u32(NL80211_BAND_ATTR_HT_AMPDU_FACTOR));
static_assert(u32(nl80211::BAND_ATTR_HT_AMPDU_DENSITY) == u32(NL80211_BAND_ATTR_HT_AMPDU_DENSITY));
static_assert(u32(nl80211::BAND_ATTR_VHT_MCS_SET) == u32(NL80211_BAND_ATTR_VHT_MCS_SET));
static_assert(u32(nl80211::BAND_ATTR_VHT_CAPA) == u32(NL80211_BAND_ATTR_VHT_CAPA));
static_assert(u32(nl80211::BAND_ATTR_IFTYPE_DATA) == u32(NL80211_BAND_ATTR_IFTYPE_DATA));
// The library shortens the prefix here: its FREQ_ATTR_ stands against the kernel's
// NL80211_FREQUENCY_ATTR_. These attributes describe one channel inside BAND_ATTR_FREQS.
static_assert(u32(nl80211::FREQ_ATTR_FREQ) == u32(NL80211_FREQUENCY_ATTR_FREQ));
static_assert(u32(nl80211::FREQ_ATTR_DISABLED) == u32(NL80211_FREQUENCY_ATTR_DISABLED));
static_assert(u32(nl80211::FREQ_ATTR_NO_IR) == u32(NL80211_FREQUENCY_ATTR_NO_IR));
static_assert(u32(nl80211::FREQ_ATTR_RADAR) == u32(NL80211_FREQUENCY_ATTR_RADAR));
static_assert(u32(nl80211::FREQ_ATTR_MAX_TX_POWER) == u32(NL80211_FREQUENCY_ATTR_MAX_TX_POWER));
static_assert(u32(nl80211::FREQ_ATTR_DFS_STATE) == u32(NL80211_FREQUENCY_ATTR_DFS_STATE));
static_assert(u32(nl80211::FREQ_ATTR_DFS_TIME) == u32(NL80211_FREQUENCY_ATTR_DFS_TIME));
static_assert(u32(nl80211::FREQ_ATTR_NO_HT40_MINUS) == u32(NL80211_FREQUENCY_ATTR_NO_HT40_MINUS));
static_assert(u32(nl80211::FREQ_ATTR_NO_HT40_PLUS) == u32(NL80211_FREQUENCY_ATTR_NO_HT40_PLUS));
static_assert(u32(nl80211::FREQ_ATTR_NO_80MHZ) == u32(NL80211_FREQUENCY_ATTR_NO_80MHZ));
static_assert(u32(nl80211::FREQ_ATTR_NO_160MHZ) == u32(NL80211_FREQUENCY_ATTR_NO_160MHZ));
static_assert(u32(nl80211::FREQ_ATTR_DFS_CAC_TIME) == u32(NL80211_FREQUENCY_ATTR_DFS_CAC_TIME));
static_assert(u32(nl80211::FREQ_ATTR_INDOOR_ONLY) == u32(NL80211_FREQUENCY_ATTR_INDOOR_ONLY));
static_assert(u32(nl80211::FREQ_ATTR_IR_CONCURRENT) == u32(NL80211_FREQUENCY_ATTR_IR_CONCURRENT));
static_assert(u32(nl80211::FREQ_ATTR_NO_20MHZ) == u32(NL80211_FREQUENCY_ATTR_NO_20MHZ));
static_assert(u32(nl80211::FREQ_ATTR_NO_10MHZ) == u32(NL80211_FREQUENCY_ATTR_NO_10MHZ));
// Attributes of one entry inside BAND_ATTR_RATES.
static_assert(u32(nl80211::BITRATE_ATTR_RATE) == u32(NL80211_BITRATE_ATTR_RATE));
static_assert(u32(nl80211::BITRATE_ATTR_2GHZ_SHORTPREAMBLE) == u32(NL80211_BITRATE_ATTR_2GHZ_SHORTPREAMBLE));
// Attributes of one entry inside BAND_ATTR_IFTYPE_DATA, one level deeper than the band attributes
// above.
static_assert(u32(nl80211::BAND_IFTYPE_ATTR_IFTYPES) == u32(NL80211_BAND_IFTYPE_ATTR_IFTYPES));
static_assert(u32(nl80211::BAND_IFTYPE_ATTR_HE_CAP_MAC) == u32(NL80211_BAND_IFTYPE_ATTR_HE_CAP_MAC));
static_assert(u32(nl80211::BAND_IFTYPE_ATTR_HE_CAP_PHY) == u32(NL80211_BAND_IFTYPE_ATTR_HE_CAP_PHY));
static_assert(u32(nl80211::BAND_IFTYPE_ATTR_HE_CAP_MCS_SET) == u32(NL80211_BAND_IFTYPE_ATTR_HE_CAP_MCS_SET));
static_assert(u32(nl80211::BAND_IFTYPE_ATTR_HE_CAP_PPE) == u32(NL80211_BAND_IFTYPE_ATTR_HE_CAP_PPE));
static_assert(u32(nl80211::BAND_IFTYPE_ATTR_HE_6GHZ_CAPA) == u32(NL80211_BAND_IFTYPE_ATTR_HE_6GHZ_CAPA));
// Attributes nested in ATTR_STA_INFO. The byte counters exist twice, as RX_BYTES and TX_BYTES with
// 32 bits and further down as RX_BYTES64 and TX_BYTES64 with 64 bits, each under its own number,
// so mixing up a pair would read a payload of the wrong width.
static_assert(u32(nl80211::STA_INFO_INACTIVE_TIME) == u32(NL80211_STA_INFO_INACTIVE_TIME));
static_assert(u32(nl80211::STA_INFO_RX_BYTES) == u32(NL80211_STA_INFO_RX_BYTES));
static_assert(u32(nl80211::STA_INFO_TX_BYTES) == u32(NL80211_STA_INFO_TX_BYTES));
static_assert(u32(nl80211::STA_INFO_SIGNAL) == u32(NL80211_STA_INFO_SIGNAL));
static_assert(u32(nl80211::STA_INFO_TX_BITRATE) == u32(NL80211_STA_INFO_TX_BITRATE));
static_assert(u32(nl80211::STA_INFO_RX_PACKETS) == u32(NL80211_STA_INFO_RX_PACKETS));
static_assert(u32(nl80211::STA_INFO_TX_PACKETS) == u32(NL80211_STA_INFO_TX_PACKETS));
static_assert(u32(nl80211::STA_INFO_TX_RETRIES) == u32(NL80211_STA_INFO_TX_RETRIES));
static_assert(u32(nl80211::STA_INFO_TX_FAILED) == u32(NL80211_STA_INFO_TX_FAILED));
static_assert(u32(nl80211::STA_INFO_SIGNAL_AVG) == u32(NL80211_STA_INFO_SIGNAL_AVG));
static_assert(u32(nl80211::STA_INFO_RX_BITRATE) == u32(NL80211_STA_INFO_RX_BITRATE));
static_assert(u32(nl80211::STA_INFO_CONNECTED_TIME) == u32(NL80211_STA_INFO_CONNECTED_TIME));
static_assert(u32(nl80211::STA_INFO_STA_FLAGS) == u32(NL80211_STA_INFO_STA_FLAGS));
static_assert(u32(nl80211::STA_INFO_RX_BYTES64) == u32(NL80211_STA_INFO_RX_BYTES64));
static_assert(u32(nl80211::STA_INFO_TX_BYTES64) == u32(NL80211_STA_INFO_TX_BYTES64));
static_assert(u32(nl80211::STA_INFO_CHAIN_SIGNAL) == u32(NL80211_STA_INFO_CHAIN_SIGNAL));
static_assert(u32(nl80211::STA_INFO_CHAIN_SIGNAL_AVG) == u32(NL80211_STA_INFO_CHAIN_SIGNAL_AVG));
static_assert(u32(nl80211::STA_INFO_EXPECTED_THROUGHPUT) == u32(NL80211_STA_INFO_EXPECTED_THROUGHPUT));
static_assert(u32(nl80211::STA_INFO_RX_DURATION) == u32(NL80211_STA_INFO_RX_DURATION));
static_assert(u32(nl80211::STA_INFO_TX_DURATION) == u32(NL80211_STA_INFO_TX_DURATION));
// Attributes nested in STA_INFO_TX_BITRATE and STA_INFO_RX_BITRATE. RATE_INFO_BITRATE carries 16
// bits and RATE_INFO_BITRATE32 carries 32, so these two must not be swapped either.
static_assert(u32(nl80211::RATE_INFO_BITRATE) == u32(NL80211_RATE_INFO_BITRATE));
static_assert(u32(nl80211::RATE_INFO_MCS) == u32(NL80211_RATE_INFO_MCS));
static_assert(u32(nl80211::RATE_INFO_40_MHZ_WIDTH) == u32(NL80211_RATE_INFO_40_MHZ_WIDTH));
static_assert(u32(nl80211::RATE_INFO_SHORT_GI) == u32(NL80211_RATE_INFO_SHORT_GI));
static_assert(u32(nl80211::RATE_INFO_BITRATE32) == u32(NL80211_RATE_INFO_BITRATE32));
static_assert(u32(nl80211::RATE_INFO_VHT_MCS) == u32(NL80211_RATE_INFO_VHT_MCS));
static_assert(u32(nl80211::RATE_INFO_VHT_NSS) == u32(NL80211_RATE_INFO_VHT_NSS));
static_assert(u32(nl80211::RATE_INFO_80_MHZ_WIDTH) == u32(NL80211_RATE_INFO_80_MHZ_WIDTH));
static_assert(u32(nl80211::RATE_INFO_80P80_MHZ_WIDTH) == u32(NL80211_RATE_INFO_80P80_MHZ_WIDTH));
static_assert(u32(nl80211::RATE_INFO_160_MHZ_WIDTH) == u32(NL80211_RATE_INFO_160_MHZ_WIDTH));
static_assert(u32(nl80211::RATE_INFO_10_MHZ_WIDTH) == u32(NL80211_RATE_INFO_10_MHZ_WIDTH));
static_assert(u32(nl80211::RATE_INFO_5_MHZ_WIDTH) == u32(NL80211_RATE_INFO_5_MHZ_WIDTH));
static_assert(u32(nl80211::RATE_INFO_HE_MCS) == u32(NL80211_RATE_INFO_HE_MCS));
static_assert(u32(nl80211::RATE_INFO_HE_NSS) == u32(NL80211_RATE_INFO_HE_NSS));
static_assert(u32(nl80211::RATE_INFO_HE_GI) == u32(NL80211_RATE_INFO_HE_GI));
static_assert(u32(nl80211::RATE_INFO_HE_DCM) == u32(NL80211_RATE_INFO_HE_DCM));
static_assert(u32(nl80211::RATE_INFO_HE_RU_ALLOC) == u32(NL80211_RATE_INFO_HE_RU_ALLOC));
// The kernel names the members of a regulatory rule with the plain NL80211_ATTR_ prefix, though
// they belong to an enum of their own and are nested in ATTR_REG_RULES. The library drops ATTR_
// from them, so they can't be taken for top-level attributes.
static_assert(u32(nl80211::REG_RULE_FLAGS) == u32(NL80211_ATTR_REG_RULE_FLAGS));
static_assert(u32(nl80211::FREQ_RANGE_START) == u32(NL80211_ATTR_FREQ_RANGE_START));
static_assert(u32(nl80211::FREQ_RANGE_END) == u32(NL80211_ATTR_FREQ_RANGE_END));
static_assert(u32(nl80211::FREQ_RANGE_MAX_BW) == u32(NL80211_ATTR_FREQ_RANGE_MAX_BW));
static_assert(u32(nl80211::POWER_RULE_MAX_ANT_GAIN) == u32(NL80211_ATTR_POWER_RULE_MAX_ANT_GAIN));
static_assert(u32(nl80211::POWER_RULE_MAX_EIRP) == u32(NL80211_ATTR_POWER_RULE_MAX_EIRP));
// Attributes of one queue entry inside ATTR_WIPHY_TXQ_PARAMS.
static_assert(u32(nl80211::TXQ_ATTR_AC) == u32(NL80211_TXQ_ATTR_AC));
static_assert(u32(nl80211::TXQ_ATTR_TXOP) == u32(NL80211_TXQ_ATTR_TXOP));
static_assert(u32(nl80211::TXQ_ATTR_CWMIN) == u32(NL80211_TXQ_ATTR_CWMIN));
static_assert(u32(nl80211::TXQ_ATTR_CWMAX) == u32(NL80211_TXQ_ATTR_CWMAX));
static_assert(u32(nl80211::TXQ_ATTR_AIFS) == u32(NL80211_TXQ_ATTR_AIFS));
// Attributes nested in ATTR_STA_WME.
static_assert(u32(nl80211::STA_WME_UAPSD_QUEUES) == u32(NL80211_STA_WME_UAPSD_QUEUES));
static_assert(u32(nl80211::STA_WME_MAX_SP) == u32(NL80211_STA_WME_MAX_SP));
static_assert(u32(nl80211::KEY_DEFAULT_TYPE_UNICAST) == u32(NL80211_KEY_DEFAULT_TYPE_UNICAST));
static_assert(u32(nl80211::KEY_DEFAULT_TYPE_MULTICAST) == u32(NL80211_KEY_DEFAULT_TYPE_MULTICAST));
// From here on some constants are values carried in a payload and not attribute numbers: an
// interface type is what ATTR_IFTYPE holds.
static_assert(u32(nl80211::IFTYPE_AP) == u32(NL80211_IFTYPE_AP));
static_assert(u32(nl80211::IFTYPE_MONITOR) == u32(NL80211_IFTYPE_MONITOR));
// Station flags are bit positions, not masks. ATTR_STA_FLAGS2 carries a mask word and a set word
// in which flag n is 1 << n, so AUTHORIZED, which is 1, appears there as 2.
static_assert(u32(nl80211::STA_FLAG_AUTHORIZED) == u32(NL80211_STA_FLAG_AUTHORIZED));
static_assert(u32(nl80211::STA_FLAG_SHORT_PREAMBLE) == u32(NL80211_STA_FLAG_SHORT_PREAMBLE));
static_assert(u32(nl80211::STA_FLAG_WME) == u32(NL80211_STA_FLAG_WME));
// Values for ATTR_WIPHY_TX_POWER_SETTING.
static_assert(u32(nl80211::TX_POWER_AUTOMATIC) == u32(NL80211_TX_POWER_AUTOMATIC));
static_assert(u32(nl80211::TX_POWER_LIMITED) == u32(NL80211_TX_POWER_LIMITED));
static_assert(u32(nl80211::TX_POWER_FIXED) == u32(NL80211_TX_POWER_FIXED));
// Unlike the station flags, the protocol and device feature constants are ready-made masks, to be
// tested against the received word with a bitwise and. The checks therefore compare whole masks,
// not bit positions.
static_assert(u32(nl80211::PROTOCOL_FEATURE_SPLIT_WIPHY_DUMP) == u32(NL80211_PROTOCOL_FEATURE_SPLIT_WIPHY_DUMP));
static_assert(u32(nl80211::FEATURE_SK_TX_STATUS) == u32(NL80211_FEATURE_SK_TX_STATUS));
static_assert(u32(nl80211::FEATURE_AP_MODE_CHAN_WIDTH_CHANGE) == u32(NL80211_FEATURE_AP_MODE_CHAN_WIDTH_CHANGE));
static_assert(u32(nl80211::FEATURE_STATIC_SMPS) == u32(NL80211_FEATURE_STATIC_SMPS));
static_assert(u32(nl80211::FEATURE_DYNAMIC_SMPS) == u32(NL80211_FEATURE_DYNAMIC_SMPS));
static_assert(u32(nl80211::FEATURE_VIF_TXPOWER) == u32(NL80211_FEATURE_VIF_TXPOWER));

namespace {

// ---------------------------------------------------------------------------
// Names generated from the kernel's header

// enum name -> value -> identifier, read from the installed uapi header.
std::map<u32, std::string> kernel_enum(const std::string &name, const std::string &prefix) {
  // The names are taken from the header's text, since enumerator names don't exist at run time.
  // The header must therefore be present at this path where the test runs, not just where it was
  // compiled.
  std::ifstream in("/usr/include/linux/nl80211.h");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string src = ss.str();
  // The trailing " {" makes the search hit the definition itself. Without it, a mention of the
  // enum in the header's documentation or a longer enum name with the same start could match
  // first.
  size_t at = src.find("enum " + name + " {");
  // ASSERT_NE would not compile here, because it returns without a value and this function returns
  // a map.
  EXPECT_NE(at, std::string::npos) << name;
  size_t end = src.find("};", at);
  std::string body = src.substr(at, end - at);
  // Comments go before the body is split at commas, since a comma inside one would cut it into
  // false items. The match is lazy so that each comment ends at its own closing mark and the
  // enumerators between two comments survive, and [\s\S] is used because a dot does not match a
  // line break.
  body = std::regex_replace(body, std::regex(R"(/\*[\s\S]*?\*/)"), "");
  std::map<u32, std::string> out;
  // As in C, an enumerator without a value is one more than the last. Starting at -1 gives the
  // first one 0.
  long value = -1;
  std::stringstream items(body.substr(body.find('{') + 1));
  std::string item;
  while (std::getline(items, item, ',')) {
    // Trimming comes first because the prefix and '#' tests look at the first character. What
    // follows the last comma may be blank and is dropped without advancing the count.
    item = std::regex_replace(item, std::regex(R"(^\s+|\s+$)"), "");
    if (item.empty() || item[0] == '#')
      continue;
    std::string id = item;
    size_t eq = item.find('=');
    if (eq != std::string::npos) {
      id = std::regex_replace(item.substr(0, eq), std::regex(R"(\s+)"), "");
      // Base 0 accepts decimal, hexadecimal and octal. Text left over after the number means the
      // value is an expression: for "__NL80211_ATTR_AFTER_LAST-1" the conversion stops at the
      // first character. Such an item is skipped with the count untouched, which keeps later
      // numbers right as long as an alias names the enumerator just before it.
      std::string e = std::regex_replace(item.substr(eq + 1), std::regex(R"(\s+)"), "");
      char *stop;
      long v = strtol(e.c_str(), &stop, 0);
      if (*stop)
        continue;  // an alias or a count
      // Later enumerators count on from an explicit number: after "= 5" the next one is 6.
      value = v;
    } else {
      value++;
    }
    // This filter comes after the count has moved, so a reserved identifier still uses up its
    // number but leaves a gap in the map. Filtering earlier would shift each name behind it by
    // one.
    if (id.rfind("__", 0) == 0 || id.rfind(prefix, 0) != 0)
      continue;
    // NL80211_BAND_ATTR_HT_MCS_SET becomes HT_MCS_SET here and HT-MCS-SET after the loop, the
    // spelling the library's tables use.
    std::string text = id.substr(prefix.size());
    for (auto &c : text)
      if (c == '_')
        c = '-';
    // emplace leaves an existing entry alone, so the first identifier with a given number would
    // keep it.
    out.emplace(static_cast<u32>(value), text);
  }
  return out;
}

// Each row pairs a lookup function with the enum it mirrors and the highest number it names.
// Numbers beyond that limit are not compared with the header, so a newer header with more
// attributes still passes, while one that lacks a name the library has does not.
TEST(Nl80211Abi, NameTablesEqualTheKernelsIdentifiers) {
  struct {
    const char *(*fn)(u32);
    const char *enum_name;
    const char *prefix;
    u32 last;
  } tables[] = {{nl80211_attr_name, "nl80211_attrs", "NL80211_ATTR_", 305},
                {nl80211_band_attr_name, "nl80211_band_attr", "NL80211_BAND_ATTR_", 11},
                {nl80211_freq_attr_name, "nl80211_frequency_attr", "NL80211_FREQUENCY_ATTR_", 25},
                {nl80211_rate_attr_name, "nl80211_bitrate_attr", "NL80211_BITRATE_ATTR_", 2}};
  for (auto &t : tables) {
    auto names = kernel_enum(t.enum_name, t.prefix);
    // A parse that found too little ends the test here with the enum's name, instead of a long run
    // of single mismatches. For the attributes more than 152 names are needed, for the bit rates
    // at least 2.
    ASSERT_GT(names.size(), t.last / 2) << t.enum_name;
    for (u32 n = 0; n <= t.last; n++) {
      // A gap in the header's names must be a gap in the library's table too. The count check also
      // keeps names[n] from inserting an empty string.
      std::string want = names.count(n) ? names[n] : "??";
      // The library gives no name for attribute 182, so whatever the header yields for it is
      // overridden.
      if (t.fn == nl80211_attr_name && n == 182)
        want = "??";
      // Attribute 300 is named by what it carries, the SAR power limits.
      if (t.fn == nl80211_attr_name && n == 300)
        want = "SAR-LIMITS";
      // One side is a std::string, so this compares the text. The checks on two C strings below
      // need EXPECT_STREQ, as EXPECT_EQ would compare their addresses.
      EXPECT_EQ(t.fn(n), want) << t.enum_name << " " << n;
    }
    // The first number past each table, 306 for the attributes and 3 for the bit rates, must get
    // the placeholder and not read beyond the end.
    EXPECT_STREQ(t.fn(t.last + 1), "??");
    // The nested and byte-order flags are not part of the number.
    EXPECT_STREQ(t.fn(1 | 0x8000 | 0x4000), t.fn(1));
  }
  // These fixed expectations don't go through the header parser, so an error in it can't hide one
  // in the tables. They cover the last entries, the gaps and the exceptions made above.
  EXPECT_STREQ(nl80211_attr_name(305), "COLOR-CHANGE-ELEMS");
  EXPECT_STREQ(nl80211_attr_name(182), "??");
  EXPECT_STREQ(nl80211_attr_name(0), "UNSPEC");
  EXPECT_STREQ(nl80211_freq_attr_name(4), "??");
  EXPECT_STREQ(nl80211_freq_attr_name(25), "16MHZ");
  EXPECT_STREQ(nl80211_band_attr_name(11), "EDMG-BW-CONFIG");
}

}  // namespace
