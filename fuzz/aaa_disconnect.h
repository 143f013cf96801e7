// Disconnect-Requests and CoA-Requests as the RADIUS server of a fuzz
// target signs them (Request Authenticator, Message-Authenticator, a
// current Event-Timestamp), naming a station by Calling-Station-Id, handed
// to the NAS owner as if they came from the server at from.
#pragma once

#include <cstdio>
#include <ctime>
#include <vector>

#include "aaa/owners/radius_owner.h"

namespace pvfuzz {

// A request of the code naming the station, with more attributes (raw
// bytes) after Calling-Station-Id.
inline void station_request(struct radius_owner *nas, u8 code, const u8 sta[6], const std::vector<u8> &more,
                            const u8 *secret, u32 secret_length, const union radius_sockaddr &from) {
  static const u8 zeros[16] = {};
  char calling[18];
  snprintf(calling, sizeof calling, "%02X-%02X-%02X-%02X-%02X-%02X", sta[0], sta[1], sta[2], sta[3], sta[4], sta[5]);
  const u32 now = static_cast<u32>(time(nullptr));
  std::vector<u8> p(20, 0);
  p[0] = code;
  p[1] = static_cast<u8>(now);
  p.insert(p.end(), {RADIUS_CALLING_STATION_ID, 19});
  p.insert(p.end(), calling, calling + 17);
  p.insert(p.end(), more.begin(), more.end());
  p.insert(p.end(), {RADIUS_EVENT_TIMESTAMP, 6, static_cast<u8>(now >> 24), static_cast<u8>(now >> 16),
                     static_cast<u8>(now >> 8), static_cast<u8>(now), RADIUS_MESSAGE_AUTHENTICATOR, 18});
  const u32 mac = static_cast<u32>(p.size());
  p.resize(p.size() + 16);
  p[2] = static_cast<u8>(p.size() >> 8);
  p[3] = static_cast<u8>(p.size());
  radius_message_authenticator(p.data(), static_cast<u32>(p.size()), mac, zeros, secret, secret_length,
                               p.data() + mac);
  radius_authenticator(p.data(), static_cast<u32>(p.size()), zeros, secret, secret_length, p.data() + 4);
  radius_owner_input_coa(nas, p.data(), static_cast<u32>(p.size()), &from);
}

inline void disconnect_station(struct radius_owner *nas, const u8 sta[6], const u8 *secret, u32 secret_length,
                               const union radius_sockaddr &from) {
  station_request(nas, RADIUS_DISCONNECT_REQUEST, sta, {}, secret, secret_length, from);
}

// A CoA-Request Authorize-Only with a State: the session is to be
// authorized again.
inline void authorize_only_station(struct radius_owner *nas, const u8 sta[6], const u8 *secret, u32 secret_length,
                                   const union radius_sockaddr &from) {
  station_request(nas, RADIUS_COA_REQUEST, sta,
                  {RADIUS_SERVICE_TYPE, 6, 0, 0, 0, RADIUS_SERVICE_AUTHORIZE_ONLY, RADIUS_STATE, 5, 'c', 'o', 'a'},
                  secret, secret_length, from);
}

}  // namespace pvfuzz
