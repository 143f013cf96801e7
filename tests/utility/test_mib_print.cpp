// The MIB status printer: golden text of each block from small fixture
// records (a station's low-MAC record alone, a high-MAC station record
// alone, a radio's PHY and BSS records), the map and EDCA line printers, and
// the sign of negative transmit and channel powers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "clock.h"
#include "tests/common/stdout_capture.h"
#include "utility/mib_print.h"
#include "wlan/lmac_mib.h"
#include "wlan/mib.h"

namespace {

// The lines of text from the one that starts with first up to the one that
// starts with last, both included; empty when first is missing.
std::string lines_between(const std::string &text, const std::string &first, const std::string &last) {
  // The search is a plain substring match, so a label is found although spaces pad it on the left.
  // A short label can also hit inside a longer one that comes earlier: "HT MCS Set" takes the
  // first line that contains these words. Callers must pick labels whose first hit is the wanted
  // line.
  size_t a = text.find(first);
  if (a == std::string::npos)
    return "";
  // Back up to the start of the line so that the padding is part of the result and the golden text
  // checks the alignment too. When no newline comes before the hit, the line is the first one and
  // starts at 0.
  a = text.rfind('\n', a);
  a = a == std::string::npos ? 0 : a + 1;
  // The search for last begins at the start of the found line, not after it, so passing the same
  // label twice selects exactly one line. If last is missing, the rest of the text is returned and
  // an exact comparison shows the surplus.
  size_t b = text.find(last, a);
  if (b == std::string::npos)
    return text.substr(a);
  // The newline of the last line is kept, to match the lines that L() builds. A final line without
  // a newline runs to the end of the text.
  b = text.find('\n', b);
  return text.substr(a, b == std::string::npos ? std::string::npos : b + 1 - a);
}

// Both addresses go into the low-MAC and the high-MAC fixture, so the two tests expect the same
// "Station ID" and "AP MAC Address" lines whichever record supplies them.
const u8 kSta[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const u8 kBssid[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};

// One line of the printer: the label right-aligned in 22 columns.
std::string L(const std::string &label, const std::string &value) {
  // The width counts the colon and the space that belong to the label: "Station ID: " has 12
  // characters and gets 10 spaces. The size test keeps the unsigned subtraction from wrapping when
  // a label is longer than 22. Trailing spaces of a list must be part of value.
  return std::string(label.size() < 22 ? 22 - label.size() : 0, ' ') + label + value + "\n";
}

// A station that the low MAC knows: HT and VHT with QoS, Fast BSS
// Transition, and counters past 32 bits.
struct dot11_lsta_mib station() {
  // Everything not set below stays zero, and the golden texts rely on it: zero rates, empty
  // manufacturer and "Rx Fragments: 0" all come from this.
  struct dot11_lsta_mib s = {};
  memcpy(s.sta, kSta, 6);
  memcpy(s.bssid, kBssid, 6);
  // The high bit marks a basic rate, printed as (B), and the low seven bits count steps of 500
  // kbit/s. 0x82 is 2 steps, so "1.0(B)"; 0x0b is 11 steps, so "5.5"; 0x6c is 108 steps, so
  // "54.0".
  const u8 rates[] = {0x82, 0x84, 0x0b, 0x16, 0x6c};
  memcpy(s.rates, rates, sizeof rates);
  s.num_rates = sizeof rates;
  memcpy(s.ssid, "lab", 3);
  s.ssid_len = 3;
  s.aid.set(5);
  s.deauth_reason.set(3);
  // Algorithm 2 is what the printer shows as "Fast BSS transition"; the radio fixture leaves the
  // value at zero and expects "Open".
  s.auth_alg = 2;
  lsta_set(&s, LSTA_HT, 1);
  lsta_set(&s, LSTA_VHT, 1);
  lsta_set(&s, LSTA_QOS, 1);
  // Only two of the access categories are enabled, so the "APSD Classes" line has to list "VO BE"
  // and leave the others out.
  lsta_set(&s, LSTA_UAPSD_VO, 1);
  lsta_set(&s, LSTA_UAPSD_BE, 1);
  lsta_set(&s, LSTA_MAX_SP, 2);
  // One value per spatial stream: 0 gives MCS 0-7, 1 gives 0-8, and 3 means the stream is not
  // supported and prints no line. The Tx map below is all 3, so the test expects no "VHT Tx" lines
  // at all between the two highest-rate lines.
  const u8 rx_map[8] = {0, 1, 3, 3, 3, 3, 3, 3};
  memcpy(s.vht_rx_mcs, rx_map, 8);
  memset(s.vht_tx_mcs, 3, 8);
  s.vht_rx_highest_rate.set(390);
  // Both octet counts need more than 32 bits. Cut to 32 bits, 5000000000 would print as 705032704
  // and 4294967296, which is 2 to the power 32, would print as 0.
  s.rx_octets.set(5000000000ull);
  s.tx_octets.set(4294967296ull);
  s.rx_frames.set(7);
  s.signal = -61;
  // The two rates exercise different units: 54000000 is printed as "54.0 Mbit/s", while 500 is too
  // small to scale and stays "500 bit/s".
  s.rx_rate.set(54000000);
  s.tx_rate.set(500);
  return s;
}

TEST(MibPrint, StationFromLowMacRecordAlone) {
  const struct dot11_lsta_mib lsta = station();
  // Only the fourth argument is given, so each value in the text comes from the station record or
  // is the printer's fallback for an absent record. The output is captured once and the checks
  // below cut their blocks from it.
  const std::string out = printed([&] { pvn_print_mib(nullptr, nullptr, nullptr, &lsta, nullptr); });
  // Block 1: a country of two spaces prints "00" and an empty environment.
  EXPECT_EQ(lines_between(out, "Station ID", "Deauth Reason"),
            "          Station ID: 02:11:22:33:44:55\n"
            "             Country: 00\n"
            "         Environment: \n"
            "     Supported Rates: 1.0(B) 2.0(B) 5.5 11.0 54.0 \n"
            "                SSID: \"lab\" \n"
            "             Options: HT VHT QoS \n"
            "      Association ID: 5\n"
            "       Deauth Reason: 3\n");
  // The operation block has empty texts and zero values; then the BSSID.
  EXPECT_EQ(lines_between(out, "Manufacturer", "Chipset"), L("Manufacturer: ", "") + L("Chipset/Driver: ", ""));
  // Power, fragmentation threshold and MPDU limit print as zeros without a PHY or BSS record,
  // whereas the AP address is filled from the station's bssid.
  EXPECT_EQ(lines_between(out, "Transmit Power", "AP MAC"),
            "Transmit Power Level: 0.00 dBm\n"
            "   Fragmentation Thr: 0\n"
            "       Tx MPDU Limit: 0\n"
            "      AP MAC Address: 02:aa:bb:cc:dd:ee\n");
  // An HT MCS set of zeros still shows its first entry.
  EXPECT_EQ(lines_between(out, "HT MCS Set", "HT MCS Set"), "          HT MCS Set: 0 \n");
  EXPECT_EQ(lines_between(out, "VHT Rx", "VHT Max Tx"),
            "         VHT Rx 1 SS: MCS 0-7\n"
            "         VHT Rx 2 SS: MCS 0-8\n"
            "     VHT Max Rx Rate: 390 Mbit/s\n"
            "     VHT Max Tx Rate: 0 Mbit/s\n");
  // The record has HT set, so the HT PHY block appears, but no PHY record supplies a channel and a
  // dash stands in for it.
  EXPECT_EQ(lines_between(out, "HT PHY Channel", "HT PHY Channel"), L("HT PHY Channel(s): ", "-"));
  // With a station record the QoS block shows its APSD view, not EDCA.
  EXPECT_EQ(lines_between(out, "APSD Classes", "Authentication"),
            L("APSD Classes: ", "VO BE ") + L("APSD SP Length: ", "2") + L("APSD More-Data-Ack: ", "No") +
                L("Authentication: ", "Fast BSS transition"));
  EXPECT_EQ(out.find("EDCA"), std::string::npos);
  EXPECT_EQ(lines_between(out, "Rx Octets", "Rx Frames"),
            L("Rx Octets: ", "5000000000") + L("Rx Fragments: ", "0") + L("Rx Frames: ", "7"));
  // The signal is a signed value and must keep its minus sign. The block runs on to "Tx Octets" so
  // that the order of the receive and transmit lines is checked as well.
  EXPECT_EQ(lines_between(out, "Rx Signal", "Tx Octets"),
            L("Rx Signal Level: ", "-61 dBm") + L("Rx Data Rate: ", "54.0 Mbit/s") + L("Tx Octets: ", "4294967296"));
  EXPECT_EQ(lines_between(out, "Tx Data Rate", "Tx Data Rate"), L("Tx Data Rate: ", "500 bit/s"));
  // Neither RSNA nor the power or measurement blocks.
  EXPECT_EQ(out.find("RSNA"), std::string::npos);
  // The TKIP counters belong to the security block, so a station without protection must not show
  // them either.
  EXPECT_EQ(out.find("TKIP"), std::string::npos);
  EXPECT_EQ(out.find("Power Capability"), std::string::npos);
}

TEST(MibPrint, ProtectedFlowFromHighMacRecordAlone) {
  // The zeroed record leaves the cipher and AKM suite lists empty, which is why the "Pairwise
  // Ciphers" and "AKM Suites" lines are expected with a label and no value.
  struct dot11_hsta_mib hsta = {};
  memcpy(hsta.sta, kSta, 6);
  memcpy(hsta.bssid, kBssid, 6);
  hsta.flags = DOT11_HSTA_PROTECTED | DOT11_HSTA_QOS;
  // The suite selector is held with its type in the top byte and the OUI 00-0F-AC in the lower
  // three, lowest byte first. Type 4 is therefore printed as "CCMP" here, and type 2 in the group
  // cipher as "TKIP".
  hsta.pairwise_cipher.set(0x04AC0F00);
  hsta.group_cipher.set(0x02AC0F00);
  // The two non-zero counters have different values, so a counter printed under a wrong label is
  // noticed. The MIC failures are expected on the local line, with the remote line staying 0.
  hsta.ciphers.ccmp_replays.set(4);
  hsta.ciphers.tkip_mic_failures.set(1);
  hsta.counters.rx_fragments.set(9);
  // 2 to the power 40 is 1099511627776; any step through 32 bits would lose it completely and
  // print 0.
  hsta.rx_octets.set(1ull << 40);
  const std::string out = printed([&] { pvn_print_mib(nullptr, nullptr, nullptr, nullptr, &hsta); });
  EXPECT_EQ(lines_between(out, "Station ID", "Station ID"), L("Station ID: ", "02:11:22:33:44:55"));
  EXPECT_EQ(lines_between(out, "AP MAC", "AP MAC"), L("AP MAC Address: ", "02:aa:bb:cc:dd:ee"));
  // The enabled flag comes only from a low-MAC record.
  EXPECT_EQ(lines_between(out, "RSNA: ", "AKM Suites"),
            L("RSNA: ", "Disabled") + L("RSNA Preauth: ", "Disabled") + L("Selected Group: ", "TKIP") +
                L("Selected Cipher: ", "CCMP") + L("Pairwise Ciphers: ", "") + L("AKM Suites: ", ""));
  EXPECT_EQ(lines_between(out, "TKIP Replays", "BIP MIC"),
            L("TKIP Replays: ", "0") + L("TKIP ICV Err: ", "0") + L("TKIP Local MIC Err: ", "1") +
                L("TKIP Remote MIC Err: ", "0") + L("CCMP Replays: ", "4") + L("CCMP Decrypt Err: ", "0") +
                L("BIP Replays: ", "0") + L("BIP MIC Errors: ", "0"));
  EXPECT_EQ(lines_between(out, "Rx Octets", "Rx Fragments"),
            L("Rx Octets: ", "1099511627776") + L("Rx Fragments: ", "9"));
  // QoS without a station record and without radio or BSS records: no
  // EDCA lines and no APSD view.
  EXPECT_EQ(out.find("EDCA"), std::string::npos);
  // The QoS flag alone is not enough for either view: EDCA values need a PHY or BSS record and the
  // APSD view needs a low-MAC station record.
  EXPECT_EQ(out.find("APSD"), std::string::npos);
  // The HSTA flags carry the A-MSDU limits of the HT view only when HT is set.
  EXPECT_EQ(out.find("HT MCS Set"), std::string::npos);
  // With HT the high-MAC record sets the A-MSDU limits; no record gives
  // the stream counts, so they stay zero.
  hsta.flags |= DOT11_HSTA_HT | DOT11_HSTA_AMSDU_7935 | DOT11_HSTA_SPP_CAPABLE;
  // The record still carries the protection and QoS flags from above, since the HT flags were only
  // added. Printing into a second string keeps the first capture, which had to lack the HT block,
  // apart from this one.
  const std::string ht = printed([&] { pvn_print_mib(nullptr, nullptr, nullptr, nullptr, &hsta); });
  EXPECT_EQ(lines_between(ht, "Max A-MSDU", "A-MSDU Protection"),
            L("Max A-MSDU: ", "7935 octets") + L("A-MSDU Protection: ", "Capable"));
  EXPECT_EQ(lines_between(ht, "# Spatial Streams", "Max Tx Streams"),
            L("# Spatial Streams: ", "0/0") + L("Max Tx Streams: ", "0"));
}

struct Radio {
  // The two records of one radio, zeroed and then filled by the constructor. A test makes a fresh
  // Radio, changes single fields and calls print(); what it does not change keeps the values that
  // the golden texts of the radio tests share.
  struct dot11_phy_mib phy = {};
  struct dot11_lmac_mib lmac = {};
  Radio() {
    const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x01};
    memcpy(phy.mac, mac, 6);
    memcpy(lmac.bssid, mac, 6);
    strcpy(phy.manufacturer, "Maker of a name longer than 31 characters");
    // Index 31 lies just past the part that may be printed. The expected text is the first 31
    // characters, ending with the space after "31", so the X must not show up.
    phy.manufacturer[31] = 'X';  // not terminated within the record
    strcpy(phy.chipset, "drv");
    memcpy(phy.country, "DEI", 4);
    memcpy(lmac.country, "DEI", 4);
    phy.beacon_period.set(100);
    phy.dtim_period = 2;
    phy.channel = 36;
    phy.ht_primary_channel = 36;
    phy.ht_secondary_channel = 40;
    // The power is in hundredths of a dBm, so 1750 is expected as "17.50 dBm".
    phy.tx_power.set(1750);
    // These flags describe what is active on the radio. An option that is both here and in the BSS
    // record gets an asterisk: SGI-20 is in both and prints "SGI-20*", while SGI-40 is only in the
    // BSS record and prints without one. Type code 7 comes out as "HT" and protection code 2 as
    // "20MHz".
    phy.flags.set(DOT11_PHY_40MHZ | DOT11_PHY_SGI20 | (7u << DOT11_PHY_TYPE_SHIFT) | (2u << DOT11_PHY_STREAMS_SHIFT) |
                  (2u << DOT11_PHY_HT_PROT_SHIFT) | DOT11_PHY_NON_GF_PRESENT);
    // The PHY record fills only best effort and the BSS record only voice. As the categories
    // differ, the "Tx EDCA AC_BE" and "Rx EDCA AC_VO" lines show which record each direction was
    // taken from.
    phy.edca[DOT11_AC_BE].aifsn.set(3);
    phy.edca[DOT11_AC_BE].cw_min.set(15);
    phy.edca[DOT11_AC_BE].cw_max.set(63);
    lmac.edca[DOT11_AC_VO].aifsn.set(2);
    lmac.edca[DOT11_AC_VO].cw_min.set(3);
    lmac.edca[DOT11_AC_VO].cw_max.set(7);
    lmac.edca[DOT11_AC_VO].txop_limit.set(47);
    // 0x8c is the basic-rate bit plus 12 steps of 500 kbit/s, printed as "6.0(B)".
    lmac.rates[0] = 0x8c;
    lmac.num_rates = 1;
    // The high bit marks a basic MCS here as well, so 0x80 is index 0 with the mark and prints as
    // "0(B)"; the others print as plain indexes.
    const u8 mcs[] = {0x80, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    memcpy(lmac.ht_mcs, mcs, sizeof mcs);
    lmac_set(&lmac, LMAC_HT, 1);
    lmac_set(&lmac, LMAC_OFDM, 1);
    lmac_set(&lmac, LMAC_QOS, 1);
    lmac_set(&lmac, LMAC_MULTI_DOMAIN, 1);
    lmac_set(&lmac, LMAC_40MHZ, 1);
    lmac_set(&lmac, LMAC_SGI20, 1);
    lmac_set(&lmac, LMAC_SGI40, 1);
    // The exponent counts from 8192 octets: 8192 shifted left by 3 gives the expected "65536
    // octets".
    lmac_set(&lmac, LMAC_AMPDU_EXP, 3);
    lmac_set(&lmac, LMAC_AMSDU_7935, 1);
    lmac_set(&lmac, LMAC_MPDU_SPACING, 5);
    // The field holds the stream count less one, so 1 is expected as "Max Tx Streams: 2". It is
    // used together with the defined flag on the next line, which yields "Tx MCS Set: Defined".
    lmac_set(&lmac, LMAC_TX_MAX_SS, 1);
    lmac_set(&lmac, LMAC_TX_MCS_DEFINED, 1);
    // Each group is first channel, number of channels and power in whole dBm. {36, 4, 23} expands
    // to 36 40 44 48 under "23.00 dBm"; {1, 3, 20} expands to 1 2 3.
    lmac.channels[0] = {36, 4, 23};
    lmac.channels[2] = {1, 3, 20};  // a group after an empty one still counts
    lmac.associated.set(2);
  }
  std::string print() const {
    return printed([&] { pvn_print_mib(&phy, &lmac, nullptr, nullptr, nullptr); });
  }
};

TEST(MibPrint, RadioFromPhyAndBssRecords) {
  Radio r;
  const std::string out = r.print();
  // Block 1 draws on both records: address, country and beacon values from the radio, rates and
  // options from the BSS. No SSID line is expected between the rates and the options, as the BSS
  // record has none.
  EXPECT_EQ(lines_between(out, "Station ID", "Options"),
            L("Station ID: ", "02:00:00:00:00:01") + L("Country: ", "DE") + L("Environment: ", "Indoor") +
                L("Beacon Period: ", "100 TU") + L("DTIM Period: ", "2") + L("Supported Rates: ", "6.0(B) ") +
                L("Options: ", "OFDM HT QoS Multi-Domain "));
  EXPECT_EQ(lines_between(out, "Manufacturer", "Chipset"),
            L("Manufacturer: ", "Maker of a name longer than 31 ") + L("Chipset/Driver: ", "drv"));
  EXPECT_EQ(lines_between(out, "HT Protection", "HT Protection"), L("HT Protection: ", "20MHz"));
  EXPECT_EQ(lines_between(out, "Non-Greenfield", "Non-Greenfield"), L("Non-Greenfield: ", "Present"));
  EXPECT_EQ(lines_between(out, "Transmit Power", "Transmit Power"), L("Transmit Power Level: ", "17.50 dBm"));
  // The BSS record does have a bssid, but without a station record no separate AP address line is
  // expected.
  EXPECT_EQ(out.find("AP MAC"), std::string::npos);
  // Channels counting up by 4 on 5 GHz and by 1 otherwise.
  EXPECT_EQ(lines_between(out, "Channels @", "Channels @ 20"),
            "Channels @ 23.00 dBm: 36 40 44 48 \n"
            "Channels @ 20.00 dBm: 1 2 3 \n");
  EXPECT_EQ(lines_between(out, "HT MCS Set", "HT Options"),
            L("HT MCS Set: ", "0(B) 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 ") + L("Max Rx A-MPDU: ", "65536 octets") +
                L("Max A-MSDU: ", "7935 octets") + L("A-MSDU Protection: ", "Not supported") +
                L("Min MPDU Spacing: ", "4 us") + L("Transition Time: ", "None") + L("MCS Feedback: ", "None") +
                L("HT Options: ", "BW-40 "));
  EXPECT_EQ(lines_between(out, "PHY Type", "OFDM PHY"), L("PHY Type: ", "HT") + L("OFDM PHY Channel: ", "36"));
  EXPECT_EQ(lines_between(out, "HT PHY Channel", "Tx Uneq"),
            L("HT PHY Channel(s): ", "36+40") + L("HT PHY Options: ", "40MHz* SGI-20* SGI-40 ") +
                L("# Spatial Streams: ", "2/2") + L("Max Tx Streams: ", "2") + L("MIMO Power Save: ", "Disabled") +
                L("Tx MCS Set: ", "Defined") + L("Tx Uneq Modulation: ", "Not supported"));
  // The radio's own EDCA records as Tx, the stations' as Rx; all-zero
  // records print nothing.
  EXPECT_EQ(lines_between(out, "EDCA", "Authentication"),
            L("Tx EDCA AC_BE: ", "AIFSN 3 CW 15-63 burst 0") + L("Rx EDCA AC_VO: ", "AIFSN 2 CW 3-7 burst 47") +
                L("Authentication: ", "Open"));
  EXPECT_EQ(lines_between(out, "Associated Stations", "Associated Stations"), L("Associated Stations: ", "2"));
  EXPECT_EQ(out.find("VHT"), std::string::npos);
  EXPECT_EQ(out.find("RSNA"), std::string::npos);

  // A primary channel of zero means that no channel is known, so a dash is expected instead of
  // "0+0". This comes last because it changes r, which the checks above have already printed into
  // out.
  r.phy.ht_primary_channel = 0;
  r.phy.ht_secondary_channel = 0;
  EXPECT_EQ(lines_between(r.print(), "HT PHY Channel", "HT PHY Channel"), L("HT PHY Channel(s): ", "-"));
}

// Golden texts of the legacy PHY option blocks, the VHT blocks and the
// power-capability and neighbour-report blocks, each from the radio above
// with the records changed as a case says; a block is compared from its
// first to its last label.
TEST(MibPrint, PhyOptionVhtAndCapabilityBlocks) {
  // The VHT flag opens both the configuration and the PHY block, so each VHT case has to set it
  // before any other VHT field can show.
  auto vht = [](Radio &r) { lmac_set(&r.lmac, LMAC_VHT, 1); };
  // Replaces only the width bits and keeps the other PHY flags of the fixture. The codes 0 to 4
  // stand for 20, 40, 80, 160 and 80+80 MHz, as the cases below expect.
  auto width = [](Radio &r, u32 code) {
    r.phy.flags.set((r.phy.flags.get() & ~DOT11_PHY_WIDTH_MASK) | (code << DOT11_PHY_WIDTH_SHIFT));
  };
  // One row holds a change to a fresh radio, the labels that bound the compared block and its
  // golden text; what names the row when it fails. The changes are std::function objects because
  // some of the lambdas capture the helpers above.
  const struct Case {
    const char *what;
    std::function<void(Radio &)> change;
    const char *first, *last;
    std::string text;
  } cases[] = {
      // Block 9, 10 and 11: implemented from the BSS record, activated from the PHY record.
      {"HR and ERP options",
       [](Radio &r) {
         // The first two flags open the HR and ERP lines and the rest are options in them. PBCC
         // counts for both lines: "PBCC" in the HR line and "ERP-PBCC" in the ERP line.
         for (dot11_bits b : {LMAC_HR_DSSS, LMAC_ERP, LMAC_SHORT_PREAMBLE, LMAC_PBCC, LMAC_DSSS_OFDM, LMAC_SHORT_SLOT})
           lmac_set(&r.lmac, b, 1);
         r.phy.flags.set(r.phy.flags.get() | DOT11_PHY_SHORT_SLOT);
       },
       "HR PHY Options", "ERP PHY Options",
       L("HR PHY Options: ", "Short-Preamble PBCC ") + L("OFDM PHY Channel: ", "36") +
           L("ERP PHY Options: ", "ERP-PBCC DSSS-OFDM Short-Slot* ")},
      {"HR and ERP without options; activated alone is not listed",
       [](Radio &r) {
         lmac_set(&r.lmac, LMAC_HR_DSSS, 1);
         lmac_set(&r.lmac, LMAC_ERP, 1);
         // Both options are active in the PHY record but not implemented in the BSS record, so the
         // lines must stay empty: activation only adds an asterisk to an option that is already
         // listed.
         r.phy.flags.set(r.phy.flags.get() | DOT11_PHY_DSSS_OFDM | DOT11_PHY_SHORT_SLOT);
       },
       "HR PHY Options", "ERP PHY Options",
       L("HR PHY Options: ", "") + L("OFDM PHY Channel: ", "36") + L("ERP PHY Options: ", "")},
      {"ERP with DSSS-OFDM activated, short slot not",
       [](Radio &r) {
         lmac_set(&r.lmac, LMAC_ERP, 1);
         lmac_set(&r.lmac, LMAC_DSSS_OFDM, 1);
         lmac_set(&r.lmac, LMAC_SHORT_SLOT, 1);
         r.phy.flags.set(r.phy.flags.get() | DOT11_PHY_DSSS_OFDM);
       },
       "ERP PHY Options", "ERP PHY Options", L("ERP PHY Options: ", "DSSS-OFDM* Short-Slot ")},
      // Block 6.
      {"VHT configuration, all set",
       [&](Radio &r) {
         vht(r);
         // The code selects one of three lengths: 0 is 3895, 1 is 7991 and 2 is 11454 octets. The
         // cases here cover all three.
         lmac_set(&r.lmac, LMAC_VHT_MAX_MPDU, 2);
         // The limit is 2 to the power (13 + exponent), less one: 7 gives 1048575, 3 gives 65535
         // and 0 gives 8191. Unlike the HT limit, it is printed with the one subtracted.
         lmac_set(&r.lmac, LMAC_VHT_AMPDU_EXP, 7);
         for (dot11_bits b : {LMAC_VHT_HTC, LMAC_VHT_TXOP_PS, LMAC_VHT_SU_BFEE, LMAC_VHT_SU_BFER, LMAC_VHT_MU_BFEE,
                              LMAC_VHT_MU_BFER})
           lmac_set(&r.lmac, b, 1);
         lmac_set(&r.lmac, LMAC_VHT_SOUNDING, 3);
         lmac_set(&r.lmac, LMAC_VHT_BFEE_STS, 4);
         // The maps must first be set to 3. The zeros of a fresh record would mean MCS 0-7 on all
         // eight streams and add eight lines to each direction.
         memset(r.lmac.vht_rx_mcs, 3, 8);
         memset(r.lmac.vht_tx_mcs, 3, 8);
         r.lmac.vht_rx_mcs[0] = 2;
         r.lmac.vht_tx_mcs[0] = r.lmac.vht_tx_mcs[1] = 1;
         r.lmac.vht_rx_highest_rate.set(433);
         r.lmac.vht_tx_highest_rate.set(780);
       },
       "Max MPDU Length", "# VHT Beamformee STS",
       L("Max MPDU Length: ", "11454 octets") + L("VHT Max Rx A-MPDU: ", "1048575 octets") +
           L("VHT Config Options: ", "+HTCTXOP-PS") + L("VHT Rx 1 SS: ", "MCS 0-9") +
           L("VHT Max Rx Rate: ", "433 Mbit/s") + L("VHT Tx 1 SS: ", "MCS 0-8") + L("VHT Tx 2 SS: ", "MCS 0-8") +
           L("VHT Max Tx Rate: ", "780 Mbit/s") + L("VHT OBSS Scans: ", "0") +
           L("VHT Beamforming: ", "SU-Rx SU-Tx MU-Rx MU-Tx ") + L("# VHT Sounding Dims: ", "3") +
           L("# VHT Beamformee STS: ", "4")},
      {"VHT configuration, nothing set",
       [&](Radio &r) {
         vht(r);
         // With every stream marked as unsupported, the highest-rate lines follow directly on one
         // another, with no MCS lines between them.
         memset(r.lmac.vht_rx_mcs, 3, 8);
         memset(r.lmac.vht_tx_mcs, 3, 8);
       },
       "Max MPDU Length", "VHT Beamforming",
       L("Max MPDU Length: ", "3895 octets") + L("VHT Max Rx A-MPDU: ", "8191 octets") +
           L("VHT Config Options: ", "") + L("VHT Max Rx Rate: ", "0 Mbit/s") + L("VHT Max Tx Rate: ", "0 Mbit/s") +
           L("VHT OBSS Scans: ", "0") + L("VHT Beamforming: ", "")},
      {"VHT +HTC alone, 7991 octets, SU beamformee: STS without dimensions",
       [&](Radio &r) {
         vht(r);
         lmac_set(&r.lmac, LMAC_VHT_MAX_MPDU, 1);
         lmac_set(&r.lmac, LMAC_VHT_AMPDU_EXP, 3);
         lmac_set(&r.lmac, LMAC_VHT_HTC, 1);
         lmac_set(&r.lmac, LMAC_VHT_SU_BFEE, 1);
         lmac_set(&r.lmac, LMAC_VHT_BFEE_STS, 2);
         lmac_set(&r.lmac, LMAC_VHT_SOUNDING, 5);
       },
       "Max MPDU Length", "VHT Config Options",
       L("Max MPDU Length: ", "7991 octets") + L("VHT Max Rx A-MPDU: ", "65535 octets") +
           L("VHT Config Options: ", "+HTC")},
      {"VHT TXOP-PS alone, SU beamformer: dimensions without STS",
       [&](Radio &r) {
         vht(r);
         lmac_set(&r.lmac, LMAC_VHT_TXOP_PS, 1);
         lmac_set(&r.lmac, LMAC_VHT_SU_BFER, 1);
         lmac_set(&r.lmac, LMAC_VHT_SOUNDING, 1);
         lmac_set(&r.lmac, LMAC_VHT_BFEE_STS, 2);
       },
       "VHT Config Options", "VHT Config Options", L("VHT Config Options: ", "TXOP-PS")},
      // Block 13.
      {"VHT PHY at 80 MHz",
       [&](Radio &r) {
         vht(r);
         width(r, 2);
         r.phy.vht_center_channel0 = 42;
         // These are the implemented options, each of which gets listed. The PHY flags set below
         // cover only SGI-80 and STBC-Rx, so only those two carry an asterisk.
         for (dot11_bits b : {LMAC_VHT_SGI80, LMAC_VHT_SGI160, LMAC_VHT_RX_LDPC, LMAC_VHT_TX_STBC,
                              LMAC_VHT_RX_STBC_VALID})
           lmac_set(&r.lmac, b, 1);
         lmac_set(&r.lmac, LMAC_VHT_LINK_ADAPT, 3);
         r.phy.vht_flags.set(DOT11_PHY_VHT_SGI80 | DOT11_PHY_VHT_STBC_RX);
       },
       "VHT PHY Channel", "VHT Link Adaptation",
       L("VHT PHY Channel(s): ", "42") + L("VHT Channel Width: ", "80 MHz") + L("VHT Max Width: ", "80 MHz") +
           L("VHT PHY Options: ", "SGI-80* SGI-160 LDPC STBC-Tx STBC-Rx* ") + L("VHT Link Adaptation: ", "Both")},
      {"VHT PHY at 80+80 MHz",
       [&](Radio &r) {
         vht(r);
         width(r, 4);
         // For 80+80 MHz the two segments have their own centre channels, and both are printed,
         // joined by a plus sign: "42+155".
         r.phy.vht_center_channel0 = 42;
         r.phy.vht_center_channel1 = 155;
         lmac_set(&r.lmac, LMAC_VHT_WIDTH, 2);
         lmac_set(&r.lmac, LMAC_VHT_LINK_ADAPT, 2);
         lmac_set(&r.lmac, LMAC_VHT_RX_LDPC, 1);
         // Long GI aside, only LDPC is also implemented in the BSS record, so the expected line is
         // "LDPC* " and the active SGI-160 is left out.
         r.phy.vht_flags.set(DOT11_PHY_VHT_LDPC | DOT11_PHY_VHT_SGI160);
       },
       "VHT PHY Channel", "VHT Link Adaptation",
       L("VHT PHY Channel(s): ", "42+155") + L("VHT Channel Width: ", "80+80 MHz") +
           L("VHT Max Width: ", "80+80 MHz") + L("VHT PHY Options: ", "LDPC* ") +
           L("VHT Link Adaptation: ", "Unsolicited")},
      {"VHT PHY at 160 MHz, no centre index",
       [&](Radio &r) {
         vht(r);
         width(r, 3);
         // A centre of zero prints as a dash, though the width lines still show 160 MHz.
         r.phy.vht_center_channel0 = 0;
         lmac_set(&r.lmac, LMAC_VHT_WIDTH, 1);
       },
       "VHT PHY Channel", "VHT Link Adaptation",
       L("VHT PHY Channel(s): ", "-") + L("VHT Channel Width: ", "160 MHz") + L("VHT Max Width: ", "160 MHz") +
           L("VHT PHY Options: ", "") + L("VHT Link Adaptation: ", "None")},
      {"VHT PHY at 20 MHz", [&](Radio &r) { vht(r), width(r, 0); }, "VHT Channel Width", "VHT Channel Width",
       L("VHT Channel Width: ", "20 MHz")},
      {"VHT PHY at 40 MHz", [&](Radio &r) { vht(r), width(r, 1); }, "VHT Channel Width", "VHT Channel Width",
       L("VHT Channel Width: ", "40 MHz")},
      // Blocks 16 and 17, between the QoS block and the authentication line;
      // no record carries their values.
      {"power capability and neighbour reports",
       [](Radio &r) {
         // This one flag brings three lines, the channel switch time and the two power limits. The
         // block starts at the last EDCA line and ends at the authentication line, so the position
         // of the new lines is checked too.
         lmac_set(&r.lmac, LMAC_POWER_CAPABILITY, 1);
         lmac_set(&r.lmac, LMAC_NEIGHBOR_REPORT, 1);
       },
       "Rx EDCA AC_VO", "Authentication",
       L("Rx EDCA AC_VO: ", "AIFSN 2 CW 3-7 burst 47") + L("Channel Switch Time: ", "0 TBTT") +
           L("Min Power Capability: ", "0 dBm") + L("Max Power Capability: ", "0 dBm") +
           L("RM Neighbor Reports: ", "Disabled") + L("Authentication: ", "Open")},
      {"neighbour reports alone", [](Radio &r) { lmac_set(&r.lmac, LMAC_NEIGHBOR_REPORT, 1); }, "Rx EDCA AC_VO",
       "Authentication",
       L("Rx EDCA AC_VO: ", "AIFSN 2 CW 3-7 burst 47") + L("RM Neighbor Reports: ", "Disabled") +
           L("Authentication: ", "Open")},
      {"power capability alone", [](Radio &r) { lmac_set(&r.lmac, LMAC_POWER_CAPABILITY, 1); },
       "Max Power Capability", "Authentication",
       L("Max Power Capability: ", "0 dBm") + L("Authentication: ", "Open")},
  };
  for (const auto &c : cases) {
    // A new radio per row keeps one case's flags from leaking into the next.
    Radio r;
    c.change(r);
    EXPECT_EQ(lines_between(r.print(), c.first, c.last), c.text) << c.what;
  }
  // Without their flags none of these blocks prints.
  const std::string plain = Radio().print();
  // "VHT" alone matches any label of either VHT block, so the list needs no further VHT entries.
  for (const char *label : {"HR PHY", "ERP PHY", "Max MPDU", "VHT", "Channel Switch", "Power Capability", "RM Neighbor"})
    EXPECT_EQ(plain.find(label), std::string::npos) << label;
}

// Negative powers keep their sign, also above -1 dBm.
TEST(MibPrint, TransmitPowerSign) {
  // Values between -99 and -1 are the hard ones: -5 divided by 100 is 0 in integer arithmetic,
  // which drops the sign unless it is handled apart. -32768 has no positive counterpart in 16
  // bits, so its magnitude needs a wider type.
  const struct {
    s16 power;
    const char *text;
  } cases[] = {
      {0, "0.00 dBm"}, {5, "0.05 dBm"}, {-5, "-0.05 dBm"}, {-150, "-1.50 dBm"}, {-2000, "-20.00 dBm"},
      {32767, "327.67 dBm"}, {-32768, "-327.68 dBm"},
  };
  for (const auto &c : cases) {
    Radio r;
    r.phy.tx_power.set(c.power);
    EXPECT_EQ(lines_between(r.print(), "Transmit Power", "Transmit Power"), L("Transmit Power Level: ", c.text))
        << c.power;
  }
}

TEST(MibPrint, McsMapLines) {
  // The top MCS is 7 plus the value times step: value 2 gives 9 with step 1 and 11 with step 2.
  // Streams are numbered from 1 and those with value 3 are skipped, so a map of all 3 prints
  // nothing.
  const struct {
    u8 map[8];
    unsigned step;
    std::string text;
  } cases[] = {
      {{0, 1, 3, 3, 3, 3, 3, 3}, 1, L("VHT Rx 1 SS: ", "MCS 0-7") + L("VHT Rx 2 SS: ", "MCS 0-8")},
      {{3, 3, 3, 3, 3, 3, 3, 2}, 1, L("VHT Rx 8 SS: ", "MCS 0-9")},
      {{3, 3, 3, 3, 3, 3, 3, 3}, 1, ""},
      {{0, 1, 2, 3, 3, 3, 3, 3}, 2, L("VHT Rx 1 SS: ", "MCS 0-7") + L("VHT Rx 2 SS: ", "MCS 0-9") +
                                        L("VHT Rx 3 SS: ", "MCS 0-11")},
      // Only the low two bits of each value count.
      {{0xfc, 0xff, 3, 3, 3, 3, 3, 3}, 1, L("VHT Rx 1 SS: ", "MCS 0-7")},
  };
  for (const auto &c : cases)
    EXPECT_EQ(printed([&] { pvn_print_mcs_map("VHT Rx", c.map, c.step); }), c.text);
}

TEST(MibPrint, HeBlocks) {
  struct dot11_lmac_mib lmac = {};
  lmac_set(&lmac, LMAC_HE, 1);
  struct dot11_mib_he_station_config c = {};
  struct dot11_mib_he_beamforming b = {};
  struct dot11_mib_he_phy h = {};
  // The HE structures are filled by hand and reach the printer through mib_set_bss(). Fields left
  // at zero are part of the expected text, such as "TXOP RTS Thresh: 0".
  c.implemented = 1;
  c.htc_he = c.bqr = c.cohosted_bss = 1;
  c.twt_operation = 2;
  c.dyn_frag_level = 1;
  // These are codes, not amounts: 2 prints as "256 octets", 7 fragments as "No restriction" and
  // padding 3 as "16 us". The multi-TID counts are stored less one, so 1 and the untouched 0 give
  // "2 Rx 1 Tx".
  c.min_frag_size = 2;
  c.max_frag_msdus = 7;
  c.trigger_mac_padding = 3;
  c.multi_tid_rx = 1;
  // All six maps are set to unsupported, as zeros would print a line for each stream. Only the
  // first Rx stream up to 80 MHz is then opened; its value 2 means MCS 0-11 in HE.
  memset(c.rx_mcs_80, 3, 8);
  c.rx_mcs_80[0] = 2;
  memset(c.tx_mcs_80, 3, 8);
  memset(c.rx_mcs_160, 3, 8);
  memset(c.tx_mcs_160, 3, 8);
  memset(c.rx_mcs_8080, 3, 8);
  memset(c.tx_mcs_8080, 3, 8);
  b.su_beamformee = 1;
  // Stored less one, so 2 is expected as "HE BF Max Nc: 3".
  b.max_nc = 2;
  h.channel_width_set = 0x06;
  h.ldpc_payload = h.rx_1024qam_lt242 = 1;
  // Receive has both width ranges and they merge into "0-160 MHz"; transmit has only the upper one
  // and prints "160 MHz".
  h.stbc_rx_80 = h.stbc_rx_160 = 1;
  h.stbc_tx_160 = 1;
  // Constellation 2 prints as "QPSK" and the stream value 1 as 2. The transmit side stays zero and
  // shows a dash and 0, so the two directions cannot be mixed up unnoticed.
  h.dcm_rx_constellation = 2;
  h.dcm_rx_nss = 1;
  const u8 ppe[2] = {0x24, 0x60};  // stream 2, RU 1 (484), PPET8 0, PPET16 0b110 (empty)
  // This call has to come before the print, which receives only the lmac record and no HE
  // structure of its own.
  mib_set_bss(&lmac, &c, &b, &h, ppe, 1);
  const std::string out = printed([&] { pvn_print_mib(nullptr, &lmac, nullptr, nullptr, nullptr); });
  EXPECT_EQ(lines_between(out, "HE MAC Options", "HE TWT"),
            L("HE MAC Options: ", "+HTC HE, BQR, Co-Hosted BSS") + L("TXOP RTS Thresh: ", "0") +
                L("HE TWT Operation: ", "Required"));
  EXPECT_EQ(lines_between(out, "HE A-MSDU", "Trigger MAC"),
            L("HE A-MSDU Multi-TID: ", "2 Rx 1 Tx") + L("HE Dyn Frag Level: ", "1") +
                L("Min Fragment Size: ", "256 octets") + L("HE Max Frag MSDUs: ", "No restriction") +
                L("HE Max Rx A-MPDU: ", "1x") + L("Trigger MAC Padding: ", "16 us"));
  EXPECT_EQ(lines_between(out, "HE Rx 0-80", "HE Beamforming"),
            L("HE Rx 0-80 MHz 1 SS: ", "MCS 0-11") + L("HE Beamforming: ", "SU-Rx "));
  EXPECT_EQ(lines_between(out, "HE BF Max Nc", "HE BF Max Nc"), L("HE BF Max Nc: ", "3"));
  EXPECT_EQ(lines_between(out, "HE PHY Options", "DCM Max NSS Tx"),
            L("HE PHY Options: ", "LDPC Coding in Payload, Rx 1924-QAM < 242-tone RU Support") +
                L("Punct Preamble Rx: ", "0x0") + L("HE STBC Rx: ", "0-160 MHz") + L("HE STBC Tx: ", "160 MHz") +
                L("HE Midamble Rx NSTS: ", "0") + L("DCM Constellation Rx: ", "QPSK") +
                L("DCM Max NSS Rx: ", "2") + L("DCM Constellation Tx: ", "-") + L("DCM Max NSS Tx: ", "0"));
  EXPECT_EQ(lines_between(out, "HE Channel Width", "HE Channel Width"), L("HE Channel Width: ", "0x06"));
  EXPECT_EQ(lines_between(out, "SS PPET", "SS PPET"), L("484-tone 2 SS PPET: ", "BPSK 8 ms,  16 ms"));
}


TEST(MibPrint, CountryAndEnvironment) {
  // The third character decides the environment: a space is "Any", O is "Outdoor", and an unknown
  // one prints as its number, X as 88. The byte 0xc8 must be read as unsigned to give 200 and not
  // -56. If the first two are not capital letters, the country becomes "00" and the environment
  // stays empty.
  const struct {
    char country[4];
    std::string text;
  } cases[] = {
      {"US ", L("Country: ", "US") + L("Environment: ", "Any")},
      {"DEO", L("Country: ", "DE") + L("Environment: ", "Outdoor")},
      {"FRX", L("Country: ", "FR") + L("Environment: ", "88")},
      {"FR\xc8", L("Country: ", "FR") + L("Environment: ", "200")},
      {"  ", L("Country: ", "00") + L("Environment: ", "")},
      {"uS ", L("Country: ", "00") + L("Environment: ", "")},
  };
  for (const auto &c : cases) {
    struct dot11_phy_mib phy = {};
    memcpy(phy.country, c.country, 4);
    const std::string out = printed([&] { pvn_print_mib(&phy, nullptr, nullptr, nullptr, nullptr); });
    EXPECT_EQ(lines_between(out, "Country", "Environment"), c.text) << c.country;
    // Without a BSS or station record there are no statistics.
    EXPECT_EQ(out.find("Associated Stations"), std::string::npos);
  }
}

// Idle times count from the last frame to the clock's present second.
int fixed_clock(clockid_t, struct timespec *ts) {
  // A constant present second makes the idle times exact, however long the test runs.
  ts->tv_sec = 1000;
  ts->tv_nsec = 0;
  return 0;
}

TEST(MibPrint, IdleTimes) {
  struct dot11_lsta_mib lsta = station();
  // With the clock at 1000, a last frame at 990 gives 10 seconds and one at 1000 gives 0, which
  // still has to be printed as "0s".
  lsta.last_rx.set(990);
  lsta.last_tx.set(1000);
  // The hook is global, so the old one is saved here and put back right after the print, before
  // any check. Otherwise later tests in the same process would run on the fixed time.
  auto saved = clock_gettime_hook;
  clock_gettime_hook = fixed_clock;
  const std::string out = printed([&] { pvn_print_mib(nullptr, nullptr, nullptr, &lsta, nullptr); });
  clock_gettime_hook = saved;
  // Called only once the saved hook is back, so that a time it reads no longer comes from
  // fixed_clock.
  clock_update();
  EXPECT_EQ(lines_between(out, "Rx Idle", "Rx Idle"), L("Rx Idle Time: ", "10s"));
  EXPECT_EQ(lines_between(out, "Tx Idle", "Tx Idle"), L("Tx Idle Time: ", "0s"));
}

}  // namespace
