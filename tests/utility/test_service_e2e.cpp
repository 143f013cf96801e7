// A Service node in the real portvaned, driven as a manager drives it
// through the client library: Associate, a refused and an accepted
// Install-Key, Activate-Key. Station frames protected by OpenSSL's AES-CCM
// go in at port 0 and leave port 1 as Ethernet; a replay and an unprotected
// frame do not. Ethernet frames in at port 1 leave port 0 protected, tshark
// decrypts them with the temporal key and finds no fault, and Get-Key-TSC
// reads the number of frames sent.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "packet.h"
#include "tests/daemon/ctl_harness.h"
#include "tests/wlan/dissect.h"
#include "tests/wlan/hmac_fixture.h"
#include "utility/portvanec.h"

using namespace ctltest;
using hmac_test::bytes;

namespace {

struct Heard {
  std::vector<bytes> outputs;
  std::vector<u8> ports;
};

const struct pvnc_callbacks recorder = [] {
  struct pvnc_callbacks cb = {};
  cb.output = [](void *u, u32, const struct pvnd_fid *, u8 port, u8, struct packet *p) {
    auto *heard = static_cast<Heard *>(u);
    bytes b(p->length);
    packet_read(p, 0, p->length, b.data());
    heard->outputs.push_back(std::move(b));
    heard->ports.push_back(port);
  };
  return cb;
}();

constexpr u16 ETH_LOCAL = 0x88b5;  // local experimental: dissected as plain data

class ServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.start(dir.path, {"-d"})) << daemon.log_text();
    pool = packet_pool_new(nullptr);
    client = pvnc_new(daemon.socket.c_str(), &recorder, pool, &heard);
    ASSERT_NE(client, nullptr);
  }
  void TearDown() override {
    pvnc_free(client);
    mempool_delete(pool);
    EXPECT_EQ(daemon.stop(), 0) << daemon.log_text();
  }

  bool hear(size_t count, int timeout_ms = 5000) {
    return wait_until(
        [&] {
          struct pollfd pfd = {pvnc_fd(client), POLLIN, 0};
          for (int i = 0; i < 1000 && poll(&pfd, 1, 0) > 0; i++)
            if (pvnc_process(client) < 0)
              break;
          return heard.outputs.size() >= count;
        },
        timeout_ms);
  }

  void inject(u8 port, u8 encap, const bytes &frame) {
    struct packet *p = packet_alloc(pool, static_cast<u32>(frame.size()));
    ASSERT_NE(p, nullptr);
    memcpy(p->data, frame.data(), frame.size());
    ASSERT_GE(pvnc_inject_input(client, node, &fid, port, encap, p), 0) << strerror(errno);
    packet_free(p);
  }

  RunDir dir;
  Daemon daemon;
  struct mempool *pool = nullptr;
  struct pvnc_client *client = nullptr;
  Heard heard;
  u32 node = 0;
  struct pvnd_fid fid = {};
};

