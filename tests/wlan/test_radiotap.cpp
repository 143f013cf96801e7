// Radiotap iterator: hand-made headers for the bounds and errors, and
// headers built with scapy whose field offsets and sizes must equal the
// positions tshark gives them in its PDML dissection.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/hex.h"
#include "tests/common/run_program.h"
#include "tests/common/shell.h"
#include "wlan/radiotap.h"

namespace {

using bytes = std::vector<u8>;

struct field {
  u32 index, offset, size;
  bool operator==(const field &) const = default;
};

std::ostream &operator<<(std::ostream &os, const field &f) {
  return os << "{bit " << f.index << " at " << f.offset << " size " << f.size << "}";
}

// Every field the iterator gives, and the error it ends with (0 when init
// failed before any field).
struct walk {
  int init;
  std::vector<field> fields;
  int error;
};

walk iterate(const bytes &h, size_t limit) {
  // An exactly sized copy, so that a read past the limit is caught.
  std::vector<u8> copy(h.begin(), h.begin() + static_cast<long>(std::min(limit, h.size())));
  copy.resize(limit);
  struct radiotap_iter it;
  walk w;
  w.init = radiotap_iter_init(&it, copy.data(), limit);
  int rc = w.init;
  for (int guard = 0; rc == 0 && guard < 200; guard++) {
    w.fields.push_back({it.field_index, static_cast<u32>(it.field - copy.data()), it.field_size});
    EXPECT_EQ(it.offset, static_cast<u32>(it.field - copy.data()));
    rc = radiotap_iter_next(&it);
  }
  w.error = it.error;
  EXPECT_EQ(it.field, nullptr);
  // Once failed, it stays failed.
  EXPECT_EQ(radiotap_iter_next(&it), -1);
  EXPECT_EQ(it.error, w.error);
  return w;
}

TEST(Radiotap, BoundsAndErrors) {
  struct {
    const char *what;
    const char *header;
    size_t limit;  // 0: the header's own size
    int init;
    std::vector<field> fields;
    int error;
  } cases[] = {
      {"Flags only", "0000 0900 02000000 10", 0, 0, {{1, 8, 1}}, ENOENT},
      {"TSFT, Flags, Channel", "0000 1600 0b000000 0102030405060708 10 00 8509 a000", 0, 0,
       {{0, 8, 8}, {1, 16, 1}, {3, 18, 4}}, ENOENT},
      {"Channel one byte beyond the limit", "0000 1500 0b000000 0102030405060708 10 00 8509 a0", 0, 0,
       {{0, 8, 8}, {1, 16, 1}}, EINVAL},
      {"field past the header length, inside the caller's data", "0000 0900 0a000000 10 00 8509 a000", 16, 0,
       {{1, 8, 1}}, EINVAL},
      {"HE (bit 23) after Flags", "0000 0c00 02008000 10 000000", 0, 0, {{1, 8, 1}}, EOPNOTSUPP},
      {"bit 18", "0000 0c00 02000400 10 000000", 0, 0, {{1, 8, 1}}, EOPNOTSUPP},
      {"vendor namespace after the standard fields", "0000 1000 020000c0 00000000 10 000000", 0, 0, {{1, 12, 1}},
       EOPNOTSUPP},
      {"header longer than the caller's data", "0000 0a00 02000000 10 00", 9, -1, {}, EINVAL},
      {"limit below 8", "0000 0800 00000000", 7, -1, {}, EINVAL},
      {"header length below 8", "0000 0600 02000000 10", 9, -1, {}, EINVAL},
      {"Ext chain past the header length", "0000 0800 02000080 02000000 10", 13, -1, {}, EINVAL},
      {"Ext chain ending exactly at the header length", "0000 0c00 000000a0 02000000", 0, -1, {}, EINVAL},
      {"Ext chain whose last word fits", "0000 0d00 000000a0 02000000 10", 0, 0, {{1, 12, 1}}, ENOENT},
      {"no fields at all", "0000 0800 00000000", 0, -1, {}, ENOENT},
      {"TSFT aligned after a second word", "0000 1800 020000a0 01000000 10 000000 0102030405060708", 0, 0,
       {{1, 12, 1}, {0, 16, 8}}, ENOENT},
      {"MCS, A-MPDU, VHT, timestamp alignment",
       "0000 2c00 00007800 070005 00 0102030400000000 000000000000000000000000 000000000000000000000000", 0, 0,
       {{19, 8, 3}, {20, 12, 8}, {21, 20, 12}, {22, 32, 12}}, ENOENT},
  };
  for (const auto &c : cases) {
    bytes h = unhex(c.header);
    size_t limit = c.limit ? c.limit : h.size();
    walk w = iterate(h, limit);
    EXPECT_EQ(w.init, c.init) << c.what;
    EXPECT_EQ(w.fields, c.fields) << c.what;
    EXPECT_EQ(w.error, c.error) << c.what;
  }
}

// A TSFT field with nothing after the first word: fields start at offset 8
// and the next word's bits are never read when Ext is clear.
TEST(Radiotap, FieldTableSizes) {
  struct {
    u32 bit, align, size;
  } table[] = {{0, 8, 8},  {1, 1, 1},  {2, 1, 1},  {3, 2, 4},  {4, 2, 2},   {5, 1, 1},  {6, 1, 1},  {7, 2, 2},
               {8, 2, 2},  {9, 2, 2},  {10, 1, 1}, {11, 1, 1}, {12, 1, 1},  {13, 1, 1}, {14, 2, 2}, {15, 2, 2},
               {16, 1, 1}, {17, 1, 1}, {19, 1, 3}, {20, 4, 8}, {21, 2, 12}, {22, 8, 12}};
  for (const auto &t : table) {
    // Flags (one byte at 8) first, so that the field's alignment shows.
    bytes h(64, 0);
    h[2] = 64;
    u32 present = (1u << 1) | (1u << t.bit);
    for (int i = 0; i < 4; i++)
      h[4 + i] = static_cast<u8>(present >> (8 * i));
    walk w = iterate(h, h.size());
    if (t.bit == 1) {
      EXPECT_EQ(w.fields, (std::vector<field>{{1, 8, 1}}));
      continue;
    }
    u32 off = (9 + t.align - 1) / t.align * t.align;
    std::vector<field> want = {{1, 8, 1}, {t.bit, off, t.size}};
    if (t.bit == 0)
      want = {{0, 8, 8}, {1, 16, 1}};
    EXPECT_EQ(w.fields, want) << "bit " << t.bit;
    EXPECT_EQ(w.error, ENOENT) << "bit " << t.bit;
  }
}

// tshark's names for the fields of each present bit; a field that tshark
// splits (Channel) is its first part's position and the parts' sizes added.
const std::map<u32, std::vector<std::string>> tshark_names = {
    {0, {"radiotap.mactime"}},
    {1, {"radiotap.flags"}},
    {2, {"radiotap.datarate"}},
    {3, {"radiotap.channel.freq", "radiotap.channel.flags"}},
    {5, {"radiotap.dbm_antsignal"}},
    {6, {"radiotap.dbm_antnoise"}},
    {11, {"radiotap.antenna"}},
    {14, {"radiotap.rxflags"}},
    {15, {"radiotap.txflags"}},
    {19, {"radiotap.mcs"}},
    {20, {"radiotap.ampdu"}},
    {21, {"radiotap.vht"}},
    {22, {"radiotap.timestamp"}},
};

struct pdml_field {
  std::string name;
  u32 pos, size;
};

std::string attribute(const std::string &line, const std::string &name) {
  size_t p = line.find(" " + name + "=\"");
  if (p == std::string::npos)
    return "";
  p += name.size() + 3;
  return line.substr(p, line.find('"', p) - p);
}

// The Radiotap fields of every packet of a PDML dissection, in order. The
// data rate that tshark derives from an MCS field (three bytes) is left out.
std::vector<std::vector<pdml_field>> pdml_fields(const std::string &pdml) {
  std::vector<std::vector<pdml_field>> packets;
  std::istringstream in(pdml);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("<packet>") != std::string::npos) {
      packets.emplace_back();
      continue;
    }
    std::string name = attribute(line, "name");
    bool known = false;
    for (const auto &[bit, names] : tshark_names)
      for (const auto &n : names)
        known |= n == name;
    if (!known || packets.empty())
      continue;
    pdml_field f{name, static_cast<u32>(std::stoul(attribute(line, "pos"))),
                 static_cast<u32>(std::stoul(attribute(line, "size")))};
    if (name == "radiotap.datarate" && f.size != 1)
      continue;
    packets.back().push_back(f);
  }
  return packets;
}

