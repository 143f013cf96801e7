// Shell commands run by tests as independent references (ip, ethtool, ...).
#pragma once

#include <string>

// Run a shell command with its output sent to /dev/null; its exit status,
// or -1 when it did not exit normally.
int sh(const std::string &cmd);

// Standard output of a shell command, without the final newlines.
std::string capture(const std::string &cmd);

// Wait, at most timeout_ms, until interface ifname (in the caller's
// namespace) can carry frames: up with carrier and its queueing discipline
// attached. The kernel attaches it from a deferred link event after the
// carrier comes, and until then drops what is sent, so a frame sent right
// after `ip link set up` may be lost on a loaded machine. True when ready.
bool wait_link_ready(const std::string &ifname, int timeout_ms = 5000);
