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
using dbsupport::wearsCrown;
using Change = StoreFileSystem::Change;
using Presence = StoreFileSystem::Presence;

namespace {

constexpr std::u16string_view EMPTY_HERO = u"<hero/>";

bool isCrown(const std::optional<std::u16string>& name) { return name == u"king" || name == u"queen"; }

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
  if (std::any_of(heldHeroFiles_.begin(), heldHeroFiles_.end(), [&](const auto& held) {
        return held.first != username && held.second.heroname == heroname && held.second.userid < userid;
      })) {
    return true;
  }
  // The holders are in creation order: the first one decides.
  const auto held = unsyncedHeroHolders_.find(heroname);
  return held != unsyncedHeroHolders_.end() && *held->second.begin() < userid;
}

void Database::releaseHeroName(const std::u16string& heroname, const Node& user) {
  const auto held = unsyncedHeroHolders_.find(heroname);
  if (held == unsyncedHeroHolders_.end()) return;
  // The accounts created before the user's; a copy, since a sync frees names.
  const std::vector<std::u16string> holders(held->second.begin(),
                                            held->second.lower_bound(user->getAttribute(u"userid").value_or(u"")));
  for (const std::u16string& holder : holders) {
    if (!findUserNodeByUserID(holder)) {
      finishDeletion(holder);
    } else if (files_.syncUserDirectory(holder)) {
      // The hero file's changes last now, and so does the record's last write.
      freeHeldHeroNames(holder);
      unsyncedRecords_.erase(holder);
    }
  }
}

void Database::holdHeroName(const std::u16string& userid, const std::u16string& heroname) {
  if (unsyncedHeroHolders_[heroname].insert(userid).second) unsyncedHeroNames_[userid].push_back(heroname);
}

void Database::holdStoredHeroName(const std::u16string& userid, const std::u16string& username) {
  if (auto stored = storedHeroNames_.find(username); stored != storedHeroNames_.end()) {
    holdHeroName(userid, stored->second);
  }
}

void Database::freeHeldHeroNames(const std::u16string& userid) {
  const auto held = unsyncedHeroNames_.find(userid);
  if (held == unsyncedHeroNames_.end()) return;
  for (const std::u16string& heroname : held->second) {
    const auto holders = unsyncedHeroHolders_.find(heroname);
    holders->second.erase(userid);
    if (holders->second.empty()) unsyncedHeroHolders_.erase(holders);
  }
  unsyncedHeroNames_.erase(held);
}

