// Feeds arbitrary byte streams, cut into reads at arbitrary points, to the
// message decoder. It must never crash, never hold more than its limit, end a
// read at its first error, and decode a well-framed message sent right after
// an error. The first two bytes of an input seed the read lengths.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.hpp"
#include "libs/quorl/net/Protocol.hpp"

using libs::quorl::net::Protocol;

namespace {

constexpr int32_t LIMIT = 1024;
const std::u16string PING = u"<msg id=\"ping\"/>";

bool isError(const std::u16string& text) {
  return text == Protocol::INVALID_TOO_LONG || text == Protocol::INVALID_MESSAGE || text == Protocol::INVALID_HEADER;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  fuzz::silenceLog();
  static const std::string ping = Protocol::encode(PING);
  uint32_t seed = data[0] | (uint32_t{data[1]} << 8);
  std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  Protocol protocol(LIMIT);
  while (!stream.empty()) {
    seed = seed * 1103515245u + 12345u;
    const size_t length = std::min<size_t>(stream.size(), 1 + (seed >> 16) % 300);
    const std::vector<std::u16string> messages = protocol.decode(stream.substr(0, length));
    stream.remove_prefix(length);
    fuzz::check(protocol.pendingChars() <= static_cast<size_t>(LIMIT), "holds at most the limit");
    fuzz::check(protocol.pendingCapacity() <= static_cast<size_t>(LIMIT), "reserves at most the limit");
    for (size_t i = 0; i < messages.size(); ++i) {
      fuzz::check(messages[i].starts_with(u"<msg "), "every result is a msg element");
      fuzz::check(!isError(messages[i]) || i + 1 == messages.size(), "an error ends the read");
    }
    if (!messages.empty() && isError(messages.back())) {
      fuzz::check(protocol.pendingChars() == 0, "an error resets the decoder");
      fuzz::check(protocol.decode(ping) == std::vector<std::u16string>{PING}, "a message after an error is decoded");
    }
  }
  return 0;
}
