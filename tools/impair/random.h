// A small random source with the same output everywhere (the standard
// library's distributions differ between implementations).
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>

namespace tape_impair {

class Random {
 public:
  explicit Random(uint64_t seed) {
    for (uint64_t& word : State) word = SplitMix(seed);
  }

  uint64_t Next() {
    const uint64_t result = Rotate(State[1] * 5, 7) * 9;
    const uint64_t shifted = State[1] << 17;
    State[2] ^= State[0];
    State[3] ^= State[1];
    State[1] ^= State[2];
    State[0] ^= State[3];
    State[2] ^= shifted;
    State[3] = Rotate(State[3], 45);
    return result;
  }

  // In [0, 1).
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  double Uniform(double low, double high) { return low + (high - low) * Unit(); }
  double LogUniform(double low, double high) { return low * std::pow(high / low, Unit()); }
  bool Chance(double probability) { return Unit() < probability; }
  double Sign() { return Chance(0.5) ? 1.0 : -1.0; }
  // An integer in [low, high].
  unsigned Between(unsigned low, unsigned high) {
    return low + static_cast<unsigned>(Next() % (static_cast<uint64_t>(high - low) + 1));
  }

  // Standard normal (polar method).
  double Gaussian() {
    if (HaveSpare) {
      HaveSpare = false;
      return Spare;
    }
    double u = 0;
    double v = 0;
    double s = 0;
    do {
      u = 2 * Unit() - 1;
      v = 2 * Unit() - 1;
      s = u * u + v * v;
    } while (s >= 1 || s == 0);
    const double factor = std::sqrt(-2 * std::log(s) / s);
    Spare = v * factor;
    HaveSpare = true;
    return u * factor;
  }

 private:
  static uint64_t Rotate(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  static uint64_t SplitMix(uint64_t& x) {
    uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  uint64_t State[4] = {};
  double Spare = 0;
  bool HaveSpare = false;
};

// Seeds for the separate streams of one side, so that turning one impairment
// on leaves the draws of the others where they were.
inline uint64_t SubSeed(uint64_t seed, uint64_t stream) {
  uint64_t x = seed ^ (stream * 0xD1B54A32D192ED03ULL);
  x = (x ^ (x >> 33)) * 0xFF51AFD7ED558CCDULL;
  return x ^ (x >> 29);
}

}  // namespace tape_impair
