// EAPOL-Key MIC and key-data encryption, frame build and receive checks,
// the replay window, the FT MIC, the FT Response builder and the RRB
// encapsulation. The crypto is checked against an independent Python
// computation (hashlib, hmac, python3-cryptography) for random frames of
// every descriptor version.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "packet.h"
#include "tests/common/hex.h"
#include "tests/common/shell.h"
#include "wlan/auth_eapol.h"
#include "wlan/auth_keys.h"
#include "wlan/dot11.h"

namespace {

using bytes = std::vector<u8>;

// An empty value becomes "-", because the request fields are separated by spaces and an empty one
// would shift those after it.
std::string h(const bytes &b) { return b.empty() ? std::string("-") : hex(b.data(), b.size()); }

// Runs the Python reference over request lines; one answer per line.
std::vector<std::string> python(const std::string &request) {
  // The process ID keeps test processes running side by side from overwriting each other's request
  // file.
  const std::string path = testing::TempDir() + "eapol_ref_" + std::to_string(getpid()) + ".txt";
  FILE *f = fopen(path.c_str(), "w");
  EXPECT_NE(f, nullptr);
  // An empty answer list then also fails the callers' check that there is one answer per request.
  if (!f)
    return {};
  fputs(request.c_str(), f);
  fclose(f);
  std::istringstream out(capture("/usr/bin/python3 " PV_SOURCE_DIR "/tests/wlan/eapol_ref.py " + path));
  remove(path.c_str());
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);)
    lines.push_back(line);
  return lines;
}

bool have_python_crypto() {
  return sh("/usr/bin/python3 -c 'import cryptography.hazmat.primitives.cmac' 2>/dev/null") == 0;
}

// A random EAPOL-Key frame of the version with n bytes of key data, with
// room for its encryption behind it.
bytes random_frame(std::mt19937 &rng, u8 version, size_t n) {
  // Everything starts out random and only the fields the code under test relies on are set, so a
  // wrong dependence on another field has a chance to show.
  bytes f = random_bytes(rng, DOT11_EAPOL_KEY_SIZE + n);
  f[0] = 2;
  f[1] = 3;
  // The EAPOL body length leaves out its own 4-byte header: with 22 bytes of key data, 99 + 22 - 4
  // = 117.
  dot11_put_be16(&f[2], static_cast<u16>(f.size() - 4));
  f[4] = 2;
  // Only the version bits are replaced; the other key information bits stay random.
  u16 info = static_cast<u16>((dot11_get_be16(&f[5]) & ~DOT11_KEY_INFO_VERSION) | version);
  dot11_put_be16(&f[5], info);
  dot11_put_be16(&f[97], static_cast<u16>(n));
  // Added after both lengths were written, so neither counts it. The encryption needs this room
  // because key wrap makes the data longer.
  f.resize(f.size() + DOT11_EAPOL_KEY_DATA_SLACK);
  return f;
}

