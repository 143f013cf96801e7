/*
 * Runs the client side of RADIUS for a network access server: it gives a session database its
 * timers, its sending and its hooks, and carries its requests over UDP. A request passes through
 * owner_send and owner_sign into a slot of txns, which keeps it for retransmission until a reply,
 * a timeout or a discard ends it. owner_read_cb takes datagrams in and passes checked replies, and
 * CoA or Disconnect requests, to the session's state machine. A state machine step may send again
 * at once, so slots are finished and their data copied before a session hears of a result.
 * radius_owner_new sets all of this up, and radius_owner_delete must run while the scheduler still
 * exists.
 */
#include "aaa/owners/radius_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "aaa/radius_auth.h"
#include "clock.h"
#include "crypto/hmac.h"
#include "crypto/md5.h"
#include "crypto/secure.h"
#include "log.h"
#include "process.h"
#include "text.h"

// ---- Cryptography ----

void radius_authenticator(const u8 *packet, u32 length, const u8 authenticator[16], const u8 *secret,
                          u32 secret_length, u8 out[16]) {
  // The packet's own authenticator field is skipped and the given one hashed in its place, so out
  // may point at that field, as owner_sign does. The length must be at least RADIUS_HDR_SIZE,
  // because the subtraction below is unsigned.
  struct md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, packet, 4);
  md5_update(&ctx, authenticator, 16);
  md5_update(&ctx, packet + RADIUS_HDR_SIZE, length - RADIUS_HDR_SIZE);
  md5_update(&ctx, secret, secret_length);
  md5_final(&ctx, out);
}

// The 16 bytes of the attribute's value are hashed as zeros whatever they hold, so one function
// serves both to fill the field and to check it. The offset must come from
// radius_message_authenticator_offset, which makes sure that 16 bytes follow it within the length.
void radius_message_authenticator(const u8 *packet, u32 length, u32 mac_offset, const u8 authenticator[16],
                                  const u8 *secret, u32 secret_length, u8 out[16]) {
  static const u8 zeros[16] = {};
  struct hmac_md5_ctx ctx;
  hmac_md5_init(&ctx, secret, secret_length);
  hmac_md5_update(&ctx, packet, 4);
  hmac_md5_update(&ctx, authenticator, 16);
  hmac_md5_update(&ctx, packet + RADIUS_HDR_SIZE, mac_offset - RADIUS_HDR_SIZE);
  hmac_md5_update(&ctx, zeros, 16);
  hmac_md5_update(&ctx, packet + mac_offset + 16, length - mac_offset - 16);
  hmac_md5_final(&ctx, out);
}

// Gives the offset of the value of the Message-Authenticator, 0 when there is none, and -1 when it
// has a wrong length or appears twice. Zero is free to mean "none" because attributes start after
// the header: as the first attribute its value is at 20 + 2 = 22. The walk stops without an error
// at an attribute that does not fit.
int radius_message_authenticator_offset(const u8 *packet, u32 length) {
  int offset = 0;
  for (u32 i = RADIUS_HDR_SIZE; i + 2 <= length && packet[i + 1] >= 2 && i + packet[i + 1] <= length;
       i += packet[i + 1]) {
    if (packet[i] != RADIUS_MESSAGE_AUTHENTICATOR)
      continue;
    // An attribute length of 18 is 2 bytes of type and length plus the 16 of the value, so callers
    // can read or write 16 bytes at the offset without another check.
    if (packet[i + 1] != 18 || offset)
      return -1;
    offset = static_cast<int>(i + 2);
  }
  return offset;
}

// Decrypts a salted MS-MPPE key into key and returns its length, or -1. The value is a 2-byte salt
// and then the cipher text, whose first plain byte is the key length. A value of 50 bytes has 48
// of cipher text, three blocks, of which a 32-byte key uses 1 + 32 = 33 and padding the rest.
int radius_mppe_decode(const u8 *value, u32 length, const u8 *secret, u32 secret_length,
                       const u8 request_authenticator[16], u8 *key, u32 room) {
  // There must be a salt and at least one whole block, and the cipher text must fit in plain. The
  // top bit of the salt has to be set.
  if (length < 18 || (length - 2) % 16 != 0 || length - 2 > 256 || !(value[0] & 0x80))
    return -1;
  u8 plain[256];
  u8 b[16];
  const u8 *cipher = value + 2;
  u32 n = length - 2;
  // The blocks are chained: the first is masked with a digest of the secret, the Request
  // Authenticator and the salt, a later one with a digest of the secret and the cipher block
  // before it.
  for (u32 i = 0; i < n; i += 16) {
    struct md5_ctx ctx;
    md5_init(&ctx);
    md5_update(&ctx, secret, secret_length);
    if (i == 0) {
      md5_update(&ctx, request_authenticator, 16);
      md5_update(&ctx, value, 2);
    } else {
      md5_update(&ctx, cipher + i - 16, 16);
    }
    md5_final(&ctx, b);
    for (u32 j = 0; j < 16; ++j)
      plain[i + j] = cipher[i + j] ^ b[j];
  }
  int rc = -1;
  u32 key_length = plain[0];
  // The length byte is decrypted data and can be anything, for instance when the secrets differ.
  // It is held against the bytes decrypted after it and against the caller's room before the copy.
  if (key_length <= n - 1 && key_length <= room) {
    memcpy(key, plain + 1, key_length);
    rc = static_cast<int>(key_length);
  }
  // Both buffers hold key material, so they are wiped on failure as well as on success.
  secure_memzero(plain, sizeof plain);
  secure_memzero(b, sizeof b);
  return rc;
}

// ---- Owner ----

constexpr u32 OWNER_MAX_SOCKETS = 8;
// Limits the datagrams read in one callback, so that a busy socket cannot hold up the scheduler's
// other work.
constexpr u32 OWNER_RECV_BATCH = 64;

// A slot starts as TXN_FREE through calloc and does not return to it. The three finished states
// keep the authenticator and server of the last request, so that a reply arriving afterwards can
// still be verified and counted as late rather than unknown.
enum txn_state : u8 { TXN_FREE, TXN_PENDING, TXN_ANSWERED, TXN_DISCARDED, TXN_TIMED_OUT };
// The kind decides which server a request goes to, which reply codes fit it and who hears of the
// result.
enum txn_kind : u8 { TXN_ACCESS, TXN_ACCOUNTING, TXN_STATUS };

// One transaction identifier of the window.
struct radius_owner_txn {
  struct timer timer;             // retransmission
  struct radius_owner *owner;
  struct packet *request;         // own reference while pending
  u8 authenticator[16];           // Request Authenticator as sent
  u8 sta[6];                      // station of the request
  u8 state;                       // txn_state
  u8 kind;                        // txn_kind
  u8 temp;                        // identifier taken for this request only
  u8 tries;                       // retransmissions so far
  u32 delay_ms;                   // next retransmission delay
  u32 id;
  union radius_sockaddr server;   // where it went
};

// An answered CoA or Disconnect request. Its Request Authenticator signs
// every byte of it, so a request with the same code, identifier and
// authenticator is the same request, from whatever source it comes, and
// its answer is built again from it and the Error-Cause.
struct radius_owner_coa_seen {
  u8 authenticator[16];  // Request Authenticator
  u32 stamp;             // Event-Timestamp
  u16 error;             // Error-Cause of the answer, 0 for an ACK
  u8 code;               // request code, 0 = free slot
  u8 identifier;
};

// Allocated zeroed, so that free hook slots, TXN_FREE and unused CoA slots need no further set-up.
// The file descriptors do, because 0 is a valid one and -1 marks a closed one.
struct radius_owner {
  struct radius_client client;
  struct radius_owner_config config;
  u8 secret[128];
  u32 secret_length;
  struct mempool *packets;
  // The index is part of the transaction identifier: fds[n] carries the identifiers from n * 256
  // to n * 256 + 255.
  int fds[OWNER_MAX_SOCKETS];
  u32 nsockets;
  int coa_fd;
  u16 coa_port;
  struct radius_owner_txn *txns;
  u32 ntxns;
  struct radius_owner_stats stats;
  u32 status_replies;
  struct timer fail_timer;  // fails the requests that could not be sent
  struct list failed;       // those requests by their queue links, one reference each
  struct radius_owner_coa_seen coa_seen[RADIUS_OWNER_COA_MEMORY];
  u32 coa_horizon;          // newest Event-Timestamp forgotten, with coa_forgot
  bool coa_forgot;
  // The port owners' hooks; a slot with NULL ops is free.
  struct {
    const struct radius_owner_port_ops *ops;
    void *arg;
  } ports[RADIUS_OWNER_PORT_HOOKS];
  // The Disconnect code compares this count before and after a state machine step to learn whether
  // the step really took an access away.
  u32 deauthorizations;     // ended authorizations that a port or the program took away
  u32 hook_flags;           // RADIUS_OWNER_DEAUTH_* of the deauthorization in progress
};

static struct radius_owner *owner_of(void *user) { return static_cast<struct radius_owner *>(user); }

