// Forged and stray replies built with scapy against the NAS owner: without
// or with a wrong Message-Authenticator, with a wrong Response
// Authenticator, a wrong identifier or from another source, duplicates, and
// a reply after the request timed out. Each is dropped and counted, and the
// session sees only the one valid Access-Accept. The same server checks
// that every Access-Request carries a valid Message-Authenticator and that
// retransmissions keep their identifier and authenticator.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "radius_harness.h"

using namespace radius_test;

namespace {

const u8 sta1[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const u8 sta2[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

bool have_scapy() {
  if (access(kPython, X_OK) != 0)
    return false;
  return run_program(kPython, {"-c", "import scapy.layers.radius"}, "").status == 0;
}

TEST(radius_forged, RepliesThatMustBeDroppedAreCounted) {
  if (!have_scapy())
    GTEST_FAIL() << "scapy is not available to " << kPython << " (apt-get install python3-scapy)";
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_t pid = spawn_with(kPython, {std::string(PV_SOURCE_DIR) + "/tests/aaa/forged_replies.py"}, environment(""), -1,
                         out[1], -1);
  close(out[1]);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  std::string said;
  auto read_more = [&] {
    char chunk[1024];
    ssize_t n;
    while ((n = read(out[0], chunk, sizeof chunk)) > 0)
      said.append(chunk, static_cast<size_t>(n));
  };
  ASSERT_TRUE(wait_until(
      [&] {
        read_more();
        return said.find('\n') != std::string::npos;
      },
      10000))
      << said;
  u16 port = static_cast<u16>(std::stoi(said.substr(0, said.find('\n'))));

  nas_owner nas(port, port);
  struct radius_db_entry *e = radius_owner_station_new(nas.owner, sta1);
  ASSERT_NE(e, nullptr);
  // While the forged replies arrive the session waits for its answer.
  u8 state_while_forged = 0;
  int authorized_while_forged = -1;
  ASSERT_TRUE(nas.run(
      [&] {
        const auto &c = nas.stats();
        if (c.bad_message_authenticator + c.bad_authenticator + c.unknown_id + c.unknown_source == 5 &&
            authorized_while_forged < 0) {
          state_while_forged = e->state;
          authorized_while_forged = nas.authorized;
        }
        read_more();
        return said.find("accounting duplicate sent") != std::string::npos && nas.stats().late >= 3;
      },
      10000))
      << said << nas.counts();
  EXPECT_EQ(state_while_forged, RADIUS_AUTHORIZING);
  EXPECT_EQ(authorized_while_forged, 0);
  EXPECT_EQ(e->state, RADIUS_IDLE);
  EXPECT_EQ(e->authz.session_timeout, 600u);
  EXPECT_EQ(e->authz.rule_count, 2u) << "one rule per attribute";

  // The second station's server stays silent until the request timed out.
  struct radius_db_entry *f = radius_owner_station_new(nas.owner, sta2);
  int status = 0;
  ASSERT_TRUE(nas.run(
      [&] {
        read_more();
        return waitpid(pid, &status, WNOHANG) == pid;
      },
      15000))
      << said;
  nas.run([&] { return nas.stats().late >= 4; }, 1000);
  read_more();
  close(out[0]);
  printf("%s", said.c_str());
  printf("%s\n", nas.counts().c_str());

  const auto &c = nas.stats();
  EXPECT_EQ(c.bad_message_authenticator, 2u);
  EXPECT_EQ(c.bad_authenticator, 1u);
  EXPECT_EQ(c.unknown_id, 1u);
  EXPECT_EQ(c.unknown_source, 1u);
  EXPECT_EQ(c.late, 4u) << "two duplicate Access-Accepts, one duplicate Accounting-Response, one late reply";
  EXPECT_EQ(c.timeouts, 1u);
  EXPECT_EQ(c.replies, 2u) << "the Access-Accept and the Accounting-Response";
  EXPECT_EQ(nas.authorized, 1);
  EXPECT_EQ(f->state, RADIUS_INITIALIZE);
  EXPECT_EQ(nas.deauthorized, 1);
  EXPECT_EQ(said.find("invalid"), std::string::npos) << "every Access-Request is signed";
  EXPECT_NE(said.find("retransmission same identifier and authenticator True"), std::string::npos);
  EXPECT_NE(said.find("retransmission 2 same identifier and authenticator True"), std::string::npos);
  EXPECT_NE(said.find("late reply sent"), std::string::npos);
  radius_owner_station_gone(nas.owner, f, RADIUS_TERM_USER_REQUEST, 3);
  radius_owner_station_gone(nas.owner, e, RADIUS_TERM_USER_REQUEST, 3);
}

}  // namespace
