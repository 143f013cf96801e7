// Shared pieces of the firewall tests: a packet pool, packets from bytes,
// rules from their text, packets built by scapy, pcap files for tshark, and
// the cached clock set by hand.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "clock.h"
#include "filter/ipfw.h"
#include "packet.h"
#include "tests/common/hex.h"
#include "tests/common/run_program.h"
#include "tests/common/shell.h"
#include "tests/common/tshark.h"
#include "utility/ipfw_text.h"

namespace fwtest {

// A packet pool of large buffers, so that every test packet is one fragment.
struct Pool {
  struct mempool *pool;
  Pool() {
    struct packet_pool_config config = {16384, 64, 64, 64, 0, 0};
    pool = packet_pool_new(&config);
  }
  ~Pool() { mempool_delete(pool); }
};

struct PacketFree {
  void operator()(struct packet *p) const { packet_free(p); }
};
using Packet = std::unique_ptr<struct packet, PacketFree>;

// A one-fragment packet with a copy of the bytes and a clear control block.
inline Packet make_packet(struct mempool *pool, const std::vector<u8> &bytes) {
  struct packet *p = packet_alloc(pool, static_cast<u32>(bytes.size()));
  if (p) {
    if (!bytes.empty())
      memcpy(p->data, bytes.data(), bytes.size());
    memset(p->control, 0, sizeof p->control);
  }
  return Packet(p);
}

inline std::vector<u8> bytes_of(const struct packet *p) { return std::vector<u8>(p->data, p->data + p->length); }

// A rule in the full rule language; an empty record when the text is wrong
// (and the test fails).
inline struct ipfw_rulespec rule(const std::string &text) {
  struct ipfw_rulespec r;
  memset(&r, 0, sizeof r);
  EXPECT_EQ(ipfw_rule_compile(&r, text.c_str(), 1), 0) << text;
  return r;
}

// Run a Python program (with "from scapy.all import *" in front) that
// prints one packet per line as hex, with /usr/bin/python3; the packets.
inline std::vector<std::vector<u8>> scapy(const std::string &program) {
  TempDir dir("/tmp/fwscapy-XXXXXX");
  const std::string path = dir.path + "/gen.py";
  {
    std::ofstream out(path);
    out << "import sys\nfrom scapy.all import *\nconf.verb = 0\n"
        << "def emit(p):\n    print(bytes(p).hex())\n"
        << program << "\nprint('done')\n";
  }
  const std::string text = capture("/usr/bin/python3 " + path + " 2>" + dir.path + "/err");
  std::vector<std::vector<u8>> packets;
  std::istringstream in(text);
  std::string line;
  bool done = false;
  while (std::getline(in, line)) {
    if (line == "done") {
      done = true;
      break;
    }
    if (line.empty())
      continue;
    if (line.find_first_not_of("0123456789abcdef") != std::string::npos) {
      ADD_FAILURE() << "scapy: " << text << "\n" << capture("cat " + dir.path + "/err");
      return {};
    }
    packets.push_back(unhex(line));
  }
  if (!done)
    ADD_FAILURE() << "scapy: " << capture("cat " + dir.path + "/err");
  return packets;
}

// The packets of scapy expressions, one each, in order.
inline std::vector<std::vector<u8>> scapy_each(const std::vector<std::string> &expressions,
                                               const std::string &prelude = "") {
  std::string program = "from scapy.layers.tls.all import *\n" + prelude + "\n";
  for (const auto &e : expressions)
    program += "emit(" + e + ")\n";
  auto packets = scapy(program);
  EXPECT_EQ(packets.size(), expressions.size());
  packets.resize(expressions.size());
  return packets;
}

// Write raw IP packets (link type 101) to a pcap file.
inline void write_pcap(const std::string &path, const std::vector<std::vector<u8>> &packets) {
  std::ofstream out(path, std::ios::binary);
  const u32 header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 101};
  out.write(reinterpret_cast<const char *>(header), sizeof header);
  u32 second = 1;
  for (const auto &p : packets) {
    const u32 record[4] = {second++, 0, static_cast<u32>(p.size()), static_cast<u32>(p.size())};
    out.write(reinterpret_cast<const char *>(record), sizeof record);
    out.write(reinterpret_cast<const char *>(p.data()), static_cast<std::streamsize>(p.size()));
  }
}

