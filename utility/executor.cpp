/*
 * Runs one parsed pvn command and prints its answer on standard output. pvn_execute opens a client
 * on the daemon, passes it with the command to the switch in pvn_execute_case, and frees it again.
 * A case calls a pvnc_ request itself or goes through a helper, and the tuning helpers read the
 * current record, change a part and send the whole back, so that settings the command doesn't name
 * survive. The XDP map cases read a map by its path, and pvn_info probes a driver without any
 * client. Failure travels up as -1 with the reason in errno, so cleanup steps must not disturb
 * errno.
 */
#include "utility/executor.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/drivers/drv.h"
#include "text.h"
#include "utility/format.h"
#include "utility/ipfw_print.h"
#include "utility/mib_print.h"
#include "utility/portvanec.h"
#include "utility/printers.h"
#include "xdp/kprog.h"
#include "xdp/xdp_flow.h"

// Prints the refusal first and sets errno last, since a stdio call may change errno.
int pvn_not_available(const char *what) {
  fprintf(stderr, "%s is not available in this version of pvn\n", what);
  errno = EOPNOTSUPP;
  return -1;
}

namespace {

// What a command needs that this build lacks, or NULL when it can run.
const char *pvn_missing(u32) { return nullptr; }

void print_modules(u32 mask) {
  char names[LOG_MODULE_NAMES_SIZE];
  size_t length = log_module_names(mask, ' ', names, sizeof names);
  // The returned length may exceed what the buffer holds, so the precision is capped at one less
  // than its size: for a buffer of 64 bytes, a length of 80 prints 63 characters.
  printf("%.*s\n", static_cast<int>(length < sizeof names ? length : sizeof names - 1), names);
}

int show_log(struct pvnc_client *client) {
  struct log_config config;
  if (pvnc_get_log(client, &config) < 0)
    return -1;
  const u8 *m = config.trace_mac;
  printf("Log level: %d\n", config.level);
  printf("Log modules: ");
  print_modules(config.modules);
  printf("Log trace: %02x:%02x:%02x:%02x:%02x:%02x\n", m[0], m[1], m[2], m[3], m[4], m[5]);
  return 0;
}

// Changes either the modules or the level and trace address, never both, in a copy of the daemon's
// current settings, then writes the whole copy back.
int tune_log(struct pvnc_client *client, const struct pvn_command *command) {
  struct log_config config;
  if (pvnc_get_log(client, &config) < 0)
    return -1;
  const auto &log = command->u.log;
  // The module test has to come first: a module command also carries level -1 and would otherwise
  // be taken for a trace command.
  if (log.modules_set == 0 && log.modules_mask == 0) {
    if (log.level < 0) {
      // A trace command sets the address and raises the level to trace in the same update. A plain
      // level command below leaves the stored address as it was.
      memcpy(config.trace_mac, log.trace_mac, sizeof config.trace_mac);
      config.level = LOG_LEVEL_TRACE;
    } else {
      config.level = log.level;
    }
  } else {
    // Bits outside the mask keep their state. With modules 0x0b, mask 0x06 and set 0x04, clearing
    // gives 0x09 and the result is 0x0d.
    config.modules = (config.modules & ~log.modules_mask) | log.modules_set;
  }
  return pvnc_set_log(client, &config);
}

// Prints the pool's totals, then one line for each allocation site. The site array is only
// borrowed from the client call and is not freed here.
int show_memory(struct pvnc_client *client, const struct pvn_command *command) {
  struct mempool_mib pool;
  const struct mempool_site *sites;
  int count = pvnc_get_mempool(client, command->u.name.name, &pool, &sites);
  if (count < 0)
    return -1;
  pvn_print_mempool(&pool);
  for (int i = 0; i < count; ++i) {
    const struct mempool_site &site = sites[i];
    if (i == 0)
      printf("\n");
    // The precision bounds the file name by its field, which therefore need not end in a NUL. The
    // last column is what is still held: 120 allocations and 100 releases print 20.
    printf("%.*s:%zu:  +%zu  -%zu   %zu\n", static_cast<int>(sizeof site.file), site.file,
           static_cast<size_t>(site.line), static_cast<size_t>(site.memAllocCount),
           static_cast<size_t>(site.memReleaseCount), static_cast<size_t>(site.memAllocCount - site.memReleaseCount));
  }
  return 0;
}

// Print every record of a dump, each followed by an empty line.
template <typename T>
int print_all(int count, const T *records, void (*print)(const T *)) {
  // A negative count is the dump request's own failure, passed through with its errno untouched. A
  // count of 0 prints nothing and succeeds.
  if (count < 0)
    return -1;
  for (int i = 0; i < count; ++i) {
    print(&records[i]);
    printf("\n");
  }
  return 0;
}

// The PHY record is sent back whole, so it is read first; only the three channel fields differ
// from what the device reported.
int tune_channel(struct pvnc_client *client, const struct pvn_command *command) {
  const auto &ref = command->u.device_ref;
  struct dot11_phy_mib phy;
  if (pvnc_get_device_phy(client, ref.ifindex, &phy) < 0)
    return -1;
  phy.channel = static_cast<u8>(ref.channel);
  phy.ht_primary_channel = static_cast<u8>(ref.channel);
  // Cleared so that a secondary channel chosen for the old primary does not stay beside the new
  // one.
  phy.ht_secondary_channel = 0;
  return pvnc_tune_phy(client, ref.ifindex, &phy);
}

// The route's own ports first, then the links between member nodes.
int show_chain(struct pvnc_client *client, u32 node) {
  const struct pvnd_chain_link *links;
  int count = pvnc_get_chain(client, node, &links);
  if (count < 0)
    return -1;
  for (int i = 0; i < count; ++i) {
    const struct pvnd_chain_link &link = links[i];
    const u32 a = link.node_a.get(), b = link.node_b.get();
    // Index 0 stands for the route itself. A link from node 0 port 2 to node 5 port 1 prints "[2]
    // <-> node5:1", and the same link stored the other way round prints the same text.
    if (a == 0)
      printf("[%u] <-> node%zu:%u\n", link.port_a, static_cast<size_t>(b), link.port_b);
    else if (b == 0)
      printf("[%u] <-> node%zu:%u\n", link.port_b, static_cast<size_t>(a), link.port_a);
  }
  // This pass takes exactly the links that the first one skipped, so each link is printed once.
  for (int i = 0; i < count; ++i) {
    const struct pvnd_chain_link &link = links[i];
    const u32 a = link.node_a.get(), b = link.node_b.get();
    if (a != 0 && b != 0)
      printf("node%zu:%u <-> node%zu:%u\n", static_cast<size_t>(a), link.port_a, static_cast<size_t>(b), link.port_b);
  }
  return 0;
}

// Whether a record was filled: its MAC address or BSSID is not all zero.
bool mib_present(const void *record) {
  static const u8 zero[6] = {};
  // Only the first six bytes are compared, so a record passed here must begin with its address.
  return memcmp(record, zero, sizeof zero) != 0;
}

// Both records are needed: if either request fails, nothing is printed.
int show_device_phy(struct pvnc_client *client, u32 ifindex) {
  struct dot11_phy_mib phy;
  struct dot11_lmac_mib lmac;
  if (pvnc_get_device_phy(client, ifindex, &phy) < 0 || pvnc_get_device_lmac(client, ifindex, &lmac) < 0)
    return -1;
  pvn_print_mib(&phy, &lmac, nullptr, nullptr, nullptr);
  return 0;
}

// A radio node has PHY and LMAC records, a service or station node an HMAC
// record; the node's kind decides which requests succeed.
int show_node_mac(struct pvnc_client *client, u32 index) {
  struct pvnd_node_mib node;
  // The node record itself is not used. The request makes an unknown index fail here, because
  // failures of the three requests below are tolerated.
  if (pvnc_get_node(client, index, &node) < 0)
    return -1;
  struct dot11_phy_mib phy = {};
  struct dot11_lmac_mib lmac = {};
  struct dot11_hmac_mib hmac = {};
  // A failed request may have written part of the record. Zeroing it makes mib_present report it
  // as absent; the same holds for the two below.
  if (pvnc_get_phy(client, index, &phy) < 0)
    memset(&phy, 0, sizeof phy);
  if (pvnc_get_lmac(client, index, &lmac) < 0)
    memset(&lmac, 0, sizeof lmac);
  if (pvnc_get_hmac(client, index, &hmac) < 0)
    memset(&hmac, 0, sizeof hmac);
  pvn_print_mib(mib_present(&phy) ? &phy : nullptr, mib_present(&lmac) ? &lmac : nullptr,
                mib_present(&hmac) ? &hmac : nullptr, nullptr, nullptr);
  return 0;
}

// A station of the low MAC, else one of the high MAC.
int show_flow_mac(struct pvnc_client *client, const struct pvn_command *command) {
  const auto &nf = command->u.node_flow;
  struct dot11_lsta_mib lsta;
  // Any failure here, not just a missing station, leads to the second request, and the errno that
  // the caller sees is then the second one's.
  if (pvnc_get_lsta(client, nf.node, &nf.fid, &lsta) == 0) {
    pvn_print_mib(nullptr, nullptr, nullptr, &lsta, nullptr);
    return 0;
  }
  struct dot11_hsta_mib hsta;
  if (pvnc_get_hsta(client, nf.node, &nf.fid, &hsta) < 0)
    return -1;
  pvn_print_mib(nullptr, nullptr, nullptr, nullptr, &hsta);
  return 0;
}

int show_limits(struct pvnc_client *client, const struct pvn_command *command) {
  const auto &nf = command->u.node_flow;
  // Element 0 is the input direction and element 1 the output, matching PVN_DIRECTION_IN and
  // PVN_DIRECTION_OUT, which tune_limit uses as indexes.
  struct pvnd_quota quota[2];
  if (pvnc_get_quota(client, nf.node, &nf.fid, quota) < 0)
    return -1;
  pvn_print_limits(&quota[0], "Input");
  pvn_print_limits(&quota[1], "Output");
  return 0;
}

int tune_flow(struct pvnc_client *client, const struct pvn_command *command) {
  const auto &ref = command->u.flow_ref;
  struct pvnd_flow_mib flow;
  if (pvnc_get_flow(client, &ref.fid, &flow) < 0)
    return -1;
  // The record keeps its flags in wire order, so they are changed in host order between get and
  // set.
  u16 flags = flow.flags.get();
  if (ref.selector == PVN_FLOW_SELECT_RESEQUENCE) {
    flags = static_cast<u16>(ref.value ? flags | PVND_FLOW_RESEQUENCE : flags & ~PVND_FLOW_RESEQUENCE);
  } else if (ref.selector == PVN_FLOW_SELECT_ISOLATION) {
    // The whole isolation field is cleared before the new setting goes in: a value of 1 stores 2
    // shifted by six, 0x80, and a value of 0 leaves the field zero.
    flags = static_cast<u16>((flags & ~PVND_FLOW_ISOLATION_MASK) | (ref.value ? 2u << 6 : 0u));
  } else {
    // An unknown selector fails before anything is sent, so the flow stays as it was.
    errno = EINVAL;
    return -1;
  }
  flow.flags.set(flags);
  return pvnc_tune_flow(client, &flow);
}

int tune_limit(struct pvnc_client *client, const struct pvn_command *command) {
  const auto &nf = command->u.node_flow;
  // The direction indexes a two-element array below, so anything above 1 is refused first.
  if (nf.limit.direction > PVN_DIRECTION_OUT) {
    errno = EINVAL;
    return -1;
  }
  struct pvnd_quota quota[2];
  if (pvnc_get_quota(client, nf.node, &nf.fid, quota) < 0)
    return -1;
  // A reference into the array, so the change reaches the quotas installed below. A rate command
  // for direction 1 alters quota[1].rate alone; the other direction and the other limits go back
  // as they were read.
  struct pvnd_quota &half = quota[nf.limit.direction];
  if (command->type == PVN_CMD_TUNE_FLOW_RATE)
    half.rate.set(nf.limit.value);
  else if (command->type == PVN_CMD_TUNE_FLOW_BURST)
    half.burst.set(nf.limit.value);
  else
    half.volume.set(nf.limit.value);
  return pvnc_install_quota(client, nf.node, &nf.fid, quota);
}

int show_rules(struct pvnc_client *client, const struct pvn_command *command) {
  const auto &nf = command->u.node_flow;
  const struct ipfw_rulespec *rules;
  int count = pvnc_get_rules(client, nf.node, &nf.fid, &rules);
  if (count < 0)
    return -1;
  for (int i = 0; i < count; ++i) {
    char line[512];
    printf("%s\n", ipfw_rule_format(&rules[i], line, sizeof line));
  }
  return 0;
}

// The installed rules with the command's rule appended.
int add_rule(struct pvnc_client *client, const struct pvn_command *command) {
  const auto &nf = command->u.node_flow;
  const struct ipfw_rulespec *rules;
  int count = pvnc_get_rules(client, nf.node, &nf.fid, &rules);
  if (count < 0)
    return -1;
  // Installing sends the complete list, so the new one needs room for one more: with 3 rules
  // present, 4 are allocated and the new rule goes in at index 3, after the existing ones.
  const size_t size = (static_cast<size_t>(count) + 1) * sizeof(struct ipfw_rulespec);
  auto *all = static_cast<struct ipfw_rulespec *>(malloc(size));
  if (!all) {
    errno = ENOMEM;
    return -1;
  }
  // With no rules the pointer may not be usable, and memcpy requires valid pointers even for a
  // length of 0.
  if (count)
    memcpy(all, rules, static_cast<size_t>(count) * sizeof *all);
  all[count] = nf.rule;
  int result = pvnc_install_rules(client, nf.node, &nf.fid, all, static_cast<u32>(count) + 1);
  // Kept across free, so that the caller sees the errno of the install request.
  int error = errno;
  free(all);
  errno = error;
  return result;
}

int show_url(struct pvnc_client *client, const struct pvn_command *command) {
  const auto &nf = command->u.node_flow;
  const char *url = pvnc_get_url(client, nf.node, &nf.fid);
  if (!url)
    return -1;
  printf("%s\n", url);
  return 0;
}

// Close a descriptor and return -1 with the errno that the failing step set.
int close_failed(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
  return -1;
}

// The kernel writes a map's whole key and value, so both sizes are checked
// before any element is read into the fixed buffers here: an XDP flow map
// has 12-byte keys (or 6-byte ones, which show accepts) and 76-byte values.
bool xdp_map_fits(const struct kprog_map_info &info, u32 key_size) {
  return info.key_size == key_size && info.value_size == sizeof(struct xdp_flow);
}

int show_xdp_entry(const struct pvn_command *command) {
  const auto &entry = command->u.map_entry;
  struct kprog_map_info info;
  int fd = pvn_map_open(entry.path, &info);
  if (fd < 0)
    return -1;
  // The length given in the command must be one of the two known ones and also equal the map's own
  // key size, so a 6-byte key is refused on a map with 12-byte keys.
  if (info.type != KPROG_MAP_HASH || (entry.key_length != 12 && entry.key_length != 6) ||
      !xdp_map_fits(info, entry.key_length)) {
    errno = EINVAL;
    return close_failed(fd);
  }
  u8 value[sizeof(struct xdp_flow)];
  if (pvn_map_lookup(fd, entry.key, value) < 0)
    return close_failed(fd);
  if (entry.key_length == 12)
    pvn_print_xdp_key(entry.key, value);
  close(fd);
  return 0;
}

int dump_xdp(const struct pvn_command *command) {
  struct kprog_map_info info;
  int fd = pvn_map_open(command->u.map.path, &info);
  if (fd < 0)
    return -1;
  if (!xdp_map_fits(info, XDP_FLOW_KEY_SIZE)) {
    errno = EINVAL;
    return close_failed(fd);
  }
  u8 key[XDP_FLOW_KEY_SIZE], next[XDP_FLOW_KEY_SIZE];
  u8 value[sizeof(struct xdp_flow)];
  // The walk starts at the first key; a map has at most max_entries keys,
  // which bounds it while entries come and go.
  const u8 *previous = nullptr;
  // The extra pass lets a full map reach its end: with 256 entries, pass 257 finds no next key.
  // The sum is made in 64 bits so that the largest max_entries cannot wrap to 0.
  for (u64 n = 0; n < static_cast<u64>(info.max_entries) + 1; n++) {
    if (pvn_map_next_key(fd, previous, next) < 0)
      break;
    if (pvn_map_lookup(fd, next, value) < 0)
      return close_failed(fd);
    pvn_print_xdp_key(next, value);
    // The key is copied because the following call reads the previous key while it writes the new
    // one to next.
    memcpy(key, next, sizeof key);
    previous = key;
  }
  close(fd);
  return 0;
}

// Returns 0 or -1. The info, tap, divert, listen and manage commands have no case here and end in
// the default.
int pvn_execute_case(struct pvnc_client *client, const struct pvn_command *command) {
  const auto &u = command->u;
  switch (command->type) {
  case PVN_CMD_CONFIGURE:
    return pvnc_hold(client);
  case PVN_CMD_COMMIT:
    return pvnc_release(client);
  case PVN_CMD_CHECK:
    return pvnc_sync(client);
  case PVN_CMD_SHOW_MODULES:
    print_modules(LOG_MODULES_ALL);
    return 0;
  case PVN_CMD_SHOW_LOG:
    return show_log(client);
  case PVN_CMD_TUNE_LOG:
    return tune_log(client, command);
  case PVN_CMD_SHOW_MEMORY:
    return show_memory(client, command);
  case PVN_CMD_DUMP_MEMORY: {
    const struct mempool_mib *pools = nullptr;
    // The count is fetched in a statement of its own: as a nested argument of print_all, the call
    // might run after pools had already been read.
    int count = pvnc_dump_mempools(client, &pools);
    return print_all(count, pools, pvn_print_mempool);
  }

  case PVN_CMD_ADD_DEVICE: {
    // The command is const, so the request works on a copy, and the index printed below is read
    // from that copy after the call.
    struct pvnd_dev_mib device = u.device.mib;
    if (pvnc_add_device(client, &device) < 0)
      return -1;
    printf("dev%u\n", device.ifindex.get());
    return 0;
  }
  case PVN_CMD_REMOVE_DEVICE: {
    // The call needs a record to fill, but a removal prints nothing, so its contents are dropped.
    struct pvnd_dev_mib device;
    return pvnc_remove_device(client, u.device.mib.ifindex.get(), &device);
  }
  case PVN_CMD_SHOW_DEVICE: {
    struct pvnd_dev_mib device;
    if (pvnc_get_device(client, u.device.mib.ifindex.get(), &device) < 0)
      return -1;
    pvn_print_device(&device);
    return 0;
  }
  case PVN_CMD_DUMP_DEVICES: {
    const struct pvnd_dev_mib *devices = nullptr;
    int count = pvnc_dump_devices(client, &devices);
    return print_all(count, devices, pvn_print_device);
  }

  case PVN_CMD_ADD_SOCKET: {
    struct pvnd_sock_mib socket = u.socket.mib;
    if (pvnc_add_socket(client, &socket) < 0)
      return -1;
    char text[54];
    printf("%s\n", sockaddr_format(&socket.addr.sa, 0, text, sizeof text));
    return 0;
  }
  case PVN_CMD_REMOVE_SOCKET: {
    struct pvnd_sock_mib socket;
    return pvnc_remove_socket(client, &u.socket.mib.addr.sa, &socket);
  }
  case PVN_CMD_SHOW_SOCKET: {
    struct pvnd_sock_mib socket;
    if (pvnc_get_socket(client, &u.socket.mib.addr.sa, &socket) < 0)
      return -1;
    pvn_print_socket(&socket);
    return 0;
  }
  case PVN_CMD_DUMP_SOCKETS: {
    const struct pvnd_sock_mib *sockets = nullptr;
    int count = pvnc_dump_sockets(client, &sockets);
    return print_all(count, sockets, pvn_print_socket);
  }

  case PVN_CMD_ADD_NODE: {
    // Only the record is copied. The links remain the command's, to be freed by
    // pvn_command_release.
    struct pvnd_node_mib node = u.node.mib;
    if (pvnc_add_node(client, &node, u.node.links, u.node.num_links) < 0)
      return -1;
    printf("node%zu\n", static_cast<size_t>(node.index.get()));
    return 0;
  }
  case PVN_CMD_REMOVE_NODE: {
    struct pvnd_node_mib node;
    return pvnc_remove_node(client, u.node.mib.index.get(), &node);
  }
  case PVN_CMD_SHOW_NODE: {
    struct pvnd_node_mib node;
    if (pvnc_get_node(client, u.node.mib.index.get(), &node) < 0)
      return -1;
    pvn_print_node(&node);
    return 0;
  }
  case PVN_CMD_DUMP_NODES: {
    const struct pvnd_node_mib *nodes = nullptr;
    int count = pvnc_dump_nodes(client, &nodes);
    return print_all(count, nodes, pvn_print_node);
  }

  case PVN_CMD_ADD_FLOW: {
    struct pvnd_flow_mib flow = u.flow.mib;
    if (pvnc_add_flow(client, &flow) < 0)
      return -1;
    printf(PVND_FID_FMT "\n", PVND_FID_ARGS(flow.fid));
    return 0;
  }
  case PVN_CMD_REMOVE_FLOW: {
    struct pvnd_flow_mib flow;
    return pvnc_remove_flow(client, &u.flow.mib.fid, &flow);
  }
  case PVN_CMD_SHOW_FLOW: {
    struct pvnd_flow_mib flow;
    if (pvnc_get_flow(client, &u.flow.mib.fid, &flow) < 0)
      return -1;
    pvn_print_flow(&flow);
    return 0;
  }
  case PVN_CMD_DUMP_FLOWS: {
    const struct pvnd_flow_mib *flows = nullptr;
    int count = pvnc_dump_flows(client, &flows);
    return print_all(count, flows, pvn_print_flow);
  }

  case PVN_CMD_SHOW_DEVICE_INET:
  case PVN_CMD_SHOW_DEVICE_INET6: {
    // One request fills both records; the command type only chooses which of them is printed.
    struct inet_stats ipv4, ipv6;
    if (pvnc_get_inet(client, u.device_ref.ifindex, nullptr, &ipv4, &ipv6) < 0)
      return -1;
    pvn_show_ipstats(command->type == PVN_CMD_SHOW_DEVICE_INET ? &ipv4 : &ipv6);
    return 0;
  }
  case PVN_CMD_SHOW_DEVICE_PHY:
    return show_device_phy(client, u.device_ref.ifindex);
  case PVN_CMD_TUNE_DEVICE_CHANNEL:
    return tune_channel(client, command);
  case PVN_CMD_SHOW_NODE_MAC:
    return show_node_mac(client, u.node.mib.index.get());

  case PVN_CMD_SHOW_NODE_CHAIN:
    return show_chain(client, u.node.mib.index.get());
  case PVN_CMD_SHOW_NODE_REDIRECT: {
    struct tcpip_mib tcpip;
    if (pvnc_get_tcpip(client, u.node.mib.index.get(), &tcpip) < 0)
      return -1;
    pvn_print_tcpip(&tcpip);
    return 0;
  }

  case PVN_CMD_SHOW_XDP_ENTRY:
    return show_xdp_entry(command);
  case PVN_CMD_DUMP_XDP:
    return dump_xdp(command);
  case PVN_CMD_SHOW_FLOW_MAC:
    return show_flow_mac(client, command);
  case PVN_CMD_SHOW_FLOW_LIMITS:
    return show_limits(client, command);
  case PVN_CMD_TUNE_FLOW:
    return tune_flow(client, command);
  case PVN_CMD_TUNE_FLOW_RATE:
  case PVN_CMD_TUNE_FLOW_BURST:
  case PVN_CMD_TUNE_FLOW_VOLUME:
    return tune_limit(client, command);
  case PVN_CMD_SHOW_FLOW_RULES:
    return show_rules(client, command);
  case PVN_CMD_ADD_FLOW_RULE:
    return add_rule(client, command);
  case PVN_CMD_CLEAR_FLOW_RULES:
    // Clearing is an install of an empty list: no array and a count of 0.
    return pvnc_install_rules(client, u.node_flow.node, &u.node_flow.fid, nullptr, 0);
  case PVN_CMD_SHOW_FLOW_URL:
    return show_url(client, command);
  case PVN_CMD_TUNE_FLOW_URL:
    return pvnc_install_url(client, u.node_flow.node, &u.node_flow.fid, u.node_flow.url);

  default:
    return -1;  // errno is EOPNOTSUPP
  }
}

}  // namespace

