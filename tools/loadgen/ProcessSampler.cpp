#include "ProcessSampler.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace loadgen {

int64_t monotonicMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ProcessSample sampleProcess(pid_t pid) {
  ProcessSample sample;
  sample.takenAtMicros = monotonicMicros();
  const std::string base = "/proc/" + std::to_string(pid);

  std::ifstream stat(base + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return sample;
  // The command name may hold blanks and parentheses; fields follow the last ')'.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return sample;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  int64_t utime = 0;
  int64_t stime = 0;
  // Field 3 (state) is the first after the name; utime and stime are 14 and 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::stoll(field);
    if (index == 15) stime = std::stoll(field);
  }
  sample.cpuTicks = utime + stime;

  std::ifstream status(base + "/status");
  while (std::getline(status, line)) {
    std::istringstream words(line);
    std::string key;
    int64_t value = 0;
    words >> key >> value;
    if (key == "VmRSS:") sample.rssKiB = value;
    if (key == "VmHWM:") sample.peakRssKiB = value;
    if (key == "Threads:") sample.threads = static_cast<int>(value);
  }
  // Per-thread scheduler times: nanoseconds run, nanoseconds waited, slices.
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(base + "/task", error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    int64_t run = 0;
    int64_t wait = 0;
    if (schedstat >> run >> wait) {
      sample.runNanos += run;
      sample.waitNanos += wait;
    }
  }
  sample.valid = true;
  return sample;
}

double runQueueWaitPercent(const ProcessSample& from, const ProcessSample& to) {
  if (!from.valid || !to.valid || to.takenAtMicros <= from.takenAtMicros) return 0;
  return 100.0 * static_cast<double>(to.waitNanos - from.waitNanos) /
         (1000.0 * static_cast<double>(to.takenAtMicros - from.takenAtMicros));
}

double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double value = -1;
  in >> value;
  return value;
}

double cpuPercent(const ProcessSample& from, const ProcessSample& to) {
  if (!from.valid || !to.valid || to.takenAtMicros <= from.takenAtMicros) return 0;
  double seconds = static_cast<double>(to.takenAtMicros - from.takenAtMicros) / 1e6;
  // Threads that ended between the samples drop out of the scheduler sums,
  // so the clock ticks of the whole process are the fallback.
  double cpuSeconds = to.runNanos >= from.runNanos && to.runNanos > 0
                          ? static_cast<double>(to.runNanos - from.runNanos) / 1e9
                          : static_cast<double>(to.cpuTicks - from.cpuTicks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return 100.0 * cpuSeconds / seconds;
}

}  // namespace loadgen