// Any family other than AF_INET6 is given the IPv4 size.
static u32 owner_sockaddr_len(const union radius_sockaddr *a) {
  return a->sa.sa_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
}

// Leaves the port out of the comparison, as CoA requests need, since a server does not send them
// from its authentication port. Families other than the two internet ones never match.
static bool owner_same_host(const union radius_sockaddr *a, const union radius_sockaddr *b) {
  if (a->sa.sa_family != b->sa.sa_family)
    return false;
  if (a->sa.sa_family == AF_INET)
    return a->in.sin_addr.s_addr == b->in.sin_addr.s_addr;
  if (a->sa.sa_family == AF_INET6)
    return memcmp(&a->in6.sin6_addr, &b->in6.sin6_addr, 16) == 0;
  return false;
}

// The host test has already limited the family to AF_INET or AF_INET6, so the choice between two
// ports covers what is left.
static bool owner_same_endpoint(const union radius_sockaddr *a, const union radius_sockaddr *b) {
  if (!owner_same_host(a, b))
    return false;
  return a->sa.sa_family == AF_INET ? a->in.sin_port == b->in.sin_port : a->in6.sin6_port == b->in6.sin6_port;
}

// Store the transaction identifier of a request in its control block, after
// the station address that completion put there.
static void owner_tag(struct packet *p, u32 id) {
  // The tag is the identifier plus one, which leaves 0 to mean "no transaction". Identifier 259 is
  // stored as 260 and read back as 259, while 0xffffffff wraps to 0 and is read back as -1.
  u32 tag = id + 1;
  memcpy(p->control + 8, &tag, 4);
}
static s64 owner_tag_of(const struct packet *p) {
  u32 tag;
  memcpy(&tag, p->control + 8, 4);
  return static_cast<s64>(tag) - 1;
}

// ---- Session operations ----

static void owner_authorized(void *user, struct radius_db_entry *entry) {
  struct radius_owner *owner = owner_of(user);
  if (owner->config.on_authorized)
    owner->config.on_authorized(owner->config.hook_arg, entry);
}

// Every port owner hears of it; it counts as taken away when one of them
// held the station, or when the program's own hook heard of it.
static void owner_deauthorized(void *user, struct radius_db_entry *entry, u16 reason) {
  // Runs from inside a state machine step. The order is fixed: the old State goes first, then the
  // ports hear of it, then the program, and the count follows from their answers.
  struct radius_owner *owner = owner_of(user);
  // The ended session's State names a server context that is gone: a new
  // exchange of the station starts without it.
  if (entry->auth) {
    free(entry->auth->state);
    entry->auth->state = nullptr;
  }
  int held = 0;
  // The hooks may give up their hold on the session, so a reference keeps the entry valid until
  // the last of them has returned.
  radius_db_retain(entry);
  for (auto &port : owner->ports)
    if (port.ops)
      held |= port.ops->deauthorized(port.arg, entry, reason, owner->hook_flags);
  if (owner->config.on_deauthorized)
    owner->config.on_deauthorized(owner->config.hook_arg, entry, reason);
  if (held || owner->config.on_deauthorized)
    owner->deauthorizations++;
  radius_db_release(entry);
}

static void owner_update_counters(void *user, struct radius_db_entry *entry) {
  struct radius_owner *owner = owner_of(user);
  if (owner->config.on_counters)
    owner->config.on_counters(owner->config.hook_arg, entry);
}

// A session that waits in AUTHORIZING for its station's new exchange: the
// port owners ask the station, and without one that can, the authorization
// ends at once. The cause and reason code of the session stand for what
// asked.
static void owner_reauthenticate(struct radius_owner *owner, struct radius_db_entry *entry) {
  // The answers are collected with |= so that all the ports that can reauthenticate are asked,
  // even after one has said yes.
  int asked = 0;
  for (auto &port : owner->ports)
    if (port.ops && port.ops->reauthenticate)
      asked |= port.ops->reauthenticate(port.arg, entry);
  if (asked) {
    log_msg(1, MOD_LIBAAA, "RADIUS NAS %s asks station " RADIUS_MAC_FMT " to authenticate again", owner->config.name,
            RADIUS_MAC_ARGS(entry->sta));
  } else if (entry->state == RADIUS_AUTHORIZING) {
    log_msg(1, MOD_LIBAAA, "RADIUS NAS %s has no port to reauthenticate station " RADIUS_MAC_FMT, owner->config.name,
            RADIUS_MAC_ARGS(entry->sta));
    // Only a session still in AUTHORIZING is ended, since a hook may have moved it on. Both
    // callers hold a reference to the entry across this step.
    entry->ev_deauthorize = 1;
    radius_fsm_step(entry);
  }
}

// The Session-Timeout of a session expired. An authorization that asks for
// reauthentication waits in AUTHORIZING for the station's new exchange.
static void owner_session_timeout_cb(struct timer *timer) {
  // Stands in for radius_db_session_timeout_cb, which owner_start_timer replaces with this
  // function. It calls the original in the middle and acts on the state change it sees around it.
  auto *entry = container_of(timer, struct radius_db_entry, session_timer);
  struct radius_owner *owner = owner_of(entry->db->user);
  radius_db_retain(entry);
  // The state before the timeout tells a session that has just left RADIUS_IDLE from one that was
  // waiting in AUTHORIZING already and must not be asked twice.
  const u8 before = entry->state;
  // An EAP authorization whose port is gone (a station keyed from a
  // cache) cannot be renewed: without its EAP client the session would ask
  // the server by the station's address alone. It ends at the timeout.
  const u16 flags = entry->authz.flags;
  const bool eap_without_client = !entry->auth && entry->acct_authentic == RADIUS_AUTHENTIC_RADIUS;
  // The flag is hidden only while the database handles the timeout, so that it ends the
  // authorization instead of renewing it.
  if (eap_without_client)
    entry->authz.flags = static_cast<u16>(flags & ~RADIUS_AUTHZ_REAUTH);
  radius_db_session_timeout_cb(timer);
  // A session still in RADIUS_IDLE was not ended by the call, so its authorization gets its own
  // flags back. After an end there is nothing to restore.
  if (eap_without_client && entry->state == RADIUS_IDLE)
    entry->authz.flags = flags;
  if (before == RADIUS_IDLE && entry->state == RADIUS_AUTHORIZING &&
      entry->terminate_cause == RADIUS_TERM_SESSION_TIMEOUT)
    owner_reauthenticate(owner, entry);
  radius_db_release(entry);
}

static void owner_start_timer(void *user, struct timer *timer, u32 ms, timer_callback callback) {
  // The database knows nothing of the ports, so the session timer alone is led through the
  // wrapper. Other callbacks pass unchanged.
  if (callback == radius_db_session_timeout_cb)
    callback = owner_session_timeout_cb;
  sched_add_timer(owner_of(user)->config.sched, timer, ms, callback);
}

static void owner_cancel_timer(void *user, struct timer *timer) { sched_cancel(owner_of(user)->config.sched, timer); }

// Ends a pending transaction and drops its reference to the request, which may free it. A caller
// that still needs the request must take a reference first. The authenticator, server and station
// stay in the slot.
static void owner_finish(struct radius_owner_txn *txn, u8 state) {
  struct radius_owner *owner = txn->owner;
  sched_cancel(owner->config.sched, &txn->timer);
  // Only an identifier that owner_send_kind took itself is given back. One that came in through
  // txid still belongs to the session.
  if (txn->temp)
    radius_nas_end(&owner->client.nas, static_cast<int>(txn->id));
  packet_free(txn->request);
  txn->request = nullptr;
  txn->state = state;
}

// An Access-Request that got no reply: the session hears of it.
static void owner_no_response(struct radius_owner *owner, struct packet *request, const u8 sta[6]) {
  // The session may have ended or moved on to another request in the meantime. Comparing pointers
  // is enough because the callers hold a reference to the request, so its address cannot have been
  // used again.
  struct radius_db_entry *entry = radius_db_find_entry(&owner->client.db, sta);
  if (!entry || entry->request != request)
    return;
  if (entry->auth) {
    // With an EAP client attached, that client decides what to do about the silence, and the state
    // machine is not stepped here.
    entry->auth->pub.aaaTimeout = true;
    if (entry->auth->notify)
      entry->auth->notify(entry->auth->argument);
    return;
  }
  entry->ev_no_response = 1;
  radius_fsm_step(entry);
}

static void owner_fail_cb(struct timer *timer) {
  auto *owner = container_of(timer, struct radius_owner, fail_timer);
  // Failing a request may make the session send (and fail) another one,
  // which waits for the next pass.
  struct list batch;
  // Takes over the whole list before the first session is told, so that requests failing during
  // the loop land in the emptied list and arm the timer again. Without this a session that keeps
  // failing could hold the loop forever.
  list_init(&batch);
  list_splice_tail(&batch, &owner->failed);
  while (!list_isempty(&batch)) {
    struct packet *request = list_entry(list_pop_head(&batch), struct packet, queue);
    // Only an Access-Request has a session waiting for its result. Others are simply released. The
    // station address is read from the start of the control block.
    if (request->data[0] == RADIUS_ACCESS_REQUEST)
      owner_no_response(owner, request, request->control);
    packet_free(request);
  }
}

