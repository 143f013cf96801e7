/*
 * Points file descriptor 1 itself at a temporary file while a callback runs, so writes that bypass
 * stdio are caught too.
 */
#include "stdout_capture.h"

#include <unistd.h>

#include <cstdio>
#include <sstream>

std::string printed(const std::function<void()> &print) {
  fflush(stdout);
  FILE *file = tmpfile();
  if (!file)
    return "<no tmpfile>";
  int saved = dup(STDOUT_FILENO);
  dup2(fileno(file), STDOUT_FILENO);
  print();
  // Flushed before the descriptor is restored, or the buffered text would go to the real output.
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string out;
  rewind(file);
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, file)) > 0)
    out.append(chunk, n);
  fclose(file);
  return out;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}
