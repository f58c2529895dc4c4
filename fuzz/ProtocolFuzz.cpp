// Feeds arbitrary byte streams, cut into reads at arbitrary points, to the
// message decoder. It must never crash, never hold more than its limit, end a
// read at its first error, decode a well-framed message sent right after an
// error, and decode a stream cut into pieces as it decodes it whole, up to
// the first error (after which the rest of that read is dropped).
//
// The same bytes, taken as UTF-16 code units, are also a message text: its
// framing made by the encoder in pieces of arbitrary sizes equals encode, and
// decoding encode's bytes gives the text back.
//
// The first two bytes of an input seed the read lengths and piece sizes.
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

// A small pseudo-random sequence for read lengths and piece sizes.
struct Lengths {
  uint32_t seed;
  size_t next(size_t most) {
    seed = seed * 1103515245u + 12345u;
    return 1 + (seed >> 16) % most;
  }
};

// The messages up to and including the first error.
std::vector<std::u16string> upToFirstError(const std::vector<std::u16string>& messages) {
  std::vector<std::u16string> prefix;
  for (const std::u16string& message : messages) {
    prefix.push_back(message);
    if (isError(message)) break;
  }
  return prefix;
}

void checkDecoding(std::string_view stream, Lengths lengths) {
  Protocol protocol(LIMIT);
  static const std::string ping = Protocol::encode(PING);
  while (!stream.empty()) {
    const size_t length = std::min<size_t>(stream.size(), lengths.next(300));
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
}

void checkWholeEqualsPieces(std::string_view stream, Lengths lengths) {
  Protocol whole(LIMIT);
  const std::vector<std::u16string> expected = upToFirstError(whole.decode(stream));
  Protocol cut(LIMIT);
  std::vector<std::u16string> got;
  while (!stream.empty() && (got.empty() || !isError(got.back()))) {
    const size_t length = std::min<size_t>(stream.size(), lengths.next(64));
    for (std::u16string& message : cut.decode(stream.substr(0, length))) got.push_back(std::move(message));
    stream.remove_prefix(length);
  }
  fuzz::check(upToFirstError(got) == expected, "a stream decodes the same whole and in pieces");
}

void checkEncoding(const std::u16string& text, Lengths lengths) {
  const std::string bytes = Protocol::encode(text);
  fuzz::check(Protocol::encodedSize(text) == bytes.size(), "encodedSize counts encode's bytes");
  Protocol::Encoder encoder(text);
  std::string pieces;
  while (!encoder.done()) {
    const size_t n = lengths.next(200);
    const std::string_view ready = encoder.next(n);
    fuzz::check(!ready.empty(), "an unfinished encoder has bytes ready");
    const size_t taken = std::min(ready.size(), lengths.next(n));
    pieces.append(ready.substr(0, taken));
    encoder.consume(taken);
  }
  fuzz::check(pieces == bytes, "the encoder in pieces gives encode's bytes");

  Protocol protocol(Protocol::MAX_MSG_BUF_SIZE);
  const std::vector<std::u16string> decoded = protocol.decode(bytes);
  if (text.empty()) {
    fuzz::check(decoded.empty(), "an empty text is no message");
  } else if (text.starts_with(u"<msg ")) {
    fuzz::check(decoded == std::vector<std::u16string>{text}, "decode(encode(text)) is the text");
  } else {
    fuzz::check(decoded == std::vector<std::u16string>{std::u16string(Protocol::INVALID_MESSAGE)},
                "a text that is no msg element decodes as error 2");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  fuzz::silenceLog();
  const Lengths lengths{data[0] | (uint32_t{data[1]} << 8)};
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
  checkDecoding(stream, lengths);
  checkWholeEqualsPieces(stream, lengths);

  // The bytes as code units, with and without the start of a message element.
  std::u16string text;
  for (size_t i = 0; i + 1 < stream.size(); i += 2) {
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(stream[i]) | (static_cast<uint8_t>(stream[i + 1]) << 8)));
  }
  checkEncoding(text, lengths);
  checkEncoding(u"<msg " + text, lengths);
  return 0;
}
