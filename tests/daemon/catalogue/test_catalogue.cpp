// The control message catalogue: the size rule over every code, message
// initialisation, display names, flow id forms and text, chain links and the
// socket address helpers.
#include "daemon/catalogue/ctlmsg.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The catalogue as the protocol documents it, written out independently of
// the daemon's table: code, name, fixed body size, message offset and width
// of the element count (0: none) and element size.
struct catalogue_row {
  u32 code;
  const char *name;
  // Counts the body bytes after the 8-byte header, the element count included where there is one.
  u32 fixed;
  // Measured from the start of the message, not of the body: Install-Key has its one-byte count at
  // 29, the last byte of the 8 + 22 fixed bytes.
  u32 count_at;
  u32 count_width;
  // Total size is 8 + fixed + count * element. Lists of whole objects use the size of the single
  // object's body, as Devices and New-Device both do with 152.
  u32 element;
};

constexpr catalogue_row catalogue[] = {
    {0, "Status", 0, 0, 0, 0},
    {1, "Get-Mempool", 4, 8, 4, 1},
    {2, "Mempool", 84, 88, 4, 44},
    {3, "Dump-Mempools", 0, 0, 0, 0},
    {4, "Mempools", 4, 8, 4, 80},
    {5, "Get-Fabric", 0, 0, 0, 0},
    {6, "Fabric", 4, 8, 4, 48},
    {7, "Get-XSK", 0, 0, 0, 0},
    {8, "XSK", 4, 8, 4, 60},
    {9, "Add-Device", 152, 0, 0, 0},
    {10, "New-Device", 152, 0, 0, 0},
    {11, "Remove-Device", 4, 0, 0, 0},
    {12, "Delete-Device", 152, 0, 0, 0},
    {13, "Tune-Device", 152, 0, 0, 0},
    {14, "Get-Device", 4, 0, 0, 0},
    {15, "Dump-Devices", 0, 0, 0, 0},
    {16, "Devices", 8, 8, 4, 152},
    {17, "Add-Socket", 80, 0, 0, 0},
    {18, "New-Socket", 80, 0, 0, 0},
    {19, "Remove-Socket", 28, 0, 0, 0},
    {20, "Delete-Socket", 80, 0, 0, 0},
    {21, "Get-Socket", 28, 0, 0, 0},
    {22, "Dump-Sockets", 0, 0, 0, 0},
    {23, "Sockets", 8, 8, 4, 80},
    {24, "Add-Node", 348, 352, 4, 12},
    {25, "New-Node", 344, 0, 0, 0},
    {26, "Remove-Node", 4, 0, 0, 0},
    {27, "Delete-Node", 344, 0, 0, 0},
    {28, "Get-Node", 4, 0, 0, 0},
    {29, "Dump-Nodes", 0, 0, 0, 0},
    {30, "Nodes", 8, 8, 4, 344},
    {31, "Add-Flow", 408, 0, 0, 0},
    {32, "New-Flow", 408, 0, 0, 0},
    {33, "Remove-Flow", 12, 0, 0, 0},
    {34, "Delete-Flow", 408, 0, 0, 0},
    {35, "Tune-Flow", 408, 0, 0, 0},
    {36, "Get-Flow", 12, 0, 0, 0},
    {37, "Dump-Flow", 0, 0, 0, 0},
    {38, "Flows", 8, 8, 4, 408},
    {39, "Get-Groups", 12, 0, 0, 0},
    {40, "Tune-Groups", 16, 20, 4, 6},
    {41, "Groups", 4, 8, 4, 6},
    {42, "Input", 19, 0, 0, 0},
    {43, "Output", 19, 0, 0, 0},
    {44, "Drop", 19, 0, 0, 0},
    {45, "Divert", 6, 0, 0, 0},
    {46, "Receive", 6, 0, 0, 0},
    {47, "Transmit", 6, 0, 0, 0},
    {48, "Get-Chain", 4, 0, 0, 0},
    {49, "Chain", 4, 8, 4, 12},
    {50, "Get-Inet", 4, 0, 0, 0},
    {51, "Tune-Inet", 12, 0, 0, 0},
    {52, "Inet", 232, 0, 0, 0},
    {53, "Get-PHY", 4, 0, 0, 0},
    {54, "Tune-PHY", 140, 0, 0, 0},
    {55, "PHY", 136, 0, 0, 0},
    {56, "Get-LMAC", 4, 0, 0, 0},
    {57, "Tune-LMAC", 480, 0, 0, 0},
    {58, "LMAC", 472, 0, 0, 0},
    {59, "Get-Template", 4, 0, 0, 0},
    {60, "Tune-Template", 8, 12, 4, 1},
    {61, "Template", 4, 8, 4, 1},
    {62, "Get-HMAC", 4, 0, 0, 0},
    {63, "Tune-HMAC", 136, 0, 0, 0},
    {64, "HMAC", 128, 0, 0, 0},
    {65, "Get-IPFW", 4, 0, 0, 0},
    {66, "Tune-IPFW", 24, 0, 0, 0},
    {67, "IPFW", 20, 0, 0, 0},
    {68, "Get-MACSet", 8, 0, 0, 0},
    {69, "Tune-MACSet", 14, 0, 0, 0},
    {70, "MACSet", 4, 8, 4, 6},
    {71, "Get-Hostset", 8, 0, 0, 0},
    {72, "Tune-Hostset", 12, 16, 4, 1},
    {73, "Hostset", 4, 8, 4, 260},
    {74, "Get-Tracking", 4, 0, 0, 0},
    {75, "Tracking", 4, 8, 4, 100},
    {76, "Get-TCPIP", 4, 0, 0, 0},
    {77, "TCPIP", 128, 0, 0, 0},
    {78, "Get-LSTA", 16, 0, 0, 0},
    {79, "Tune-LSTA", 448, 0, 0, 0},
    {80, "LSTA", 432, 0, 0, 0},
    {81, "Get-HSTA", 16, 0, 0, 0},
    {82, "HSTA", 136, 0, 0, 0},
    {83, "Associate", 92, 0, 0, 0},
    {84, "Disassociate", 18, 0, 0, 0},
    {85, "Install-Key", 22, 29, 1, 1},
    {86, "Activate-Key", 16, 0, 0, 0},
    {87, "Remove-Key", 17, 0, 0, 0},
    {88, "Get-Key-TSC", 17, 0, 0, 0},
    {89, "Key-TSC", 8, 0, 0, 0},
    {90, "Get-Quota", 16, 0, 0, 0},
    {91, "Install-Quota", 40, 0, 0, 0},
    {92, "Quota", 24, 0, 0, 0},
    {93, "Get-ACL", 16, 0, 0, 0},
    {94, "Install-ACL", 20, 24, 4, 80},
    {95, "ACL", 4, 8, 4, 80},
    {96, "Get-Rules", 16, 0, 0, 0},
    {97, "Install-Rules", 20, 24, 4, 528},
    {98, "Rules", 4, 8, 4, 528},
    {99, "Get-URL", 16, 0, 0, 0},
    {100, "Install-URL", 20, 24, 4, 1},
    {101, "URL", 4, 8, 4, 1},
    {102, "Channel-Switch", 4, 0, 0, 0},
    {103, "Associated", 16, 0, 0, 0},
    {104, "Disassociated", 18, 0, 0, 0},
    {105, "MIC-Failure", 16, 0, 0, 0},
    {106, "Quota-Reached", 16, 0, 0, 0},
};
// Adding a code to the daemon without a row here stops the build, so the tests below cannot
// silently skip it.
static_assert(ARRAY_SIZE(catalogue) == PVND_MSG_CODES);

