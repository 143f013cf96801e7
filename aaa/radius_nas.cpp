/*
 * Hands out transaction identifiers from a bitmap and takes them back. radius_nas_init must run
 * first; radius_nas_begin then claims the first clear bit it meets, and radius_nas_end clears it
 * again. Both move the two counters in step with the bitmap and leave everything alone once closed
 * is set. Nothing here locks, so callers must serialize access.
 */
#include "aaa/radius_nas.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "text.h"

int radius_nas_init(struct radius_nas *nas, u16 window) {
  u32 n = radius_nas_size(window);
  nas->window = window;
  nas->counters[0] = 0;
  nas->counters[1] = 0;
  nas->last_id = -1;
  nas->ids = nullptr;
  nas->closed = 0;
  // A window of 0 or 1 yields no identifiers: no bitmap is allocated, and radius_nas_begin then
  // denies every request with the log message.
  if (n) {
    nas->ids = static_cast<u32 *>(calloc(n / 32, sizeof(u32)));
    if (!nas->ids) {
      errno = ENOMEM;
      nas->closed = 1;
      return -1;
    }
  }
  return 0;
}

void radius_nas_fini(struct radius_nas *nas) {
  free(nas->ids);
  nas->ids = nullptr;
  nas->closed = 1;
}

int radius_nas_begin(struct radius_nas *nas) {
  if (nas->closed)
    return -1;
  u32 n = radius_nas_size(nas->window);
  if (n && nas->ids) {
    u32 pos = static_cast<u32>(nas->last_id + 1) % n;
    for (u32 seen = 0; seen < n;) {
      u32 word = nas->ids[pos / 32];
      if (word == 0xffffffffu) {
        // The whole word is taken: skip to its end.
        u32 skip = 32 - pos % 32;
        // From position 37 this skips 27 and lands on 64, the next word's first bit.
        seen += skip;
        pos = (pos + skip) % n;
        continue;
      }
      u32 bit = 1u << (pos % 32);
      if (!(word & bit)) {
        nas->ids[pos / 32] = word | bit;
        nas->counters[0]++;
        nas->counters[1]++;
        return static_cast<int>(pos);
      }
      seen++;
      pos = (pos + 1) % n;
    }
  }
  char address[64];
  const struct sockaddr *server = nas->current < nas->server_count ? &nas->servers[nas->current].sa : nullptr;
  log_always(MOD_LIBAAA, "%s: RADIUS transaction denied due to busy send window",
             server ? sockaddr_format(server, 0, address, sizeof address) : "");
  return -1;
}

void radius_nas_end(struct radius_nas *nas, int id) {
  if (id < 0 || nas->closed || !nas->ids)
    return;
  u32 n = radius_nas_size(nas->window);
  u32 i = static_cast<u32>(id);
  if (i >= n)
    return;
  u32 bit = 1u << (i % 32);
  // A repeated release stops here, so the counters drop once per claim.
  if (!(nas->ids[i / 32] & bit))
    return;
  nas->ids[i / 32] &= ~bit;
  nas->counters[0]--;
  nas->counters[1]--;
}
