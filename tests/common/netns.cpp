/*
 * Gives a test its own network namespace and runs test bodies there in a forked child, so the
 * calling process stays in its own namespace. The child reports back through its exit status: 0
 * for success, 1 for gtest failures, 3 when it could not enter.
 */
#include "netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

void NetnsTest::SetUp() {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for network namespaces";
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  name_ = prefix_ + std::to_string(getpid()) + "-" + info->name();
  if (name_.size() > 60)
    name_.resize(60);
  // A namespace left under the same name would make the add fail; having nothing to delete is
  // fine, so the result is ignored.
  sh("ip netns del " + name_);
  ASSERT_EQ(sh("ip netns add " + name_), 0);
  made_ = true;
}

void NetnsTest::TearDown() {
  if (made_)
    sh("ip netns del " + name_);
}

void NetnsTest::in_ns(const std::function<void()> &fn) { run_in_netns(name_, fn); }

void run_in_netns(const std::string &name, const std::function<void()> &fn, int timeout_ms) {
  // Text still buffered at the fork would be copied into the child and printed twice.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) < 0) {
      fprintf(stderr, "cannot enter %s: %s\n", name.c_str(), strerror(errno));
      _exit(3);
    }
    close(fd);
    fn();
    fflush(stdout);
    fflush(stderr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  bool ended = false;
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    usleep(10000);
  }
  if (!ended) {
    kill(pid, SIGKILL);
    // Collects the killed child, so that no zombie stays behind.
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the test body did not end";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the test body failed in namespace " << name;
}
