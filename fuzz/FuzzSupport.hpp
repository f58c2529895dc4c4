#ifndef FUZZ_FUZZSUPPORT_HPP
#define FUZZ_FUZZSUPPORT_HPP

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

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

// The input cut at its first two NUL bytes into three parts; a part is none
// when the input has too few NUL bytes to reach it.
inline std::array<std::optional<std::string_view>, 3> threeParts(std::string_view input) {
  std::array<std::optional<std::string_view>, 3> parts;
  for (auto& part : parts) {
    const size_t end = input.find('\0');
    part = input.substr(0, end);
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return parts;
}

// A directory for the harness's files, in memory when the system has one:
// one per process (the name given, "-" and the process id), removed when the
// process exits. The name must be the same on every call.
inline const std::filesystem::path& scratchDirectory(const std::string& name) {
  struct Directory {
    std::filesystem::path path;
    ~Directory() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Directory base{(std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                          : std::filesystem::temp_directory_path()) /
                              (name + "-" + std::to_string(::getpid()))};
  return base.path;
}

}  // namespace fuzz

#endif