TEST(Radiotap, ScapyHeadersAgainstTshark) {
  if (sh("test -x /usr/bin/python3 && /usr/bin/python3 -c 'import scapy' && which tshark") != 0)
    GTEST_FAIL() << "scapy or tshark not installed";
  TempDir dir;
  std::string pcap = dir.path + "/radiotap.pcap";
  std::string lines = capture("/usr/bin/python3 " PV_SOURCE_DIR "/tests/wlan/radiotap_headers.py " + pcap);
  std::string pdml = capture("tshark -n -r " + pcap + " -T pdml 2>/dev/null");
  auto packets = pdml_fields(pdml);
  std::istringstream in(lines);
  std::string line;
  size_t n = 0;
  for (; std::getline(in, line); n++) {
    ASSERT_LT(n, packets.size());
    bytes h = unhex(line);
    walk w = iterate(h, h.size());
    ASSERT_EQ(w.init, 0) << line;
    std::vector<pdml_field> expected = packets[n];
    size_t next = 0;
    for (const auto &f : w.fields) {
      auto names = tshark_names.find(f.index);
      ASSERT_NE(names, tshark_names.end()) << "bit " << f.index << " in " << line;
      u32 pos = 0, size = 0;
      for (size_t k = 0; k < names->second.size(); k++, next++) {
        ASSERT_LT(next, expected.size()) << line;
        EXPECT_EQ(expected[next].name, names->second[k]) << line;
        if (k == 0)
          pos = expected[next].pos;
        size += expected[next].size;
      }
      EXPECT_EQ(f.offset, pos) << "bit " << f.index << " in " << line;
      EXPECT_EQ(f.size, size) << "bit " << f.index << " in " << line;
    }
    EXPECT_EQ(next, expected.size()) << "tshark shows more fields in " << line;
    bool vendor = (h[7] & 0x40) != 0;
    EXPECT_EQ(w.error, vendor ? EOPNOTSUPP : ENOENT) << line;
  }
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(packets.size(), n);
}

}  // namespace
