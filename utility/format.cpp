/*
 * Builds the text that pvn prints from numbers and records. The text builders share one piecewise
 * writer that cuts at the end of the buffer but goes on counting, so a text can be measured
 * without fitting. A duration is split into units, then the units that fit the width are chosen,
 * then they are rendered; the choice measures trial texts with the same function that writes the
 * result. The counter printers go straight to standard output. The map functions pass their
 * arguments on to the kprog calls and add clearing of the record and cleanup of the descriptor.
 */
#include "utility/format.h"

#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "text.h"

// ---- Log modules ----

u32 log_module_mask(const char *name) {
  // Bit i belongs to entry i of log_modules, so reordering that table changes the meaning of
  // masks. The match is exact: "libbase" is entry 7 and gives 128, "LibBase" gives 0.
  for (u32 i = 0; i < MOD_COUNT; ++i)
    if (strcmp(log_modules[i], name) == 0)
      return 1u << i;
  // 0 can mean failure because a known module has exactly one bit set.
  return 0;
}

namespace {

// A text written in pieces as by snprintf: each piece gets the room that is
// left and the length adds up as if nothing was cut.
struct text_out {
  char *buffer;
  size_t size;
  size_t length;
};

__attribute__((format(printf, 2, 3))) void put(text_out &out, const char *format, ...) {
  // length may grow past size, so an unguarded subtraction would wrap to a huge room. With room 0
  // vsnprintf accepts a null buffer and only measures.
  const size_t room = out.length < out.size ? out.size - out.length : 0;
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(room ? out.buffer + out.length : nullptr, room, format, args);
  va_end(args);
  // A negative result is an output error and adds nothing to the length.
  if (n > 0)
    out.length += static_cast<size_t>(n);
}

}  // namespace

size_t log_module_names(u32 mask, char separator, char *buffer, size_t size) {
  text_out out = {buffer, size, 0};
  // Needed for an empty mask, where put never runs and nothing else would terminate the buffer.
  if (size)
    buffer[0] = '\0';
  for (u32 i = 0; i < MOD_COUNT; ++i)
    if (mask & (1u << i))
      put(out, "%s%c", log_modules[i], separator);
  // Only the returned length leaves out the last separator; the buffer keeps it if there was room.
  // Mask 5 with a comma writes "portvaned,pilotd," and returns 16.
  return out.length ? out.length - 1 : 0;
}

// ---- Durations ----

namespace {

struct duration_unit {
  const char *name;
  u32 factor;   // units of this kind in one of the next
  u32 seconds;  // seconds in one of this kind
};

// seconds is the product of the factors of all lower units: a week is 7 * 86400 = 604800. A year
// here is 52 weeks, or 364 days.
constexpr duration_unit duration_units[] = {
    {"second", 60, 1},      {"minute", 60, 60},         {"hour", 24, 3600},
    {"day", 7, 86400},      {"week", 52, 604800},       {"year", 99, 31449600},
};
constexpr int DURATION_UNITS = static_cast<int>(ARRAY_SIZE(duration_units));

// The value of every unit; the index of the highest one that is not zero.
int duration_split(u64 seconds, u32 values[DURATION_UNITS]) {
  int highest = 0;
  for (int i = 0; i < DURATION_UNITS; ++i) {
    // Each step takes one unit off and carries the rest up: 3661 gives 1 second, 61 gives 1 minute
    // and 1 gives 1 hour, so the index returned is 2.
    values[i] = static_cast<u32>(seconds % duration_units[i].factor);
    seconds /= duration_units[i].factor;
    if (values[i])
      highest = i;
  }
  return highest;
}

// The chosen units (indexes, highest first) as text; the length it takes.
size_t duration_text(const u32 *values, const int *chosen, int count, bool words, char *buffer, size_t size) {
  text_out out = {buffer, size, 0};
  if (size)
    buffer[0] = '\0';
  for (int k = 0; k < count; ++k) {
    const duration_unit &unit = duration_units[chosen[k]];
    const u32 value = values[chosen[k]];
    if (!words) {
      // The first letters s, m, h, d, w and y all differ, so one character is enough to name the
      // unit.
      put(out, "%u%c", value, unit.name[0]);
      continue;
    }
    if (k > 0)
      put(out, "%s", k == count - 1 ? " and " : ", ");
    put(out, "%u %s%s", value, unit.name, value == 1 ? "" : "s");
  }
  return out.length;
}

// Choose from unit top down to unit lowest while the text stays within
// width; zero units between top and the seconds are skipped. Returns the
// count chosen; *stopped tells whether a unit did not fit.
int duration_choose(const u32 *values, int top, int lowest, u32 width, bool words, int *chosen, bool *stopped) {
  // The size of scratch has no influence on the choice, since duration_text returns the uncut
  // length.
  char scratch[128];
  int count = 0;
  *stopped = false;
  for (int i = top; i >= lowest; --i) {
    // Seconds are tried even when they are 0: 3600 at width 20 or more reads "1 hour and 0
    // seconds".
    if (i != top && i != 0 && values[i] == 0)
      continue;
    chosen[count] = i;
    // The top unit is taken without a width test, so count is at least 1 when top is not below
    // lowest; duration_format relies on this for chosen[count - 1].
    if (count > 0 && duration_text(values, chosen, count + 1, words, scratch, sizeof scratch) > width) {
      *stopped = true;
      // Stopping here keeps a lower unit from appearing after a non-zero one was left out.
      break;
    }
    ++count;
  }
  return count;
}

}  // namespace

