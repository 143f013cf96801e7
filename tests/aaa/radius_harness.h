// The NAS owner on a real scheduler, and the peers it talks to in the
// tests: a FreeRADIUS server with its own configuration in a temporary
// directory on loopback ports, and helper programs run with the system's
// Python (for hmac and scapy).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <array>
#include <chrono>
#include <ctime>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../common/run_program.h"
#include "aaa/owners/radius_owner.h"
#include "log.h"
#include "scheduler.h"
#include "utility/ipfw_text.h"

namespace radius_test {

inline const char *const kSecret = "xyzzy5461";
inline const char *const kFreeradius = "/usr/sbin/freeradius";
inline const char *const kRadclient = "/usr/bin/radclient";
inline const char *const kPython = "/usr/bin/python3";

inline union radius_sockaddr loopback(u16 port) {
  union radius_sockaddr a{};
  a.in.sin_family = AF_INET;
  a.in.sin_port = htons(port);
  a.in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A loopback UDP port that was free a moment ago.
inline u16 free_udp_port() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  union radius_sockaddr a = loopback(0);
  bind(fd, &a.sa, sizeof a.in);
  socklen_t len = sizeof a.in;
  getsockname(fd, &a.sa, &len);
  close(fd);
  return ntohs(a.in.sin_port);
}

// Run the scheduler until the condition holds, for at most timeout_ms.
inline bool run_until(struct sched *sched, const std::function<bool()> &condition, int timeout_ms) {
  struct tick {
    struct timer timer{};
    struct sched *sched;
  } t;
  t.sched = sched;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    sched_add_timer(sched, &t.timer, 10, [](struct timer *timer) {
      sched_stop(reinterpret_cast<struct tick *>(timer)->sched);
    });
    sched_run(sched);
    sched_cancel(sched, &t.timer);
  }
  return true;
}

// A NAS owner on its own scheduler.
struct nas_owner {
  struct sched *sched = sched_new();
  struct radius_owner *owner = nullptr;
  struct radius_owner_config config{};
  int authorized = 0;
  int deauthorized = 0;
  // Counters that update_counters reports, per station's last byte.
  std::map<u8, std::array<u64, 4>> counters;

  nas_owner(u16 auth_port, u16 acct_port, bool coa = false, bool acct = true) {
    config.name = "nas-test";
    config.auth_server = loopback(auth_port);
    config.acct_server = loopback(acct_port);
    config.secret = reinterpret_cast<const u8 *>(kSecret);
    config.secret_length = static_cast<u32>(strlen(kSecret));
    if (coa)
      config.coa_bind = loopback(0);
    config.auth_enabled = 1;
    config.acct_enabled = acct;
    config.retransmit_ms = 300;
    config.retries = 2;
    config.filter_rules_max = 4;
    config.compile_rule = ipfw_rule_compile;
    config.sched = sched;
    config.hook_arg = this;
    config.on_authorized = [](void *arg, struct radius_db_entry *) { static_cast<nas_owner *>(arg)->authorized++; };
    config.on_deauthorized = [](void *arg, struct radius_db_entry *, u16) {
      static_cast<nas_owner *>(arg)->deauthorized++;
    };
    config.on_counters = [](void *arg, struct radius_db_entry *e) {
      auto &self = *static_cast<nas_owner *>(arg);
      auto it = self.counters.find(e->sta[5]);
      if (it == self.counters.end())
        return;
      e->input_octets = it->second[0];
      e->output_octets = it->second[1];
      e->input_packets = static_cast<u32>(it->second[2]);
      e->output_packets = static_cast<u32>(it->second[3]);
    };
    // PV_RADIUS_LOG=<level> shows the client's log lines.
    if (const char *level = getenv("PV_RADIUS_LOG"))
      log_open("test", atoi(level), LOG_MODULES_ALL, 0, log_stderr);
    owner = radius_owner_new(&config);
    EXPECT_NE(owner, nullptr);
  }
  ~nas_owner() {
    radius_owner_delete(owner);
    sched_delete(sched);
  }
  struct radius_db *db() { return &radius_owner_client(owner)->db; }
  const struct radius_owner_stats &stats() const { return *radius_owner_stats(owner); }
  // The owner's counters, for failure messages.
  std::string counts() const {
    const auto &c = stats();
    std::ostringstream o;
    o << "requests " << c.requests << " retransmissions " << c.retransmissions << " timeouts " << c.timeouts
      << " send_failures " << c.send_failures << " replies " << c.replies << " malformed " << c.malformed
      << " unknown_source " << c.unknown_source << " unknown_id " << c.unknown_id << " late " << c.late
      << " bad_code " << c.bad_code << " bad_authenticator " << c.bad_authenticator << " bad_message_authenticator "
      << c.bad_message_authenticator << " coa " << c.coa_requests << " disconnect " << c.disconnect_requests
      << " coa_dropped " << c.coa_dropped << " coa_bad_authenticator " << c.coa_bad_authenticator
      << " coa_bad_message_authenticator " << c.coa_bad_message_authenticator << " coa_bad_timestamp "
      << c.coa_bad_timestamp << " acks " << c.acks << " naks " << c.naks;
    return o.str();
  }
  bool run(const std::function<bool()> &condition, int timeout_ms = 5000) {
    return run_until(sched, condition, timeout_ms);
  }
};

