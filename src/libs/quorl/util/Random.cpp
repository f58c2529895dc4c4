#include "libs/quorl/util/Random.hpp"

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
  MutexLock guard(source.mutex);
  return source.engine();
}

}  // namespace libs::quorl::util
