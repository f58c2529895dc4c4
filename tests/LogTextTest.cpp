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

TEST(LogTextTest, EscapeControlsWritesEveryControlCharacterAsReference) {
  expectEach(LogText::escapeControls, {
      {u"plain text, no change", u"plain text, no change"},
      {u"a\nb\rc", u"a&#10;b&#13;c"},
      {u"tab\there", u"tab&#9;here"},
      {u"\x1b[2Jclear", u"&#27;[2Jclear"},
      {std::u16string(1, u'\0') + u"nul", u"&#0;nul"},
      {u"del\x7f", u"del&#127;"},
      {u"\u00e9\u2028 stay", u"\u00e9\u2028 stay"},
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

TEST(LogTextTest, MaskTemporaryPasswordHidesOnlyThePassword) {
  EXPECT_EQ(utf8(LogText::maskTemporaryPassword(u"/reset bob completed succesfully. Temporary password: Ab3dE\"/>")),
            "/reset bob completed succesfully. Temporary password: ********\"/>");
  EXPECT_EQ(utf8(LogText::maskTemporaryPassword(u"no password here")), "no password here");
}

}  // namespace
