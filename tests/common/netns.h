// A network namespace per test: made with `ip netns add` in SetUp (root
// only, skipped otherwise), removed in TearDown. in_ns runs a body in a
// forked child that entered it with setns; the child's gtest failures print
// as usual and its exit status reports them to the parent.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "shell.h"

// Run fn in a forked child that entered namespace name and wait for it, at
// most timeout_ms; the child's gtest failures, its not ending or its not
// entering the namespace fail the calling test.
void run_in_netns(const std::string &name, const std::function<void()> &fn, int timeout_ms = 120000);

class NetnsTest : public ::testing::Test {
 protected:
  // prefix starts the namespace's name, which goes on with the process id
  // and the test's name.
  explicit NetnsTest(const char *prefix) : prefix_(prefix) {}
  void SetUp() override;
  void TearDown() override;

  // Run fn in a child inside the namespace and wait (bounded) for it.
  void in_ns(const std::function<void()> &fn);

  std::string name_;
  bool made_ = false;

 private:
  std::string prefix_;
};

// Run a command (inside the namespace when the caller is in it) and require
// success.
#define RUN(cmd) ASSERT_EQ(sh(cmd), 0) << (cmd)
