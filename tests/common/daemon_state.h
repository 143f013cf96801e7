// Daemon-side scaffolding shared by the daemon tests: a daemon state with
// its tables and group pool, the control server notifications go through,
// subscribers as the control server files them, test node operations, a
// whole daemon state with its log captured, and the loop that serves it.
// Header only, since the common test library does not link the daemon.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "list.h"
#include "mempool.h"
#include "scheduler.h"
#include "daemon/control/control.h"
#include "daemon/catalogue/ctlmsg.h"
#include "daemon/core/table.h"
#include "ipc/ipcsock.h"
#include "ipc/userver.h"
#include "daemon/core/node.h"
#include "log_capture.h"
#include "shell.h"

// The control server that notifications are delivered through, on a socket
// of this test's own: /tmp/pvn-<tag>-<pid>-<serial>.
inline struct userver *make_server(const char *tag) {
  static int serial;
  char path[108];
  snprintf(path, sizeof path, "/tmp/pvn-%s-%d-%d", tag, getpid(), serial++);
  static const struct userver_ops ops = {};
  struct userver *server = userver_create(path, 0, 0, &ops, nullptr);
  EXPECT_NE(server, nullptr);
  return server;
}

// A daemon state with subscriber lists, a group pool, tables and a control
// server (named by tag), without the rest of pvnd_control_new.
inline struct pvnd_control *new_table_state(const char *tag) {
  auto *state = static_cast<struct pvnd_control *>(calloc(1, sizeof(struct pvnd_control)));
  list_init(&state->update_subs);
  list_init(&state->delete_subs);
  list_init(&state->private_subs);
  list_init(&state->flows);
  state->group_pool = mempool_new(sizeof(struct pvnd_group), nullptr, "struct pvnd_group");
  state->table = pvnd_table_new(state);
  state->server = make_server(tag);
  return state;
}

inline void free_table_state(struct pvnd_control *state) {
  pvnd_table_free(state->table);
  userver_delete(state->server);
  mempool_delete(state->group_pool);
  free(state);
}

// A subscriber as the control server files it: a member handle on a list
// and a datagram socket pair on which its notifications arrive.
class Subscriber {
 public:
  // client: the abstract name the subscribing client is known by; the
  // memberships of one client share it.
  explicit Subscriber(struct list *list, const char *client = "") {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds_), 0);
    member_ = static_cast<struct userver_member *>(calloc(1, sizeof(struct userver_member)));
    member_->fd = fds_[0];
    member_->peer.sun_family = AF_UNIX;
    size_t n = strnlen(client, sizeof member_->peer.sun_path - 1);
    memcpy(member_->peer.sun_path + 1, client, n);
    member_->peer_len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + n);
    list_init(&member_->link);
    list_insert_tail(list, &member_->handle);
  }
  ~Subscriber() {
    leave();
    close(fds_[0]);
    close(fds_[1]);
    free(member_);
  }
  Subscriber(const Subscriber &) = delete;
  Subscriber &operator=(const Subscriber &) = delete;

  // Unlink from the list before its owner goes.
  void leave() {
    if (!list_isempty(&member_->handle))
      list_remove(&member_->handle);
  }
  // The control messages received since the last call, without their IPC
  // header.
  std::vector<std::vector<u8>> messages() {
    std::vector<std::vector<u8>> out;
    u8 buffer[8192];
    for (int i = 0; i < 10000; ++i) {
      ssize_t n = recv(fds_[1], buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0)
        break;
      if (n >= static_cast<ssize_t>(sizeof(struct umsghdr)))
        out.emplace_back(buffer + sizeof(struct umsghdr), buffer + n);
    }
    return out;
  }
  // The codes of those messages (~0 for one too short to have a code).
  std::vector<u32> codes() {
    std::vector<u32> out;
    for (const auto &m : messages())
      out.push_back(m.size() >= 4 ? reinterpret_cast<const struct portvaned_msg *>(m.data())->code.get() : ~0u);
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  struct userver_member *member_;
};

// The code of a control message.
inline u32 code_of(const std::vector<u8> &m) {
  return reinterpret_cast<const struct portvaned_msg *>(m.data())->code.get();
}

// Node and flow operations of test node types whose nodes and flows are
// allocated with calloc and hold nothing else to release: a new flow whose
// id an indexed flow already has is freed, and NULL returned.
inline void test_node_free(struct pvnd_node *node) {
  pvnd_node_purge(node);
  free(node);
}

inline struct pvnd_flow *test_flow_new(struct pvnd_node *node, const u8 *bssid, const u8 *client,
                                       const struct pvnd_fid *fid) {
  auto *flow = static_cast<struct pvnd_flow *>(calloc(1, sizeof(struct pvnd_flow)));
  if (flow && pvnd_flow_init(flow, node, bssid, client, fid)) {
    pvnd_flow_fini(flow);
    free(flow);
    return nullptr;
  }
  return flow;
}

inline void test_flow_free(struct pvnd_flow *flow) {
  pvnd_flow_fini(flow);
  free(flow);
}

// A daemon state made by pvnd_control_new with its control socket in a
// directory of its own (/tmp/pvtest-<tag>.XXXXXX, removed at the end), the
// log captured at level 1 while it lives. prepare, when given, runs before
// the state is made (to swap in the test's own device kinds, say) and
// returns what undoes it once the state is freed.
class ControlState {
 public:
  using Prepare = std::function<std::function<void()>()>;

  explicit ControlState(const char *tag, u32 memory = 0, u32 ring = 0, const Prepare &prepare = nullptr)
      : log_(1) {
    std::string tmpl = std::string("/tmp/pvtest-") + tag + ".XXXXXX";
    if (mkdtemp(tmpl.data()))
      dir_ = tmpl;
    if (prepare)
      undo_ = prepare();
    state_ = pvnd_control_new((dir_ + "/portvanesock").c_str(), 2048, memory, ring, 0);
  }
  ~ControlState() {
    pvnd_control_free(state_);
    if (undo_)
      undo_();
    if (!dir_.empty())
      sh("rm -rf " + dir_);
  }
  ControlState(const ControlState &) = delete;
  ControlState &operator=(const ControlState &) = delete;
  struct pvnd_control *get() const { return state_; }
  struct pvnd_table *table() const { return state_->table; }
  struct mempool *pool() const { return state_->packet_pool; }

 private:
  LogCapture log_;
  std::string dir_;
  std::function<void()> undo_;
  struct pvnd_control *state_ = nullptr;
};

inline struct sched *pump_sched;
inline void pump_stop(struct timer *) { sched_stop(pump_sched); }

// Serve the daemon's descriptors and timers in 10 ms slices until the
// condition holds, for at most timeout_ms.
inline bool pump_until(struct pvnd_control *state, const std::function<bool()> &condition, int timeout_ms) {
  for (int waited = 0;; waited += 10) {
    if (condition())
      return true;
    if (waited >= timeout_ms)
      return false;
    struct timer timer = {};
    pump_sched = state->sched;
    sched_add_timer(state->sched, &timer, 10, pump_stop);
    sched_run(state->sched);
    sched_cancel(state->sched, &timer);
  }
}

inline void pump_for(struct pvnd_control *state, int ms) {
  pump_until(state, [] { return false; }, ms);
}
