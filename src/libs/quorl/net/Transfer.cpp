#include "libs/quorl/net/Transfer.hpp"

#include <algorithm>

#include "libs/quorl/util/Debugger.hpp"

namespace libs::quorl::net {

using util::Debugger;

namespace {

// The buffer of framed bytes an idle connection keeps (that of the default
// block size); a larger one is given back once nothing is in progress.
constexpr size_t KEPT_CAPACITY = 4096;

}  // namespace

Transfer::Transfer(Protocol& protocol)
    : protocol_(protocol), recvBuffer_(static_cast<size_t>(protocol.getBufferSize())) {}

Transfer::SendResult Transfer::send(Channel& channel, int32_t blockSize, const NextText& next) {
  SendResult result;
  const size_t block = static_cast<size_t>(std::max<int32_t>(blockSize, 1));
  if (out_.capacity() < block && !lastTaken_) out_.reserve(block);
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
    framed_ += encoder_->take(out_, block - out_.size());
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
  // An idle connection keeps a buffer of framed bytes of a small block only.
  if (inFlight_.empty() && out_.capacity() > KEPT_CAPACITY) std::string().swap(out_);
  return result;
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
