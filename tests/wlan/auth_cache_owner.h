// A test owner of the key cache: the tables in the usual layout, a packet
// pool for the interim authenticators, no RADIUS client, and the timer
// operations of the current authenticator test owner.
//
// Several authenticators may share one cache. The authenticator test owner
// records every callback in owner::current, so with two owners the one set
// as current sees the calls of both (each call carries its record, whose
// `auth` tells the two apart). A pair ends with finish(): the stations
// first, then the cache (its interims hold frames of the owners' pools),
// then the owners.
#pragma once

#include <cstring>

#include "mempool.h"
#include "packet.h"
#include "tests/wlan/auth_owner.h"
#include "wlan/auth_cache.h"

namespace auth_test {

struct cache_owner {
  struct dot11_cache cache;
  bool ready = false;

  explicit cache_owner(const struct dot11_auth_config &config) {
    memset(&cache, 0, sizeof cache);
    cache.config = config;
    cache.timer_start = [](void *, struct timer *t, u32 ms, timer_callback cb) {
      owner::timer_start(nullptr, t, ms, cb);
    };
    cache.timer_stop = [](void *, struct timer *t) { owner::timer_stop(nullptr, t); };
    cache.meta = packet_pool_new(nullptr);
    ready = cache.meta && dot11_cache_tables_init(&cache) == 0;
  }
  ~cache_owner() { fini(); }
  cache_owner(const cache_owner &) = delete;
  cache_owner &operator=(const cache_owner &) = delete;

  void fini() {
    if (cache.by_id)
      dot11_cache_tables_fini(&cache);
    if (cache.meta)
      mempool_delete(cache.meta);
    cache.meta = nullptr;
  }

  // Finish the owners' stations, the cache, then the owners.
  void finish(std::initializer_list<owner *> owners) {
    for (owner *o : owners) {
      for (auto &s : o->stations)
        dot11_rsna_fini(&s->rsna);
      o->stations.clear();
    }
    if (cache.by_id)
      dot11_cache_tables_fini(&cache);
    for (owner *o : owners)
      o->timers.clear();
    for (auto it = std::rbegin(owners); it != std::rend(owners); ++it)
      (*it)->fini();
  }
};

}  // namespace auth_test