int pvn_execute(const char *path, const struct pvn_command *command) {
  if (const char *missing = pvn_missing(command->type))
    return pvn_not_available(missing);
  struct pvnc_client *client = pvnc_new(path, nullptr, nullptr, nullptr);
  if (!client)
    return -1;
  // Set in advance for the default case, which returns -1 without touching errno. It has to follow
  // pvnc_new, which may change errno itself.
  errno = EOPNOTSUPP;
  int result = pvn_execute_case(client, command);
  // Freeing the client may change errno, so the command's own value is kept and put back.
  int error = errno;
  pvnc_free(client);
  errno = error;
  return result;
}

// Tries the backends in table order and uses the first that opens. If none does, errno is
// EOPNOTSUPP unless a backend has set another value. Either output may be null when the caller
// doesn't want it.
int pvn_probe_driver(u32 ifindex, int band, struct dot11_phy_mib *phy, struct dot11_lmac_mib *lmac) {
  errno = EOPNOTSUPP;
  struct pvnd_drv *drv = nullptr;
  for (pvnd_drv_open_fn open : pvnd_drv_backends)
    if ((drv = open(ifindex, band)) != nullptr)
      break;
  if (!drv)
    return -1;
  if (phy)
    *phy = drv->phy;
  if (lmac)
    *lmac = drv->lmac;
  // The records were copied out above because drv must not be read after this.
  drv->ops.destroy(drv);
  return 0;
}

int pvn_info(const struct pvn_command *command) {
  if (command->u.info.ifindex == 0) {
    // An interface that does not exist is reported as ENODEV here, before any backend is asked to
    // open index 0.
    errno = ENODEV;
    return -1;
  }
  struct dot11_phy_mib phy;
  struct dot11_lmac_mib lmac;
  if (pvn_probe_driver(command->u.info.ifindex, command->u.info.band, &phy, &lmac) < 0)
    return -1;
  pvn_print_mib(&phy, &lmac, nullptr, nullptr, nullptr);
  return 0;
}
