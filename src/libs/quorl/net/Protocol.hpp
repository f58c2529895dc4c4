#ifndef LIBS_QUORL_NET_PROTOCOL_HPP
#define LIBS_QUORL_NET_PROTOCOL_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace libs::quorl::net {

// The framing of messages on a connection, and three settings of a connection
// (the message limit, the size of one read, the poll period).
//
// Wire format: the message text is entity-escaped (XMLTree::addEntities), which
// leaves only characters 0..127, and cut into chunks of 126 characters, the last
// holding the rest (1..126). Each chunk follows one header byte: 127 before every
// chunk but the last, the last chunk's length before the last. Each character is
// one byte. The empty text gives no bytes. Messages follow each other directly.
//
// decode reassembles messages across reads. A damaged stream yields one of the
// three INVALID_* texts in place of a message; the rest of that read is dropped
// and the next byte is read as a header. A connection never holds more than
// getMsgBufSize() characters of a half-received message.
//
// Thread affinity: encode is pure; decode and the decoding state belong to the
// one thread that serves the connection. The settings may be read anywhere.
class Protocol {
 public:
  static constexpr int32_t MIN_MSG_BUF_SIZE = 1024;
  static constexpr int32_t MAX_MSG_BUF_SIZE = 1073741824;
  static constexpr int32_t DEFAULT_MSG_BUF_SIZE = 1048576;
  static constexpr int32_t BUFFER_SIZE = 8192;
  static constexpr int32_t MIN_SLEEP_TIME = 1;
  static constexpr int32_t MAX_SLEEP_TIME = 50;
  static constexpr int32_t CHUNK_SIZE = 126;
  static constexpr char MORE_CHUNKS = 127;

  // The escaped text of a message grew beyond the limit.
  static constexpr std::u16string_view INVALID_TOO_LONG = u"<msg id=\"invalid\" error=\"1\"/>";
  // A complete message failed entity decoding or does not begin with "<msg ".
  static constexpr std::u16string_view INVALID_MESSAGE = u"<msg id=\"invalid\" error=\"2\"/>";
  // A header byte was 0 or 128..255.
  static constexpr std::u16string_view INVALID_HEADER = u"<msg id=\"invalid\" error=\"3\"/>";

  // The message limit is msgBufSize when within MIN..MAX_MSG_BUF_SIZE, else the default.
  explicit Protocol(int32_t msgBufSize = DEFAULT_MSG_BUF_SIZE);

  Protocol(const Protocol&) = delete;
  Protocol& operator=(const Protocol&) = delete;

  // The bytes on the wire for a message text. Pure.
  static std::string encode(std::u16string_view text);

  // The number of bytes encode(text) gives, without keeping them.
  static size_t encodedSize(std::u16string_view text);

  // Makes the bytes of encode(text) a piece at a time, as the writer needs
  // them, so that a message in progress holds its text and about one block of
  // bytes, not its whole encoding. The text must outlive the encoder.
  // One thread at a time.
  class Encoder {
   public:
    explicit Encoder(std::u16string_view text) : text_(text) {}

    // The bytes made but not yet consumed, at least n of them unless fewer
    // remain; empty once every byte was consumed.
    std::string_view next(size_t n);
    // Marks the first n bytes of next() as consumed.
    void consume(size_t n) { readyAt_ += n; }
    // Appends the next bytes to out and consumes them: n of them unless
    // fewer remain. Returns the count appended. Holds at most one chunk of
    // its own meanwhile, so that the bytes are framed straight into out.
    size_t take(std::string& out, size_t n);
    // Every byte made and consumed.
    bool done() const { return at_ == text_.size() && escapedAt_ == escaped_.size() && readyAt_ == ready_.size(); }

   private:
    // Frames one more chunk; false when the whole text is framed.
    bool frameChunk();

    std::u16string_view text_;
    size_t at_ = 0;            // the next unit of text_ to escape
    std::u16string escaped_;   // escaped units not yet framed, from escapedAt_
    size_t escapedAt_ = 0;
    std::string ready_;        // framed bytes not yet consumed, from readyAt_
    size_t readyAt_ = 0;
  };

  // Takes the bytes of one read and returns the messages they complete, in
  // order, error texts in their place; empty when none was completed.
  std::vector<std::u16string> decode(std::string_view bytes);

  int32_t getMsgBufSize() const { return msgBufSize_; }
  int32_t getBufferSize() const { return BUFFER_SIZE; }
  int32_t getSleepTime() const { return sleepTime_.load(); }
  static int32_t getMinMsgBufSize() { return MIN_MSG_BUF_SIZE; }
  static int32_t getMaxMsgBufSize() { return MAX_MSG_BUF_SIZE; }
  static int32_t getMinSleepTime() { return MIN_SLEEP_TIME; }
  static int32_t getMaxSleepTime() { return MAX_SLEEP_TIME; }

  // Takes n when within MIN..MAX_SLEEP_TIME; other values are ignored.
  void setSleepTime(int32_t n);

  // Escaped characters held of the message being received (0 between messages).
  size_t pendingChars() const { return message_.size(); }
  // The memory reserved for them, in characters; never above getMsgBufSize().
  size_t pendingCapacity() const { return message_.capacity(); }

 private:
  // Ends the current message with an error text and resets the decoding state.
  void fail(std::vector<std::u16string>& results, std::u16string_view error);
  // Appends data bytes, growing the buffer no further than the limit.
  void append(std::string_view data);
  // The escaped message is complete: decodes it into results; false after an error.
  bool complete(std::vector<std::u16string>& results);
  // Back to the state between messages.
  void reset();

  const int32_t msgBufSize_;
  std::atomic<int32_t> sleepTime_{MAX_SLEEP_TIME};

  // Decoding state. message_ holds the escaped bytes received so far of the
  // message under way, one byte per character.
  std::vector<char> message_;
  bool lastPacket_ = false;
  int32_t expected_ = 0;
};

}  // namespace libs::quorl::net

#endif
