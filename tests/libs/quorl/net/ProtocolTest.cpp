/*
 * Tests the wire codec, in which encode escapes a UTF-16 text with XML entities and cuts it into
 * chunks, each led by a header byte. A Protocol object's decode rebuilds whole messages across
 * reads of any size and reports bad input as fixed error texts. The tests build wire bytes either
 * with encode or by hand with frame. They check chunk headers, reassembly across splits, recovery
 * after errors, the size limit, the ranges of the settings, and that the step-by-step Encoder
 * gives exactly the bytes of encode.
 */
#include "libs/quorl/net/Protocol.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "libs/quorl/xml/XMLTree.hpp"

using libs::quorl::net::Protocol;

namespace {

using Texts = std::vector<std::u16string>;

// Frames an already escaped ASCII text by hand, so that decode can be fed
// exactly the bytes a test wants.
std::string frame(const std::string& escaped) {
  std::string bytes;
  // A chunk holds at most 126 data bytes. Its header is 0x7f while more than 126 bytes remain, and
  // otherwise the count of the last chunk. So 127 bytes give 0x7f, 126 bytes, 0x01, 1 byte, and an
  // empty text gives no bytes at all.
  for (size_t start = 0; start < escaped.size(); start += 126) {
    const size_t rest = escaped.size() - start;
    bytes.push_back(rest > 126 ? '\x7f' : static_cast<char>(rest));
    bytes += escaped.substr(start, 126);
  }
  return bytes;
}

const std::u16string PING = u"<msg id=\"ping\"/>";
// These are 38 escaped bytes, so the whole message fits one chunk with header 0x26.
const std::string PING_ESCAPED = "&lt;msg id&equal;&quot;ping&quot;/&gt;";

const std::u16string ERROR_1 = u"<msg id=\"invalid\" error=\"1\"/>";
const std::u16string ERROR_2 = u"<msg id=\"invalid\" error=\"2\"/>";
const std::u16string ERROR_3 = u"<msg id=\"invalid\" error=\"3\"/>";

}  // namespace

TEST(ProtocolTest, ErrorTextsAreTheWireOnes) {
  EXPECT_EQ(Protocol::INVALID_TOO_LONG, ERROR_1);
  EXPECT_EQ(Protocol::INVALID_MESSAGE, ERROR_2);
  EXPECT_EQ(Protocol::INVALID_HEADER, ERROR_3);
  EXPECT_EQ(ERROR_1.size(), 29u);
}