inline std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path);
  out << text;
}

// A FreeRADIUS server started for one test: its configuration, users file,
// the system's vendor dictionary and its detail file in a temporary
// directory; auth and accounting on free loopback ports. Every reply
// carries Message-Authenticator, Status-Server answers included.
struct freeradius {
  TempDir dir{"/tmp/pvn-radius-XXXXXX"};
  u16 auth_port = free_udp_port();
  u16 acct_port = [this] {
    u16 port = free_udp_port();
    for (int i = 0; i < 100 && port == auth_port; ++i)
      port = free_udp_port();
    return port;
  }();
  pid_t pid = -1;

  static bool installed() { return access(kFreeradius, X_OK) == 0 && access(kRadclient, X_OK) == 0; }

  std::string detail() const { return read_file(dir.path + "/detail"); }
  std::string log() const { return read_file(dir.path + "/radiusd.out"); }

  // Another test can take a port between its choice and the server's bind:
  // the server then stops at once, and it is started again on new ports.
  template <class Start> bool start_retrying(Start once) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (once())
        return true;
      if (log().find("Address already in use") == std::string::npos)
        return false;
      if (pid > 0)
        end_process(pid, 3000);
      pid = -1;
      auth_port = free_udp_port();
      do
        acct_port = free_udp_port();
      while (acct_port == auth_port);
    }
    return false;
  }

  bool start(const std::string &users) {
    return start_retrying([&] { return start_once(users); });
  }

  bool start_once(const std::string &users) {
    const std::string d = dir.path;
    write_file(d + "/users", users);
    write_file(d + "/acct_users", "");
    write_file(d + "/dictionary", read_file(std::string(PV_SOURCE_DIR) + "/tests/aaa/dictionary.tervaly"));
    std::string conf = R"(prefix = /usr
exec_prefix = /usr
sysconfdir = /etc
localstatedir = /var
sbindir = /usr/sbin
raddbdir = @D@
confdir = @D@
logdir = @D@
run_dir = @D@
radacctdir = @D@
db_dir = @D@
libdir = /usr/lib/freeradius
pidfile = @D@/radiusd.pid
name = radiusd
max_request_time = 30
cleanup_delay = 2
max_requests = 1024
hostname_lookups = no
log {
  destination = files
  file = @D@/radius.log
  auth = yes
}
security {
  allow_core_dumps = no
  max_attributes = 200
  reject_delay = 0
  status_server = yes
}
thread pool {
  start_servers = 1
  max_servers = 2
  min_spare_servers = 1
  max_spare_servers = 2
  max_requests_per_server = 0
}
client localhost {
  ipaddr = 127.0.0.1
  secret = @S@
  require_message_authenticator = yes
}
modules {
  files {
    filename = @D@/users
    acctusersfile = @D@/acct_users
  }
  detail {
    filename = @D@/detail
    escape_filenames = no
    permissions = 0600
    header = "%t"
  }
  always ok {
    rcode = ok
  }
}
server default {
  listen {
    type = auth
    ipaddr = 127.0.0.1
    port = @A@
  }
  listen {
    type = acct
    ipaddr = 127.0.0.1
    port = @C@
  }
  authorize {
    files
    Autz-Type Status-Server {
      ok
      update reply {
        &Message-Authenticator := 0x00
      }
    }
  }
  authenticate {
  }
  preacct {
  }
  accounting {
    detail
    ok
  }
  post-auth {
    update reply {
      &Message-Authenticator := 0x00
    }
    Post-Auth-Type REJECT {
      update reply {
        &Message-Authenticator := 0x00
      }
    }
  }
}
)";
    auto replace = [&](const std::string &key, const std::string &value) {
      for (size_t at; (at = conf.find(key)) != std::string::npos;)
        conf.replace(at, key.size(), value);
    };
    replace("@D@", d);
    replace("@S@", kSecret);
    replace("@A@", std::to_string(auth_port));
    replace("@C@", std::to_string(acct_port));
    write_file(d + "/radiusd.conf", conf);
    int out = open((d + "/radiusd.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid = spawn_with(kFreeradius, {"-X", "-d", d, "-n", "radiusd"}, environment(""), -1, out, out);
    close(out);
    return pid > 0 && wait_ready();
  }

  // Ready when a Status-Server with Message-Authenticator (RFC 5997) gets an
  // Access-Accept whose authenticators check out.
  bool wait_ready() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct timeval tv = {0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    union radius_sockaddr server = loopback(auth_port);
    const u8 *secret = reinterpret_cast<const u8 *>(kSecret);
    const u32 secret_length = static_cast<u32>(strlen(kSecret));
    bool ready = false;
    for (int attempt = 0; attempt < 50 && !ready; ++attempt) {
      // A server that stopped (a port taken, a bad configuration) answers
      // nothing: no use waiting for it.
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      u8 request[38] = {RADIUS_STATUS_SERVER, static_cast<u8>(attempt), 0, 38};
      for (int i = 0; i < 16; ++i)
        request[4 + i] = static_cast<u8>(rand());
      request[20] = RADIUS_MESSAGE_AUTHENTICATOR;
      request[21] = 18;
      radius_message_authenticator(request, 38, 22, request + 4, secret, secret_length, request + 22);
      sendto(fd, request, sizeof request, 0, &server.sa, sizeof server.in);
      u8 reply[4096];
      ssize_t n = recv(fd, reply, sizeof reply, 0);
      if (n < 20 || reply[0] != RADIUS_ACCESS_ACCEPT || reply[1] != request[1])
        continue;
      u8 expect[16];
      radius_authenticator(reply, static_cast<u32>(n), request + 4, secret, secret_length, expect);
      int offset = radius_message_authenticator_offset(reply, static_cast<u32>(n));
      u8 mac[16];
      if (offset > 0)
        radius_message_authenticator(reply, static_cast<u32>(n), static_cast<u32>(offset), request + 4, secret,
                                     secret_length, mac);
      ready = memcmp(expect, reply + 4, 16) == 0 && offset > 0 && memcmp(mac, reply + offset, 16) == 0;
    }
    close(fd);
    return ready;
  }

  ~freeradius() {
    if (pid > 0)
      end_process(pid, 3000);
  }
};

