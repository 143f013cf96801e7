// A simulated nl80211 kernel at the far end of the generic-netlink peer
// seam: it resolves the "nl80211" family and its "mlme" group, reports
// protocol features, regulatory rules, one wiphy (whole or as a split dump)
// and its interfaces, keeps the state of the set/start/stop/station/key
// commands, answers with chosen errors, sends MIC-failure and channel-switch
// events, and records every message it exchanges as a LINKTYPE_NETLINK
// capture for tshark.
#pragma once

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "netlink/genl.h"
#include "netlink/nl80211.h"

namespace nlpeer {

using Bytes = std::vector<u8>;

// Builds one netlink attribute. The length field counts the 4-byte header and the payload but not
// the padding, so it is taken before the final resize: a 5-byte payload gives length 9 in a
// 12-byte result. The field has 16 bits, so a payload may hold at most 65531 bytes.
inline Bytes attr(u16 type, const Bytes &payload = {}) {
  Bytes out(4 + payload.size());
  u16 len = static_cast<u16>(out.size());
  memcpy(out.data(), &len, 2);
  memcpy(out.data() + 2, &type, 2);
  if (!payload.empty())
    memcpy(out.data() + 4, payload.data(), payload.size());
  out.resize((out.size() + 3) & ~size_t(3), 0);
  return out;
}
// The inner bytes must be whole attributes already padded by attr(), since a reader walks them in
// 4-byte steps.
inline Bytes nest(u16 type, const Bytes &inner) { return attr(static_cast<u16>(type | NLA_F_NESTED), inner); }
// The width of T is the width on the wire, in host byte order, so callers name it: num<u16> gives
// 2 payload bytes and num<u32> gives 4.
template <typename T>
Bytes num(T v) {
  Bytes b(sizeof v);
  memcpy(b.data(), &v, sizeof v);
  return b;
}
// Keeps the terminating NUL in the payload, so "DE" becomes 3 bytes.
inline Bytes str(const std::string &s) { return Bytes(s.c_str(), s.c_str() + s.size() + 1); }
// Joins the parts without adding padding. An empty part contributes nothing, which is how callers
// leave out an optional attribute with a conditional expression.
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline void append(Bytes &out, const Bytes &more) { out.insert(out.end(), more.begin(), more.end()); }

// Lays out the 16-byte netlink header by hand: length at offset 0, type at 4, flags at 6, sequence
// at 8, port ID at 12. The length leaves out the trailing padding, and port ID 0 marks the kernel
// as sender.
inline Bytes nlmsg(u16 type, u16 flags, u32 seq, const Bytes &payload) {
  Bytes out(16);
  u32 len = static_cast<u32>(16 + payload.size());
  u32 pid = 0;
  memcpy(out.data(), &len, 4);
  memcpy(out.data() + 4, &type, 2);
  memcpy(out.data() + 6, &flags, 2);
  memcpy(out.data() + 8, &seq, 4);
  memcpy(out.data() + 12, &pid, 4);
  append(out, payload);
  out.resize((out.size() + 3) & ~size_t(3), 0);
  return out;
}
// Puts the 4-byte generic-netlink header (command, version 1, two reserved bytes) before the
// attributes, which therefore start at offset 20. serve() relies on the same offset when it reads
// requests.
inline Bytes genlmsg(u16 type, u16 flags, u32 seq, u8 cmd, const Bytes &attrs) {
  return nlmsg(type, flags, seq, cat({Bytes{cmd, 1, 0, 0}, attrs}));
}

// One attribute of a request, in the order sent.
struct Attr {
  u16 type;       // with its flag bits
  Bytes payload;  // unpadded
  // Clears the two top bits, NLA_F_NESTED and NLA_F_NET_BYTEORDER, so a nested 0x8016 compares
  // equal to plain 0x16.
  u16 id() const { return type & 0x3fff; }
};

// Splits a single level only: a nested attribute keeps its content as raw payload and needs
// another call on that payload. Malformed input ends the walk, and the attributes read so far are
// returned.
inline std::vector<Attr> parse_attrs(const u8 *p, size_t len) {
  std::vector<Attr> out;
  while (len >= 4) {
    u16 alen, type;
    memcpy(&alen, p, 2);
    memcpy(&type, p + 2, 2);
    // A length below 4 could not even cover the header, and one above the rest would read past the
    // buffer.
    if (alen < 4 || alen > len)
      break;
    out.push_back({type, Bytes(p + 4, p + alen)});
    // The last attribute may arrive without its padding: with 5 bytes left and a length of 5 the
    // step is 8. Stopping when the step reaches the end keeps the unsigned subtraction below from
    // wrapping.
    size_t step = (alen + 3u) & ~3u;
    if (step >= len)
      break;
    p += step;
    len -= step;
  }
  return out;
}

// A request as the peer received it.
struct Request {
  u16 type;
  u16 flags;
  u32 seq;
  u8 cmd;
  std::vector<Attr> attrs;
  // The whole message with its headers. ack() and fail() copy the first 16 bytes back, so a
  // request passed to them must hold at least that many.
  Bytes raw;

