// The reader of the kernel's socket table, ipcsock_table_scan. The input is
// the text of /proc/net/unix, where any local user chooses the names (with
// spaces, newlines and any other bytes in them); it is written to a memory
// file that is scanned twice through one descriptor, as a table kept open
// is scanned. Checks: both scans report
// the same paths; each path is the end of a line of the input, after a
// space; there are no more paths than lines after the header; and a name
// made of the input's first bytes, once listed in a table of its own, is
// found there exactly when its listing holds no newline.
#include <sys/mman.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/report.h"
#include "ipc/ipcsock.h"

namespace {

void collect(void *arg, const char *path) { static_cast<std::vector<std::string> *>(arg)->push_back(path); }

// The paths of a table given as text.
bool scan(const std::string &text, std::vector<std::string> *first, std::vector<std::string> *second) {
  int fd = memfd_create("socket-table", MFD_CLOEXEC);
  if (fd < 0)
    pvfuzz::fail("memfd_create: %s", strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0)
      pvfuzz::fail("write: %s", strerror(errno));
    done += static_cast<size_t>(n);
  }
  bool ok = ipcsock_table_scan(fd, collect, first) == 0 && (!second || ipcsock_table_scan(fd, collect, second) == 0);
  close(fd);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  std::vector<std::string> first, second;
  if (!scan(text, &first, &second))
    pvfuzz::fail("a table in a memory file could not be read");
  if (first != second)
    pvfuzz::fail("two scans of one table differ: %zu and %zu paths", first.size(), second.size());
  size_t lines = 0;
  for (char c : text)
    lines += c == '\n';
  if (first.size() + 1 > lines && !first.empty())
    pvfuzz::fail("%zu paths from %zu lines", first.size(), lines);
  for (const std::string &path : first) {
    std::string line_end = " " + path + "\n";
    std::string nul_end = " " + path + std::string(1, '\0');
    if (text.find(line_end) == std::string::npos && text.find(nul_end) == std::string::npos)
      pvfuzz::fail("path \"%s\" does not end a line of the input", path.c_str());
  }

  // A name of the input's first bytes, abstract when the first is NUL.
  struct sockaddr_un name = {};
  name.sun_family = AF_UNIX;
  size_t length = size < sizeof name.sun_path ? size : sizeof name.sun_path;
  memcpy(name.sun_path, data, length);
  char listing[IPCSOCK_LISTING_SIZE];
  size_t listed = ipcsock_name_listing(&name, static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + length),
                                       listing);
  if (listed >= IPCSOCK_LISTING_SIZE || listing[listed] != '\0' || strlen(listing) != listed)
    pvfuzz::fail("a listing of %zu bytes is not a string of that length", listed);
  if (listed == 0)
    return 0;
  std::string table = "Num       RefCount Protocol Flags    Type St Inode Path\n0000000000000000: 00000002 00000000 "
                      "00010000 0002 01 12345 " +
                      std::string(listing) + "\n";
  std::vector<std::string> found;
  if (!scan(table, &found, nullptr))
    pvfuzz::fail("a table of one socket could not be read");
  bool has_newline = strchr(listing, '\n') != nullptr;
  bool seen = false;
  for (const std::string &path : found)
    seen |= path == listing;
  if (seen == has_newline)
    pvfuzz::fail("the listing \"%s\" was %s", listing, seen ? "found across lines" : "not found");
  return 0;
}
