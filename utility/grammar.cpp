// The pvn command grammar. Each command form is a short descent over the
// lexer's tokens with one token of lookahead; the value rules (addresses,
// ports, node ports, links, rates, sizes, module lists) are shared between
// the commands. A number that does not fit the field it is written to is a
// syntax error, never cut to fit.
#include "utility/grammar.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <linux/if_xdp.h>
#include <net/if.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "utility/format.h"

namespace {

// Largest values of the fields that numbers go to.
constexpr u32 PORT_MAX = 65535;
// Node ports count from 0, so the highest number is one below the count.
constexpr u32 NODE_PORT_MAX = PVND_NODE_PORTS - 1;
constexpr u32 LOG_LEVEL_MAX = 4;     // levels above come only with a trace (tune log trace)
constexpr u32 CHANNEL_MAX = 255;     // channel numbers are 8-bit
constexpr u32 VNI_MAX = 0xffffff;    // VXLAN and Geneve carry 24 bits
constexpr u32 BAND_MAX = 0x7fffffff; // -1 stands for no band

constexpr u16 GENEVE_PORT = 6081;
constexpr u16 VXLAN_PORT = 4789;
constexpr u16 GRE_PORT = 47;  // GRE endpoints are keyed by the IP protocol

// State of one parse, handed by reference through the rules. token and value describe the next
// unread token, so a rule must copy what it needs from value before it advances, because the next
// pvn_lex call writes there. nomem sets a failed allocation apart from a syntax error, as both
// make a rule return false.
struct parser {
  struct pvn_lexer *lexer;
  int token;                     // lookahead
  union pvn_token_value value;   // of the lookahead
  bool nomem;
};

void advance(parser &p) {
  p.token = pvn_lex(&p.value, p.lexer);
}

// A mismatch leaves the lookahead alone, so callers can try alternatives one after another. A
// match cannot be undone: when a later token does not fit, the whole command fails.
bool accept(parser &p, int token) {
  if (p.token != token)
    return false;
  advance(p);
  return true;
}

bool integer(parser &p, u32 max, u32 *out) {
  // The range is tested before anything is stored or consumed, so on failure the output is
  // unchanged. With PORT_MAX, 65536 is refused instead of turning into port 0 in a 16-bit field.
  if (p.token != PVN_TOK_INT || p.value.number > max)
    return false;
  *out = p.value.number;
  advance(p);
  return true;
}

bool finished(const parser &p) {
  return p.token == PVN_TOK_END;
}

// A WORD of at most max characters, copied with its NUL when it fits the
// field (a text of exactly size characters fills it without a NUL).
bool word(parser &p, char *field, size_t size, size_t max) {
  if (p.token != PVN_TOK_WORD)
    return false;
  const size_t length = strlen(p.value.text);
  if (length > max)
    return false;
  // Clears the whole field, so that a setting given twice leaves no tail of a longer earlier text
  // behind the new one.
  memset(field, 0, size);
  // length + 1 takes the NUL along. Whether a text can fill the field without one depends on max:
  // interface_name passes size - 1, so its field always ends in a NUL.
  memcpy(field, p.value.text, length < size ? length + 1 : size);
  advance(p);
  return true;
}

u32 interface_index(const char *name) {
  // if_nametoindex gives 0 for an unknown name. The rules that call this store the 0 and go on, so
  // a missing interface is not a syntax error.
  return if_nametoindex(name);
}

// A DEV token: the device id without bit 31.
bool device(parser &p, u32 *ifindex) {
  if (p.token != PVN_TOK_DEV)
    return false;
  *ifindex = p.value.number & ~PVND_OBJECT_DEVICE;
  advance(p);
  return true;
}

bool node(parser &p, u32 *index) {
  if (p.token != PVN_TOK_NODE)
    return false;
  *index = p.value.number;
  advance(p);
  return true;
}

bool mac(parser &p, u8 *out) {
  if (p.token != PVN_TOK_MAC)
    return false;
  memcpy(out, p.value.mac, 6);
  advance(p);
  return true;
}

// ---- Addresses ----

// address: IPV4, IPV6 or "[" IPV6 "]", with port 0.
bool address(parser &p, union pvnd_sockaddr *out) {
  // Clearing the union gives port 0 and leaves no stray bytes behind the shorter IPv4 form.
  memset(out, 0, sizeof *out);
  if (p.token == PVN_TOK_IPV4) {
    out->sin.sin_family = AF_INET;
    memcpy(&out->sin.sin_addr, p.value.ipv4, 4);
    advance(p);
    return true;
  }
  // An opening bracket commits to IPv6: an IPv4 token after it fails, and the closing bracket
  // becomes mandatory.
  const bool bracket = accept(p, '[');
  if (p.token != PVN_TOK_IPV6)
    return false;
  out->sin6.sin6_family = AF_INET6;
  memcpy(&out->sin6.sin6_addr, p.value.ipv6, 16);
  advance(p);
  return !bracket || accept(p, ']');
}

// The family must be set already, since it selects the member to write; anything but AF_INET is
// treated as IPv6. port comes in host order and is stored in network order.
void set_port(union pvnd_sockaddr *address, u16 port) {
  if (address->sa.sa_family == AF_INET)
    address->sin.sin_port = htons(port);
  else
    address->sin6.sin6_port = htons(port);
}

// ":" INT as a port; false without a colon.
bool port_suffix(parser &p, union pvnd_sockaddr *address, bool *malformed) {
  *malformed = false;
  // false has two meanings, told apart by *malformed. Without a colon nothing was consumed and the
  // caller may go on without a port; after a colon with a bad number the token is gone and the
  // caller has to fail.
  if (!accept(p, ':'))
    return false;
  u32 port;
  if (!integer(p, PORT_MAX, &port)) {
    *malformed = true;
    return false;
  }
  set_port(address, static_cast<u16>(port));
  return true;
}

// address:port, the port required.
bool address_port(parser &p, union pvnd_sockaddr *out) {
  bool malformed;
  // Here a missing port and a malformed one are both errors, so malformed is not looked at.
  return address(p, out) && port_suffix(p, out, &malformed);
}

// Geneve and VXLAN peers: the port may be left out.
bool peer(parser &p, union pvnd_sockaddr *out, u16 default_port) {
  if (!address(p, out))
    return false;
  bool malformed;
  if (!port_suffix(p, out, &malformed)) {
    if (malformed)
      return false;
    set_port(out, default_port);
  }
  return true;
}

// A socket named by address:port or by "address proto gre".
bool socket_address(parser &p, union pvnd_sockaddr *out) {
  if (!address(p, out))
    return false;
  bool malformed;
  if (port_suffix(p, out, &malformed))
    return true;
  // Reached without a usable port. An address alone is not enough: unless "proto gre" follows, the
  // socket is refused.
  if (malformed || !accept(p, PVN_KW_PROTO) || !accept(p, PVN_KW_GRE))
    return false;
  set_port(out, GRE_PORT);
  return true;
}

// The socket of an interface: packet (family 17) or AF_XDP (family 44)
// address with the interface index.
void link_address(union pvnd_sockaddr *out, bool xsk, u32 ifindex) {
  memset(out, 0, sizeof *out);
  // Each form is built in its native structure and copied over the cleared union. Fields that are
  // not set here, such as sxdp_queue_id and sll_protocol, are therefore 0.
  if (xsk) {
    struct sockaddr_xdp sxdp = {};
    sxdp.sxdp_family = AF_XDP;
    sxdp.sxdp_ifindex = ifindex;
    static_assert(sizeof sxdp <= sizeof *out);
    memcpy(out->bytes, &sxdp, sizeof sxdp);
  } else {
    struct sockaddr_ll sll = {};
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = static_cast<int>(ifindex);
    static_assert(sizeof sll <= sizeof *out);
    memcpy(out->bytes, &sll, sizeof sll);
  }
}

// ---- Node ports, links and binds ----

// ":" INT (the route's own port, node 0) or NODE ":" INT; ports 0 to 3.
bool node_port(parser &p, u32 *index, u32 *port) {
  *index = 0;
  // The result of node needs no test because the token was just checked. Without a NODE token the
  // index stays 0, so ":2" yields node 0 and port 2.
  if (p.token == PVN_TOK_NODE)
    node(p, index);
  return accept(p, ':') && integer(p, NODE_PORT_MAX, port);
}

bool links(parser &p, struct pvn_command *command) {
  // The array belongs to the command from the first link on. A failing return does not free it;
  // pvn_command_release does, which works because node_spec has set the type to PVN_CMD_ADD_NODE
  // before calling. The first realloc relies on route.links being null.
  auto &route = command->u.node;
  do {
    u32 node_a, port_a, node_b, port_b;
    if (!node_port(p, &node_a, &port_a) || !accept(p, '/') || !node_port(p, &node_b, &port_b))
      return false;
    // The result goes to a separate pointer because a failed realloc keeps the old array alive,
    // and route.links must still point to it for the release.
    auto *grown = static_cast<struct pvnd_chain_link *>(
        realloc(route.links, (route.num_links + 1) * sizeof *route.links));
    if (grown == nullptr) {
      log_nomem(MOD_PORTVANED);
      errno = ENOMEM;
      p.nomem = true;
      return false;
    }
    route.links = grown;
    struct pvnd_chain_link &link = route.links[route.num_links++];
    // realloc does not initialise the added element, so bytes not set below would otherwise be
    // random.
    link = {};
    link.node_a.set(node_a);
    link.node_b.set(node_b);
    // The casts lose nothing, since node_port has limited both ports to NODE_PORT_MAX.
    link.port_a = static_cast<u8>(port_a);
    link.port_b = static_cast<u8>(port_b);
  } while (p.token == ':' || p.token == PVN_TOK_NODE);
  return true;
}

// ":" INT "/" DEV, repeated; the first bind of a port wins.
bool binds(parser &p, struct pvnd_node_mib *mib) {
  // One bit per port that already has its interface. The stored index could not tell this by
  // itself, as it might be 0.
  u32 bound = 0;
  do {
    u32 port, ifindex;
    if (!accept(p, ':') || !integer(p, NODE_PORT_MAX, &port) || !accept(p, '/') || !device(p, &ifindex))
      return false;
    // A repeated port is still parsed in full and must be well formed, but its interface is
    // dropped: binding port 1 to A and then to B leaves A.
    if (!(bound & (1u << port))) {
      mib->ifindexes[port].set(ifindex);
      bound |= 1u << port;
    }
  } while (p.token == ':');
  return true;
}

// ---- Flows, switches, rates and sizes ----

bool flow(parser &p, struct pvnd_fid *fid) {
  if (!accept(p, PVN_KW_FLOW) || p.token != PVN_TOK_FLOWID)
    return false;
  *fid = p.value.fid;
  advance(p);
  return true;
}

// INT (1 when not 0), or the letters y, Y, n, N.
bool on_off(parser &p, u32 *value) {
  switch (p.token) {
    case PVN_TOK_INT:
      *value = p.value.number != 0;
      break;
    case 'y':
    case 'Y':
      *value = 1;
      break;
    case 'n':
    case 'N':
      *value = 0;
      break;
    default:
      return false;
  }
  advance(p);
  return true;
}

bool direction(parser &p, u32 *value) {
  if (accept(p, PVN_KW_IN))
    *value = PVN_DIRECTION_IN;
  else if (accept(p, PVN_KW_OUT))
    *value = PVN_DIRECTION_OUT;
  else
    return false;
  return true;
}

struct unit {
  int token;
  double factor;
};

constexpr unit rate_units[] = {
    {PVN_KW_BPS, 1}, {PVN_KW_KBPS, 1e3}, {PVN_KW_MBPS, 1e6}, {PVN_KW_GBPS, 1e9}};
// Decimal names multiply by powers of 1000 and binary ones by powers of 1024: 2 of PVN_KW_KB are
// 2000, 2 of PVN_KW_KIB are 2048.
constexpr unit size_units[] = {{PVN_KW_KB, 1e3},          {PVN_KW_MB, 1e6},
                               {PVN_KW_GB, 1e9},          {PVN_KW_KIB, 1024.0},
                               {PVN_KW_MIB, 1048576.0},   {PVN_KW_GIB, 1073741824.0}};

// "none" (0), or a number with an optional unit; the product is rounded,
// and one of 2^32 or more is the largest value.
template <size_t N>
bool quantity(parser &p, const unit (&units)[N], u32 *out) {
  if (accept(p, PVN_KW_NONE)) {
    *out = 0;
    return true;
  }
  // The product is formed in double and compared before the conversion, because converting a
  // double beyond the range of u32 is undefined. 1.5 with PVN_KW_KBPS gives 1500; 5 with
  // PVN_KW_GBPS is 5e9 and gives UINT32_MAX. The bound also keeps the added 0.5 from reaching
  // 2^32.
  double value;
  if (p.token == PVN_TOK_INT)
    value = p.value.number;
  else if (p.token == PVN_TOK_REAL)
    value = p.value.real;
  else
    return false;
  advance(p);
  // The break allows one unit at most; without a unit the number counts in the base unit. A second
  // unit word stays unread and makes the command fail at its end.
  for (const unit &u : units)
    if (accept(p, u.token)) {
      value *= u.factor;
      break;
    }
  *out = value >= 4294967295.0 ? UINT32_MAX : static_cast<u32>(value + 0.5);
  return true;
}

// ---- Log ----

// WORD, repeated: the OR of the named module bits; an unknown name fails.
bool module_list(parser &p, u32 *bits) {
  *bits = 0;
  do {
    if (p.token != PVN_TOK_WORD)
      return false;
    // Must be looked up before advance replaces the text. Naming a module twice changes nothing
    // because the bits are ORed: portvaned and pilotd give 1 | 4 = 5.
    const u32 bit = log_module_mask(p.value.text);
    if (bit == 0)
      return false;
    *bits |= bit;
    advance(p);
  } while (p.token == PVN_TOK_WORD);
  return true;
}

bool tune_log(parser &p, struct pvn_command *command) {
  auto &log = command->u.log;
  command->type = PVN_CMD_TUNE_LOG;
  if (accept(p, PVN_KW_LEVEL)) {
    u32 level;
    if (!integer(p, LOG_LEVEL_MAX, &level))
      return false;
    log.level = static_cast<s8>(level);
    return true;
  }
  // 0 is a valid level, so the cleared field cannot stand for "no level given"; -1 can, because
  // the level form never yields it.
  log.level = -1;
  if (accept(p, PVN_KW_MODULE)) {
    u32 bits;
    // The mask holds the bits that are named or replaced, the set their new values. For pilotd
    // (bit value 4), "+" gives set 4 and mask 4, "-" gives set 0 and mask 4, and the plain list
    // gives set 4 with a full mask, which covers the modules that were not named as well.
    if (accept(p, '+')) {
      if (!module_list(p, &bits))
        return false;
      log.modules_set = log.modules_mask = bits;
    } else if (accept(p, '-')) {
      if (!module_list(p, &bits))
        return false;
      log.modules_set = 0;
      log.modules_mask = bits;
    } else {
      if (!module_list(p, &bits))
        return false;
      log.modules_set = bits;
      log.modules_mask = UINT32_MAX;
    }
    return true;
  }
  if (accept(p, PVN_KW_TRACE)) {
    // The address is optional; without it trace_mac keeps the zeros that pvn_parse_command put
    // there.
    if (p.token == PVN_TOK_MAC)
      mac(p, log.trace_mac);
    return true;
  }
  return false;
}

// ---- Commands ----

bool info(parser &p, struct pvn_command *command) {
  command->type = PVN_CMD_INFO;
  if (p.token != PVN_TOK_WORD)
    return false;
  command->u.info.ifindex = interface_index(p.value.text);
  advance(p);
  // Set before the optional clause, so that a missing band differs from band 0. BAND_MAX keeps a
  // given number from becoming negative in the cast below.
  command->u.info.band = -1;
  if (accept(p, PVN_KW_BAND)) {
    u32 band;
    if (!integer(p, BAND_MAX, &band))
      return false;
    command->u.info.band = static_cast<s32>(band);
  }
  return true;
}

bool show_node(parser &p, struct pvn_command *command, u32 index) {
  command->u.node.mib.index.set(index);
  switch (p.token) {
    // Returns without advancing: the end token has to stay the lookahead, because pvn_parse checks
    // for it afterwards. The keyword forms break out of the switch instead and are consumed after
    // it.
    case PVN_TOK_END:
      command->type = PVN_CMD_SHOW_NODE;
      return true;
    case PVN_KW_MAC:
      command->type = PVN_CMD_SHOW_NODE_MAC;
      break;
    case PVN_KW_CHAIN:
      command->type = PVN_CMD_SHOW_NODE_CHAIN;
      break;
    case PVN_KW_REDIRECT:
      command->type = PVN_CMD_SHOW_NODE_REDIRECT;
      break;
    case PVN_KW_FLOW: {
      auto &node_flow = command->u.node_flow;
      node_flow.node = index;
      if (!flow(p, &node_flow.fid))
        return false;
      switch (p.token) {
        case PVN_KW_MAC:
          command->type = PVN_CMD_SHOW_FLOW_MAC;
          break;
        case PVN_KW_LIMITS:
          command->type = PVN_CMD_SHOW_FLOW_LIMITS;
          break;
        case PVN_KW_RULES:
          command->type = PVN_CMD_SHOW_FLOW_RULES;
          break;
        case PVN_KW_URL:
          command->type = PVN_CMD_SHOW_FLOW_URL;
          break;
        default:
          return false;
      }
      advance(p);
      return true;
    }
    default:
      return false;
  }
  advance(p);
  return true;
}

bool show(parser &p, struct pvn_command *command) {
  const int token = p.token;
  switch (token) {
    case PVN_KW_MODULES:
      advance(p);
      command->type = PVN_CMD_SHOW_MODULES;
      return true;
    case PVN_KW_LOG:
      advance(p);
      command->type = PVN_CMD_SHOW_LOG;
      return true;
    case PVN_KW_MEMORY:
      advance(p);
      command->type = PVN_CMD_SHOW_MEMORY;
      return word(p, command->u.name.name, PVN_TEXT_SIZE, PVN_TEXT_MAX);
    case PVN_TOK_DEV: {
      u32 ifindex;
      device(p, &ifindex);
      const int what = p.token;
      // Any other token is left unread and the plain device form is chosen. A stray word is thus
      // not reported here but fails the end test in pvn_parse.
      if (what == PVN_KW_INET || what == PVN_KW_INET6 || what == PVN_KW_PHY) {
        advance(p);
        command->type = what == PVN_KW_INET    ? PVN_CMD_SHOW_DEVICE_INET
                        : what == PVN_KW_INET6 ? PVN_CMD_SHOW_DEVICE_INET6
                                               : PVN_CMD_SHOW_DEVICE_PHY;
        command->u.device_ref.ifindex = ifindex;
      } else {
        command->type = PVN_CMD_SHOW_DEVICE;
        command->u.device.mib.ifindex.set(ifindex);
      }
      return true;
    }
    case PVN_KW_SOCK: {
      advance(p);
      command->type = PVN_CMD_SHOW_SOCKET;
      union pvnd_sockaddr *addr = &command->u.socket.mib.addr;
      // These two forms name a socket by its interface and take a DEV token; everything else must
      // be an IP address with a port or with "proto gre".
      if (p.token == PVN_KW_ETHERNET || p.token == PVN_KW_XSK) {
        const bool xsk = p.token == PVN_KW_XSK;
        advance(p);
        u32 ifindex;
        if (!device(p, &ifindex))
          return false;
        link_address(addr, xsk, ifindex);
        return true;
      }
      return socket_address(p, addr);
    }
    case PVN_TOK_NODE: {
      u32 index;
      node(p, &index);
      return show_node(p, command, index);
    }
    case PVN_KW_FLOW:
      command->type = PVN_CMD_SHOW_FLOW;
      return flow(p, &command->u.flow.mib.fid);
    case PVN_KW_XDP: {
      advance(p);
      auto &entry = command->u.map_entry;
      command->type = PVN_CMD_SHOW_XDP_ENTRY;
      if (!word(p, entry.path, PVN_TEXT_SIZE, PVN_TEXT_MAX) || !accept(p, PVN_KW_ENTRY))
        return false;
      // The kind of token fixes the key length, 12 bytes for a flow id and 6 for a MAC address.
      // Whether that suits the map cannot be told here, because parsing does not open it.
      if (p.token == PVN_TOK_FLOWID) {
        memcpy(entry.key, p.value.fid.bytes, 12);
        entry.key_length = 12;
      } else if (p.token == PVN_TOK_MAC) {
        memcpy(entry.key, p.value.mac, 6);
        entry.key_length = 6;
      } else {
        return false;
      }
      advance(p);
      return true;
    }
    default:
      return false;
  }
}

bool tune_node_flow(parser &p, struct pvn_command *command, u32 index) {
  auto &node_flow = command->u.node_flow;
  node_flow.node = index;
  if (!flow(p, &node_flow.fid))
    return false;
  if (accept(p, PVN_KW_LIMIT)) {
    if (!direction(p, &node_flow.limit.direction))
      return false;
    // A rate takes the per-second units, burst and volume the size units. A unit of the wrong
    // family is not accepted by quantity, stays unread and makes the command fail at its end.
    if (accept(p, PVN_KW_RATE)) {
      command->type = PVN_CMD_TUNE_FLOW_RATE;
      return quantity(p, rate_units, &node_flow.limit.value);
    }
    if (accept(p, PVN_KW_BURST))
      command->type = PVN_CMD_TUNE_FLOW_BURST;
    else if (accept(p, PVN_KW_VOLUME))
      command->type = PVN_CMD_TUNE_FLOW_VOLUME;
    else
      return false;
    return quantity(p, size_units, &node_flow.limit.value);
  }
  if (accept(p, PVN_KW_ADD)) {
    command->type = PVN_CMD_ADD_FLOW_RULE;
    if (!accept(p, PVN_KW_RULE) || p.token != PVN_TOK_RULE)
      return false;
    // Copied before advance, which overwrites the token value.
    node_flow.rule = p.value.rule;
    advance(p);
    return true;
  }
  if (accept(p, PVN_KW_CLEAR)) {
    command->type = PVN_CMD_CLEAR_FLOW_RULES;
    return accept(p, PVN_KW_RULES);
  }
  if (accept(p, PVN_KW_URL)) {
    command->type = PVN_CMD_TUNE_FLOW_URL;
    if (p.token != PVN_TOK_URL)
      return false;
    memcpy(node_flow.url, p.value.text, sizeof node_flow.url);
    advance(p);
    return true;
  }
  return false;
}

bool tune(parser &p, struct pvn_command *command) {
  if (accept(p, PVN_KW_LOG))
    return tune_log(p, command);
  if (p.token == PVN_TOK_DEV) {
    command->type = PVN_CMD_TUNE_DEVICE_CHANNEL;
    device(p, &command->u.device_ref.ifindex);
    // The chain runs from left to right, so the keywords are accepted in this order only and the
    // channel is stored after both have matched.
    return accept(p, PVN_KW_PHY) && accept(p, PVN_KW_CHANNEL) &&
           integer(p, CHANNEL_MAX, &command->u.device_ref.channel);
  }
  if (p.token == PVN_KW_FLOW) {
    auto &ref = command->u.flow_ref;
    command->type = PVN_CMD_TUNE_FLOW;
    if (!flow(p, &ref.fid))
      return false;
    if (accept(p, PVN_KW_RESEQUENCE))
      ref.selector = PVN_FLOW_SELECT_RESEQUENCE;
    else if (accept(p, PVN_KW_ISOLATION))
      ref.selector = PVN_FLOW_SELECT_ISOLATION;
    else
      return false;
    return on_off(p, &ref.value);
  }
  u32 index;
  // The && keeps index from being read when node failed and left it unset.
  return node(p, &index) && tune_node_flow(p, command, index);
}

bool dump(parser &p, struct pvn_command *command) {
  // The forms without an argument; a further one needs a row here and no code. The xdp form takes
  // a path and is handled after the loop.
  static constexpr struct {
    int token;
    u32 type;
  } simple[] = {{PVN_KW_MEMORY, PVN_CMD_DUMP_MEMORY},   {PVN_KW_DEVICES, PVN_CMD_DUMP_DEVICES},
                {PVN_KW_SOCKETS, PVN_CMD_DUMP_SOCKETS}, {PVN_KW_NODES, PVN_CMD_DUMP_NODES},
                {PVN_KW_FLOWS, PVN_CMD_DUMP_FLOWS}};
  for (const auto &form : simple)
    if (accept(p, form.token)) {
      command->type = form.type;
      return true;
    }
  if (!accept(p, PVN_KW_XDP))
    return false;
  command->type = PVN_CMD_DUMP_XDP;
  return word(p, command->u.map.path, PVN_TEXT_SIZE, PVN_TEXT_MAX);
}

// The node forms of add; every node that pvn adds forwards multicast
// promiscuously on its Ethernet ports.
bool node_spec(parser &p, struct pvn_command *command) {
  struct pvnd_node_mib *mib = &command->u.node.mib;
  // Set ahead of the arguments, since pvn_command_release frees the link array for this type only.
  // Setting it after links would leak the array when a later word is wrong.
  command->type = PVN_CMD_ADD_NODE;
  mib->flags = pvnNodePromisc;
  const int token = p.token;
  // Consumed before the switch, so each case starts at its first argument. An unknown keyword is
  // consumed too, which does no harm as the default case fails the command.
  advance(p);
  switch (token) {
    case PVN_KW_RADIO:
      mib->type = PVND_NODE_RADIO;
      if (p.token != PVN_TOK_WORD)
        return false;
      mib->radio_ifindex.set(interface_index(p.value.text));
      advance(p);
      return true;
    case PVN_KW_SERVICE:
    case PVN_KW_STATION:
      mib->type = token == PVN_KW_SERVICE ? PVND_NODE_SERVICE : PVND_NODE_STATION;
      return mac(p, mib->bssid);
    case PVN_KW_POLICER:
      mib->type = PVND_NODE_POLICER;
      return true;
    case PVN_KW_SHAPER:
      mib->type = PVND_NODE_SHAPER;
      return true;
    case PVN_KW_TUNNEL:
      mib->type = PVND_NODE_TUNNEL;
      return address_port(p, &mib->peer);
    case PVN_KW_GENEVE:
    case PVN_KW_VXLAN: {
      const bool geneve = token == PVN_KW_GENEVE;
      mib->type = geneve ? PVND_NODE_GENEVE : PVND_NODE_VXLAN;
      if (!peer(p, &mib->peer, geneve ? GENEVE_PORT : VXLAN_PORT))
        return false;
      u32 vni = 0;
      // Without the word vni the test stops early and the 0 above stands. With it a number up to
      // 16777215 must follow.
      if (accept(p, PVN_KW_VNI) && !integer(p, VNI_MAX, &vni))
        return false;
      mib->vni.set(vni);
      return true;
    }
    case PVN_KW_GRE:
    case PVN_KW_PMTU:
      mib->type = token == PVN_KW_GRE ? PVND_NODE_GRE : PVND_NODE_PMTU;
      // No port is parsed for these two, so the port in peer stays 0 and a ":" after the address
      // is a syntax error.
      return address(p, &mib->peer);
    case PVN_KW_FILTER:
      mib->type = PVND_NODE_FILTER;
      return true;
    case PVN_KW_BREAKOUT:
      mib->type = PVND_NODE_BREAKOUT;
      return true;
    case PVN_KW_ROUTE:
      mib->type = PVND_NODE_ROUTE;
      // The one node form that allocates memory; see links for who frees it.
      return links(p, command);
    default:
      return false;
  }
}

bool add(parser &p, struct pvn_command *command) {
  if (accept(p, PVN_KW_DEV)) {
    struct pvnd_dev_mib *mib = &command->u.device.mib;
    command->type = PVN_CMD_ADD_DEVICE;
    if (p.token != PVN_TOK_WORD)
      return false;
    mib->ifindex.set(interface_index(p.value.text));
    advance(p);
    if (!accept(p, PVN_KW_ENCAP))
      return false;
    u8 encap;
    if (accept(p, PVN_KW_RADIOTAP))
      encap = PVND_ENCAP_RADIOTAP;
    else if (accept(p, PVN_KW_ETHERNET))
      encap = PVND_ENCAP_ETHERNET;
    else if (accept(p, PVN_KW_UDPIP))
      encap = PVND_ENCAP_IP;
    else
      return false;
    mib->port.type.set(pvnd_port_type(encap, 0, 0));
    return true;
  }
  if (accept(p, PVN_KW_SOCK)) {
    struct pvnd_sock_mib *mib = &command->u.socket.mib;
    command->type = PVN_CMD_ADD_SOCKET;
    if (!address(p, &mib->addr))
      return false;
    bool malformed;
    const bool with_port = port_suffix(p, &mib->addr, &malformed);
    if (malformed || !accept(p, PVN_KW_PROTO))
      return false;
    if (accept(p, PVN_KW_UDP))
      mib->proto = PVND_PROTO_DOT11_UDP;
    else if (accept(p, PVN_KW_VXLAN))
      mib->proto = PVND_PROTO_VXLAN;
    else if (accept(p, PVN_KW_GENEVE))
      mib->proto = PVND_PROTO_GENEVE;
    else if (!with_port && accept(p, PVN_KW_GRE))
      mib->proto = PVND_PROTO_GRE;
    else
      return false;
    u32 ifindex;
    if (!device(p, &ifindex))
      return false;
    mib->ifindex.set(ifindex);
    return true;
  }
  if (accept(p, PVN_KW_FLOW)) {
    struct pvnd_flow_mib *mib = &command->u.flow.mib;
    command->type = PVN_CMD_ADD_FLOW;
    u32 index;
    if (!accept(p, PVN_KW_BSSID) || !mac(p, mib->bssid) || !accept(p, PVN_KW_STA) ||
        !mac(p, mib->pvnClientMAC) || !node(p, &index))
      return false;
    mib->node.set(index);
    // Group clients take both 2-bit class fields at 3.
    u16 flags = PVND_FLOW_UDP_CSUM;
    // The lowest bit of the first octet marks a group address: 0x33 & 1 is 1, so an address
    // starting with 33 gets both masks, while one starting with 02 gets the checksum flag alone.
    if (mib->pvnClientMAC[0] & 0x01)
      flags |= PVND_FLOW_MCAST_MASK | PVND_FLOW_BCAST_MASK;
    mib->flags.set(flags);
    return true;
  }
  // Whatever is not dev, sock or flow is taken as a node keyword, and the forms above have
  // returned by now, so bind can follow a node only.
  if (!node_spec(p, command))
    return false;
  // bind is optional, but once the word is there at least one valid bind must follow. It also ends
  // the link list of a route, being neither ":" nor a NODE token.
  return !accept(p, PVN_KW_BIND) || binds(p, &command->u.node.mib);
}

bool remove_command(parser &p, struct pvn_command *command) {
  // Each form fills only the field that identifies the object: interface index, address, node
  // index or flow id. The rest of the record keeps its zeros.
  switch (p.token) {
    case PVN_TOK_DEV: {
      command->type = PVN_CMD_REMOVE_DEVICE;
      u32 ifindex;
      device(p, &ifindex);
      command->u.device.mib.ifindex.set(ifindex);
      return true;
    }
    case PVN_KW_SOCK:
      advance(p);
      command->type = PVN_CMD_REMOVE_SOCKET;
      return socket_address(p, &command->u.socket.mib.addr);
    case PVN_TOK_NODE: {
      command->type = PVN_CMD_REMOVE_NODE;
      u32 index;
      node(p, &index);
      command->u.node.mib.index.set(index);
      return true;
    }
    case PVN_KW_FLOW:
      command->type = PVN_CMD_REMOVE_FLOW;
      return flow(p, &command->u.flow.mib.fid);
    default:
      return false;
  }
}

// An optional "to" WORD: the interface name to create, at most 15
// characters.
bool interface_name(parser &p, char *ifname) {
  // Leaving the clause out is success, and ifname keeps the empty text of the cleared command.
  if (!accept(p, PVN_KW_TO))
    return true;
  // A longer name is refused, never cut to another interface's name.
  if (p.token == PVN_TOK_WORD && strlen(p.value.text) >= PVN_IFNAME_SIZE) {
    // word would refuse this name as well, but silently; the test ahead of it exists for the
    // message.
    fprintf(stderr, "Interface name %s is longer than %u characters\n", p.value.text, PVN_IFNAME_SIZE - 1);
    return false;
  }
  return word(p, ifname, PVN_IFNAME_SIZE, PVN_IFNAME_SIZE - 1);
}

struct token_bit {
  int token;
  u32 bit;
};

// One or more of the keywords of a group: the OR of their bits replaces the
// value of an earlier group of the same kind.
template <size_t N>
bool bit_group(parser &p, const token_bit (&group)[N], u32 *value) {
  // The table is scanned again until a whole pass accepts nothing, so the keywords may come in any
  // order and may repeat. For "rsn wpa" the first pass takes rsn, the second takes wpa and the
  // third ends the loop.
  u32 bits = 0;
  for (bool more = true; more;) {
    more = false;
    for (const token_bit &member : group)
      if (accept(p, member.token)) {
        bits |= member.bit;
        more = true;
      }
  }
  // No bits means that no keyword was found, which requires each table entry to have a non-zero
  // bit. *value is left as it was.
  if (bits == 0)
    return false;
  *value = bits;
  return true;
}

bool manage(parser &p, struct pvn_command *command) {
  auto &settings = command->u.manage;
  command->type = PVN_CMD_MANAGE;
  if (!node(p, &settings.node))
    return false;
  // Remembers whether a setting was seen, because manage with a node alone is a syntax error.
  bool any = false;
  // Settings may come in any order, and one given again replaces the earlier value. The loop ends
  // at the first token that starts no setting; if that is not the end of the command, pvn_parse
  // refuses it.
  for (;;) {
    if (accept(p, PVN_KW_SSID)) {
      if (!word(p, settings.ssid, sizeof settings.ssid, PVN_SSID_MAX))
        return false;
    } else if (accept(p, PVN_KW_KEY)) {
      if (!word(p, settings.key, sizeof settings.key, PVN_KEY_MAX))
        return false;
    } else if (accept(p, PVN_KW_PROTO)) {
      static constexpr token_bit protos[] = {{PVN_KW_WPA, PVN_MANAGE_WPA},
                                             {PVN_KW_RSN, PVN_MANAGE_RSN},
                                             {PVN_KW_RSN256, PVN_MANAGE_RSN256},
                                             {PVN_KW_FT, PVN_MANAGE_FT}};
      if (!bit_group(p, protos, &settings.protos))
        return false;
    } else if (accept(p, PVN_KW_CIPHER)) {
      static constexpr token_bit ciphers[] = {{PVN_KW_TKIP, PVN_MANAGE_TKIP}, {PVN_KW_CCMP, PVN_MANAGE_CCMP}};
      if (!bit_group(p, ciphers, &settings.ciphers))
        return false;
    } else {
      return any;
    }
    any = true;
  }
}

bool command_text(parser &p, struct pvn_command *command) {
  const int token = p.token;
  // The command word is consumed here, so each rule below begins with the word after it as its
  // lookahead.
  advance(p);
  switch (token) {
    case PVN_KW_CONFIGURE:
      command->type = PVN_CMD_CONFIGURE;
      return true;
    case PVN_KW_COMMIT:
      command->type = PVN_CMD_COMMIT;
      return true;
    case PVN_KW_CHECK:
      command->type = PVN_CMD_CHECK;
      return true;
    case PVN_KW_INFO:
      return info(p, command);
    case PVN_KW_SHOW:
      return show(p, command);
    case PVN_KW_TUNE:
      return tune(p, command);
    case PVN_KW_DUMP:
      return dump(p, command);
    case PVN_KW_ADD:
      return add(p, command);
    case PVN_KW_REMOVE:
      return remove_command(p, command);
    case PVN_KW_TAP: {
      command->type = PVN_CMD_TAP;
      auto &tap = command->u.tap;
      return node_port(p, &tap.node, &tap.port) && interface_name(p, tap.ifname);
    }
    case PVN_KW_DIVERT:
      command->type = PVN_CMD_DIVERT;
      return device(p, &command->u.divert.ifindex) && interface_name(p, command->u.divert.ifname);
    case PVN_KW_LISTEN:
      command->type = PVN_CMD_LISTEN;
      // The object is optional: without a DEV or NODE token it keeps its cleared 0 and the command
      // is still accepted.
      if (p.token == PVN_TOK_DEV || p.token == PVN_TOK_NODE) {
        command->u.listen.object = p.value.number;  // a device keeps bit 31
        advance(p);
      }
      return true;
    case PVN_KW_MANAGE:
      return manage(p, command);
    default:
      return false;
  }
}

}  // namespace