// The failure is reported from a timer with no delay and not from here, because the session is
// still inside its own send operation and should not be stepped again before that returns.
static void owner_fail_later(struct radius_owner *owner, struct packet *request) {
  owner->stats.send_failures++;
  // Every failure is kept, however many come in one pass: a session whose
  // request was left out would wait for an answer forever. A request
  // already waiting here is failed once.
  if (!list_isempty(&request->queue))
    return;
  packet_retain(request);
  // This value stores the tag 0, so owner_discard cannot take the request for the owner of a slot
  // it used earlier.
  owner_tag(request, 0xffffffffu);
  list_insert_tail(&owner->failed, &request->queue);
  if (!timer_ispending(&owner->fail_timer))
    sched_add_timer(owner->config.sched, &owner->fail_timer, 0, owner_fail_cb);
}

static void owner_transmit(struct radius_owner_txn *txn) {
  struct radius_owner *owner = txn->owner;
  // The identifier is split between socket and packet: 259 goes out on socket 259 / 256 = 1 with
  // the identifier byte 3. radius_owner_input_reply puts the two together again.
  int fd = owner->fds[txn->id / 256];
  ssize_t n = sendto(fd, txn->request->data, txn->request->length, 0, &txn->server.sa,
                     owner_sockaddr_len(&txn->server));
  // A failed send is only logged. The transaction stays pending and its timer tries again, or ends
  // it as a timeout.
  if (n < 0)
    log_msg(LOG_LEVEL_WARNING, MOD_LIBAAA, "RADIUS NAS %s failed to send: %s", owner->config.name, strerror(errno));
}

// Sends a pending request again or gives it up. With the default 3000 ms and 3 retries it goes out
// at 0, 3, 9 and 21 seconds, and the timeout follows 24 seconds later, at 45.
static void owner_retransmit_cb(struct timer *timer) {
  auto *txn = container_of(timer, struct radius_owner_txn, timer);
  struct radius_owner *owner = txn->owner;
  if (txn->tries >= owner->config.retries) {
    owner->stats.timeouts++;
    struct packet *request = txn->request;
    // owner_finish drops the slot's reference, and owner_no_response still has to compare the
    // request with the session's.
    packet_retain(request);
    u8 sta[6];
    memcpy(sta, txn->sta, 6);
    u8 kind = txn->kind;
    // The slot is finished before the session is told, because the session may answer with a new
    // request that takes the same slot. What is needed afterwards has been copied out by now.
    owner_finish(txn, TXN_TIMED_OUT);
    if (kind == TXN_ACCESS)
      owner_no_response(owner, request, sta);
    packet_free(request);
    return;
  }
  // The same bytes again: identifier and authenticator stay.
  txn->tries++;
  owner->stats.retransmissions++;
  owner_transmit(txn);
  // Doubles the delay up to a limit of 30 seconds: 14000 becomes 28000, and anything from 15000 on
  // becomes 30000.
  txn->delay_ms = txn->delay_ms < 15000 ? txn->delay_ms * 2 : 30000;
  sched_add_timer(owner->config.sched, &txn->timer, txn->delay_ms, owner_retransmit_cb);
}

// Identifier, authenticators and Message-Authenticator of a request: 0, or
// -1 when a Message-Authenticator is needed and cannot be added.
static int owner_sign(struct radius_owner *owner, struct packet *request, u32 id) {
  u8 *data = request->data;
  data[1] = static_cast<u8>(id & 0xff);
  u8 code = data[0];
  // These two codes carry a random Request Authenticator, and the Message-Authenticator is
  // computed over it. The random bytes must therefore be in place before the HMAC.
  if (code == RADIUS_ACCESS_REQUEST || code == RADIUS_STATUS_SERVER) {
    int offset = radius_message_authenticator_offset(data, request->length);
    if (offset < 0)
      return -1;
    if (offset == 0) {
      // The attribute needs 18 bytes, both in the packet's buffer and below the size limit of the
      // protocol.
      if (packet_tailroom(request) < 18 || request->length + 18u > RADIUS_MAX_PACKET)
        return -1;
      // Taken before the attribute is added: its value will start 2 bytes after the present end of
      // the packet.
      offset = request->length + 2;
      radius_add_attr(request, RADIUS_MESSAGE_AUTHENTICATOR, nullptr, 16);
      data = request->data;
    }
    // The authenticator is drawn once for a transaction. Retransmissions do not come through here
    // and so keep it, which lets a reply to any of the copies verify.
    if (random_bytes(data + 4, 16) < 0)
      return -1;
    radius_message_authenticator(data, request->length, static_cast<u32>(offset), data + 4, owner->secret,
                                 owner->secret_length, data + offset);
    return 0;
  }
  static const u8 zeros[16] = {};
  memset(data + 4, 0, 16);
  // For the other codes a Message-Authenticator is optional, but a malformed or repeated one still
  // stops the request.
  int offset = radius_message_authenticator_offset(data, request->length);
  if (offset < 0)
    return -1;
  if (offset > 0)
    radius_message_authenticator(data, request->length, static_cast<u32>(offset), zeros, owner->secret,
                                 owner->secret_length, data + offset);
  // Comes last because this digest covers the attributes, the finished Message-Authenticator among
  // them. Filling that in afterwards would make the authenticator wrong.
  radius_authenticator(data, request->length, zeros, owner->secret, owner->secret_length, data + 4);
  return 0;
}

// Puts a request into a slot and sends it. A txid of 0 or more names an identifier the session
// already holds, otherwise one is taken for this request alone. A request that gets no identifier
// or cannot be signed goes to owner_fail_later, so its session still hears of it.
static void owner_send_kind(struct radius_owner *owner, struct packet *request, s32 *txid, u8 kind) {
  int id;
  bool temp;
  if (txid && *txid >= 0) {
    id = *txid;
    temp = false;
  } else {
    id = radius_nas_begin(&owner->client.nas);
    temp = true;
    if (id >= 0)
      owner->client.nas.last_id = id;
  }
  // The identifier is negative when none is to be had. The upper bound protects the txns array
  // from an identifier handed in by the caller.
  if (id < 0 || static_cast<u32>(id) >= owner->ntxns) {
    owner_fail_later(owner, request);
    return;
  }
  struct radius_owner_txn *txn = &owner->txns[id];
  if (txn->state == TXN_PENDING)
    owner_finish(txn, TXN_DISCARDED);  // the client moved on to a new request
  if (owner_sign(owner, request, static_cast<u32>(id)) < 0) {
    // No transaction has taken over the identifier yet, so owner_finish will not give it back and
    // it has to be done here.
    if (temp)
      radius_nas_end(&owner->client.nas, id);
    owner_fail_later(owner, request);
    return;
  }
  packet_retain(request);
  owner_tag(request, static_cast<u32>(id));
  txn->request = request;
  // Copied only after signing, which has just written the authenticator. The reply is verified
  // against this copy.
  memcpy(txn->authenticator, request->data + 4, 16);
  memcpy(txn->sta, request->control, 6);
  txn->kind = kind;
  txn->temp = temp;
  txn->tries = 0;
  txn->delay_ms = owner->config.retransmit_ms;
  txn->id = static_cast<u32>(id);
  // The server's address is copied into the slot, so retransmissions and the check of a reply's
  // source use the place the request really went to.
  txn->server = kind == TXN_ACCOUNTING ? owner->config.acct_server : owner->config.auth_server;
  txn->state = TXN_PENDING;
  owner->stats.requests++;
  owner_transmit(txn);
  sched_add_timer(owner->config.sched, &txn->timer, txn->delay_ms, owner_retransmit_cb);
}

// Accounting requests are told by their code, and whatever else a session sends is treated as an
// access request. Status-Server does not pass through here.
static void owner_send(void *user, struct packet *request, s32, s32 *txid) {
  struct radius_owner *owner = owner_of(user);
  u8 code = request->data[0];
  owner_send_kind(owner, request, txid, code == RADIUS_ACCOUNTING_REQUEST ? TXN_ACCOUNTING : TXN_ACCESS);
}

static void owner_discard(void *user, struct packet *request) {
  struct radius_owner *owner = owner_of(user);
  // A request waiting to be failed has no transaction, so that list is searched first, and the
  // reference it holds is dropped on a match.
  list_foreach(l, &owner->failed)
    if (l == &request->queue) {
      list_remove(l);
      packet_free(request);
      return;
    }
  s64 id = owner_tag_of(request);
  if (id < 0 || id >= owner->ntxns)
    return;
  // The tag may be out of date, since the slot can have been given to another request by now. Only
  // a pending slot that holds this very packet is finished.
  struct radius_owner_txn *txn = &owner->txns[id];
  if (txn->state == TXN_PENDING && txn->request == request)
    owner_finish(txn, TXN_DISCARDED);
}

// ---- Replies ----

