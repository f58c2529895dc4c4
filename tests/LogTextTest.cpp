#include "LogText.hpp"

#include <gtest/gtest.h>

#include "libs/quorl/util/Text.hpp"

using libs::quorl::util::Text;

namespace {

std::string utf8(const std::u16string& text) { return Text::toUtf8(text); }

TEST(LogTextTest, EscapeControlsWritesEveryControlCharacterAsReference) {
  struct Case {
    std::u16string text, escaped;
  };
  const Case cases[] = {
      {u"plain text, no change", u"plain text, no change"},
      {u"a\nb\rc", u"a&#10;b&#13;c"},
      {u"tab\there", u"tab&#9;here"},
      {u"\x1b[2Jclear", u"&#27;[2Jclear"},
      {std::u16string(1, u'\0') + u"nul", u"&#0;nul"},
      {u"del\x7f", u"del&#127;"},
      {u"\u00e9\u2028 stay", u"\u00e9\u2028 stay"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8(LogText::escapeControls(c.text)), utf8(c.escaped));
}

TEST(LogTextTest, MaskTemporaryPasswordHidesOnlyThePassword) {
  EXPECT_EQ(utf8(LogText::maskTemporaryPassword(u"/reset bob completed succesfully. Temporary password: Ab3dE\"/>")),
            "/reset bob completed succesfully. Temporary password: ********\"/>");
  EXPECT_EQ(utf8(LogText::maskTemporaryPassword(u"no password here")), "no password here");
}

}  // namespace
