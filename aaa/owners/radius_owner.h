// A NAS owner: the RADIUS transport behind a radius_client. It creates the
// sessions, carries their requests over UDP with the shared secret, the
// request authenticators and Message-Authenticator, retransmits, matches
// replies to requests and turns them into session events, and answers
// CoA-Requests and Disconnect-Requests (RFC 5176). The programs link none of
// it; the tests and the fuzz target run the client through it, and a real
// owner can start from it.
//
// What it accepts, and drops and counts otherwise:
// - Access-Accept, -Reject and -Challenge only with a valid Response
//   Authenticator and a valid Message-Authenticator (RFC 3579, RFC 5080);
//   Accounting-Response with a valid Response Authenticator;
// - a reply only from the server the request went to, on the socket and
//   identifier it used, for a request still pending: duplicates and replies
//   to finished, discarded or timed-out requests make no second event;
// - CoA-Request and Disconnect-Request only from a configured server, with a
//   valid Request Authenticator, a valid Message-Authenticator and an
//   Event-Timestamp inside the configured window. A session that the
//   request does not identify, or a Disconnect-Request for a session that
//   holds no authorization to end, gets a NAK with an Error-Cause. Every
//   answered request is remembered while its Event-Timestamp is accepted:
//   a retransmission, or a captured request replayed from any source,
//   gets the same answer again and acts on nothing. Memory holds
//   RADIUS_OWNER_COA_MEMORY requests; past that the one with the oldest
//   Event-Timestamp is forgotten, and requests no newer than it are
//   dropped unanswered. A
//   Disconnect-Request is acknowledged only once a port hook took the
//   authorization (and the station's cached keys) away, or the program's
//   on_deauthorized hook heard of it; otherwise the NAK says
//   Session-Context-Not-Removable.
#pragma once

#include "aaa/radius_db.h"
#include "scheduler.h"

struct radius_owner;

// Answered CoA and Disconnect requests that the owner remembers.
constexpr u32 RADIUS_OWNER_COA_MEMORY = 1024;

struct radius_owner_config {
  const char *name;                    // NAS-Identifier
  union radius_sockaddr auth_server;   // Access-Request and Status-Server
  union radius_sockaddr acct_server;   // Accounting-Request
  const u8 *secret;                    // shared secret (copied)
  u32 secret_length;
  union radius_sockaddr coa_bind;      // family 0: no CoA listener
  u8 auth_enabled;
  u8 acct_enabled;
  u16 window;                          // send window W, 2 to 16 (0 = 2)
  u32 retransmit_ms;                   // first retransmission (0 = 3000)
  u32 retries;                         // retransmissions before a time-out (0 = 3)
  u32 event_window_s;                  // Event-Timestamp tolerance (0 = 300)
  u32 filter_rules_max;                // rule room per Filter-Id
  radius_rule_compile_fn compile_rule; // NAS-Filter-Rule compiler
  struct sched *sched;                 // runs the sockets and timers
  // Optional hooks, called with hook_arg.
  void *hook_arg;
  void (*on_authorized)(void *arg, struct radius_db_entry *entry);
  void (*on_deauthorized)(void *arg, struct radius_db_entry *entry, u16 reason);
  void (*on_counters)(void *arg, struct radius_db_entry *entry);
};

// What the owner counted; replies and requests that it dropped stay here.
struct radius_owner_stats {
  u32 requests;                   // requests sent (first transmissions)
  u32 retransmissions;
  u32 timeouts;                   // requests that got no valid reply
  u32 send_failures;              // no identifier, no room, sendto failed
  u32 replies;                    // valid replies delivered
  u32 malformed;                  // too short or length field wrong
  u32 unknown_source;             // not from the server of the request
  u32 unknown_id;                 // no request was sent with this identifier
  u32 late;                       // for a request already answered, discarded or timed out
  u32 bad_code;                   // a reply code that does not answer the request
  u32 bad_authenticator;          // Response Authenticator wrong
  u32 bad_message_authenticator;  // Message-Authenticator missing or wrong
  u32 challenges_refused;         // Access-Challenge for a session without EAP
  u32 coa_requests;               // valid CoA-Requests
  u32 disconnect_requests;        // valid Disconnect-Requests
  u32 coa_dropped;                // CoA/Disconnect dropped: source, code, length
  u32 coa_bad_authenticator;
  u32 coa_bad_message_authenticator;
  u32 coa_bad_timestamp;          // Event-Timestamp missing or outside the window
  u32 coa_duplicates;             // answered again from memory (retransmitted or replayed)
  u32 coa_too_old;                // no newer than requests that memory had to forget
  u32 acks;                       // CoA-ACK and Disconnect-ACK sent
  u32 naks;                       // CoA-NAK and Disconnect-NAK sent
};

// NULL with errno (and a message) when a socket, the window or the tables
// cannot be set up.
struct radius_owner *radius_owner_new(const struct radius_owner_config *config);
void radius_owner_delete(struct radius_owner *owner);

struct radius_client *radius_owner_client(struct radius_owner *owner);
const struct radius_owner_stats *radius_owner_stats(const struct radius_owner *owner);
// The port the CoA listener is bound to (host order), 0 when none.
u16 radius_owner_coa_port(const struct radius_owner *owner);

