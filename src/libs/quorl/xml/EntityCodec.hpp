#ifndef LIBS_QUORL_XML_ENTITYCODEC_HPP
#define LIBS_QUORL_XML_ENTITYCODEC_HPP

#include <cstddef>
#include <string>
#include <string_view>

namespace libs::quorl::xml {

// The entity scheme on UTF-16 code units, appending into a caller's buffer so that
// the writer and the parser escape and decode without temporary texts. The public
// face is XMLTree::addEntities and XMLTree::parseEntities. Pure; any thread.
//
//   "  &quot;    &  &amp;    <  &lt;    >  &gt;    =  &equal;
//   every code unit from 128 up: &#N; with N in decimal
class EntityCodec {
 public:
  EntityCodec() = delete;

  // Appends the escaped form of text to out. The result holds only code units
  // up to 127.
  static void escape(std::u16string_view text, std::u16string& out);

  // The length escape would append for text, counted without making it.
  static size_t escapedLength(std::u16string_view text);

  // Appends the decoded form of text to out and returns true; returns false
  // (out then holds a partial result) when an ampersand has no later semicolon or
  // a numeric reference is no 32-bit decimal integer. Unknown entities are dropped;
  // a numeric reference gives the low 16 bits of its number. Logs nothing.
  static bool decode(std::u16string_view text, std::u16string& out);

  // Logs the one ERROR line of a failed decoding of text.
  static void logFailure(std::u16string_view text);
};

}  // namespace libs::quorl::xml

#endif
