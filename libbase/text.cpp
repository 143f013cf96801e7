#include "text.h"

#include <cstring>

size_t strlcpy(char *buffer, const char *source, u32 size) {
  size_t len = strlen(source);
  if (size) {
    size_t n = len < size - 1 ? len : size - 1;
    memcpy(buffer, source, n);
    buffer[n] = '\0';
  }
  return len;
}

size_t strlcat(char *buffer, const char *source, u32 size) {
  size_t have = strnlen(buffer, size);
  if (have == size)
    return have + strlen(source);
  return have + strlcpy(buffer + have, source, static_cast<u32>(size - have));
}

const char *path_basename(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}
