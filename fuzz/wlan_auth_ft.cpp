// Fast BSS Transition and the key cache on arbitrary input: two
// authenticators of one mobility domain share one cache, in the test owners
// of the authenticator tests, and one station first associates with the
// first of them by FT over the air. The script then feeds management frames
// to either AP, FT Action requests through the first AP for any target,
// Remote Request Broker frames into the cache, sealed FT Reassociation
// Requests (a MIC under the PTK the authenticator holds), clock steps and
// departures. After every step the interims of the station's R0KH must be
// within the cap and counted right, and no station may be authorized
// without being associated.
//
// Both APs offer CCMP and TKIP under RSN and WPA besides FT-PSK.
//
// Input: records of [op][length][length bytes]; op % 8: 0 a frame to the
// first AP, 1 a frame to the second (first body byte: the subtype), 2 an FT
// Action request through the first AP (first 6 bytes: the target) with the
// station's FT elements and the rest appended, 3 an RRB frame into the cache
// (first byte picks the destination), 4 a clock step of length * 50 ms,
// 5 a sealed Reassociation Request to the second AP, 6 the station leaves an
// AP (first byte) and the first AP takes it back by FT over the air, 7 a
// forced GTK rekey at an AP (first byte), left to run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/wlan/auth_cache_owner.h"
#include "tests/wlan/auth_owner.h"
#include "wlan/auth_cache.h"
#include "wlan/auth_eapol.h"
#include "wlan/auth_handshake.h"
#include "wlan/auth_keys.h"
#include "wlan/tkip.h"

