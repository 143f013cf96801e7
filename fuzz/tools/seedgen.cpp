// Writes the seed corpus of every fuzz target: valid inputs in each
// target's input format, built from the catalogue's records and, for the
// receive chain, from the flows that the shared set-up creates (each such
// seed is checked to reach its flow). Run by hand after a change of a
// format or of the set-up:
//
//   build/fuzz/fuzz_seedgen fuzz/corpus
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/catalogue/ctlmsg.h"
#include "daemon/control/control.h"
#include "daemon/core/node.h"
#include "daemon/core/table.h"
#include "daemon/devices/udpip.h"
#include "fuzz/common/ctl.h"
#include "fuzz/common/daemon.h"
#include "fuzz/common/packets.h"
#include "fuzz/common/report.h"
#include "ipc/ipcsock.h"
#include "log.h"
#include "packet.h"
#include "utility/ipfw_text.h"

using namespace pvfuzz;

namespace {

// Set by main before the first seeds function runs; write_seed builds its paths from it.
std::string root;

// Writes one seed to <root>/<target>/<name>, replacing a file of that name. Seeds that are no
// longer generated are not removed, so a renamed seed leaves its old file behind.
void write_seed(const char *target, const std::string &name, const Bytes &bytes) {
  std::string dir = root + "/" + target;
  // The results are ignored because the directories usually exist already; a real failure shows
  // when the file cannot be opened. Just the last component of root is created, so its parent must
  // exist.
  mkdir(root.c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  std::string path = dir + "/" + name;
  FILE *f = fopen(path.c_str(), "wbe");
  if (!f)
    fail("cannot write %s: %s", path.c_str(), strerror(errno));
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// The bytes carry no terminating NUL.
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// A record of the dispatch, receive-chain and inet targets: kind, 16-bit
// length, bytes.
Bytes rec(u8 kind, const Bytes &body) {
  // The length goes out high byte first, so a body of 300 bytes gets 0x01 0x2c. It has 16 bits: a
  // body must stay below 65536 bytes, or the length no longer matches what follows.
  return cat({{kind, static_cast<u8>(body.size() >> 8), static_cast<u8>(body.size())}, body});
}

// High byte first whatever the host's order: 1500 becomes 0x05 0xdc.
Bytes be16(u16 v) { return {static_cast<u8>(v >> 8), static_cast<u8>(v)}; }
Bytes be32(u32 v) { return {static_cast<u8>(v >> 24), static_cast<u8>(v >> 16), static_cast<u8>(v >> 8), static_cast<u8>(v)}; }
// A flow id is 12 bytes, two halves the size of a MAC address; inner_for uses them as such.
Bytes fid_bytes(const struct pvnd_fid &fid) { return Bytes(fid.bytes, fid.bytes + 12); }

// The body of a join or leave, 7 bytes: event, object, port. The object is a node's number, or a
// device's interface index with PVND_OBJECT_DEVICE set; several seeds pass 0 instead of a
// particular object.
Bytes sub(u16 event, u32 object, u8 port) { return cat({be16(event), be32(object), {port}}); }

Bytes records(std::initializer_list<Bytes> parts) { return cat(parts); }

// ---- Control dispatch ----

constexpr u8 REQ = 0, EVENT = 1, JOIN = 2, WAIT = 3, PASS = 4, SETUP = 5, UNPRIV = 0x80;

// The status word can carry an argument: the group requests below pass PVND_GROUPS_JOIN or
// PVND_GROUPS_LEAVE in it.
Bytes req(u32 code, const Bytes &body = {}, u32 status = 0) { return rec(REQ, ctl_message(code, body, status)); }

// Some of these seeds stand alone; the others work on the shared topology. The latter come in
// pairs with the same tail: one replays the requests that built the topology, the other has a
// single SETUP record in their place. Node numbers and flow ids in the tail are read from the
// topology built here, so they fit only if the target's set-up gives out the same ones.
void seeds_dispatch() {
  const char *t = "control_dispatch";
  struct inet_params params = {};
  params.ttl = 32;
  params.pmtu_lifetime.set(300);
  params.reasm_timeout.set(2);
  // The structure's own bytes are the message body, so a change of its layout changes the seed and
  // calls for a new run.
  Bytes params_bytes(reinterpret_cast<u8 *>(&params), reinterpret_cast<u8 *>(&params) + sizeof params);
  // The fields left at zero go out as they are; the seed sets just the interface index and the
  // port type.
  struct pvnd_dev_mib dev = {};
  dev.ifindex.set(1);
  dev.port.type.set(pvnd_port_type(PVND_ENCAP_IP, 0, 0));
  Bytes dev_bytes(reinterpret_cast<u8 *>(&dev), reinterpret_cast<u8 *>(&dev) + sizeof dev);

  // Interface 1 is the loopback device. It is added twice and removed three times, so that the
  // repeated request and the one for a device already gone are both in the seed. After that the
  // same interface is tried with two other encapsulations.
  write_seed(t, "device", records({
      rec(REQ, msg_add_device(1, PVND_ENCAP_IP)), rec(REQ, msg_add_device(1, PVND_ENCAP_IP)),
      req(PVND_MSG_GET_DEVICE, be32(1)), req(PVND_MSG_DUMP_DEVICES), req(PVND_MSG_GET_INET, be32(1)),
      req(PVND_MSG_TUNE_INET, cat({be32(1), params_bytes})), req(PVND_MSG_GET_INET, be32(1)),
      req(PVND_MSG_TUNE_DEVICE, dev_bytes), req(PVND_MSG_REMOVE_DEVICE, be32(1)),
      req(PVND_MSG_REMOVE_DEVICE, be32(1)), req(PVND_MSG_REMOVE_DEVICE, be32(1)), req(PVND_MSG_GET_DEVICE, be32(99)),
      rec(REQ, msg_add_device(1, PVND_ENCAP_ETHERNET)), rec(REQ, msg_add_device(1, PVND_ENCAP_RADIOTAP)),
  }));

  // The 18 is the length of the name behind it, "control.cpp:packet". The next request has a
  // length of 0 and no name.
  write_seed(t, "mempools", records({
      req(PVND_MSG_DUMP_MEMPOOLS), req(PVND_MSG_GET_MEMPOOL, cat({be32(18), text("control.cpp:packet")})),
      req(PVND_MSG_GET_MEMPOOL, cat({be32(0)})), rec(REQ | UNPRIV, ctl_message(PVND_MSG_DUMP_MEMPOOLS, {})),
  }));

  // The first body is four bytes written by hand, not a message from ctl_message. URL and STATUS,
  // which seeds_ipc_client sends as answers, appear here as requests, and several other bodies are
  // all zero.
  write_seed(t, "refused", records({
      rec(REQ, {0, 0, 0, 9}), req(107), req(PVND_MSG_URL), req(PVND_MSG_STATUS),
      rec(REQ | UNPRIV, msg_add_device(1, PVND_ENCAP_IP)), req(PVND_MSG_ADD_DEVICE, Bytes(40, 0)),
      req(PVND_MSG_ADD_NODE, Bytes(348, 0)), req(PVND_MSG_GET_PHY, be32(1)), req(PVND_MSG_INSTALL_URL, Bytes(20, 0)),
  }));

  // The whole receive-chain set-up, then what can be asked about it.
  daemon_reset();
  // build_topology fills this with the request messages it used, in the order it used them.
  std::vector<Bytes> setup;
  Topology topo = build_topology(&setup);
  Bytes all;
  // The order is kept, since a later request may name something that an earlier one created.
  for (const Bytes &r : setup)
    all = cat({all, rec(REQ, r)});
  Bytes queries = records({req(PVND_MSG_DUMP_SOCKETS), req(PVND_MSG_DUMP_NODES), req(PVND_MSG_DUMP_FLOW)});
  const Flow &f = topo.flow(PVND_PROTO_VXLAN, false, 0);   // through a policer
  const Flow &g = topo.flow(PVND_PROTO_GENEVE, false, 0);  // through a shaper
  // A group request holds the flow id, a 32-bit count and that many six-byte addresses: the join
  // names two, the leave only the first of them, and the groups are read in between. A quota holds
  // the node, the flow id and six 32-bit numbers; for g the last four are zero. Each installed
  // quota is read back from the node it was put on.
  Bytes flow_ops = records({
      req(PVND_MSG_GET_CHAIN, be32(f.route)),
      req(PVND_MSG_GET_FLOW, fid_bytes(f.fid)),
      req(PVND_MSG_GET_GROUPS, fid_bytes(f.fid)),
      req(PVND_MSG_TUNE_GROUPS, cat({fid_bytes(f.fid), be32(2), {0x01, 0x00, 0x5e, 0, 0, 1, 0x33, 0x33, 0, 0, 0, 1}}),
          PVND_GROUPS_JOIN),
      req(PVND_MSG_GET_GROUPS, fid_bytes(f.fid)),
      req(PVND_MSG_TUNE_GROUPS, cat({fid_bytes(f.fid), be32(1), {0x01, 0x00, 0x5e, 0, 0, 1}}), PVND_GROUPS_LEAVE),
      req(PVND_MSG_GET_QUOTA, cat({be32(0), fid_bytes(f.fid)})),
      req(PVND_MSG_INSTALL_QUOTA, cat({be32(f.route), fid_bytes(f.fid), be32(1000000), be32(3000), be32(0),
                                       be32(2000000), be32(6000), be32(100000)})),
      req(PVND_MSG_GET_QUOTA, cat({be32(f.route), fid_bytes(f.fid)})),
      req(PVND_MSG_INSTALL_QUOTA, cat({be32(g.route), fid_bytes(g.fid), be32(8000), be32(1500), be32(0), be32(0),
                                       be32(0), be32(0)})),
      req(PVND_MSG_GET_QUOTA, cat({be32(g.route), fid_bytes(g.fid)})),
  });
  write_seed(t, "topology", cat({all, queries, flow_ops}));
  write_seed(t, "setup-queries", cat({rec(SETUP, {}), queries, flow_ops}));

  // Subscriptions and injected packets through the tunnels.
  const Endpoint &vx = topo.endpoint(PVND_PROTO_VXLAN, false, 0);
  // The node that the flow's packets enter by, as opposed to f.route, the route node behind it.
  // The injected packets below go to both.
  u32 vx_node = f.from.node;
  const u8 dst[6] = {0x02, 0xaa, 0, 0, 0, 1};
  // The packet is built from the inside out: an Ethernet frame from the flow's client, then VXLAN,
  // then UDP and IP from the peer to the endpoint. The output event carries the bare frame, the
  // input ones the whole packet.
  Bytes frame = ether(dst, f.client, 0x0800, inner_ipv4(0xb8));
  Bytes outer = ip_udp(f.from.peer, vx.address, vxlan(TUNNEL_VNI, frame));
  // The body is the node, the flow id, the port, the encapsulation and a fixed byte 5, followed by
  // the packet. It goes out as an EVENT record, not as a request.
  auto port_packet = [](u32 code, u32 node, const struct pvnd_fid &fid, u8 port, u8 encap, const Bytes &packet) {
    return rec(EVENT, ctl_message(code, cat({be32(node), fid_bytes(fid), {port, encap, 5}, packet})));
  };
  // The order matters. The subscriptions come before the packets, or there would be no subscriber
  // when those are reported. The removals run from the flow through the route nodes and the tunnel
  // node to the socket and the device, so that nothing is taken away while a later step still
  // needs it.
  Bytes events = records({
      rec(JOIN, sub(PORTVANED_EVENT_DELETE, 0, 0)),
      rec(JOIN, sub(PORTVANED_EVENT_UPDATE, 0, 0)),
      rec(JOIN, sub(PORTVANED_EVENT_UPDATE, f.route, 0)),
      rec(JOIN, sub(PORTVANED_EVENT_INPUT, vx_node, 0)),
      rec(JOIN, sub(PORTVANED_EVENT_OUTPUT, vx_node, 1)),
      rec(JOIN, sub(PORTVANED_EVENT_DROP, vx_node, 2)),
      rec(JOIN, sub(PORTVANED_EVENT_DIVERT, PVND_OBJECT_DEVICE | 1, 0)),
      rec(JOIN, sub(PORTVANED_EVENT_PRIVATE, PVND_OBJECT_DEVICE | 1, 0)),
      rec(JOIN | UNPRIV, sub(PORTVANED_EVENT_INPUT, vx_node, 0)),
      port_packet(PVND_MSG_INPUT, vx_node, f.fid, 0, PVND_ENCAP_IP, outer),
      port_packet(PVND_MSG_INPUT, f.route, f.fid, 0, PVND_ENCAP_IP, outer),
      port_packet(PVND_MSG_OUTPUT, vx_node, f.fid, 1, PVND_ENCAP_ETHERNET, frame),
      rec(EVENT, ctl_message(PVND_MSG_RECEIVE, cat({be32(1), {PVND_ENCAP_IP, 3}, outer}))),
      rec(EVENT, ctl_message(PVND_MSG_TRANSMIT, cat({be32(1), {PVND_ENCAP_IP, 0}, outer}))),
      rec(WAIT, be16(1200)),
      port_packet(PVND_MSG_INPUT, f.route, f.fid, 0, PVND_ENCAP_IP, outer),
      rec(PASS, {}),
      req(PVND_MSG_REMOVE_FLOW, fid_bytes(f.fid)),
      req(PVND_MSG_REMOVE_NODE, be32(f.route)),
      // Both routes through the tunnel node go before it does.
      req(PVND_MSG_REMOVE_NODE, be32(topo.flow(PVND_PROTO_VXLAN, false, 1).route)),
      req(PVND_MSG_REMOVE_NODE, be32(vx_node)),
      req(PVND_MSG_REMOVE_SOCKET, Bytes(vx.address.bytes, vx.address.bytes + 28)),
      req(PVND_MSG_REMOVE_DEVICE, be32(1)),
  });
  write_seed(t, "events", cat({all, events}));
  write_seed(t, "setup-events", cat({rec(SETUP, {}), events}));
  // The topology was made in this process's daemon, so it is cleared before other seeds are built.
  daemon_reset();
}

// ---- IPC server ----

Bytes dgram(u8 type, u8 flags, const Bytes &payload) {
  // The length has 16 bits, high byte first, so a payload must stay below 65536 bytes.
  return cat({{type, flags}, be16(static_cast<u16>(payload.size())), payload});
}

void seeds_ipc_server() {
  const char *t = "ipc_server";
  // A copy of the settings in force, so that the SET_LOG seeds carry a valid structure. The struct
  // keyword is needed because the variable has the same name as its type.
  struct log_config config = log_config;
  Bytes log_bytes(reinterpret_cast<u8 *>(&config), reinterpret_cast<u8 *>(&config) + sizeof config);
  // The sync and the dump sit between LOCK and UNLOCK, so that both are handled while the lock is
  // held. Two operations come a second time with 0x80 set in the type.
  write_seed(t, "operations", records({
      dgram(UMSG_TYPE_SYNC, UMSG_REQ, {}),
      dgram(UMSG_TYPE_GET_LOG, UMSG_REQ, {}),
      dgram(UMSG_TYPE_SET_LOG, UMSG_REQ, log_bytes),
      dgram(UMSG_TYPE_SET_LOG | 0x80, UMSG_REQ, log_bytes),
      dgram(UMSG_TYPE_LOCK, UMSG_REQ, {}),
      dgram(UMSG_TYPE_SYNC, UMSG_REQ, {}),
      dgram(UMSG_TYPE_REQUEST, UMSG_REQ, ctl_message(PVND_MSG_DUMP_MEMPOOLS, {})),
      dgram(UMSG_TYPE_UNLOCK, UMSG_REQ, {}),
      dgram(UMSG_TYPE_LOCK | 0x80, UMSG_REQ, {}),
      dgram(6 + 3, UMSG_REQ, {}),
  }));
  // The request with UMSG_MORE announces a continuation, and the datagram after it is 4100 zero
  // bytes. An empty request follows, and the last datagram lacks UMSG_REQ, so it does not ask for
  // an answer.
  write_seed(t, "requests", records({
      dgram(UMSG_TYPE_REQUEST, UMSG_REQ, msg_add_device(1, PVND_ENCAP_IP)),
      dgram(UMSG_TYPE_REQUEST, UMSG_REQ, ctl_message(PVND_MSG_DUMP_DEVICES, {})),
      dgram(UMSG_TYPE_REQUEST | 0x80, UMSG_REQ, msg_add_device(1, PVND_ENCAP_IP)),
      dgram(UMSG_TYPE_REQUEST, UMSG_REQ | UMSG_MORE, ctl_message(PVND_MSG_DUMP_NODES, {})),
      dgram(UMSG_TYPE_REQUEST, UMSG_REQ, Bytes(4100, 0)),
      dgram(UMSG_TYPE_REQUEST, UMSG_REQ, {}),
      dgram(UMSG_TYPE_REQUEST, 0, ctl_message(PVND_MSG_RECEIVE, cat({be32(1), {PVND_ENCAP_IP, 0}, Bytes(40, 0x45)}))),
  }));
  // The device has to exist before the joins that name it and before the packet injected into it.
  // Only the DELETE subscription is given up again, so no leave precedes the device's removal for
  // the Divert one.
  write_seed(t, "subscriptions", records({
      dgram(UMSG_TYPE_REQUEST, UMSG_REQ, msg_add_device(1, PVND_ENCAP_IP)),
      dgram(UMSG_TYPE_JOIN, UMSG_REQ, sub(PORTVANED_EVENT_DELETE, 0, 0)),
      dgram(UMSG_TYPE_JOIN, UMSG_REQ, sub(PORTVANED_EVENT_DIVERT, PVND_OBJECT_DEVICE | 1, 0)),
      dgram(UMSG_TYPE_JOIN | 0x08, UMSG_REQ, sub(PORTVANED_EVENT_UPDATE, 0, 0)),
      dgram(UMSG_TYPE_JOIN | 0x80, UMSG_REQ, sub(PORTVANED_EVENT_DIVERT, PVND_OBJECT_DEVICE | 1, 0)),
      dgram(UMSG_TYPE_REQUEST, 0, ctl_message(PVND_MSG_RECEIVE, cat({be32(1), {PVND_ENCAP_IP, 0},
                                                                     ipv4(17, {192, 0, 2, 1}, {127, 0, 0, 1}, Bytes(20, 0))}))),
      dgram(UMSG_TYPE_LEAVE, UMSG_REQ, sub(PORTVANED_EVENT_DELETE, 0, 0)),
      dgram(UMSG_TYPE_REQUEST, UMSG_REQ, ctl_message(PVND_MSG_REMOVE_DEVICE, be32(1))),
  }));
}

// ---- IPC client ----

Bytes cdgram(u8 route, u8 flags, s8 delta, const Bytes &payload) {
  // delta is signed and travels as one byte, so the -1 in the join seed becomes 0xff.
  return cat({{route, flags, static_cast<u8>(delta)}, be16(static_cast<u16>(payload.size())), payload});
}

// Every seed is one leading byte, a different number for each, then the datagrams that the client
// gets to read as answers. The contents are mostly filler: what counts is that the lengths and
// counts agree.
void seeds_ipc_client() {
  const char *t = "ipc_client";
  const u8 ACK = UMSG_ACK;
  // The body is a 32-bit count, four zero bytes and count records of the given size; two sockets
  // of 80 bytes make 4 + 4 + 160 = 168 bytes. The callers write the record sizes as plain numbers,
  // so they have to be changed by hand when a record's layout changes.
  auto list_reply = [](u32 code, u32 count, size_t record) {
    return ctl_message(code, cat({be32(count), Bytes(4, 0), filler(count * record)}));
  };
  struct pvnd_dev_mib dev = {};
  dev.ifindex.set(1);
  // Three bytes, so that the name's NUL is copied too.
  memcpy(dev.name, "lo", 3);
  // The same layout as list_reply makes, but with a real record, whose index and name the client
  // can use.
  Bytes one_dev = ctl_message(PVND_MSG_DEVICES, cat({be32(1), Bytes(4, 0), Bytes(reinterpret_cast<u8 *>(&dev),
                                                                                  reinterpret_cast<u8 *>(&dev) + sizeof dev)}));
  struct portvaned_msg status;
  pvnd_msg_init(&status, PVND_MSG_STATUS);
  status.status.set(ENOENT);
  // Only the first 8 bytes of the message are sent, so the answer is an error status without a
  // body.
  Bytes error(reinterpret_cast<u8 *>(&status), reinterpret_cast<u8 *>(&status) + 8);
  write_seed(t, "request", cat({{0}, cdgram(0, ACK, 0, list_reply(PVND_MSG_NODES, 1, 344))}));
  write_seed(t, "sync", cat({{1}, cdgram(UMSG_TYPE_SYNC, ACK, 0, {})}));
  // The lock is answered with a NAK, unlike the other calls of this group, so the seed takes the
  // refused path.
  write_seed(t, "lock", cat({{2}, cdgram(UMSG_TYPE_LOCK, UMSG_NAK, 0, {})}));
  write_seed(t, "log", cat({{4}, cdgram(UMSG_TYPE_GET_LOG, ACK, 0, Bytes(12, 0x03))}));
  // Two answers to one join: the first has its delta off by one, the second is in step.
  write_seed(t, "join", cat({{5}, cdgram(UMSG_TYPE_JOIN, ACK, -1, {}), cdgram(UMSG_TYPE_JOIN, ACK, 0, {})}));
  // One event in two datagrams, 4092 bytes marked UMSG_MORE and then the last 100, followed by an
  // empty acknowledgement.
  write_seed(t, "events", cat({{7}, cdgram(0x80, UMSG_MORE, 0, Bytes(4092, 1)), cdgram(0x80, 0, 0, Bytes(100, 2)),
                               cdgram(0x80, UMSG_ACK, 0, {})}));
  write_seed(t, "devices", cat({{8}, cdgram(0, ACK, 0, one_dev)}));
  write_seed(t, "sockets", cat({{9}, cdgram(0, ACK, 0, list_reply(PVND_MSG_SOCKETS, 2, 80))}));
  // Twenty records of 344 bytes are 6880 bytes, too many for one datagram's 4092. The answer is
  // cut there, and UMSG_MORE on the first part tells the client to read on.
  Bytes nodes = list_reply(PVND_MSG_NODES, 20, 344);
  write_seed(t, "nodes", cat({{10}, cdgram(0, ACK | UMSG_MORE, 0, Bytes(nodes.begin(), nodes.begin() + 4092)),
                              cdgram(0, ACK, 0, Bytes(nodes.begin() + 4092, nodes.end()))}));
  write_seed(t, "flows", cat({{11}, cdgram(0, ACK, 0, list_reply(PVND_MSG_FLOWS, 3, 408))}));
  // Two records of 80 bytes. The mempool seed below has a single one, followed by a count and 44
  // more bytes.
  write_seed(t, "mempools", cat({{12}, cdgram(0, ACK, 0, ctl_message(PVND_MSG_MEMPOOLS, cat({be32(2), filler(160)})))}));
  write_seed(t, "mempool", cat({{13}, cdgram(0, ACK, 0, ctl_message(PVND_MSG_MEMPOOL, cat({filler(80), be32(1), filler(44)})))}));
  // The count of 2 goes with 24 bytes, so an entry has 12.
  write_seed(t, "chain", cat({{14}, cdgram(0, ACK, 0, ctl_message(PVND_MSG_CHAIN, cat({be32(2), filler(24)})))}));
  write_seed(t, "inet", cat({{15}, cdgram(0, ACK, 0, ctl_message(PVND_MSG_INET, filler(224)))}));
  write_seed(t, "rules", cat({{16}, cdgram(0, ACK, 0, ctl_message(PVND_MSG_RULES, cat({be32(1), Bytes(528, 0)})))}));
  write_seed(t, "url", cat({{17}, cdgram(0, ACK, 0, ctl_message(PVND_MSG_URL, cat({be32(8), text("http://\0")})))}));
  write_seed(t, "quota", cat({{18}, cdgram(0, ACK, 0, ctl_message(PVND_MSG_QUOTA, filler(24)))}));
  // The call for a single device gets the ENOENT status made above instead of a record.
  write_seed(t, "device", cat({{19}, cdgram(0, ACK, 0, error)}));
  write_seed(t, "flow", cat({{20}, cdgram(0, ACK, 0, list_reply(PVND_MSG_FLOWS, 1, 408))}));
  write_seed(t, "add-node", cat({{21}, cdgram(0, ACK, 0, ctl_message(PVND_MSG_NEW_NODE, filler(344)))}));
  struct pvnd_flow_mib flow = {};
  Bytes flow_bytes(reinterpret_cast<u8 *>(&flow), reinterpret_cast<u8 *>(&flow) + sizeof flow);
  // Six separate messages in one seed. None has UMSG_MORE, so each datagram is complete in itself.
  // The INPUT body has the layout of port_packet in seeds_dispatch: node, 12-byte flow id, three
  // single bytes, packet.
  write_seed(t, "notifications",
             cat({{22}, cdgram(0x80, 0, 0, ctl_message(PVND_MSG_DELETE_FLOW, flow_bytes)),
                  cdgram(0x80, 0, 0, ctl_message(PVND_MSG_DIVERT, cat({be32(1), {PVND_ENCAP_IP, 2}, filler(60)}))),
                  cdgram(0x80, 0, 0, ctl_message(PVND_MSG_INPUT, cat({be32(1), Bytes(12, 2), {0, 4, 1}, filler(60)}))),
                  cdgram(0x80, 0, 0, ctl_message(PVND_MSG_DISASSOCIATED, cat({be32(1), Bytes(12, 2), be16(3)}))),
                  cdgram(0x80, 0, 0, ctl_message(PVND_MSG_CHANNEL_SWITCH, be32(1))),
                  cdgram(0x80, 0, 0, ctl_message(PVND_MSG_DELETE_DEVICE, one_dev))}));
  write_seed(t, "tcpip", cat({{23}, cdgram(0, ACK, 0, ctl_message(PVND_MSG_TCPIP, filler(128)))}));
}

// ---- pvn commands ----

const char *const COMMANDS[] = {
    "configure", "commit", "check", "show modules", "show log", "tune log level 3",
    "tune log module -libbase libipcsock", "tune log module + libaaa portvaned", "tune log trace 00:11:22:33:44:55",
    "show memory packet", "dump memory", "add dev lo encap udpip", "add dev lo encap ethernet", "remove dev7",
    "show dev1", "dump devices", "add sock 10.0.0.1:4789 proto vxlan dev3", "add sock 10.0.0.1 proto gre dev3",
    "add sock [fe80::1]:65535 proto udp dev3", "add sock 2001:db8::2 proto geneve lo",
    "remove sock 10.0.0.1 proto gre", "show sock [2001:db8::1]:6081", "show sock ethernet dev5",
    "show sock xsk dev5", "dump sockets", "add radio lo", "add service 02:00:00:00:00:01",
    "add station 02:00:00:00:00:02", "add policer", "add shaper", "add tunnel 10.0.0.2:5000",
    "add geneve [fe80::2]:7000 vni 5", "add vxlan 10.0.0.2 vni 16777215", "add gre 10.0.0.4",
    "add pmtu 2001:db8::9", "add filter bind :0/dev2 :0/dev3 :3/dev4", "add breakout",
    "add route :0/node3:0 node3:1/node4:0 node4:1/:1 bind :1/dev9", "remove node4", "show node4", "dump nodes",
    "add flow bssid 02:00:00:00:00:01 sta 02:00:00:00:00:02 node3", "remove flow 02110022-33445566-778899aabbcc",
    "show flow 021122334455-66778899aabb", "dump flows", "show dev1 inet", "show dev1 phy",
    "tune dev1 phy channel 36", "show node3 mac", "show node3 chain", "show node3 redirect",
    "tune flow 021122334455-66778899aabb resequence 1", "tune flow 021122334455-66778899aabb isolation 0",
    "show node3 flow 021122334455-66778899aabb mac", "show node3 flow 021122334455-66778899aabb limits",
    "tune node3 flow 021122334455-66778899aabb limit in rate 10 Mbps",
    "tune node3 flow 021122334455-66778899aabb limit out burst 64 kB",
    "tune node3 flow 021122334455-66778899aabb limit in volume 1.5 GiB",
    "tune node3 flow 021122334455-66778899aabb limit out rate none",
    "show node3 flow 021122334455-66778899aabb rules",
    "tune node3 flow 021122334455-66778899aabb add permit in 6 from any to any 80,443 established",
    "tune node3 flow 021122334455-66778899aabb clear rules", "show node3 flow 021122334455-66778899aabb url",
    "tune node3 flow 021122334455-66778899aabb url http://portal.example/login?x=1", "show xdp /sys/fs/bpf/flows entry 021122334455-66778899aabb",
    "dump xdp /sys/fs/bpf/flows", "tap node3:1 to tap0", "divert dev1", "listen node3", "listen",
    "manage node3 ssid home proto rsn ft cipher ccmp key secret123", "info lo band 2",
};

// Turns a command line into words separated by NULs: "show dev1" becomes "show", a zero byte and
// "dev1". The last word gets no NUL, and two spaces in a row would give an empty word.
Bytes words_of(const std::string &line) {
  Bytes out;
  for (char c : line)
    out.push_back(c == ' ' ? 0 : static_cast<u8>(c));
  return out;
}

// The numbered seeds are named by their position in COMMANDS. A line put in the middle renames all
// later ones, while one added at the end leaves the existing files as they are.
void seeds_pvn() {
  int n = 0;
  for (const char *line : COMMANDS) {
    char name[32];
    snprintf(name, sizeof name, "command-%02d", n++);
    write_seed("pvn_grammar", name, words_of(line));
    // The lexer target's input starts with a 32-bit number that the grammar target's does not
    // have.
    write_seed("pvn_lexer", name, cat({be32(0), words_of(line)}));
  }
  // Built by hand because words_of would split "packet buffers" at its space, and here it has to
  // stay one word.
  write_seed("pvn_grammar", "memory-name", cat({text("show"), {0}, text("memory"), {0}, text("packet buffers")}));
  write_seed("pvn_lexer", "word-mode", cat({be32(0x55555555), words_of("lo eth0 memory packet")}));
  write_seed("pvn_lexer", "module-mode", cat({be32(0xaaaaaaaa), words_of("portvaned -libbase +libaaa")}));

  // One batch with a comment, an empty line, blanks around a command, words in double and in
  // single quotes, and a space kept by a backslash in the route line.
  std::string batch = "# a batch of commands\n\nadd dev lo encap udpip\n  add sock 127.0.0.1:4789 proto vxlan lo  \n"
                      "add vxlan 127.0.0.2 vni 42 bind :0/lo\n"
                      "tune node1 flow 021122334455-66778899aabb add \"permit in 17 from any to any 53\"\n"
                      "show memory 'packet buffers'\nadd route :0/node3:0\\ node3:1/:1\ndump flows\n";
  write_seed("pvn_batch", "batch", text(batch));
  write_seed("pvn_batch", "echo", text("!\nadd policer\ncommit\n"));
  // Single quotes inside double ones are part of the word, and so is the space between the words.
  write_seed("pvn_batch", "quotes", text("show memory \"it's 'nested' here\"\nlisten\n"));
  write_seed("pvn_batch", "long-line", text(std::string(1100, 'a') + "\n"));
}

// ---- Firewall rules ----

const char *const RULES[] = {
    "permit in ip from any to any",
    "deny in 17 from 192.168.1.0/24 to !10.0.0.1 53",
    "permit in 6 from any to any 80-90,443 established",
    "deny out 17 from !10.1.0.0/16 1000-2000,53 to 192.0.2.1 53",
    "permit in 6 from 2001:db8::/32 to fe80::1 22 setup frag",
    "permit in ip from assigned to !assigned",
    "permit in 1 from any to any icmptypes destination unreachable-redirect,echo request",
    "permit in 1 from any to any icmptypes time-to-live exceeded,IP header bad,address mask reply",
    "permit in 58 from any to any icmp6types destination unreachable-parameter problem,echo request-echo reply",
    "permit in 58 from any to any icmp6types multicast listener report v2,multicast listener report",
    "deny in 6 from any to any tcpflags syn,!ack",
    "permit in 6 from any to any tcpoptions mss,!sack ipoptions !ssrr,rr",
    "pass in ip from any to any keep-state 0x5",
    "pass in ip from any to any ! check-state 4/12",
    "dnat in 6 from any to any 80 dst 10.0.0.5 8080",
    "snat out ip from 10.0.0.0/8 to any src 192.0.2.1 1024-2048",
    "rewrite in 6 from any to any tcpmss 1400",
    "rewrite in 6 from any to any dst 10.0.0.5 80 src 10.0.0.6 90",
    "nptv6 out ip from 2001:db8:1::/48 to any src 2001:db8:2::/48",
    "pass in 17 from any to any 53 dnsopcodes query,notify-update dnsflags rd,!tc dnsqtype !aaaa dnsqnames 7",
    "pass in 17 from any to any dnsqtype * dnsopcodes 3,6-7",
    "pass in 6 from any to any 443 tlshosts !3",
    "pass in 6 from any to any 80 httphosts 2",
    "pass in 58 from any to any target !2001:db8::/64",
};

// As with the commands, the files are numbered by position, so new rules belong at the end of
// RULES.
void seeds_ipfw() {
  int n = 0;
  for (const char *r : RULES) {
    char name[32];
    snprintf(name, sizeof name, "rule-%02d", n++);
    struct ipfw_rulespec rule;
    // The seed's first byte tells the target which form of the syntax to use. It is 0 when the
    // rule compiles with flags 0 and 1 when it does not; the second form is not tried here.
    int extended = ipfw_rule_compile(&rule, r, 0) == 0 ? 0 : 1;
    write_seed("ipfw_rule", name, cat({{static_cast<u8>(extended)}, text(r)}));
  }
}

// ---- Inet ----

void seeds_inet() {
  // The low bits of a record's kind pick the operation and the higher ones vary it: 0x08 added to
  // kind 0 or 1 gives the strip seeds, added to kind 4 or 5 the build seeds.
  const char *t = "inet_reassembly";
  Bytes s4 = {192, 0, 2, 1}, d4 = {127, 0, 0, 1};
  // The UDP header and 1000 bytes make 1008, which the fragments below share in two halves of 504.
  Bytes payload = udp(1000, 4789, s4, d4, filler(1000));
  Bytes whole = ipv4(17, s4, d4, payload);
  // Two fragments, in order and reversed, and an overlapping third.
  Bytes first = ipv4(17, s4, d4, Bytes(payload.begin(), payload.begin() + 504), 0x2000, 7);
  // Fragment offsets count in units of 8 bytes, so the cut has to be a multiple of 8: 504 / 8 =
  // 63. The identification 7 ties the fragments together, and 0x2000, the more-fragments bit, is
  // missing here because this is the last one.
  Bytes second = ipv4(17, s4, d4, Bytes(payload.begin() + 504, payload.end()), 504 / 8, 7);
  // Bytes 496 to 599, at offset 62: the last 8 bytes of the first fragment again and the first 96
  // of the second.
  Bytes overlap = ipv4(17, s4, d4, Bytes(payload.begin() + 496, payload.begin() + 600), 0x2000 | 496 / 8, 7);
  write_seed(t, "whole", rec(0, whole));
  write_seed(t, "whole-strip", rec(0x08, whole));
  write_seed(t, "fragments", records({rec(0, first), rec(0, second)}));
  write_seed(t, "fragments-reversed", records({rec(0x08, second), rec(0x08, first)}));
  // The overlapping piece comes second, when the first is already held and the datagram is still
  // incomplete.
  write_seed(t, "fragments-overlap", records({rec(0x80, first), rec(0x80, overlap), rec(0x80, second)}));
  // The record between the two halves lets time pass, so that the second may find the first one
  // gone.
  write_seed(t, "fragments-expire", records({rec(0, first), rec(2, be16(1500)), rec(0, second)}));
  Bytes s6(16, 0), d6(16, 0);
  // The source is 2001::1 and the destination the loopback address ::1.
  s6[0] = 0x20, s6[1] = 0x01, s6[15] = 1;
  d6[15] = 1;
  Bytes payload6 = udp(1000, 4789, s6, d6, filler(1000));
  write_seed(t, "whole6", rec(1, ipv6(17, s6, d6, payload6)));
  // 44 is the fragment header's protocol number; UDP's 17 moves into that header. Offset, more
  // flag and identification do the same work as in the IPv4 pair.
  Bytes f1 = ipv6(44, s6, d6, ipv6_frag(17, 0, true, 9, Bytes(payload6.begin(), payload6.begin() + 504)));
  Bytes f2 = ipv6(44, s6, d6, ipv6_frag(17, 504 / 8, false, 9, Bytes(payload6.begin() + 504, payload6.end())));
  write_seed(t, "fragments6", records({rec(1, f1), rec(1, f2)}));
  write_seed(t, "fragments6-strip", records({rec(0x09, f2), rec(0x09, f1)}));
  // With its headers the packet has 3028 bytes, about twice the 1500 set before it is sent.
  Bytes big = ipv4(17, s4, d4, udp(1, 2, s4, d4, filler(3000)));
  write_seed(t, "fragment", records({rec(3, be16(1500)), rec(4, big)}));
  // 68 is the smallest MTU that IPv4 allows. It leaves 48 bytes beside the header, so the 1008
  // bytes of payload take 21 fragments.
  write_seed(t, "fragment-small-mtu", records({rec(3, be16(68)), rec(4, whole)}));
  // Here the record holds the protocol, the two addresses and the payload, not a finished packet
  // as for kind 4.
  write_seed(t, "fragment-build", records({rec(3, be16(576)), rec(0x0c, cat({{17}, s4, d4, filler(2000)}))}));
  write_seed(t, "fragment6", records({rec(3, be16(1280)), rec(5, ipv6(17, s6, d6, udp(1, 2, s6, d6, filler(3000))))}));
  write_seed(t, "fragment6-build", records({rec(3, be16(1280)), rec(0x0d, cat({{17}, s6, d6, filler(2500)}))}));

  const char *i = "inet_icmp";
  // A frag-needed report about one of our tunnel datagrams, and the ICMPv6 form.
  Bytes ours = ipv4(17, d4, s4, udp(4789, 50000, d4, s4, filler(1400)));
  // Type 3, code 4, with the next hop's MTU in the last two bytes: 0x0578 is 1400. The quoted part
  // is the least that a report must carry, the 20-byte IP header and 8 bytes more, which is just
  // enough for the UDP ports.
  Bytes icmp = cat({{3, 4, 0, 0, 0, 0, 0x05, 0x78}, Bytes(ours.begin(), ours.begin() + 28)});
  write_seed(i, "report", cat({{0}, ipv4(1, s4, d4, icmp)}));
  // An MTU of 0 is what routers without support for the field send; the receiver then has to pick
  // a smaller size itself.
  Bytes icmp0 = cat({{3, 4, 0, 0, 0, 0, 0, 0}, Bytes(ours.begin(), ours.begin() + 28)});
  write_seed(i, "report-plateau", cat({{0}, ipv4(1, s4, d4, icmp0)}));
  Bytes ours6 = ipv6(17, d6, s6, udp(4789, 50000, d6, s6, filler(1400)));
  // ICMPv6 type 2 has a 32-bit MTU, here 0x0500 or 1280. The quote is the 40-byte IPv6 header and
  // the UDP header.
  Bytes icmp6 = cat({{2, 0, 0, 0, 0, 0, 0x05, 0x00}, Bytes(ours6.begin(), ours6.begin() + 48)});
  write_seed(i, "report6", cat({{1}, icmp6}));
  // A destination options header of 8 bytes (60) stands before UDP, so the ports are at byte 48 of
  // the quoted packet instead of 40. The receiver has to walk the headers to find them.
  Bytes ours6x = ipv6(60, d6, s6, cat({{17, 0, 0, 0, 0, 0, 0, 0}, udp(4789, 50000, d6, s6, filler(100))}));
  write_seed(i, "report6-extension", cat({{1}, cat({{2, 0, 0, 0, 0, 0, 0x05, 0x00}, ours6x})}));
  write_seed(i, "error", cat({{2}, be32(1400), ours}));
  // The low two bits keep the kind and the 7 sits above them: 2 | 7 << 2 is 30, and the IPv6 form
  // below gives 31.
  write_seed(i, "error-headroom", cat({{2 | 7 << 2}, be32(1400), ours}));
  write_seed(i, "error6", cat({{3}, be32(1280), ours6}));
  write_seed(i, "error6-headroom", cat({{3 | 7 << 2}, be32(1280), ours6}));
}

// ---- Receive chain ----

constexpr u8 RX_RAW = 0, RX_XDP = 1, RX_SOCKET = 2, RX_ICMP = 3, RX_WAIT = 4;

Bytes inner_for(const Flow &f) {
  const u8 dst[6] = {0x02, 0xaa, 0, 0, 0, 1};
  const u8 bssid[6] = {0x02, 0xbb, 0, 0, 0, 1};
  if (f.from.proto == PVND_PROTO_DOT11_UDP) {
    // Address 1 and 2 carry the flow id's halves on the native tunnel.
    Bytes llc = {0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00};
    // The LLC/SNAP header takes the place of the Ethernet type in an 802.11 frame; its last two
    // bytes are 0x0800 for IPv4.
    return dot11_data(f.fid.bytes, f.fid.bytes + 6, bssid, 5, cat({llc, inner_ipv4(0x20)}));
  }
  Bytes frame = ether(dst, f.client, 0x0800, inner_ipv4(0xb8));
  // GRE is the default case, so a protocol added to the set-up needs a case of its own here.
  switch (f.from.proto) {
    case PVND_PROTO_VXLAN:
      return vxlan(TUNNEL_VNI, frame);
    case PVND_PROTO_GENEVE:
      return geneve(TUNNEL_VNI, 1, frame);
    default:
      return gre(false, frame);
  }
}

// The tunnel payload of the flow inside its outer headers, from its peer.
bool is_v6(const Flow &f) { return f.from.peer.sa.sa_family == AF_INET6; }

Bytes outer_for(const Topology &t, const Flow &f) {
  // The endpoint must have the peer's address family and the flow's side, or the packet would be
  // addressed to another socket.
  const Endpoint *e = &t.endpoint(f.from.proto, is_v6(f), f.from.side);
  Bytes inner = inner_for(f);
  if (f.from.proto == PVND_PROTO_GRE)
    return ip_proto(47, f.from.peer, e->address, inner);
  // VXLAN, Geneve and the native tunnel run over UDP; GRE sits directly on IP as protocol 47 and
  // has no ports.
  return ip_udp(f.from.peer, e->address, inner);
}

// The difference of two addresses, which holds because endpoint() returns a reference into
// t.endpoints. The socket records name their endpoint by this index in a single byte.
size_t endpoint_index(const Topology &t, const Flow &f) {
  return static_cast<size_t>(&t.endpoint(f.from.proto, is_v6(f), f.from.side) - t.endpoints.data());
}

// Packets that reached the flow's member in the tunnel node it enters by.
u64 delivered(const Flow &f) {
  // Looked up anew on each call, as the counters are in the daemon's table and not in the
  // topology.
  struct pvnd_flow *flow = pvnd_table_find_flow(daemon()->table, &f.fid);
  if (!flow)
    fail("no flow under a flow id of the set-up");
  struct pvnd_flow *member = pvnd_flow_chain_find(flow, f.from.node);
  // A flow without a member in that node counts as 0. The callers compare with the count before,
  // so they report it as not delivered.
  return member ? member->mib.ports[0].packets_in.get() : 0;
}

// The receive-chain target's first two kinds of record, done here.
void push(const Bytes &bytes, s8 step, int side) {
  // Hands a packet straight to the device's receive function, with no socket involved. The step
  // tells where in the chain it enters: INPUT for a bare IP packet, DECAP for one with its
  // Ethernet header.
  struct pvnd_control *c = daemon();
  struct packet *p = packet_alloc_copy(c->packet_pool, bytes.data(), static_cast<u32>(bytes.size()));
  // A fresh copy has no valid tag yet, so both fields are set before the receive chain reads them.
  PVND_TAG(p)->step = step;
  PVND_TAG(p)->hdrlen = 0;
  pvnd_udpip_receive(pvnd_table_find_device(c->table, side_ifindex(side)), p, nullptr);
  // The receive call does not take over this reference, so it is given up here.
  packet_free(p);
}

// Its third kind: a datagram from the peer to the endpoint, read in a pass.
void send_from(const Endpoint &e, union pvnd_sockaddr from, u16 sport, const Bytes &payload) {
  // from is a copy, so that its port can be changed without touching the caller's address.
  bool v6 = e.address.sa.sa_family == AF_INET6;
  bool gre = e.proto == PVND_PROTO_GRE;
  // GRE needs a raw socket, for which the kernel writes the IP header; the payload then starts
  // with the GRE header.
  int fd = socket(v6 ? AF_INET6 : AF_INET, gre ? SOCK_RAW : SOCK_DGRAM, gre ? int{IPPROTO_GRE} : int{IPPROTO_UDP});
  union pvnd_sockaddr to = e.address;
  if (gre) {
    // A raw socket has no ports, and on IPv6 a value here would be read as a protocol number.
    // sin_port lies at the same place in both address forms, so one assignment serves both.
    from.sin.sin_port = 0;
    to.sin.sin_port = 0;
  } else {
    from.sin.sin_port = htons(sport);
  }
  socklen_t len = v6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Binding to the peer's address is what makes the datagram seem to come from it; the flow is
  // found by that source.
  if (bind(fd, &from.sa, len) < 0 || sendto(fd, payload.data(), payload.size(), 0, &to.sa, len) < 0)
    fail("cannot send from the peer: %s", strerror(errno));
  close(fd);
  // The datagram already waits in the endpoint's queue, so the sending socket can be closed before
  // the pass that reads it.
  daemon_pass();
}

// Writes one seed for each flow of the topology, holding its packet in three forms, and then sends
// the same bytes through the daemon here. A form that does not raise the flow's counter ends the
// run, so a change of the set-up cannot leave seeds that no longer reach anything. The special
// cases after the loop are built from some of the same flows.
void seeds_udpip() {
  const char *name = "udpip_receive";
  daemon_reset();
  // The requests are not collected this time: the seeds hold packets only and expect the target to
  // have the same topology.
  Topology t = build_topology();
  int n = 0;
  for (const Flow &f : t.flows) {
    Bytes outer = outer_for(t, f);
    bool v6 = f.from.peer.sa.sa_family == AF_INET6;
    Bytes inner = inner_for(f);
    u8 which = static_cast<u8>(f.from.side);
    // A socket record holds the endpoint's index, the number of the peer, the source port and the
    // tunnel payload without outer headers, as the kernel adds those. The check below sends from
    // the same port.
    Bytes sock = cat({{static_cast<u8>(endpoint_index(t, f)), which}, be16(40000), inner});
    const u8 gw[6] = {0x02, 0xcc, 0, 0, 0, 1}, me[6] = {0x02, 0xdd, 0, 0, 0, 1};
    // The Ethernet type has to match the outer header's version: 0x86dd for IPv6, 0x0800 for IPv4.
    Bytes xdp = ether(me, gw, v6 ? 0x86dd : 0x0800, outer);
    // The side is a bit of the record's kind for the forms that go straight to a device; the
    // socket record has it in its second byte.
    u8 side = f.from.side ? 0x10 : 0;
    Bytes seed =
        records({rec(RX_RAW | side, outer), rec(RX_SOCKET, sock), rec(RX_XDP | 0x08 | side, xdp), rec(RX_WAIT, be16(10))});
    char file[32];
    snprintf(file, sizeof file, "flow-%02d", n++);
    write_seed(name, file, seed);

    // Each form must reach the flow's member in the tunnel node.
    u64 before = delivered(f);
    push(outer, PVND_UDPIP_RX_INPUT, f.from.side);
    // The three checks build on one count taken before the first, so they have to stay in this
    // order: plus 1, plus 2, plus 3. A packet counted twice fails as well.
    if (delivered(f) != before + 1)
      fail("%s: the raw form does not reach its flow", file);
    push(xdp, PVND_UDPIP_RX_DECAP, f.from.side);
    if (delivered(f) != before + 2)
      fail("%s: the Ethernet form does not reach its flow", file);
    // The peers' addresses can be bound only in the private network namespace. Without it the
    // socket record is still written, but not checked.
    if (private_netns()) {
      send_from(t.endpoints[endpoint_index(t, f)], peer_address(f.from.proto, v6, which), 40000, inner);
      if (delivered(f) != before + 3)
        fail("%s: the datagram does not reach its flow", file);
    }
  }
  // GRE packets with a key and a sequence number before the frame: they
  // reach the flow that their source and inner frame name.
  for (bool v6 : {false, true}) {
    const Flow &g = t.flow(PVND_PROTO_GRE, v6, 0);
    Bytes plain = inner_for(g);
    // The first four bytes of the plain packet are its GRE header and are replaced by 12: flags
    // 0x30 for a key and a sequence number, type 0x6558 for Ethernet frames, the key, and the
    // sequence number 7.
    Bytes keyed = cat({{0x30, 0, 0x65, 0x58, 0x02, 0x00, 0x5e, 0x01, 0, 0, 0, 7}, Bytes(plain.begin() + 4, plain.end())});
    Bytes packet = ip_proto(47, g.from.peer, t.endpoint(PVND_PROTO_GRE, v6, 0).address, keyed);
    const char *file = v6 ? "gre-keyed6" : "gre-keyed";
    write_seed(name, file, records({rec(RX_RAW, packet)}));
    u64 before = delivered(g);
    push(packet, PVND_UDPIP_RX_INPUT, 0);
    if (delivered(g) != before + 1)
      fail("%s: the keyed form does not reach its flow", file);
  }
  // Fragmented tunnel packets over IPv4 and IPv6, and a path-MTU report.
  const Flow &vx = t.flow(PVND_PROTO_VXLAN, false, 0);
  Bytes outer = outer_for(t, vx);
  // In an IPv4 header without options the source is at bytes 12 to 15, the destination at 16 to
  // 19, and the payload starts at 20.
  Bytes src(outer.begin() + 12, outer.begin() + 16), dst(outer.begin() + 16, outer.begin() + 20);
  Bytes body(outer.begin() + 20, outer.end());
  // Half the payload, rounded down to a multiple of 8 because fragment offsets count in such
  // units: 100 bytes would be cut at 48, which is offset 6.
  size_t cut = (body.size() / 2) & ~size_t{7};
  Bytes a = ipv4(17, src, dst, Bytes(body.begin(), body.begin() + static_cast<long>(cut)), 0x2000, 77);
  Bytes b = ipv4(17, src, dst, Bytes(body.begin() + static_cast<long>(cut), body.end()), static_cast<u16>(cut / 8), 77);
  write_seed(name, "fragments", records({rec(RX_RAW, a), rec(RX_RAW, b)}));
  // The same two fragments with time passing between them, so that the first may have expired.
  write_seed(name, "fragments-expire", records({rec(RX_RAW, a), rec(RX_WAIT, be16(2000)), rec(RX_RAW, b)}));
  const Flow &vx6 = t.flow(PVND_PROTO_VXLAN, true, 0);
  Bytes outer6 = outer_for(t, vx6);
  // The IPv6 header has its addresses at bytes 8 and 24, and the payload starts at 40.
  Bytes s6(outer6.begin() + 8, outer6.begin() + 24), d6(outer6.begin() + 24, outer6.begin() + 40);
  Bytes body6(outer6.begin() + 40, outer6.end());
  size_t cut6 = (body6.size() / 2) & ~size_t{7};
  Bytes a6 = ipv6(44, s6, d6, ipv6_frag(17, 0, true, 5, Bytes(body6.begin(), body6.begin() + static_cast<long>(cut6))));
  Bytes b6 = ipv6(44, s6, d6, ipv6_frag(17, static_cast<u16>(cut6 / 8), false, 5,
                                        Bytes(body6.begin() + static_cast<long>(cut6), body6.end())));
  // The last fragment comes first here, unlike in the IPv4 seed.
  write_seed(name, "fragments6", records({rec(RX_RAW, b6), rec(RX_RAW, a6)}));
  // The device's own datagram towards a peer, reported too big on the way.
  Bytes sent = ip_udp(t.endpoint(PVND_PROTO_VXLAN, false, 0).address, vx.from.peer, filler(1400));
  // The quoted packet runs from the endpoint to the peer, as a report concerns what the device
  // sent. 0x0500 is an MTU of 1280, less than the 1400 bytes of payload.
  Bytes report = cat({{3, 4, 0, 0, 0, 0, 0x05, 0x00}, Bytes(sent.begin(), sent.begin() + 28)});
  Bytes sent6 = ip_udp(t.endpoint(PVND_PROTO_VXLAN, true, 0).address, vx6.from.peer, filler(1400));
  Bytes report6 = cat({{2, 0, 0, 0, 0, 0, 0x05, 0x00}, Bytes(sent6.begin(), sent6.begin() + 48)});
  // The byte before each report tells its family, 0 for ICMP and 1 for ICMPv6.
  write_seed(name, "icmp", records({rec(RX_ICMP, cat({{0}, report})), rec(RX_ICMP, cat({{1}, report6}))}));
  // From a source other than the peer, and a group-addressed native frame.
  Bytes stranger = outer;
  // Byte 15 is the last of the source address, so the packet comes from another host than the
  // flow's peer.
  stranger[15] = 99;
  stranger[10] = stranger[11] = 0;
  write_seed(name, "stranger", records({rec(RX_RAW, stranger), rec(RX_SOCKET, cat({{static_cast<u8>(endpoint_index(t, vx)), 2}, be16(1), inner_for(vx)}))}));
  const Flow &native = t.flow(PVND_PROTO_DOT11_UDP, false, 0);
  const u8 group[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // Group frames of a BSS with group flows (the tunnel nodes' BSSID, zero).
  const u8 zero[6] = {};
  Bytes bcast = dot11_data(group, zero, native.fid.bytes, -1, filler(40));
  Bytes bcast_raw = ip_udp(native.from.peer, t.endpoint(PVND_PROTO_DOT11_UDP, false, 0).address, bcast);
  write_seed(name, "group", records({rec(RX_SOCKET, cat({{0, 0}, be16(5000), bcast})), rec(RX_RAW, bcast_raw)}));
  {
    // The head of the group flows is looked up in the same way as the frame is addressed, by the
    // zero BSSID and the broadcast address.
    struct pvnd_flow *head = pvnd_table_find_bss_flow(daemon()->table, zero, group);
    if (!head)
      fail("no group flow of the native tunnel");
    u64 before = head->mib.ports[0].packets_in.get();
    push(bcast_raw, PVND_UDPIP_RX_INPUT, 0);
    // Any rise will do, in contrast to the exact counts above.
    if (head->mib.ports[0].packets_in.get() == before)
      fail("the group frame reaches no group flow");
  }
  // Last, since the checks above read the counters of flows in the daemon's table.
  daemon_reset();
}

// ---- Packets and texts ----

Bytes op(u8 code, u8 slot, const Bytes &args = {}) { return cat({{static_cast<u8>(code | slot << 6)}, args}); }

// An operation starts with one byte, the code in the low six bits and the packet slot in the top
// two: code 13 on slot 1 is 13 | 64 = 77. Codes must therefore stay below 64 and slots below 4.
// The arguments follow directly, without a length, so each operation here has to carry exactly
// what the target reads for it.
void seeds_packet() {
  const char *t = "packet_ops";
  // The temporary address vectors live until the end of the statement, so their pointers are good
  // for the whole call.
  Bytes frame = ether(Bytes(6, 0xff).data(), Bytes(6, 0x02).data(), 0x0800, inner_ipv4(0xb8));
  // A tag of 0xa00a is priority 5 and VLAN 10. The IPv6 type follows, and 0x6b gives the bytes
  // behind it the version number 6.
  Bytes vlan = ether(Bytes(6, 0xff).data(), Bytes(6, 0x02).data(), 0x8100, cat({be16(0xa00a), be16(0x86dd), Bytes(40, 0x6b)}));
  const u8 a[6] = {1, 2, 3, 4, 5, 6};
  Bytes qos = dot11_data(a, a, a, 6, filler(40));
  // Code 0 fills a slot: a 16-bit length, then the packet's bytes.
  auto alloc = [](u8 slot, const Bytes &b) { return op(0, slot, cat({be16(static_cast<u16>(b.size())), b})); };
  write_seed(t, "edits", cat({alloc(0, frame), op(1, 0, be16(20)), op(2, 0, be16(34)), op(3, 0, be16(16)),
                              op(4, 0, be16(10)), op(5, 0, {1}), op(13, 0, {1}), op(8, 1, be16(30)), op(13, 1, {0}),
                              op(16, 0), op(16, 1)}));
  write_seed(t, "fragments", cat({alloc(0, filler(5000)), op(7, 0, cat({{1}, be16(1990), be16(100)})), op(9, 0, {0xff, 0xff}),
                                  alloc(2, filler(3000, 9)), op(11, 0, {2}), op(10, 0), op(6, 0, {3}),
                                  op(12, 0, cat({{0}, be16(1900), be16(300)})), op(12, 0, cat({{1}, be16(2040), be16(20), filler(20)})),
                                  op(12, 0, cat({{2}, be16(4000), be16(200), {0x5a}})), op(8, 0, be16(2100))}));
  write_seed(t, "classify", cat({alloc(0, frame), op(15, 0, be16(0)), alloc(1, vlan), op(15, 1, be16(0)),
                                 alloc(2, qos), op(14, 2, be16(0)), op(17, 3, cat({{64}, be16(100), filler(100)})),
                                 op(1, 3, be16(40)), op(1, 3, be16(40))}));
}

// The first byte is the selector of the text_parse target, and the bytes behind it follow the
// order in which that case reads its arguments. A change of a case there has to be followed here.
void seeds_text() {
  const char *t = "text_parse";
  write_seed(t, "size", cat({{0}, text("1.5Ki")}));
  write_seed(t, "size-hex", cat({{0}, text("0x10m")}));
  write_seed(t, "mac", cat({{1}, text("00:11:22-33.44:55")}));
  // Eight bytes need at least 16 hexadecimal digits, so the 10-byte buffer forces the output to be
  // cut.
  write_seed(t, "hex", cat({{2, 0, 10}, filler(8)}));
  write_seed(t, "size-format", cat({{3}, be32(1), be32(0x40000000), {2, 12}}));
  struct sockaddr_in6 sin6 = {};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(4789);
  inet_pton(AF_INET6, "2001:db8::1", &sin6.sin6_addr);
  // Flags 0 and a buffer of 48 bytes, then the address structure as it lies in memory, family
  // first.
  write_seed(t, "sockaddr6", cat({{4, 0, 48}, Bytes(reinterpret_cast<u8 *>(&sin6), reinterpret_cast<u8 *>(&sin6) + sizeof sin6)}));
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(53);
  // 0xc0000201 is 192.0.2.1.
  sin.sin_addr.s_addr = htonl(0xc0000201);
  write_seed(t, "sockaddr4", cat({{4, 1, 16}, Bytes(reinterpret_cast<u8 *>(&sin), reinterpret_cast<u8 *>(&sin) + sizeof sin)}));
  // The literal is in two parts because the hexadecimal escape would otherwise take in the "c" and
  // "d" that follow.
  write_seed(t, "printable", cat({{5, '.'}, text("ab\x01\x7f" "cd")}));
  // A buffer of 12 and a split at 5: "hello" is copied whole, and appending " world, again" is cut
  // after "world", with 11 characters and the NUL filling the buffer.
  write_seed(t, "strl", cat({{6, 12, 5}, text("hello world, again")}));
  // The pivot is 3 % 8 = 3, which turns "abcdefg" into "defgabc".
  write_seed(t, "strswap", cat({{7, 3}, text("abcdefg")}));
  write_seed(t, "basename", cat({{8}, text("/var/run/portvanesock")}));
  // With every mask bit set, the merged address has to equal the other one in full.
  write_seed(t, "mac-mask", cat({{9}, Bytes(6, 0x02), Bytes(6, 0xff), {0x02, 0, 0, 0, 0, 1}}));
  // Selector 10 with the value 47, the protocol number of GRE.
  write_seed(t, "names", Bytes{10, 47});
  write_seed(t, "meminfo", cat({{11}, text("MemTotal: 1 kB\nHugepagesize:    2048 kB\n")}));
  write_seed(t, "module", cat({{12}, text("libipcsock")}));
  // The low 18 bits of the mask, a space as separator and a buffer of 100 bytes.
  write_seed(t, "modules", cat({{13}, be32(0x3ffff), {' ', 100}}));
  // 3661 seconds are one hour, one minute and one second, so each unit has a part; the width is 18
  // and the buffer 40 bytes.
  write_seed(t, "duration", cat({{14}, be32(3661), {18, 40}}));
}

}  // namespace

// The order of the first steps matters: root is needed by every write, and the process set-up
// comes before the daemon is first asked for. Failures inside the seeds functions are reported
// through fail, so reaching the end means that all seeds were written and their checks passed.
int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  root = argv[1];
  setup_process();
  daemon();
  seeds_dispatch();
  seeds_ipc_server();
  seeds_ipc_client();
  seeds_pvn();
  seeds_ipfw();
  seeds_inet();
  seeds_udpip();
  seeds_packet();
  seeds_text();
  return 0;
}
