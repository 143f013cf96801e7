// A client of a running portvaned through the control client library, for
// the end-to-end tests: its own packet pool, the test's callbacks filling a
// record of what it heard, packet injection and bounded waits for
// notifications. Header only, since the common test library does not link
// the utility library.
#pragma once

#include <poll.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "packet.h"
#include "tests/daemon/ctl_harness.h"
#include "utility/portvanec.h"

// Heard is what the callbacks record; they get a pointer to the peer's
// heard as their user argument.
template <typename Heard>
class PvncPeer {
 public:
  // hear_ms is how long hear waits unless told otherwise.
  PvncPeer(const std::string &socket, const struct pvnc_callbacks *callbacks, int hear_ms = 3000)
      : hear_ms_(hear_ms) {
    pool_ = packet_pool_new(nullptr);
    client_ = pvnc_new(socket.c_str(), callbacks, pool_, &heard);
  }
  ~PvncPeer() {
    pvnc_free(client_);
    mempool_delete(pool_);
  }
  PvncPeer(const PvncPeer &) = delete;
  PvncPeer &operator=(const PvncPeer &) = delete;
  struct pvnc_client *operator->() const { return client_; }
  struct pvnc_client *get() const { return client_; }
  bool ok() const { return client_ != nullptr; }

  // Subscriptions for which the library has no function of its own.
  int join(u16 event, u32 object, u8 port) {
    struct portvaned_sub sub;
    sub.event.set(event);
    sub.object.set(object);
    sub.port = port;
    return uclient_join(client_->ipc, &sub, sizeof sub);
  }

  // Inject an Ethernet frame of the given bytes into a node port.
  bool inject(u32 node, const struct pvnd_fid &fid, u8 port, const std::vector<u8> &bytes) {
    struct packet *p = packet_alloc(pool_, static_cast<u32>(bytes.size()));
    if (!p)
      return false;
    memcpy(p->data, bytes.data(), bytes.size());
    ssize_t n = pvnc_inject_input(client_, node, &fid, port, PVND_ENCAP_ETHERNET, p);
    packet_free(p);
    return n >= 0;
  }

  // Take every notification that has arrived, waiting at most timeout_ms
  // for the first one.
  void drain(int timeout_ms = 0) {
    struct pollfd pfd = {pvnc_fd(client_), POLLIN, 0};
    for (int i = 0; i < 100000 && poll(&pfd, 1, i == 0 ? timeout_ms : 0) > 0; i++)
      if (pvnc_process(client_) < 0)
        break;
  }
  // Take notifications until the condition holds, for at most timeout_ms
  // (the peer's hear_ms when negative).
  bool hear(const std::function<bool()> &condition, int timeout_ms = -1) {
    return ctltest::wait_until(
        [&] {
          drain();
          return condition();
        },
        timeout_ms < 0 ? hear_ms_ : timeout_ms);
  }

  Heard heard;

 private:
  int hear_ms_;
  struct mempool *pool_ = nullptr;
  struct pvnc_client *client_ = nullptr;
};
