#ifndef SERVEROPTIONS_HPP
#define SERVEROPTIONS_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The server's command line. Every argument is looked at in turn, one position
// at a time: the value after an option is itself examined as an argument next,
// an option that needs a value but stands last is ignored, anything else is
// ignored, and of repeated options the last wins.
//
//   -max N     session limit; 256 when N < 1 or N > 64000
//   -port N    TCP port; 45678 when N < 0 or N > 65535 (0 lets the system choose)
//   -bsize Nu  socket block size N KiB; the last character (the unit) is dropped
//              whatever it is; sizes outside 1 KiB .. 1 MiB are ignored
//   -debug     log threshold DEBUG
//   -flood     log threshold FLOOD
//
// "-admin" belongs to the store and is not read here.
//
// Thread affinity: a plain value; parse runs on the main thread at start-up.
struct ServerOptions {
  static constexpr int32_t DEFAULT_MAX = 256;
  static constexpr int32_t DEFAULT_PORT = 45678;

  int32_t max = DEFAULT_MAX;
  int32_t port = DEFAULT_PORT;
  // The block size in bytes, when a valid -bsize was given.
  std::optional<int32_t> blockSize;
  // The log threshold, when -debug or -flood was given.
  std::optional<int32_t> debugLevel;
  // Lines for standard error: a bad -bsize value, which start-up goes on from.
  std::vector<std::string> warnings;
  // Set when a -max or -port value is no decimal integer: start-up must stop
  // with exit status 1 after printing this line.
  std::optional<std::string> error;

  static ServerOptions parse(const std::vector<std::u16string>& arguments);
};

#endif