// The EAP-Message attributes of a reply joined into one packet, or NULL.
static struct packet *owner_eap_message(struct radius_owner *owner, const struct packet *reply) {
  // An attribute carries at most 253 bytes of value, so a longer EAP packet is split: 600 bytes
  // arrive as 253 + 253 + 94. One pass adds up the sizes and a second copies the pieces in order.
  struct radius_attrs attrs = radius_attrs_of(reply);
  u32 total = 0;
  radius_foreach_attr(attr, &attrs) if (attr[0] == RADIUS_EAP_MESSAGE) total += attr[1] - 2u;
  if (total == 0)
    return nullptr;
  struct packet *eap = packet_alloc(owner->packets, total);
  if (!eap)
    return nullptr;
  u32 at = 0;
  radius_foreach_attr(attr, &attrs) if (attr[0] == RADIUS_EAP_MESSAGE) {
    memcpy(eap->data + at, attr + 2, attr[1] - 2u);
    at += attr[1] - 2u;
  }
  return eap;
}

// The MSK of an installed Access-Accept: MS-MPPE-Recv-Key, then
// MS-MPPE-Send-Key, both decrypted with the request's authenticator.
static void owner_accept_keys(struct radius_owner *owner, const struct packet *reply,
                              const u8 request_authenticator[16], struct radius_auth_pub *pub) {
  const u8 *recv = radius_find_attr(reply, RADIUS_VENDOR_SPECIFIC, RADIUS_VENDOR_MICROSOFT, RADIUS_MS_MPPE_RECV_KEY);
  const u8 *send = radius_find_attr(reply, RADIUS_VENDOR_SPECIFIC, RADIUS_VENDOR_MICROSOFT, RADIUS_MS_MPPE_SEND_KEY);
  if (!recv || !send)
    return;
  // The key starts 8 bytes into the attribute, after type, length, 4 bytes of vendor number,
  // vendor type and vendor length. That vendor length, at index 7, counts its own 2 bytes: 52
  // gives a value of 50.
  int r = radius_mppe_decode(recv + 8, recv[7] - 2u, owner->secret, owner->secret_length, request_authenticator,
                             pub->key, 32);
  int s = radius_mppe_decode(send + 8, send[7] - 2u, owner->secret, owner->secret_length, request_authenticator,
                             pub->key + 32, 32);
  // Both halves must decode to something. The caller has cleared the buffer, so a half shorter
  // than 32 bytes is followed by zeros.
  pub->aaaEapKeyAvailable = r > 0 && s > 0;
  if (!pub->aaaEapKeyAvailable)
    secure_memzero(pub->key, sizeof pub->key);
}

// An Access-Accept that the session could not install: EAP fails with an
// EAP-Failure in place of the server's EAP-Success (same identifier), and
// no key goes out. The session, ended, starts again with the station's
// next EAP exchange.
static void owner_refuse_accept(struct radius_owner *owner, struct radius_db_entry *entry) {
  struct radius_auth_pub *pub = &entry->auth->pub;
  log_msg(1, MOD_LIBAAA, "RADIUS NAS %s could not install the Access-Accept for station " RADIUS_MAC_FMT,
          owner->config.name, RADIUS_MAC_ARGS(entry->sta));
  // The second byte of an EAP packet is its identifier, which the station compares with its own.
  // It is read before the server's packet is freed below.
  u8 identifier = 0;
  if (pub->aaaEapReqData && pub->aaaEapReqData->length >= 2)
    packet_read(pub->aaaEapReqData, 1, 1, &identifier);
  packet_free(pub->aaaEapReqData);
  pub->aaaEapReqData = packet_alloc(owner->packets, 4);
  if (pub->aaaEapReqData) {
    const u8 failure[4] = {4, identifier, 0, 4};  // EAP-Failure
    memcpy(pub->aaaEapReqData->data, failure, sizeof failure);
  }
  pub->session_timeout = 0;
  pub->reauth = false;
  // Set even when no packet could be allocated for the EAP-Failure, so the client half learns of
  // the refusal in any case.
  pub->aaaFail = true;
}

// The State that the EAP client half echoes in its next Access-Request: a
// copy of the attribute, or none.
static void owner_keep_state(struct radius_auth *auth, const u8 *state) {
  free(auth->state);
  auth->state = nullptr;
  if (state) {
    // The second byte of an attribute is its whole length, so the copy includes type and length
    // and can go into the next request as it is.
    auth->state = static_cast<u8 *>(malloc(state[1]));
    if (auth->state)
      memcpy(auth->state, state, state[1]);
  }
}

// An answer to the Access-Request of a session with an EAP client: the
// client half learns the result, the session installs an Access-Accept.
static void owner_deliver_eap(struct radius_owner *owner, struct radius_db_entry *entry, struct packet *reply,
                              const u8 request_authenticator[16]) {
  struct radius_auth *auth = entry->auth;
  struct radius_auth_pub *pub = &auth->pub;
  u8 code = reply->data[0];
  // The EAP packet of the previous reply belongs to this structure and is released before the new
  // one takes its place.
  packet_free(pub->aaaEapReqData);
  pub->aaaEapReqData = owner_eap_message(owner, reply);
  // Only a challenge continues the exchange, so after any other answer the State is cleared and
  // not echoed.
  owner_keep_state(auth, code == RADIUS_ACCESS_CHALLENGE ? radius_find_attr(reply, RADIUS_STATE) : nullptr);
  u32 timeout = 0;
  const u8 *st = radius_find_attr(reply, RADIUS_SESSION_TIMEOUT);
  if (st)
    radius_attr_u32(st, &timeout);
  if (code == RADIUS_ACCESS_CHALLENGE) {
    // In a challenge, Session-Timeout says how long to wait for the station's response. Without
    // one, or with 0, the wait is 30 seconds.
    pub->aaaMethodTimeout = timeout ? timeout : 30;
    pub->aaaEapReq = true;
  } else if (code == RADIUS_ACCESS_ACCEPT) {
    // The session installs the Accept first. Only an installed Accept
    // makes EAP succeed and hands out the key: one that the session refused
    // (an unknown Filter-Id, a bad attribute) ends its authorization, and
    // the station must not get access without what the server asked for.
    secure_memzero(pub->key, sizeof pub->key);
    pub->aaaEapKeyAvailable = false;
    const u32 link = entry->link;
    entry->reply = reply;
    entry->ev_accept = 1;
    // The flags are passed on to the ports if this step ends the authorization, and tell them that
    // it happened during an exchange. They are cleared right afterwards so that later
    // deauthorizations do not carry them.
    owner->hook_flags = RADIUS_OWNER_DEAUTH_EXCHANGE;
    radius_fsm_step(entry);
    owner->hook_flags = 0;
    // The reply is only lent to the state machine for one step. owner_deliver frees it, so the
    // pointer must not stay behind.
    entry->reply = nullptr;
    // The Accept counts as installed only when the step ends in RADIUS_IDLE with a different link
    // value than before. The state alone would not tell a new authorization from an older one.
    if (entry->state == RADIUS_IDLE && entry->link != link) {
      owner_accept_keys(owner, reply, request_authenticator, pub);
      u32 action = 0;
      const u8 *ta = radius_find_attr(reply, RADIUS_TERMINATION_ACTION);
      if (ta)
        radius_attr_u32(ta, &action);
      pub->session_timeout = timeout;
      // Termination-Action 1 is RADIUS-Request: at the timeout the station is to authenticate
      // again instead of being cut off.
      pub->reauth = action == 1;
      pub->aaaSuccess = true;
    } else {
      owner_refuse_accept(owner, entry);
    }
  } else {
    pub->aaaFail = true;
  }
  // Comes last, because the client half reads the results set above from inside this call.
  if (auth->notify)
    auth->notify(auth->argument);
}

// Arm the next Interim-Update of an authorized session.
static void owner_schedule(struct radius_owner *owner, struct radius_db_entry *entry) {
  // Callers need not know whether the session is ready: without accounting, an authorized session
  // or an interval, this does nothing.
  if (!owner->client.db.acct_enabled || entry->state != RADIUS_IDLE || entry->authz.interim_interval == 0)
    return;
  entry->ev_schedule = 1;
  radius_fsm_step(entry);
}

// Hands a verified reply to the session that asked. The caller holds a reference to the request,
// which keeps the pointer comparison below meaningful.
static void owner_deliver(struct radius_owner *owner, struct packet *request, const u8 sta[6], const u8 *data,
                          u32 length, const u8 request_authenticator[16]) {
  struct radius_db_entry *entry = radius_db_find_entry(&owner->client.db, sta);
  if (!entry || entry->request != request) {
    owner->stats.late++;
    return;
  }
  // The data still lies in the shared read buffer, and the state machine works on a packet. It has
  // to be in one fragment, because attributes are read as one run of bytes.
  struct packet *reply = packet_alloc_copy(owner->packets, data, length);
  if (!reply || reply->fragcount != 1) {
    packet_free(reply);
    return;
  }
  // The step may end the session, while the entry is still used below.
  radius_db_retain(entry);
  if (entry->auth) {
    owner_deliver_eap(owner, entry, reply, request_authenticator);
  } else {
    switch (data[0]) {
      case RADIUS_ACCESS_ACCEPT:
        entry->reply = reply;
        entry->ev_accept = 1;
        break;
      case RADIUS_ACCESS_CHALLENGE:
        // Without an EAP client nobody could answer a challenge, so it counts as a rejection.
        owner->stats.challenges_refused++;
        entry->ev_reject = 1;
        break;
      default:
        entry->ev_reject = 1;
        break;
    }
    radius_fsm_step(entry);
    entry->reply = nullptr;
  }
  owner_schedule(owner, entry);
  packet_free(reply);
  radius_db_release(entry);
}

