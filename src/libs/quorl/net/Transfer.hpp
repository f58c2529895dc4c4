#ifndef LIBS_QUORL_NET_TRANSFER_HPP
#define LIBS_QUORL_NET_TRANSFER_HPP

#include <cstddef>
#include <deque>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libs/quorl/net/Channel.hpp"
#include "libs/quorl/net/Protocol.hpp"
#include "libs/quorl/net/InputBacklog.hpp"

namespace libs::quorl::net {

// The traffic of one open connection, one step at a time: the texts being
// sent (each as queued, shared) with the framed bytes not yet written, the
// receive buffer and the messages received but not yet taken. A step never
// blocks. Events are left to the caller.
//
// A send step writes up to one block with one write: the bytes a write left
// over, then the next texts framed after each other, so that short texts
// share a block instead of taking a step each. The bytes on the wire are the
// texts' framings, one after the other, in the order taken. A text is framed
// as the block takes it (Protocol::Encoder), so a long text holds its text and
// about one block of bytes, never its whole encoding. The buffer of framed
// bytes is reserved as the texts taken need it, up to one block, and given
// back once every text taken is written, so an idle connection holds none.
//
// Thread affinity: the one thread that serves the connection.
class Transfer {
 public:
  // The next text to send, as queued, and whether it is the connection's
  // last (no text is taken after it); null when none waits.
  using NextText = std::function<SharedText(bool& last)>;

  struct SendResult {
    bool active = false;  // bytes were waiting: a write was made or tried
    bool failed = false;  // the write failed
  };

  enum class ReceiveResult { NOTHING, DATA, END_OF_STREAM, FAILED };

  explicit Transfer(Protocol& protocol);

  // Whether a text taken is not yet written whole.
  bool sending() const { return !inFlight_.empty(); }

  // Frames the texts that next hands out, after the bytes still waiting, up
  // to blockSize bytes (none after a last text), and writes them with one
  // write. Logs "Bytes sent = N, remaining = M" at FLOOD for each text the
  // write finished and for the text it left partly written (N and M count
  // that text's bytes).
  SendResult send(Channel& channel, int32_t blockSize, const NextText& next);

  // The texts, as queued, whose last byte went out, in order, since the
  // caller last cleared them (the vector is kept for the next steps).
  std::vector<SharedText>& sent() { return sent_; }

  // Reads once (at most the protocol's buffer size) and decodes what came;
  // DATA when bytes were read. The completed messages wait for takeReceived.
  ReceiveResult receive(Channel& channel);
  // Reads once and throws the bytes away (a connection that only waits for
  // its last text to arrive); DATA when bytes were read.
  ReceiveResult discard(Channel& channel);

  // Messages received and not yet taken: at most those of one read.
  bool hasReceived() const { return !received_.empty(); }
  // Removes and returns the oldest of them; only while hasReceived().
  std::u16string takeReceived();

  // Bytes written of the oldest text not yet written whole (0 when none).
  size_t writtenOfHead() const { return inFlight_.empty() ? 0 : written_ - inFlight_.front().start; }

  // Drops the texts being sent, their bytes and the received messages not
  // yet taken.
  void clear();

 private:
  // A text taken and not yet written whole. Offsets count the framed bytes
  // of the connection from its first.
  struct InFlight {
    SharedText text;
    size_t start = 0;           // offset of its first byte
    std::optional<size_t> end;  // offset after its last byte, once framed whole
  };

  // Gives out_ room for more framed bytes: twice what it had, at least
  // FIRST_CAPACITY, at most block (while it holds fewer than block bytes).
  void grow(size_t block);

  // Reads once into the receive buffer; DATA with the count of bytes read.
  ReceiveResult read(Channel& channel, size_t& count);

  // Logs the sizes of the texts a write finished, then the progress of the
  // oldest unfinished one (FLOOD).
  void logProgress(const std::vector<size_t>& finishedSizes) const;

  Protocol& protocol_;
  std::vector<InFlight> inFlight_;           // in order, a block's worth; only the last may still be framing
  std::optional<Protocol::Encoder> encoder_;  // frames the last of inFlight_ while its end is unknown
  std::string out_;                          // framed bytes not yet written, at most one block; none when idle
  size_t framed_ = 0;                        // offset after out_'s last byte
  size_t written_ = 0;                       // offset of out_'s first byte
  bool lastTaken_ = false;                   // a last text was taken: no further one
  std::vector<SharedText> sent_;             // written whole, not yet taken by the caller
  std::vector<char> recvBuffer_;
  std::deque<std::u16string> received_;
};

}  // namespace libs::quorl::net

#endif