std::vector<std::u16string> Database::getUnsyncedHeroNames(const std::u16string& userid) const {
  const auto held = unsyncedHeroNames_.find(userid);
  if (held == unsyncedHeroNames_.end()) return {};
  std::vector<std::u16string> names = held->second;
  std::sort(names.begin(), names.end());
  return names;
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
  releaseHeroName(*heroname, user);
  if (isHeroNameTaken(*heroname, user)) return getErrorNode(u"Hero creation failed due to an an existing hero.");
  auto stored = loadableText(*tree, heroReplyOverhead());
  if (!stored) return getErrorNode(INVALID);
  const Change change = files_.saveText(user->getAttribute(u"userid"), std::u16string(HERO_FILE), stored->text);
  if (change == Change::None) return getErrorNode(u"Hero creation failed due to an invalid file handle.");
  // A file replaced but not synced is the hero all the same: memory follows
  // the file, the reply tells that it may not last.
  Node entry = makeHeroEntry(*heroname, username.value_or(u""));
  heroList_->addChild(entry);
  const std::u16string userid = user->getAttribute(u"userid").value_or(u"");
  if (change != Change::Durable) holdStoredHeroName(userid, username.value_or(u""));
  setStoredHeroName(username.value_or(u""), heroname);
  if (change != Change::Durable) return getErrorNode(u"Hero creation failed due to an invalid file handle.");
  // The write synced the directory, and with it a file's rename aside and
  // an earlier hero file's changes.
  heldHeroFiles_.erase(username.value_or(u""));
  freeHeldHeroNames(userid);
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
  if (!heroname || heroname->size() > MAX_NAME_LENGTH) return std::u16string(INVALID);
  releaseHeroName(*heroname, user);
  if (isHeroNameTaken(*heroname, user)) return std::u16string(INVALID);
  auto stored = loadableText(*tree, heroReplyOverhead());
  if (!stored) return std::u16string(INVALID);
  const Change change = files_.saveText(user->getAttribute(u"userid"), std::u16string(HERO_FILE), stored->text);
  if (change == Change::None) return u"Hero saving failed due to an invalid file handle.";
  // The entry keeps its name until the next opening; the file's name is
  // what the next opening reads, so it is held against other accounts now,
  // also when the file was replaced but its directory not synced. Then a
  // power loss may bring the name it replaces back: that one stays held too.
  const std::u16string userid = user->getAttribute(u"userid").value_or(u"");
  if (change != Change::Durable) holdStoredHeroName(userid, username.value_or(u""));
  setStoredHeroName(username.value_or(u""), heroname);
  if (change != Change::Durable) return u"Hero saving failed due to an invalid file handle.";
  // The write synced the directory, and with it the hero file's earlier changes.
  freeHeldHeroNames(userid);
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
  const std::u16string username = user->getAttribute(u"username").value_or(u"");
  const std::u16string userid = user->getAttribute(u"userid").value_or(u"");
  // The file is gone, but its removal may not outlive a power loss: the name
  // it had stays held against accounts created later, beside those held for
  // its earlier changes.
  if (change != Change::Durable) holdStoredHeroName(userid, username);
  setStoredHeroName(username, std::nullopt);
  if (change != Change::Durable) return u"Hero deletion failed due to an invalid file handle.";
  // The removal synced the directory, and with it the file's earlier changes.
  freeHeldHeroNames(userid);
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
  // durable when its last durable state or a state written since wears a
  // crown, since a power loss may bring such a state back: a deleted record
  // by syncing its directory (kept for this), a listed one by writing it
  // again, without a crown. A record that wore no crown in those states
  // cannot give a second one and is let be. After a failed flush at opening
  // the store does not know what an earlier run left unsynced: it is
  // flushed first.
  bool written = (!flushPending_ || flushStore()) && makeDeletionsDurable();
  const std::vector<Node> others = childrenOf(userList_);
  for (const bool crowned : {false, true}) {
    for (const Node& other : others) {
      if (!written) break;
      if (other == user || wearsCrown(*other) != crowned) continue;
      if (!crowned) {
        const auto unsynced = unsyncedRecords_.find(other->getAttribute(u"userid").value_or(u""));
        if (unsynced == unsyncedRecords_.end() || !unsynced->second) continue;
      }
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

bool Database::flushStore() {
  if (!files_.syncStore()) {
    appendLog(u"Store not synced before a crowning", Debugger::ERROR);
    return false;
  }
  flushPending_ = false;
  return true;
}

bool Database::makeDeletionsDurable() {
  // The removals that may bring a crown back come first: a crowning refused
  // because of one of them changes nothing.
  std::vector<std::u16string> crowned, others;
  for (const auto& [id, mayCrown] : unsyncedRecords_) {
    if (!findUserNodeByUserID(id)) (mayCrown ? crowned : others).push_back(id);
  }
  for (const std::u16string& id : crowned) {
    if (!finishDeletion(id)) return false;
  }
  // The others do not concern a crowning; their sync frees the hero names
  // they hold.
  for (const std::u16string& id : others) finishDeletion(id);
  return true;
}

bool Database::finishDeletion(const std::u16string& userid) {
  const Presence there = files_.userDirectoryPresence(userid);
  if (there == Presence::Unknown) {
    // A query that failed is no proof that the directory is gone.
    appendLog(u"Directory of a deleted account not queried: " +
                  LogText::escapeControls(StoreFiles::getUserDirectory(userid).value_or(userid)),
              Debugger::ERROR);
    return false;
  }
  // A directory gone meanwhile has nothing left to sync.
  if (there == Presence::Present && !files_.syncUserDirectory(userid)) return false;
  unsyncedRecords_.erase(userid);
  freeHeldHeroNames(userid);
  files_.deleteUserDirectory(userid);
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