  // Returns the first match if an attribute is repeated, or null. The pointer refers into attrs
  // and lives only as long as this request stays unchanged.
  const Attr *find(u16 id) const {
    for (auto &a : attrs)
      if (a.id() == id)
        return &a;
    return nullptr;
  }
  std::vector<u16> ids() const {
    std::vector<u16> out;
    for (auto &a : attrs)
      out.push_back(a.id());
    return out;
  }
  // A missing or too short attribute reads as 0, so callers cannot tell it from a real zero.
  u32 u32_of(u16 id) const {
    const Attr *a = find(id);
    u32 v = 0;
    if (a && a->payload.size() >= 4)
      memcpy(&v, a->payload.data(), 4);
    return v;
  }
};

struct Interface {
  u32 ifindex;
  u32 wiphy;
  u32 iftype;
  // MHz, reported by GET_INTERFACE. SET_CHANNEL records its frequency in Peer::channel and leaves
  // this field alone.
  u32 freq;
  std::string name;
};

struct Station {
  Bytes mac;
  std::vector<Attr> params;  // the NEW_STATION attributes as received
  // Starts false whatever flags NEW_STATION carried; SET_STATION is what changes it.
  bool authorized = false;
};

struct Key {
  u32 cipher;
  Bytes seq;
  Bytes data;
};

// The message type announced by controller() and stamped on replies and events. last() uses it to
// tell nl80211 requests from family lookups.
constexpr u16 kFamily = 0x1c;
constexpr u32 kMlmeGroup = 7;

// One thread runs serve() and changes the state below as commands arrive, while the test's own
// thread sets options, raises events and reads the log. The mutex covers the request log and the
// capture writes but not the public fields, so set those before open() or while no request is
// under way.
class Peer {
 public:
  // Protocol features the peer reports (bit 0: split wiphy dumps).
  u32 features = nl80211::PROTOCOL_FEATURE_SPLIT_WIPHY_DUMP;
  // Commands answered with this errno instead of their normal effect.
  std::map<u8, int> errors;
  // Extended-acknowledgement text sent with chosen errors.
  std::string error_text;
  std::vector<Interface> interfaces = {{5, 0, 2, 2412, "wlan0"}, {6, 0, 3, 2437, "wlan1"}, {9, 1, 2, 5180, "wlan2"}};
  std::string country = "DE";
  // Regulatory rules: start, end (kHz), max bandwidth, kernel flag word.
  struct Rule {
    // Frequencies and bandwidth are in kHz, the power limit in hundredths of a dBm: 2301 is 23.01
    // dBm, about 200 mW.
    u32 start, end, bw, gain, eirp, flags;
  };
  std::vector<Rule> rules = {{2400000, 2483500, 40000, 0, 2000, 0},
                             {5150000, 5250000, 80000, 0, 2301, (1u << 11) | (1u << 2)},
                             {5250000, 5350000, 80000, 0, 2000, (1u << 4) | (1u << 7) | (1u << 11)}};
  // AP state per interface, stations and keys.
  std::map<u32, bool> ap_started;
  // Frequency in MHz by ifindex, as last accepted by SET_CHANNEL.
  std::map<u32, u32> channel;
  // Keyed by ifindex and MAC, so the same station address may exist on two interfaces.
  std::map<std::pair<u32, Bytes>, Station> stations;
  // A request without a MAC is stored under an empty one, so a group key and a station's key with
  // the same index do not collide.
  std::map<std::tuple<u32, Bytes, u8>, Key> keys;  // (ifindex, MAC or empty, index)
  // GET_KEY answers carry the key bytes too, as some drivers report them.
  bool key_data_in_get = false;
  // The inactive time (ms) that GET_STATION reports.
  u32 sta_inactive_ms = 120;

