#ifndef TOOLS_LOADGEN_PROCESSSAMPLER_HPP
#define TOOLS_LOADGEN_PROCESSSAMPLER_HPP

#include <sys/types.h>

#include <cstdint>

namespace loadgen {

// What /proc tells about one process at one moment.
struct ProcessSample {
  bool valid = false;      // false when the process could not be read
  int64_t cpuTicks = 0;    // user plus system time, in clock ticks
  int64_t rssKiB = 0;      // resident set size (VmRSS)
  int64_t peakRssKiB = 0;  // peak resident set size (VmHWM)
  int threads = 0;
  int64_t runNanos = 0;       // time the threads ran, summed (schedstat)
  int64_t waitNanos = 0;      // time the threads waited for a CPU while runnable
  int64_t takenAtMicros = 0;  // monotonic time of the sample
};

// Reads /proc/<pid>/stat and /proc/<pid>/status. Linux only; any thread.
ProcessSample sampleProcess(pid_t pid);

// CPU used between two samples, in percent of one core (100 = one core busy).
double cpuPercent(const ProcessSample& from, const ProcessSample& to);

// Time the process's threads spent runnable but waiting for a CPU between two
// samples, in percent of the interval (summed over threads); a sign of a
// machine busy with other work.
double runQueueWaitPercent(const ProcessSample& from, const ProcessSample& to);

// The system's load average over the last minute, or -1.
double loadAverage();

// Microseconds of a monotonic clock.
int64_t monotonicMicros();

}  // namespace loadgen

#endif
