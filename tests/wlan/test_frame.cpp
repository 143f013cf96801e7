// Frame, element-list and channel functions: header lengths, element
// offsets, the element walker's bounds, names and channel arithmetic.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/common/hex.h"
#include "wlan/frame.h"

namespace {

// Each expected length is built up from parts. Data starts at 24 bytes, ToDS and FromDS together
// add a 6-byte fourth address, the QoS bit adds 2, and Order adds 4 more, but only on QoS frames.
// So 0x8388 gives 24 + 6 + 2 + 4 = 36, while 0x8008 stays at 24. Control frames are shorter and
// depend on the subtype.
TEST(Dot11Frame, HeaderLengths) {
  struct {
    u16 fc;
    u32 hdrlen;
    const char *what;
  } cases[] = {
      {0x0080, 24, "Beacon"},
      {0x00c4, 10, "CTS"},
      {0x00d4, 10, "ACK"},
      {0x00a4, 16, "PS-Poll"},
      {0x00b4, 16, "RTS"},
      {0x0064, 16, "control extension"},
      {0x0008, 24, "Data"},
      {0x0308, 30, "Data ToDS FromDS"},
      {0x8008, 24, "Data with Order: nothing added"},
      {0x0088, 26, "QoS Data"},
      {0x0388, 32, "QoS Data ToDS FromDS"},
      {0x8088, 30, "QoS Data with Order"},
      {0x8388, 36, "QoS Data ToDS FromDS Order"},
      {0x00c8, 26, "QoS Null"},
      {0x000c, 24, "extension type"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(dot11_hdrlen(c.fc), c.hdrlen) << c.what;
}

// An offset is the 24-byte management header plus the fixed fields that come before the elements.
// Beacon, subtype 8, has 12 bytes of them and so gives 36.
TEST(Dot11Frame, ElementOffsets) {
  const u32 by_subtype[16] = {28, 30, 34, 30, 24, 36, 24, 24, 36, 24, 26, 30, 26, 25, 24, 24};
  // Shifting the subtype by 4 leaves the type bits zero, which makes every value a management
  // frame.
  for (u16 s = 0; s < 16; s++)
    EXPECT_EQ(dot11_ie_offset(static_cast<u16>(s << 4)), by_subtype[s]) << "subtype " << s;
  // Control, data and extension frames have no element offset and must give 0.
  for (u16 fc : {0x00a4, 0x0008, 0x0088, 0x000c})
    EXPECT_EQ(dot11_ie_offset(fc), 0u) << std::hex << fc;
}

// Reversal swaps addresses 1 and 2 and turns ToDS into FromDS, leaving address 3 and the sequence
// control alone. The three addresses start from different values so that a wrong swap shows. A
// second reversal must restore the whole header.
TEST(Dot11Frame, ReverseFrame) {
  struct dot11_hdr h = {};
  h.frame_control[0] = 0x08;
  h.frame_control[1] = 0x01;  // ToDS
  for (int i = 0; i < 6; i++) {
    h.addr1[i] = static_cast<u8>(0x10 + i);
    h.addr2[i] = static_cast<u8>(0x20 + i);
    h.addr3[i] = static_cast<u8>(0x30 + i);
  }
  h.seq_ctrl[0] = 0x55;
  struct dot11_hdr before = h;
  dot11_reverse_frame(&h);
  EXPECT_EQ(h.frame_control[1], 0x02);  // FromDS now
  EXPECT_EQ(memcmp(h.addr1, before.addr2, 6), 0);
  EXPECT_EQ(memcmp(h.addr2, before.addr1, 6), 0);
  EXPECT_EQ(memcmp(h.addr3, before.addr3, 6), 0);
  EXPECT_EQ(h.seq_ctrl[0], 0x55);
  dot11_reverse_frame(&h);
  EXPECT_EQ(memcmp(&h, &before, sizeof h), 0);
}

// Zero means no match in both directions. Channel 36 is 5000 + 5 * 36 = 5180, and channel 14 at
// 2484 breaks the 5 MHz spacing of channels 1 to 13. The two mappings are not full inverses: 5999
// gives 199 by truncating 999 / 5, yet channel 174 already has no frequency.
TEST(Dot11Frame, Channels) {
  struct {
    u32 channel, freq;
  } to_freq[] = {{1, 2412}, {13, 2472}, {14, 2484}, {0, 0}, {15, 0}, {31, 0}, {32, 5160}, {36, 5180}, {173, 5865},
                 {174, 0}};
  for (const auto &c : to_freq)
    EXPECT_EQ(dot11_channel_to_freq(c.channel), c.freq) << c.channel;
  struct {
    u32 freq, channel;
  } to_channel[] = {{2412, 1}, {2467, 12}, {2472, 13}, {2484, 14}, {2411, 0}, {2473, 0}, {2483, 0}, {4999, 0},
                    {5000, 0}, {5180, 36}, {5999, 199}, {6000, 0}};
  for (const auto &c : to_channel)
    EXPECT_EQ(dot11_freq_to_channel(c.freq), c.channel) << c.freq;
  // Both limits of a band are exclusive, so 2400 and 2500 fall outside band 2 while 2401 and 2499
  // are inside. Band 0 is also the answer for a frequency in no band.
  struct {
    u32 freq;
    u8 band;
  } bands[] = {{700, 0}, {701, 1}, {999, 1}, {1000, 0}, {2400, 0}, {2401, 2}, {2499, 2}, {2500, 0},
               {3600, 0}, {3601, 3}, {3699, 3}, {4900, 0}, {4901, 4}, {5999, 4}, {6000, 0}, {58000, 0},
               {58001, 5}, {69999, 5}, {70000, 0}};
  for (const auto &c : bands)
    EXPECT_EQ(dot11_freq_to_band(c.freq), c.band) << c.freq;
  EXPECT_STREQ(dot11_band_name(0), "TV white spaces");
  EXPECT_STREQ(dot11_band_name(2), "2.4 GHz");
  EXPECT_STREQ(dot11_band_name(5), "60 GHz");
  EXPECT_STREQ(dot11_band_name(6), "6");
  // Only the low eight bits count, and a band without a name is printed as a number.
  EXPECT_STREQ(dot11_band_name(0x107), "7");
}

// A map holds two bits per stream. The lower value wins, except that 3 (not supported) on either
// side gives 3. In the last case the low pairs 2 and 1 give 1, and the next pairs 3 and 2 give 3,
// hence 0xFFFD.
TEST(Dot11Frame, McsMapMerge) {
  EXPECT_EQ(dot11_mcs_map_merge(0xFFFA, 0xFFF6), 0xFFF6u);
  EXPECT_EQ(dot11_mcs_map_merge(0xFFFC, 0xFFF3), 0xFFFFu);
  EXPECT_EQ(dot11_mcs_map_merge(0, 0xFFFFFFFF), 0xFFFFFFFFu);
  EXPECT_EQ(dot11_mcs_map_merge(0xFFFE, 0xFFF9), 0xFFFDu);
}

// Element lists and what the walker makes of them: well formed or not, and
// the element find returns (as an offset, -1 for none).
TEST(Dot11Frame, ElementWalker) {
  struct {
    const char *list;
    // 1 only when the last element ends exactly at the end of the list; an empty list passes.
    int valid;
    u8 id;
    // For id 221 this is the first four body bytes read little-endian, so 00 50 f2 01 becomes
    // 0x01F25000. For id 255 it is the first body byte. Elements too short to hold the key are
    // passed over, and other ids ignore it.
    u32 key;
    int found;
  } cases[] = {
      {"", 1, 0, 0, -1},
      {"00", 0, 0, 0, -1},
      {"0000", 1, 0, 0, 0},
      {"000100", 1, 0, 0, 0},
      {"0002aa", 0, 0, 0, -1},             // claims one byte more than there is
      {"0000 0103 828b96", 1, 1, 0, 2},
      {"0000 0104 828b96", 0, 1, 0, -1},   // last element runs past the end
      {"0000 01", 0, 1, 0, -1},             // a lone id byte at the end
      {"dd03 0050f2 dd05 0050f20101 dd04 0050f201", 1, 221, 0x01F25000, 5},
      {"dd04 000fac01 dd04 0050f201", 1, 221, 0x01F25000, 6},
      {"dd04 0050f202", 1, 221, 0x01F25000, -1},
      {"ff00 ff01 23 ff02 2400", 1, 255, 0x24, 5},
      {"ff00", 1, 255, 0, -1},              // an extension element without its id
      {"2d00 3d01 00", 1, 61, 0xdeadbeef, 2},
  };
  for (const auto &c : cases) {
    std::vector<u8> b = unhex(c.list);
    // Copy into a buffer of exactly that size so a read past it is caught.
    std::vector<u8> exact(b.begin(), b.end());
    // An empty list is passed as a null pointer with size 0, which both functions must accept.
    const u8 *p = exact.empty() ? nullptr : exact.data();
    EXPECT_EQ(dot11_ie_validate(p, exact.size()), c.valid) << c.list;
    const u8 *f = dot11_ie_find(p, exact.size(), c.id, c.key);
    EXPECT_EQ(f ? static_cast<int>(f - p) : -1, c.found) << c.list;
  }
}

// Unnamed subtypes give either an empty string or their decimal number, depending on the value.
// Control subtype 6 is named from bits 8 to 11 instead: 0x0264 is "Poll", while 0x0b64 falls back
// to "6", the subtype.
TEST(Dot11Frame, FrameNames) {
  struct {
    u16 fc;
    const char *name;
  } cases[] = {
      {0x0000, "Assoc-Req"}, {0x0010, "Assoc-Resp"}, {0x0060, ""}, {0x0070, ""}, {0x0080, "Beacon"},
      {0x00b0, "Auth"},      {0x00d0, "Action"},     {0x00e0, "Action-NoACK"}, {0x00f0, "15"},
      {0x0004, ""},          {0x0014, "CF-End-Ack"}, {0x0044, "BF-Rpt-Poll"}, {0x0054, "VHT-NDP"},
      {0x0074, "Ctl-Wrap"},  {0x0084, "BAR"},        {0x0094, "BACK"},        {0x00a4, "PS-Poll"},
      {0x00b4, "RTS"},       {0x00c4, "CTS"},        {0x00d4, "ACK"},         {0x00e4, "CF-End"},
      {0x00f4, "15"},        {0x0064, ""},           {0x0164, ""},            {0x0264, "Poll"},
      {0x0a64, "SSW-ACK"},   {0x0b64, "6"},          {0x0f64, "6"},           {0x0008, "Data"},
      {0x0048, "Nullfunc"},  {0x0088, "QoS-Data"},   {0x00c8, "QoS-Nullfunc"}, {0x00d8, ""},
      {0x00f8, "QoS-CF-Ack-Poll"}, {0x000c, "0"},    {0x00fc, "15"},
  };
  for (const auto &c : cases)
    EXPECT_STREQ(dot11_frame_name(c.fc), c.name) << std::hex << c.fc;
}

// With the top bit set, the name of the low seven bits is wrapped in Error(). If those have no
// name, the whole byte is printed: 0x90 gives "144", not "16".
TEST(Dot11Frame, CategoryNames) {
  struct {
    u8 category;
    const char *name;
  } cases[] = {{0, "Spectrum-Mgt"}, {6, "FT"},          {16, "16"},          {17, "WMM"},
               {18, "18"},          {21, "VHT"},         {22, "22"},          {0x80, "Error(Spectrum-Mgt)"},
               {0x87, "Error(HT)"}, {0x90, "144"},       {0x95, "Error(VHT)"}, {0x96, "150"},
               {127, "127"},        {255, "255"}};
  for (const auto &c : cases)
    EXPECT_STREQ(dot11_category_name(c.category), c.name) << int(c.category);
}

}  // namespace