// A message buffer in which every byte but the code and the count is a
// filler, so that a count read from the wrong place shows.
struct message {
  // The alignment allows the cast to portvaned_msg. The room must cover the largest message with
  // three elements, Install-Rules at 28 + 3 * 528 = 1612 bytes.
  alignas(8) u8 bytes[2048];

  message(u32 code, const catalogue_row &row, u32 count) {
    // A count taken from filler would be 0xa5a5a5a5, or 165 for a single byte, and give a size far
    // from the expected one.
    memset(bytes, 0xa5, sizeof bytes);
    be32 c = be32::of(code);
    memcpy(bytes, c.bytes, 4);
    if (row.count_width == 4) {
      be32 n = be32::of(count);
      memcpy(bytes + row.count_at, n.bytes, 4);
    } else if (row.count_width == 1) {
      bytes[row.count_at] = static_cast<u8>(count);
    }
  }
  const portvaned_msg *msg() const { return reinterpret_cast<const portvaned_msg *>(bytes); }
};

// Gives the size the rule computes for a message with this code and count when len bytes are said
// to have arrived. The buffer really holds 64 zeroed bytes whatever len says, so short lengths can
// be tried freely; count_at may be at most 60.
size_t size_of(u32 code, u32 count_at, u32 count, size_t len) {
  alignas(8) u8 bytes[64] = {};
  be32 c = be32::of(code);
  memcpy(bytes, c.bytes, 4);
  be32 n = be32::of(count);
  memcpy(bytes + count_at, n.bytes, 4);
  return portvaned_msg_size(reinterpret_cast<const portvaned_msg *>(bytes), len);
}

}  // namespace

// Every code: its name, its minimum size, the size with a count of 3 when
// the given length covers the fixed part, the fixed size alone when it does
// not, and that one byte less than the rule's size is a short message.
TEST(Catalogue, SizeRuleOverEveryCode) {
  for (const catalogue_row &row : catalogue) {
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(pvnd_command_name(row.code), row.name);
    EXPECT_EQ(pvnd_msg_fixed_size(row.code), 8 + row.fixed);

    const size_t fixed_size = 8 + row.fixed;
    // For Chain this is 12 + 3 * 12 = 48. Messages without a count have element 0, so their full
    // size equals the fixed size.
    const size_t full_size = fixed_size + 3 * row.element;
    message m(row.code, row, 3);

    // With the fixed part present the count decides; a list message is
    // measured the same whatever follows the fixed part.
    EXPECT_EQ(portvaned_msg_size(m.msg(), fixed_size), full_size);
    EXPECT_EQ(portvaned_msg_size(m.msg(), full_size), full_size);
    EXPECT_EQ(portvaned_msg_size(m.msg(), sizeof m.bytes), full_size);

    // Shorter than the fixed part: the count is not read.
    if (row.fixed > 0) {
      // Install-Key shows why: 29 bytes cover offsets 0 to 28, so the count at offset 29 has not
      // arrived, and the answer is 30 rather than 33.
      EXPECT_EQ(portvaned_msg_size(m.msg(), fixed_size - 1), fixed_size);
    }

    // The dispatcher refuses a message shorter than its size.
    EXPECT_GT(portvaned_msg_size(m.msg(), full_size - 1), full_size - 1);

    // A count of 0 leaves the fixed size.
    message empty(row.code, row, 0);
    EXPECT_EQ(portvaned_msg_size(empty.msg(), sizeof empty.bytes), fixed_size);
  }
}

