// Shell commands run by tests as independent references (ip, ethtool, ...).
#pragma once

#include <string>

// Run a shell command with its output sent to /dev/null; its exit status,
// or -1 when it did not exit normally.
int sh(const std::string &cmd);

// Standard output of a shell command, without the final newlines.
std::string capture(const std::string &cmd);
