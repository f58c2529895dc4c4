#ifndef LIBS_QUORL_UTIL_RANDOM_HPP
#define LIBS_QUORL_UTIL_RANDOM_HPP

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>

namespace libs::quorl::util {

// The process-wide pseudo-random source of the array and bit helpers, seeded
// by the platform once; it cannot be seeded or reset. Random objects are
// handles on that one source and satisfy std::uniform_random_bit_generator,
// so the helpers take either one of them or a caller's own (seeded) engine.
//
// Thread-safe: draws from the shared source are serialised.
class Random {
 public:
  using result_type = uint64_t;
  static constexpr result_type min() { return std::mt19937_64::min(); }
  static constexpr result_type max() { return std::mt19937_64::max(); }

  // The next number of the shared source.
  result_type operator()();

  // Fills size bytes from the system's unpredictable source (not the shared
  // pseudo-random one), for secrets and tokens; false when it fails.
  static bool fillUnpredictable(unsigned char* bytes, size_t size);

  // A fraction uniform in [0, 1) drawn from generator.
  template <std::uniform_random_bit_generator G>
  static double fraction(G& generator) {
    double r = std::generate_canonical<double, std::numeric_limits<double>::digits>(generator);
    return r < 1.0 ? r : std::nextafter(1.0, 0.0);  // some library versions may round up to 1
  }

  // The integer part of fraction(generator) * n: an index below n (n > 0), all
  // equally likely.
  template <std::uniform_random_bit_generator G>
  static int32_t below(G& generator, int32_t n) {
    double k = std::floor(fraction(generator) * n);
    return k < n ? static_cast<int32_t>(k) : n - 1;
  }
};

}  // namespace libs::quorl::util

#endif
