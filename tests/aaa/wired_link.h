// A wired 802.1X link of the test: two network namespaces joined by a veth
// (the authenticator's end and the supplicant's, with fixed MAC addresses),
// FreeRADIUS on loopback as the EAP server, and wpa_supplicant -D wired on
// the supplicant's end, driven through wpa_cli.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "../common/shell.h"
#include "aaa/owners/dot1x_owner.h"
#include "eap_server.h"
#include "radius_harness.h"

// Two namespaces of the test's own joined by a veth pair, the
// authenticator's end in one and the supplicant's in the other, both up.
// Namespaces of the same names left from an earlier run go first; made is
// set once the namespaces exist (the caller removes them). The ends get the
// addresses mac + ":01" (authenticator) and mac + ":02" (supplicant).
inline void make_wired_link(const std::string &ns_auth, const std::string &ns_supp, const std::string &if_auth,
                            const std::string &if_supp, const std::string &mac, bool &made) {
  sh("ip netns del " + ns_auth + " 2>/dev/null");
  sh("ip netns del " + ns_supp + " 2>/dev/null");
  ASSERT_EQ(sh("ip netns add " + ns_auth + " && ip netns add " + ns_supp), 0);
  made = true;
  ASSERT_EQ(sh("ip -n " + ns_auth + " link add " + if_auth + " address " + mac + ":01 type veth peer name " + if_supp +
               " netns " + ns_supp + " address " + mac + ":02 && ip -n " + ns_auth + " link set " + if_auth +
               " up && ip -n " + ns_supp + " link set " + if_supp + " up"),
            0);
}

namespace radius_test {

inline const char *const kWpaSupplicant = "/usr/sbin/wpa_supplicant";
inline const char *const kWpaCli = "/usr/sbin/wpa_cli";

struct wired_link : ::testing::Test {
  eap_server server;
  std::string ns_auth, ns_supp, if_auth, if_supp;
  bool made = false;
  int home = -1;
  pid_t supplicant = -1;
  std::string supp_log;

  // tag starts the names of the namespaces and interfaces, which go on
  // with the process id.
  explicit wired_link(const char *tag) : tag_(tag) {}

  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for network namespaces and packet sockets";
    if (!freeradius::installed() || access(kWpaSupplicant, X_OK) != 0 || access(kWpaCli, X_OK) != 0)
      GTEST_FAIL() << "needs freeradius and wpa_supplicant (apt-get install freeradius wpasupplicant)";
    std::string id = std::to_string(getpid());
    ns_auth = "pv" + tag_ + "a" + id;
    ns_supp = "pv" + tag_ + "s" + id;
    if_auth = tag_ + "a" + id;
    if_supp = tag_ + "s" + id;
    ASSERT_NO_FATAL_FAILURE(make_wired_link(ns_auth, ns_supp, if_auth, if_supp, "02:d1:00:00:00", made));
    ASSERT_TRUE(server.start_eap()) << server.log();
    home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  }

  void TearDown() override {
    stop_supplicant();
    if (home >= 0)
      close(home);
    if (made) {
      sh("ip netns del " + ns_auth);
      sh("ip netns del " + ns_supp);
    }
  }

  // Run fn with the calling thread in the authenticator's namespace: the
  // owner's packet socket opens there.
  template <typename Fn>
  auto in_auth(Fn fn) {
    int fd = open(("/run/netns/" + ns_auth).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    auto result = fn();
    int saved = errno;
    EXPECT_EQ(setns(home, CLONE_NEWNET), 0);
    errno = saved;
    return result;
  }

  // A PAE owner on the authenticator's end.
  struct dot1x_owner *open_owner(struct dot1x_owner_config &config) {
    config.ifname = if_auth.c_str();
    return in_auth([&] { return dot1x_owner_new(&config); });
  }

  std::string ctrl_dir() const { return server.dir.path + "/ctrl"; }

  // wpa_supplicant with one network block; @D@ stands for the server's
  // directory (its certificates). It logs its keys (-K) for comparison.
  void start_supplicant(std::string network) {
    const std::string d = server.dir.path;
    for (size_t at; (at = network.find("@D@")) != std::string::npos;)
      network.replace(at, 3, d);
    write_file(d + "/wpa.conf", "ctrl_interface=" + ctrl_dir() + "\nap_scan=0\neapol_version=2\nnetwork={\n" +
                                    "  key_mgmt=IEEE8021X\n  eapol_flags=0\n" + network + "}\n");
    supp_log = d + "/wpa.log";
    int out = open(supp_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    supplicant = spawn_with("/usr/sbin/ip",
                            {"netns", "exec", ns_supp, kWpaSupplicant, "-D", "wired", "-i", if_supp, "-c",
                             d + "/wpa.conf", "-dd", "-K"},
                            environment(""), -1, out, out);
    close(out);
  }

  void stop_supplicant() {
    if (supplicant > 0)
      end_process(supplicant, 3000);
    supplicant = -1;
  }

  std::string cli(const std::string &command) {
    return capture("ip netns exec " + ns_supp + " " + kWpaCli + " -p " + ctrl_dir() + " -i " + if_supp + " " +
                   command + " 2>&1");
  }

  // A field of wpa_cli status.
  std::string status(const std::string &field) {
    std::string s = cli("status");
    std::smatch m;
    if (std::regex_search(s, m, std::regex("(^|\n)" + field + "=([^\n]*)")))
      return m[2];
    return "";
  }

 private:
  std::string tag_;
};

}  // namespace radius_test
