/*
 * Checks that Highscore writes itself as one self-closing XML element, that any name survives a
 * round trip through XMLTree, and how ranksBelow orders two entries.
 */
#include "Highscore.hpp"

#include <gtest/gtest.h>

#include "libs/quorl/xml/XMLTree.hpp"

using libs::quorl::xml::XMLTree;

TEST(HighscoreTest, TextFormAndEscaping) {
  Highscore plain(u"20150314T092653M007", u"Ayla", -3, 2000000000, false);
  EXPECT_EQ(plain.toString(),
            u"<highscore userid=\"20150314T092653M007\" name=\"Ayla\" turns=\"-3\" score=\"2000000000\" "
            u"female=\"false\"/>");
  // Any name reads back exactly.
  for (const std::u16string name : {u"a\"b", u"x&y;", u"<b>", u"=", u"\u00e9\u20ac", u"&#65;"}) {
    Highscore h(u"id", name, 1, 2, true);
    // The element is parsed back, so the name must be escaped for every special character.
    XMLTree tree{std::optional<std::u16string>(h.toString())};
    ASSERT_NE(tree.getRoot(), nullptr);
    EXPECT_EQ(tree.getRoot()->getAttribute(u"name"), name);
    EXPECT_EQ(tree.getRoot()->getAttribute(u"female"), u"true");
  }
}

TEST(HighscoreTest, Ranking) {
  const Highscore base(u"u", u"n", 10, 100, false);
  EXPECT_TRUE(Highscore(u"u", u"n", 10, 99, false).ranksBelow(base));
  // At equal score, more turns rank lower.
  EXPECT_TRUE(Highscore(u"u", u"n", 11, 100, false).ranksBelow(base));
  // The female flag plays no part in ranking.
  EXPECT_FALSE(Highscore(u"u", u"n", 10, 100, true).ranksBelow(base));
  EXPECT_FALSE(Highscore(u"u", u"n", 9, 100, false).ranksBelow(base));
  // A higher score outranks however many turns it took.
  EXPECT_FALSE(Highscore(u"u", u"n", 99, 101, false).ranksBelow(base));
}
