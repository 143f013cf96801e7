// portvaned forwarding through AF_XDP, with a kernel VXLAN peer over a
// veth. A default peer leaves the outer UDP checksum of every datagram to
// its veth's transmit offload, which nothing completes before the AF_XDP
// socket: the daemon drops each one and says so at the default log level,
// in one line for a burst, naming the cause and what the peer must change.
// A peer whose veth sends complete checksums is delivered and logs nothing.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/common/run_program.h"
#include "tests/common/shell.h"

namespace {

const std::string kDaemon = PV_BINARY_DIR "/daemon/portvaned";
const std::string kPvn = PV_BINARY_DIR "/utility/pvn";
const char kCause[] = "with an incomplete checksum";

std::string read_file(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    n++;
  return n;
}

// The datagrams that the incomplete-checksum lines of a log report, summed.
long reported(const std::string &log) {
  static const std::string lead = "Dropped ";
  long sum = 0;
  for (size_t at = log.find(kCause); at != std::string::npos; at = log.find(kCause, at + 1)) {
    size_t start = log.rfind(lead, at);
    if (start != std::string::npos)
      sum += std::atol(log.c_str() + start + lead.size());
  }
  return sum;
}

class XskChecksum : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for AF_XDP and namespaces";
    ASSERT_EQ(sh("command -v ethtool"), 0) << "needs ethtool";
    const std::string tag = std::to_string(getpid());
    m_ = "pvxc-m-" + tag;
    a_ = "pvxc-a-" + tag;
    ASSERT_FALSE(dir_.path.empty());
    log_ = dir_.path + "/daemon.log";
    made_ = true;
    const std::string links =
        "ip netns add " + m_ + " && ip netns add " + a_ + " && ip -n " + a_ + " link add va type veth peer name toa netns " +
        m_ + " && ip -n " + m_ + " addr add 10.230.1.254/24 dev toa && ip -n " + m_ + " link set toa up && ip -n " + a_ +
        " addr add 10.230.1.1/24 dev va && ip -n " + a_ + " link set va up";
    ASSERT_EQ(sh(links), 0) << links;
  }
  void TearDown() override {
    if (pid_ > 0)
      end_process(pid_, 10000);
    if (made_) {
      sh("ip netns del " + m_);
      sh("ip netns del " + a_);
    }
  }

  std::string pvn(const std::string &args) const {
    return capture("ip netns exec " + m_ + " env RUNDIR=" + dir_.path + " " + kPvn + " " + args + " 2>&1");
  }
  // portvaned in M at the default log level, forwarding through AF_XDP,
  // with a UDP/IP device and a VXLAN socket on toa; the device's name.
  void start(std::string *dev) {
    const int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(log, 0);
    const std::string ns = "/run/netns/" + m_;
    pid_ = spawn_with(kDaemon, {"--memory-size=16M", "--ring-size=256", "--xdp-flows=0", "--disable-fabric"},
                      environment(dir_.path), -1, log, log, [&] {
                        int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
                        if (fd < 0 || setns(fd, CLONE_NEWNET) < 0)
                          _exit(125);
                      });
    close(log);
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(wait_until([&] { return sh("ls " + dir_.path + "/portvanesock.*") == 0; }, 10000)) << read_file(log_);
    *dev = pvn("add dev toa encap udpip");
    ASSERT_EQ(dev->rfind("dev", 0), 0u) << *dev << read_file(log_);
    ASSERT_EQ(pvn("add sock 10.230.1.254:4789 proto vxlan toa"), "10.230.1.254:4789") << read_file(log_);
    ASSERT_NE(pvn("show sock xsk toa").find("Type: XDP"), std::string::npos)
        << "the daemon does not forward through AF_XDP here: " << read_file(log_);
  }
  // The kernel VXLAN peer in A, and pings through it: with a static
  // neighbour for the far address, each is one VXLAN datagram at once.
  void peer(const std::string &settings) {
    const std::string in_a = "ip netns exec " + a_ + " ";
    const std::string cmd = (settings.empty() ? "" : in_a + settings + " && ") + "ip -n " + a_ +
                            " link add vx address 02:00:5e:aa:00:01 type vxlan id 4100 local 10.230.1.1 remote "
                            "10.230.1.254 dstport 4789 && ip -n " +
                            a_ + " addr add 10.231.0.1/24 dev vx && ip -n " + a_ + " link set vx up && ip -n " + a_ +
                            " neigh add 10.231.0.2 lladdr 02:00:5e:bb:00:02 dev vx";
    ASSERT_EQ(sh(cmd), 0) << cmd;
  }
  void burst(int count) const {
    sh("ip netns exec " + a_ + " ping -c " + std::to_string(count) + " -i 0.05 -W 1 10.231.0.2");
  }
  // A counter of pvn show DEV inet (the first, IPv4, record).
  long counter(const std::string &dev, const std::string &label) const {
    const std::string out = pvn("show " + dev + " inet");
    size_t at = out.find(label + ": ");
    return at == std::string::npos ? -1 : std::atol(out.c_str() + at + label.size() + 2);
  }

  TempDir dir_{"/tmp/pvxc-XXXXXX"};
  std::string m_, a_, log_;
  bool made_ = false;
  int pid_ = -1;
};

