// A test owner of the authenticator: no radio and no daemon. It supplies
// all fifteen callbacks and records every call, keeps the keys installed
// and answers get_key_tsc from them, runs the timers on a test clock, and
// keeps every frame it hands in or gets back, in order, for a pcap.
//
//   auth_test::owner o;
//   ASSERT_EQ(o.init(auth_test::psk_config()), 0);
//   o.rx(auth_test::STA1, frame_bytes);   // station record made on first use
//   o.advance(1000);                      // timers due by then, in order
//   o.write_pcap(path);                   // 802.11 frames, radiotap-free
//
// Only one owner exists at a time; the callbacks find it through
// owner::current.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "mempool.h"
#include "packet.h"
#include "wlan/auth.h"
#include "wlan/auth_rsna.h"

namespace auth_test {

inline constexpr u8 BSSID[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
inline constexpr u8 STA1[6] = {0x02, 0x00, 0x5e, 0x20, 0x00, 0x01};
inline constexpr u8 STA2[6] = {0x02, 0x00, 0x5e, 0x20, 0x00, 0x02};
inline constexpr u8 PSK[32] = {0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42,
                               0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42,
                               0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42};

// Open System, no RSN/WPA, SSID "pvn".
inline struct dot11_auth_config open_config() {
  struct dot11_auth_config c = dot11_auth_config_template;
  memcpy(c.dot11BSSID, BSSID, 6);
  memcpy(c.dot11DesiredSSID, "pvn", 3);
  c.ssid_length = 3;
  return c;
}

// RSN with PSK, CCMP pairwise and group.
inline struct dot11_auth_config psk_config() {
  struct dot11_auth_config c = open_config();
  c.options |= DOT11_AUTH_OPT_RSN;
  c.dot11RSNAConfigGroupCipher = DOT11_CIPHER_CCMP;
  c.pairwise_ciphers[0] = DOT11_CIPHER_CCMP;
  c.akm_suites[0] = DOT11_AKM_PSK;
  memcpy(c.dot11RSNAConfigPSKValue, PSK, 32);
  return c;
}

// Every pairwise and AKM slot of a configuration filled with suites of the
// RSN OUI (none an 802.1X AKM): the largest RSN element the authenticator
// writes. The first slots keep what the configuration had.
inline void fill_suite_slots(struct dot11_auth_config *c) {
  const u32 pairwise[] = {DOT11_CIPHER_CCMP, DOT11_CIPHER_TKIP, dot11_suite(DOT11_OUI_RSN, 8),
                          dot11_suite(DOT11_OUI_RSN, 9)};
  const u32 akms[] = {DOT11_AKM_PSK, DOT11_AKM_FT_PSK, DOT11_AKM_PSK_SHA256, dot11_suite(DOT11_OUI_RSN, 8),
                      dot11_suite(DOT11_OUI_RSN, 9), dot11_suite(DOT11_OUI_RSN, 18), dot11_suite(DOT11_OUI_RSN, 24),
                      dot11_suite(DOT11_OUI_RSN, 25)};
  auto fill = [](u32 *slots, size_t n, const u32 *suites) {
    size_t at = 0;
    while (at < n && slots[at])
      at++;
    for (size_t i = 0; at < n && i < n; i++)
      if (std::find(slots, slots + n, suites[i]) == slots + n)
        slots[at++] = suites[i];
  };
  fill(c->pairwise_ciphers, 4, pairwise);
  fill(c->akm_suites, 8, akms);
}

inline std::string mac_text(const u8 *a) {
  char text[18];
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  return text;
}

// One callback as the owner saw it.
struct call {
  std::string name;                         // the slot's name: "authenticated", "install_key", ...
  const struct dot11_rsna *rsna = nullptr;  // null for the authenticator's own calls
  std::vector<u8> bytes;                    // frame (send_*) or key (install_key)
  u32 value = 0;                            // cipher (install_key), milliseconds (timer_start)
  u8 index = 0;                             // key index
  std::string identity;                     // authorized
  const struct timer *timer = nullptr;
  u32 at = 0;                               // ms since the start

  call(std::string n, const struct dot11_rsna *r = nullptr, std::vector<u8> b = {})
      : name(std::move(n)), rsna(r), bytes(std::move(b)) {}
};

// An installed key.
struct key {
  const struct dot11_rsna *rsna;  // null: the group key
  u32 cipher;
  u8 index;
  std::vector<u8> bytes;
  u64 tsc;                        // what get_key_tsc answers for it
  bool active;                    // activate_key was called for it
};

// A frame in the order the owner saw it: received (handed to the
// authenticator) or sent by it.
struct frame {
  bool received;
  bool ethernet;  // send_ether, else 802.11
  std::vector<u8> bytes;
  const struct dot11_rsna *rsna;
  u32 at;
};

// The owner's station: the authenticator's record first, then its own.
struct station {
  struct dot11_rsna rsna;
  int number;
};

struct owner {
  struct mempool *pool = nullptr;
  struct dot11_auth auth;
  std::vector<std::unique_ptr<station>> stations;
  std::vector<call> calls;
  std::vector<key> keys;
  std::vector<frame> frames;
  std::vector<struct timer *> timers;
  u32 start = 50000000, now = 50000000;

  // Answers of the callbacks that return something.
  int install_result = 0, activate_result = 0, tsc_result = 0, inactivity_result = 0;
  u64 new_key_tsc = 0;       // TSC of a freshly installed key
  u32 inactivity_seconds = 0;

  static inline owner *current = nullptr;

  owner() {
    memset(&auth, 0, sizeof auth);
    current = this;
    set_clock(start);
  }
  ~owner() { fini(); }
  owner(const owner &) = delete;
  owner &operator=(const owner &) = delete;

  // ---- clock and timers
  void set_clock(u32 ms) {
    now = ms;
    clock_now.sec = ms / 1000;
    clock_now.usec = (ms % 1000) * 1000;
  }
  u32 elapsed() const { return now - start; }

  // Run every timer due by now + ms, in expiry order, with the clock at each
  // expiry; then the clock stands at now + ms.
  void advance(u32 ms) {
    const u32 target = now + ms;
    for (unsigned guard = 0; guard < 100000; guard++) {
      struct timer *next = nullptr;
      for (struct timer *t : timers)
        if ((t->flags & TIMER_PENDING) && static_cast<s32>(t->_expires - target) <= 0 &&
            (!next || static_cast<s32>(t->_expires - next->_expires) < 0))
          next = t;
      if (!next)
        break;
      set_clock(next->_expires);
      next->flags = 0;
      next->callback(next);
    }
    set_clock(target);
  }
  bool pending(const struct timer *t) const { return t->flags & TIMER_PENDING; }
  // Milliseconds until the timer fires; -1 when idle.
  long long due_in(const struct timer *t) const {
    return pending(t) ? static_cast<s32>(t->_expires - now) : -1;
  }

  // ---- callbacks
  void record(call c) {
    c.at = elapsed();
    calls.push_back(std::move(c));
  }
  static std::vector<u8> bytes_of(const struct packet *p) {
    std::vector<u8> out(p->length);
    packet_read(p, 0, p->length, out.data());
    return out;
  }

  static int send_ether(struct dot11_rsna *rsna, struct packet *p) {
    current->record({"send_ether", rsna, bytes_of(p)});
    current->frames.push_back({false, true, bytes_of(p), rsna, current->elapsed()});
    return 0;
  }
  static int send_dot11(struct dot11_rsna *rsna, struct packet *p) {
    current->record({"send_dot11", rsna, bytes_of(p)});
    current->frames.push_back({false, false, bytes_of(p), rsna, current->elapsed()});
    return 0;
  }
  static int authenticated(struct dot11_rsna *rsna) { return current->simple("authenticated", rsna); }
  static int deauthenticated(struct dot11_rsna *rsna) { return current->simple("deauthenticated", rsna); }
  static int associate(struct dot11_rsna *rsna) { return current->simple("associate", rsna); }
  static int disassociate(struct dot11_rsna *rsna) { return current->simple("disassociate", rsna); }
  static int authorized(struct dot11_rsna *rsna, const char *identity) {
    call c{"authorized", rsna};
    c.identity = identity ? identity : "";
    current->record(c);
    return 0;
  }
  static int deauthorized(struct dot11_rsna *rsna) { return current->simple("deauthorized", rsna); }
  static int install_key(struct dot11_auth *, struct dot11_rsna *rsna, u32 cipher, u8 index, const u8 *bytes,
                         size_t length) {
    call c{"install_key", rsna, std::vector<u8>(bytes, bytes + length)};
    c.value = cipher;
    c.index = index;
    current->record(c);
    if (current->install_result < 0)
      return current->install_result;
    auto &ks = current->keys;
    ks.erase(std::remove_if(ks.begin(), ks.end(), [&](const key &k) { return k.rsna == rsna && k.index == index; }),
             ks.end());
    ks.push_back({rsna, cipher, index, c.bytes, current->new_key_tsc, false});
    return 0;
  }
  static int activate_key(struct dot11_rsna *rsna) {
    current->simple("activate_key", rsna);
    if (current->activate_result < 0)
      return current->activate_result;
    for (auto &k : current->keys)
      if (k.rsna == rsna)
        k.active = true;
    return 0;
  }
  static int remove_key(struct dot11_auth *, struct dot11_rsna *rsna) {
    current->simple("remove_key", rsna);
    auto &ks = current->keys;
    ks.erase(std::remove_if(ks.begin(), ks.end(), [&](const key &k) { return rsna && k.rsna == rsna; }), ks.end());
    return 0;
  }
  static int get_key_tsc(struct dot11_auth *, struct dot11_rsna *rsna, u8 index, u64 *counter) {
    call c{"get_key_tsc", rsna};
    c.index = index;
    current->record(c);
    if (current->tsc_result < 0)
      return current->tsc_result;
    for (const auto &k : current->keys)
      if (k.rsna == rsna && k.index == index) {
        *counter = k.tsc & 0xffffffffffffull;
        return 0;
      }
    return -1;
  }
  static int get_inactivity(struct dot11_rsna *rsna, u32 *seconds) {
    current->simple("get_inactivity", rsna);
    if (current->inactivity_result < 0)
      return current->inactivity_result;
    *seconds = current->inactivity_seconds;
    return 0;
  }
  static void timer_start(struct dot11_auth *, struct timer *t, u32 ms, timer_callback cb) {
    call c{"timer_start"};
    c.value = ms;
    c.timer = t;
    current->record(c);
    auto &ts = current->timers;
    if (std::find(ts.begin(), ts.end(), t) == ts.end())
      ts.push_back(t);
    t->callback = cb;
    t->_expires = current->now + ms;
    t->flags = TIMER_PENDING;
  }
  static void timer_stop(struct dot11_auth *, struct timer *t) {
    call c{"timer_stop"};
    c.timer = t;
    current->record(c);
    t->flags = 0;
  }
  int simple(const char *name, struct dot11_rsna *rsna) {
    record({name, rsna});
    return 0;
  }

  static constexpr struct dot11_auth_ops OPS = {
      send_ether,   send_dot11, authenticated, deauthenticated, associate,      disassociate, authorized,  deauthorized,
      install_key, activate_key, remove_key, get_key_tsc,     get_inactivity, timer_start,  timer_stop};

  // ---- life cycle
  // dot11_auth_init with the owner's callbacks (or the table given) and a
  // packet pool of its own; the result of dot11_auth_init.
  int init(const struct dot11_auth_config &config, const struct dot11_auth_ops &ops = OPS,
           struct dot11_cache *cache = nullptr) {
    if (!pool)
      pool = packet_pool_new(nullptr);
    return dot11_auth_init(&auth, &config, &ops, cache, pool);
  }
  // The timers inside an object that goes away.
  void forget_timers(const void *object, size_t size) {
    const char *begin = static_cast<const char *>(object);
    timers.erase(std::remove_if(timers.begin(), timers.end(),
                                [&](struct timer *t) {
                                  const char *p = reinterpret_cast<const char *>(t);
                                  return p >= begin && p < begin + size;
                                }),
                 timers.end());
  }

  // Every station finished, then the authenticator; the pool goes last.
  void fini() {
    for (auto &s : stations)
      dot11_rsna_fini(&s->rsna);
    stations.clear();
    timers.clear();
    if (pool) {
      dot11_auth_fini(&auth);
      mempool_delete(pool);
      pool = nullptr;
    }
    if (current == this)
      current = nullptr;
  }

  // The station record of an address, made with dot11_rsna_init on first
  // use; null when that fails.
  struct dot11_rsna *sta(const u8 *addr) {
    for (auto &s : stations)
      if (memcmp(s->rsna.mib.sta, addr, 6) == 0)
        return &s->rsna;
    auto s = std::make_unique<station>();
    memset(&s->rsna, 0, sizeof s->rsna);
    s->number = static_cast<int>(stations.size()) + 1;
    if (dot11_rsna_init(&auth, &s->rsna, addr) != 0)
      return nullptr;
    stations.push_back(std::move(s));
    return &stations.back()->rsna;
  }
  // Finish one station and forget it.
  void drop(const u8 *addr) {
    for (auto it = stations.begin(); it != stations.end(); ++it)
      if (memcmp((*it)->rsna.mib.sta, addr, 6) == 0) {
        dot11_rsna_fini(&(*it)->rsna);
        forget_timers(it->get(), sizeof(station));
        stations.erase(it);
        return;
      }
  }

  // A management frame from the station at address 2 (STA1 when the frame
  // is shorter), handed to dot11_auth_recv_mlme.
  void rx(const std::vector<u8> &bytes) { rx(bytes.size() >= 16 ? bytes.data() + 10 : STA1, bytes); }
  void rx(const u8 *addr, const std::vector<u8> &bytes) {
    struct dot11_rsna *rsna = sta(addr);
    frames.push_back({true, false, bytes, rsna, elapsed()});
    struct packet *p = packet_alloc_copy(pool, bytes.data(), static_cast<u32>(bytes.size()));
    if (!p || !rsna) {
      packet_free(p);
      return;
    }
    dot11_auth_recv_mlme(rsna, p);
    packet_free(p);
  }

  // ---- what happened
  // The names of the calls since the mark, without the timer and TSC
  // calls; a send_dot11 is shown with its frame's subtype name.
  std::vector<std::string> names(size_t from = 0) const {
    std::vector<std::string> out;
    for (size_t i = from; i < calls.size(); i++) {
      const call &c = calls[i];
      if (c.name == "timer_start" || c.name == "timer_stop" || c.name == "get_key_tsc")
        continue;
      out.push_back(c.name == "send_dot11" ? "send " + subtype_name(c.bytes) : c.name);
    }
    return out;
  }
  size_t mark() const { return calls.size(); }
  // The 802.11 frames sent since the mark.
  std::vector<std::vector<u8>> sent(size_t from = 0) const {
    std::vector<std::vector<u8>> out;
    for (size_t i = from; i < calls.size(); i++)
      if (calls[i].name == "send_dot11")
        out.push_back(calls[i].bytes);
    return out;
  }
  static std::string subtype_name(const std::vector<u8> &f) {
    static const char *const names[16] = {"AssocReq", "AssocResp", "ReassocReq", "ReassocResp", "ProbeReq",
                                          "ProbeResp", "6", "7", "Beacon", "ATIM", "Disassoc", "Auth",
                                          "Deauth", "Action", "14", "15"};
    return f.empty() ? "?" : names[(f[0] >> 4) & 15];
  }

  // Every 802.11 frame seen (received and sent) into one pcap of raw 802.11
  // frames (link type 105), and the Ethernet frames into a second one (link
  // type 1) when a path is given for it. The time stamps are the test
  // clock's.
  bool write_pcap(const std::string &path, const std::string &ether_path = "") const {
    bool ok = write_pcap_of(path, false, 105);
    if (!ether_path.empty())
      ok = write_pcap_of(ether_path, true, 1) && ok;
    return ok;
  }
  bool write_pcap_of(const std::string &path, bool ethernet, u32 linktype) const {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
      return false;
    const u32 global[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, linktype};
    fwrite(global, sizeof global, 1, f);
    for (const auto &fr : frames) {
      if (fr.ethernet != ethernet)
        continue;
      const u32 rec[4] = {fr.at / 1000, (fr.at % 1000) * 1000, static_cast<u32>(fr.bytes.size()),
                          static_cast<u32>(fr.bytes.size())};
      fwrite(rec, sizeof rec, 1, f);
      fwrite(fr.bytes.data(), 1, fr.bytes.size(), f);
    }
    return fclose(f) == 0;
  }
};

}  // namespace auth_test