char *duration_format(u32 seconds, u32 width, char *buffer, size_t size) {
  if (size)
    buffer[0] = '\0';
  // The shortest text, such as "0s", already takes two characters.
  if (width <= 1)
    return buffer;
  const bool words = width >= 18;
  u32 values[DURATION_UNITS];
  int chosen[DURATION_UNITS];
  bool stopped;
  int top = duration_split(seconds, values);
  int count = duration_choose(values, top, 0, width, words, chosen, &stopped);
  const int smallest = chosen[count - 1];
  // Rounding may carry into a higher unit, so the split and the choice are done again. 3599 at
  // width 3 first gives "59m"; adding 30 makes 3629, which splits into 1 hour, 0 minutes and 29
  // seconds and prints "1h".
  if (smallest > 0) {
    // Round once by half of the smallest unit shown.
    top = duration_split(static_cast<u64>(seconds) + duration_units[smallest].seconds / 2, values);
    // The limit smallest drops the remainder below the rounded unit, the 29 seconds of that
    // example.
    count = duration_choose(values, top, smallest, width, words, chosen, &stopped);
  }
  duration_text(values, chosen, count, words, buffer, size);
  return buffer;
}

char *size_format_decimal(u64 value, u32 flags, char *buffer, u32 size) {
  // A u64 ends near 18.4 * 10^18, so with base 1000 no unit above E is needed.
  static constexpr const char *units[7] = {" ", "k", "M", "G", "T", "P", "E"};
  return size_format(value, flags, buffer, size, 1000, units);
}

// ---- Counters ----

void pvn_print_ip_block(const struct tcpip_ip_mib *block) {
  const char *ip;
  if (block->version == 4)
    ip = "IP";
  else if (block->version == 6)
    ip = "IPv6";
  else
    return;
  const struct {
    const char *label;
    const be32 *value;
  } lines[] = {
      {"Input Packets", &block->in_packets},      {"Input Octets", &block->in_octets},
      {"Input Delivers", &block->in_delivers},    {"Input Discards", &block->in_discards},
      {"Header Errors", &block->header_errors},   {"Address Errors", &block->address_errors},
      {"Unknown Protos", &block->unknown_protos}, {"Short Packets", &block->short_packets},
      {"Reasm Failures", &block->reasm_failures}, {"Output Packets", &block->out_packets},
      {"Output Octets", &block->out_octets},      {"Output Delivers", &block->out_delivers},
      {"Output Discards", &block->out_discards},
  };
  for (const auto &line : lines) {
    char label[32];
    // The longest label, "IPv6 Output Discards", has 20 characters, which is also the column
    // width, so the colons stay aligned.
    snprintf(label, sizeof label, "%s %s", ip, line.label);
    printf("%20s: %u\n", label, line.value->get());
  }
}

