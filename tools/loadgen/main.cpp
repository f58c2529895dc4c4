// loadgen: many simulated game clients against a running server, with the
// throughput, the latency of each request kind and every failure counted.
#include <csignal>
#include <cstdio>
#include <string>

#include "LoadOptions.hpp"
#include "LoadRunner.hpp"

int main(int argc, char** argv) {
  std::string error;
  auto options = loadgen::LoadOptions::parse(argc, argv, error);
  if (!options) {
    std::fprintf(stderr, "loadgen: %s\n%s", error.c_str(), loadgen::LoadOptions::usage());
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  loadgen::LoadRunner runner(std::move(*options));
  return runner.run();
}