// Run a program to its end with the given standard input; its outcome.
inline Outcome run_program(const std::string &program, const std::vector<std::string> &args,
                           const std::string &input) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0)
    return {};
  pid_t pid = spawn_with(program, args, environment(""), in[0], out[1], err[1]);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  return collect(pid, out[0], err[0]);
}

// radclient as the dynamic-authorization client of the NAS: one request to
// the CoA port, its reply code and Error-Cause as radclient prints them.
// dictdir holds the server's dictionaries.
struct coa_result {
  std::string code;
  std::string error;
};

inline coa_result radclient(u16 port, const char *type, const std::string &attrs, const std::string &dictdir) {
  std::string input = attrs + "Event-Timestamp = " + std::to_string(time(nullptr)) + "\nMessage-Authenticator = 0x00\n";
  Outcome r = run_program(kRadclient, {"-d", dictdir, "-x", "-r", "1", "-t", "2", "127.0.0.1:" + std::to_string(port),
                                       type, kSecret},
                          input);
  coa_result out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Received ", 0) == 0)
      out.code = line.substr(9, line.find(' ', 9) - 9);
    size_t at = line.find("Error-Cause = ");
    if (at != std::string::npos)
      out.error = line.substr(at + 14);
  }
  if (out.code.empty())
    out.code = "(no reply) " + r.out + r.err;
  return out;
}