// MIC and key-data encryption of random frames of versions 1 to 3 against
// Python; the MIC does not depend on what the MIC field holds.
TEST(EapolKey, MicAndEncryptionAgainstPython) {
  if (!have_python_crypto())
    GTEST_FAIL() << "no /usr/bin/python3 with python3-cryptography";
  // A fixed seed, so a failing frame comes back on the next run.
  std::mt19937 rng(34);
  std::ostringstream request;
  std::vector<std::string> ours, what;
  // Lengths at and around the 8-byte key wrap block, the empty case, and 257, which needs both
  // bytes of the length field.
  const size_t lengths[] = {0, 1, 7, 8, 9, 22, 24, 56, 100, 257};
  for (u8 version = 1; version <= 3; ++version) {
    for (size_t n : lengths) {
      bytes kck = random_bytes(rng, 16), kek = random_bytes(rng, 16), counter = random_bytes(rng, 32);
      bytes frame = random_frame(rng, version, n);
      const size_t size = DOT11_EAPOL_KEY_SIZE + n;
      u8 mic[16], mic2[16];
      ASSERT_EQ(dot11_eapol_key_mic(kck.data(), std::span<const u8>(frame.data(), size), mic), 0);
      // The first MIC was taken over random bytes in this field, the second over zeros. They must
      // agree, and the reference gets the zeroed frame.
      memset(&frame[81], 0, 16);
      ASSERT_EQ(dot11_eapol_key_mic(kck.data(), std::span<const u8>(frame.data(), size), mic2), 0);
      EXPECT_EQ(hex(mic, 16), hex(mic2, 16)) << "MIC field read";
      request << "mic " << int(version) << " " << h(kck) << " " << h(bytes(frame.begin(), frame.begin() + size))
              << "\n";
      ours.push_back(hex(mic, 16));
      what.push_back("mic v" + std::to_string(version) + " n=" + std::to_string(n));

      // Saved first, since the encryption overwrites the key data in place.
      bytes plain(frame.begin() + DOT11_EAPOL_KEY_SIZE, frame.begin() + size);
      // Taken before the call, because version 1 advances the counter.
      bytes iv(counter.end() - 16, counter.end());
      ASSERT_EQ(dot11_eapol_encrypt_key_data(kek.data(), counter.data(), frame), 0);
      // Read again from the frame: for versions 2 and 3 the encrypted data is longer than the n
      // bytes put in.
      size_t m = dot11_get_be16(&frame[97]);
      request << "encrypt " << int(version) << " " << h(kek) << " " << h(iv) << " " << h(plain) << "\n";
      ours.push_back(h(bytes(frame.begin() + DOT11_EAPOL_KEY_SIZE, frame.begin() + DOT11_EAPOL_KEY_SIZE + m)));
      what.push_back("encrypt v" + std::to_string(version) + " n=" + std::to_string(n));
    }
  }
  std::vector<std::string> theirs = python(request.str());
  // A script that died or printed too little is caught here, before the answers are compared by
  // index.
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i)
    EXPECT_EQ(ours[i], theirs[i]) << what[i];
}

TEST(EapolKey, KeyDataEncryptionLayout) {
  std::mt19937 rng(7);
  bytes kek = random_bytes(rng, 16);
  // 22 bytes wrap as 24 (0xDD and one zero) plus 8.
  {
    bytes frame = random_frame(rng, 2, 22);
    u8 counter[32] = {};
    ASSERT_EQ(dot11_eapol_encrypt_key_data(kek.data(), counter, frame), 0);
    EXPECT_EQ(dot11_get_be16(&frame[97]), 32);
    // Encryption updates the key data length but not the EAPOL body length; the finalize test
    // below checks that the latter matches in the end.
    EXPECT_EQ(dot11_get_be16(&frame[2]), 22 + 95) << "body length is the caller's";
  }
  // Version 1 takes the IV from the counter's last 16 bytes and advances it.
  {
    bytes frame = random_frame(rng, 1, 40);
    u8 counter[32], before[32];
    for (int i = 0; i < 32; ++i)
      counter[i] = static_cast<u8>(i);
    // Forces a carry: the last two bytes 1e ff must become 1f 00, which is what before is set to
    // below.
    counter[31] = 0xff;
    memcpy(before, counter, 32);
    ASSERT_EQ(dot11_eapol_encrypt_key_data(kek.data(), counter, frame), 0);
    // The IV field holds the counter as it was before the increment.
    EXPECT_EQ(hex(&frame[49], 16), hex(before + 16, 16));
    // RC4 neither pads nor adds a check value, so the length stays 40.
    EXPECT_EQ(dot11_get_be16(&frame[97]), 40);
    before[31] = 0;
    before[30]++;
    EXPECT_EQ(hex(counter, 32), hex(before, 32));
  }
  // Unknown versions, and too little room, leave the frame unchanged.
  for (u8 version : {0, 4, 7}) {
    bytes frame = random_frame(rng, version, 16), copy = frame;
    u8 counter[32] = {}, mic[16];
    EXPECT_EQ(dot11_eapol_encrypt_key_data(kek.data(), counter, frame), -1) << int(version);
    EXPECT_EQ(frame, copy);
    // Filled with a marker, so that the zeros expected below prove the failing call cleared the
    // output and did not just leave it alone.
    memset(mic, 0xaa, sizeof mic);
    EXPECT_EQ(dot11_eapol_key_mic(kek.data(), frame, mic), -1);
    EXPECT_EQ(hex(mic, 16), std::string(32, '0'));
  }
  {
    bytes frame = random_frame(rng, 3, 20);
    // Twenty bytes pad to 24 and wrap to 32, 12 more than the plain data; 11 is one too few.
    frame.resize(DOT11_EAPOL_KEY_SIZE + 20 + 11);  // 24 + 8 needed
    bytes copy = frame;
    u8 counter[32] = {};
    EXPECT_EQ(dot11_eapol_encrypt_key_data(kek.data(), counter, frame), -1);
    EXPECT_EQ(frame, copy);
    u8 mic[16];
    // The length field still says 20 while only 19 bytes are there, so the MIC is refused and
    // nothing past the end is read.
    frame.resize(DOT11_EAPOL_KEY_SIZE + 19);  // shorter than its key data
    EXPECT_EQ(dot11_eapol_key_mic(kek.data(), frame, mic), -1);
  }
}

