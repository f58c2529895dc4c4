/*
 * Turns loadgen's command line into a LoadOptions value. parse starts from the struct's defaults
 * plus a default request mix, walks the long options with getopt_long, and checks each value as it
 * is read. Numbers go through parseNumber, which accepts a value only when the whole text
 * converts, and --mix goes through parseMix. The first bad value stops parsing with a message in
 * error and no result. After the loop, stray words and a zero client count without --idle are also
 * refused, and usage holds the matching help text with the defaults in parentheses.
 */
#include "LoadOptions.hpp"

#include <arpa/inet.h>
#include <getopt.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <string_view>

namespace loadgen {

namespace {

// Converts the whole of text with std::from_chars into out. An empty text, trailing characters
// ("12x"), a leading '+' or blank, or a value outside T's range all give false. out may already be
// written when false is returned, so callers look at the result before trusting it.
template <typename T>
bool parseNumber(std::string_view text, T& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

// "ping=3,datasave=2": weights for the kinds named; the others get 0.
bool parseMix(std::string_view text, std::map<std::string, int>& mix, std::string& error) {
  // Clearing first means --mix replaces the default weights rather than adding to them; a kind
  // named twice keeps its last weight.
  mix.clear();
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // When no comma is left the rest is emptied, so the loop ends after this item; a trailing
    // comma also leaves nothing, while an empty item (",,") fails below for lacking '='.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    size_t eq = item.find('=');
    int weight = 0;
    // The weight must be a whole non-negative number after '=': "ping", "ping=-1" and "ping=x" are
    // all refused.
    if (eq == std::string_view::npos || !parseNumber(item.substr(eq + 1), weight) || weight < 0) {
      error = "bad mix item: " + std::string(item);
      return false;
    }
    std::string kind(item.substr(0, eq));
    bool known = false;
    // The name must match an entry of MIX_KINDS exactly; an empty name ("=3") matches none.
    for (const char* k : MIX_KINDS) known = known || kind == k;
    if (!known) {
      error = "unknown request kind in mix: " + kind;
      return false;
    }
    mix[kind] = weight;
  }
  // "ping=0,dataload=0" passes item by item but sums to 0 and is refused, as is an empty --mix
  // value, which leaves the map empty.
  int sum = 0;
  for (const auto& [kind, weight] : mix) sum += weight;
  if (sum == 0) {
    error = "the mix needs at least one kind with a weight above 0";
    return false;
  }
  return true;
}

}  // namespace

// The defaults in parentheses repeat the member initializers of LoadOptions and the mix set in
// parse, so a change to either must be made here too.
const char* LoadOptions::usage() {
  return "usage: loadgen [options]\n"
         "  --host ADDR          server address, numeric IPv4 (127.0.0.1)\n"
         "  --port N             server port (45678)\n"
         "  --clients N          simulated clients (1)\n"
         "  --duration S         seconds of the measured phase (10)\n"
         "  --warmup S           seconds of load before it, not counted (3)\n"
         "  --idle               clients only send \"sesinit\", then stay silent\n"
         "  --data-bytes N       payload of each \"datasave\" (2048)\n"
         "  --broadcasts R       broadcasts per second over all clients (1; 0 = none)\n"
         "  --think MS           pause between a reply and the next request (0)\n"
         "  --mix K=W,...        request weights; kinds: ping datasave dataload herosave\n"
         "                       heroload highscoreadd highscorelist\n"
         "                       (ping=3,datasave=2,dataload=2,herosave=2,heroload=1,\n"
         "                        highscoreadd=1,highscorelist=1)\n"
         "  --connect-window N   connections waiting for their first reply at once (40)\n"
         "  --timeout S          seconds before an unanswered request counts as lost (30)\n"
         "  --setup-timeout S    seconds allowed for bringing every client in (600)\n"
         "  --prefix NAME        account names are NAME<index> (load)\n"
         "  --server-pid PID     sample the server's CPU and memory from /proc\n"
         "  --summary FILE       write the results as key=value lines\n";
}

std::optional<LoadOptions> LoadOptions::parse(int argc, char** argv, std::string& error) {
  // o starts with the struct's defaults; the default mix is set here because the struct leaves it
  // empty.
  LoadOptions o;
  o.mix = {{"ping", 3},     {"datasave", 2},     {"dataload", 2},     {"herosave", 2},
           {"heroload", 1}, {"highscoreadd", 1}, {"highscorelist", 1}};
  // The val of each entry is the code the switch below tests, and the error text finds an option's
  // name by matching that code, so each val must be distinct; the all-null entry ends the table
  // for getopt_long.
  static const option longOptions[] = {
      {"host", required_argument, nullptr, 'h'},
      {"port", required_argument, nullptr, 'p'},
      {"clients", required_argument, nullptr, 'c'},
      {"duration", required_argument, nullptr, 'd'},
      {"warmup", required_argument, nullptr, 'W'},
      {"idle", no_argument, nullptr, 'i'},
      {"data-bytes", required_argument, nullptr, 'b'},
      {"broadcasts", required_argument, nullptr, 'r'},
      {"think", required_argument, nullptr, 't'},
      {"mix", required_argument, nullptr, 'm'},
      {"connect-window", required_argument, nullptr, 'w'},
      {"timeout", required_argument, nullptr, 'o'},
      {"setup-timeout", required_argument, nullptr, 'u'},
      {"prefix", required_argument, nullptr, 'x'},
      {"server-pid", required_argument, nullptr, 'P'},
      {"summary", required_argument, nullptr, 's'},
      {nullptr, 0, nullptr, 0},
  };
  // Resetting optind lets parse run more than once in a process, and opterr = 0 stops getopt_long
  // printing its own message, since the default case builds one. With an empty short-option string
  // only the long forms are accepted.
  optind = 1;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
    // optarg is null for --idle, which takes no value.
    std::string_view arg = optarg ? optarg : "";
    bool ok = true;
    switch (c) {
      case 'h': {
        in_addr address{};
        o.host = std::string(arg);
        ok = inet_pton(AF_INET, o.host.c_str(), &address) == 1;
        break;
      }
      case 'p': ok = parseNumber(arg, o.port) && o.port > 0 && o.port <= 65535; break;
      // 0 passes here and is checked against --idle after the loop.
      case 'c': ok = parseNumber(arg, o.clients) && o.clients >= 0 && o.clients <= 60000; break;
      case 'd': ok = parseNumber(arg, o.durationSeconds) && o.durationSeconds > 0; break;
      case 'W': ok = parseNumber(arg, o.warmupSeconds) && o.warmupSeconds >= 0; break;
      case 'i': o.idle = true; break;
      // The upper bound 1 << 20 is 1048576 bytes.
      case 'b': ok = parseNumber(arg, o.dataBytes) && o.dataBytes >= 0 && o.dataBytes <= (1 << 20); break;
      case 'r': ok = parseNumber(arg, o.broadcastsPerSecond) && o.broadcastsPerSecond >= 0; break;
      case 't': ok = parseNumber(arg, o.thinkMillis) && o.thinkMillis >= 0; break;
      // parseMix writes its own, more specific error, so this case returns at once instead of
      // going through ok.
      case 'm': if (!parseMix(arg, o.mix, error)) return std::nullopt; break;
      case 'w': ok = parseNumber(arg, o.connectWindow) && o.connectWindow > 0; break;
      case 'o': ok = parseNumber(arg, o.requestTimeoutSeconds) && o.requestTimeoutSeconds > 0; break;
      case 'u': ok = parseNumber(arg, o.setupTimeoutSeconds) && o.setupTimeoutSeconds > 0; break;
      case 'x': {
        o.userPrefix = std::string(arg);
        // Account names are letters and digits only.
        ok = !o.userPrefix.empty();
        // The cast is needed because std::isalnum is undefined for a negative char; "ab1" passes,
        // while "a-b" and an empty prefix fail.
        for (char ch : o.userPrefix) ok = ok && std::isalnum(static_cast<unsigned char>(ch));
        break;
      }
      case 'P': ok = parseNumber(arg, o.serverPid) && o.serverPid > 0; break;
      case 's': o.summaryPath = std::string(arg); break;
      // getopt_long returns '?' for an unknown option or one missing its value; argv[optind - 1]
      // is taken as the offending word.
      default:
        error = std::string("unknown option: ") + (optind > 0 ? argv[optind - 1] : "");
        return std::nullopt;
    }
    if (!ok) {
      // The first option's name is a fallback; the loop replaces it with the name of the option
      // whose code is c and appends the value given.
      error = std::string("bad value for --") + longOptions[0].name;
      for (const option& opt : longOptions) {
        if (opt.val == c) error = std::string("bad value for --") + opt.name + ": " + std::string(arg);
      }
      return std::nullopt;
    }
  }
  // A word that is not an option, as in "loadgen 10", is refused rather than ignored.
  if (optind < argc) {
    error = std::string("unexpected argument: ") + argv[optind];
    return std::nullopt;
  }
  // With no clients there is no load, so zero clients are accepted only in idle mode.
  if (o.clients == 0 && !o.idle) {
    error = "--clients 0 makes sense only with --idle";
    return std::nullopt;
  }
  return o;
}

}  // namespace loadgen
