/*
 * Runs tshark as a shell command and splits its tab-separated output into rows of field texts. The
 * problem check sends a fixed list of fields through the same path and gathers what it finds into
 * one text.
 */
#include "tshark.h"

#include <cstdlib>
#include <sstream>

#include "shell.h"

std::vector<std::vector<std::string>> tshark_pcap_fields(const std::string &pcap,
                                                         const std::vector<std::string> &fields,
                                                         const std::string &options) {
  std::string cmd = "tshark -n -r '" + pcap + "' " + options + " -T fields -E separator=/t -E occurrence=a -E aggregator=,";
  for (const auto &f : fields)
    cmd += " -e " + f;
  const std::string text = capture(cmd + " 2>/dev/null");
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> row;
    size_t start = 0;
    for (;;) {
      size_t tab = line.find('\t', start);
      row.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos)
        break;
      start = tab + 1;
    }
    // Gives each row one cell per requested field, so that callers can index it without checking
    // its size.
    row.resize(fields.size());
    rows.push_back(row);
  }
  return rows;
}

std::vector<std::string> tshark_values(const std::string &field_text) {
  std::vector<std::string> out;
  std::stringstream values(field_text);
  std::string v;
  // Empty text yields no values, so a field missing from a packet is not judged at all.
  while (std::getline(values, v, ','))
    out.push_back(v);
  return out;
}

std::string tshark_problems(const std::string &pcap, const std::string &options, size_t *packets) {
  // The severities are tshark's expert levels; warning is 0x00600000.
  constexpr long kWarning = 0x00600000;
  // The order matters: the loop below reads the first four by index, and takes everything from
  // index 4 on as a checksum status.
  const std::vector<std::string> fields = {"frame.number",        "_ws.malformed",       "_ws.expert.severity",
                                           "_ws.expert.message",  "ip.checksum.status",  "udp.checksum.status",
                                           "tcp.checksum.status", "icmp.checksum.status", "icmpv6.checksum.status"};
  const auto rows = tshark_pcap_fields(pcap, fields, options);
  if (packets)
    *packets = rows.size();
  std::string bad;
  for (const auto &row : rows) {
    const std::string at = "packet " + row[0] + ": ";
    if (!row[1].empty())
      bad += at + "malformed; ";
    const auto severities = tshark_values(row[2]);
    // With base 0, strtol accepts decimal text as well as hexadecimal with a 0x prefix.
    for (size_t i = 0; i < severities.size(); i++)
      if (strtol(severities[i].c_str(), nullptr, 0) >= kWarning)
        bad += at + "expert info " + severities[i] + " (" + row[3] + "); ";
    // A packet with two IP headers can give "1,0" here; splitting the text finds the bad one.
    for (size_t f = 4; f < fields.size(); f++)
      for (const auto &v : tshark_values(row[f]))
        if (v == "0")
          bad += at + fields[f] + " bad; ";
  }
  return bad;
}
