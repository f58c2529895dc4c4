#ifndef LOGTEXT_HPP
#define LOGTEXT_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What client-controlled text must go through before it reaches the log: the
// values of password attributes are hidden, and control characters are written
// as numeric references, so that no client can start a line of its own or
// send escape sequences to an operator's terminal. The store's log and the
// server both use these. Pure; any thread.
class LogText {
 public:
  LogText() = delete;

  static constexpr std::u16string_view PASSWORD_MASK = u"[hidden]";

  // The text with the value of every password attribute replaced by
  // PASSWORD_MASK: password="..." becomes password="[hidden]". A value
  // without a closing quote is masked to the end of the text.
  static std::u16string hidePasswords(std::u16string_view text);

  // The text with the value of every attribute that the XML reader takes as a
  // password hidden as PASSWORD_MASK, whatever line feeds, blanks or tabs
  // stand in or around its name (the reader joins a name broken by a line
  // feed), the value the text ends in included; then hidePasswords over the
  // part that the reader ignores (after a parse error or after the root's
  // end), and over that part only: what the reader read, attribute values and
  // element texts included, is otherwise kept as it stands.
  static std::u16string hideReadPasswords(std::u16string_view text);

  // A message text as a log line shows it: hideReadPasswords, then
  // escapeControls. Masking comes first, so that escaping cannot hide a
  // password's name from it.
  static std::u16string message(std::u16string_view text);

  // A log line of a whole message: the heading, a line feed, then message of
  // the text.
  static std::u16string messageLine(std::u16string_view heading, std::u16string_view text);

  // A text that the XML writer made (the store's lists: every '<' and '>' in
  // it belongs to a tag), as a log line shows it: hideReadPasswords, then
  // escapeControls, except for the line feeds that end the writer's lines: a
  // line feed stays when it ends the text or when the next unit other than a
  // blank is '<'. The document keeps its lines, and no value or text in it can
  // start one.
  static std::u16string document(std::u16string_view text);

  // The text with every control character written as "&#N;" in decimal
  // ("&#10;" for a line feed, "&#133;" for U+0085): the C0 controls (below
  // U+0020), U+007F to U+009F, and the line and paragraph separators U+2028
  // and U+2029, each of which a terminal or an editor may take as a line end or
  // the start of an escape sequence. Every other unit stays as it is.
  static std::u16string escapeControls(std::u16string_view text);

  // A client's address as the log shows it: "[host:port]", a missing host
  // written null.
  static std::u16string address(const std::optional<std::u16string>& host, int32_t port);

  // The temporary password that a reset reply carries, replaced by "********".
  static std::u16string maskTemporaryPassword(std::u16string text);
};

#endif