// Built and finalised frames open with Python's unwrap / RC4 and MIC, and
// carry the key data in the order elements, GTK (KDE for RSN), PMKID KDE.
TEST(EapolKey, BuildAndFinalizeAgainstPython) {
  if (!have_python_crypto())
    GTEST_FAIL() << "no /usr/bin/python3 with python3-cryptography";
  std::mt19937 rng(99);
  const u8 rsnie[] = {48, 20, 1, 0, 0, 0x0f, 0xac, 4, 1, 0, 0, 0x0f, 0xac, 4, 1, 0, 0, 0x0f, 0xac, 2, 0x0c, 0};
  // The null entry is counted in element_count but adds nothing to the frame.
  const u8 *const elements[] = {rsnie, nullptr};
  struct Case {
    u8 desc_type, version;
    bool gtk, pmkid, encrypt;
  } cases[] = {
      {DOT11_EAPOL_DESC_RSN, 2, true, false, true},  {DOT11_EAPOL_DESC_RSN, 3, true, true, true},
      {DOT11_EAPOL_DESC_WPA, 1, true, false, true},  {DOT11_EAPOL_DESC_WPA, 2, false, false, false},
      {DOT11_EAPOL_DESC_RSN, 2, false, true, false},
  };
  std::ostringstream request;
  std::vector<std::string> ours;
  for (const Case &c : cases) {
    bytes kck = random_bytes(rng, 16), kek = random_bytes(rng, 16), nonce = random_bytes(rng, 32);
    bytes gtk = random_bytes(rng, 32), pmkid = random_bytes(rng, 16), counter = random_bytes(rng, 32);
    struct dot11_eapol_key_fields fields = {};
    fields.desc_type = c.desc_type;
    fields.key_info = static_cast<u16>(c.version | DOT11_KEY_INFO_ACK | DOT11_KEY_INFO_MIC);
    fields.key_length = 16;
    // All eight bytes differ, so a wrong byte order would show; the same goes for the non-zero
    // bytes of rsc below.
    fields.replay_counter = 0x0102030405060708ull;
    fields.nonce = nonce.data();
    fields.rsc = 0x0000abcdef123456ull;
    fields.elements = elements;
    fields.element_count = 2;
    fields.gtk = c.gtk ? gtk.data() : nullptr;
    // Only the first 16 of the 32 random bytes are the key, as the expected text below assumes.
    fields.gtk_length = 16;
    fields.gtk_index = 2;
    fields.pmkid = c.pmkid ? pmkid.data() : nullptr;
    bytes out(dot11_eapol_key_size(&fields) + DOT11_EAPOL_KEY_DATA_SLACK);
    size_t size = dot11_eapol_key_write(out, &fields);
    // The writer returns the frame without the slack, which finalize may use for the wrapped key
    // data.
    ASSERT_EQ(size, out.size() - DOT11_EAPOL_KEY_DATA_SLACK);
    EXPECT_EQ(dot11_get_be64(&out[9]), fields.replay_counter);
    // The receive sequence counter goes out low byte first, unlike the replay counter, which is
    // big-endian.
    EXPECT_EQ(hex(&out[65], 8), "563412efcdab0000");
    // Copied before finalize, which may encrypt the key data in place.
    bytes plain(out.begin() + DOT11_EAPOL_KEY_SIZE, out.begin() + size);
    // The size changes when key wrap is used, so the returned one counts from here on; 0 means
    // failure.
    size = dot11_eapol_key_finalize(out, size, kck.data(), kek.data(), counter.data(), c.encrypt);
    ASSERT_GT(size, 0u);
    EXPECT_EQ(dot11_get_be16(&out[2]) + 4u, size);
    request << "open " << int(c.version) << " " << h(kck) << " " << (c.encrypt ? h(kek) : "-") << " "
            << h(bytes(out.begin(), out.begin() + size)) << "\n";
    std::string want = hex(rsnie, sizeof rsnie);
    // The RSN form wraps the key: length 0x16 is 22, made of 4 bytes of OUI and type, 2 with the
    // key index 2, and the 16 key bytes. The WPA form carries the bare key.
    if (c.gtk)
      want += (c.desc_type == DOT11_EAPOL_DESC_RSN ? "dd16000fac010200" : "") + hex(gtk.data(), 16);
    if (c.pmkid)
      want += "dd14000fac04" + hex(pmkid.data(), 16);
    EXPECT_EQ(hex(plain.data(), plain.size()), want);
    // Key wrap pads what is not a multiple of 8: 0xDD, then zeros.
    if (c.encrypt && c.version != 1 && plain.size() % 8) {
      // The loop counts hex digits, so 16 of them are one 8-byte block. In the first case 22 bytes
      // of element and 24 of GTK make 46: dd brings it to 47 and one zero byte to 48.
      want += "dd";
      while (want.size() % 16)
        want += "00";
    }
    // The reference answers with "ok" and the opened key data, padding included, since it cannot
    // tell padding from content.
    ours.push_back("ok " + want);
  }
  std::vector<std::string> theirs = python(request.str());
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i)
    EXPECT_EQ(theirs[i], ours[i]) << "case " << i;
}

