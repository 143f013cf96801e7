// The 802.1X PAE for the key cache's test owner: the cache's PAE operations
// filled with the IEEE 802.1X authenticator of the AAA library and the
// RADIUS client of a NAS owner. A station keeps its RADIUS session from its
// first authentication until finish(); the cache deletes the PAE itself as
// soon as the PMK is derived. When a session loses its authorization
// (Disconnect-Request, Session-Timeout) the station's cached keys go and
// every record of the station is disconnected with the session's reason
// code. The cache keeps no port across a Session-Timeout, so one with
// Termination-Action RADIUS-Request ends the authorization too: the
// station authenticates again when it comes back.
#pragma once

#include <cstring>
#include <vector>

#include "aaa/dot1x.h"
#include "aaa/radius_db.h"
#include "aaa/owners/radius_owner.h"
#include "wlan/auth_cache.h"
#include "wlan/auth_rsna.h"

namespace auth_test {

struct cache_pae {
  struct radius_owner *radius = nullptr;  // not owned
  std::vector<struct radius_db_entry *> sessions;
  u32 created = 0, destroyed = 0;

  static_assert(sizeof(struct dot1x_stats) == sizeof(dot11_cache::dot1x_stats));
  static_assert(sizeof(struct dot1x_diag) == sizeof(dot11_cache::dot1x_diag));

  static constexpr struct dot1x_auth_ops PAE_OPS = {dot11_r0kh_send_eapol_cb, dot11_r0kh_run_cb,
                                                    dot11_r0kh_start_timer_cb, dot11_r0kh_stop_timer_cb};

  static struct dot1x_stats *stats(struct dot11_cache *cache) {
    return reinterpret_cast<struct dot1x_stats *>(cache->dot1x_stats);
  }
  static struct dot1x_diag *diag(struct dot11_cache *cache) {
    return reinterpret_cast<struct dot1x_diag *>(cache->dot1x_diag);
  }

  static struct dot1x_auth *create(void *user, struct dot11_r0kh *r0kh, bool enabled) {
    auto *self = static_cast<cache_pae *>(user);
    struct dot11_cache *cache = r0kh->cache;
    struct radius_client *client = cache->radius;
    if (!radius_db_find_entry(&client->db, r0kh->sta)) {
      struct radius_db_entry *entry = radius_db_create_entry(&client->db, r0kh->sta, 0);
      if (!entry)
        return nullptr;
      self->sessions.push_back(entry);
    }
    struct dot1x_auth *pae = dot1x_auth_new(&PAE_OPS, r0kh, client, r0kh->sta, DOT1X_DEFAULT_PARAMS, stats(cache),
                                            diag(cache), cache->meta);
    if (!pae)
      return nullptr;
    pae->portControl = DOT1X_AUTO;
    pae->portValid = false;
    pae->portEnabled = enabled;
    self->created++;
    return pae;
  }
  static void destroy(void *user, struct dot11_r0kh *, struct dot1x_auth *pae) {
    static_cast<cache_pae *>(user)->destroyed++;
    dot1x_auth_delete(pae);
  }
  static void recv(struct dot1x_auth *pae, struct packet *frame) {
    pae->portEnabled = true;
    dot1x_auth_recv(pae, frame);
  }
  static void run(struct dot1x_auth *pae) { dot1x_auth_run_cb(pae); }
  static void outcome(const struct dot1x_auth *pae, struct dot11_cache_pae *out) {
    out->msk = dot1x_auth_msk(pae);
    out->identity = pae->identity;
    out->session_timeout = pae->session_timeout;
    out->reauth = pae->reauth != 0;
  }
  static constexpr struct dot11_cache_pae_ops OPS = {create, destroy, recv, run, outcome};

  struct dot11_cache *cache = nullptr;
  u32 disconnected = 0;  // records disconnected for a deauthorized session
  u32 removed = 0;       // cache entries removed for a deauthorized session

  // The session's authorization ended: none of the station's cached keys
  // may serve it again, so its PMKSAs and PMK-R0-SAs go, and so do the
  // interims that FT over the DS keyed for neighbours. A station keyed
  // from the cache loses its association; one in an EAP exchange abandons
  // it and is asked again, unless the exchange's own answer ended it.
  static int deauthorized(void *arg, struct radius_db_entry *entry, u16 reason, u32 flags) {
    auto *self = static_cast<cache_pae *>(arg);
    if (!self->cache)
      return 0;
    const u32 removed = dot11_cache_remove_station(self->cache, entry->sta);
    self->removed += removed;
    struct dot11_r0kh *r0kh = dot11_r0kh_find(self->cache, entry->sta);
    if (!r0kh)
      return removed > 0;
    if (r0kh->dot1x) {
      if (!(flags & RADIUS_OWNER_DEAUTH_EXCHANGE) && !r0kh->running)
        dot1x_auth_restart(r0kh->dot1x);
      return 1;
    }
    while (!list_isempty(&r0kh->interims))
      dot11_r0kh_delete_interim(list_entry(r0kh->interims._next, struct dot11_r1kh_interim, link));
    std::vector<struct dot11_rsna *> records;
    list_foreach(l, &r0kh->r1khs) records.push_back(list_entry(l, struct dot11_rsna, r1khs_link));
    for (struct dot11_rsna *rsna : records) {
      self->disconnected++;
      dot11_auth_disconnect(rsna, reason);
    }
    return 1;
  }
  static constexpr struct radius_owner_port_ops HOOKS = {deauthorized, nullptr};

  // Give a cache the PAE and the NAS owner's RADIUS client.
  void attach(struct dot11_cache *c, struct radius_owner *nas) {
    radius = nas;
    cache = c;
    c->radius = radius_owner_client(nas);
    c->pae_ops = &OPS;
    c->pae_user = this;
    radius_owner_set_port_hook(nas, &HOOKS, this);
  }
  // End the stations' RADIUS sessions (after the cache is gone).
  void finish() {
    if (radius)
      radius_owner_clear_port_hook(radius, this);
    cache = nullptr;
    for (struct radius_db_entry *e : sessions)
      radius_owner_station_gone(radius, e, RADIUS_TERM_USER_REQUEST, 0);
    sessions.clear();
  }
};

}  // namespace auth_test