// Checks a datagram and completes its transaction. A reply that fails a check is counted and
// dropped with the transaction left pending, so a forged one cannot end a request and the real
// reply can still arrive.
void radius_owner_input_reply(struct radius_owner *owner, u32 socket, const u8 *data, u32 length,
                              const union radius_sockaddr *from) {
  struct radius_owner_stats *stats = &owner->stats;
  if (length < RADIUS_HDR_SIZE) {
    stats->malformed++;
    return;
  }
  // The length field is in network byte order. Bytes beyond it are padding and ignored: of 100
  // bytes received with 90 declared, 90 are used. Fewer received than declared is an error.
  u32 declared = static_cast<u32>(data[2]) << 8 | data[3];
  if (declared < RADIUS_HDR_SIZE || declared > length || declared > RADIUS_MAX_PACKET) {
    stats->malformed++;
    return;
  }
  length = declared;
  // Reverses the split made in owner_transmit: identifier byte 3 on socket 1 is transaction 1 *
  // 256 + 3 = 259. A slot still in TXN_FREE has no authenticator to check against.
  u32 id = socket * 256 + data[1];
  if (socket >= owner->nsockets || id >= owner->ntxns || owner->txns[id].state == TXN_FREE) {
    stats->unknown_id++;
    return;
  }
  struct radius_owner_txn *txn = &owner->txns[id];
  if (!owner_same_endpoint(from, &txn->server)) {
    stats->unknown_source++;
    return;
  }
  u8 expect[16];
  // A reply is signed over the authenticator of its request, so this also ties it to the request
  // now in the slot and not to an earlier one with the same identifier.
  radius_authenticator(data, length, txn->authenticator, owner->secret, owner->secret_length, expect);
  if (secure_memcmp(expect, data + 4, 16) != 0) {
    stats->bad_authenticator++;
    return;
  }
  // Tested only after the authenticator, so that "late" counts genuine replies to finished
  // requests.
  if (txn->state != TXN_PENDING) {
    stats->late++;
    return;
  }
  u8 code = data[0];
  bool access_reply = code == RADIUS_ACCESS_ACCEPT || code == RADIUS_ACCESS_REJECT || code == RADIUS_ACCESS_CHALLENGE;
  // A Status-Server request is answered with an Access-Accept. The kind keeps that from being
  // taken for the authorization of a station, and an accounting answer from completing an access
  // request.
  bool fits = txn->kind == TXN_ACCESS       ? access_reply
              : txn->kind == TXN_ACCOUNTING ? code == RADIUS_ACCOUNTING_RESPONSE
                                            : code == RADIUS_ACCESS_ACCEPT;
  if (!fits) {
    stats->bad_code++;
    return;
  }
  int offset = radius_message_authenticator_offset(data, length);
  // The test goes by the code of the reply, so all Access replies need a Message-Authenticator,
  // the answer to a Status-Server request included. Only an Accounting-Response may come without
  // one.
  if (offset < 0 || (access_reply && offset == 0)) {
    stats->bad_message_authenticator++;
    return;
  }
  if (offset > 0) {
    u8 mac[16];
    radius_message_authenticator(data, length, static_cast<u32>(offset), txn->authenticator, owner->secret,
                                 owner->secret_length, mac);
    if (secure_memcmp(mac, data + offset, 16) != 0) {
      stats->bad_message_authenticator++;
      return;
    }
  }
  stats->replies++;
  u8 kind = txn->kind;
  if (kind != TXN_ACCESS) {
    if (kind == TXN_STATUS)
      owner->status_replies++;
    // An answered Interim-Update makes way for the next one.
    const u8 *status = radius_find_attr(txn->request, RADIUS_ACCT_STATUS_TYPE);
    u32 value = 0;
    // Read before owner_finish, which may free the request. A Status-Server request has no
    // Acct-Status-Type and so never counts as interim.
    bool interim = status && radius_attr_u32(status, &value) == 0 && value == RADIUS_ACCT_INTERIM_UPDATE;
    u8 sta[6];
    memcpy(sta, txn->sta, 6);
    owner_finish(txn, TXN_ANSWERED);
    struct radius_db_entry *entry = interim ? radius_db_find_entry(&owner->client.db, sta) : nullptr;
    if (entry)
      owner_schedule(owner, entry);
    return;
  }
  struct packet *request = txn->request;
  // Keeps the request alive past owner_finish. The station and authenticator are copied as well,
  // because the session may send its next request during delivery and overwrite this slot, while
  // the key decryption still needs the old authenticator.
  packet_retain(request);
  u8 sta[6], authenticator[16];
  memcpy(sta, txn->sta, 6);
  memcpy(authenticator, txn->authenticator, 16);
  owner_finish(txn, TXN_ANSWERED);
  owner_deliver(owner, request, sta, data, length, authenticator);
  packet_free(request);
}

// Serves the request sockets and the CoA socket alike. The position of the descriptor gives the
// socket number that radius_owner_input_reply needs. For the CoA socket the search runs to the end
// and the number is not used.
static void owner_read_cb(void *argument, int fd) {
  auto *owner = static_cast<struct radius_owner *>(argument);
  u32 socket = 0;
  while (socket < owner->nsockets && owner->fds[socket] != fd)
    ++socket;
  // Shared by all calls, and the CoA path reads it again after stepping the session. This callback
  // must therefore not be entered again while a datagram is being handled.
  static u8 buffer[RADIUS_MAX_PACKET];
  for (u32 i = 0; i < OWNER_RECV_BATCH; ++i) {
    union radius_sockaddr from{};
    socklen_t fromlen = sizeof from;
    ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, &from.sa, &fromlen);
    // The sockets do not block, so this is also how the loop ends once nothing is left to read.
    if (n < 0)
      return;
    if (fd == owner->coa_fd)
      radius_owner_input_coa(owner, buffer, static_cast<u32>(n), &from);
    else
      radius_owner_input_reply(owner, socket, buffer, static_cast<u32>(n), &from);
  }
}

// ---- CoA and Disconnect ----

// The remembered answer of a request, or NULL.
static const struct radius_owner_coa_seen *owner_coa_seen(const struct radius_owner *owner, const u8 *request) {
  // A free slot has code 0, which matches no request, because the caller has already limited the
  // code to CoA and Disconnect.
  for (const auto &c : owner->coa_seen)
    if (c.code == request[0] && c.identifier == request[1] && memcmp(c.authenticator, request + 4, 16) == 0)
      return &c;
  return nullptr;
}

// Whether a remembered request's Event-Timestamp is no longer accepted.
static bool owner_coa_expired(const struct radius_owner *owner, const struct radius_owner_coa_seen *c, u32 now) {
  // The difference is taken as signed, so it survives a wrap of the 32-bit clock, and a timestamp
  // in the future does not count as expired. With a window of 300, a stamp 350 seconds old has
  // expired and one 200 old has not.
  return static_cast<s32>(now - c->stamp) > static_cast<s32>(owner->config.event_window_s);
}

// Remember an answered request: in a free slot or one whose Event-Timestamp
// is no longer accepted; with none, in place of the oldest, whose
// Event-Timestamp becomes the horizon at or below which requests are no
// longer served.
static void owner_coa_remember(struct radius_owner *owner, const u8 *request, u32 stamp, u16 error) {
  const u32 now = static_cast<u32>(time(nullptr));
  struct radius_owner_coa_seen *slot = nullptr;
  // The loop stops at the first slot that can be used without loss. Until then slot follows the
  // oldest stamp seen, which is the one to give up if no such slot turns up.
  for (auto &c : owner->coa_seen) {
    if (!c.code || owner_coa_expired(owner, &c, now)) {
      slot = &c;
      break;
    }
    if (!slot || static_cast<s32>(c.stamp - slot->stamp) < 0)
      slot = &c;
  }
  // Only a request that would still pass the time window is a loss. An expired one is refused by
  // its timestamp anyway, so the horizon need not move for it.
  if (slot->code && !owner_coa_expired(owner, slot, now)) {
    // The horizon only moves forward. Setting it back would let requests in again whose answers
    // have been forgotten.
    if (!owner->coa_forgot || static_cast<s32>(slot->stamp - owner->coa_horizon) > 0)
      owner->coa_horizon = slot->stamp;
    owner->coa_forgot = true;
  }
  memcpy(slot->authenticator, request + 4, 16);
  slot->stamp = stamp;
  slot->error = error;
  slot->code = request[0];
  slot->identifier = request[1];
}

