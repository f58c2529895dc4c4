/*
 * Turns the command-line words into a ServerOptions value in one left-to-right pass. Only a -max
 * or -port value that fails to parse stops the pass early; values out of range fall back to the
 * defaults or are dropped, and a malformed -bsize adds only a warning.
 */
#include "ServerOptions.hpp"

#include "libs/quorl/net/Socket.hpp"
#include "libs/quorl/util/Debugger.hpp"
#include "libs/quorl/util/Text.hpp"

using libs::quorl::net::Socket;
using libs::quorl::util::Debugger;
using libs::quorl::util::Text;

ServerOptions ServerOptions::parse(const std::vector<std::u16string>& arguments) {
  ServerOptions options;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::u16string& argument = arguments[i];
    // An option in the last position has no value, so it falls through every branch and is
    // ignored.
    const bool hasValue = i + 1 < arguments.size();
    if ((argument == u"-max" || argument == u"-port") && hasValue) {
      const std::optional<int32_t> n = Text::parseInt(arguments[i + 1]);
      if (!n) {
        options.error =
            "Argument following " + Text::toUtf8(argument) + " is not a number: " + Text::toUtf8(arguments[i + 1]);
        // Returning here means the later arguments are not read; max and port keep whatever
        // earlier arguments set.
        return options;
      }
      if (argument == u"-max") {
        // For example, "-max 0" gives 256, not 1.
        options.max = (*n < 1 || *n > 64000) ? DEFAULT_MAX : *n;
      } else {
        options.port = (*n < 0 || *n > 65535) ? DEFAULT_PORT : *n;
      }
    } else if (argument == u"-bsize" && hasValue) {
      const std::u16string& value = arguments[i + 1];
      const std::optional<int32_t> n =
          value.empty() ? std::nullopt : Text::parseInt(std::u16string_view(value).substr(0, value.size() - 1));
      if (!n) {
        options.warnings.emplace_back("Argument following -bsize is not valid.");
        continue;
      }
      // In 64 bits, so that a huge count is refused instead of wrapping into range.
      const int64_t bytes = static_cast<int64_t>(*n) * 1024;
      // A size out of range leaves blockSize as it was, so an earlier valid -bsize still holds.
      if (bytes >= Socket::MIN_BLOCK_SIZE && bytes <= Socket::MAX_BLOCK_SIZE) {
        options.blockSize = static_cast<int32_t>(bytes);
      }
    } else if (argument == u"-debug") {
      options.debugLevel = Debugger::DEBUG;
    } else if (argument == u"-flood") {
      options.debugLevel = Debugger::FLOOD;
    }
  }
  return options;
}