TEST(Catalogue, KindsAndOperations) {
  // These are the requests whose status word in the header carries an operation; the loop expects
  // false for the other codes.
  const std::vector<u32> with_operation = {PVND_MSG_TUNE_GROUPS, PVND_MSG_TUNE_MACSET, PVND_MSG_TUNE_HOSTSET,
                                           PVND_MSG_INSTALL_ACL, PVND_MSG_INSTALL_RULES};
  // Running two past the last code checks that unknown codes are answered with false too.
  for (u32 code = 0; code < PVND_MSG_CODES + 2; ++code) {
    bool expected = std::find(with_operation.begin(), with_operation.end(), code) != with_operation.end();
    EXPECT_EQ(pvnd_msg_has_operation(code), expected) << code;
  }
  // Requests that carry their setting in the body, not in the status word.
  for (u32 code : {PVND_MSG_TUNE_DEVICE, PVND_MSG_TUNE_FLOW, PVND_MSG_TUNE_IPFW, PVND_MSG_INSTALL_KEY,
                   PVND_MSG_INSTALL_QUOTA, PVND_MSG_INSTALL_URL})
    EXPECT_FALSE(pvnd_msg_has_operation(code)) << code;

  // The table is indexed by message code and kinds is a set of flags. Comparing for equality
  // catches an extra flag as well as a missing one.
  EXPECT_EQ(pvnd_msg_catalogue[PVND_MSG_DELETE_NODE].kinds, PVND_KIND_REPLY | PVND_KIND_NOTIFY);
  EXPECT_EQ(pvnd_msg_catalogue[PVND_MSG_INPUT].kinds, PVND_KIND_PACKET | PVND_KIND_NOTIFY);
  EXPECT_EQ(pvnd_msg_catalogue[PVND_MSG_RECEIVE].kinds, PVND_KIND_PACKET);
  EXPECT_EQ(pvnd_msg_catalogue[PVND_MSG_QUOTA_REACHED].kinds, PVND_KIND_NOTIFY);
}

TEST(Catalogue, SizeRuleEdges) {
  // Unknown codes and Status are 8 bytes.
  for (u32 code : {107u, 1000u, 0xffffffffu})
    EXPECT_EQ(size_of(code, 8, 5, 64), 8u) << code;
  // The 5 at offset 8 is ignored, since Status has no count.
  EXPECT_EQ(size_of(PVND_MSG_STATUS, 8, 5, 64), 8u);

  // Fewer than 4 bytes: the code cannot be read, the message is short.
  for (size_t len = 0; len < 4; ++len)
    EXPECT_GT(size_of(PVND_MSG_RULES, 8, 1, len), len);

  // Devices: below 16 bytes the count field does not count.
  EXPECT_EQ(size_of(PVND_MSG_DEVICES, 8, 7, 15), 16u);
  // One byte more completes the fixed part of 8 + 8 bytes, and the count of 7 now adds 7 * 152 =
  // 1064.
  EXPECT_EQ(size_of(PVND_MSG_DEVICES, 8, 7, 16), 16u + 152 * 7);

  // Install-Key with a 16-byte key; Chain with three links.
  alignas(8) u8 key[64] = {};
  // The code is big-endian and 85 fits in one byte, so setting the last of its four bytes is
  // enough.
  key[3] = PVND_MSG_INSTALL_KEY;
  // Thirty fixed bytes plus the 16 of the key give the 46 expected below.
  key[29] = 16;
  EXPECT_EQ(portvaned_msg_size(reinterpret_cast<const portvaned_msg *>(key), 30), 46u);
  EXPECT_EQ(size_of(PVND_MSG_CHAIN, 8, 3, 12), 48u);

  // Counts from the wire do not wrap the size.
  EXPECT_EQ(size_of(PVND_MSG_INSTALL_RULES, 24, 0x10000000, 28), 28u + 0x10000000ull * 528);
  EXPECT_GT(size_of(PVND_MSG_INSTALL_RULES, 24, 0x10000000, 28), 4096u);
  EXPECT_EQ(size_of(PVND_MSG_RULES, 8, 0xffffffff, 12), 12u + 0xffffffffull * 528);
  // Even with 1-byte elements the sum matters: 12 + 0xffffffff would wrap to 11 in 32 bits, less
  // than the length given.
  EXPECT_EQ(size_of(PVND_MSG_GET_MEMPOOL, 8, 0xffffffff, 12), 12u + 0xffffffffull);
}