// Send the answer to a request: ACK, or NAK with the Error-Cause.
static void owner_coa_send(struct radius_owner *owner, const u8 *request, u32 length,
                           const union radius_sockaddr *from, u16 error) {
  u8 reply[RADIUS_MAX_PACKET];
  bool disconnect = request[0] == RADIUS_DISCONNECT_REQUEST;
  reply[0] = error ? (disconnect ? RADIUS_DISCONNECT_NAK : RADIUS_COA_NAK)
                   : (disconnect ? RADIUS_DISCONNECT_ACK : RADIUS_COA_ACK);
  reply[1] = request[1];
  u32 at = RADIUS_HDR_SIZE;
  if (error) {
    reply[at] = RADIUS_ERROR_CAUSE;
    reply[at + 1] = 6;
    radius_put_u32(reply + at + 2, error);
    at += 6;
  }
  // Proxy-State is echoed in order (RFC 5176 section 3.3).
  for (u32 i = RADIUS_HDR_SIZE; i + 2 <= length && request[i + 1] >= 2 && i + request[i + 1] <= length;
       i += request[i + 1])
    if (request[i] == RADIUS_PROXY_STATE && at + request[i + 1] + 18 <= sizeof reply) {
      // The condition above keeps 18 bytes free for the Message-Authenticator that follows. A
      // Proxy-State that would take them is left out.
      memcpy(reply + at, request + i, request[i + 1]);
      at += request[i + 1];
    }
  u32 mac = at + 2;
  reply[at] = RADIUS_MESSAGE_AUTHENTICATOR;
  reply[at + 1] = 18;
  at += 18;
  // The length must be in the header before the two digests, since both hash its first four bytes.
  reply[2] = static_cast<u8>(at >> 8);
  reply[3] = static_cast<u8>(at);
  // The Message-Authenticator is computed first, over the request's authenticator, and the
  // Response Authenticator then covers it. The other order would leave the second digest wrong.
  radius_message_authenticator(reply, at, mac, request + 4, owner->secret, owner->secret_length, reply + mac);
  radius_authenticator(reply, at, request + 4, owner->secret, owner->secret_length, reply + 4);
  sendto(owner->coa_fd, reply, at, 0, &from->sa, owner_sockaddr_len(from));
}

// Answer a request that was acted on, and remember it.
static void owner_coa_answer(struct radius_owner *owner, const u8 *request, u32 length,
                             const union radius_sockaddr *from, u32 stamp, u16 error) {
  // A duplicate is answered through owner_coa_send directly, so these counters grow once for a
  // request however often it is repeated.
  if (error)
    owner->stats.naks++;
  else
    owner->stats.acks++;
  owner_coa_send(owner, request, length, from, error);
  owner_coa_remember(owner, request, stamp, error);
}

// The session a CoA or Disconnect request names: every identification
// attribute it carries must name the same one. NULL with *error set.
static struct radius_db_entry *owner_coa_session(struct radius_owner *owner, const struct packet *request,
                                                 u16 *error) {
  struct radius_db *db = &owner->client.db;
  const u8 *nas_id = radius_find_attr(request, RADIUS_NAS_IDENTIFIER);
  // The NAS-Identifier is optional, but one that names another server ends the search before any
  // session is looked up.
  if (nas_id && (strlen(db->name) != nas_id[1] - 2u || memcmp(nas_id + 2, db->name, nas_id[1] - 2u) != 0)) {
    *error = RADIUS_ERROR_NAS_IDENTIFICATION_MISMATCH;
    return nullptr;
  }
  const u8 *calling = radius_find_attr(request, RADIUS_CALLING_STATION_ID);
  const u8 *session = radius_find_attr(request, RADIUS_ACCT_SESSION_ID);
  const u8 *user = radius_find_attr(request, RADIUS_USER_NAME);
  const u8 *cui = radius_find_attr(request, RADIUS_CHARGEABLE_USER_IDENTITY);
  auto text = [](const u8 *attr, char *buffer) {
    memcpy(buffer, attr + 2, attr[1] - 2u);
    buffer[attr[1] - 2u] = '\0';
    return buffer;
  };
  char value[RADIUS_MAX_VALUE + 1];
  struct radius_db_entry *entry = nullptr;
  // The first attribute present in this order picks the session: station, session identifier, user
  // name, chargeable identity. The ones not used here are compared with the result further down.
  if (calling) {
    u8 sta[6];
    if (mac_parse(sta, text(calling, value)) == 0)
      entry = radius_db_find_entry(db, sta);
  } else if (session) {
    struct hashlink *link = hashtable_lookup(db->by_session_id, text(session, value));
    entry = link ? container_of(link, struct radius_db_entry, session_link) : nullptr;
  } else if (user || cui) {
    struct multitable *table = user ? db->by_user : db->by_cui;
    struct multitable_link *head = multitable_lookup_key(table, text(user ? user : cui, value));
    // A name shared by several sessions names none of them.
    if (head && list_isempty(&head->ring))
      entry = user ? container_of(head, struct radius_db_entry, user_link)
                   : container_of(head, struct radius_db_entry, cui_link);
  } else {
    *error = RADIUS_ERROR_MISSING_ATTRIBUTE;
    return nullptr;
  }
  // Compares the length as well as the bytes, which also catches a value with a NUL inside: "ab",
  // NUL, "c" would be looked up as "ab", but 2 is not 4, so it does not match.
  auto same = [](const u8 *attr, const char *text) {
    return text && strlen(text) == attr[1] - 2u && memcmp(attr + 2, text, attr[1] - 2u) == 0;
  };
  if (entry && ((session && !same(session, entry->session_id)) || (user && !same(user, entry->authz.user_name)) ||
                (cui && !same(cui, entry->authz.cui))))
    entry = nullptr;
  if (!entry)
    *error = RADIUS_ERROR_SESSION_NOT_FOUND;
  return entry;
}

// Attributes a Disconnect-Request may carry (RFC 5176 section 3).
static bool owner_disconnect_attr(u8 type) {
  // An attribute missing from this list makes the whole Disconnect-Request fail with
  // Unsupported-Attribute, so support for a new one has to be entered here too.
  switch (type) {
    case RADIUS_USER_NAME:
    case RADIUS_NAS_IP_ADDRESS:
    case RADIUS_FRAMED_IP_ADDRESS:
    case RADIUS_CALLING_STATION_ID:
    case RADIUS_NAS_IDENTIFIER:
    case RADIUS_PROXY_STATE:
    case RADIUS_ACCT_SESSION_ID:
    case RADIUS_ACCT_TERMINATE_CAUSE:
    case RADIUS_EVENT_TIMESTAMP:
    case RADIUS_MESSAGE_AUTHENTICATOR:
    case RADIUS_CHARGEABLE_USER_IDENTITY:
    case RADIUS_NAS_IPV6_ADDRESS:
    case RADIUS_FRAMED_IPV6_ADDRESS:
      return true;
    default:
      return false;
  }
}

