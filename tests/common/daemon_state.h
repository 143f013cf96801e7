// Daemon-side scaffolding shared by the daemon tests: a daemon state with
// its tables and group pool, the control server notifications go through,
// and subscribers as the control server files them. Header only, since the
// common test library does not link the daemon.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "list.h"
#include "mempool.h"
#include "daemon/control/control.h"
#include "daemon/catalogue/ctlmsg.h"
#include "daemon/core/table.h"
#include "ipc/ipcsock.h"
#include "ipc/userver.h"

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
  explicit Subscriber(struct list *list) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds_), 0);
    member_ = static_cast<struct userver_member *>(calloc(1, sizeof(struct userver_member)));
    member_->fd = fds_[0];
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
