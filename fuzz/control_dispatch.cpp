// Control request dispatch with the real tables: every record of the input
// reaches the daemon state through a callback of its control server, as the
// IPC server hands it over. Each input starts with a daemon that has no
// objects and no subscribers.
//
// Input: records of a kind byte and a 16-bit big-endian length with the
// bytes. Kind bits 0-2: 0 a control request, 1 an injected packet (event),
// 2 a subscription filter, 3 time passing (the first two bytes, big-endian
// milliseconds) and one pass of the event loop, 4 one pass of the event
// loop, 5 the receive-chain target's set-up of tunnels, routes and flows
// (fuzz/common/ctl.h) on a daemon that has no objects yet. Bit 7 marks an
// unprivileged peer, whose events the IPC server drops.
#include <cstddef>
#include <cstdint>

#include "daemon/control/control.h"
#include "daemon/core/table.h"
#include "fuzz/common/ctl.h"
#include "fuzz/common/daemon.h"
#include "fuzz/common/input.h"
#include "ipc/ipcsock.h"

namespace {

constexpr int MAX_RECORDS = 64;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  pvfuzz::daemon();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  pvfuzz::daemon();
  pvfuzz::Input in(data, size);
  for (int n = 0; n < MAX_RECORDS && !in.empty(); n++) {
    u8 kind = in.u8v();
    std::span<const u8> body = in.record(UMSG_PAYLOAD_MAX);
    bool privileged = !(kind & 0x80);
    switch (kind & 0x07) {
      case 0:
        pvfuzz::daemon_request(body, privileged);
        break;
      case 1:
        if (privileged)
          pvfuzz::daemon_event(body);
        break;
      case 2:
        pvfuzz::daemon_join(body, privileged);
        break;
      case 3:
        pvfuzz::advance_clock(body.size() >= 2 ? static_cast<u32>(body[0] << 8 | body[1]) : 0);
        pvfuzz::daemon_pass();
        break;
      case 4:
        pvfuzz::daemon_pass();
        break;
      case 5:
        if (pvnd_table_count_devices(pvfuzz::daemon()->table) == 0 && pvnd_table_count_nodes(pvfuzz::daemon()->table) == 0)
          pvfuzz::build_topology();
        break;
      default:
        break;
    }
    pvfuzz::daemon_drain();
  }
  pvfuzz::daemon_reset();
  return 0;
}
