// One second-order filter section (transposed direct form II), in the
// precision its user needs: the front end runs in floats at the file's
// rate, the second reading in doubles.
#pragma once

template <typename T>
struct Biquad {
  T B0 = 0, B1 = 0, B2 = 0, A1 = 0, A2 = 0;
  T Z1 = 0, Z2 = 0;
  T Step(T x) {
    const T y = B0 * x + Z1;
    Z1 = B1 * x - A1 * y + Z2;
    Z2 = B2 * x - A2 * y;
    return y;
  }
};
