/*
 * Serves draws from one lazily seeded, mutex-guarded engine, and fills buffers from the kernel's
 * random source.
 */
#include "libs/quorl/util/Random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "libs/quorl/util/Mutex.hpp"

namespace libs::quorl::util {

namespace {

struct SharedSource {
  Mutex mutex;
  std::mt19937_64 engine QUORL_GUARDED_BY(mutex){std::random_device{}()};
};

SharedSource& shared() {
  static SharedSource source;
  return source;
}

}  // namespace

Random::result_type Random::operator()() {
  SharedSource& source = shared();
  // The engine's state changes on each draw, so draws hold the lock.
  MutexLock guard(source.mutex);
  return source.engine();
}

bool Random::fillUnpredictable(unsigned char* bytes, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    const ssize_t n = ::getrandom(bytes + filled, size - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    // An error or zero bytes gives false; short reads loop to fill the rest.
    if (n <= 0) return false;
    filled += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace libs::quorl::util
