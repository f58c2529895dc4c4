#ifndef TESTS_SUPPORT_PROCESSMEMORY_HPP
#define TESTS_SUPPORT_PROCESSMEMORY_HPP

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

// The memory of a server process as the kernel reports it, for end-to-end
// tests that hold it to a ceiling.
namespace processmemory {

// A field of /proc/PID/status in KiB ("VmRSS:", "VmHWM:"), or -1.
inline int64_t statusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == field) {
      int64_t value = -1;
      status >> value;
      return value;
    }
  }
  return -1;
}

// Resident memory of a process in KiB (VmRSS), or -1.
inline int64_t residentKiB(pid_t pid) { return statusKiB(pid, "VmRSS:"); }

// Keeps the memory that AddressSanitizer holds back from reuse small in the
// servers started from now on, so that their resident size shows what they
// really keep.
inline void limitSanitizerQuarantine() {
  const char* options = std::getenv("ASAN_OPTIONS");
  std::string value = options ? std::string(options) + ":" : "";
  setenv("ASAN_OPTIONS", (value + "quarantine_size_mb=4").c_str(), 1);
}

}  // namespace processmemory

#endif
