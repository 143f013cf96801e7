// Bounded string copies and the text forms of sizes, bytes, socket
// addresses, IP protocols and MAC addresses.
#pragma once

#include <sys/socket.h>

#include "basetypes.h"

// Copy at most size - 1 characters and terminate; returns strlen(source).
size_t strlcpy(char *buffer, const char *source, u32 size);
// Append with the same truncation; returns the length it tried to create.
size_t strlcat(char *buffer, const char *source, u32 size);
// Pointer just after the last "/", or the path itself.
const char *path_basename(const char *path);
