#include "LogText.hpp"

#include <gtest/gtest.h>

#include "libs/quorl/util/Text.hpp"

using libs::quorl::util::Text;

namespace {

std::string utf8(const std::u16string& text) { return Text::toUtf8(text); }

// One text and what the operation under test makes of it.
struct Case {
  std::u16string text, expected;
};

void expectEach(std::u16string (*operation)(std::u16string_view), std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8(c.text));
    EXPECT_EQ(utf8(operation(c.text)), utf8(c.expected));
  }
}

// One row per class of code unit.
TEST(LogTextTest, EscapeControlsWritesEveryControlCharacterAsReference) {
  expectEach(LogText::escapeControls, {
      {u"plain text, no change", u"plain text, no change"},
      // C0 controls.
      {u"a\nb\rc", u"a&#10;b&#13;c"},
      {u"tab\there", u"tab&#9;here"},
      {u"\x1b[2Jclear", u"&#27;[2Jclear"},
      {std::u16string(1, u'\0') + u"nul\x1f", u"&#0;nul&#31;"},
      // DEL.
      {u"del\x7f", u"del&#127;"},
      // C1 controls: NEL ends a line on some terminals, CSI opens an escape
      // sequence on others.
      {u"\u0080a\u0085b\u009b2Jc\u009f", u"&#128;a&#133;b&#155;2Jc&#159;"},
      // The line separator and the paragraph separator.
      {u"x\u2028y", u"x&#8232;y"},
      {u"x\u2029y", u"x&#8233;y"},
      // Other non-ASCII text, its neighbours of the classes above included,
      // stays as it is.
      {u"\u00a0\u00e9\u00ff \u2027\u202a \u4e2d \U0001F600", u"\u00a0\u00e9\u00ff \u2027\u202a \u4e2d \U0001F600"},
  });
}

TEST(LogTextTest, HidePasswordsMasksEveryPasswordValue) {
  expectEach(LogText::hidePasswords, {
      {u"<user userid=\"1\" password=\"abc\"/>", u"<user userid=\"1\" password=\"[hidden]\"/>"},
      {u"<msg password=\"a\" x=\"b\" password=\"c\"/>", u"<msg password=\"[hidden]\" x=\"b\" password=\"[hidden]\"/>"},
      {u"<msg password = \"a b\"/>", u"<msg password = \"[hidden]\"/>"},
      {u"<msg password=\"unterminated", u"<msg password=\"[hidden]"},
      {u"<msg password=unquoted/>", u"<msg password=[hidden]"},
      {u"password=\"at the start\"", u"password=\"[hidden]\""},
      {u"<msg newpassword=\"x\" passwords=\"y\"/>", u"<msg newpassword=\"x\" passwords=\"y\"/>"},
      {u"a password is needed", u"a password is needed"},
      {u"", u""},
  });
}

// Every value that the XML reader takes as a password is hidden, however the
// text is laid out; the log line then holds no control character.
TEST(LogTextTest, MessageHidesWhatTheReaderTakesAsAPassword) {
  expectEach(LogText::message, {
      {u"<msg id=\"userchangepass\" password=\"D1\"/>", u"<msg id=\"userchangepass\" password=\"[hidden]\"/>"},
      {u"<msg id=\"userchangepass\" pass\nword=\"D2\"/>", u"<msg id=\"userchangepass\" pass&#10;word=\"[hidden]\"/>"},
      {u"<msg id=\"userchangepass\" \npassword=\"D3\"/>", u"<msg id=\"userchangepass\" &#10;password=\"[hidden]\"/>"},
      {u"<msg id=\"x\" p\na\ns\ns\nw\no\nr\nd\n=\n\"\nD4\"/>",
       u"<msg id=\"x\" p&#10;a&#10;s&#10;s&#10;w&#10;o&#10;r&#10;d&#10;=&#10;\"&#10;[hidden]\"/>"},
      // Blanks and tabs around the name: the reader does not take it, it is
      // hidden all the same.
      {u"<msg id=\"x\" \tpassword \t=\"D5\"/>", u"<msg id=\"x\" &#9;password &#9;=\"[hidden]\"/>"},
      // A value with entities and line feeds, on a child element.
      {u"<msg id=\"x\"><user password=\"D&#54;\nD7\"/></msg>", u"<msg id=\"x\"><user password=\"[hidden]\"/></msg>"},
      // A value the text ends in.
      {u"<msg id=\"x\" pass\nword=\"D8", u"<msg id=\"x\" pass&#10;word=\"[hidden]"},
      // Text that the reader stops short of falls back to the textual masking.
      {u"<msg id=\"x\"y password=\"D9\"/>", u"<msg id=\"x\"y password=\"[hidden]\"/>"},
      {u"<msg id=\"x\"y\npassword=\"D10\"/>", u"<msg id=\"x\"y&#10;password=\"[hidden]\"/>"},
      // Other attributes, and a text that merely says password, stay.
      {u"<msg id=\"x\" passwords=\"a\" xpassword=\"b\">password</msg>",
       u"<msg id=\"x\" passwords=\"a\" xpassword=\"b\">password</msg>"},
      {u"<msg id=\"ping\"/>\n", u"<msg id=\"ping\"/>&#10;"},
  });
}

