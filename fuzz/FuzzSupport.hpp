#ifndef FUZZ_FUZZSUPPORT_HPP
#define FUZZ_FUZZSUPPORT_HPP

#include <cstdio>
#include <cstdlib>

#include "libs/quorl/util/Debugger.hpp"

// Helpers shared by the harnesses.
namespace fuzz {

// Stops the run with a message when a promised property does not hold; libFuzzer
// then keeps the input.
inline void check(bool ok, const char* property) {
  if (!ok) {
    std::fprintf(stderr, "property failed: %s\n", property);
    std::abort();
  }
}

// Silences the log output: failures that the code under test logs by design
// would otherwise flood the run.
inline void silenceLog() { libs::quorl::util::Debugger::setDebugLevel(libs::quorl::util::Debugger::SILENT); }

}  // namespace fuzz

#endif
