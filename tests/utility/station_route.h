// Control requests that the end-to-end tests of pvn's client library make
// to carry one station through a Service node: an open Service node, a
// route with the station's flow, and the station's association (QoS, with
// an active CCMP pairwise key when RSN is on). Failures are test failures
// that name the daemon's log; callers wrap them in ASSERT_NO_FATAL_FAILURE.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tests/daemon/ctl_harness.h"
#include "utility/portvanec.h"
#include "wlan/cipher.h"

namespace station_route {

// Turn RSN off in the Service node's high MAC.
inline void open_service(struct pvnc_client *client, u32 service) {
  struct dot11_hmac_mib hmac;
  ASSERT_EQ(pvnc_get_hmac(client, service, &hmac), 0);
  hmac.flags &= static_cast<u8>(~DOT11_HMAC_RSN);
  ASSERT_EQ(pvnc_tune_hmac(client, service, &hmac), 0) << strerror(errno);
}

// A route of links (with route_bssid as its BSSID when given) and the flow
// of client MAC sta in BSS bssid on it; the flow's id in *fid.
inline void add_route_flow(struct pvnc_client *client, const ctltest::Daemon &daemon,
                           const std::vector<struct pvnd_chain_link> &links, const u8 *route_bssid,
                           const u8 *bssid, const u8 *sta, struct pvnd_fid *fid) {
  struct pvnd_node_mib r = {};
  r.type = PVND_NODE_ROUTE;
  if (route_bssid)
    memcpy(r.bssid, route_bssid, 6);
  ASSERT_EQ(pvnc_add_node(client, &r, links.data(), static_cast<u32>(links.size())), 0)
      << strerror(errno) << daemon.log_text();
  struct pvnd_flow_mib f = {};
  f.node = r.index;
  memcpy(f.bssid, bssid, 6);
  memcpy(f.pvnClientMAC, sta, 6);
  ASSERT_EQ(pvnc_add_flow(client, &f), 0) << strerror(errno) << daemon.log_text();
  *fid = f.fid;
}

// Associate the station of flow fid with the Service node, with QoS; with
// a key (16 bytes), its CCMP pairwise key installed at index 0 and active.
inline void associate(struct pvnc_client *client, const ctltest::Daemon &daemon, u32 service,
                      const struct pvnd_fid *fid, const u8 *key) {
  struct dot11_assoc_record assoc = {};
  assoc.flags = DOT11_ASSOC_QOS;
  ASSERT_EQ(pvnc_associate(client, service, fid, &assoc), 0) << strerror(errno) << daemon.log_text();
  if (key) {
    ASSERT_EQ(pvnc_install_key(client, service, fid, DOT11_SUITE_CCMP, 0, key, 16), 0) << strerror(errno);
    ASSERT_EQ(pvnc_activate_key(client, service, fid), 0);
  }
}

}  // namespace station_route
