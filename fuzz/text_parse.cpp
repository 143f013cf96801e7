// The text parsers and formatters of the common library (sizes, MAC
// addresses, hexadecimal and printable copies, socket addresses, bounded
// copies, the huge page size line of meminfo) and pvn's small text
// functions (log module names, durations, decimal sizes). Every output
// goes to a heap buffer of exactly the size the function is given, and
// must end within it.
//
// Input: a selector byte, then the function's arguments (numbers
// big-endian, buffer sizes one byte, texts up to the end).
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/common/input.h"
#include "fuzz/common/report.h"
#include "process.h"
#include "text.h"
#include "utility/format.h"

namespace {

// A NUL-terminated copy of the rest of the input (cut at a NUL byte).
std::string text_of(pvfuzz::Input &in) {
  // The text functions stop at a NUL, so whatever the input holds behind its first one is dropped.
  std::span<const u8> rest = in.rest();
  std::string s(rest.begin(), rest.end());
  // c_str() ends at the first NUL, which makes s.size() equal to strlen(). The cases below rely on
  // that when they compare pointers and lengths with s.size().
  s.resize(strlen(s.c_str()));
  return s;
}

// Output of a formatter into a buffer of size bytes: ends within it.
void check_terminated(const std::vector<char> &buffer, const char *what) {
  // A buffer of size 0 has no room for a terminator and passes. The callers' vectors start out
  // zeroed, so this fails when a formatter has filled every byte with something other than NUL.
  if (!buffer.empty() && !memchr(buffer.data(), '\0', buffer.size()))
    pvfuzz::fail("%s left its buffer of %zu bytes unterminated", what, buffer.size());
}

// Opened by the first input that selects case 11 and kept for the life of the process; each later
// use replaces the contents.
int meminfo_fd = -1;

}  // namespace

