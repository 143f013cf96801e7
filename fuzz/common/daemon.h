// The daemon that fuzz targets drive: the real daemon state that start-up
// builds (scheduler, packet and group pools, object tables, link-event
// socket and control server on a socket of its own), reached through the
// callbacks that the control server registered, as the IPC server calls
// them. Between two inputs every subscription and every object goes, so
// that each input meets a daemon as it was just started.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "basetypes.h"

struct pvnd_control;
struct userver;

namespace pvfuzz {

// Process set-up shared by every target, done once: a private network
// namespace when the process may make one (loopback up, MTU 1500, test
// addresses, a veth pair, room for datagram queues), random bytes (hash
// seeds) that do not change between runs, a clock that runs with real time
// plus whatever the inputs let pass, and logging at debug level into a sink
// that formats every message and drops it. The C library's stderr and
// stdout then lead to /dev/null, so that the daemon's error lines and pvn's
// output do not flood the fuzzer's; sanitizer reports and the fuzzer's own
// lines still reach file descriptor 2.
void setup_process();
// True when setup_process made a private network namespace.
bool private_netns();
// The interface index of the second device that setup_process made in it
// (pvf0, one end of a veth pair, with 10.99.0.1/24 and fd01::1/64; the other
// end pvf1 holds 10.99.0.12-19 and fd01::10-17), or 0.
u32 second_device();

// Let time pass: the clock jumps ahead by ms milliseconds.
void advance_clock(u32 ms);

// The daemon state, built on first use the way portvaned builds it, and
// torn down at exit.
struct pvnd_control *daemon();
// Every subscription this harness made and every object of the tables go;
// the tables are then built again, empty. Aborts when a packet or a group
// record is still in use then (a reference that was never given back).
void daemon_reset();
// For a target whose set-up stays from one input to the next (devices made
// once per process, whose packet sockets cost the kernel a wait for an RCU
// grace period each time one closes) and that removes every object an input
// made itself: daemon_keep_state, once the set-up is done, records what it
// holds; daemon_settle, after each input, drops every subscription and makes
// the checks of daemon_reset against that record (no node or flow left, no
// device or socket other than the set-up's, no packet or group record in use
// beyond the set-up's), and node numbering starts over as in new tables.
void daemon_keep_state();
void daemon_settle();

// One pass of the daemon's event loop without waiting: descriptors that are
// ready are read, due timers and yields run.
void daemon_pass();

// A control request through the request callback of the control server,
// in a buffer of the IPC server's initial capacity that grows as the
// handler asks: the reply. Checks the reply contract (room, size rule) and
// aborts on a breach. The request is cut to one datagram's payload.
std::vector<u8> daemon_request(std::span<const u8> request, bool privileged);
// An injected packet (an IPC message without the request flag) through the
// event callback; the IPC server passes only those of privileged peers.
void daemon_event(std::span<const u8> event);
// A subscription through the join callback, with a datagram socket pair as
// the IPC client passes one; 0 or -1 as the callback answers.
int daemon_join(std::span<const u8> filter, bool privileged);
// Read every notification waiting on the subscriptions' sockets and check
// each complete one against the size rule; aborts on a breach.
void daemon_drain();

// Drop every member of an IPC server's subscriber list, as the server
// itself does when it is deleted.
void drop_members(struct userver *server);

// The code and status of a reply (0 when shorter than a header).
u32 reply_code(const std::vector<u8> &reply);
u32 reply_status(const std::vector<u8> &reply);

}  // namespace pvfuzz
