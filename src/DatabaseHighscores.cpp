// Database: look-ups of accounts and heroes, and the highscore list.
#include <optional>
#include <utility>

#include "Database.hpp"
#include "DatabaseSupport.hpp"
#include "libs/quorl/util/Debugger.hpp"

using libs::quorl::util::Debugger;
using dbsupport::Node;
using dbsupport::OptText;
using dbsupport::SCORE_FILE;
using dbsupport::attribute;
using dbsupport::nameAsReadBack;
using Change = StoreFileSystem::Change;

// ---------------------------------------------------------------- look-ups

Node Database::findUserNodeByUsername(const OptText& username) const {
  // An absent name finds no account and leaves the user list unsearched.
  if (!username) return nullptr;
  return userList_->findChildByAttribute(u"username", *username);
}

Node Database::findUserNodeByUserID(const OptText& userid) const {
  if (!userid) return nullptr;
  return userList_->findChildByAttribute(u"userid", *userid);
}

OptText Database::findUsernameByUserID(const OptText& userid) const {
  return attribute(findUserNodeByUserID(userid), u"username");
}

Node Database::findHeroNodeByHeroname(const OptText& heroname) const {
  // With no hero list loaded, no hero can be found, so the chained look-ups below return nothing.
  if (!heroname || !heroList_) return nullptr;
  return heroList_->findChildByAttribute(u"name", *heroname);
}

Node Database::findHeroNodeByUsername(const OptText& username) const {
  if (!username || !heroList_) return nullptr;
  return heroList_->findChildByAttribute(u"username", *username);
}

Node Database::findUserNodeByHeroname(const OptText& heroname) const {
  // A missing hero or a hero without a username attribute yields an empty OptText, which
  // findUserNodeByUsername turns into no node.
  return findUserNodeByUsername(attribute(findHeroNodeByHeroname(heroname), u"username"));
}

OptText Database::findUsernameByHeroname(const OptText& heroname) const {
  // The name is read from the account, not from the hero record, so a hero whose account is gone
  // gives no username.
  return attribute(findUserNodeByHeroname(heroname), u"username");
}

OptText Database::findUserIDByHeroname(const OptText& heroname) const {
  return attribute(findUserNodeByHeroname(heroname), u"userid");
}

OptText Database::findHeronameByUserID(const OptText& userid) const {
  Node user = findUserNodeByUserID(userid);
  if (!user) return std::nullopt;
  // Heroes are matched through the account's username, so this finds the first hero that names
  // that account.
  return attribute(findHeroNodeByUsername(user->getAttribute(u"username")), u"name");
}

// ---------------------------------------------------------------- highscores

std::optional<std::u16string> Database::HighscoreAdd(const Node& user, const OptText& name, int32_t turns,
                                                     int32_t score, bool female) {
  checkThread();
  if (!user) return u"Highscore adding failed due to invalid user id.";
  if (!name || name->size() > MAX_NAME_LENGTH) return u"Highscore adding failed due to invalid hero name.";
  // A user node without a userid attribute is stored with an empty user id.
  Highscore entry(user->getAttribute(u"userid").value_or(u""), *name, turns, score, female);
  // The name is checked as the next opening reads it from "scores.xml".
  if (nameAsReadBack(entry.toString()) != name) return u"Highscore adding failed due to invalid hero name.";
  // Walk from the end past every entry that ranks below the new one.
  size_t p = highscores_.size();
  while (p > 0 && highscores_[p - 1].ranksBelow(entry)) --p;
  // The walk stopped at once, so the new result ranks no higher than the last entry. On a full
  // list it is left out, and that is not an error. Example: with scores 300, 200 (12 turns) and
  // 100, a new 200 in 10 turns walks past 100 and 200 (12 turns) and stops at p = 1. An equal
  // result lands after its equals.
  if (p == highscores_.size() && p >= static_cast<size_t>(HIGHSCORES)) return std::nullopt;
  highscores_.insert(highscores_.begin() + static_cast<std::ptrdiff_t>(p), std::move(entry));
  std::optional<Highscore> dropped;
  // The insertion can leave the list one entry over HIGHSCORES. The entry pushed off the end is
  // kept so that it can be put back.
  if (highscores_.size() > static_cast<size_t>(HIGHSCORES)) {
    dropped = std::move(highscores_.back());
    highscores_.pop_back();
  }
  // Change::None means the file was not written. Any other value short of Durable means it was
  // written but not synced.
  const Change written = files_.writeFile(SCORE_FILE, HighscoreList());
  if (written == Change::None) {
    // Memory follows the disk, which still holds the old list.
    highscores_.erase(highscores_.begin() + static_cast<std::ptrdiff_t>(p));
    if (dropped) highscores_.push_back(std::move(*dropped));
  }
  // A write that was not synced keeps the new list in memory but still reports a failure to the
  // caller.
  if (written != Change::Durable) return u"Highscore adding failed due to an invalid file handle.";
  return std::nullopt;
}

std::u16string Database::HighscoreList() const {
  checkThread();
  // Each entry goes on its own line, indented by two blanks. An empty list gives only the opening
  // and closing tags.
  std::u16string text = u"<list name=\"Highscore list\">\n";
  for (const Highscore& entry : highscores_) {
    text += u"  ";
    text += entry.toString();
    text += u'\n';
  }
  text += u"</list>\n";
  return text;
}

void Database::removeHighscores(const OptText& userid) {
  if (!userid) return;
  // When nothing matched, the file already holds the right list, so it is not rewritten.
  if (std::erase_if(highscores_, [&](const Highscore& entry) { return entry.getUserID() == *userid; }) == 0) return;
  // The file is rewritten as for an addition, so that the next opening loads
  // the list without them. A failed write is logged; the next change of the
  // list writes the file again.
  const Change written = files_.writeFile(SCORE_FILE, HighscoreList());
  // The entries stay removed from memory whatever the write returned; only the log line tells the
  // two failures apart.
  if (written == Change::Durable) return;
  appendLog(u"Highscores of a deleted account " +
                std::u16string(written == Change::None ? u"not removed: " : u"removed but not synced: ") +
                std::u16string(SCORE_FILE),
            Debugger::ERROR);
}