namespace {

using auth_test::BSSID;
using auth_test::cache_owner;
using auth_test::owner;
using auth_test::PSK;
using auth_test::STA1;
using bytes = std::vector<u8>;

constexpr u8 AP2[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x02};
constexpr u8 SNONCE[32] = {0x5a, 1, 2, 3};

struct dot11_auth_config config(const u8 *bssid) {
  struct dot11_auth_config c = auth_test::psk_config();
  memcpy(c.dot11BSSID, bssid, 6);
  c.akm_suites[0] = DOT11_AKM_FT_PSK;
  c.akm_suites[1] = DOT11_AKM_PSK;
  c.akm_suites[2] = DOT11_AKM_WPA_PSK;
  c.pairwise_ciphers[1] = DOT11_CIPHER_WPA_CCMP;
  c.pairwise_ciphers[2] = DOT11_CIPHER_TKIP;
  c.pairwise_ciphers[3] = DOT11_CIPHER_WPA_TKIP;
  c.ft_options |= DOT11_AUTH_FT_ENABLED | DOT11_AUTH_FT_OVER_DS;
  c.dot11FTMobilityDomainID = 0x1234;
  memcpy(c.dot11FTR0KeyHolderID, "pvn", 3);
  c.r0kh_id_length = 3;
  return c;
}

void put_suite(bytes &b, u32 s) {
  for (int i = 0; i < 4; i++)
    b.push_back(static_cast<u8>(s >> (8 * i)));
}

bytes rsn(const u8 *pmkid) {
  bytes b = {48, 0, 1, 0};
  put_suite(b, DOT11_CIPHER_CCMP);
  b.insert(b.end(), {1, 0});
  put_suite(b, DOT11_CIPHER_CCMP);
  b.insert(b.end(), {1, 0});
  put_suite(b, DOT11_AKM_FT_PSK);
  b.insert(b.end(), {0, 0, 1, 0});
  b.insert(b.end(), pmkid, pmkid + 16);
  b[1] = static_cast<u8>(b.size() - 2);
  return b;
}

bytes ftie(const u8 *anonce, const u8 *r1kh) {
  bytes e(2 + 82);
  e[0] = 55;
  if (anonce)
    memcpy(&e[20], anonce, 32);
  memcpy(&e[52], SNONCE, 32);
  if (r1kh) {
    e.insert(e.end(), {1, 6});
    e.insert(e.end(), r1kh, r1kh + 6);
  }
  e.insert(e.end(), {3, 3, 'p', 'v', 'n'});
  e[1] = static_cast<u8>(e.size() - 2);
  return e;
}

bytes pmkr0name() {
  u8 r0[32], name[16];
  dot11_derive_pmkr0(r0, name, reinterpret_cast<const u8 *>("pvn"), 3, 0x1234, reinterpret_cast<const u8 *>("pvn"), 3,
                     PSK, STA1);
  return bytes(name, name + 16);
}

bytes header(unsigned subtype, const u8 *bssid) {
  bytes f(24);
  dot11_make_header(f.data(), bssid, STA1, subtype, true);
  return f;
}

void add(bytes &f, const bytes &e) { f.insert(f.end(), e.begin(), e.end()); }

void rx(owner &o, const bytes &f) { o.rx(STA1, f); }

// A Reassociation Request whose FTIE MIC verifies under the record's PTK.
bytes sealed_reassoc(const struct dot11_rsna *r, const u8 *bssid, const u8 *tail, size_t n) {
  u8 r1name[16];
  dot11_derive_pmkr1name(r1name, pmkr0name().data(), bssid, STA1);
  bytes e_rsn = rsn(r ? r->pmksa.pmkr1name : r1name), md = {54, 3, 0x34, 0x12, 1};
  bytes fte = ftie(r ? r->anonce : nullptr, bssid);
  fte[3] = 3;
  if (r) {
    const u8 *elements[2] = {e_rsn.data(), md.data()};
    dot11_ft_mic(r->ptk, bssid, STA1, fte.data(), elements, 2, 5, &fte[4]);
  }
  bytes f = header(2, bssid);
  f.insert(f.end(), {0x31, 0x04, 10, 0});
  f.insert(f.end(), BSSID, BSSID + 6);
  f.insert(f.end(), {0, 3, 'p', 'v', 'n', 1, 4, 0x82, 0x84, 0x8b, 0x96});
  add(f, e_rsn);
  add(f, md);
  add(f, fte);
  f.insert(f.end(), tail, tail + n);
  return f;
}

// FT over the air with the first AP.
void join(owner &o1) {
  bytes f = header(11, BSSID);
  f.insert(f.end(), {2, 0, 1, 0, 0, 0});
  add(f, rsn(pmkr0name().data()));
  add(f, {54, 3, 0x34, 0x12, 1});
  add(f, ftie(nullptr, nullptr));
  rx(o1, f);
  if (struct dot11_rsna *r = o1.sta(STA1))
    rx(o1, sealed_reassoc(r, BSSID, nullptr, 0));
}

// The station leaves an AP; its timers, which the recording owner keeps,
// go with it.
void leave(owner &o, owner &recorder) {
  for (auto &s : o.stations)
    if (memcmp(s->rsna.mib.sta, STA1, 6) == 0)
      recorder.forget_timers(s.get(), sizeof *s);
  o.drop(STA1);
}

void check(struct dot11_cache *cache, std::initializer_list<owner *> owners) {
  if (struct dot11_r0kh *k = dot11_r0kh_find(cache, STA1)) {
    u32 n = 0;
    list_foreach(l, &k->interims) n++;
    if (n != k->interim_count || n > DOT11_R0KH_MAX_INTERIMS)
      abort();
  }
  for (owner *o : owners)
    for (auto &s : o->stations)
      if (s->rsna.flags.Authorized && !s->rsna.flags.Associated)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool trace = getenv("PVFUZZ_TRACE") != nullptr;
  cache_owner co(config(BSSID));
  owner o1, o2;
  owner::current = &o1;
  if (!co.ready || o1.init(config(BSSID), owner::OPS, &co.cache) != 0 ||
      o2.init(config(AP2), owner::OPS, &co.cache) != 0)
    abort();
  join(o1);
  check(&co.cache, {&o1, &o2});
  const bytes name = pmkr0name();
  size_t at = 0;
  for (unsigned steps = 0; steps < 64 && at + 2 <= size; steps++) {
    const u8 op = data[at];
    size_t n = data[at + 1];
    at += 2;
    if (n > size - at)
      n = size - at;
    const u8 *body = data + at;
    at += n;
    if (trace)
      fprintf(stderr, "op %u length %zu\n", op % 8, n);
    switch (op % 8) {
      case 0:
      case 1: {
        static const u8 subtypes[] = {0, 2, 10, 11, 12, 13};
        const unsigned subtype = n ? subtypes[body[0] % sizeof subtypes] : 11;
        bytes f = header(subtype, op % 8 ? AP2 : BSSID);
        if (n)
          f.insert(f.end(), body + 1, body + n);
        rx(op % 8 ? o2 : o1, f);
        break;
      }
      case 2: {
        u8 target[6];
        memcpy(target, AP2, 6);
        if (n >= 6)
          memcpy(target, body, 6);
        bytes f = header(13, BSSID);
        f.insert(f.end(), {6, 1});
        f.insert(f.end(), STA1, STA1 + 6);
        f.insert(f.end(), target, target + 6);
        add(f, rsn(name.data()));
        add(f, {54, 3, 0x34, 0x12, 1});
        add(f, ftie(nullptr, nullptr));
        if (n > 6)
          f.insert(f.end(), body + 6, body + n);
        rx(o1, f);
        break;
      }
      case 3: {
        struct dot11_rsna *r = o1.sta(STA1);
        if (!r)
          break;
        bytes e(14);
        const u8 *dst = n && body[0] % 3 == 0 ? BSSID : n && body[0] % 3 == 1 ? AP2 : body;
        memcpy(e.data(), n >= 6 ? dst : AP2, 6);
        memcpy(e.data() + 6, BSSID, 6);
        e[12] = 0x89;
        e[13] = 0x0d;
        if (n > 1)
          e.insert(e.end(), body + 1, body + n);
        struct packet *p = packet_alloc_copy(o1.pool, e.data(), static_cast<u32>(e.size()));
        if (p)
          dot11_r0kh_recv_eapol(&co.cache, r, p);
        packet_free(p);
        break;
      }
      case 4:
        o1.advance(static_cast<u32>(n) * 50);
        break;
      case 5: {
        const struct dot11_rsna *r = nullptr;
        if (struct dot11_r0kh *k = dot11_r0kh_find(&co.cache, STA1))
          if (struct dot11_r1kh_interim *in = dot11_r0kh_find_interim(k, AP2))
            r = &in->rsna;
        rx(o2, sealed_reassoc(r, AP2, body, n));
        break;
      }
      case 6:
        leave(n && body[0] & 1 ? o2 : o1, o1);
        check(&co.cache, {&o1, &o2});
        join(o1);
        break;
      case 7: {
        owner &o = n && body[0] & 1 ? o2 : o1;
        dot11_auth_schedule_gtk_rekey(&o.auth, 0);
        o1.advance(0);
        break;
      }
    }
    check(&co.cache, {&o1, &o2});
    if (trace) {
      const struct dot11_r0kh *k = dot11_r0kh_find(&co.cache, STA1);
      fprintf(stderr, "interims %u, first AP %s, second AP %s\n", k ? k->interim_count : 0,
              o1.stations.empty() ? "-" : dot11_auth_state_name(o1.stations[0]->rsna.r1kh_state),
              o2.stations.empty() ? "-" : dot11_auth_state_name(o2.stations[0]->rsna.r1kh_state));
    }
  }
  co.finish({&o1, &o2});
  return 0;
}
