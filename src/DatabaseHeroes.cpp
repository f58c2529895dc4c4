// Database: heroes and the crown.
#include <algorithm>

#include "Database.hpp"
#include "DatabaseSupport.hpp"
#include "LogText.hpp"
#include "libs/quorl/util/Debugger.hpp"

using libs::quorl::util::Debugger;
using libs::quorl::xml::XMLNode;
using libs::quorl::xml::XMLTree;
using dbsupport::Node;
using dbsupport::OptText;
using dbsupport::HERO_FILE;
using dbsupport::attribute;
using dbsupport::childrenOf;
using dbsupport::nameAsReadBack;
using Change = StoreFileSystem::Change;

namespace {

constexpr std::u16string_view EMPTY_HERO = u"<hero/>";

bool isCrown(const std::optional<std::u16string>& name) { return name == u"king" || name == u"queen"; }

// True when the record carries a king or a queen attribute.
bool wearsCrown(const XMLNode& record) { return record.getAttribute(u"king") || record.getAttribute(u"queen"); }

// Removes every king and queen attribute from the record.
void removeCrown(XMLNode& record) {
  auto attributes = record.getAttributes();
  if (!attributes) return;
  std::erase_if(*attributes, [](const auto& row) { return isCrown(row.first); });
  record.setAttributes(attributes);
}

// The hero's name when the stored hero reads back with exactly the name its
// tree has; none otherwise (no name, one that does not decode and is dropped
// when written, one that another attribute of that name stands in for, one
// that the line-end joining changes). Only the root's start tag is written
// and read again: the root's attributes are all that the name depends on.
// The check reads the writer's text, without the references the store's files
// give carriage returns, so a name holding one stays refused: names also go
// into the highscore list, whose file keeps its text as written.
OptText storedHeroName(const Node& root) {
  OptText name = attribute(root, u"name");
  if (!name) return std::nullopt;
  auto head = std::make_shared<XMLNode>(root->getName());
  head->setAttributes(root->getAttributes());
  if (nameAsReadBack(XMLTree(head).toString()) != name) return std::nullopt;
  return name;
}

// The escaped length that an attribute `name`="value" adds to an element's
// XML text.
size_t attributeWireLength(std::u16string_view name, const std::u16string& value) {
  auto element = std::make_shared<XMLNode>(std::u16string(u"h"));
  const size_t bare = XMLTree::escapedLength(XMLTree(element).toString());
  element->addAttribute(std::u16string(name), value);
  return XMLTree::escapedLength(XMLTree(element).toString()) - bare;
}

// The most that a ruler's attribute with a name of MAX_NAME_LENGTH units can
// add: the name made of the unit whose escaped form is the longest.
size_t longestRulerAttribute() {
  size_t longest = 0;
  for (int unit : {int{'"'}, int{'&'}, int{'<'}, int{'\''}, 0x01, 0x7F, 0x80, 0x7FF, 0xD800, 0xFFFF}) {
    longest = std::max(longest, attributeWireLength(u"queen", std::u16string(Database::MAX_NAME_LENGTH,
                                                                               static_cast<char16_t>(unit))));
  }
  return longest;
}

}  // namespace

Node Database::makeHeroEntry(const std::u16string& heroname, const std::u16string& username) {
  // Made as an element rather than parsed from text, so that any name, quotes
  // and ampersands included, is kept exactly.
  auto entry = std::make_shared<XMLNode>(std::u16string(u"hero"));
  entry->addAttribute(u"name", heroname);
  entry->addAttribute(u"username", username);
  return entry;
}

size_t Database::heroReplyOverhead() const {
  static const size_t wrapper = XMLTree::escapedLength(u"<msg id=\"heroload\"></msg>");
  static const size_t anyRuler = longestRulerAttribute();
  // Only a ruler crowned before names were bounded can need more room than
  // any ruler within MAX_NAME_LENGTH.
  const OptText ruler = queenNode_ ? getQueen() : getKing();
  if (!ruler || ruler->size() <= MAX_NAME_LENGTH) return wrapper + anyRuler;
  return wrapper + std::max(anyRuler, attributeWireLength(queenNode_ ? u"queen" : u"king", *ruler));
}