  // Datagram sockets keep message boundaries, so one recv() yields exactly one netlink message.
  // Events have their own non-blocking pair, so raising one does not stall the caller when nobody
  // reads.
  Peer() {
    socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, req_);
    socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ev_);
  }
  ~Peer() {
    // The thread must have ended before its socket is closed below.
    stop();
    // Once a handle exists it owns the [0] ends, so they are closed directly only when there is
    // none.
    if (handle_)
      nl80211_close(handle_);
    else {
      close(req_[0]);
      close(ev_[0]);
    }
    close(req_[1]);
    close(ev_[1]);
    if (pcap_)
      fclose(pcap_);
  }

  // Record every message exchanged from now on into a capture file.
  bool record(const std::string &path) {
    pcap_ = fopen(path.c_str(), "wb");
    if (!pcap_)
      return false;
    // The 24-byte pcap file header. Its fields are all naturally aligned, so the struct has no
    // padding and can be written as it is. The magic number, in host order, tells a reader the
    // byte order and that timestamps count microseconds.
    struct {
      u32 magic = 0xa1b2c3d4;
      u16 major = 2, minor = 4;
      s32 zone = 0;
      u32 sigfigs = 0, snaplen = 65535, linktype = 253;  // LINKTYPE_NETLINK
    } header;
    fwrite(&header, sizeof header, 1, pcap_);
    return true;
  }

  // Start serving and open the library's handle over the seam.
  struct genl *open() {
    // The peer has to be serving first, so that requests sent while the handle is being opened get
    // an answer.
    start();
    int r = req_[0], e = ev_[0];
    handle_ = nl80211_open_peer(r, e);
    return handle_;
  }
  struct genl *handle() const { return handle_; }

  void start() {
    if (running_)
      return;
    // Set before the thread exists, since serve() returns at once if it finds the flag false.
    running_ = true;
    thread_ = std::thread([this] { serve(); });
  }
  // Waits for the thread, which notices the flag after its current request or poll timeout, so
  // within about 20 ms when idle. A second call does nothing.
  void stop() {
    if (!running_)
      return;
    running_ = false;
    thread_.join();
  }

  // Returns a copy, so the caller can inspect it while the thread goes on adding requests.
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // The last request with that command.
  Request last(u8 cmd) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Searches from the newest. The type check is needed because controller commands have their
    // own numbering, which overlaps that of nl80211. With no match the result is an all-zero
    // request with empty raw bytes.
    for (auto it = requests_.rbegin(); it != requests_.rend(); ++it)
      if (it->cmd == cmd && it->type == kFamily)
        return *it;
    return Request{};
  }

  // Events of the "mlme" group.
  void mic_failure(u32 ifindex, const Bytes &mac, u8 key_idx) {
    // Sent from the calling thread, not from serve(), so an event can arrive between a request and
    // its answer.
    notify(nl80211::CMD_MICHAEL_MIC_FAILURE,
           cat({attr(nl80211::ATTR_WIPHY, num<u32>(0)), attr(nl80211::ATTR_IFINDEX, num<u32>(ifindex)),
                attr(nl80211::ATTR_MAC, mac), attr(nl80211::ATTR_KEY_IDX, Bytes{key_idx})}));
  }
  void channel_switched(u32 ifindex, u32 freq, u32 width, u32 cf1) {
    notify(nl80211::CMD_CH_SWITCH_NOTIFY,
           cat({attr(nl80211::ATTR_IFINDEX, num<u32>(ifindex)), attr(nl80211::ATTR_WIPHY_FREQ, num<u32>(freq)),
                attr(nl80211::ATTR_CHANNEL_WIDTH, num<u32>(width)), attr(nl80211::ATTR_CENTER_FREQ1, num<u32>(cf1))}));
  }

  // The wiphy as one attribute run, or as the parts of a split dump.
  static std::vector<Bytes> wiphy_parts(bool split) {
    using namespace nl80211;
    // The list index serves as the type of the nested attribute, as the kernel numbers its list
    // entries. The power of 2000 is 20 dBm.
    auto freq = [](u32 index, u32 mhz, Bytes extra) {
      return nest(static_cast<u16>(index),
                  cat({attr(FREQ_ATTR_FREQ, num<u32>(mhz)), attr(FREQ_ATTR_MAX_TX_POWER, num<u32>(2000)), extra}));
    };
    Bytes freqs24, rates24;
    // Channels 1 to 13: i = 0 gives 2412 MHz and i = 12 gives 2472. The last two, 2467 and 2472,
    // carry the no-initiating-radiation flag.
    for (u32 i = 0; i < 13; i++)
      append(freqs24, freq(i, 2412 + 5 * i, i >= 11 ? attr(FREQ_ATTR_NO_IR) : Bytes{}));
    // In units of 100 kbit/s, so 55 is 5.5 Mbit/s. Short preamble is flagged for entries 1 to 3
    // (2, 5.5 and 11 Mbit/s), because 1 Mbit/s does not have one.
    const u32 rate_values[] = {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540};
    for (u32 i = 0; i < 12; i++)
      append(rates24, nest(static_cast<u16>(i), cat({attr(BITRATE_ATTR_RATE, num<u32>(rate_values[i])),
                                                     i >= 1 && i <= 3 ? attr(BITRATE_ATTR_2GHZ_SHORTPREAMBLE) : Bytes{}})));
    Bytes ht = cat({attr(BAND_ATTR_HT_MCS_SET, Bytes(16, 0xff)), attr(BAND_ATTR_HT_CAPA, num<u16>(0x19ef)),
                    attr(BAND_ATTR_HT_AMPDU_FACTOR, Bytes{3}), attr(BAND_ATTR_HT_AMPDU_DENSITY, Bytes{6})});
    // The third channel needs radar detection and carries its DFS state and a channel availability
    // check time of 60000 ms, one minute.
    Bytes freqs5 = cat({freq(0, 5180, {}), freq(1, 5200, {}),
                        freq(2, 5260, cat({attr(FREQ_ATTR_RADAR), attr(FREQ_ATTR_DFS_STATE, num<u32>(0)),
                                           attr(FREQ_ATTR_DFS_CAC_TIME, num<u32>(60000))}))});
    Bytes vht = cat({attr(BAND_ATTR_VHT_MCS_SET, Bytes{0xfa, 0xff, 0, 0, 0xfa, 0xff, 0, 0}),
                     attr(BAND_ATTR_VHT_CAPA, num<u32>(0x338001b2))});
    // Interface types are listed as empty flag attributes whose attribute type is the interface
    // type. The two entries hold different capability bytes, so the result shows which entry a
    // reader took.
    Bytes iftypes = cat({nest(1, cat({nest(BAND_IFTYPE_ATTR_IFTYPES, attr(IFTYPE_AP)),
                                      attr(BAND_IFTYPE_ATTR_HE_CAP_MAC, Bytes{1, 2, 3, 4, 5, 6}),
                                      attr(BAND_IFTYPE_ATTR_HE_CAP_PHY, Bytes(11, 0x22))})),
                         nest(2, cat({nest(BAND_IFTYPE_ATTR_IFTYPES, attr(2)),
                                      attr(BAND_IFTYPE_ATTR_HE_CAP_MAC, Bytes(6, 0x99))}))});
    Bytes head = cat({attr(ATTR_WIPHY, num<u32>(0)), attr(ATTR_WIPHY_NAME, str("phy0"))});
    Bytes misc = cat({attr(ATTR_WIPHY_RETRY_SHORT, Bytes{7}), attr(ATTR_WIPHY_RETRY_LONG, Bytes{4}),
                      attr(ATTR_WIPHY_RTS_THRESHOLD, num<u32>(0xffffffff)), attr(ATTR_WIPHY_COVERAGE_CLASS, Bytes{0}),
                      attr(ATTR_WIPHY_ANTENNA_AVAIL_TX, num<u32>(3)), attr(ATTR_WIPHY_ANTENNA_AVAIL_RX, num<u32>(3)),
                      attr(ATTR_WIPHY_ANTENNA_TX, num<u32>(3)), attr(ATTR_WIPHY_ANTENNA_RX, num<u32>(3)),
                      attr(ATTR_SUPPORT_AP_UAPSD),
                      attr(ATTR_FEATURE_FLAGS, num<u32>((1u << 0) | (1u << 9) | (1u << 24) | (1u << 18))),
                      attr(ATTR_MAX_AP_ASSOC_STA, num<u32>(128))});
    // Bands are nested under their index, 0 for 2.4 GHz and 1 for 5 GHz. In the split form each
    // band is spread over two messages, so a reader has to merge by band index instead of
    // replacing what it already has.
    if (!split)
      return {cat({head, misc,
                   nest(ATTR_WIPHY_BANDS,
                        cat({nest(0, cat({nest(BAND_ATTR_FREQS, freqs24), nest(BAND_ATTR_RATES, rates24), ht})),
                             nest(1, cat({nest(BAND_ATTR_FREQS, freqs5), ht, vht, nest(BAND_ATTR_IFTYPE_DATA, iftypes)}))}))})};
    // The kernel repeats the wiphy index and name in every part and sends
    // the bands piece by piece.
    return {cat({head, misc}),
            cat({head, nest(ATTR_WIPHY_BANDS, nest(0, cat({nest(BAND_ATTR_FREQS, freqs24), ht})))}),
            cat({head, nest(ATTR_WIPHY_BANDS, nest(0, nest(BAND_ATTR_RATES, rates24)))}),
            cat({head, nest(ATTR_WIPHY_BANDS, nest(1, cat({nest(BAND_ATTR_FREQS, freqs5), ht, vht})))}),
            cat({head, nest(ATTR_WIPHY_BANDS, nest(1, nest(BAND_ATTR_IFTYPE_DATA, iftypes)))})};
  }

 private:
  int req_[2] = {-1, -1};  // [0] the handle's request socket, [1] the peer's end
  int ev_[2] = {-1, -1};
  struct genl *handle_ = nullptr;
  std::thread thread_;
  // Atomic because the controlling thread writes it while serve() polls it.
  std::atomic<bool> running_{false};
  std::mutex mutex_;
  std::vector<Request> requests_;
  FILE *pcap_ = nullptr;

  // Called by the serving thread and by threads raising events; the lock keeps each record in one
  // piece. The mutex is not recursive, so callers must not hold it. "Outgoing" is seen from the
  // library: requests pass true, answers and events false.
  void capture(const Bytes &msg, bool outgoing) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pcap_)
      return;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    u32 usec_total = static_cast<u32>(std::chrono::duration_cast<std::chrono::microseconds>(now).count() % 1000000);
    // Seconds, microseconds, captured length and original length. Both lengths include the 16-byte
    // cooked header, so a 100-byte message is recorded as 116.
    u32 rec[4] = {static_cast<u32>(std::chrono::duration_cast<std::chrono::seconds>(now).count()), usec_total,
                  static_cast<u32>(msg.size() + 16), static_cast<u32>(msg.size() + 16)};
    // Cooked header: packet type, ARPHRD_NETLINK, no address, protocol.
    u8 sll[16] = {0, static_cast<u8>(outgoing ? 4 : 0), 0x03, 0x38, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, NETLINK_GENERIC};
    fwrite(rec, sizeof rec, 1, pcap_);
    fwrite(sll, sizeof sll, 1, pcap_);
    fwrite(msg.data(), 1, msg.size(), pcap_);
    // Makes the record readable by another program while this peer is still alive.
    fflush(pcap_);
  }

  void send_req(const Bytes &msg) {
    capture(msg, false);
    send(req_[1], msg.data(), msg.size(), 0);
  }
  // Sequence number 0 marks a message that answers no request.
  void notify(u8 cmd, const Bytes &attrs) {
    Bytes msg = genlmsg(kFamily, 0, 0, cmd, attrs);
    capture(msg, false);
    send(ev_[1], msg.data(), msg.size(), 0);
  }
  // A netlink acknowledgement is an error message with code 0. It echoes only the request's
  // 16-byte header, which the CAPPED flag announces.
  void ack(const Request &rq) {
    send_req(nlmsg(NLMSG_ERROR, NLM_F_CAPPED, rq.seq, cat({num<int>(0), Bytes(rq.raw.begin(), rq.raw.begin() + 16)})));
  }
  // Takes a positive errno and negates it for the wire, so ENOENT (2) goes out as -2. A text
  // follows the echoed header as an attribute, and NLM_F_ACK_TLVS is set only then, since it tells
  // the reader to look there.
  void fail(const Request &rq, int err, const std::string &text = {}) {
    Bytes tlvs = text.empty() ? Bytes{} : attr(NLMSGERR_ATTR_MSG, str(text));
    send_req(nlmsg(NLMSG_ERROR, static_cast<u16>(NLM_F_CAPPED | (tlvs.empty() ? 0 : NLM_F_ACK_TLVS)), rq.seq,
                   cat({num<int>(-err), Bytes(rq.raw.begin(), rq.raw.begin() + 16), tlvs})));
  }
  // Repeats the request's sequence number so that the reader can match it. A multi-part answer
  // must be closed with done(), a single one with ack().
  void reply(const Request &rq, u8 cmd, const Bytes &attrs, bool multi) {
    send_req(genlmsg(kFamily, multi ? NLM_F_MULTI : 0, rq.seq, cmd, attrs));
  }
  void done(const Request &rq) { send_req(nlmsg(NLMSG_DONE, NLM_F_MULTI, rq.seq, num<int>(0))); }

  void serve() {
    u8 buf[65536];
    while (running_) {
      // The short timeout lets the loop look at running_ again even when no request comes.
      struct pollfd pfd = {req_[1], POLLIN, 0};
      if (poll(&pfd, 1, 20) <= 0)
        continue;
      ssize_t n = recv(req_[1], buf, sizeof buf, MSG_DONTWAIT);
      // 16 bytes of netlink header plus 4 of generic-netlink header. Shorter datagrams and failed
      // reads are dropped without an answer.
      if (n < 20)
        continue;
      Request rq;
      rq.raw.assign(buf, buf + n);
      memcpy(&rq.type, buf + 4, 2);
      memcpy(&rq.flags, buf + 6, 2);
      memcpy(&rq.seq, buf + 8, 4);
      rq.cmd = buf[16];
      u32 len;
      memcpy(&len, buf, 4);
      // Keeps attribute parsing inside the received bytes when the header claims more than
      // arrived.
      if (len > n)
        len = static_cast<u32>(n);
      rq.attrs = parse_attrs(buf + 20, len - 20);
      // Captured and logged before it is handled, so a caller that has its answer will find the
      // request in requests().
      capture(rq.raw, true);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(rq);
      }
      // Anything not addressed to the controller is handled as an nl80211 command.
      if (rq.type == GENL_ID_CTRL)
        controller(rq);
      else
        command(rq);
    }
  }

  void controller(const Request &rq) {
    // Asked by name, or by ID when a group is resolved.
    const Attr *name = rq.find(CTRL_ATTR_FAMILY_NAME);
    const Attr *id = rq.find(CTRL_ATTR_FAMILY_ID);
    // A name takes precedence over an ID. The comparison is bounded by the payload size, so a name
    // without its NUL is not read past its end; an ID must match in size as well as in value.
    bool ours = name ? strncmp(reinterpret_cast<const char *>(name->payload.data()), "nl80211", name->payload.size()) == 0
                     : id && id->payload == num<u16>(kFamily);
    if (!ours) {
      fail(rq, ENOENT);
      return;
    }
    // "mlme" comes second, so a reader has to search by name and not take the first group.
    Bytes groups = nest(CTRL_ATTR_MCAST_GROUPS,
                        cat({nest(1, cat({attr(CTRL_ATTR_MCAST_GRP_NAME, str("config")),
                                          attr(CTRL_ATTR_MCAST_GRP_ID, num<u32>(5))})),
                             nest(2, cat({attr(CTRL_ATTR_MCAST_GRP_NAME, str("mlme")),
                                          attr(CTRL_ATTR_MCAST_GRP_ID, num<u32>(kMlmeGroup))}))}));
    // Bypasses reply() because that stamps kFamily, while this answer must carry the controller's
    // own type.
    send_req(genlmsg(GENL_ID_CTRL, 0, rq.seq, CTRL_CMD_NEWFAMILY,
                     cat({attr(CTRL_ATTR_FAMILY_NAME, str("nl80211")), attr(CTRL_ATTR_FAMILY_ID, num<u16>(kFamily)),
                          attr(CTRL_ATTR_VERSION, num<u32>(1)), attr(CTRL_ATTR_HDRSIZE, num<u32>(0)),
                          attr(CTRL_ATTR_MAXATTR, num<u32>(325)), groups})));
    ack(rq);
  }

  static Bytes iface_attrs(const Interface &i) {
    using namespace nl80211;
    return cat({attr(ATTR_IFINDEX, num<u32>(i.ifindex)), attr(4, str(i.name)), attr(ATTR_IFTYPE, num<u32>(i.iftype)),
                attr(ATTR_WIPHY, num<u32>(i.wiphy)), attr(ATTR_WIPHY_FREQ, num<u32>(i.freq)),
                attr(ATTR_CHANNEL_WIDTH, num<u32>(1)), attr(ATTR_CENTER_FREQ1, num<u32>(i.freq)),
                attr(ATTR_WIPHY_TX_POWER_LEVEL, num<u32>(2000))});
  }

  // The pointer refers into the vector and is valid only until interfaces is resized.
  Interface *iface(u32 ifindex) {
    for (auto &i : interfaces)
      if (i.ifindex == ifindex)
        return &i;
    return nullptr;
  }

  static Bytes mac_of(const Request &rq) {
    const Attr *a = rq.find(nl80211::ATTR_MAC);
    return a ? a->payload : Bytes{};
  }

  void command(const Request &rq) {
    using namespace nl80211;
    // NLM_F_DUMP consists of two bits, and either one makes this true.
    bool dump = rq.flags & NLM_F_DUMP;
    // Checked before any command runs, so a chosen error leaves the state untouched. It applies to
    // every such request until its entry is removed.
    auto chosen = errors.find(rq.cmd);
    if (chosen != errors.end()) {
      fail(rq, chosen->second, error_text);
      return;
    }
    u32 ifindex = rq.u32_of(ATTR_IFINDEX);
    switch (rq.cmd) {
      case CMD_GET_PROTOCOL_FEATURES:
        reply(rq, CMD_GET_PROTOCOL_FEATURES, attr(ATTR_PROTOCOL_FEATURES, num<u32>(features)), false);
        ack(rq);
        return;
      case CMD_GET_WIPHY: {
        // Both the dump flag and the attribute are needed. A plain dump still gets the whole wiphy
        // in one multi-part message closed by done().
        bool split = dump && rq.find(ATTR_SPLIT_WIPHY_DUMP);
        for (auto &part : wiphy_parts(split))
          reply(rq, CMD_NEW_WIPHY, part, dump);
        if (dump)
          done(rq);
        else
          ack(rq);
        return;
      }
      case CMD_GET_INTERFACE:
        if (dump) {
          for (auto &i : interfaces)
            reply(rq, CMD_NEW_INTERFACE, iface_attrs(i), true);
          done(rq);
        } else if (Interface *i = iface(ifindex)) {
          reply(rq, CMD_NEW_INTERFACE, iface_attrs(*i), false);
          ack(rq);
        } else {
          fail(rq, ENODEV);
        }
        return;
      case CMD_GET_REG: {
        Bytes list;
        for (size_t k = 0; k < rules.size(); k++) {
          auto &r = rules[k];
          append(list, nest(static_cast<u16>(k),
                            cat({attr(REG_RULE_FLAGS, num<u32>(r.flags)), attr(FREQ_RANGE_START, num<u32>(r.start)),
                                 attr(FREQ_RANGE_END, num<u32>(r.end)), attr(FREQ_RANGE_MAX_BW, num<u32>(r.bw)),
                                 attr(POWER_RULE_MAX_ANT_GAIN, num<u32>(r.gain)),
                                 attr(POWER_RULE_MAX_EIRP, num<u32>(r.eirp))})));
        }
        reply(rq, CMD_GET_REG, cat({attr(ATTR_REG_ALPHA2, str(country)), nest(ATTR_REG_RULES, list)}), false);
        ack(rq);
        return;
      }
      case CMD_SET_INTERFACE:
        if (Interface *i = iface(ifindex)) {
          // A request without the attribute sets the type to 0.
          i->iftype = rq.u32_of(ATTR_IFTYPE);
          ack(rq);
        } else {
          fail(rq, ENODEV);
        }
        return;
      case CMD_SET_CHANNEL:
        // The channel of a running access point cannot change this way.
        if (ap_started[ifindex]) {
          fail(rq, EBUSY);
          return;
        }
        channel[ifindex] = rq.u32_of(ATTR_WIPHY_FREQ);
        ack(rq);
        return;
      case CMD_START_AP:
        // Indexing creates a false entry for an interface not seen before, so one that was never
        // started counts as stopped.
        if (ap_started[ifindex]) {
          fail(rq, EALREADY);
          return;
        }
        ap_started[ifindex] = true;
        ack(rq);
        return;
      case CMD_STOP_AP:
        if (!ap_started[ifindex]) {
          fail(rq, ENETDOWN);
          return;
        }
        ap_started[ifindex] = false;
        ack(rq);
        return;
      case CMD_SET_BEACON:
      case CMD_CHANNEL_SWITCH:
      case CMD_SET_BSS:
        // These three store nothing; they only require a running access point.
        if (!ap_started[ifindex]) {
          fail(rq, ENETDOWN);
          return;
        }
        ack(rq);
        return;
      case CMD_SET_WIPHY:
        ack(rq);
        return;
      case CMD_NEW_STATION: {
        auto k = std::make_pair(ifindex, mac_of(rq));
        if (stations.count(k)) {
          fail(rq, EEXIST);
          return;
        }
        // Keeps the attributes exactly as received, so a test can check what was sent.
        stations[k] = {k.second, rq.attrs, false};
        ack(rq);
        return;
      }
      case CMD_SET_STATION:
      case CMD_DEL_STATION:
      case CMD_GET_STATION: {
        auto it = stations.find(std::make_pair(ifindex, mac_of(rq)));
        if (it == stations.end()) {
          fail(rq, ENOENT);
          return;
        }
        if (rq.cmd == CMD_DEL_STATION) {
          stations.erase(it);
        } else if (rq.cmd == CMD_SET_STATION) {
          const Attr *f = rq.find(ATTR_STA_FLAGS2);
          u32 set = 0;
          // The payload is two 32-bit words, mask then values, and only the values at offset 4 are
          // read. Without an 8-byte payload the word stays 0 and the station becomes unauthorized.
          if (f && f->payload.size() == 8)
            memcpy(&set, f->payload.data() + 4, 4);
          it->second.authorized = set & (1u << STA_FLAG_AUTHORIZED);
        } else {
          Bytes rate = cat({attr(RATE_INFO_BITRATE, num<u16>(65)), attr(RATE_INFO_MCS, Bytes{7}),
                            attr(RATE_INFO_SHORT_GI)});
          // The 64-bit receive counter of 5000000000 does not fit in 32 bits and differs from the
          // 32-bit one, so the result shows which was used; for sent bytes only the 32-bit counter
          // exists. Signals are signed bytes, so -42 travels as 0xd6.
          Bytes info = cat({attr(STA_INFO_INACTIVE_TIME, num<u32>(sta_inactive_ms)), attr(STA_INFO_RX_BYTES, num<u32>(1000)),
                            attr(STA_INFO_RX_BYTES64, num<u64>(5000000000ull)), attr(STA_INFO_TX_BYTES, num<u32>(4242)),
                            attr(STA_INFO_SIGNAL, Bytes{static_cast<u8>(-42)}), nest(STA_INFO_TX_BITRATE, rate),
                            attr(STA_INFO_RX_PACKETS, num<u32>(10)), attr(STA_INFO_TX_PACKETS, num<u32>(11)),
                            attr(STA_INFO_CONNECTED_TIME, num<u32>(33)),
                            attr(STA_INFO_STA_FLAGS, cat({num<u32>(0x7e), num<u32>(it->second.authorized ? 0x06u : 0x04u)})),
                            nest(STA_INFO_CHAIN_SIGNAL, cat({attr(0, Bytes{static_cast<u8>(-40)}),
                                                             attr(1, Bytes{static_cast<u8>(-45)})}))});
          reply(rq, CMD_NEW_STATION, cat({attr(ATTR_IFINDEX, num<u32>(ifindex)), attr(ATTR_MAC, it->first.second),
                                          nest(ATTR_STA_INFO, info)}),
                false);
        }
        // Shared by all three commands; for GET_STATION it follows the reply and ends the
        // exchange.
        ack(rq);
        return;
      }
      case CMD_NEW_KEY:
      case CMD_SET_KEY:
      case CMD_DEL_KEY:
      case CMD_GET_KEY: {
        const Attr *idx = rq.find(ATTR_KEY_IDX);
        // A missing or empty index counts as 0.
        auto k = std::make_tuple(ifindex, mac_of(rq), idx && !idx->payload.empty() ? idx->payload[0] : u8(0));
        if (rq.cmd == CMD_NEW_KEY) {
          const Attr *cipher = rq.find(ATTR_KEY_CIPHER);
          const Attr *seq = rq.find(ATTR_KEY_SEQ);
          const Attr *data = rq.find(ATTR_KEY_DATA);
          if (!cipher || !data) {
            fail(rq, EINVAL);
            return;
          }
          u32 c;
          memcpy(&c, cipher->payload.data(), 4);
          // A key already stored in the same slot is replaced without an error. Without a sequence
          // counter, six zero bytes are kept.
          keys[k] = {c, seq ? seq->payload : Bytes(6, 0), data->payload};
          ack(rq);
          return;
        }
        // The remaining commands need an existing key. SET_KEY checks just that and is
        // acknowledged without a change.
        auto it = keys.find(k);
        if (it == keys.end()) {
          fail(rq, ENOENT);
          return;
        }
        if (rq.cmd == CMD_DEL_KEY)
          keys.erase(it);
        else if (rq.cmd == CMD_GET_KEY)
          reply(rq, CMD_NEW_KEY,
                cat({attr(ATTR_IFINDEX, num<u32>(ifindex)), attr(ATTR_KEY_IDX, Bytes{std::get<2>(k)}),
                     attr(ATTR_KEY_CIPHER, num<u32>(it->second.cipher)), attr(ATTR_KEY_SEQ, it->second.seq),
                     key_data_in_get ? attr(ATTR_KEY_DATA, it->second.data) : Bytes{}}),
                false);
        ack(rq);
        return;
      }
      default:
        fail(rq, EOPNOTSUPP);
        return;
    }
  }
};

}  // namespace nlpeer
