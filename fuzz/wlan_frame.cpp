// Frame functions on arbitrary frames: header length, element offset,
// names, the one-line summary in large and small buffers, the EAPOL-Key
// summary, the header reversal, and the PHY protection state of a radio
// (built from a driver's PHY and BSS records, its timer on a real wheel)
// receiving the frame from the air.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "clock.h"
#include "log.h"
#include "scheduler.h"
#include "wlan/dot11.h"
#include "wlan/frame.h"
#include "wlan/lmac_mib.h"
#include "wlan/phy.h"
#include "wlan/print.h"

namespace {

struct timetable *wheel;

void quiet(int, const char *, int, const char *, ...) {}

struct dot11_phy_ops ops = {
    [](struct dot11_phy *) {},
    [](struct dot11_phy *, struct timer *t, u32 ms, timer_callback cb) { timetable_schedule(wheel, t, ms, cb); },
    [](struct dot11_phy *, struct timer *t) { timetable_cancel(wheel, t); },
};

struct dot11_phy *radio() {
  static struct dot11_phy state;
  static bool made = false;
  if (!made) {
    log_output = quiet;
    log_config.level = 5;
    log_config.modules = LOG_MODULES_ALL;
    clock_now.sec = 100000;
    wheel = timetable_new(clock_ms());
    struct dot11_phy_mib mib;
    dot11_phy_mib_template(&mib);
    mib.channel = 6;
    struct dot11_lmac_mib lmac;
    dot11_lmac_mib_template(&lmac);
    for (auto b : {LMAC_HT, LMAC_ERP, LMAC_OFDM, LMAC_SHORT_SLOT, LMAC_SHORT_PREAMBLE})
      lmac_set(&lmac, b, 1);
    dot11_phy_init(&state, &mib, &lmac, &ops);
    made = true;
  }
  return &state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  struct dot11_phy *phy = radio();
  std::vector<u8> frame(data, data + size);
  const u8 *f = frame.empty() ? nullptr : frame.data();
  if (size >= 2) {
    u16 fc = dot11_fc_of(f);
    if (dot11_hdrlen(fc) > 36 || dot11_ie_offset(fc) > 36)
      __builtin_trap();
    (void)dot11_frame_name(fc);
  }
  if (size >= 25)
    (void)dot11_category_name(f[24]);
  char text[512], tiny[9];
  dot11_print_frame(f, size, text, sizeof text);
  dot11_print_frame(f, size, tiny, sizeof tiny);
  if (tiny[sizeof tiny - 1] != '\0' || strlen(text) >= sizeof text)
    __builtin_trap();
  dot11_print_eapol_key(f, size, text, sizeof text);
  dot11_print_eapol_key(f, size, tiny, sizeof tiny);
  dot11_print_ssid(f, size, tiny, sizeof tiny);
  if (size >= sizeof(struct dot11_hdr)) {
    std::vector<u8> copy = frame;
    dot11_reverse_frame(reinterpret_cast<struct dot11_hdr *>(copy.data()));
  }
  // The radio hears the frame; the clock moves on by a second per input so
  // that observations age and the timer runs.
  dot11_phy_rx(phy, f, size);
  clock_now.sec += 1;
  timetable_set_now(wheel, clock_ms());
  timetable_manage(wheel);
  return 0;
}
