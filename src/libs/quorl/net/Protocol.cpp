#include "libs/quorl/net/Protocol.hpp"

#include <algorithm>
#include <cstdint>

#include "libs/quorl/xml/EntityCodec.hpp"
#include "libs/quorl/xml/XMLTree.hpp"

namespace libs::quorl::net {

namespace {

constexpr std::u16string_view MESSAGE_START = u"<msg ";
constexpr size_t KEPT_CAPACITY = 16384;
// Units of text escaped at a time by the encoder (at most 8 escaped units each).
constexpr size_t ESCAPE_SLICE = 512;

bool validLimit(int32_t n) { return n >= Protocol::MIN_MSG_BUF_SIZE && n <= Protocol::MAX_MSG_BUF_SIZE; }

}  // namespace

Protocol::Protocol(int32_t msgBufSize) : msgBufSize_(validLimit(msgBufSize) ? msgBufSize : DEFAULT_MSG_BUF_SIZE) {}

void Protocol::setSleepTime(int32_t n) {
  if (n >= MIN_SLEEP_TIME && n <= MAX_SLEEP_TIME) sleepTime_.store(n);
}

std::string Protocol::encode(std::u16string_view text) {
  Encoder encoder(text);
  return std::string(encoder.next(SIZE_MAX));
}

size_t Protocol::encodedSize(std::u16string_view text) {
  // Every chunk of up to CHUNK_SIZE escaped units follows one header byte.
  const size_t escaped = xml::XMLTree::escapedLength(text);
  return escaped + (escaped + CHUNK_SIZE - 1) / CHUNK_SIZE;
}

std::string_view Protocol::Encoder::next(size_t n) {
  if (readyAt_ > 0) {
    ready_.erase(0, readyAt_);
    readyAt_ = 0;
  }
  while (ready_.size() < n && frameChunk()) {
  }
  return std::string_view(ready_).substr(0, std::min(n, ready_.size()));
}

size_t Protocol::Encoder::take(std::string& out, size_t n) {
  size_t taken = 0;
  while (taken < n) {
    if (readyAt_ == ready_.size()) {
      ready_.clear();
      readyAt_ = 0;
      if (!frameChunk()) break;
    }
    const size_t length = std::min(n - taken, ready_.size() - readyAt_);
    out.append(ready_, readyAt_, length);
    readyAt_ += length;
    taken += length;
  }
  return taken;
}

bool Protocol::Encoder::frameChunk() {
  constexpr size_t chunk = CHUNK_SIZE;
  // A chunk is the last one only when no escaped unit follows it: escape
  // ahead until more than a chunk waits or the text is used up.
  while (escaped_.size() - escapedAt_ <= chunk && at_ < text_.size()) {
    escaped_.erase(0, escapedAt_);
    escapedAt_ = 0;
    const size_t take = std::min(ESCAPE_SLICE, text_.size() - at_);
    xml::EntityCodec::escape(text_.substr(at_, take), escaped_);
    at_ += take;
  }
  const size_t rest = escaped_.size() - escapedAt_;
  if (rest == 0) return false;
  const size_t length = std::min(rest, chunk);
  ready_.push_back(rest > chunk ? MORE_CHUNKS : static_cast<char>(length));
  // Escaped text holds only characters 0..127: one byte each.
  for (size_t i = escapedAt_; i < escapedAt_ + length; ++i) ready_.push_back(static_cast<char>(escaped_[i]));
  escapedAt_ += length;
  return true;
}

std::vector<std::u16string> Protocol::decode(std::string_view bytes) {
  std::vector<std::u16string> results;
  size_t at = 0;
  while (at < bytes.size()) {
    if (expected_ == 0) {
      const auto v = static_cast<int8_t>(bytes[at++]);
      if (v <= 0) {
        fail(results, INVALID_HEADER);
        return results;
      }
      expected_ = v == MORE_CHUNKS ? CHUNK_SIZE : v;
      lastPacket_ = v != MORE_CHUNKS;
      continue;
    }
    // The data bytes of this chunk that this read holds.
    const size_t take = std::min(static_cast<size_t>(expected_), bytes.size() - at);
    if (take > static_cast<size_t>(msgBufSize_) - message_.size()) {
      fail(results, INVALID_TOO_LONG);
      return results;
    }
    append(bytes.substr(at, take));
    at += take;
    expected_ -= static_cast<int32_t>(take);
    if (expected_ == 0 && lastPacket_ && !complete(results)) return results;
  }
  return results;
}

void Protocol::append(std::string_view data) {
  const size_t needed = message_.size() + data.size();
  if (needed > message_.capacity()) {
    // Grow geometrically, but never beyond the limit.
    const size_t grown = std::max({needed, message_.capacity() * 2, size_t{256}});
    message_.reserve(std::min(grown, static_cast<size_t>(msgBufSize_)));
  }
  message_.insert(message_.end(), data.begin(), data.end());
}

bool Protocol::complete(std::vector<std::u16string>& results) {
  std::u16string escaped;
  escaped.reserve(message_.size());
  // Each byte is a signed 8-bit value widened with its sign: 0xE9 becomes 0xFFE9.
  for (const char byte : message_) {
    escaped.push_back(static_cast<char16_t>(static_cast<int16_t>(static_cast<int8_t>(byte))));
  }
  std::optional<std::u16string> decoded = xml::XMLTree::parseEntities(escaped);
  if (!decoded || !decoded->starts_with(MESSAGE_START)) {
    fail(results, INVALID_MESSAGE);
    return false;
  }
  results.push_back(std::move(*decoded));
  reset();
  return true;
}

void Protocol::fail(std::vector<std::u16string>& results, std::u16string_view error) {
  results.emplace_back(error);
  reset();
}

void Protocol::reset() {
  // Keep a small buffer for the next message; give a large one back.
  if (message_.capacity() > KEPT_CAPACITY) {
    std::vector<char>().swap(message_);
  } else {
    message_.clear();
  }
  lastPacket_ = false;
  expected_ = 0;
}

}  // namespace libs::quorl::net