TEST(EapolKey, ReceiveChecks) {
  std::mt19937 rng(5);
  struct Case {
    const char *what;
    // Length of the real frame. The padding is added on top, and the lengths written into the
    // frame are worked out from this value.
    size_t size;       // frame bytes before padding
    int body_delta;    // body length minus the right one
    u8 desc_type;
    u8 version;
    // Added to the right key data length, so 1 claims one byte more than the body holds.
    int key_data_delta;
    size_t padding;
    enum dot11_eapol_key_verdict verdict;
    bool mismatch;
  } cases[] = {
      {"fine", 120, 0, 2, 2, 0, 0, DOT11_EAPOL_KEY_OK, false},
      {"padding cut", 120, 0, 2, 2, 0, 9, DOT11_EAPOL_KEY_OK, false},
      {"short", 98, 0, 2, 2, 0, 0, DOT11_EAPOL_KEY_SHORT, false},
      {"body beyond frame", 120, 1, 2, 2, 0, 0, DOT11_EAPOL_KEY_BAD_LENGTH, false},
      {"WPA type for RSN", 120, 0, 254, 2, 0, 0, DOT11_EAPOL_KEY_OK, true},
      {"type 1", 120, 0, 1, 2, 0, 0, DOT11_EAPOL_KEY_BAD_DESC_TYPE, false},
      {"version", 120, 0, 2, 3, 0, 0, DOT11_EAPOL_KEY_BAD_VERSION, false},
      {"key data beyond body", 120, 0, 2, 2, 1, 4, DOT11_EAPOL_KEY_BAD_KEY_DATA_LENGTH, false},
      {"key data within padding only", 120, -4, 2, 2, 0, 4, DOT11_EAPOL_KEY_BAD_KEY_DATA_LENGTH, false},
  };
  for (const Case &c : cases) {
    bytes f = random_bytes(rng, c.size + c.padding);
    // The 98-byte frame has no complete fixed part: writing the key data length at offsets 97 and
    // 98 would run past its end. It stays random and has to be refused on size alone.
    if (c.size >= DOT11_EAPOL_KEY_SIZE) {
      dot11_put_be16(&f[2], static_cast<u16>(int(c.size) - 4 + c.body_delta));
      f[4] = c.desc_type;
      dot11_put_be16(&f[5], static_cast<u16>(c.version | DOT11_KEY_INFO_MIC));
      // The fixed part is 99 bytes, so 120 leaves 21 of key data. With the body 4 shorter, 99 + 21
      // goes past its end at 116 and is refused, although the 124 bytes received would hold it.
      dot11_put_be16(&f[97], static_cast<u16>(int(c.size) - 99 + c.key_data_delta));
    }
    size_t length;
    bool mismatch;
    // The two 2s are the descriptor type and version expected. The RSN and WPA types may stand in
    // for each other, which only sets mismatch; another type is refused.
    EXPECT_EQ(dot11_eapol_key_check(f, 2, 2, &length, &mismatch), c.verdict) << c.what;
    // Compared for refused frames too, so the check must set mismatch on each way out.
    EXPECT_EQ(mismatch, c.mismatch) << c.what;
    if (c.verdict == DOT11_EAPOL_KEY_OK) {
      // The length is that of the frame without padding: 129 bytes received still give 120.
      EXPECT_EQ(length, c.size) << c.what;
    }
  }
}

