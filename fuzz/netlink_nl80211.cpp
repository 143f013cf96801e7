// nl80211 reply and event parsers on arbitrary attribute runs. The first
// byte picks the command number handed to the parsers (so that each also
// sees commands it ignores); every parser then reads the rest, the wiphy
// parser twice into one record as for the parts of a split dump.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "netlink/nl80211.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  static const u8 commands[] = {nl80211::CMD_NEW_WIPHY, nl80211::CMD_NEW_INTERFACE, nl80211::CMD_NEW_STATION,
                                nl80211::CMD_GET_REG,   nl80211::CMD_NEW_KEY,       nl80211::CMD_GET_PROTOCOL_FEATURES};
  u8 pick = data[0];
  // Below the table's size: the matching command; above it: the byte itself.
  u8 cmd = pick < sizeof commands ? commands[pick] : pick;
  const u8 *attrs = data + 1;
  size_t len = size - 1;

  auto wiphy = std::make_unique<nl80211_wiphy>();
  memset(wiphy.get(), 0, sizeof *wiphy);
  nl80211_parse_wiphy(cmd, attrs, len, wiphy.get());
  nl80211_parse_wiphy(cmd, attrs, len, wiphy.get());
  if (wiphy->num_bands > NL80211_MAX_BANDS || wiphy->name[15] != 0)
    __builtin_trap();
  for (auto &band : wiphy->bands)
    if (band.num_channels > NL80211_MAX_CHANNELS || band.num_bitrates > NL80211_MAX_BITRATES)
      __builtin_trap();

  struct nl80211_event event;
  nl80211_parse_interface(cmd, attrs, len, &event);

  struct nl80211_iface ifaces[2];
  struct nl80211_reply iface_reply = {ifaces, 2, 0, -1};
  nl80211_parse_iface_reply(cmd, attrs, len, &iface_reply);

  struct nl80211_station stations[1];
  struct nl80211_reply sta_reply = {stations, 1, 0, -1};
  nl80211_parse_station(cmd, attrs, len, &sta_reply);

  struct nl80211_reg_rule rules[3];
  struct nl80211_reg_reply reg = {{rules, 3, 0, -1}, {0, 0, 0}};
  nl80211_parse_reg(cmd, attrs, len, &reg);
  if (reg.country[2] != 0)
    __builtin_trap();

  struct nl80211_key key = {};
  nl80211_parse_key(cmd, attrs, len, &key);
  if (key.len > sizeof key.key)
    __builtin_trap();

  u32 features = 0;
  nl80211_parse_features(cmd, attrs, len, &features);

  struct nl80211_rate rate = {};
  nl80211_parse_rate(attrs, len, &rate);
  s8 chains[4];
  nl80211_parse_chain_signal(attrs, len, chains);
  return 0;
}
