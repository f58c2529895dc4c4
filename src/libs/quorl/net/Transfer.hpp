#ifndef LIBS_QUORL_NET_TRANSFER_HPP
#define LIBS_QUORL_NET_TRANSFER_HPP

#include <cstddef>
#include <deque>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/quorl/net/Channel.hpp"
#include "libs/quorl/net/Protocol.hpp"
#include "libs/quorl/net/InputBacklog.hpp"

namespace libs::quorl::net {

// The traffic of one open connection, one step at a time: the message in
// progress (the text as queued, shared, and its encoder, which makes the
// framed bytes a block at a time, with the count written), the receive buffer
// and the messages received but not yet taken. A step never blocks. Events
// are left to the caller.
//
// Thread affinity: the one thread that serves the connection.
class Transfer {
 public:
  struct SendResult {
    bool active = false;  // a message was in progress: a write was made or tried
    bool failed = false;  // the write failed
    SharedText sent;      // the message, as queued, whose last byte went out
  };

  enum class ReceiveResult { NOTHING, DATA, END_OF_STREAM, FAILED };

  explicit Transfer(Protocol& protocol);

  // Whether a message is in progress.
  bool sending() const { return sendString_ != nullptr; }
  // Makes text (as queued) the message in progress; only while none is. A
  // null text leaves the transfer as it was.
  void start(SharedText text);

  // Writes the next min(blockSize, remaining) bytes of the message in
  // progress with one write; nothing when there is none. Logs "Bytes sent =
  // N, remaining = M" at FLOOD after each write.
  SendResult send(Channel& channel, int32_t blockSize);

  // Reads once (at most the protocol's buffer size) and decodes what came;
  // DATA when bytes were read. The completed messages wait for takeReceived.
  ReceiveResult receive(Channel& channel);

  // Messages received and not yet taken: at most those of one read.
  bool hasReceived() const { return !received_.empty(); }
  // Removes and returns the oldest of them; only while hasReceived().
  std::u16string takeReceived();

  // Bytes written of the message in progress (0 when there is none).
  size_t bytesSent() const { return bytesSent_; }

  // Drops the message in progress and the received messages not yet taken.
  void clear();

 private:
  // No message in progress any more.
  void endMessage();

  Protocol& protocol_;
  SharedText sendString_;
  std::optional<Protocol::Encoder> encoder_;  // present exactly while sendString_ is
  size_t bytesSent_ = 0;
  std::optional<size_t> encodedSize_;          // counted only for the FLOOD log
  std::vector<char> recvBuffer_;
  std::deque<std::u16string> received_;
};

}  // namespace libs::quorl::net

#endif