TEST_F(XskChecksum, IncompleteChecksumsOfADefaultPeerAreLoggedOnceABurst) {
  std::string dev;
  ASSERT_NO_FATAL_FAILURE(start(&dev));
  ASSERT_NO_FATAL_FAILURE(peer(""));
  const auto first = std::chrono::steady_clock::now();
  burst(4);
  ASSERT_TRUE(wait_until([&] { return counter(dev, "In Errors") >= 4; }, 10000)) << pvn("show " + dev + " inet");
  ASSERT_TRUE(wait_until([&] { return read_file(log_).find(kCause) != std::string::npos; }, 5000)) << read_file(log_);
  burst(4);
  ASSERT_TRUE(wait_until([&] { return counter(dev, "In Errors") >= 8; }, 10000)) << pvn("show " + dev + " inet");
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();

  const std::string log = read_file(log_);
  const size_t line = log.find(kCause);
  const std::string text = log.substr(log.rfind('\n', line) + 1, log.find('\n', line) - log.rfind('\n', line) - 1);
  EXPECT_NE(text.find("toa: Dropped 1 UDP datagram(s) from 10.230.1.1 received through AF_XDP"), std::string::npos)
      << text;
  EXPECT_NE(text.find("transmit checksum offload"), std::string::npos) << text;
  EXPECT_NE(text.find("ethtool -K IFACE tx off"), std::string::npos) << "what the peer must change: " << text;
  // One line a while, however many datagrams follow it.
  if (elapsed < 10)
    EXPECT_EQ(count_of(log, kCause), 1u) << log;
  else
    EXPECT_LE(count_of(log, kCause), 2u) << log;
  EXPECT_EQ(counter(dev, "In Delivers"), 0);

  // The end of the burst: what was dropped after the last line is written
  // once the period is up, without another datagram to bring it out, so
  // that the lines account for every drop.
  ASSERT_TRUE(wait_until([&] { return reported(read_file(log_)) == counter(dev, "In Errors"); }, 15000))
      << "dropped " << counter(dev, "In Errors") << ", reported " << reported(read_file(log_)) << "\n"
      << read_file(log_);
  EXPECT_LE(count_of(read_file(log_), kCause), 3u) << read_file(log_);
}

TEST_F(XskChecksum, APeerSendingCompleteChecksumsIsDeliveredWithoutALine) {
  std::string dev;
  ASSERT_NO_FATAL_FAILURE(start(&dev));
  ASSERT_NO_FATAL_FAILURE(peer("ethtool -K va tx off"));
  burst(4);
  ASSERT_TRUE(wait_until([&] { return counter(dev, "In Delivers") >= 4; }, 10000)) << pvn("show " + dev + " inet");
  EXPECT_EQ(counter(dev, "In Errors"), 0);
  EXPECT_EQ(read_file(log_).find(kCause), std::string::npos) << read_file(log_);
}

}  // namespace