// Handles a CoA or Disconnect request from the server. Until both authenticators have matched, a
// request is only counted and gets no answer, and the same goes for one with a bad or too old
// timestamp. Past those checks it gets an ACK or a NAK and is remembered.
void radius_owner_input_coa(struct radius_owner *owner, const u8 *data, u32 length,
                            const union radius_sockaddr *from) {
  struct radius_owner_stats *stats = &owner->stats;
  if (length < RADIUS_HDR_SIZE) {
    stats->coa_dropped++;
    return;
  }
  u32 declared = static_cast<u32>(data[2]) << 8 | data[3];
  u8 code = data[0];
  if (declared < RADIUS_HDR_SIZE || declared > length || declared > RADIUS_MAX_PACKET ||
      (code != RADIUS_COA_REQUEST && code != RADIUS_DISCONNECT_REQUEST) ||
      (!owner_same_host(from, &owner->config.auth_server) && !owner_same_host(from, &owner->config.acct_server))) {
    stats->coa_dropped++;
    return;
  }
  length = declared;
  static const u8 zeros[16] = {};
  u8 expect[16];
  // These requests are signed like accounting requests, with zeros in place of the authenticator,
  // so no earlier packet is needed to check them.
  radius_authenticator(data, length, zeros, owner->secret, owner->secret_length, expect);
  if (secure_memcmp(expect, data + 4, 16) != 0) {
    stats->coa_bad_authenticator++;
    return;
  }
  int offset = radius_message_authenticator_offset(data, length);
  // Unlike in an accounting reply, the Message-Authenticator is required here: 0, for none, is
  // refused like -1.
  if (offset <= 0) {
    stats->coa_bad_message_authenticator++;
    return;
  }
  u8 mac[16];
  radius_message_authenticator(data, length, static_cast<u32>(offset), zeros, owner->secret, owner->secret_length,
                               mac);
  if (secure_memcmp(mac, data + offset, 16) != 0) {
    stats->coa_bad_message_authenticator++;
    return;
  }
  // A request already answered (the server's retransmission, or a capture
  // replayed) gets the same answer again and acts on nothing.
  const struct radius_owner_coa_seen *seen = owner_coa_seen(owner, data);
  // Looked up before the timestamp is tested, so a retransmission still gets its answer when the
  // window has closed in the meantime.
  if (seen) {
    stats->coa_duplicates++;
    owner_coa_send(owner, data, length, from, seen->error);
    return;
  }
  struct packet *request = packet_alloc_copy(owner->packets, data, length);
  if (!request || request->fragcount != 1) {
    packet_free(request);
    stats->coa_dropped++;
    return;
  }
  const u8 *ts = radius_find_attr(request, RADIUS_EVENT_TIMESTAMP);
  u32 stamp;
  // The skew is signed and 64 bits wide, and both directions are limited: with a window of 300, a
  // stamp 400 seconds ahead gives -400 and is refused just like one 400 seconds behind.
  s64 skew = 0;
  if (!ts || radius_attr_u32(ts, &stamp) < 0 ||
      ((skew = static_cast<s64>(time(nullptr)) - stamp) > owner->config.event_window_s ||
       -skew > static_cast<s64>(owner->config.event_window_s))) {
    stats->coa_bad_timestamp++;
    packet_free(request);
    return;
  }
  // Memory no longer tells whether a request this old was answered.
  if (owner->coa_forgot && static_cast<s32>(stamp - owner->coa_horizon) <= 0) {
    stats->coa_too_old++;
    packet_free(request);
    return;
  }

  u16 error = 0;
  struct radius_db_entry *entry = owner_coa_session(owner, request, &error);
  if (code == RADIUS_DISCONNECT_REQUEST) {
    stats->disconnect_requests++;
    struct radius_attrs attrs = radius_attrs_of(request);
    // A forbidden attribute replaces an error from the session search, and with any error set the
    // session is not touched.
    radius_foreach_attr(attr, &attrs) if (!owner_disconnect_attr(attr[0])) error = RADIUS_ERROR_UNSUPPORTED_ATTRIBUTE;
    // Access can be taken away by the program's own hook or by at least one registered port.
    bool enforcer = owner->config.on_deauthorized != nullptr;
    for (const auto &port : owner->ports)
      enforcer |= port.ops != nullptr;
    // Nobody could take the access away: the session stays as it is.
    if (!error && entry && !enforcer)
      error = entry->state == RADIUS_INITIALIZE ? RADIUS_ERROR_SESSION_NOT_FOUND : RADIUS_ERROR_SESSION_NOT_REMOVABLE;
    if (!error && entry) {
      radius_db_retain(entry);
      entry->terminate_cause = RADIUS_TERM_ADMIN_RESET;
      entry->reason_code = 1;
      // An authorized session takes the disconnect event, one in another state the plain
      // deauthorization.
      if (entry->state == RADIUS_IDLE)
        entry->ev_disconnect = 1;
      else
        entry->ev_deauthorize = 1;
      // ACK only for an authorization that was ended and reached a port
      // or the program: a session with none to end is not found, and one
      // that nobody could take away is not removable.
      const u32 ended = owner->deauthorizations;
      const u8 before = entry->state;
      radius_fsm_step(entry);
      if (owner->deauthorizations == ended)
        error = before == RADIUS_INITIALIZE ? RADIUS_ERROR_SESSION_NOT_FOUND : RADIUS_ERROR_SESSION_NOT_REMOVABLE;
      radius_db_release(entry);
    }
  } else {
    stats->coa_requests++;
    // New attributes can only be applied to an authorized session, and for a CoA one in another
    // state counts as not found.
    if (entry && entry->state != RADIUS_IDLE) {
      entry = nullptr;
      error = RADIUS_ERROR_SESSION_NOT_FOUND;
    }
    if (entry) {
      radius_db_retain(entry);
      // The state machine reads the request through the reply pointer and leaves its verdict in
      // error_cause. That is cleared first, so 0 after the step means an ACK.
      entry->reply = request;
      entry->error_cause = 0;
      const bool authorize_only = radius_find_attr(request, RADIUS_SERVICE_TYPE) != nullptr;
      // Kept so that they can be put back if the step does not start the re-check.
      const u16 cause = entry->terminate_cause, reason = entry->reason_code;
      if (authorize_only) {
        // What the accounting session ends with when the server's
        // re-check replaces or ends it.
        entry->terminate_cause = RADIUS_TERM_ADMIN_RESET;
        entry->reason_code = 1;
        entry->ev_authorize_only = 1;
      } else {
        entry->ev_coa = 1;
      }
      radius_fsm_step(entry);
      entry->reply = nullptr;
      error = entry->error_cause;
      // A session that waits for its station's new exchange: the port asks
      // the station, and the first Access-Request of that exchange echoes
      // the CoA's State.
      const bool reauthenticate = authorize_only && error == RADIUS_ERROR_REQUEST_INITIATED &&
                                  entry->state == RADIUS_AUTHORIZING && entry->auth;
      // Copies the State while the request still exists. The pointer to the original is dropped
      // just below.
      if (reauthenticate)
        owner_keep_state(entry->auth, entry->state_attr);
      // The CoA's State lives in the request, which goes with this answer.
      const auto at = reinterpret_cast<uintptr_t>(entry->state_attr);
      const auto data_at = reinterpret_cast<uintptr_t>(request->data);
      if (at >= data_at && at < data_at + request->length)
        entry->state_attr = nullptr;
      if (authorize_only && error != RADIUS_ERROR_REQUEST_INITIATED) {
        entry->terminate_cause = cause;
        entry->reason_code = reason;
      }
      // Runs after the State was copied, because a port may start the exchange at once and its
      // first request has to carry it.
      if (reauthenticate)
        owner_reauthenticate(owner, entry);
      owner_schedule(owner, entry);
      radius_db_release(entry);
    }
  }
  // The answer is built from the received bytes and not from the packet, and is remembered
  // together with the error so that a retransmission gets the same one.
  owner_coa_answer(owner, data, length, from, stamp, error);
  packet_free(request);
}

// ---- Set-up ----

