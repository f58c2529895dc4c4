#include "libs/quorl/net/Transfer.hpp"

#include <algorithm>

#include "libs/quorl/util/Debugger.hpp"

namespace libs::quorl::net {

using util::Debugger;

namespace {

// The first room a pass reserves for framed bytes (the default block size);
// the buffer doubles from there as the texts taken need, up to one block.
constexpr size_t FIRST_CAPACITY = 1024;

// The entries the lists of texts keep room for between passes; after a
// burst beyond it they give their memory back.
constexpr size_t KEPT_ENTRIES = 64;

}  // namespace

Transfer::Transfer(Protocol& protocol)
    : protocol_(protocol), recvBuffer_(static_cast<size_t>(protocol.getBufferSize())) {}

Transfer::SendResult Transfer::send(Channel& channel, int32_t blockSize, const NextText& next) {
  SendResult result;
  const size_t block = static_cast<size_t>(std::max<int32_t>(blockSize, 1));
  if (sent_.empty() && sent_.capacity() > KEPT_ENTRIES) std::vector<SharedText>().swap(sent_);
  // A last text being framed goes on; no text is taken after it.
  while (out_.size() < block && (encoder_ || !lastTaken_)) {
    if (!encoder_) {
      bool last = false;
      SharedText text = next(last);
      if (!text) break;
      inFlight_.push_back({text, framed_, std::nullopt});
      lastTaken_ = last;
      encoder_.emplace(*text ? std::u16string_view(**text) : std::u16string_view());
    }
    if (out_.size() == out_.capacity() || out_.capacity() < std::min(block, FIRST_CAPACITY)) grow(block);
    framed_ += encoder_->take(out_, std::min(block, out_.capacity()) - out_.size());
    if (encoder_->done()) {
      inFlight_.back().end = framed_;
      encoder_.reset();
    }
  }
  if (inFlight_.empty()) return result;
  result.active = true;
  const ssize_t n = channel.write(out_.data(), out_.size());  // at most one block
  if (n < 0) {
    result.failed = true;  // the texts stay in progress until the close drops them
    return result;
  }
  out_.erase(0, static_cast<size_t>(n));
  written_ += static_cast<size_t>(n);
  const bool flood = Debugger::isEnabled(Debugger::FLOOD);
  std::vector<size_t> finishedSizes;
  size_t finished = 0;
  for (; finished < inFlight_.size() && inFlight_[finished].end && *inFlight_[finished].end <= written_; ++finished) {
    if (flood) finishedSizes.push_back(*inFlight_[finished].end - inFlight_[finished].start);
    sent_.push_back(std::move(inFlight_[finished].text));
  }
  inFlight_.erase(inFlight_.begin(), inFlight_.begin() + static_cast<std::ptrdiff_t>(finished));
  if (flood) logProgress(finishedSizes);
  // An idle connection holds no framed bytes, nor the room of a burst.
  if (inFlight_.empty()) {
    std::string().swap(out_);
    if (inFlight_.capacity() > KEPT_ENTRIES) std::vector<InFlight>().swap(inFlight_);
  }
  return result;
}

void Transfer::grow(size_t block) {
  const size_t capacity = std::min(block, std::max(FIRST_CAPACITY, 2 * out_.capacity()));
  // A fresh string takes the capacity asked for (reserve on a string that
  // has some may round it up to twice what it had).
  std::string bigger;
  bigger.reserve(capacity);
  bigger.append(out_);
  out_.swap(bigger);
}

void Transfer::logProgress(const std::vector<size_t>& finishedSizes) const {
  for (const size_t size : finishedSizes) {
    Debugger::println("Bytes sent = " + std::to_string(size) + ", remaining = 0", Debugger::FLOOD);
  }
  if (inFlight_.empty()) return;
  const InFlight& head = inFlight_.front();
  const size_t sent = written_ - head.start;
  // After a finished text, a text the write did not reach is not reported.
  if (!finishedSizes.empty() && sent == 0) return;
  const size_t size = head.end ? *head.end - head.start
                               : Protocol::encodedSize(head.text && *head.text ? std::u16string_view(**head.text)
                                                                              : std::u16string_view());
  Debugger::println("Bytes sent = " + std::to_string(sent) + ", remaining = " + std::to_string(size - sent),
                    Debugger::FLOOD);
}

Transfer::ReceiveResult Transfer::read(Channel& channel, size_t& count) {
  const ssize_t n = channel.read(recvBuffer_.data(), recvBuffer_.size());
  if (n == Channel::END_OF_STREAM) return ReceiveResult::END_OF_STREAM;
  if (n == Channel::FAILED) return ReceiveResult::FAILED;
  if (n == Channel::NOTHING) return ReceiveResult::NOTHING;
  count = static_cast<size_t>(n);
  return ReceiveResult::DATA;
}

Transfer::ReceiveResult Transfer::receive(Channel& channel) {
  size_t count = 0;
  const ReceiveResult result = read(channel, count);
  if (result != ReceiveResult::DATA) return result;
  for (std::u16string& message : protocol_.decode(std::string_view(recvBuffer_.data(), count))) {
    received_.push_back(std::move(message));
  }
  return ReceiveResult::DATA;
}

Transfer::ReceiveResult Transfer::discard(Channel& channel) {
  size_t count = 0;
  return read(channel, count);
}

std::u16string Transfer::takeReceived() {
  std::u16string message = std::move(received_.front());
  received_.pop_front();
  return message;
}

void Transfer::clear() {
  encoder_.reset();
  inFlight_.clear();
  sent_.clear();
  std::string().swap(out_);
  framed_ = 0;
  written_ = 0;
  lastTaken_ = false;
  received_.clear();
}

}  // namespace libs::quorl::net