TEST(Catalogue, MsgInitClearsHeaderAndFixedBodyOnly) {
  for (const catalogue_row &row : catalogue) {
    SCOPED_TRACE(row.name);
    // Must hold the largest fixed part, 8 + 480 bytes for Tune-LMAC, and one guard byte after it.
    alignas(8) u8 bytes[600];
    memset(bytes, 0x5a, sizeof bytes);
    auto *msg = reinterpret_cast<portvaned_msg *>(bytes);
    // The function returns its argument, so a caller can initialise and use the message in one
    // expression.
    EXPECT_EQ(pvnd_msg_init(msg, row.code), msg);
    EXPECT_EQ(msg->code.get(), row.code);
    // Bytes 0 to 3 hold the code; from 4 on the rest of the header and the whole fixed body must
    // be zero, the element count among them.
    for (u32 i = 4; i < 8 + row.fixed; ++i)
      ASSERT_EQ(bytes[i], 0) << i;
    // The first byte past the fixed part keeps its filler: room for elements is not cleared, and a
    // buffer of just the fixed size is not overrun.
    EXPECT_EQ(bytes[8 + row.fixed], 0x5a);
  }
  alignas(8) u8 bytes[16];
  memset(bytes, 0x5a, sizeof bytes);
  // Code 200 is outside the catalogue, so it has no body size and just the 8 header bytes are
  // written; the ninth byte stays as it was.
  pvnd_msg_init(reinterpret_cast<portvaned_msg *>(bytes), 200);
  const u8 expected[9] = {0, 0, 0, 200, 0, 0, 0, 0, 0x5a};
  EXPECT_EQ(memcmp(bytes, expected, sizeof expected), 0);
}

TEST(Catalogue, DisplayNames) {
  // The position in each list is the numeric value, and the last entry stands one past the known
  // values, so the loops below also reach the fallback name.
  const std::vector<std::string> encaps = {"", "IEEE 802.11", "Radiotap", "Ethernet", "IP", "Unknown encap"};
  const std::vector<std::string> protos = {"Unspec",       "802.11/UDP", "802.3/VXLAN",
                                           "802.3/Geneve", "802.3/GRE",  "Unknown proto"};
  const std::vector<std::string> types = {"Null",   "Radio",    "Service", "Station", "Policer",
                                          "Shaper", "Tunnel",   "Geneve",  "VXLAN",   "GRE",
                                          "PMTU",   "Filter",   "Breakout", "Route",  "Unknown type"};
  const std::vector<std::string> events = {"Input",  "Output", "Drop",   "Divert",
                                           "Update", "Delete", "Private", "Unknown event type"};
  for (u32 i = 0; i < encaps.size(); ++i)
    EXPECT_EQ(pvnd_encap_name(i), encaps[i]);
  for (u32 i = 0; i < protos.size(); ++i)
    EXPECT_EQ(pvnd_proto_name(i), protos[i]);
  for (u32 i = 0; i < types.size(); ++i)
    EXPECT_EQ(pvnd_type_name(i), types[i]);
  for (u32 i = 0; i < events.size(); ++i)
    EXPECT_EQ(pvnd_event_name(i), events[i]);
  EXPECT_STREQ(pvnd_encap_name(0xffffffff), "Unknown encap");
  // The value 256 would become 0 and answer "Null" if the type were cut to 8 bits before the
  // lookup.
  EXPECT_STREQ(pvnd_type_name(256), "Unknown type");
  // Codes run from 0 to 106, so 107 is the first without a name.
  EXPECT_STREQ(pvnd_command_name(107), "Unknown control command");
  EXPECT_STREQ(pvnd_command_name(0xffffffff), "Unknown control command");
}