static int owner_socket(const union radius_sockaddr *bind_to, int family) {
  // Non-blocking mode is needed by owner_read_cb, which reads until recvfrom fails and would
  // otherwise hang there.
  int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  // Without an address to bind to, the socket gets the wildcard address and port 0, which lets the
  // system choose a port.
  union radius_sockaddr any{};
  if (!bind_to) {
    any.sa.sa_family = static_cast<sa_family_t>(family);
    bind_to = &any;
  }
  if (bind(fd, &bind_to->sa, owner_sockaddr_len(bind_to)) < 0) {
    // close may change errno, and the caller reports the cause of the failed bind.
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

struct radius_owner *radius_owner_new(const struct radius_owner_config *config) {
  if (!config->sched || config->secret_length == 0 || config->secret_length > 128) {
    errno = EINVAL;
    return nullptr;
  }
  auto *owner = static_cast<struct radius_owner *>(calloc(1, sizeof(struct radius_owner)));
  if (!owner) {
    errno = ENOMEM;
    return nullptr;
  }
  // A shallow copy: the name, the scheduler and the hook argument stay the caller's and must
  // outlive the owner. The secret is copied into the owner further down.
  owner->config = *config;
  // This list and the descriptors set to -1 below must be ready before any step that can fail,
  // because a failed start is cleaned up by radius_owner_delete.
  list_init(&owner->failed);
  if (!owner->config.name)
    owner->config.name = "nas";
  if (owner->config.window == 0)
    owner->config.window = 2;
  // The limit is tied to OWNER_MAX_SOCKETS because the window decides how many sockets are opened
  // below, and fds has a fixed size.
  if (owner->config.window > 2 * OWNER_MAX_SOCKETS)
    owner->config.window = 2 * OWNER_MAX_SOCKETS;
  if (owner->config.retransmit_ms == 0)
    owner->config.retransmit_ms = 3000;
  if (owner->config.retries == 0)
    owner->config.retries = 3;
  if (owner->config.event_window_s == 0)
    owner->config.event_window_s = 300;
  memcpy(owner->secret, config->secret, config->secret_length);
  owner->secret_length = config->secret_length;
  owner->coa_fd = -1;
  for (int &fd : owner->fds)
    fd = -1;

  struct packet_pool_config pool_config = {RADIUS_MAX_PACKET + 64, 32, 32, 64, 0, 0};
  owner->packets = packet_pool_new(&pool_config);
  struct radius_client *client = &owner->client;
  struct radius_db *db = &client->db;
  db->name = owner->config.name;
  db->auth_enabled = config->auth_enabled;
  db->acct_enabled = config->acct_enabled;
  // The session operations get this pointer back as their user argument and find the owner through
  // it.
  db->user = owner;
  db->packets = owner->packets;
  db->filter_rules_max = config->filter_rules_max;
  db->ops.authorized = owner_authorized;
  db->ops.deauthorized = owner_deauthorized;
  db->ops.update_counters = owner_update_counters;
  db->ops.send = owner_send;
  db->ops.discard = owner_discard;
  db->ops.start_timer = owner_start_timer;
  db->ops.cancel_timer = owner_cancel_timer;
  db->ops.compile_rule = config->compile_rule;
  // A random start keeps a restarted server from counting from the same number again. The clock
  // serves if no random bytes can be had.
  if (random_bytes(&db->acct_counter, sizeof db->acct_counter) < 0)
    db->acct_counter = static_cast<u32>(time(nullptr));
  // From here on ok carries a failure to the single exit at the end, and later steps are skipped
  // once it is false.
  bool ok = owner->packets && radius_db_init(db) == 0;
  if (ok && radius_nas_init(&client->nas, owner->config.window) < 0)
    ok = false;
  client->nas.servers[0] = config->auth_server;
  client->nas.servers[1] = config->acct_server;
  client->nas.server_count = 2;
  owner->ntxns = radius_nas_size(owner->config.window);
  // The identifier in a packet is one byte, so a socket can tell 256 requests apart and more of
  // them need more sockets.
  owner->nsockets = owner->ntxns / 256;
  if (ok) {
    owner->txns = static_cast<struct radius_owner_txn *>(calloc(owner->ntxns, sizeof(struct radius_owner_txn)));
    ok = owner->txns != nullptr;
  }
  for (u32 i = 0; ok && i < owner->ntxns; ++i)
    owner->txns[i].owner = owner;
  // All request sockets use the family of the authentication server, and accounting goes out
  // through them too, so both servers must be of the same family.
  int family = config->auth_server.sa.sa_family;
  for (u32 i = 0; ok && i < owner->nsockets; ++i) {
    owner->fds[i] = owner_socket(nullptr, family);
    ok = owner->fds[i] >= 0 && sched_add_reader(config->sched, owner->fds[i], owner_read_cb, owner) == 0;
  }
  // A family of 0 in coa_bind means that no CoA socket is wanted, and coa_fd stays at -1.
  if (ok && config->coa_bind.sa.sa_family) {
    owner->coa_fd = owner_socket(&config->coa_bind, config->coa_bind.sa.sa_family);
    ok = owner->coa_fd >= 0 && sched_add_reader(config->sched, owner->coa_fd, owner_read_cb, owner) == 0;
    if (ok) {
      union radius_sockaddr bound{};
      socklen_t len = sizeof bound;
      // The configuration may ask for port 0, so the port really bound is read back for
      // radius_owner_coa_port.
      getsockname(owner->coa_fd, &bound.sa, &len);
      owner->coa_port = ntohs(bound.sa.sa_family == AF_INET6 ? bound.in6.sin6_port : bound.in.sin_port);
    }
  }
  if (!ok) {
    // Saved before logging and cleaning up, either of which may change errno. If no step has set
    // it, lack of memory is assumed.
    int e = errno ? errno : ENOMEM;
    log_msg(LOG_LEVEL_ERROR, MOD_LIBAAA, "RADIUS NAS %s cannot start: %s", owner->config.name, strerror(e));
    radius_owner_delete(owner);
    errno = e;
    return nullptr;
  }
  return owner;
}

// Also takes apart an owner whose set-up stopped half way, which is why the parts are tested
// before use. Sessions go first, since releasing them may still discard requests and cancel timers
// through the owner.
void radius_owner_delete(struct radius_owner *owner) {
  if (!owner)
    return;
  struct radius_db *db = &owner->client.db;
  if (db->by_sta) {
    // The owner's references go; EAP clients still attached let go first.
    while (struct hashlink *link = hashtable_first(db->by_sta)) {
      auto *entry = container_of(link, struct radius_db_entry, sta_link);
      hashtable_remove(db->by_sta, link);
      if (entry->auth) {
        // The EAP client half may outlive the session, so its pointer back is cleared before the
        // two are separated.
        entry->auth->entry = nullptr;
        radius_db_detach_auth(entry);
      }
      radius_db_release(entry);
    }
  }
  // Finishing the pending slots cancels their timers, which lie inside the txns array and must not
  // be queued any more when it is freed.
  for (u32 i = 0; owner->txns && i < owner->ntxns; ++i)
    if (owner->txns[i].state == TXN_PENDING)
      owner_finish(&owner->txns[i], TXN_DISCARDED);
  sched_cancel(owner->config.sched, &owner->fail_timer);
  packet_free_list(&owner->failed);
  for (int fd : owner->fds)
    if (fd >= 0) {
      sched_del_reader(owner->config.sched, fd);
      close(fd);
    }
  if (owner->coa_fd >= 0) {
    sched_del_reader(owner->config.sched, owner->coa_fd);
    close(owner->coa_fd);
  }
  free(owner->txns);
  if (db->sessions)
    radius_db_fini(db);
  radius_nas_fini(&owner->client.nas);
  // The packets come from this pool, so it goes only after the sessions, transactions and failed
  // requests have given theirs back.
  mempool_delete(owner->packets);
  secure_memzero(owner->secret, sizeof owner->secret);
  free(owner);
}

struct radius_client *radius_owner_client(struct radius_owner *owner) { return &owner->client; }

int radius_owner_set_port_hook(struct radius_owner *owner, const struct radius_owner_port_ops *ops, void *arg) {
  // A hook is known by its arg. The whole table is searched for it before a free slot is taken, so
  // registering again replaces the operations and does not fill a second slot. With no slot left
  // the result is -1 and EBUSY.
  for (auto &port : owner->ports)
    if (port.ops && port.arg == arg) {
      port.ops = ops;
      return 0;
    }
  for (auto &port : owner->ports)
    if (!port.ops) {
      port.ops = ops;
      port.arg = arg;
      return 0;
    }
  errno = EBUSY;
  return -1;
}

void radius_owner_clear_port_hook(struct radius_owner *owner, void *arg) {
  // Clearing the operations makes the slot free again. An arg that was never registered changes
  // nothing.
  for (auto &port : owner->ports)
    if (port.ops && port.arg == arg)
      port = {};
}

void radius_owner_station_unauthorized(struct radius_owner *, struct radius_db_entry *entry, u16 terminate_cause,
                                       u16 reason_code) {
  // A session in RADIUS_INITIALIZE has no authorization to end, and its cause and reason are left
  // as they are.
  if (entry->state == RADIUS_INITIALIZE)
    return;
  entry->terminate_cause = terminate_cause;
  entry->reason_code = reason_code;
  entry->ev_deauthorize = 1;
  radius_fsm_step(entry);
}
const struct radius_owner_stats *radius_owner_stats(const struct radius_owner *owner) { return &owner->stats; }
u16 radius_owner_coa_port(const struct radius_owner *owner) { return owner->coa_port; }
u32 radius_owner_status_replies(const struct radius_owner *owner) { return owner->status_replies; }

int radius_owner_socket_fd(const struct radius_owner *owner, u32 socket) {
  // Gives -1 for a number out of range, so a caller can count up from 0 until it sees that.
  return socket < owner->nsockets ? owner->fds[socket] : -1;
}

struct radius_db_entry *radius_owner_station_new(struct radius_owner *owner, const u8 sta[6]) {
  struct radius_db_entry *entry = radius_db_create_entry(&owner->client.db, sta, 0);
  if (!entry)
    return nullptr;
  // Starts the session at once, so a first request may already have been sent by the time this
  // returns. The entry stays in the station table until radius_owner_station_gone or the owner's
  // deletion removes it.
  entry->ev_start = 1;
  radius_fsm_step(entry);
  return entry;
}

void radius_owner_station_gone(struct radius_owner *owner, struct radius_db_entry *entry, u16 terminate_cause,
                               u16 reason_code) {
  entry->terminate_cause = terminate_cause;
  entry->reason_code = reason_code;
  entry->ev_deauthorize = 1;
  // The authorization is ended while the entry can still be found by its station. Only then does
  // it leave the table, and the reference goes last. A caller without a reference of its own must
  // not use the entry afterwards.
  radius_fsm_step(entry);
  hashtable_remove(owner->client.db.by_sta, &entry->sta_link);
  radius_db_release(entry);
}

int radius_owner_status_server(struct radius_owner *owner) {
  // Allocated with the 18 bytes of the attribute included and then trimmed, which leaves exactly
  // the room that adding it takes.
  struct packet *p = packet_alloc(owner->packets, RADIUS_HDR_SIZE + 18);
  if (!p)
    return -1;
  memset(p->data, 0, RADIUS_HDR_SIZE + 18);
  p->data[0] = RADIUS_STATUS_SERVER;
  packet_trim(p, 18);
  radius_set_length(p, RADIUS_HDR_SIZE);
  // The value stays zero here. owner_sign finds the attribute and fills it in once the random
  // authenticator is set.
  radius_add_attr(p, RADIUS_MESSAGE_AUTHENTICATOR, nullptr, 16);
  // owner_send_kind returns nothing, but a request it could not start raises this counter before
  // it returns. A result of 0 therefore says only that a transaction was started, not that the
  // server answered, which radius_owner_status_replies shows later.
  u32 before = owner->stats.send_failures;
  owner_send_kind(owner, p, nullptr, TXN_STATUS);
  packet_free(p);
  return owner->stats.send_failures == before ? 0 : -1;
}