void pvn_print_tcp_block(const struct tcpip_mib *record) {
  printf("%20s: %u\n", "TCP Input Segments", record->tcp_in_segs.get());
  printf("%20s: %u\n", "TCP Output Segments", record->tcp_out_segs.get());
  printf("%20s: %u\n", "TCP Passive Opens", record->tcp_passive_opens.get());
  printf("%20s: %u\n", "TCP Input Errors", record->tcp_in_errors.get());
}

void pvn_print_tcpip(const struct tcpip_mib *record) {
  pvn_print_ip_block(&record->ip4);
  pvn_print_ip_block(&record->ip6);
  pvn_print_tcp_block(record);
}

void pvn_show_ipstats(const struct inet_stats *stats) {
  // This record codes the IP versions as 1 and 2, unlike the 4 and 6 that pvn_print_ip_block
  // compares with.
  const char *version = stats->version == 1 ? "4" : stats->version == 2 ? "6" : "-";
  printf("%20s: %s\n", "IP Version", version);
  char ifname[IF_NAMESIZE];
  const u32 ifindex = stats->ifindex.get();
  // ifname is read only after if_indextoname succeeded; index 0 or an interface that no longer
  // exists prints "-".
  printf("%20s: %s\n", "Interface", ifindex && if_indextoname(ifindex, ifname) ? ifname : "-");

  auto wide = [](const char *label, const be64 &value) {
    printf("%20s: %llu\n", label, static_cast<unsigned long long>(value.get()));
  };
  auto narrow = [](const char *label, const be32 &value) { printf("%20s: %u\n", label, value.get()); };
  wide("In Receives", stats->in_receives);
  wide("In Octets", stats->in_octets);
  narrow("In Errors", stats->in_errors);
  narrow("In Truncated", stats->in_truncated);
  narrow("In Reasm Reqds", stats->in_reasm_reqds);
  narrow("In Reasm OKs", stats->in_reasm_oks);
  narrow("In Reasm Fails", stats->in_reasm_fails);
  narrow("In Discards", stats->in_discards);
  wide("In Delivers", stats->in_delivers);
  wide("Out Requests", stats->out_requests);
  narrow("Out Discards", stats->out_discards);
  narrow("Out Frag Reqds", stats->out_frag_reqds);
  narrow("Out Frag OKs", stats->out_frag_oks);
  narrow("Out Frag Fails", stats->out_frag_fails);
  narrow("Out Frag Creates", stats->out_frag_creates);
  wide("Out Transmits", stats->out_transmits);
  wide("Out Octets", stats->out_octets);

  const u32 since = stats->discontinuity_time.get();
  // Room for the whole width, so that the text is never cut mid-word.
  char age[64] = "-";
  if (since) {
    // A clock that is still zero has not been read yet; without the update the age would be
    // computed from 0 and wrap around.
    if (clock_now.sec == 0 && clock_now.usec == 0)
      clock_update();
    duration_format(static_cast<u32>(clock_now.sec) - since, 58, age, sizeof age);
  }
  printf("%20s: %s\n", "Discontinuity Time", age);
}

// ---- Pinned kernel maps ----

int pvn_map_info(int fd, struct kprog_map_info *info) {
  // Clearing first makes any field that the call leaves alone read as 0.
  memset(info, 0, sizeof *info);
  return kprog_obj_get_info(fd, info, sizeof *info);
}

int pvn_map_open(const char *path, struct kprog_map_info *info) {
  int fd = kprog_obj_get(path);
  // Without info the descriptor, or the failure, goes straight back. A descriptor that is returned
  // belongs to the caller, who has to close it.
  if (fd < 0 || !info)
    return fd;
  if (pvn_map_info(fd, info) < 0) {
    // close may overwrite errno, so the error of the failed read is carried across it.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int pvn_map_lookup(int fd, const void *key, void *value) { return kprog_map_lookup(fd, key, value); }

int pvn_map_next_key(int fd, const void *key, void *next_key) { return kprog_map_next_key(fd, key, next_key); }