// The caller must pass a cleared command: optional fields are left alone when their words are
// missing, and links hands u.node.links to realloc. On any result but PVN_PARSE_ACCEPTED the
// command may be partly filled and may own a link array, so it still has to be released.
int pvn_parse(struct pvn_lexer *lexer, struct pvn_command *command) {
  parser p{lexer, PVN_TOK_END, {}, false};
  // Loads the first lookahead; no rule works before this, as the END in the initialiser is only a
  // placeholder.
  advance(p);
  // The rules stop at the last word they know, so the end test is what refuses extra words, as in
  // "commit now".
  const bool ok = command_text(p, command) && finished(p);
  // Tested before ok, because a failed allocation also makes ok false and would be reported as a
  // syntax error.
  if (p.nomem)
    return PVN_PARSE_NOMEM;
  return ok ? PVN_PARSE_ACCEPTED : PVN_PARSE_SYNTAX;
}

int pvn_parse_command(int count, char **words, struct pvn_command *command) {
  memset(command, 0, sizeof *command);
  struct pvn_lexer lexer;
  // Skips words[0], the program name. With a count of 1 or less the lexer gets no words and the
  // parse fails as a syntax error.
  pvn_lexer_init(count > 1 ? count - 1 : 0, count > 1 ? words + 1 : words, &lexer);
  if (pvn_parse(&lexer, command) != PVN_PARSE_ACCEPTED) {
    // Frees the links of a route that failed halfway, so after -1 the caller has nothing to
    // release.
    pvn_command_release(command);
    return -1;
  }
  return 0;
}

void pvn_command_release(struct pvn_command *command) {
  // The type guards the free: links are allocated for PVN_CMD_ADD_NODE only.
  if (command == nullptr || command->type != PVN_CMD_ADD_NODE)
    return;
  free(command->u.node.links);
  // With a null pointer and a zero count a second release does nothing, since free accepts null.
  command->u.node.links = nullptr;
  command->u.node.num_links = 0;
}