// A CoA-Request or Disconnect-Request for a Calling-Station-Id with more
// attributes (raw bytes, after the station's) and an Event-Timestamp,
// signed with the shared secret as a server signs it.
inline std::vector<u8> signed_request(u8 code, const std::string &calling_station, u8 identifier,
                                      const std::vector<u8> &more = {}, u32 stamp = static_cast<u32>(time(nullptr))) {
  static const u8 zeros[16] = {};
  std::vector<u8> p(20, 0);
  p[0] = code;
  p[1] = identifier;
  p.push_back(RADIUS_CALLING_STATION_ID);
  p.push_back(static_cast<u8>(calling_station.size() + 2));
  p.insert(p.end(), calling_station.begin(), calling_station.end());
  p.insert(p.end(), more.begin(), more.end());
  p.insert(p.end(), {RADIUS_EVENT_TIMESTAMP, 6, static_cast<u8>(stamp >> 24), static_cast<u8>(stamp >> 16),
                     static_cast<u8>(stamp >> 8), static_cast<u8>(stamp)});
  p.insert(p.end(), {RADIUS_MESSAGE_AUTHENTICATOR, 18});
  const u32 mac = static_cast<u32>(p.size());
  p.resize(p.size() + 16);
  p[2] = static_cast<u8>(p.size() >> 8);
  p[3] = static_cast<u8>(p.size());
  const u8 *secret = reinterpret_cast<const u8 *>(kSecret);
  const u32 secret_length = static_cast<u32>(strlen(kSecret));
  radius_message_authenticator(p.data(), static_cast<u32>(p.size()), mac, zeros, secret, secret_length, p.data() + mac);
  radius_authenticator(p.data(), static_cast<u32>(p.size()), zeros, secret, secret_length, p.data() + 4);
  return p;
}

// A signed request handed to the owner as if it came from the configured
// server on loopback.
inline void request_from_server(struct radius_owner *owner, const std::vector<u8> &p, u16 port = 3799) {
  const union radius_sockaddr from = loopback(port);
  radius_owner_input_coa(owner, p.data(), static_cast<u32>(p.size()), &from);
}

// A Disconnect-Request for a Calling-Station-Id from the server.
inline void disconnect_station(struct radius_owner *owner, const std::string &calling_station, u8 identifier) {
  request_from_server(owner, signed_request(RADIUS_DISCONNECT_REQUEST, calling_station, identifier));
}

// A CoA-Request with Service-Type Authorize-Only and a State from the
// server: the session is to be authorized again.
inline void authorize_only(struct radius_owner *owner, const std::string &calling_station, u8 identifier,
                           const std::string &state) {
  std::vector<u8> more = {RADIUS_SERVICE_TYPE, 6, 0, 0, 0, RADIUS_SERVICE_AUTHORIZE_ONLY, RADIUS_STATE,
                          static_cast<u8>(state.size() + 2)};
  more.insert(more.end(), state.begin(), state.end());
  request_from_server(owner, signed_request(RADIUS_COA_REQUEST, calling_station, identifier, more));
}

// The records of a FreeRADIUS detail file: attribute name to value, in order.
inline std::vector<std::map<std::string, std::string>> detail_records(const std::string &text) {
  std::vector<std::map<std::string, std::string>> records;
  std::istringstream in(text);
  std::string line;
  std::map<std::string, std::string> current;
  while (std::getline(in, line)) {
    if (line.empty()) {
      if (!current.empty())
        records.push_back(current);
      current.clear();
      continue;
    }
    if (line[0] != '\t')
      continue;
    size_t eq = line.find(" = ");
    if (eq == std::string::npos)
      continue;
    std::string value = line.substr(eq + 3);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    current[line.substr(1, eq - 1)] = value;
  }
  if (!current.empty())
    records.push_back(current);
  return records;
}

}  // namespace radius_test
