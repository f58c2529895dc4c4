/*
 * Holds one highscore result as a plain value, decides the order of two results, and writes a
 * result as the single XML element that Database::HighscoreList puts on each line of the list.
 */
#include "Highscore.hpp"

#include <utility>

#include "libs/quorl/util/Text.hpp"
#include "libs/quorl/xml/XMLTree.hpp"

using libs::quorl::util::Text;
using libs::quorl::xml::XMLTree;

Highscore::Highscore(std::u16string userid, std::u16string name, int32_t turns, int32_t score, bool female)
    : userid_(std::move(userid)), name_(std::move(name)), turns_(turns), score_(score), female_(female) {}

bool Highscore::ranksBelow(const Highscore& other) const {
  // Score decides first, turns only break ties: 300 in 12 turns ranks below 300 in 10 turns, and
  // 300 in 12 against 300 in 12 ranks neither way.
  return score_ < other.score_ || (score_ == other.score_ && turns_ > other.turns_);
}

std::u16string Highscore::toString() const {
  std::u16string text = u"<highscore userid=\"";
  // Escaping keeps a quote or '<' in the user id or name from ending the attribute or the element
  // early.
  text += XMLTree::addEntities(userid_);
  text += u"\" name=\"";
  text += XMLTree::addEntities(name_);
  text += u"\" turns=\"";
  // Turns and score are written as decimal text, so a negative value keeps its sign.
  text += Text::toText(turns_);
  text += u"\" score=\"";
  text += Text::toText(score_);
  text += u"\" female=\"";
  text += female_ ? u"true" : u"false";
  text += u"\"/>";
  return text;
}