// tshark's fields of each packet of a pcap of raw IP packets, with every
// checksum check turned on: one vector of field texts per packet.
inline std::vector<std::vector<std::string>> tshark_fields(const std::vector<std::vector<u8>> &packets,
                                                           const std::vector<std::string> &fields,
                                                           const std::string &extra = "") {
  TempDir dir("/tmp/fwtshark-XXXXXX");
  const std::string path = dir.path + "/p.pcap";
  write_pcap(path, packets);
  return tshark_pcap_fields(
      path, fields, "-o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE " + extra);
}

// Every checksum tshark verified in the packets is good, and at least one
// was verified per packet; the failures as text.
inline std::string tshark_bad_checksums(const std::vector<std::vector<u8>> &packets) {
  const std::vector<std::string> fields = {"ip.checksum.status", "tcp.checksum.status", "udp.checksum.status",
                                           "icmp.checksum.status", "icmpv6.checksum.status"};
  auto rows = tshark_fields(packets, fields);
  std::string bad;
  if (rows.size() != packets.size())
    return "tshark read " + std::to_string(rows.size()) + " of " + std::to_string(packets.size()) + " packets";
  for (size_t i = 0; i < rows.size(); ++i) {
    bool verified = false;
    for (size_t f = 0; f < fields.size(); ++f) {
      std::stringstream values(rows[i][f]);
      std::string v;
      while (std::getline(values, v, ',')) {
        if (v == "1")
          verified = true;
        else if (v == "0")
          bad += "packet " + std::to_string(i) + ": " + fields[f] + " bad; ";
      }
    }
    if (!verified)
      bad += "packet " + std::to_string(i) + ": no checksum verified; ";
  }
  return bad;
}

// A firewall with one rule set made of rule texts.
struct Engine {
  Pool pool;
  struct ipfw *fw = nullptr;
  struct ipfw_ruleset *set = nullptr;
  explicit Engine(const std::vector<std::string> &rules, u32 verdict = 0, u32 zone = 0,
                  const u32 *config = nullptr) {
    fw = ipfw_new(config);
    EXPECT_NE(fw, nullptr);
    set = ipfw_ruleset_new(fw, verdict, zone);
    for (const auto &text : rules) {
      struct ipfw_rulespec r = rule(text);
      EXPECT_GE(ipfw_ruleset_add(set, &r), 0) << text;
    }
  }
  ~Engine() {
    ipfw_ruleset_delete(set);
    ipfw_delete(fw);
  }
  // One packet through the rule set in direction (0 input, 1 output): the
  // verdict, and the packet as it leaves in *out.
  u32 run(const std::vector<u8> &bytes, int direction, std::vector<u8> *out = nullptr,
          struct ipfw_ruleset *other = nullptr) {
    Packet p = make_packet(pool.pool, bytes);
    struct ipfw_ruleset *s = other ? other : set;
    const u32 v = direction ? ipfw_output(s, p.get(), nullptr, 0, nullptr, 0) : ipfw_input(s, p.get(), nullptr, 0, nullptr, 0);
    if (out)
      *out = bytes_of(p.get());
    return v;
  }
  std::vector<struct ipfw_conn_record> conns() {
    std::vector<struct ipfw_conn_record> records(ipfw_conn_list(fw, nullptr, 0));
    ipfw_conn_list(fw, records.data(), static_cast<u32>(records.size()));
    return records;
  }
};

// The cached clock, set to whole seconds for the engine.
inline void set_clock(s64 seconds) {
  clock_now.sec = seconds;
  clock_now.usec = 0;
}

}  // namespace fwtest