bool Database::isHeroNameTaken(const std::u16string& heroname, const Node& user) const {
  const OptText username = user->getAttribute(u"username");
  if (OptText owner = attribute(findHeroNodeByHeroname(heroname), u"username"); owner && owner != username) {
    return true;
  }
  const auto stored = storedHeroOwners_.find(heroname);
  if (stored != storedHeroOwners_.end() && stored->second != username) return true;
  // User ids are time-ordered: an account created before the holder would
  // keep the name at the next opening, one created after it would lose it.
  const std::u16string userid = user->getAttribute(u"userid").value_or(u"");
  return std::any_of(heldHeroFiles_.begin(), heldHeroFiles_.end(), [&](const auto& held) {
    return held.first != username && held.second.heroname == heroname && held.second.userid < userid;
  });
}

void Database::setStoredHeroName(const std::u16string& username, const OptText& heroname) {
  if (auto held = storedHeroNames_.find(username); held != storedHeroNames_.end()) {
    if (auto owner = storedHeroOwners_.find(held->second); owner != storedHeroOwners_.end() && owner->second == username) {
      storedHeroOwners_.erase(owner);
    }
    storedHeroNames_.erase(held);
  }
  if (!heroname) return;
  storedHeroNames_[username] = *heroname;
  storedHeroOwners_[*heroname] = username;
}

Node Database::HeroCreate(const Node& user, const XMLTree* tree) {
  checkThread();
  static constexpr std::u16string_view INVALID = u"Hero creation failed due to invalid hero data.";
  if (!user) return getErrorNode(u"Hero creation failed due to an invalid user name.");
  OptText username = user->getAttribute(u"username");
  const auto held = heldHeroFiles_.find(username.value_or(u""));
  if (findHeroNodeByUsername(username) || (held != heldHeroFiles_.end() && !held->second.moved)) {
    return getErrorNode(u"Hero creation failed due to an existing hero.");
  }
  // The name checked is the one the next opening reads from the stored file.
  OptText heroname = storedHeroName(tree ? tree->getRoot() : nullptr);
  if (!heroname || heroname->size() > MAX_NAME_LENGTH) return getErrorNode(INVALID);
  if (isHeroNameTaken(*heroname, user)) return getErrorNode(u"Hero creation failed due to an an existing hero.");
  auto stored = loadableText(*tree, heroReplyOverhead());
  if (!stored) return getErrorNode(INVALID);
  const Change change = files_.saveText(user->getAttribute(u"userid"), std::u16string(HERO_FILE), stored->text);
  if (change == Change::None) return getErrorNode(u"Hero creation failed due to an invalid file handle.");
  // A file replaced but not synced is the hero all the same: memory follows
  // the file, the reply tells that it may not last.
  Node entry = makeHeroEntry(*heroname, username.value_or(u""));
  heroList_->addChild(entry);
  setStoredHeroName(username.value_or(u""), heroname);
  if (change != Change::Durable) return getErrorNode(u"Hero creation failed due to an invalid file handle.");
  // The write synced the directory, and with it a file's rename aside.
  heldHeroFiles_.erase(username.value_or(u""));
  return entry;
}

std::optional<std::u16string> Database::HeroSave(const Node& user, const Node& hero, const XMLTree* tree) {
  checkThread();
  static constexpr std::u16string_view INVALID = u"Hero saving failed due to invalid hero data.";
  if (!user) return u"Hero saving failed due to an invalid user name.";
  if (!hero) return u"Hero saving failed due to missing hero data.";
  if (!tree || !tree->getRoot()) return std::u16string(INVALID);
  OptText username = user->getAttribute(u"username");
  // The name checked is the one the next opening reads from the stored file;
  // a hero that would read back nameless would be lost there.
  OptText heroname = storedHeroName(tree->getRoot());
  if (!heroname || heroname->size() > MAX_NAME_LENGTH || isHeroNameTaken(*heroname, user)) {
    return std::u16string(INVALID);
  }
  auto stored = loadableText(*tree, heroReplyOverhead());
  if (!stored) return std::u16string(INVALID);
  const Change change = files_.saveText(user->getAttribute(u"userid"), std::u16string(HERO_FILE), stored->text);
  if (change == Change::None) return u"Hero saving failed due to an invalid file handle.";
  // The entry keeps its name until the next opening; the file's name is
  // what the next opening reads, so it is held against other accounts now,
  // also when the file was replaced but its directory not synced.
  setStoredHeroName(username.value_or(u""), heroname);
  if (change != Change::Durable) return u"Hero saving failed due to an invalid file handle.";
  return std::nullopt;
}

Node Database::HeroLoad(const Node& user) {
  checkThread();
  if (!user) return nullptr;
  return findHeroNodeByUsername(user->getAttribute(u"username"));
}

