/*
 * Converts the ZX81's five-byte floating-point numbers to doubles.
 */
#include "zx81/zx81.h"

#include <cmath>

namespace zx81 {

double NumberValue(const uint8_t* bytes) {
  if (bytes[0] == 0) return 0.0;
  const uint32_t mantissa = (static_cast<uint32_t>(bytes[1]) << 24) | (static_cast<uint32_t>(bytes[2]) << 16) |
                            (static_cast<uint32_t>(bytes[3]) << 8) | bytes[4];
  // The implied 1 takes the sign bit's place, giving 0.5 up to below 1: bytes 129, 0, 0, 0, 0 make
  // 0.5 x 2 = 1.
  const double magnitude = static_cast<double>(mantissa | 0x80000000u) / 4294967296.0;
  const double value = magnitude * std::exp2(static_cast<int>(bytes[0]) - 128);
  return (mantissa & 0x80000000u) != 0 ? -value : value;
}

}  // namespace zx81
