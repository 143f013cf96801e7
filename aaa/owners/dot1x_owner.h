// A PAE owner for one wired port: a packet socket for EAPOL on an
// interface (PAE group address 01:80:C2:00:00:03 joined), one IEEE 802.1X
// port per station that sends EAPOL, each with its RADIUS session in a NAS
// owner, and the timers on a scheduler. The programs link none of it; the
// tests and the fuzz target run the authenticator through it.
//
// A wired port has no key handshake, so portValid is set when the port is
// created. The MSK reaches the owner through on_key when a port has one to
// hand over (keyRun and keyAvailable), once per authentication. When the
// RADIUS session of a port loses its authorization (a Disconnect-Request, a
// Session-Timeout), the port goes unauthorized, abandons an exchange in
// progress and asks the station again. A Session-Timeout with
// Termination-Action RADIUS-Request, or a CoA-Request Authorize-Only, asks
// the station again while the port stays authorized; a station that does
// not authenticate again within the PAE's time-outs loses the port. A port
// that loses its authorization by itself ends its session's with it, and
// the Stop says why: User-Request for a logoff, Reauthentication-Failure for
// an authentication the server rejects, the cause of what asked for an
// unanswered reauthentication.
//
// Any unicast source gets a port, so forged sources must not keep them: a
// port that has not authenticated within unauthenticated_ms is reclaimed,
// and unauthenticated ports never hold more than DOT1X_OWNER_PORTS_MAX -
// DOT1X_OWNER_PORTS_RESERVED ports. A new source beyond that takes the port
// of the oldest idle unauthenticated station; a station in an exchange
// (waiting for the server, or answering the requests sent to it within
// answer_ms) keeps its port, and with none idle the new source gets none.
#pragma once

#include "aaa/dot1x.h"
#include "aaa/owners/radius_owner.h"
#include "scheduler.h"

struct dot1x_owner;

constexpr u32 DOT1X_OWNER_PORTS_MAX = 16;
// Ports that unauthenticated stations never take.
constexpr u32 DOT1X_OWNER_PORTS_RESERVED = 4;
constexpr u16 DOT1X_ETHERTYPE = 0x888e;
constexpr u8 DOT1X_PAE_GROUP[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x03};

struct dot1x_owner_config {
  const char *ifname;                 // NULL: no socket, frames through dot1x_owner_input
  u8 params[DOT1X_PARAMS_SIZE];       // port parameters of every new port
  struct radius_owner *radius;        // the NAS owner (not owned)
  struct sched *sched;
  void *hook_arg;
  // The MSK of a finished authentication (RADIUS_EAP_KEY_SIZE bytes).
  void (*on_key)(void *arg, const u8 sta[6], const u8 *msk, const char *identity);
  // Every EAPOL frame sent, header first; may be NULL.
  void (*on_send)(void *arg, const u8 sta[6], const u8 *frame, u32 length);
  // An authorized port that its session deauthorized, after it went
  // unauthorized (reason: the IEEE 802.11 reason code); may be NULL.
  void (*on_deauthorized)(void *arg, const u8 sta[6], u16 reason);
  u32 unauthenticated_ms;             // reclaim time of a port that did not authenticate (0 = 60000)
  u32 answer_ms;                      // time a station in an exchange has to answer a request (0 = 5000)
};

struct dot1x_owner *dot1x_owner_new(const struct dot1x_owner_config *config);
// Every port goes, then its session.
void dot1x_owner_delete(struct dot1x_owner *owner);

// A received Ethernet frame (destination, source, type, then the EAPOL
// frame), as the socket delivers it: frames of another type are ignored; a
// station without a port gets one.
void dot1x_owner_input(struct dot1x_owner *owner, const u8 *frame, u32 length);

struct dot1x_auth *dot1x_owner_port(struct dot1x_owner *owner, const u8 sta[6]);
// Remove a station's port and session: 0, or -1 when it has none.
int dot1x_owner_remove(struct dot1x_owner *owner, const u8 sta[6]);
const struct dot1x_stats *dot1x_owner_stats(const struct dot1x_owner *owner);
const struct dot1x_diag *dot1x_owner_diag(const struct dot1x_owner *owner);
// Frames the socket could not send.
u32 dot1x_owner_send_failures(const struct dot1x_owner *owner);
// Ports reclaimed from unauthenticated stations, and sources refused a port.
u32 dot1x_owner_reclaimed(const struct dot1x_owner *owner);
u32 dot1x_owner_refused(const struct dot1x_owner *owner);
