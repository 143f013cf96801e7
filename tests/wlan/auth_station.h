// A station for the handshake tests: its management frames built byte by
// byte, its EAPOL side played by eapol_station.py (its own PRF, KDF, key
// wrap and MIC) over a pipe, and the glue that carries the frames between
// that script and the authenticator in the test owner. Also a pcap of the
// whole exchange with the EAPOL frames as 802.11 data frames, for tshark.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "packet.h"
#include "tests/common/hex.h"
#include "tests/wlan/auth_owner.h"
#include "tests/wlan/dissect.h"
#include "wlan/auth_handshake.h"
#include "wlan/auth_rsna.h"
#include "wlan/tkip.h"

namespace auth_test {

using bytes = std::vector<u8>;

inline std::string hx(const bytes &b) { return b.empty() ? std::string("-") : hex(b.data(), b.size()); }

// Suite bytes: OUI then type.
inline bytes suite(u32 word) {
  return {static_cast<u8>(word), static_cast<u8>(word >> 8), static_cast<u8>(word >> 16), static_cast<u8>(word >> 24)};
}

// The station's RSN element (one pairwise suite, one AKM, capabilities).
inline bytes rsn_element(u32 group, u32 pairwise, u32 akm, u16 caps = 0) {
  bytes body = {1, 0};
  auto add = [&](const bytes &b) { body.insert(body.end(), b.begin(), b.end()); };
  add(suite(group));
  add({1, 0});
  add(suite(pairwise));
  add({1, 0});
  add(suite(akm));
  add({static_cast<u8>(caps), static_cast<u8>(caps >> 8)});
  bytes e = {48, static_cast<u8>(body.size())};
  e.insert(e.end(), body.begin(), body.end());
  return e;
}

// The station's WPA element.
inline bytes wpa_element(u32 group, u32 pairwise, u32 akm) {
  bytes body = {0x00, 0x50, 0xf2, 0x01, 1, 0};
  auto add = [&](const bytes &b) { body.insert(body.end(), b.begin(), b.end()); };
  add(suite(group));
  add({1, 0});
  add(suite(pairwise));
  add({1, 0});
  add(suite(akm));
  bytes e = {221, static_cast<u8>(body.size())};
  e.insert(e.end(), body.begin(), body.end());
  return e;
}

inline bytes mgmt_header(unsigned subtype, const u8 *sta) {
  bytes f(24);
  dot11_make_header(f.data(), BSSID, sta, subtype, true);
  return f;
}

// Open System Authentication, transaction 1.
inline bytes auth_frame(const u8 *sta) {
  bytes f = mgmt_header(11, sta);
  f.insert(f.end(), {0, 0, 1, 0, 0, 0});
  return f;
}

// Association Request with SSID "pvn", rates and the elements given.
inline bytes assoc_frame(const u8 *sta, const std::vector<bytes> &elements) {
  bytes f = mgmt_header(0, sta);
  f.insert(f.end(), {0x31, 0x04, 10, 0});
  f.insert(f.end(), {0, 3, 'p', 'v', 'n', 1, 4, 0x82, 0x84, 0x8b, 0x96});
  for (const bytes &e : elements)
    f.insert(f.end(), e.begin(), e.end());
  return f;
}

// Hand the station's EAPOL frame (from the EAPOL header on) to the
// authenticator as the Ethernet frame the owner would get.
inline void rx_eapol(owner &o, const u8 *sta, const bytes &eapol) {
  bytes e(14);
  memcpy(e.data(), BSSID, 6);
  memcpy(e.data() + 6, sta, 6);
  e[12] = 0x88;
  e[13] = 0x8e;
  e.insert(e.end(), eapol.begin(), eapol.end());
  struct dot11_rsna *rsna = o.sta(sta);
  o.frames.push_back({true, true, e, rsna, o.elapsed()});
  struct packet *p = packet_alloc_copy(o.pool, e.data(), static_cast<u32>(e.size()));
  if (!p || !rsna) {
    packet_free(p);
    return;
  }
  dot11_auth_recv_tods(rsna, p);
  packet_free(p);
}

// The EAPOL frames (header stripped) that the authenticator sent to the
// station since the mark.
inline std::vector<bytes> eapol_sent(const owner &o, const struct dot11_rsna *rsna, size_t from) {
  std::vector<bytes> out;
  for (size_t i = from; i < o.calls.size(); i++)
    if (o.calls[i].name == "send_ether" && o.calls[i].rsna == rsna && o.calls[i].bytes.size() > 14)
      out.emplace_back(o.calls[i].bytes.begin() + 14, o.calls[i].bytes.end());
  return out;
}

// The installed key of a station (null: the group key at the index).
inline const key *installed(const owner &o, const struct dot11_rsna *rsna, u8 index = 0) {
  for (const key &k : o.keys)
    if (k.rsna == rsna && (rsna || k.index == index))
      return &k;
  return nullptr;
}

inline size_t count_calls(const owner &o, const std::string &name, size_t from = 0,
                          const struct dot11_rsna *rsna = nullptr) {
  size_t n = 0;
  for (size_t i = from; i < o.calls.size(); i++)
    if (o.calls[i].name == name && (!rsna || o.calls[i].rsna == rsna))
      n++;
  return n;
}

// eapol_station.py as a child process, one command line in, one answer
// line out; every read waits at most 20 s.
class py_station {
 public:
  py_station() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl("/usr/bin/python3", "python3", PV_SOURCE_DIR "/tests/wlan/eapol_station.py", static_cast<char *>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~py_station() {
    if (to_ >= 0)
      close(to_);
    if (from_ >= 0)
      close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  py_station(const py_station &) = delete;
  py_station &operator=(const py_station &) = delete;

  static bool available() {
    return sh("/usr/bin/python3 -c 'import cryptography.hazmat.primitives.keywrap' 2>/dev/null") == 0;
  }

  // The answer line, or "" when the script gave none in time.
  std::string ask(const std::string &command) {
    std::string line = command + "\n";
    if (to_ < 0 || write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return "";
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string answer = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return answer;
      }
      struct pollfd p = {from_, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0)
        return "";
      char chunk[4096];
      ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0)
        return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // The frame of a "send HEX" answer, empty for any other answer (kept in
  // last_answer).
  bytes frame(const std::string &command) {
    last_answer = ask(command);
    if (last_answer.rfind("send ", 0) != 0)
      return {};
    return unhex(last_answer.substr(5));
  }

  std::string last_answer;

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

// What the script derived: "keys TK GTK INDEX RSC ANONCE PMKID".
struct station_keys {
  bytes tk, gtk, rsc, anonce, pmkid;
  int gtk_index = -1;
};

inline station_keys keys_of(py_station &py) {
  std::istringstream in(py.ask("keys"));
  std::string word, tk, gtk, rsc, anonce, pmkid;
  station_keys k;
  in >> word >> tk >> gtk >> k.gtk_index >> rsc >> anonce >> pmkid;
  auto h = [](const std::string &s) { return s == "-" || s.empty() ? bytes{} : unhex(s); };
  k.tk = h(tk);
  k.gtk = h(gtk);
  k.rsc = h(rsc);
  k.anonce = h(anonce);
  k.pmkid = h(pmkid);
  return k;
}

// Carry the authenticator's EAPOL frames for the station to the script and
// its answers back, until the authenticator sends nothing new (at most 16
// rounds). The answers that were not frames, in order.
inline std::vector<std::string> exchange(owner &o, py_station &py, const u8 *sta, size_t from) {
  std::vector<std::string> refusals;
  const struct dot11_rsna *rsna = o.sta(sta);
  size_t done = 0;
  for (int round = 0; round < 16; round++) {
    std::vector<bytes> out = eapol_sent(o, rsna, from);
    if (done >= out.size())
      break;
    for (; done < out.size(); done++) {
      bytes answer = py.frame("eapol " + hx(out[done]));
      if (answer.empty())
        refusals.push_back(py.last_answer);
      else
        rx_eapol(o, sta, answer);
    }
  }
  return refusals;
}

// The 802.11 form of every frame the owner saw: management frames as they
// are, Ethernet frames (EAPOL) as data frames with LLC/SNAP, FromDS from the
// authenticator and ToDS from the station.
inline std::vector<bytes> dot11_frames(const owner &o) {
  std::vector<bytes> out;
  u16 seq = 0;
  for (const frame &f : o.frames) {
    if (!f.ethernet) {
      out.push_back(f.bytes);
      continue;
    }
    if (f.bytes.size() < 14)
      continue;
    const u8 *dst = f.bytes.data(), *src = f.bytes.data() + 6;
    bytes d(24);
    d[0] = 0x08;                   // data
    d[1] = f.received ? 0x01 : 0x02;  // ToDS from the station, FromDS to it
    if (f.received) {
      memcpy(&d[4], BSSID, 6);
      memcpy(&d[10], src, 6);
      memcpy(&d[16], dst, 6);
    } else {
      memcpy(&d[4], dst, 6);
      memcpy(&d[10], BSSID, 6);
      memcpy(&d[16], src, 6);
    }
    d[22] = static_cast<u8>(seq << 4);
    d[23] = static_cast<u8>(seq >> 4);
    seq++;
    d.insert(d.end(), {0xaa, 0xaa, 0x03, 0, 0, 0});
    d.insert(d.end(), f.bytes.begin() + 12, f.bytes.end());
    out.push_back(d);
  }
  return out;
}

}  // namespace auth_test
