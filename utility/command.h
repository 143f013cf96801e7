// The command record of pvn: what one parsed command asks for. Its type
// selects the executor's case (or listen, tap, divert and manage); the
// argument union holds the fields of that type. Numbers of the record's own
// fields are in host order; the MIB records inside it are kept as they
// travel, big-endian.
#pragma once

#include "basetypes.h"
#include "daemon/catalogue/ctlmsg.h"
#include "daemon/catalogue/policy_records.h"

enum pvn_command_type : u32 {
  PVN_CMD_CONFIGURE = 0,
  PVN_CMD_COMMIT = 1,
  PVN_CMD_CHECK = 2,
  PVN_CMD_INFO = 3,
  PVN_CMD_SHOW_MODULES = 4,
  PVN_CMD_SHOW_LOG = 5,
  PVN_CMD_TUNE_LOG = 6,
  PVN_CMD_SHOW_MEMORY = 7,
  PVN_CMD_DUMP_MEMORY = 8,
  PVN_CMD_ADD_DEVICE = 9,
  PVN_CMD_REMOVE_DEVICE = 10,
  PVN_CMD_SHOW_DEVICE = 11,
  PVN_CMD_DUMP_DEVICES = 12,
  PVN_CMD_ADD_SOCKET = 13,
  PVN_CMD_REMOVE_SOCKET = 14,
  PVN_CMD_SHOW_SOCKET = 15,
  PVN_CMD_DUMP_SOCKETS = 16,
  PVN_CMD_ADD_NODE = 17,
  PVN_CMD_REMOVE_NODE = 18,
  PVN_CMD_SHOW_NODE = 19,
  PVN_CMD_DUMP_NODES = 20,
  PVN_CMD_ADD_FLOW = 21,
  PVN_CMD_REMOVE_FLOW = 22,
  PVN_CMD_SHOW_FLOW = 23,
  PVN_CMD_DUMP_FLOWS = 24,
  PVN_CMD_SHOW_XDP_ENTRY = 25,
  PVN_CMD_DUMP_XDP = 26,
  PVN_CMD_SHOW_DEVICE_INET = 27,
  PVN_CMD_SHOW_DEVICE_INET6 = 28,
  PVN_CMD_SHOW_DEVICE_PHY = 29,
  PVN_CMD_TUNE_DEVICE_CHANNEL = 30,
  PVN_CMD_SHOW_NODE_MAC = 31,
  PVN_CMD_SHOW_NODE_CHAIN = 32,
  PVN_CMD_SHOW_NODE_REDIRECT = 33,
  PVN_CMD_SHOW_FLOW_MAC = 34,
  PVN_CMD_SHOW_FLOW_LIMITS = 35,
  PVN_CMD_TUNE_FLOW = 36,
  PVN_CMD_TUNE_FLOW_RATE = 37,
  PVN_CMD_TUNE_FLOW_BURST = 38,
  PVN_CMD_TUNE_FLOW_VOLUME = 39,
  PVN_CMD_SHOW_FLOW_RULES = 40,
  PVN_CMD_ADD_FLOW_RULE = 41,
  PVN_CMD_CLEAR_FLOW_RULES = 42,
  PVN_CMD_SHOW_FLOW_URL = 43,
  PVN_CMD_TUNE_FLOW_URL = 44,
  PVN_CMD_TAP = 45,
  PVN_CMD_DIVERT = 46,
  PVN_CMD_LISTEN = 47,
  PVN_CMD_MANAGE = 48,
};
constexpr u32 PVN_COMMAND_TYPES = 49;

// Selectors of PVN_CMD_TUNE_FLOW.
constexpr u32 PVN_FLOW_SELECT_RESEQUENCE = 0;
constexpr u32 PVN_FLOW_SELECT_ISOLATION = 1;

// Directions of the limit commands.
constexpr u32 PVN_DIRECTION_IN = 0;
constexpr u32 PVN_DIRECTION_OUT = 1;

