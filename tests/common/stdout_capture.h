// What a piece of code writes to standard output, for tests of printers.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Run print with standard output sent to a temporary file; what it wrote
// ("<no tmpfile>" when no temporary file could be made).
std::string printed(const std::function<void()> &print);

// The lines of text, without their newlines.
std::vector<std::string> lines_of(const std::string &text);