// The selector is taken modulo 16, so 0x10 runs the same case as 0, and remainder 15 falls to the
// default case.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  pvfuzz::Input in(data, size);
  u8 selector = in.u8v();
  switch (selector % 16) {
    case 0: {
      std::string s = text_of(in);
      const char *end = nullptr;
      (void)size_parse(s.c_str(), &end);
      // end may equal the position of the terminating NUL, which means that the whole text was
      // consumed.
      if (end < s.c_str() || end > s.c_str() + s.size())
        pvfuzz::fail("size_parse ended outside its text");
      break;
    }
    case 1: {
      std::string s = text_of(in);
      std::vector<char> copy(s.begin(), s.end() + 1);
      u8 mac[6];
      (void)mac_parse(mac, copy.data());
      break;
    }
    case 2: {
      // Declarators are initialised from left to right, so the flags byte comes before the size
      // byte in the input.
      u8 flags = in.u8v(), n = in.u8v();
      std::span<const u8> bytes = in.rest();
      std::vector<u8> src(bytes.begin(), bytes.end());
      // n runs from 0 to 255. With 0 the vector is empty and data() may be null, so the formatter
      // has to cope with a size of 0.
      std::vector<char> buffer(n);
      hex_format(src.data(), static_cast<u32>(src.size()), flags, buffer.data(), n);
      check_terminated(buffer, "hex_format");
      break;
    }
    case 3: {
      u64 value = static_cast<u64>(in.u32v()) << 32 | in.u32v();
      u8 flags = in.u8v(), n = in.u8v();
      std::vector<char> buffer(n);
      size_format_binary(value, flags, buffer.data(), n);
      check_terminated(buffer, "size_format_binary");
      // A second zeroed buffer, so that the decimal form is not written over the binary one.
      std::vector<char> decimal(n);
      size_format_decimal(value, flags, decimal.data(), n);
      check_terminated(decimal, "size_format_decimal");
      break;
    }
    case 4: {
      u8 flags = in.u8v(), n = in.u8v();
      struct sockaddr_storage ss = {};
      std::span<const u8> bytes = in.rest();
      // The copy is cut at the size of the storage, and a short input leaves the rest zero. The
      // address family comes from the input too, so it can be one that the formatter does not
      // know.
      memcpy(&ss, bytes.data(), std::min(bytes.size(), sizeof ss));
      std::vector<char> buffer(n);
      (void)sockaddr_len(reinterpret_cast<const struct sockaddr *>(&ss));
      sockaddr_format(reinterpret_cast<const struct sockaddr *>(&ss), flags, buffer.data(), n);
      check_terminated(buffer, "sockaddr_format");
      break;
    }
    case 5: {
      char replacement = static_cast<char>(in.u8v());
      std::span<const u8> bytes = in.rest();
      std::vector<u8> src(bytes.begin(), bytes.end());
      // printable_copy is given no buffer size; the allocation is the bound, with one byte for
      // each input byte and one for the NUL.
      std::vector<char> buffer(src.size() + 1);
      printable_copy(src.data(), static_cast<u32>(src.size()), replacement, buffer.data());
      if (buffer.back() != '\0')
        pvfuzz::fail("printable_copy left its copy unterminated");
      break;
    }
    case 6: {
      u8 n = in.u8v();
      u8 split = in.u8v();
      std::string s = text_of(in);
      // A split beyond the text gives an empty second part, as first is then the whole text.
      std::string first = s.substr(0, std::min<size_t>(split, s.size())), second = s.substr(first.size());
      std::vector<char> buffer(n);
      size_t got = strlcpy(buffer.data(), first.c_str(), n);
      // strlcpy returns the length of its source however little it copied, even for n = 0.
      if (got != first.size())
        pvfuzz::fail("strlcpy returned %zu for a text of %zu", got, first.size());
      check_terminated(buffer, "strlcpy");
      // With n = 0 there is no terminated string in the buffer for strlen to measure.
      if (n > 0) {
        size_t before = strlen(buffer.data());
        got = strlcat(buffer.data(), second.c_str(), n);
        // strlcat returns the length it tried to make. With "abcdef", a split of 2 and n = 4,
        // before is 2 and the result 2 + 4 = 6, while the buffer holds "abc".
        if (got != before + second.size())
          pvfuzz::fail("strlcat returned %zu for %zu + %zu", got, before, second.size());
        check_terminated(buffer, "strlcat");
      }
      break;
    }
    case 7: {
      u8 pivot = in.u8v();
      std::string s = text_of(in);
      // The pivot may be anything from 0 to the length; both ends leave the text as it was.
      u32 p = s.empty() ? 0 : pivot % (s.size() + 1);
      std::vector<char> buffer(s.begin(), s.end() + 1);
      strswap(buffer.data(), p);
      if (std::string(buffer.data()) != s.substr(p) + s.substr(0, p))
        pvfuzz::fail("strswap at %u is not a rotation", p);
      break;
    }
    case 8: {
      std::string s = text_of(in);
      const char *base = path_basename(s.c_str());
      // A result at the terminating NUL is allowed: an empty name still lies within the path.
      if (base < s.c_str() || base > s.c_str() + s.size())
        pvfuzz::fail("path_basename points outside its path");
      break;
    }
    case 9: {
      std::span<const u8> a = in.bytes(6), m = in.bytes(6), o = in.bytes(6);
      u8 address[6] = {}, mask[6] = {}, other[6] = {};
      // The copies use the spans' own sizes over zeroed arrays, so an input that runs out leaves
      // zero bytes.
      memcpy(address, a.data(), a.size());
      memcpy(mask, m.data(), m.size());
      memcpy(other, o.data(), o.size());
      mac_mask_merge(address, mask, other);
      // The merge changes address in place. Only the bits set in the mask are compared; the others
      // are not checked here.
      for (int i = 0; i < 6; i++)
        if ((address[i] & mask[i]) != (other[i] & mask[i]))
          pvfuzz::fail("mac_mask_merge: the merged pair does not match the other address");
      break;
    }
    case 10: {
      // One byte covers every argument value. strlen reads each returned string to its end, so a
      // bad pointer shows as a crash.
      u8 v = in.u8v();
      (void)strlen(ipproto_name(v));
      (void)strlen(u8_tostr(v));
      break;
    }
    case 11: {
      // The huge page size line, from a file of the input's text.
      if (meminfo_fd < 0)
        meminfo_fd = memfd_create("meminfo", MFD_CLOEXEC);
      // The descriptor stays negative, so the next input that comes here tries again.
      if (meminfo_fd < 0)
        break;
      std::span<const u8> bytes = in.rest();
      // Without the truncation, a shorter text would leave the tail of the previous input behind
      // it. An empty input writes nothing and still gets parsed, as an empty file.
      if (ftruncate(meminfo_fd, 0) < 0 || pwrite(meminfo_fd, bytes.data(), bytes.size(), 0) < 0)
        break;
      char path[64];
      // The reader takes a path, and the memfd has no name in the file system, so it is reached
      // through its /proc entry.
      snprintf(path, sizeof path, "/proc/self/fd/%d", meminfo_fd);
      ssize_t huge = hugepage_size_read(path);
      // -1 is the accepted answer for a text without a usable size; otherwise the size must be
      // positive.
      if (huge == 0 || huge < -1)
        pvfuzz::fail("hugepage_size_read gave %zd", huge);
      break;
    }
    case 12: {
      std::string s = text_of(in);
      u32 mask = log_module_mask(s.c_str());
      // Clearing the lowest set bit leaves something only if there were two or more: 6 & 5 is 4,
      // while 4 & 3 is 0. A mask of 0 passes too.
      if (mask & (mask - 1))
        pvfuzz::fail("log_module_mask gave several bits for one name");
      break;
    }
    case 13: {
      u32 mask = in.u32v();
      char separator = static_cast<char>(in.u8v());
      u8 n = in.u8v();
      std::vector<char> buffer(n);
      log_module_names(mask, separator, buffer.data(), n);
      check_terminated(buffer, "log_module_names");
      break;
    }
    case 14: {
      u32 seconds = in.u32v();
      // The width is independent of the buffer size and may be larger than it.
      u8 width = in.u8v(), n = in.u8v();
      std::vector<char> buffer(n);
      duration_format(seconds, width, buffer.data(), n);
      check_terminated(buffer, "duration_format");
      break;
    }
    default: {
      // As case 2, but with the flag fixed, so there is no flags byte before the size.
      u8 n = in.u8v();
      std::span<const u8> bytes = in.rest();
      std::vector<char> buffer(n);
      std::vector<u8> src(bytes.begin(), bytes.end());
      hex_format(src.data(), static_cast<u32>(src.size()), HEX_FORMAT_NOSPACE, buffer.data(), n);
      check_terminated(buffer, "hex_format");
      break;
    }
  }
  return 0;
}