// Bits of the manage settings.
constexpr u32 PVN_MANAGE_WPA = 0x01;
constexpr u32 PVN_MANAGE_RSN = 0x02;
constexpr u32 PVN_MANAGE_RSN256 = 0x04;
constexpr u32 PVN_MANAGE_FT = 0x08;
constexpr u32 PVN_MANAGE_TKIP = 0x10;
constexpr u32 PVN_MANAGE_CCMP = 0x20;

// Longest SSID and key of manage; a 64-character key fills its field
// without a NUL.
constexpr u32 PVN_SSID_MAX = 32;
constexpr u32 PVN_KEY_MAX = 64;

// Length of the texts of the name, path and url fields, NUL included.
constexpr u32 PVN_TEXT_SIZE = 256;
// Interface names of tap and divert, NUL included.
constexpr u32 PVN_IFNAME_SIZE = 16;

struct pvn_command {
  u32 type;  // enum pvn_command_type
  union {
    struct {                       // 6 tune log
      s8 level;                    // requested level, -1 for a module or trace command
      u8 trace_mac[6];
      u32 modules_set;
      u32 modules_mask;            // bits that change; both 0: modules unchanged
    } log;
    struct {                       // 3 info
      u32 ifindex;                 // 0 when the interface does not exist
      s32 band;                    // -1 when not given
    } info;
    struct {                       // 7 show memory
      char name[PVN_TEXT_SIZE];
    } name;
    struct {                       // 9, 10, 11; 10 and 11 use only the interface index
      struct pvnd_dev_mib mib;
    } device;
    struct {                       // 13, 14, 15; 14 and 15 use only the address
      struct pvnd_sock_mib mib;
    } socket;
    struct {                       // 17, 18, 19, 31, 32, 33; all but 17 use only the index
      struct pvnd_node_mib mib;
      struct pvnd_chain_link *links;  // route links, a heap array that the record owns
      u32 num_links;
    } node;
    struct {                       // 21, 22, 23; 22 and 23 use only the flow id
      struct pvnd_flow_mib mib;
    } flow;
    struct {                       // 25 show xdp entry
      u8 key[12];                  // flow id or MAC
      u32 key_length;              // 12 or 6
      char path[PVN_TEXT_SIZE];
    } map_entry;
    struct {                       // 26 dump xdp
      char path[PVN_TEXT_SIZE];
    } map;
    struct {                       // 27, 28, 29, 30
      u32 ifindex;
      u32 channel;                 // 30
    } device_ref;
    struct {                       // 36 tune flow
      struct pvnd_fid fid;
      u32 selector;                // PVN_FLOW_SELECT_*
      u32 value;                   // 0 or 1
    } flow_ref;
    struct {                       // 34, 35, 37 to 44
      u32 node;
      struct pvnd_fid fid;
      union {
        struct {                   // 37, 38, 39
          u32 direction;           // PVN_DIRECTION_*
          u32 value;               // bits per second or bytes
        } limit;
        struct ipfw_rulespec rule; // 41
        char url[PVN_TEXT_SIZE];   // 44
      };
    } node_flow;
    struct {                       // 45 tap
      u32 node;
      u32 port;                    // 0 to 3
      char ifname[PVN_IFNAME_SIZE];
    } tap;
    struct {                       // 46 divert
      u32 ifindex;
      char ifname[PVN_IFNAME_SIZE];
    } divert;
    struct {                       // 47 listen
      u32 object;                  // 0, a node index, or PVND_OBJECT_DEVICE | ifindex
    } listen;
    struct {                       // 48 manage
      u32 node;
      char ssid[PVN_SSID_MAX + 1];
      char key[PVN_KEY_MAX];       // NUL-terminated when shorter than 64
      u32 protos;                  // PVN_MANAGE_WPA ... PVN_MANAGE_FT
      u32 ciphers;                 // PVN_MANAGE_TKIP, PVN_MANAGE_CCMP
    } manage;
  } u;
};

// Frees the chain links of an add-route command and clears them; NULL and
// other commands are left alone.
void pvn_command_release(struct pvn_command *command);
