/*
 * Runs shell commands for their exit status or their output, and polls ip and tc to learn when a
 * link can carry frames.
 */
#include "shell.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int sh(const std::string &cmd) {
  int rc = system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string capture(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p)
    return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

bool wait_link_ready(const std::string &ifname, int timeout_ms) {
  const std::string link = "ip -o link show dev '" + ifname + "' 2>/dev/null";
  const std::string qdisc = "tc qdisc show dev '" + ifname + "' 2>/dev/null";
  for (int waited = 0;; waited += 10) {
    const std::string l = capture(link);
    // The comma keeps LOWER_UP from passing as the administrative flag: in
    // "<BROADCAST,UP,LOWER_UP>" the text ",UP" matches just the middle entry.
    if (l.find("LOWER_UP") != std::string::npos && l.find(",UP") != std::string::npos) {
      const std::string q = capture(qdisc);
      if (!q.empty() && q.find("qdisc noop") == std::string::npos)
        return true;
    }
    // Checked after the probe, so a timeout of 0 still looks once.
    if (waited >= timeout_ms)
      return false;
    usleep(10000);
  }
}
