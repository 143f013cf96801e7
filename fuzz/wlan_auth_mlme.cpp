// Authenticator management frame handling on arbitrary input: an
// authenticator with the test owner's callbacks takes a script of
// management frames from two stations, clock steps that run its timers and
// the owner's own calls. After every step the run loop must be idle, the
// station list must match its count, no station may hold a status its
// machines do not allow, and every frame sent must be a whole management
// frame to a station.
//
// Input: byte 0 chooses the configuration (bit 0 RSN/WPA with PSK, bit 1
// TKIP allowed, bit 2 a WPA element, bit 3 FT, bit 4 strict rekey, bit 5
// countermeasures active, bit 6 BSS max idle period 0); then records of
//   [op][length][length bytes]
// op & 3: 0 a management frame from station (op >> 3) & 1 whose addresses
// are set to the BSS and that station unless op bit 2 is set, or with op
// bit 4 an EAPOL-Key frame of that station sealed as the EAPOL target seals
// them (a message 2/4 carries the station's element as it stands when op
// bit 5 is set); 1 a clock step of length * 257 ms; 2 the owner's call
// chosen by the first byte (disconnect with the second byte as reason,
// update, finish and forget the station, a forced GTK rekey); 3 the last
// frame again with the Retry bit flipped. Bit 7 of byte 0 offers every
// pairwise suite of both elements (CCMP and TKIP, RSN and WPA) with TKIP
// as group cipher. After every step, besides, a station in message 3/4 or
// beyond holds a PMKSA of its selected pairwise suite.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/common/auth_eapol.h"
#include "tests/wlan/auth_owner.h"

namespace {

using auth_test::owner;

const u8 *station_address(unsigned which) { return which ? auth_test::STA2 : auth_test::STA1; }

struct dot11_auth_config config_of(u8 choice) {
  struct dot11_auth_config c = (choice & 1) ? auth_test::psk_config() : auth_test::open_config();
  if (choice & 2) {
    c.dot11RSNAConfigGroupCipher = DOT11_CIPHER_TKIP;
    c.pairwise_ciphers[1] = DOT11_CIPHER_TKIP;
  }
  if (choice & 4) {
    c.pairwise_ciphers[2] = DOT11_CIPHER_WPA_CCMP;
    c.akm_suites[1] = DOT11_AKM_WPA_PSK;
  }
  if (choice & 8) {
    c.akm_suites[2] = DOT11_AKM_FT_PSK;
    c.ft_options |= DOT11_AUTH_FT_ENABLED;
    memcpy(c.dot11FTR0KeyHolderID, "pvn", 3);
    c.r0kh_id_length = 3;
  }
  if (choice & 16)
    c.options |= DOT11_AUTH_OPT_STRICT_REKEY;
  if (choice & 64)
    c.dot11BSSMaxIdlePeriod = 0;
  if ((choice & 128) && (choice & 1)) {
    const u32 pairwise[] = {DOT11_CIPHER_CCMP, DOT11_CIPHER_WPA_CCMP, DOT11_CIPHER_TKIP, DOT11_CIPHER_WPA_TKIP};
    memcpy(c.pairwise_ciphers, pairwise, sizeof pairwise);
    c.akm_suites[0] = DOT11_AKM_PSK;
    c.akm_suites[1] = DOT11_AKM_WPA_PSK;
    c.dot11RSNAConfigGroupCipher = DOT11_CIPHER_TKIP;
  }
  return c;
}

void check(const owner &o, size_t from) {
  if (o.auth.running)
    abort();
  unsigned listed = 0;
  for (const struct list *l = o.auth.stations._next; l != &o.auth.stations && listed < 10; l = l->_next)
    listed++;
  if (listed != o.auth._impl.GNoStations)
    abort();
  for (const auto &s : o.stations) {
    const struct dot11_rsna_flags &f = s->rsna.flags;
    if ((f.Authorized && !f.Associated) || (f.Associated && !f.Authenticated))
      abort();
    if (s->rsna.r1kh_state >= DOT11_GTK_IDLE)
      abort();
    if ((s->rsna.r1kh_state == DOT11_R1KH_FT_PTK_CALC_NEGOTIATING3 ||
         s->rsna.r1kh_state == DOT11_R1KH_FT_PTK_INIT_DONE) &&
        s->rsna.pmksa.cipher != s->rsna.mib.dot11RSNAPairwiseCipherSelected.get())
      abort();
  }
  if (o.auth._impl.GKeyDoneStations > o.auth._impl.GNoStations)
    abort();
  for (size_t i = from; i < o.calls.size(); i++) {
    const auth_test::call &c = o.calls[i];
    if (c.name != "send_dot11")
      continue;
    if (c.bytes.size() < 24 || (c.bytes[0] & 0x0c) != 0 || !c.rsna || memcmp(c.bytes.data() + 4, c.rsna, 6) != 0 ||
        memcmp(c.bytes.data() + 10, auth_test::BSSID, 6) != 0)
      abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  owner o;
  const u8 choice = data[0];
  if (o.init(config_of(choice)) != 0)
    abort();
  if (choice & 32)
    o.auth.flags |= DOT11_AUTH_COUNTERMEASURES;
  std::vector<u8> last;
  unsigned last_station = 0;
  size_t at = 1;
  for (unsigned records = 0; at + 2 <= size && records < 64; records++) {
    const u8 op = data[at], length = data[at + 1];
    at += 2;
    const size_t n = length <= size - at ? length : size - at;
    std::vector<u8> body(data + at, data + at + n);
    at += n;
    const size_t mark = o.mark();
    const unsigned which = (op >> 3) & 1;
    switch (op & 3) {
      case 0:
        if (op & 16) {
          struct dot11_rsna *rsna = o.sta(station_address(which));
          if (!rsna)
            break;
          std::vector<u8> f = body;
          const u8 *e = rsna->_impl.rsnie;
          if ((op & 32) && e) {
            f.resize(DOT11_EAPOL_KEY_SIZE);
            f.insert(f.end(), e, e + 2 + e[1]);
          }
          fuzz_auth::deliver(o, fuzz_auth::seal(rsna, f.data(), f.size()), station_address(which));
          break;
        }
        if (!(op & 4) && body.size() >= 22) {
          memcpy(body.data() + 4, auth_test::BSSID, 6);
          memcpy(body.data() + 10, station_address(which), 6);
          memcpy(body.data() + 16, auth_test::BSSID, 6);
        }
        if (!body.empty())
          body[0] &= 0xf3;  // a management frame
        o.rx(station_address(which), body);
        last = body;
        last_station = which;
        break;
      case 1:
        o.advance(static_cast<u32>(length) * 257);
        break;
      case 2: {
        struct dot11_rsna *rsna = o.sta(station_address(which));
        const u8 what = body.empty() ? 0 : body[0] % 4;
        if (what == 0) {
          dot11_auth_disconnect(rsna, body.size() > 1 ? body[1] : 0);
        } else if (what == 1) {
          dot11_auth_update(rsna);
        } else if (what == 2) {
          o.drop(station_address(which));
        } else if (o.auth.config.options & DOT11_AUTH_OPT_RSN) {
          dot11_auth_schedule_gtk_rekey(&o.auth, 0);
          o.advance(0);
        }
        break;
      }
      case 3:
        if (last.size() >= 2) {
          last[1] ^= 0x08;
          o.rx(station_address(last_station), last);
        }
        break;
    }
    check(o, mark);
  }
  return 0;
}