TEST(ProtocolTest, EncodeCutsTheEscapedTextIntoChunks) {
  struct Case {
    size_t length;
    size_t wire;
    std::vector<int> headers;
  };
  // Trace for 253 characters: two 0x7f chunks carry 126 bytes each and leave 1, so there are three
  // headers and 256 bytes.
  const Case cases[] = {{0, 0, {}},           {1, 2, {1}},          {125, 126, {125}},
                        {126, 127, {126}},    {127, 129, {127, 1}}, {252, 254, {127, 126}},
                        {253, 256, {127, 127, 1}}, {300, 303, {127, 127, 48}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string bytes = Protocol::encode(std::u16string(c.length, u'a'));  // 'a' escapes to itself
    ASSERT_EQ(bytes.size(), c.wire);
    std::vector<int> headers;
    size_t data = 0;
    // Each chunk before the last spans 127 bytes with its header, so headers sit at multiples of
    // 127.
    for (size_t i = 0; i < bytes.size(); i += 127) {
      headers.push_back(static_cast<unsigned char>(bytes[i]));
      for (size_t j = i + 1; j < std::min(bytes.size(), i + 127); ++j, ++data) ASSERT_EQ(bytes[j], 'a');
    }
    EXPECT_EQ(headers, c.headers);
    EXPECT_EQ(data, c.length);
  }
}

TEST(ProtocolTest, WorkedExampleFedOneByteAtATime) {
  const std::string bytes = Protocol::encode(PING);
  ASSERT_EQ(bytes, "\x26" + PING_ESCAPED);
  ASSERT_EQ(bytes.size(), 39u);
  Protocol protocol;
  // Until the last byte arrives the message is incomplete, so every earlier call must yield
  // nothing.
  for (size_t i = 0; i + 1 < bytes.size(); ++i) {
    EXPECT_TRUE(protocol.decode(bytes.substr(i, 1)).empty()) << "byte " << i;
  }
  EXPECT_EQ(protocol.decode(bytes.substr(38)), Texts{PING});
  // Nothing stays buffered once the message has been returned.
  EXPECT_EQ(protocol.pendingChars(), 0u);
}

TEST(ProtocolTest, MessagesAcrossAndWithinReads) {
  const std::u16string longText = u"<msg id=\"long\">" + std::u16string(400, u'x') + u"</msg>";
  const std::string longBytes = Protocol::encode(longText);
  Protocol protocol;
  // Two messages in one read, in order.
  EXPECT_EQ(protocol.decode(Protocol::encode(PING) + longBytes), (Texts{PING, longText}));
  // Split after a header byte, and between two chunks.
  for (size_t split : {size_t{1}, size_t{127}, size_t{254}}) {
    SCOPED_TRACE(split);
    EXPECT_TRUE(protocol.decode(longBytes.substr(0, split)).empty());
    EXPECT_EQ(protocol.decode(longBytes.substr(split)), Texts{longText});
  }
}

TEST(ProtocolTest, RoundTripOfTextsThatNeedEscaping) {
  // These texts cover ampersands, quotes, '=', text that already looks like an entity, non-ASCII
  // characters including a surrogate pair, and the shortest message accepted.
  const std::u16string texts[] = {u"<msg id=\"a&amp;b\" x=\"1=2\">\"quoted\" <b> & </msg>",
                                  u"<msg text=\"caf\u00e9 \u20ac \U0001F600\"/>", u"<msg >"};
  Protocol protocol;
  for (const std::u16string& text : texts) EXPECT_EQ(protocol.decode(Protocol::encode(text)), Texts{text});
}

TEST(ProtocolTest, ErrorsDropTheRestOfTheReadAndDecodingGoesOn) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u16string error;
  };
  // Headers of 0 and of 0x80 or more are invalid. The other cases have valid framing but bad
  // content, either no leading "<msg " or broken entity references.
  const Case cases[] = {
      {"header 0x00", std::string(1, '\0'), ERROR_3},
      {"header 0x80", "\x80", ERROR_3},
      {"header 0xff between two chunks", "\x7f" + std::string(126, 'a') + "\xff", ERROR_3},
      {"no msg element", "\x05" "abcde", ERROR_2},
      {"msg without a space", frame("&lt;msgx/&gt;"), ERROR_2},
      {"leading space", frame(" &lt;msg /&gt;"), ERROR_2},
      {"& without ;", frame("&lt;msg a&b"), ERROR_2},
      {"reference with letters", frame("&lt;msg &#ab;/&gt;"), ERROR_2},
      {"reference without digits", frame("&lt;msg &#;/&gt;"), ERROR_2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Protocol protocol;
    // A message completed earlier in the read comes first; the one after the error is dropped.
    const std::string read = Protocol::encode(PING) + c.bytes + Protocol::encode(PING);
    EXPECT_EQ(protocol.decode(read), (Texts{PING, c.error}));
    EXPECT_EQ(protocol.pendingChars(), 0u);
    EXPECT_EQ(protocol.decode(Protocol::encode(PING)), Texts{PING});
  }
}

TEST(ProtocolTest, LimitCountsTheEscapedText) {
  const std::string head = "&lt;msg ";
  // fits is exactly 1024 escaped characters: the 8 of head plus 1016 'a'. over adds the 1025th.
  const std::string fits = head + std::string(1024 - head.size(), 'a');
  const std::string over = fits + "a";
  Protocol protocol(1024);
  EXPECT_EQ(protocol.decode(frame(fits)), Texts{u"<msg " + std::u16string(1024 - head.size(), u'a')});
  // The 1025th character as the last byte of the message, and as the last byte of a read.
  const std::string wire = frame(over);
  EXPECT_EQ(protocol.decode(wire), Texts{ERROR_1});
  // The limit error needs the 1025th character, so without the last byte nothing is reported yet.
  EXPECT_TRUE(protocol.decode(wire.substr(0, wire.size() - 1)).empty());
  EXPECT_EQ(protocol.decode(wire.substr(wire.size() - 1)), Texts{ERROR_1});
  EXPECT_EQ(protocol.decode(Protocol::encode(PING)), Texts{PING});
}

TEST(ProtocolTest, EndlessMessageNeverHoldsMoreThanTheLimit) {
  Protocol protocol(2048);
  std::string chunk = "\x7f" + std::string(126, 'a');
  std::string read;
  while (read.size() < 8192 - chunk.size()) read += chunk;
  size_t errors = 0;
  for (int i = 0; i < 200; ++i) {
    for (const std::u16string& text : protocol.decode(read)) {
      EXPECT_EQ(text, ERROR_1);
      ++errors;
    }
    // However many reads arrive, the buffer's capacity never grows past the limit.
    ASSERT_LE(protocol.pendingCapacity(), 2048u);
  }
  EXPECT_GT(errors, 0u);
}

