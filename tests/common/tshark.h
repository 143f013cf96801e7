// tshark as a reference dissector, read through its stable field names
// (-T fields) rather than its display texts, which change between versions.
#pragma once

#include <string>
#include <vector>

// One row per packet of the capture file at pcap, one text per field, the
// field's occurrences in the packet joined by ','. `options` goes before
// the fields (preferences, a display filter). Empty when tshark fails.
std::vector<std::vector<std::string>> tshark_pcap_fields(const std::string &pcap,
                                                         const std::vector<std::string> &fields,
                                                         const std::string &options = "");

// What tshark's dissectors flag in the capture, as text (empty if nothing):
// a packet it calls malformed, or expert info of warning severity or
// above, or an IP, UDP, TCP or ICMP checksum it judged bad (the checks
// that `options` turns on). `*packets` (optional) gets the number of
// packets it read.
std::string tshark_problems(const std::string &pcap, const std::string &options = "", size_t *packets = nullptr);

// The values of one field in a row, split at ','.
std::vector<std::string> tshark_values(const std::string &field_text);
