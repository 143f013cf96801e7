// The Radiotap iterator on arbitrary headers, the caller's length being the
// input's; every field it gives is read whole.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "wlan/radiotap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The input in a buffer of exactly its size.
  std::vector<uint8_t> header(data, data + size);
  struct radiotap_iter it;
  volatile uint32_t sum = 0;
  int rc = radiotap_iter_init(&it, header.empty() ? nullptr : header.data(), header.size());
  for (int n = 0; rc == 0 && n < 100000; n++) {
    if (!it.field || it.field < header.data() || it.field + it.field_size > header.data() + header.size())
      __builtin_trap();
    for (uint32_t i = 0; i < it.field_size; i++)
      sum = sum + it.field[i];
    rc = radiotap_iter_next(&it);
  }
  if (rc == 0 || it.field != nullptr || it.error == 0)
    __builtin_trap();
  return 0;
}
