// A NAS for the session tests that runs no transport: it keeps what the
// sessions send, runs their timers by hand and keeps an authorization cache,
// and builds RADIUS packets from attribute lists.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "aaa/radius_db.h"
#include "clock.h"
#include "packet.h"
#include "utility/ipfw_text.h"

namespace radius_test {

// RADIUS packet bytes built attribute by attribute.
struct msg {
  // Starts as the bare 20-byte header: code, identifier, a two-byte length and a 16-byte
  // authenticator left at zero.
  std::vector<u8> bytes;
  explicit msg(u8 code, u8 identifier = 0) : bytes(20, 0) {
    bytes[0] = code;
    bytes[1] = identifier;
    fix();
  }
  // Rewrites the big-endian length from the current size, so it must follow each change of size;
  // 300 bytes give 1 and 44.
  void fix() {
    bytes[2] = static_cast<u8>(bytes.size() >> 8);
    bytes[3] = static_cast<u8>(bytes.size());
  }
  msg &attr(u8 type, const std::vector<u8> &value) {
    bytes.push_back(type);
    // The length octet counts the type and itself, so a 4-byte value gives 6. A value may have at
    // most 253 bytes: 254 + 2 would wrap to 0.
    bytes.push_back(static_cast<u8>(value.size() + 2));
    bytes.insert(bytes.end(), value.begin(), value.end());
    fix();
    return *this;
  }
  msg &text(u8 type, const std::string &value) { return attr(type, std::vector<u8>(value.begin(), value.end())); }
  static std::vector<u8> be32(u32 v) {
    return {static_cast<u8>(v >> 24), static_cast<u8>(v >> 16), static_cast<u8>(v >> 8), static_cast<u8>(v)};
  }
  msg &u32v(u8 type, u32 value) { return attr(type, be32(value)); }
  // Nests one attribute inside another: a 4-byte value gets an inner length of 6 and, with the
  // vendor's four bytes, an outer length of 12. That leaves room for 247 bytes of value.
  msg &vsa(u32 vendor, u8 vendor_type, const std::vector<u8> &value) {
    std::vector<u8> v = be32(vendor);
    v.push_back(vendor_type);
    v.push_back(static_cast<u8>(value.size() + 2));
    v.insert(v.end(), value.begin(), value.end());
    return attr(RADIUS_VENDOR_SPECIFIC, v);
  }
  msg &vsa_text(u32 vendor, u8 vendor_type, const std::string &value) {
    return vsa(vendor, vendor_type, std::vector<u8>(value.begin(), value.end()));
  }
  msg &vsa_u32(u32 vendor, u8 vendor_type, u32 value) { return vsa(vendor, vendor_type, be32(value)); }
  // Tunnel-Type or Tunnel-Medium-Type: tag, then a 24-bit value.
  msg &tunnel(u8 type, u8 tag, u32 value) {
    return attr(type, {tag, static_cast<u8>(value >> 16), static_cast<u8>(value >> 8), static_cast<u8>(value)});
  }
  // The caller owns the returned packet and releases it with packet_free, as deliver() does.
  struct packet *packet(struct mempool *pool) const {
    struct packet *p = packet_alloc_copy(pool, bytes.data(), static_cast<u32>(bytes.size()));
    EXPECT_NE(p, nullptr);
    return p;
  }
};

// The attributes of packet bytes in order: (type, value).
inline std::vector<std::pair<u8, std::vector<u8>>> attributes(const std::vector<u8> &bytes) {
  std::vector<std::pair<u8, std::vector<u8>>> out;
  // Walks by the vector's size, not the header's length field. A length below 2 would stall the
  // walk and one past the end would overrun, so either ends it and the rest is left out.
  for (size_t i = 20; i + 2 <= bytes.size() && bytes[i + 1] >= 2 && i + bytes[i + 1] <= bytes.size();
       i += bytes[i + 1])
    out.emplace_back(bytes[i], std::vector<u8>(bytes.begin() + i + 2, bytes.begin() + i + bytes[i + 1]));
  return out;
}

// Returns the first match as a pointer into attrs, so the list must outlive its use; with a
// temporary list only a null test in the same expression works.
inline const std::vector<u8> *find(const std::vector<std::pair<u8, std::vector<u8>>> &attrs, u8 type) {
  for (const auto &a : attrs)
    if (a.first == type)
      return &a.second;
  return nullptr;
}

inline std::string text_of(const std::vector<u8> *v) { return v ? std::string(v->begin(), v->end()) : "(none)"; }
inline u32 u32_of(const std::vector<u8> *v) {
  // A missing attribute and one of the wrong size both give the marker value, so a comparison
  // fails without a null dereference.
  if (!v || v->size() != 4)
    return 0xdeadbeef;
  return radius_get_u32(v->data());
}

struct sent_request {
  std::vector<u8> bytes;
  s32 hint;
  // Whether the sender passed a place for a transaction id; the fake writes none there.
  bool with_txid;
  struct packet *packet;  // the request itself, while the fake keeps it
};

// The fake owner of one NAS.
struct fake_nas {
  struct radius_client client{};
  // Refers into this object's own client, and db.user holds this object's address, so a fake must
  // not be copied or moved.
  struct radius_db &db = client.db;
  struct mempool *packets = nullptr;
  std::vector<sent_request> sent;
  // Pointers only: unlike sent, no reference is taken here.
  std::vector<struct packet *> discarded;
  int authorized = 0;
  int deauthorized = 0;
  u16 last_reason = 0xffff;
  // Keyed by the six raw station bytes. The authz points into the strings beside it, which stay
  // put because map nodes do not move.
  std::map<std::string, std::pair<struct radius_authz, std::vector<std::string>>> cache;
  bool use_cache = false;
  int counter_updates = 0;
  // Zero leaves the entry's own counter alone.
  u64 next_input_octets = 0;

