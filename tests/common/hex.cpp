/*
 * Turns hex text into bytes and back, and draws test bytes from a caller's generator.
 */
#include "hex.h"

#include <cstdio>

std::vector<u8> unhex(const std::string &text) {
  std::vector<u8> out;
  // A last lone character is ignored: "0a f" gives only 0x0a.
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      i++;
      continue;
    }
    out.push_back(static_cast<u8>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::string hex(const u8 *bytes, size_t length) {
  std::string out;
  // Two digits and snprintf's NUL.
  char b[3];
  for (size_t i = 0; i < length; i++) {
    snprintf(b, sizeof(b), "%02x", bytes[i]);
    out += b;
  }
  return out;
}

std::vector<u8> random_bytes(std::mt19937 &rng, size_t length) {
  std::vector<u8> out(length);
  // One draw per byte, so equal seeds repeat the bytes.
  for (auto &b : out)
    b = static_cast<u8>(rng());
  return out;
}