// A response to any of the last 32 messages is taken once; the window moves
// only when the caller takes the bit.
TEST(EapolKey, ReplayWindow) {
  // Bit n of window stands for message sent - n, set once it has been answered. With sent 40,
  // message 9 is slot 31, the oldest one still accepted, and 8 is out; a counter above sent is
  // refused as well.
  struct Case {
    u64 sent;
    u32 window;
    u64 received;
    int slot;
  } cases[] = {
      {10, 0, 10, 0},         {10, 1, 10, -1},         {10, 1, 9, 1},
      {40, 0, 9, 31},         {40, 0, 8, -1},          {10, 0, 11, -1},
      {5, 0, 6, -1},          {0, 0, 0, 0},            {~0ull, 0x7fffffffu, ~0ull - 31, 31},
      {~0ull, 0xffffffffu, ~0ull - 31, -1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(dot11_eapol_replay_slot(c.sent, c.window, c.received), c.slot) << c.sent << " " << c.received;
  u32 window = 0;
  int slot = dot11_eapol_replay_slot(3, window, 2);
  ASSERT_EQ(slot, 1);
  // Looking up a slot changes nothing, so a frame with a wrong MIC cannot use up the place of the
  // genuine answer.
  EXPECT_EQ(dot11_eapol_replay_slot(3, window, 2), 1) << "not taken until the MIC verifies";
  dot11_eapol_replay_take(&window, slot);
  EXPECT_EQ(dot11_eapol_replay_slot(3, window, 2), -1);
  EXPECT_EQ(dot11_eapol_replay_slot(3, window, 3), 0);
}

// FT MIC against Python, and the element count of the MIC Control field.
TEST(FtMic, AgainstPythonAndElementCount) {
  if (!have_python_crypto())
    GTEST_FAIL() << "no /usr/bin/python3 with python3-cryptography";
  std::mt19937 rng(55);
  std::ostringstream request;
  std::vector<std::string> ours;
  for (int round = 0; round < 6; ++round) {
    bytes kck = random_bytes(rng, 16), ap = random_bytes(rng, 6), sta = random_bytes(rng, 6);
    // The element grows by a byte each round, from 22 to 27 bytes, so the MIC is computed over
    // inputs of different lengths.
    bytes rsn = random_bytes(rng, 2 + 20 + round), md = random_bytes(rng, 5);
    rsn[0] = 48;
    rsn[1] = static_cast<u8>(rsn.size() - 2);
    md[0] = 54;
    md[1] = 3;
    bytes ftie = random_bytes(rng, 2 + 82 + 3 * round);
    ftie[0] = 55;
    ftie[1] = static_cast<u8>(ftie.size() - 2);
    // The count of protected elements: the two in the array below and this FT element itself.
    ftie[3] = 3;
    const u8 *elements[] = {rsn.data(), md.data()};
    u8 mic[16];
    u8 seq = static_cast<u8>(round + 3);
    ASSERT_EQ(dot11_ft_mic(kck.data(), ap.data(), sta.data(), ftie.data(), elements, 2, seq, mic), 0);
    request << "ftmic " << h(kck) << " " << h(ap) << " " << h(sta) << " " << int(seq) << " " << h(ftie) << " "
            << h(rsn) << " " << h(md) << "\n";
    ours.push_back(hex(mic, 16));
    u8 other[16];
    memset(other, 0x55, sizeof other);
    // One element and the FT element make 2 where the field says 3. The call fails and leaves the
    // output as it was, unlike dot11_eapol_key_mic, which clears it.
    EXPECT_EQ(dot11_ft_mic(kck.data(), ap.data(), sta.data(), ftie.data(), elements, 1, seq, other), -1);
    EXPECT_EQ(hex(other, 16), std::string(32, '5'));
  }
  std::vector<std::string> theirs = python(request.str());
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i)
    EXPECT_EQ(ours[i], theirs[i]) << "round " << i;
}

class FtFrames : public ::testing::Test {
 protected:
  struct mempool *pool = nullptr;
  void SetUp() override { pool = packet_pool_new(nullptr); }
  void TearDown() override { mempool_delete(pool); }
  // An FT Action frame of the action with body bytes of body, from the
  // station to the AP (Request, Confirm) or back.
  struct packet *action(u8 act, size_t body) {
    struct packet *p = packet_alloc(pool, 0);
    // body has to be at least 1, since the category byte is always written.
    packet_put(p, DOT11_MGMT_HDRLEN + body);
    u8 *f = p->data;
    memset(f, 0, p->length);
    f[0] = 0xd0;
    memcpy(f + 4, act == 1 || act == 3 ? AP : STA, 6);
    memcpy(f + 10, act == 1 || act == 3 ? STA : AP, 6);
    memcpy(f + 16, AP, 6);
    u8 *b = f + DOT11_MGMT_HDRLEN;
    b[0] = 6;
    // A one-byte body has no room for the action.
    if (body > 1)
      b[1] = act;
    // The station and target addresses fill bytes 2 to 13. A shorter body leaves them zero, which
    // does not matter because such frames are there to be refused.
    if (body >= 14) {
      memcpy(b + 2, STA, 6);
      memcpy(b + 8, TARGET, 6);
    }
    // Each byte holds its own offset, so a body moved by even one byte would not compare equal.
    for (size_t i = 14; i < body; ++i)
      b[i] = static_cast<u8>(i);
    return p;
  }
  static bytes data(const struct packet *p) { return bytes(p->data, p->data + p->length); }
  static constexpr u8 AP[6] = {2, 0, 0, 0, 0, 0xa1};
  static constexpr u8 STA[6] = {2, 0, 0, 0, 0, 0x51};
  static constexpr u8 TARGET[6] = {2, 0, 0, 0, 0, 0xb2};
};

TEST_F(FtFrames, RrbEncapsulationLimits) {
  // Request and Confirm need 14 bytes: category, action and two addresses. Response and Ack carry
  // a 2-byte status code as well and need 16. Each limit is tried at the last length accepted and
  // one below it.
  struct Case {
    u8 action;
    size_t body;
    int result;
  } cases[] = {
      {1, 14, 0}, {1, 13, -1}, {3, 14, 0}, {3, 13, -1}, {2, 16, 0}, {2, 15, -1}, {4, 16, 0}, {4, 15, -1},
      {5, 20, -1}, {0, 20, -1}, {1, 1, -1},
  };
  for (const Case &c : cases) {
    struct packet *p = action(c.action, c.body);
    bytes before = data(p);
    EXPECT_EQ(dot11_encap_rrb(p), c.result) << int(c.action) << "/" << c.body;
    if (c.result < 0) {
      // A refused frame must come back untouched, so the caller can still use it as it was.
      EXPECT_EQ(data(p), before);
    }
    packet_free(p);
  }
  // Not an FT Action: other category, other subtype.
  struct packet *p = action(1, 20);
  p->data[DOT11_MGMT_HDRLEN] = 5;
  EXPECT_EQ(dot11_encap_rrb(p), -1);
  // The right category goes back first, so that the second refusal can only come from the subtype.
  p->data[DOT11_MGMT_HDRLEN] = 6;
  p->data[0] = 0xc0;
  EXPECT_EQ(dot11_encap_rrb(p), -1);
  packet_free(p);
}

// Encapsulation and decapsulation give back the body, addressed as the
// direction of the action says.
TEST_F(FtFrames, RrbRoundTrip) {
  for (u8 act : {1, 2, 3, 4}) {
    struct packet *p = action(act, 30);
    bytes body(p->data + DOT11_MGMT_HDRLEN, p->data + p->length);
    ASSERT_EQ(dot11_encap_rrb(p), 0);
    const bool response = act == 2 || act == 4;
    // The 24-byte management header is replaced by 23 bytes: 14 of Ethernet header, a packet type,
    // a 2-byte length and the AP's address.
    ASSERT_EQ(p->length, 23u + 30u);
    // Requests and Confirms travel from the current AP to the target, Responses and Acks the other
    // way. The target is taken from the body.
    EXPECT_EQ(hex(p->data, 6), hex(response ? AP : TARGET, 6));
    EXPECT_EQ(hex(p->data + 6, 6), hex(response ? TARGET : AP, 6));
    // After the EtherType come the packet type, 1 for the answers, and the body length low byte
    // first: 30 is 1e 00.
    EXPECT_EQ(hex(p->data + 12, 5), std::string(response ? "890d01" : "890d00") + "1e00");
    EXPECT_EQ(hex(p->data + 17, 6), hex(AP, 6));
    // Stands for padding added on the way; decapsulation has to go by the length field and not by
    // the packet's size.
    packet_put(p, 5);  // trailing bytes go
    ASSERT_EQ(dot11_decap_rrb(p), 0);
    ASSERT_EQ(p->length, DOT11_MGMT_HDRLEN + 30);
    EXPECT_EQ(bytes(p->data + DOT11_MGMT_HDRLEN, p->data + p->length), body);
    EXPECT_EQ(p->data[0], 0xd0);
    // The management header is rebuilt: the station comes from the body and the AP from the
    // encapsulation, since the header itself was not sent.
    EXPECT_EQ(hex(p->data + 4, 6), hex(response ? STA : AP, 6)) << int(act);
    EXPECT_EQ(hex(p->data + 10, 6), hex(response ? AP : STA, 6));
    EXPECT_EQ(hex(p->data + 16, 6), hex(AP, 6));
    packet_free(p);
  }
}

TEST_F(FtFrames, RrbDecapsulationRefusals) {
  // A Response and an ACK (packet type 1), a Confirm (packet type 0), as
  // they travel.
  auto wrapped = [&](u8 act, size_t body) {
    struct packet *p = action(act, body);
    EXPECT_EQ(dot11_encap_rrb(p), 0);
    bytes b = data(p);
    packet_free(p);
    return b;
  };
  const bytes response = wrapped(2, 16), ack = wrapped(4, 16), confirm = wrapped(3, 14);
  // Starts from a good frame each time, so the one edit is the only reason to refuse. The copy to
  // compare with is taken after the edit, as decapsulation must leave the packet as it got it.
  auto refused = [&](const bytes &good, auto edit, const char *what) {
    struct packet *q = packet_alloc(pool, 0);
    packet_put(q, static_cast<u32>(good.size()));
    memcpy(q->data, good.data(), good.size());
    edit(q);
    bytes before = data(q);
    EXPECT_EQ(dot11_decap_rrb(q), -1) << what;
    EXPECT_EQ(data(q), before) << what;
    packet_free(q);
  };
  refused(response, [](struct packet *q) { q->data[14] = 2; }, "packet type 2");
  refused(response, [](struct packet *q) { q->data[12] = 0x88; }, "other EtherType");
  // The body has 16 bytes, so 17 claims one that is not there.
  refused(response, [](struct packet *q) { q->data[15] = 17; }, "length beyond the frame");
  // All 16 bytes are still present; the declared length alone makes the frame too short.
  refused(response, [](struct packet *q) { q->data[15] = 15; }, "response shorter than 16");
  // One byte less than the 23-byte encapsulation header.
  refused(response, [](struct packet *q) { packet_trim(q, q->length - 22); }, "22 bytes");
  refused(ack, [](struct packet *q) { q->data[15] = 15; }, "ACK shorter than 16");
  refused(confirm, [](struct packet *q) { q->data[15] = 13; }, "Confirm shorter than 14");
}

TEST_F(FtFrames, FtResponseBuilder) {
  const u8 ie1[] = {48, 2, 1, 0}, ie2[] = {54, 3, 1, 0, 0};
  const u8 *const ies[] = {ie1, nullptr, ie2};
  struct packet *p = packet_alloc(pool, 0);
  ASSERT_EQ(dot11_make_action_ft_resp(p, AP, STA, TARGET, 0x0102, ies, 3), 0);
  // The fixed part is 24 bytes of header, category, action, two addresses and the status code: 24
  // + 2 + 12 + 2 = 40. The null element adds nothing.
  ASSERT_EQ(p->length, 40u + 4 + 5);
  EXPECT_EQ(hex(p->data, 4), "d0000000");
  EXPECT_EQ(hex(p->data + 4, 6), hex(STA, 6));
  EXPECT_EQ(hex(p->data + 10, 6), hex(AP, 6));
  // Status 0x0102 goes out low byte first, as 02 01.
  EXPECT_EQ(hex(p->data + 24, 16), "0602" + hex(STA, 6) + hex(TARGET, 6) + "0201");
  EXPECT_EQ(hex(p->data + 40, 9), "3002010036030100" "00");
  EXPECT_EQ(packet_priority(p), 7u);
  packet_free(p);
  // Less than 40 bytes of tail room: the packet takes all of it, nothing
  // is written, the result is negative; a short room cuts the elements.
  auto with_room = [&](u32 room) {
    struct packet *q = packet_alloc(pool, 0);
    // Fills the tail until only room bytes are left, then pulls the same amount off the front: the
    // packet is empty again but its tail room stays small.
    packet_put(q, packet_tailroom(q) - room);
    packet_pull(q, q->length);
    return q;
  };
  p = with_room(39);
  // The result is the room minus the bytes needed, so its size tells how many were missing.
  EXPECT_EQ(dot11_make_action_ft_resp(p, AP, STA, TARGET, 0, ies, 3), 39 - 49);
  EXPECT_EQ(p->length, 39u);
  // The priority is set only once the fixed part fits.
  EXPECT_EQ(packet_priority(p), 0u);
  packet_free(p);
  p = with_room(42);
  EXPECT_EQ(dot11_make_action_ft_resp(p, AP, STA, TARGET, 0, ies, 3), -7);
  // The fixed 40 bytes are written and 2 of the first element's 4 bytes still fit; 42 - 49 gives
  // the -7 above.
  EXPECT_EQ(hex(p->data + 40, 2), "3002");
  packet_free(p);
}

}  // namespace
