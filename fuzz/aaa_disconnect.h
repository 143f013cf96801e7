// A Disconnect-Request as the RADIUS server of a fuzz target signs it
// (Request Authenticator, Message-Authenticator, a current
// Event-Timestamp), naming a station by Calling-Station-Id, handed to the
// NAS owner as if it came from the server at from.
#pragma once

#include <cstdio>
#include <ctime>
#include <vector>

#include "aaa/owners/radius_owner.h"

namespace pvfuzz {

inline void disconnect_station(struct radius_owner *nas, const u8 sta[6], const u8 *secret, u32 secret_length,
                               const union radius_sockaddr &from) {
  static const u8 zeros[16] = {};
  char calling[18];
  snprintf(calling, sizeof calling, "%02X-%02X-%02X-%02X-%02X-%02X", sta[0], sta[1], sta[2], sta[3], sta[4], sta[5]);
  const u32 now = static_cast<u32>(time(nullptr));
  std::vector<u8> p(20, 0);
  p[0] = RADIUS_DISCONNECT_REQUEST;
  p[1] = static_cast<u8>(now);
  p.insert(p.end(), {RADIUS_CALLING_STATION_ID, 19});
  p.insert(p.end(), calling, calling + 17);
  p.insert(p.end(), {RADIUS_EVENT_TIMESTAMP, 6, static_cast<u8>(now >> 24), static_cast<u8>(now >> 16),
                     static_cast<u8>(now >> 8), static_cast<u8>(now), RADIUS_MESSAGE_AUTHENTICATOR, 18});
  const u32 mac = static_cast<u32>(p.size());
  p.resize(p.size() + 16);
  p[3] = static_cast<u8>(p.size());
  radius_message_authenticator(p.data(), static_cast<u32>(p.size()), mac, zeros, secret, secret_length,
                               p.data() + mac);
  radius_authenticator(p.data(), static_cast<u32>(p.size()), zeros, secret, secret_length, p.data() + 4);
  radius_owner_input_coa(nas, p.data(), static_cast<u32>(p.size()), &from);
}

}  // namespace pvfuzz