TEST(ProtocolTest, DataBytesAreWidenedWithTheirSign) {
  Protocol protocol;
  // 0xe9 as a signed char is -23, which widens to 0xffe9. 0x7f is positive and stays 0x007f.
  EXPECT_EQ(protocol.decode(frame("&lt;msg \xe9\x80\x7f")), Texts{std::u16string(u"<msg \uffe9\uff80\u007f")});
}

TEST(ProtocolTest, SettingsOutsideTheirRangeAreReplacedOrIgnored) {
  const std::pair<int32_t, int32_t> limits[] = {
      {1023, 1048576}, {1073741825, 1048576}, {-1, 1048576}, {1024, 1024}, {1073741824, 1073741824}};
  for (const auto& [given, taken] : limits) EXPECT_EQ(Protocol(given).getMsgBufSize(), taken) << given;
  EXPECT_EQ(Protocol().getMsgBufSize(), 1048576);
  Protocol protocol;
  EXPECT_EQ(protocol.getSleepTime(), 50);
  EXPECT_EQ(protocol.getBufferSize(), 8192);
  // 0 and 51 leave the sleep time at 50, while 1 and 50 are taken as given.
  const std::pair<int32_t, int32_t> sleeps[] = {{0, 50}, {51, 50}, {1, 1}, {50, 50}};
  for (const auto& [given, taken] : sleeps) {
    protocol.setSleepTime(given);
    EXPECT_EQ(protocol.getSleepTime(), taken) << given;
  }
}

// The encoder that the network thread uses makes, in pieces of any size, the
// very bytes of encode: the entity escaping of the text, framed in chunks.
TEST(ProtocolTest, EncoderGivesTheBytesOfEncodeInPiecesOfAnySize) {
  const std::u16string cases[] = {
      u"",
      std::u16string(126, u'a'),                        // exactly one last chunk of 126
      std::u16string(127, u'a'),                        // 127 then 1
      std::u16string(252, u'a'),                        // 127 then 126
      std::u16string(21, u'"'),                         // 21 x "&quot;" = 126 escaped
      std::u16string(125, u'a') + u"&",                 // an entity across the chunk border
      std::u16string(42, u'<') + u"=",                  // 168 + 7 escaped
      u"<msg id=\"chat\">r\u00e9sum\u00e9 \u4e2d\u6587 \U0001F600 \uffff\u0080\u007f\u0000</msg>",
      std::u16string(3000, u'\u00e9'),                  // 8 escaped units each, many slices
      PING,
  };
  for (const std::u16string& text : cases) {
    SCOPED_TRACE(text.size());
    std::string escaped;
    // The escaped units are ASCII, so narrowing them to char and framing by hand gives the
    // expected wire bytes.
    for (char16_t unit : libs::quorl::xml::XMLTree::addEntities(text)) escaped.push_back(static_cast<char>(unit));
    const std::string expected = frame(escaped);
    EXPECT_EQ(Protocol::encode(text), expected);
    EXPECT_EQ(Protocol::encodedSize(text), expected.size());
    for (size_t piece : {size_t{1}, size_t{7}, size_t{126}, size_t{127}, size_t{1024}}) {
      Protocol::Encoder encoder(text);
      std::string bytes;
      // Takes a little less than offered now and then, as a busy socket does.
      for (size_t round = 0; !encoder.done(); ++round) {
        const std::string_view ready = encoder.next(piece);
        ASSERT_FALSE(ready.empty());
        // next(piece) offers at least piece bytes. Only when fewer remain does it offer less, and
        // then it offers all of them.
        ASSERT_TRUE(ready.size() >= piece || encoder.next(SIZE_MAX).size() == ready.size());
        // Every third round takes piece / 2 + 1 bytes, for example 4 of 7, so consume often stops
        // in the middle of a chunk or an entity.
        const size_t taken = std::min(ready.size(), round % 3 == 2 ? piece / 2 + 1 : piece);
        bytes.append(ready.substr(0, taken));
        encoder.consume(taken);
      }
      EXPECT_EQ(bytes, expected) << "pieces of " << piece;
      // Once the encoder is done it offers no more bytes.
      EXPECT_TRUE(encoder.next(piece).empty());
    }
  }
}