std::optional<std::u16string> Database::HeroLoad(const Node& user, const Node& hero) {
  checkThread();
  if (!user) return std::nullopt;
  if (!hero) return std::u16string(EMPTY_HERO);
  OptText text = files_.loadData(user->getAttribute(u"userid"), std::u16string(HERO_FILE));
  if (!text) return std::u16string(EMPTY_HERO);
  XMLTree tree(*text);
  Node root = tree.getRoot();
  if (!root) return std::u16string(EMPTY_HERO);
  if (queenNode_) {
    root->addAttribute(u"queen", getQueen());
  } else {
    root->addAttribute(u"king", getKing());
  }
  return tree.toString();
}

std::optional<std::u16string> Database::HeroDelete(const OptText& username, bool cheater) {
  return HeroDelete(findUserNodeByUsername(username), findHeroNodeByUsername(username), cheater);
}

std::optional<std::u16string> Database::HeroDelete(const Node& user, const Node& hero, bool cheater) {
  checkThread();
  if (!user) return u"Hero deletion failed due to an invalid user name.";
  // An entry the list no longer holds (its hero was deleted meanwhile) is
  // as good as none.
  if (!hero || heroList_->indexOf(hero) < 0) return u"Hero deletion failed due to missing hero data.";
  if (cheater && Debugger::getDebugLevel() == Debugger::ERROR) {
    appendLog(u"HeroDelete (cheater): " + LogText::escapeControls(hero->getAttribute(u"name").value_or(u"null")),
              Debugger::ERROR);
  }
  const Change change = files_.deleteData(user->getAttribute(u"userid"), std::u16string(HERO_FILE));
  if (change == Change::None) return u"Hero deletion failed due to an invalid file handle.";
  heroList_->removeChild(hero);
  setStoredHeroName(user->getAttribute(u"username").value_or(u""), std::nullopt);
  // The file is gone, but its removal may not outlive a power loss.
  if (change != Change::Durable) return u"Hero deletion failed due to an invalid file handle.";
  return std::nullopt;
}

std::optional<std::u16string> Database::HeroCrown(const Node& user, const Node& hero, bool female) {
  checkThread();
  // A record dropped from the user list (its account was deleted) cannot
  // take the crown.
  if (!isListedUser(user)) return u"Hero crowning failed due to an invalid user name.";
  if (!hero) return u"Hero crowning failed due to missing hero data.";
  // Every other record that wears a crown loses it first, each written on
  // its own, and the new ruler's record is written last: whichever write
  // fails, the disk holds the old ruler or nobody or the new ruler, never two.
  // A write that failed stops the crowning.
  //
  // Before that, a record whose last write or removal was not synced is made
  // durable, since a power loss may bring back an older state of it that
  // still wears a crown: a deleted record by syncing its directory (kept for
  // this), a listed one by writing it again, without a crown.
  bool written = makeDeletionsDurable();
  const std::vector<Node> others = childrenOf(userList_);
  for (const bool crowned : {false, true}) {
    for (const Node& other : others) {
      if (!written) break;
      if (other == user || wearsCrown(*other) != crowned) continue;
      if (!crowned && !unsyncedRecords_.contains(other->getAttribute(u"userid").value_or(u""))) continue;
      written = changeUserRecord(other, removeCrown);
    }
  }
  // The new ruler's own crown, if any, goes in the same write as the new one.
  written = written && changeUserRecord(user, [&](XMLNode& record) {
              removeCrown(record);
              record.addAttribute(female ? u"queen" : u"king", hero->getAttribute(u"name"));
            });
  // Each record in memory is what its file holds (a file left as it was puts
  // its record back), so the ruler found again is the one the next opening
  // finds.
  initKingOrQueen();
  if (!written) return u"Hero saving crowning due to an invalid file handle.";
  return std::nullopt;
}

bool Database::makeDeletionsDurable() {
  for (auto pending = unsyncedRecords_.begin(); pending != unsyncedRecords_.end();) {
    const std::u16string id = *pending;
    if (findUserNodeByUserID(id)) {
      ++pending;
      continue;
    }
    // A directory gone meanwhile has nothing left to sync.
    if (files_.userDirectoryExists(id) && !files_.syncUserDirectory(id)) return false;
    pending = unsyncedRecords_.erase(pending);
    files_.deleteUserDirectory(id);
  }
  return true;
}

std::optional<std::u16string> Database::getKing() const {
  if (kingNode_) {
    if (OptText king = kingNode_->getAttribute(u"king")) return king;
  }
  if (!queenNode_) return std::u16string(NO_KING);
  return std::nullopt;
}

std::optional<std::u16string> Database::getQueen() const { return attribute(queenNode_, u"queen"); }