TEST(Catalogue, FlowIdText) {
  const pvnd_fid fid = {{0x02, 0x04, 0xc0, 0xa8, 0x01, 0x01, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};
  char text[32];
  EXPECT_STREQ(pvnd_fid_format(&fid, text, sizeof text), "0204c0a80101-001122334455");
  // Twelve bytes make 24 hex digits, and the dash after the sixth byte makes 25; the constant
  // leaves out the terminating NUL.
  EXPECT_EQ(strlen(text), PVND_FID_TEXT_LENGTH);

  // The macro pair must give the same text as the function, for use inside a longer format string.
  snprintf(text, sizeof text, "flow " PVND_FID_FMT, PVND_FID_ARGS(fid));
  EXPECT_STREQ(text, "flow 0204c0a80101-001122334455");

  // Zero bytes must keep both digits and bytes from 0x80 up must not grow past two.
  const pvnd_fid high = {{0xff, 0xfe, 0xfd, 0xfc, 0x80, 0x00, 0xff, 0xff, 0xff, 0xff, 0x00, 0x01}};
  EXPECT_STREQ(pvnd_fid_format(&high, text, sizeof text), "fffefdfc8000-ffffffff0001");

  // Cut to the buffer and terminated.
  memset(text, 'x', sizeof text);
  // A size of 6 leaves room for five characters and the NUL at text[5], so text[6] must stay
  // untouched.
  pvnd_fid_format(&fid, text, 6);
  EXPECT_STREQ(text, "0204c");
  EXPECT_EQ(text[6], 'x');
  text[0] = 'y';
  // With size 0 there is no room even for the NUL, so nothing may be written.
  pvnd_fid_format(&fid, text, 0);
  EXPECT_EQ(text[0], 'y');
}

// ---- Flow id forms ----

namespace {

// Bit 0 of the first byte tells a group address from a single station: clear in client (0x00), set
// in group (0x01).
constexpr u8 client[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr u8 group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
constexpr u8 bssid[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};

std::vector<u8> bytes_of(const pvnd_fid &fid) { return {fid.bytes, fid.bytes + 12}; }

// A node with the given port types, an IPv4 or IPv6 peer and index 7.
pvnd_node_mib make_node(std::initializer_list<u16> port_types, int family = AF_INET) {
  // Ports beyond the given list keep type 0 and the peer stays zeroed unless a family is handled
  // below, which is how AF_UNSPEC makes a node without a peer.
  pvnd_node_mib node = {};
  // The index reappears as the trailing 0, 0, 0, 7 in the flow ids of group addresses.
  node.index.set(7);
  memcpy(node.bssid, bssid, 6);
  u32 i = 0;
  for (u16 type : port_types)
    node.ports[i++].type.set(type);
  if (family == AF_INET) {
    node.peer.sin.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.1", &node.peer.sin.sin_addr);
  } else if (family == AF_INET6) {
    node.peer.sin6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::1", &node.peer.sin6.sin6_addr);
  }
  return node;
}

// Hashes the two 6-byte addresses as one 12-byte string, so swapping a and b gives another digest.
std::vector<u8> sha256_of(const u8 *a, const u8 *b) {
  u8 data[12];
  memcpy(data, a, 6);
  memcpy(data + 6, b, 6);
  std::vector<u8> digest(32);
  unsigned int len = 0;
  EVP_Digest(data, sizeof data, digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

// MurmurHash3 x86_32 of an 8-byte input with its 32-bit blocks read
// big-endian, written out from the published algorithm.
u32 murmur3_be8(const u8 *data, u32 seed) {
  auto rotl = [](u32 x, int r) { return (x << r) | (x >> (32 - r)); };
  u32 h = seed;
  for (int i = 0; i < 8; i += 4) {
    // The cast keeps the top byte from being shifted into the sign bit of an int. Big-endian
    // loading makes the result the same on any host.
    u32 k = static_cast<u32>(data[i]) << 24 | data[i + 1] << 16 | data[i + 2] << 8 | data[i + 3];
    k *= 0xcc9e2d51;
    k = rotl(k, 15);
    k *= 0x1b873593;
    h ^= k;
    h = rotl(h, 13);
    h = h * 5 + 0xe6546b64;
  }
  // Mixes in the input length of 8 bytes. Eight is a whole number of 4-byte blocks, so the
  // algorithm's tail step has nothing to do and is left out.
  h ^= 8;
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

const u16 ip_vxlan = pvnd_port_type(PVND_ENCAP_IP, 4, PVND_PROTO_VXLAN);
const u16 ip_gre = pvnd_port_type(PVND_ENCAP_IP, 4, PVND_PROTO_GRE);
// This is an IP port as well, but its protocol is the native tunnel, for which the flow id takes
// the derived form and not the one built from the peer address.
const u16 ip_native = pvnd_port_type(PVND_ENCAP_IP, 4, PVND_PROTO_DOT11_UDP);
const u16 ether = pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0);

}  // namespace

TEST(FlowId, InetForms) {
  pvnd_fid fid;
  const pvnd_node_mib gre = make_node({ether, ip_gre});
  // Protocol 0 leaves the choice to the node's ports. The Ethernet port has no say, so the single
  // GRE port decides.
  ASSERT_EQ(pvnd_flow_fid(&fid, &gre, client, 0), 0);
  EXPECT_EQ(bytes_of(fid), (std::vector<u8>{0x02, 0x04, 0xc0, 0x00, 0x02, 0x01, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
  ASSERT_EQ(pvnd_flow_fid(&fid, &gre, group, 0), 0);
  // For a group address the second half becomes 03 00 and the node index in big-endian; the group
  // address itself does not appear.
  EXPECT_EQ(bytes_of(fid), (std::vector<u8>{0x02, 0x04, 0xc0, 0x00, 0x02, 0x01, 0x03, 0x00, 0, 0, 0, 7}));

  // Two IP ports with different protocols: only a named protocol decides.
  const pvnd_node_mib both = make_node({ip_vxlan, ether, ip_gre});
  // Clearing errno first makes sure that the EINVAL seen afterwards was set by this call.
  errno = 0;
  EXPECT_EQ(pvnd_flow_fid(&fid, &both, client, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(pvnd_flow_fid(&fid, &both, client, PVND_PROTO_VXLAN), 0);
  EXPECT_EQ(fid.bytes[1], PVND_PROTO_VXLAN);
  ASSERT_EQ(pvnd_flow_fid(&fid, &both, client, PVND_PROTO_GRE), 0);
  EXPECT_EQ(fid.bytes[1], PVND_PROTO_GRE);

  // Two ports of the same protocol agree.
  const pvnd_node_mib twice = make_node({ip_vxlan, ip_vxlan});
  EXPECT_EQ(pvnd_flow_fid(&fid, &twice, client, 0), 0);

  // A tunnel protocol without an IP peer has no flow id.
  const pvnd_node_mib nopeer = make_node({ip_gre}, AF_UNSPEC);
  errno = 0;
  EXPECT_EQ(pvnd_flow_fid(&fid, &nopeer, client, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(FlowId, Inet6Form) {
  const pvnd_node_mib node = make_node({ip_vxlan}, AF_INET6);
  pvnd_fid fid;
  ASSERT_EQ(pvnd_flow_fid(&fid, &node, client, 0), 0);
  const u8 *addr = node.peer.sin6.sin6_addr.s6_addr;
  // The two 8-byte halves of the address are hashed separately, both with the protocol as the
  // seed.
  u32 h1 = murmur3_be8(addr, PVND_PROTO_VXLAN), h2 = murmur3_be8(addr + 8, PVND_PROTO_VXLAN);
  // This folds the 16-byte address into the 4 bytes available: the upper 16 bits of h1 as they
  // are, then the upper bits of h2 XORed with the lower bits of h1.
  u16 high = static_cast<u16>(h1 >> 16), low = static_cast<u16>((h2 >> 16) ^ (h1 & 0xffff));
  // The second byte is 0 here, where the IPv4 form has the protocol; the protocol enters through
  // the hash seed instead.
  EXPECT_EQ(bytes_of(fid), (std::vector<u8>{0x02, 0x00, static_cast<u8>(high >> 8), static_cast<u8>(high),
                                            static_cast<u8>(low >> 8), static_cast<u8>(low), 0x00, 0x11, 0x22,
                                            0x33, 0x44, 0x55}));
  // The seed is the protocol: another protocol gives another peer half.
  pvnd_fid other;
  pvnd_fid_inet6(&other, client, addr, PVND_PROTO_GRE, 7);
  EXPECT_NE(memcmp(fid.bytes + 2, other.bytes + 2, 4), 0);
  // The client half does not depend on the protocol.
  EXPECT_EQ(memcmp(fid.bytes + 6, other.bytes + 6, 6), 0);
}

TEST(FlowId, DerivedForm) {
  pvnd_fid fid;
  // No IP port, or the native tunnel: the derived form.
  for (const pvnd_node_mib &node : {make_node({ether, ether}), make_node({ether, ip_native})}) {
    ASSERT_EQ(pvnd_flow_fid(&fid, &node, client, 0), 0);
    // The order matters: BSSID first, then client. The first six digest bytes replace the client
    // address in the flow id.
    std::vector<u8> digest = sha256_of(bssid, client);
    std::vector<u8> expected(bssid, bssid + 6);
    expected.insert(expected.end(), digest.begin(), digest.begin() + 6);
    // Setting 0x02 marks the address as locally administered and clearing 0x01 keeps it from being
    // a group address, whatever the digest holds: 0xff becomes 0xfe and 0x01 becomes 0x02.
    expected[6] = static_cast<u8>((expected[6] | 0x02) & ~0x01);
    EXPECT_EQ(bytes_of(fid), expected);
  }
  const pvnd_node_mib plain = make_node({ether});
  ASSERT_EQ(pvnd_flow_fid(&fid, &plain, group, 0), 0);
  // Group addresses are not hashed: the BSSID is followed by the same 03 00 and index as in the
  // IPv4 form.
  EXPECT_EQ(bytes_of(fid), (std::vector<u8>{0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x03, 0x00, 0, 0, 0, 7}));

  // The output may be the node's BSSID storage itself.
  pvnd_fid inplace;
  memcpy(inplace.bytes, bssid, 6);
  // Source and output overlap here, so the BSSID must still be intact when it is hashed; clearing
  // the output first would change the digest.
  pvnd_fid_derive(&inplace, inplace.bytes, client, 0);
  pvnd_fid_derive(&fid, bssid, client, 0);
  EXPECT_EQ(inplace, fid);

  // This form joins the two addresses unchanged, without a hash or a forced bit.
  pvnd_fid_macs(&fid, bssid, client);
  EXPECT_EQ(bytes_of(fid), (std::vector<u8>{0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
}

TEST(FlowId, TunnelAddressTranslation) {
  const pvnd_fid fid = {{0x02, 0x01, 0xc0, 0x00, 0x02, 0x01, 0x06, 0x66, 0x66, 0x66, 0x66, 0x66}};
  const u8 other[6] = {0x00, 0x99, 0x99, 0x99, 0x99, 0x99};
  // Mirrors the start of an 802.11 header: four bytes of frame control and duration, then address
  // 1 at offset 4 and address 2 at offset 10. The filler shows writes outside those two fields.
  struct frame {
    u8 bytes[24];
    frame(const u8 *a1, const u8 *a2) {
      memset(bytes, 0xee, sizeof bytes);
      memcpy(bytes + 4, a1, 6);
      memcpy(bytes + 10, a2, 6);
    }
    std::vector<u8> a1() const { return {bytes + 4, bytes + 10}; }
    std::vector<u8> a2() const { return {bytes + 10, bytes + 16}; }
  };
  const std::vector<u8> client_v(client, client + 6), half(fid.bytes + 6, fid.bytes + 12), other_v(other, other + 6);

  frame down(client, other);  // transmit: address 1 is the client
  // The client's address is looked for in both positions and replaced by the second half of the
  // flow id; the other address has to stay.
  pvnd_fid_addr_to_tunnel(&fid, client, down.bytes);
  EXPECT_EQ(down.a1(), half);
  EXPECT_EQ(down.a2(), other_v);
  frame up(other, client);  // transmit: address 2 is the client
  pvnd_fid_addr_to_tunnel(&fid, client, up.bytes);
  EXPECT_EQ(up.a1(), other_v);
  EXPECT_EQ(up.a2(), half);

  // On the way back the flow id's half is what is matched, and the real client address is put in
  // its place.
  frame rx1(fid.bytes + 6, other);
  pvnd_fid_addr_from_tunnel(&fid, client, rx1.bytes);
  EXPECT_EQ(rx1.a1(), client_v);
  EXPECT_EQ(rx1.a2(), other_v);
  frame rx2(other, fid.bytes + 6);
  pvnd_fid_addr_from_tunnel(&fid, client, rx2.bytes);
  EXPECT_EQ(rx2.a1(), other_v);
  EXPECT_EQ(rx2.a2(), client_v);
  // Offset 16 is the first byte after address 2, so an overlong copy would show here.
  EXPECT_EQ(rx2.bytes[16], 0xee);

  // Group clients are never translated.
  frame g(group, other);
  pvnd_fid_addr_to_tunnel(&fid, group, g.bytes);
  pvnd_fid_addr_from_tunnel(&fid, group, g.bytes);
  EXPECT_EQ(g.a1(), std::vector<u8>(group, group + 6));
  EXPECT_EQ(g.a2(), other_v);

  // This compares pointers: a single station's address is returned itself, not a copy.
  EXPECT_EQ(pvnd_mac_key(client), client);
  const u8 *key = pvnd_mac_key(group);
  EXPECT_EQ(std::vector<u8>(key, key + 6), (std::vector<u8>{1, 0, 0, 0, 0, 0}));
  const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // Again a pointer comparison: broadcast and the multicast address above share one stored key,
  // 01:00:00:00:00:00, so both lead to the same entry in a lookup.
  EXPECT_EQ(pvnd_mac_key(bcast), key);
}

TEST(ChainLinks, SortMakesCanonical) {
  // Takes each end as node and port in turn, so link(5, 1, 3, 0) reads as 5:1-3:0.
  auto link = [](u32 a, u8 pa, u32 b, u8 pb) {
    pvnd_chain_link l = {};
    l.node_a.set(a);
    l.node_b.set(b);
    l.port_a = pa;
    l.port_b = pb;
    return l;
  };
  auto text = [](const std::vector<pvnd_chain_link> &links) {
    std::string s;
    for (const pvnd_chain_link &l : links)
      s += std::to_string(l.node_a.get()) + ":" + std::to_string(l.port_a) + "-" + std::to_string(l.node_b.get()) +
           ":" + std::to_string(l.port_b) + " ";
    return s;
  };
  std::vector<pvnd_chain_link> links = {
      link(5, 1, 3, 0),           // swapped into 3:0-5:1
      link(0x80000001, 0, 2, 1),  // unsigned: node 0x80000001 is above 2
      link(0, 1, 4, 0),
      link(3, 0, 4, 1),
      link(0, 0, 9, 0),
      link(3, 0, 4, 0),
  };
  // Two things happen: the ends within a link are ordered with the lower node first, then the
  // links are sorted. Links given in another order or direction thus end up in the same form.
  pvnd_chain_links_sort(links.data(), links.size());
  // The links sort by first node, first port, second node, second port, which is why 0:0-9:0
  // precedes 0:1-4:0. 2147483649 is 0x80000001; compared as signed it would be negative and come
  // before 2.
  EXPECT_EQ(text(links), "0:0-9:0 0:1-4:0 2:1-2147483649:0 3:0-4:0 3:0-4:1 3:0-5:1 ");
  // An empty chain may come with a null pointer.
  pvnd_chain_links_sort(nullptr, 0);
}

TEST(Sockets, NormalizeAndDescribe) {
  EXPECT_EQ(pvnd_proto_ipproto(PVND_PROTO_GRE), IPPROTO_GRE);
  // Everything but GRE maps to UDP, including the unspecified protocol 0 and the unknown value 5.
  for (u8 proto : {0, 1, 2, 3, 5})
    EXPECT_EQ(pvnd_proto_ipproto(proto), IPPROTO_UDP);

  pvnd_sock_mib sock = {};
  // Ten bytes take in the terminating NUL of the nine-character name.
  memcpy(sock.ifname, "veth-cat0", 10);
  sock.addr.sin.sin_family = AF_INET;
  sock.addr.sin.sin_port = htons(4789);
  inet_pton(AF_INET, "192.0.2.1", &sock.addr.sin.sin_addr);
  sock.proto = PVND_PROTO_VXLAN;
  char text[256];
  // VXLAN runs over UDP, so its port is real and must survive; the function returns the address it
  // was given.
  EXPECT_EQ(pvnd_sockaddr_normalize(&sock.addr, PVND_PROTO_VXLAN), &sock.addr);
  EXPECT_EQ(ntohs(sock.addr.sin.sin_port), 4789);
  EXPECT_STREQ(pvnd_sock_describe(&sock, text, sizeof text), "veth-cat0 inet 192.0.2.1:4789 proto 802.3/VXLAN");

  sock.proto = PVND_PROTO_GRE;
  // GRE has no ports. Normalising puts the protocol number 47 in the port field, in network order,
  // replacing the 4789 left from before, and the description then leaves the port out.
  pvnd_sockaddr_normalize(&sock.addr, PVND_PROTO_GRE);
  EXPECT_EQ(ntohs(sock.addr.sin.sin_port), IPPROTO_GRE);
  EXPECT_STREQ(pvnd_sock_describe(&sock, text, sizeof text), "veth-cat0 inet 192.0.2.1 proto 802.3/GRE");

  pvnd_sock_mib sock6 = {};
  memcpy(sock6.ifname, "eth1", 4);
  sock6.addr.sin6.sin6_family = AF_INET6;
  sock6.addr.sin6.sin6_port = htons(5000);
  inet_pton(AF_INET6, "2001:db8::1", &sock6.addr.sin6.sin6_addr);
  sock6.proto = PVND_PROTO_DOT11_UDP;
  // The brackets keep the colons of the IPv6 address apart from the one before the port.
  EXPECT_STREQ(pvnd_sock_describe(&sock6, text, sizeof text), "eth1 inet [2001:db8::1]:5000 proto 802.11/UDP");
  pvnd_sockaddr_normalize(&sock6.addr, PVND_PROTO_GRE);
  EXPECT_EQ(ntohs(sock6.addr.sin6.sin6_port), IPPROTO_GRE);

  // Packet and AF_XDP sockets keep their kernel fields in host order.
  pvnd_sock_mib raw = {};
  memcpy(raw.ifname, "wlan0mon", 8);
  const sa_family_t packet = AF_PACKET;
  memcpy(raw.addr.bytes, &packet, sizeof packet);
  // The numbers are Linux hardware types: 803 for radiotap, 772 for loopback, 1 for Ethernet. 24
  // stands for a type the function has no name for.
  for (auto [type, name] : {std::pair<u16, const char *>{803, "wlan0mon Radiotap"}, {772, "wlan0mon Loopback"},
                            {1, "wlan0mon Ethernet"}, {24, "wlan0mon Unknown"}}) {
    // In the kernel's sockaddr_ll the hardware type follows the family, protocol and interface
    // index, 2 + 2 + 4 bytes, hence offset 8.
    memcpy(raw.addr.bytes + 8, &type, sizeof type);
    EXPECT_STREQ(pvnd_sock_describe(&raw, text, sizeof text), name);
  }
  const sa_family_t xdp = AF_XDP;
  const u32 queue = 3;
  memcpy(raw.addr.bytes, &xdp, sizeof xdp);
  // The queue number of sockaddr_xdp also lies at offset 8, but is 32 bits wide, so it overwrites
  // the hardware type left there.
  memcpy(raw.addr.bytes + 8, &queue, sizeof queue);
  EXPECT_STREQ(pvnd_sock_describe(&raw, text, sizeof text), "wlan0mon XDP queue 3");
  const sa_family_t unix_family = AF_UNIX;
  memcpy(raw.addr.bytes, &unix_family, sizeof unix_family);
  // A family the function does not know leaves just the name and the space after it.
  EXPECT_STREQ(pvnd_sock_describe(&raw, text, sizeof text), "wlan0mon ");

  // A full 16-byte name without its NUL, and a cut text.
  memcpy(raw.ifname, "abcdefghijklmnop", 16);
  EXPECT_STREQ(pvnd_sock_describe(&raw, text, sizeof text), "abcdefghijklmnop ");
  memset(text, 'x', sizeof text);
  // Eleven characters and the NUL fill the 12 bytes; text[12] must keep its filler.
  EXPECT_STREQ(pvnd_sock_describe(&sock, text, 12), "veth-cat0 i");
  EXPECT_EQ(text[12], 'x');
}

// Records travel big-endian byte for byte at the offsets of the protocol.
TEST(Records, FieldsAreBigEndianOnTheWire) {
  alignas(8) u8 bytes[8 + 408] = {};
  auto *msg = reinterpret_cast<portvaned_msg *>(bytes);
  pvnd_msg_init(msg, PVND_MSG_NEW_FLOW);
  msg->u.flow.node.set(0x01020304);
  msg->u.flow.ports[2].type.set(pvnd_port_type(PVND_ENCAP_IP, 6, PVND_PROTO_GENEVE));
  msg->u.flow.ports[2].bytes_out.set(0x1122334455667788ull);
  msg->u.flow.ports[2].packets_in.add(1);
  // The counter is 32 bits wide and wraps silently: 1 + 0xffffffff gives 0, not an error or a
  // value held at the maximum.
  msg->u.flow.ports[2].packets_in.add(0xffffffff);  // wraps to 0
  const u8 node[4] = {1, 2, 3, 4};
  EXPECT_EQ(memcmp(bytes + 8 + 12, node, 4), 0);
  // The port array starts 184 bytes into the flow body and each port takes 56 bytes, so port 2
  // begins at 8 + 184 + 112 = 304.
  const size_t port = 8 + 184 + 2 * 56;
  EXPECT_EQ(bytes[port], 0x99);  // encap 4, IPv6, protocol 3
  // Together the two bytes are 0x9980, whose leading bits 100 110 011 read as 4, 6 and 3, the
  // values of encapsulation, IP version and protocol.
  EXPECT_EQ(bytes[port + 1], 0x80);
  EXPECT_EQ(pvnd_port_encap(msg->u.flow.ports[2]), PVND_ENCAP_IP);
  EXPECT_EQ(pvnd_port_ipver(msg->u.flow.ports[2]), 6);
  EXPECT_EQ(pvnd_port_proto(msg->u.flow.ports[2]), PVND_PROTO_GENEVE);
  const u8 counter[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  EXPECT_EQ(memcmp(bytes + port + 32, counter, 8), 0);
  EXPECT_EQ(msg->u.flow.ports[2].packets_in.get(), 0u);

  portvaned_sub sub = {};
  sub.event.set(PORTVANED_EVENT_UPDATE);
  sub.object.set(PVND_OBJECT_DEVICE | 5);
  sub.port = 2;
  // The event takes 2 bytes, the object 4 and the port 1, with no padding even though the object
  // starts at offset 2. The top bit of the object marks a device, so device 5 travels as 80 00 00
  // 05.
  const u8 wire[7] = {0x00, 0x04, 0x80, 0x00, 0x00, 0x05, 0x02};
  EXPECT_EQ(memcmp(&sub, wire, 7), 0);
}
