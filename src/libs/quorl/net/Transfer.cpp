#include "libs/quorl/net/Transfer.hpp"


#include "libs/quorl/util/Debugger.hpp"

namespace libs::quorl::net {

using util::Debugger;

Transfer::Transfer(Protocol& protocol)
    : protocol_(protocol), recvBuffer_(static_cast<size_t>(protocol.getBufferSize())) {}

void Transfer::start(SharedText text) {
  if (!text) return;
  sendString_ = std::move(text);
  encoder_.emplace(**sendString_);
  bytesSent_ = 0;
}

Transfer::SendResult Transfer::send(Channel& channel, int32_t blockSize) {
  SendResult result;
  if (!sendString_) return result;
  result.active = true;
  const std::string_view ready = encoder_->next(static_cast<size_t>(blockSize));
  const ssize_t n = channel.write(ready.data(), ready.size());  // next gives at most blockSize bytes
  if (n < 0) {
    result.failed = true;  // the message stays in progress until the close drops it
    return result;
  }
  encoder_->consume(static_cast<size_t>(n));
  bytesSent_ += static_cast<size_t>(n);
  if (Debugger::isEnabled(Debugger::FLOOD)) {
    if (!encodedSize_) encodedSize_ = Protocol::encodedSize(**sendString_);
    Debugger::println("Bytes sent = " + std::to_string(bytesSent_) +
                          ", remaining = " + std::to_string(*encodedSize_ - bytesSent_),
                      Debugger::FLOOD);
  }
  if (encoder_->done()) {
    result.sent = std::move(sendString_);
    endMessage();
  }
  return result;
}

Transfer::ReceiveResult Transfer::receive(Channel& channel) {
  const ssize_t n = channel.read(recvBuffer_.data(), recvBuffer_.size());
  if (n == Channel::END_OF_STREAM) return ReceiveResult::END_OF_STREAM;
  if (n == Channel::FAILED) return ReceiveResult::FAILED;
  if (n == Channel::NOTHING) return ReceiveResult::NOTHING;
  for (std::u16string& message : protocol_.decode(std::string_view(recvBuffer_.data(), static_cast<size_t>(n)))) {
    received_.push_back(std::move(message));
  }
  return ReceiveResult::DATA;
}

std::u16string Transfer::takeReceived() {
  std::u16string message = std::move(received_.front());
  received_.pop_front();
  return message;
}

void Transfer::endMessage() {
  encoder_.reset();
  sendString_.reset();
  encodedSize_.reset();
  bytesSent_ = 0;
}

void Transfer::clear() {
  endMessage();
  received_.clear();
}

}  // namespace libs::quorl::net