// The textual masking looks only at what the reader ignores: a client cannot
// hide parts of its own line by writing " password=\"" into a value or a text.
TEST(LogTextTest, HideReadPasswordsFallsBackOnlyWhereTheReaderStops) {
  expectEach(LogText::hideReadPasswords, {
      {u"<msg id=\"datasave\"><keyconfig a=\" password=\" b=\"kept\">x password=\"kept too</keyconfig></msg>",
       u"<msg id=\"datasave\"><keyconfig a=\" password=\" b=\"kept\">x password=\"kept too</keyconfig></msg>"},
      {u"<msg id=\"x\" password=\"D1\" a=\" password=\" b=\"kept\"/>",
       u"<msg id=\"x\" password=\"[hidden]\" a=\" password=\" b=\"kept\"/>"},
      // After the root's end and after a parse error the reader reads nothing.
      {u"<msg id=\"x\"/> password=\"D2\"", u"<msg id=\"x\"/> password=\"[hidden]\""},
      {u"<msg id=\"x\" a=\" password=\"\tpassword=\"D3\"/>", u"<msg id=\"x\" a=\" password=\"\tpassword=\"[hidden]\"/>"},
  });
}

// A document keeps the writer's lines; a value or a text holding a line feed
// or an escape sequence cannot start one.
TEST(LogTextTest, DocumentKeepsTheWritersLinesOnly) {
  expectEach(LogText::document, {
      {u"<list name=\"User list\">\n  <user userid=\"1\" username=\"a\" password=\"abc\"/>\n</list>\n",
       u"<list name=\"User list\">\n  <user userid=\"1\" username=\"a\" password=\"[hidden]\"/>\n</list>\n"},
      {u"<list name=\"Hero list\">\n  <hero name=\"Evil\n\x1b[2J2030.01.01 00:00:00: forged\" username=\"bob\"/>\n</list>\n",
       u"<list name=\"Hero list\">\n  <hero name=\"Evil&#10;&#27;[2J2030.01.01 00:00:00: forged\" username=\"bob\"/>\n</list>\n"},
      {u"<a v=\"x\n  y\"/>\r\n", u"<a v=\"x&#10;  y\"/>&#13;\n"},
      {u"<a>\nforged</a>\n", u"<a>&#10;forged</a>\n"},
      // A line feed before blanks and a tag starts a line that the writer
      // could have written.
      {u"<a>\n  </a>", u"<a>\n  </a>"},
  });
}

TEST(LogTextTest, MaskTemporaryPasswordHidesOnlyThePassword) {
  EXPECT_EQ(utf8(LogText::maskTemporaryPassword(u"/reset bob completed succesfully. Temporary password: Ab3dE\"/>")),
            "/reset bob completed succesfully. Temporary password: ********\"/>");
  EXPECT_EQ(utf8(LogText::maskTemporaryPassword(u"no password here")), "no password here");
}

}  // namespace