TEST_F(ServiceE2E, ManagerKeysAndProtectedFramesBothWays) {
  if (!dissect::have_tshark())
    GTEST_FAIL() << "needs tshark";
  struct pvnd_node_mib n = {};
  n.type = PVND_NODE_SERVICE;
  memcpy(n.bssid, hmac_test::BSSID, 6);
  ASSERT_EQ(pvnc_add_node(client, &n, nullptr, 0), 0) << strerror(errno) << daemon.log_text();
  node = n.index.get();
  struct dot11_hmac_mib hmac;
  ASSERT_EQ(pvnc_get_hmac(client, node, &hmac), 0) << strerror(errno);
  EXPECT_EQ(hmac.flags, 0xf2);
  struct pvnd_flow_mib f = {};
  f.node.set(node);
  memcpy(f.pvnClientMAC, hmac_test::STA, 6);
  memcpy(f.bssid, hmac_test::BSSID, 6);
  ASSERT_EQ(pvnc_add_flow(client, &f), 0) << strerror(errno) << daemon.log_text();
  fid = f.fid;

  struct dot11_assoc_record assoc = {};
  assoc.flags = DOT11_ASSOC_QOS;
  ASSERT_EQ(pvnc_associate(client, node, &fid, &assoc), 0) << strerror(errno);
  // A key of the wrong size is refused, and the request says so.
  EXPECT_EQ(pvnc_install_key(client, node, &fid, DOT11_SUITE_CCMP, 0, hmac_test::TK.data(), 5), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(pvnc_install_key(client, node, &fid, DOT11_SUITE_CCMP, 0, hmac_test::TK.data(), 16), 0)
      << strerror(errno);
  ASSERT_EQ(pvnc_activate_key(client, node, &fid), 0);
  ASSERT_EQ(pvnc_join_output(client, node, 1), 0);
  ASSERT_EQ(pvnc_join_output(client, node, 0), 0);

  // Station to wired side: three protected frames pass, their replay and an
  // unprotected frame do not.
  std::vector<bytes> sent;
  for (u64 pn = 1; pn <= 3; pn++) {
    bytes body = hmac_test::payload(100 + pn, static_cast<u8>(pn));
    bytes frame = hmac_test::make_frame(
        {.seq = static_cast<u16>(pn << 4), .msdu = hmac_test::snap(ETH_LOCAL, body), .key = &hmac_test::TK, .pn = pn});
    sent.push_back(frame);
    inject(0, PVND_ENCAP_DOT11, frame);
  }
  inject(0, PVND_ENCAP_DOT11, sent[0]);
  inject(0, PVND_ENCAP_DOT11,
         hmac_test::make_frame({.seq = 0x50, .msdu = hmac_test::snap(ETH_LOCAL, hmac_test::payload(10))}));
  ASSERT_TRUE(hear(3)) << daemon.log_text();
  ASSERT_FALSE(hear(4, 300));
  for (u64 pn = 1; pn <= 3; pn++) {
    EXPECT_EQ(heard.ports[pn - 1], 1);
    EXPECT_EQ(heard.outputs[pn - 1], hmac_test::ether(hmac_test::HOST, hmac_test::STA, ETH_LOCAL,
                                                      hmac_test::payload(100 + pn, static_cast<u8>(pn))));
  }

  // Wired side to station: protected frames out of port 0.
  heard = {};
  constexpr int N = 5;
  for (int i = 0; i < N; i++)
    inject(1, PVND_ENCAP_ETHERNET,
           hmac_test::ether(hmac_test::STA, hmac_test::HOST, ETH_LOCAL, hmac_test::payload(60 + i, 9)));
  ASSERT_TRUE(hear(N)) << daemon.log_text();
  u64 tsc = 0;
  ASSERT_EQ(pvnc_get_key_tsc(client, node, &fid, 0, &tsc), 0) << strerror(errno);
  EXPECT_EQ(tsc, static_cast<u64>(N));

  std::string pcap = dir.path + "/out.pcap";
  ASSERT_TRUE(dissect::write_pcap(pcap, dissect::LINKTYPE_IEEE802_11, heard.outputs));
  std::string tk;
  for (u8 b : hmac_test::TK) {
    char h[3];
    snprintf(h, sizeof h, "%02x", b);
    tk += h;
  }
  auto packets = dissect::parse_pdml(
      capture("tshark -n -r '" + pcap + "' -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"tk\",\"" + tk +
              "\"' -T pdml 2>/dev/null"));
  ASSERT_EQ(packets.size(), static_cast<size_t>(N));
  for (int i = 0; i < N; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(packets[i].show("wlan.fc.protected"), "1");
    EXPECT_EQ(packets[i].show("wlan.ccmp.extiv"), "0x00000000000" + std::to_string(i + 1));
    const auto *data = packets[i].find("data.data");
    ASSERT_NE(data, nullptr) << "not decrypted";
    bytes want = hmac_test::payload(60 + i, 9);
    std::string hex;
    for (u8 b : want) {
      char h[3];
      snprintf(h, sizeof h, "%02x", b);
      hex += h;
    }
    EXPECT_EQ(data->value, hex);
    EXPECT_TRUE(packets[i].complaints().empty()) << packets[i].complaints()[0];
  }
}

}  // namespace
