// What the fake daemons of the utility tests share: a forked child serving
// the real IPC server with the test's handlers until SIGTERM, and the queue
// of canned messages the test fills in pieces that fit a datagram. Header
// only, since the common test library does not link the IPC library.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "basetypes.h"
#include "scheduler.h"
#include "ipc/userver.h"

// Requests to a fake daemon itself, with codes beyond the catalogue; each
// fake numbers its own further ones from 0x7f000003.
constexpr u32 FAKE_PUSH = 0x7f000001;  // body: start a new queued message
constexpr u32 FAKE_MORE = 0x7f000002;  // body: continue the last queued message

// The big-endian code that starts a request, ~0 for one too short.
inline u32 fake_code(const u8 *b, u32 length) {
  return length >= 4 ? static_cast<u32>(b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]) : ~0u;
}

// Take a FAKE_PUSH or FAKE_MORE request (code, status, piece) into the
// queue; false for any other request.
inline bool fake_queue_piece(std::deque<std::vector<u8>> &queue, const u8 *b, u32 length) {
  const u32 code = fake_code(b, length);
  if (code != FAKE_PUSH && code != FAKE_MORE)
    return false;
  if (code == FAKE_PUSH || queue.empty())
    queue.emplace_back();
  if (length > 8)
    queue.back().insert(queue.back().end(), b + 8, b + length);
  return true;
}

// The test's side: send msg with command(FAKE_PUSH or FAKE_MORE, piece,
// length) in pieces of at most 4000 bytes.
inline bool fake_queue_in_pieces(const std::vector<u8> &msg,
                                 const std::function<bool(u32, const u8 *, size_t)> &command) {
  size_t off = 0;
  do {
    size_t n = std::min<size_t>(4000, msg.size() - off);
    if (!command(off ? FAKE_MORE : FAKE_PUSH, msg.data() + off, n))
      return false;
    off += n;
  } while (off < msg.size());
  return true;
}

// The serving child's server and scheduler, for its SIGTERM handler.
struct FakeServing {
  struct userver *server;
  struct sched *sched;
  volatile sig_atomic_t stop;
};
inline FakeServing g_fake_serving;

inline void fake_serving_signal(int) {
  g_fake_serving.stop = 1;
  if (g_fake_serving.server)
    userver_unlock(g_fake_serving.server);
  if (g_fake_serving.sched)
    sched_stop(g_fake_serving.sched);
}

// In the fake's child: serve ops with user on the socket base.<pid> until
// SIGTERM, then exit 0. *server is set once the server exists, for handlers
// that read its lock count. Exits 2 when ready is false (the caller's own
// setup failed) or the server cannot be made.
[[noreturn]] inline void fake_serve(const std::string &base, const struct userver_ops *ops, void *user,
                                    struct userver **server, bool ready) {
  struct sigaction sa = {};
  sa.sa_handler = fake_serving_signal;
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  g_fake_serving.sched = sched_new();
  *server = userver_create(base.c_str(), static_cast<u32>(getpid()), 0, ops, user);
  g_fake_serving.server = *server;
  if (!ready || !g_fake_serving.sched || !*server)
    _exit(2);
  sched_add_reader(g_fake_serving.sched, userver_getfd(*server), userver_input_cb, *server);
  while (!g_fake_serving.stop)
    if (sched_run(g_fake_serving.sched) < 0 && errno != EINTR)
      break;
  userver_delete(*server);
  _exit(0);
}
