#ifndef TOOLS_LOADGEN_LOADOPTIONS_HPP
#define TOOLS_LOADGEN_LOADOPTIONS_HPP

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

namespace loadgen {

// The request kinds a ready client chooses from, by weight. A broadcast is
// not drawn from the mix: it is paced by a rate shared by all clients.
inline constexpr const char* MIX_KINDS[] = {"ping",     "datasave",     "dataload",     "herosave",
                                            "heroload", "highscoreadd", "highscorelist"};

// Command-line options of loadgen.
struct LoadOptions {
  std::string host = "127.0.0.1";  // numeric IPv4 address of the server
  int port = 45678;
  int clients = 1;
  double warmupSeconds = 3;         // load before the measured phase, not counted
  double durationSeconds = 10;      // the measured phase
  bool idle = false;                // clients only start a session, then wait
  int dataBytes = 2048;             // payload of a "datasave"
  double broadcastsPerSecond = 1;   // shared by all clients; 0 turns chat off
  int thinkMillis = 0;              // pause between a reply and the next request
  int connectWindow = 40;           // connections not yet answered at one time
  int requestTimeoutSeconds = 30;
  int setupTimeoutSeconds = 600;    // bound on bringing every client in
  std::string userPrefix = "load";  // accounts are <prefix><index>
  std::map<std::string, int> mix;   // weight per kind of MIX_KINDS
  pid_t serverPid = 0;              // sampled from /proc when set
  std::string summaryPath;          // key=value results for scripts

  // Parses argv; on failure returns none and sets error.
  static std::optional<LoadOptions> parse(int argc, char** argv, std::string& error);

  static const char* usage();
};

}  // namespace loadgen

#endif
