/*
 * Non-template overloads of the random bit picks for 32-bit and 64-bit values; each makes a
 * process-wide Random and hands it to the template form that takes a generator.
 */
#include "libs/quorl/util/BitDefines.hpp"

namespace libs::quorl::util {

int32_t BitDefines::getRandomBit(int32_t value, int32_t n) {
  Random generator;
  return getRandomBit(value, n, generator);
}

int32_t BitDefines::getRandomBit(int64_t value, int32_t n) {
  Random generator;
  return getRandomBit(value, n, generator);
}

int32_t BitDefines::getRandomZeroBit(int32_t value, int32_t n) {
  Random generator;
  return getRandomZeroBit(value, n, generator);
}

int32_t BitDefines::getRandomZeroBit(int64_t value, int32_t n) {
  Random generator;
  return getRandomZeroBit(value, n, generator);
}

}  // namespace libs::quorl::util