  // The ops are plain function pointers, so their lambdas capture nothing and reach the fake
  // through the user pointer.
  static fake_nas &of(void *user) { return *static_cast<fake_nas *>(user); }

  explicit fake_nas(bool auth = true, bool acct = true) {
    clock_now.sec = 100000;
    clock_now.usec = 1;
    packets = packet_pool_new(nullptr);
    db.name = "nas-test";
    db.auth_enabled = auth;
    db.acct_enabled = acct;
    db.user = this;
    db.packets = packets;
    db.filter_rules_max = 4;
    db.acct_counter = 0x1000;
    db.ops.authorized = [](void *u, struct radius_db_entry *) { of(u).authorized++; };
    db.ops.deauthorized = [](void *u, struct radius_db_entry *, u16 reason) {
      of(u).deauthorized++;
      of(u).last_reason = reason;
    };
    db.ops.update_counters = [](void *u, struct radius_db_entry *e) {
      of(u).counter_updates++;
      if (of(u).next_input_octets)
        e->input_octets = of(u).next_input_octets;
    };
    db.ops.send = [](void *u, struct packet *p, s32 hint, s32 *txid) {
      // This reference keeps the packet alive until the destructor frees it; the byte copy
      // preserves what was sent even if the packet changes later.
      packet_retain(p);
      of(u).sent.push_back({std::vector<u8>(p->data, p->data + p->length), hint, txid != nullptr, p});
    };
    db.ops.discard = [](void *u, struct packet *p) { of(u).discarded.push_back(p); };
    db.ops.cache_store = [](void *u, const u8 *, const u8 *sta, const struct radius_db_entry *e) {
      auto &self = of(u);
      if (!self.use_cache)
        return;
      // Keep the texts in the cache's own storage.
      auto &slot = self.cache[std::string(reinterpret_cast<const char *>(sta), 6)];
      slot.first = e->authz;
      slot.second = {e->authz.user_name ? e->authz.user_name : "", e->authz.cui ? e->authz.cui : ""};
      // Taken only after the strings are replaced, since a second store for the station would
      // leave older pointers dangling.
      slot.first.user_name = slot.second[0].c_str();
      slot.first.cui = e->authz.cui ? slot.second[1].c_str() : nullptr;
      slot.first.redirect_url = slot.first.captive_portal = nullptr;
      slot.first.rules = nullptr;
      slot.first.rule_count = 0;
    };
    db.ops.cache_remove = [](void *u, const u8 *, const u8 *sta) {
      of(u).cache.erase(std::string(reinterpret_cast<const char *>(sta), 6));
    };
    db.ops.cache_lookup = [](void *u, const u8 *, const u8 *sta) -> const struct radius_authz * {
      auto &self = of(u);
      auto it = self.cache.find(std::string(reinterpret_cast<const char *>(sta), 6));
      return self.use_cache && it != self.cache.end() ? &it->second.first : nullptr;
    };
    db.ops.start_timer = [](void *, struct timer *t, u32 ms, timer_callback cb) {
      EXPECT_FALSE(timer_ispending(t));
      t->flags = TIMER_PENDING;
      t->callback = cb;
      // Holds the bare delay, not a point in time, so a test can read it directly.
      t->_expires = ms;
    };
    db.ops.cancel_timer = [](void *, struct timer *t) { t->flags = 0; };
    db.ops.compile_rule = ipfw_rule_compile;
    EXPECT_EQ(radius_nas_init(&client.nas, 2), 0);
    EXPECT_EQ(radius_db_init(&db), 0);
  }
  ~fake_nas() {
    // The retained packets go back before their pool is deleted.
    for (auto &s : sent)
      packet_free(s.packet);
    radius_db_fini(&db);
    radius_nas_fini(&client.nas);
    mempool_delete(packets);
  }

  // Run a pending timer as the scheduler would.
  static void fire(struct timer *t) {
    ASSERT_TRUE(timer_ispending(t));
    // Cleared first, because the callback may start the same timer again and start_timer expects
    // it not to be pending.
    t->flags = 0;
    t->callback(t);
  }

  // Deliver a reply as the transport does: stored, event set, machine run.
  void deliver(struct radius_db_entry *e, const msg &m, u16 radius_db_entry::*unused = nullptr) {
    (void)unused;
    struct packet *p = m.packet(packets);
    e->reply = p;
    switch (m.bytes[0]) {
      case RADIUS_ACCESS_ACCEPT: e->ev_accept = 1; break;
      case RADIUS_ACCESS_REJECT: e->ev_reject = 1; break;
      case RADIUS_COA_REQUEST:
        // Only the presence of Service-Type decides, not its value.
        if (find(attributes(m.bytes), RADIUS_SERVICE_TYPE))
          e->ev_authorize_only = 1;
        else
          e->ev_coa = 1;
        break;
      default: break;
    }
    radius_fsm_step(e);
    // The entry only borrows the reply for this one step, so the pointer is cleared before the
    // packet is freed.
    e->reply = nullptr;
    packet_free(p);
  }

  // Needs at least one sent request; the next send may move the vector and invalidate the
  // reference.
  const std::vector<u8> &last() const { return sent.back().bytes; }
};

inline const u8 sta1[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

}  // namespace radius_test