// A station arrives: its session is created and the authorization starts.
struct radius_db_entry *radius_owner_station_new(struct radius_owner *owner, const u8 sta[6]);
// A station leaves: the session ends (Stop with the cause and reason code)
// and the owner's reference goes.
void radius_owner_station_gone(struct radius_owner *owner, struct radius_db_entry *entry, u16 terminate_cause,
                               u16 reason_code);

// The hooks of the owners of the stations' ports (the wired PAE owner, the
// key cache's glue); several owners may share one NAS owner, and each hook
// hears of every session.
//
// deauthorized: a session's authorization ended (Disconnect-Request,
// Session-Timeout without reauthentication, a refused Accept, a station
// gone), with the IEEE 802.11 reason code. The port must lose what the
// session granted, and a port still in an EAP exchange for it abandons the
// exchange, unless flags holds RADIUS_OWNER_DEAUTH_EXCHANGE: the exchange's
// own answer ended it and EAP tells the station. 1 when the hook's owner
// holds a port or a key of the station, else 0.
//
// reauthenticate: the Session-Timeout of an authorization with
// Termination-Action RADIUS-Request expired, or the server's CoA-Request
// Authorize-Only asks to check an EAP authorization again; the port asks
// the station to authenticate again and keeps it authorized while it does,
// within the port's time-outs. 1 when it asked, 0 when it holds no port
// that can: when no hook asks, the authorization ends (as without
// Termination-Action). An EAP authorization whose EAP client is gone (a
// station keyed from a cache) ends so at its Session-Timeout, never renewed
// by the station's address alone. The session's terminate_cause and
// reason_code name what asked (Session-Timeout, or Admin-Reset for the
// CoA): the Stop of the replaced accounting session carries them, and so
// does the end of a reauthentication that the station leaves unanswered.
constexpr u32 RADIUS_OWNER_DEAUTH_EXCHANGE = 1;
struct radius_owner_port_ops {
  int (*deauthorized)(void *arg, struct radius_db_entry *entry, u16 reason, u32 flags);
  int (*reauthenticate)(void *arg, struct radius_db_entry *entry);  // may be NULL
};
constexpr u32 RADIUS_OWNER_PORT_HOOKS = 4;
// Add a port owner's hooks (ops is not copied), or change those of arg: 0,
// or -1 with errno EBUSY when RADIUS_OWNER_PORT_HOOKS owners hold one.
int radius_owner_set_port_hook(struct radius_owner *owner, const struct radius_owner_port_ops *ops, void *arg);
// Remove the hooks that arg set.
void radius_owner_clear_port_hook(struct radius_owner *owner, void *arg);

// A port that lost the authorization by itself (a logoff, a failed or
// unanswered reauthentication): the session ends it too, with its Stop
// (cause and reason code), unless it holds none. The port hooks hear of
// it like of any ended authorization.
void radius_owner_station_unauthorized(struct radius_owner *owner, struct radius_db_entry *entry,
                                       u16 terminate_cause, u16 reason_code);

// Send a Status-Server (RFC 5997) to the authentication server: 0 or -1.
// The answer is counted in status_replies.
int radius_owner_status_server(struct radius_owner *owner);
u32 radius_owner_status_replies(const struct radius_owner *owner);

// The datagram entry points behind the sockets, for tests and fuzzing: a
// reply that arrived on client socket `socket`, and a CoA or Disconnect
// request (answered through the CoA socket).
void radius_owner_input_reply(struct radius_owner *owner, u32 socket, const u8 *data, u32 length,
                              const union radius_sockaddr *from);
void radius_owner_input_coa(struct radius_owner *owner, const u8 *data, u32 length,
                            const union radius_sockaddr *from);
// The client socket of a transaction identifier (one per 256).
int radius_owner_socket_fd(const struct radius_owner *owner, u32 socket);

// ---- RADIUS cryptography (RFC 2865, 2866, 3579, 5176, 2548) ----

// Response Authenticator of a reply, or the Request Authenticator of an
// Accounting-, CoA- or Disconnect-Request (authenticator = 16 zeros):
// MD5(code, identifier, length, authenticator, attributes, secret).
void radius_authenticator(const u8 *packet, u32 length, const u8 authenticator[16], const u8 *secret,
                          u32 secret_length, u8 out[16]);
// HMAC-MD5 over the packet with its authenticator field replaced by
// authenticator and the Message-Authenticator value zeroed; mac_offset is
// where that value lies.
void radius_message_authenticator(const u8 *packet, u32 length, u32 mac_offset, const u8 authenticator[16],
                                  const u8 *secret, u32 secret_length, u8 out[16]);
// The offset of the value of the packet's one Message-Authenticator of
// length 18, 0 when there is none, -1 when there are several or one of
// another length.
int radius_message_authenticator_offset(const u8 *packet, u32 length);
// Decrypt an MS-MPPE-Send-Key or -Recv-Key value (salt, encrypted string)
// with the Request Authenticator of its Access-Request: the key length, or
// -1 when the value is malformed or the key does not fit room.
int radius_mppe_decode(const u8 *value, u32 length, const u8 *secret, u32 secret_length,
                       const u8 request_authenticator[16], u8 *key, u32 room);
