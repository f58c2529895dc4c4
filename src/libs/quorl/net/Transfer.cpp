#include "libs/quorl/net/Transfer.hpp"

#include <algorithm>

#include "libs/quorl/util/Debugger.hpp"

namespace libs::quorl::net {

using util::Debugger;

Transfer::Transfer(Protocol& protocol)
    : protocol_(protocol), recvBuffer_(static_cast<size_t>(protocol.getBufferSize())) {}

Transfer::SendResult Transfer::send(Channel& channel, TextQueue& queue, int32_t blockSize) {
  SendResult result;
  if (!sendString_) {
    sendString_ = queue.pop();
    if (!sendString_) return result;
    sendBuffer_ = Protocol::encode(*sendString_);
    bytesSent_ = 0;
  }
  result.active = true;
  const size_t block = std::min(static_cast<size_t>(blockSize), sendBuffer_.size() - bytesSent_);
  const ssize_t n = channel.write(sendBuffer_.data() + bytesSent_, block);
  if (n < 0) {
    result.failed = true;  // the message stays in progress until the close drops it
    return result;
  }
  bytesSent_ += static_cast<size_t>(n);
  if (Debugger::isEnabled(Debugger::FLOOD)) {
    Debugger::println("Bytes sent = " + std::to_string(bytesSent_) +
                          ", remaining = " + std::to_string(sendBuffer_.size() - bytesSent_),
                      Debugger::FLOOD);
  }
  if (bytesSent_ == sendBuffer_.size()) {
    result.sent = std::move(sendString_);
    clear();
  }
  return result;
}

Transfer::ReceiveResult Transfer::receive(Channel& channel, std::vector<std::u16string>& messages) {
  const ssize_t n = channel.read(recvBuffer_.data(), recvBuffer_.size());
  if (n == Channel::END_OF_STREAM) return ReceiveResult::END_OF_STREAM;
  if (n == Channel::FAILED) return ReceiveResult::FAILED;
  if (n == Channel::NOTHING) return ReceiveResult::NOTHING;
  std::vector<std::u16string> decoded = protocol_.decode(std::string_view(recvBuffer_.data(), static_cast<size_t>(n)));
  for (std::u16string& message : decoded) messages.push_back(std::move(message));
  return ReceiveResult::DATA;
}

void Transfer::clear() {
  sendString_.reset();
  sendBuffer_.clear();
  sendBuffer_.shrink_to_fit();
  bytesSent_ = 0;
}

}  // namespace libs::quorl::net
