// The log formatter: element lists, element details, frame summaries and
// EAPOL-Key summaries, each checked whole and then in every smaller buffer
// (exactly sized on the heap, so that a write past it is caught): the
// buffer holds the beginning of the text, terminated, and the formatters'
// lengths still count the whole text.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/common/hex.h"
#include "wlan/print.h"

namespace {

using bytes = std::vector<u8>;

// Joins the parts in the order given; an empty part adds nothing.
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Builds the 24-octet management header in front of the body: frame control, duration, three
// addresses and sequence control. The type bits stay zero, so subtype 8 gives a first octet of
// 0x80. The subtype must fit in four bits.
bytes mgmt(u8 subtype, const bytes &fixed_and_elements) {
  bytes f = {static_cast<u8>(subtype << 4), 0x00, 0, 0};
  for (u8 a : {0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00,
               0x00, 0x01})
    f.push_back(a);
  f.push_back(0x10);
  f.push_back(0x00);
  return cat({f, fixed_and_elements});
}

// An EAPOL-Key frame: header, descriptor type, key information, 92 octets
// of fields, key data length and key data.
bytes eapol_key(u8 descriptor, u16 info, const bytes &key_data, int declared = -1) {
  // Key information is written high octet first, so 0x008a becomes 00 8a. The two octets of the
  // header's own length field stay zero.
  bytes f = {0x02, 0x03, 0x00, 0x00, descriptor, static_cast<u8>(info >> 8), static_cast<u8>(info)};
  // Fills with zeros up to octet 97. The key data length then sits at octets 97 and 98, and the
  // key data starts at 99.
  f.resize(97, 0);
  // A negative value means the true length. Another value lets the field disagree with the data:
  // one case declares 60 octets while 10 follow.
  u16 n = declared < 0 ? static_cast<u16>(key_data.size()) : static_cast<u16>(declared);
  f.push_back(static_cast<u8>(n >> 8));
  f.push_back(static_cast<u8>(n));
  return cat({f, key_data});
}

// Picks the function that run() calls. The two IES kinds use the same function and differ only in
// its compact argument.
enum kind { IES_COMPACT, IES_LONG, IE_DETAIL, FRAME, SSID, EAPOL };

// Run one case into a buffer of the given size; the formatter's length
// where the function reports one, else -1.
long run(kind k, const bytes &in, char *buffer, size_t size) {
  switch (k) {
    case IES_COMPACT:
      dot11_print_ies(in.data(), in.size(), true, buffer, size);
      return -1;
    case IES_LONG:
      dot11_print_ies(in.data(), in.size(), false, buffer, size);
      return -1;
    case IE_DETAIL:
      // No length is passed, so the formatter can rely only on the element's own length octet.
      // Inputs of this kind must therefore hold as many octets as they declare.
      dot11_print_ie(in.data(), buffer, size);
      return -1;
    case FRAME:
      dot11_print_frame(in.data(), in.size(), buffer, size);
      return -1;
    case SSID:
      dot11_print_ssid(in.data(), in.size(), buffer, size);
      // The only kind that yields a length, so the length checks in TextsAndTruncation apply to
      // the SSID case and skip the others, which return -1.
      return static_cast<long>(dot11_format_ssid(buffer, size, in.data(), in.size()));
    case EAPOL:
      dot11_print_eapol_key(in.data(), in.size(), buffer, size);
      return -1;
  }
  return -1;
}

// A complete element, id and length octet followed by 26 octets, used both for the detail text and
// inside a Probe Request. The octet 0x17 shows as AMPDU=3,5: the low two bits are 3 and the next
// three are 5.
const bytes ht_caps_26 = unhex("2d1a 6e01 17 ffff0000000000000000 0000 01 000000 0000 00000000 00");

// One input with the whole text it must give. The shortened texts are cut from this one, so a case
// needs no further data.
struct print_case {
  const char *what;
  kind k;
  bytes in;
  std::string text;
};

// Many cases sit on a border of the input. An element that declares more octets than remain is
// dropped along with the rest of the list, and so is a lone byte at the end; what came before is
// still printed. A frame too short for its fixed fields keeps just its name, as in "Auth".
// Unprintable octets become dots, so 41 0a 7f prints as "A..".
std::vector<print_case> cases() {
  // Some values worked out: rate 0x82 is 2 with the top bit marking a basic rate, hence "2B".
  // Multi-octet fields of a frame are little endian, so the TSF 01 02 03 04 is 0x04030201, or
  // 67305985. The EAPOL letters stand for bits 3, 6, 7, 8, 9, 10, 11 and 12 of the key
  // information, with a dash where the bit is clear: 0x13ca has bits 3, 6, 7, 8, 9 and 12 set and
  // gives "PIAMS--C".
  return {
      {"SSID and rates, compact", IES_COMPACT, unhex("0000 0101 82"), "SSID,Rates"},
      {"SSID and rates, long", IES_LONG, unhex("0000 0101 82"), "SSID[0], Supported Rates[1]"},
      {"unnamed vendor", IES_COMPACT, unhex("dd02 0011"), "Vendor"},
      {"unnamed vendor, long", IES_LONG, unhex("dd02 0011"), "Vendor[2]"},
      {"extension 90", IES_COMPACT, unhex("ff01 5a"), "<ext-90>"},
      {"extension without id", IES_COMPACT, unhex("ff00"), "<ext-255>"},
      {"unnamed 200", IES_COMPACT, unhex("c800"), "<200>"},
      {"WPA, WMM, HE Capabilities", IES_COMPACT, unhex("dd04 0050f201 dd05 0050f20200 ff01 23"), "WPA,WMM,HE-Cap"},
      {"last element past the end", IES_COMPACT, unhex("0000 0105 82"), "SSID"},
      {"lone byte after an element", IES_LONG, unhex("0000 30"), "SSID[0]"},
      {"empty list", IES_COMPACT, {}, ""},
      {"Country of one octet", IE_DETAIL, unhex("0701 55"), "Country[1]: Code=U"},
      {"Country of no octet", IE_DETAIL, unhex("0700"), "Country[0]: Code="},
      {"Country with triplets", IE_DETAIL, unhex("070a 444520 010d14 240417 00"),
       "Country[10]: Code=DE  Chan=1,Num=13,Pwr=20 Chan=36,Num=4,Pwr=23"},
      {"Country air bytes filtered", IE_DETAIL, unhex("0703 410a7f"), "Country[3]: Code=A.."},
      {"ERP 0x03", IE_DETAIL, unhex("2a01 03"), "ERP Information[1]: Non-ERP present,Use protection "},
      {"ERP 0x04", IE_DETAIL, unhex("2a01 04"), "ERP Information[1]: Barker preamble "},
      {"ERP without flags", IE_DETAIL, unhex("2a01 00"), "ERP Information[1]: "},
      {"HT Capabilities of 25 octets", IE_DETAIL, unhex("2d19 00000000000000000000000000000000000000000000000000"),
       "HT Capabilities[25]: "},
      {"HT Capabilities", IE_DETAIL, ht_caps_26,
       "HT Capabilities[26]: 20/40 MHz, SGI-20, SGI-40, Rx STBC-1, AMSDU=3839,  AMPDU=3,5 "
       "Supp-MCS=[Rx-MCS=0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15, Tx-MCS], Ext-caps=0000, Tx-bf=00000000, "
       "ASEL-caps=00"},
      {"HT Capabilities, every flag", IE_DETAIL,
       unhex("2d1a f5df 03 01000000000000000000 0000 1b 000000 0103 04030201 07"),
       "HT Capabilities[26]: LDPC, 20 MHz, Dynamic SMPS, Greenfield, SGI-20, SGI-40, Tx STBC, Rx STBC-3, "
       "Delayed BA, AMSDU=7935, DSSS/CCK 40 MHz, 40 MHz intolerant, LSIG protection,  AMPDU=3,0 "
       "Supp-MCS=[Rx-MCS=0, Tx-MCS Not-equal Tx-SS=2 Tx-UEQM], Ext-caps=0301, Tx-bf=01020304, ASEL-caps=07"},
      {"rates 0x82 0x0c", IE_DETAIL, unhex("0102 820c"), "Supported Rates[2]: 2B 12 "},
      {"SSID with unprintable octets", IE_DETAIL, unhex("0004 6101627f"), "SSID[4]: \"a.b.\""},
      {"DS", IE_DETAIL, unhex("0301 06"), "DS Parameter Set[1]: Channel=6"},
      {"empty DS", IE_DETAIL, unhex("0300"), "DS Parameter Set[0]: "},
      {"unnamed element in hex", IE_DETAIL, unhex("c802 abcd"), "(null)[2]: ab cd "},
      {"WPA data after OUI and type", IE_DETAIL, unhex("dd06 0050f201 0100"), "WPA[6]: 01 00 "},
      {"vendor of four octets", IE_DETAIL, unhex("dd04 00112233"), "(null)[4]: "},
      {"Authentication", FRAME, mgmt(11, unhex("0000 0100 0000")), "Auth(Alg=Open,Seq=1,Status=0)"},
      {"Authentication FT", FRAME, mgmt(11, unhex("0200 0200 0000 3603 aabb00")), "Auth(Alg=FTAA,Seq=2,Status=0)[MDE]"},
      {"Authentication other algorithm", FRAME, mgmt(11, unhex("0300 0100 0d00")), "Auth(Alg=3,Seq=1,Status=13)"},
      {"Deauthentication", FRAME, mgmt(12, unhex("0300")), "Deauth(Reason=3)"},
      {"Probe Request", FRAME, mgmt(4, cat({unhex("0000 0104 02040b16"), ht_caps_26})), "Probe-Req[SSID,Rates,HT-Cap]"},
      {"Association Request", FRAME, mgmt(0, unhex("3104 0a00 0003 616263")), "Assoc-Req(Cap=0431,Int=10)[SSID]"},
      {"Association Response", FRAME, mgmt(1, unhex("1104 0000 01c0 0104 82848b96")),
       "Assoc-Resp(Cap=0411,Status=0,AID=1)[Rates]"},
      {"Reassociation Request", FRAME, mgmt(2, unhex("0104 0500 020000000002")),
       "Reassoc-Req(Cap=0401,Int=5,AP=02:00:00:00:00:02)"},
      {"Probe Response", FRAME, mgmt(5, unhex("0102030400000000 6400 0104 0000")),
       "Probe-Resp(TSF=67305985,Beacon=100,Cap=0401)[SSID]"},
      {"Beacon", FRAME, mgmt(8, unhex("0000000000000000 6400 0100 0000 0301 01")), "Beacon[SSID,DS]"},
      {"Action HT, no elements", FRAME, mgmt(13, unhex("07 00 0000")), "Action:HT"},
      {"Action too short for its code", FRAME, mgmt(13, unhex("06")), "Action:FT"},
      {"FT Request", FRAME, mgmt(13, unhex("06 01 020000000001 020000000009 3603 aabb01")),
       "Action:FT-Req(STA=02:00:00:00:00:01,Target=02:00:00:00:00:09)[MDE]"},
      {"FT Response with status", FRAME, mgmt(13, unhex("06 02 020000000001 020000000009 0000 3603 aabb01")),
       "Action:FT-Resp(STA=02:00:00:00:00:01,Target=02:00:00:00:00:09,Status=0)[MDE]"},
      {"FT Response without addresses", FRAME, mgmt(13, unhex("06 02 0200")), "Action:FT-Resp"},
      {"FT Confirm without addresses", FRAME, mgmt(13, unhex("06 03")), "Action:FT-Confirm)"},
      {"FT action code 5", FRAME, mgmt(13, unhex("06 05 020000000001 020000000009")), "Action:FT"},
      {"error category", FRAME, mgmt(13, unhex("87 00")), "Action:Error(HT)"},
      {"frame shorter than its fixed fields", FRAME, mgmt(11, unhex("0000 01")), "Auth"},
      {"data frame", FRAME, unhex("0801 0000 020000000001 020000000002 020000000003 0000"), "Data"},
      {"one octet", FRAME, unhex("08"), ""},
      {"SSID of 33 octets", SSID, bytes(33, 'x'), "\"" + std::string(32, 'x') + "\""},
      {"EAPOL message 1", EAPOL, eapol_key(2, 0x008a, {}), "EAPOL-Key(P-A-----)"},
      {"EAPOL message 3", EAPOL, eapol_key(2, 0x13ca, unhex("3002 0100 dd06 000fac01 0000")),
       "EAPOL-Key(PIAMS--C)[RSN,GTK]"},
      {"EAPOL group key, descriptor 254", EAPOL, eapol_key(254, 0x0382, unhex("0011223344")), "EAPOL-Key(--AMS---)[GTK]"},
      {"EAPOL key data past the frame", EAPOL, eapol_key(2, 0x13ca, unhex("3002 0100 dd16 000fac01"), 60),
       "EAPOL-Key(PIAMS--C)[RSN]"},
      {"EAPOL without key data field", EAPOL, bytes(40, 0), "EAPOL-Key(--------)"},
      {"EAPOL of six octets", EAPOL, bytes(6, 0), "EAPOL-Key"},
  };
}

TEST(Dot11Print, TextsAndTruncation) {
  for (const auto &c : cases()) {
    // Whole text.
    std::vector<char> big(c.text.size() + 64, '#');
    // The 64 spare octets let a text that is too long show up as a difference rather than be cut
    // to fit. The '#' filling means that the string ends only where the formatter put a
    // terminator.
    long full = run(c.k, c.in, big.data(), big.size());
    EXPECT_EQ(std::string(big.data()), c.text) << c.what;
    if (full >= 0) {
      EXPECT_EQ(static_cast<size_t>(full), c.text.size()) << c.what;
    }
    // Every smaller buffer, down to none at all.
    for (size_t size = 0; size <= c.text.size(); size++) {
      // Even the largest size here is one too small, because the terminator needs an octet:
      // "SSID,Rates" has 10 characters, and a buffer of 10 holds "SSID,Rate".
      std::vector<char> small(size, '#');
      // An empty vector may return any pointer from data(), so null is passed explicitly. The
      // formatters have to accept null together with size 0.
      long n = run(c.k, c.in, small.empty() ? nullptr : small.data(), size);
      if (n >= 0) {
        EXPECT_EQ(static_cast<size_t>(n), c.text.size()) << c.what << " size " << size;
      }
      // There is no octet to look at; for this size the call itself and the returned length are
      // the test.
      if (size == 0)
        continue;
      // As the whole text never fits, the terminator must land exactly on the last octet, and the
      // filling must be gone from there.
      EXPECT_EQ(small[size - 1], '\0') << c.what << " size " << size;
      EXPECT_EQ(std::string(small.data()), c.text.substr(0, size - 1)) << c.what << " size " << size;
    }
  }
}

// The detail formatters report the length of their whole text whatever the
// buffer holds.
TEST(Dot11Print, FormatterLengths) {
  // These functions take the contents alone, without the id and length octets of an element.
  // Blanks at the end belong to the text and are counted: three octets in hex make 9 characters.
  struct {
    size_t (*format)(char *, size_t, const u8 *, size_t);
    bytes data;
    std::string text;
  } formats[] = {
      {dot11_format_hex, unhex("0102ff"), "01 02 ff "},
      {dot11_format_rates, unhex("820c96"), "2B 12 22B "},
      {dot11_format_ds, unhex("24"), "Channel=36"},
      {dot11_format_country, unhex("555320 240418"), "Code=US  Chan=36,Num=4,Pwr=24"},
      {dot11_format_erp, unhex("07"), "Non-ERP present,Use protection,Barker preamble "},
      {dot11_format_ssid, unhex("6869"), "\"hi\""},
  };
  for (const auto &f : formats) {
    // Runs one size further than the text is long plus nothing, up to the first buffer that holds
    // text and terminator together.
    for (size_t size = 0; size <= f.text.size() + 1; size++) {
      // One octet more than the formatter is told about. It keeps its '#' unless something is
      // written past the given size, also when that size is 0.
      std::vector<char> b(size + 1, '#');
      EXPECT_EQ(f.format(size ? b.data() : nullptr, size, f.data.data(), f.data.size()), f.text.size());
      if (size) {
        EXPECT_EQ(std::string(b.data()), f.text.substr(0, size - 1));
      }
      EXPECT_EQ(b[size], '#');
    }
  }
}

TEST(Dot11Print, ElementKeys) {
  // A plain element's key is its id. With an extension octet the key is 256 plus that octet, so
  // 0x23 gives 256 + 35 = 291, while ff00 has no such octet and stays 255. The vendor elements
  // listed with keys from 512 up are known by OUI and type together; an unknown type, an unknown
  // OUI or fewer than four octets leaves the plain vendor id 221.
  struct {
    bytes ie;
    u16 key;
  } keys[] = {
      {unhex("0000"), 0},
      {unhex("ff00"), 255},
      {unhex("ff01 23"), 291},
      {unhex("ff01 ff"), 511},
      {unhex("dd03 0050f2"), 221},
      {unhex("dd04 0050f201"), 512},
      {unhex("dd04 0050f202"), 513},
      {unhex("dd04 0050f203"), 221},
      {unhex("dd04 000fac01"), 514},
      {unhex("dd04 000fac02"), 221},
      {unhex("dd04 000fac0a"), 520},
      {unhex("dd04 001122 01"), 221},
  };
  // The key is found from the pointer alone, so the length octet in the element has to be right.
  // On a mismatch the element is shown in hex.
  for (const auto &k : keys)
    EXPECT_EQ(dot11_ie_key(k.ie.data()), k.key) << hex(k.ie.data(), k.ie.size());
  EXPECT_STREQ(dot11_ie_short_name(291), "HE-Cap");
  EXPECT_STREQ(dot11_ie_long_name(520), "Key ID KDE");
  // A key without a name gives null, so a caller has to provide for it. The compact list prints
  // such an element by number, as in "<200>".
  EXPECT_EQ(dot11_ie_short_name(6), nullptr);
  EXPECT_EQ(dot11_ie_long_name(521), nullptr);
}

}  // namespace
