#include "libs/quorl/util/Random.hpp"

#include <mutex>

namespace libs::quorl::util {

namespace {

struct SharedSource {
  std::mutex mutex;
  std::mt19937_64 engine{std::random_device{}()};
};

SharedSource& shared() {
  static SharedSource source;
  return source;
}

}  // namespace

Random::result_type Random::operator()() {
  SharedSource& source = shared();
  std::lock_guard<std::mutex> guard(source.mutex);
  return source.engine();
}

}  // namespace libs::quorl::util
