// Database: accounts and login.
#include <algorithm>
#include <functional>

#include "Database.hpp"
#include "DatabaseSupport.hpp"
#include "LogText.hpp"
#include "libs/quorl/util/Clock.hpp"
#include "libs/quorl/util/Debugger.hpp"
#include "libs/quorl/util/FileManager.hpp"
#include "libs/quorl/util/Identifier.hpp"
#include "libs/quorl/util/SecureHash.hpp"
#include "libs/quorl/util/Text.hpp"

using libs::quorl::util::Clock;
using libs::quorl::util::Debugger;
using libs::quorl::util::FileManager;
using libs::quorl::util::Identifier;
using libs::quorl::util::SecureHash;
using libs::quorl::util::Text;
using libs::quorl::xml::XMLNode;
using libs::quorl::xml::XMLTree;
using dbsupport::Node;
using dbsupport::OptText;
using dbsupport::HERO_FILE;
using dbsupport::USER_FILE;
using dbsupport::isAsideFile;
using dbsupport::attribute;
using dbsupport::childrenOf;
using dbsupport::wearsCrown;
using Change = StoreFileSystem::Change;
using Presence = StoreFileSystem::Presence;

namespace {

// How many fresh identifiers account creation tries before it gives up; an
// identifier is taken only by an account made in the same second.
constexpr int MAX_ID_ATTEMPTS = 2000;

constexpr std::u16string_view VERSION_FAILED =
    u"Your client software needs to be updated.\nThis server requires version 2.0 or newer.";

}  // namespace

bool Database::isAllowedUsername(const OptText& username) {
  if (!username || username->empty()) return false;
  return std::all_of(username->begin(), username->end(), [](char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
  });
}

Node Database::getErrorNode(std::u16string_view sentence) {
  auto error = std::make_shared<XMLNode>(std::u16string(u"error"));
  error->addAttribute(u"desc", std::u16string(sentence));
  return error;
}

Change Database::writeUserRecord(const Node& user, bool crownedBefore) {
  const OptText id = user->getAttribute(u"userid");
  const Change written = files_.saveText(id, std::u16string(USER_FILE), XMLTree(user).toString());
  // A durable write makes every earlier one of the record durable too (its
  // directory is synced); an unsynced one may be undone by a power loss,
  // which may then bring back the state it replaced (the last durable one,
  // or one written since) or leave this one.
  if (written == Change::Durable) {
    unsyncedRecords_.erase(id.value_or(u""));
    // The sync made the hero file's changes in the directory last too.
    freeHeldHeroNames(id.value_or(u""));
  }
  if (written == Change::Unsynced) {
    bool& crowned = unsyncedRecords_[id.value_or(u"")];
    crowned = crowned || crownedBefore || wearsCrown(*user);
  }
  return written;
}

bool Database::changeUserRecord(const Node& user, const std::function<void(XMLNode&)>& change) {
  const auto before = user->getAttributes();
  const bool crowned = wearsCrown(*user);
  change(*user);
  const Change written = writeUserRecord(user, crowned);
  // Memory follows the disk: a file left as it was leaves the record as it was.
  if (written == Change::None) user->setAttributes(before);
  return written == Change::Durable;
}

bool Database::isListedUser(const Node& user) const { return user && userList_->indexOf(user) >= 0; }

std::optional<std::u16string> Database::createUserID() const {
  for (int attempt = 0; attempt < MAX_ID_ATTEMPTS; ++attempt) {
    std::u16string id = Identifier::createUniqueID();
    // Two runs started within one second make the same identifiers, so an
    // identifier may already name an account or a directory.
    // A directory whose presence cannot be queried counts as taken.
    if (StoreFiles::isUserID(id) && !findUserNodeByUserID(id) && files_.userDirectoryPresence(id) == Presence::Absent) {
      return id;
    }
  }
  return std::nullopt;
}

Node Database::UserCreate(const OptText& username, const OptText& password, const OptText& version) {
  checkThread();
  if (version != VERSION) return getErrorNode(VERSION_FAILED);
  if (!isAllowedUsername(username)) return getErrorNode(u"User creation failed due to an invalid username.");
  if (!SecureHash::isSecureHash(password)) return getErrorNode(u"User creation failed due to an invalid password.");
  if (findUserNodeByUsername(username)) return getErrorNode(u"User creation failed due to an existing user.");
  OptText id = createUserID();
  if (!id) return getErrorNode(u"User creation failed due to an invalid user id.");

  auto record = std::make_shared<XMLNode>(std::u16string(u"user"));
  record->addAttribute(u"userid", *id);
  record->addAttribute(u"username", *username);
  record->addAttribute(u"password", *password);
  static constexpr std::u16string_view FAILED = u"User creation failed due to invalid user data.";
  if (!files_.createUserDirectory(id)) return getErrorNode(FAILED);
  const Change written = writeUserRecord(record, false);
  if (written == Change::None) return getErrorNode(FAILED);
  // A record written but not synced is the account all the same: memory
  // follows the file, the reply tells that it may not last.
  userList_->addChild(record);
  if (written != Change::Durable) return getErrorNode(FAILED);
  return record;
}

Node Database::UserVerify(const OptText& username, const OptText& response, const OptText& sessionID,
                          const OptText& version) {
  checkThread();
  if (version != VERSION) return getErrorNode(VERSION_FAILED);
  Node user = findUserNodeByUsername(username);
  if (!user) return getErrorNode(u"User verification failed due to an invalid user id.");
  if (!SecureHash::isSecureHash(response)) {
    return getErrorNode(u"User verification failed due to an invalid password.");
  }
  OptText expected = SecureHash::createHash(user->getAttribute(u"password"), sessionID);
  if (!expected) return getErrorNode(u"User verification failed due to an invalid session id.");
  if (response != expected) return getErrorNode(u"User verification failed due to a wrong password.");
  const std::u16string now = Text::toText(Clock::get().currentTimeMillis());
  if (!changeUserRecord(user, [&](XMLNode& record) { record.setOrAddAttribute(u"lastlogin", now); })) return getErrorNode(u"User verification failed due to invalid user data.");
  return user;
}

std::optional<std::u16string> Database::UserDelete(const Node& user, bool cheater) {
  checkThread();
  if (!user) return u"User deletion failed due to an invalid user id.";
  OptText username = user->getAttribute(u"username");
  if (!username || *username == adminName_) return u"User deletion failed due to an invalid user name.";
  if (cheater && Debugger::getDebugLevel() == Debugger::ERROR) {
    appendLog(u"UserDelete (cheater): " + LogText::escapeControls(*username), Debugger::ERROR);
  }
  OptText id = user->getAttribute(u"userid");
  const bool crowned = wearsCrown(*user);
  const Change removed = files_.deleteData(id, std::u16string(USER_FILE));
  if (removed == Change::None) return u"User deletion failed due to missing user data.";
  // What a power loss may bring back with the record while its removal is
  // not synced: its crown, and the names its hero files hold (the stored
  // file's and a duplicate's held in place or moved aside unsynced, beside
  // those held for the stored file's earlier changes). They stay held until
  // the removal is synced.
  const std::u16string userid = id.value_or(u"");
  if (removed != Change::Durable) {
    holdStoredHeroName(userid, *username);
    if (auto held = heldHeroFiles_.find(*username); held != heldHeroFiles_.end()) {
      holdHeroName(userid, held->second.heroname);
    }
  }

  // From here on every step runs whatever the others did: the record is gone
  // from the disk, so the next opening loads nothing of the account, and
  // nothing of it stays in memory either. A file that could not be removed
  // stays unread: no record names its directory, and no new account is given
  // a directory that exists.
  for (DataType type : {DataType::Singletons, DataType::Achievements, DataType::Highscores, DataType::KeyConfig,
                        DataType::Statistics}) {
    removeAccountFile(id, *getDataFile(type));
  }
  // A hero that got no entry at opening still has its file.
  if (HeroDelete(username, cheater)) removeAccountFile(id, std::u16string(HERO_FILE));
  if (Node hero = findHeroNodeByUsername(username)) heroList_->removeChild(hero);
  removeAccountLeftovers(id);
  heldHeroFiles_.erase(*username);
  setStoredHeroName(*username, std::nullopt);
  // The record's removal lasts once its directory is synced; when that sync
  // failed, one more is tried. Until one succeeds the directory stays, so that
  // a crowning can still make the removal last before it relies on it (the
  // record may come back, crown and all, after a power loss), and the hero
  // names held for the account stay held against accounts created later.
  if (removed == Change::Durable || files_.syncUserDirectory(id)) {
    unsyncedRecords_.erase(userid);
    freeHeldHeroNames(userid);
    files_.deleteUserDirectory(id);
  } else {
    bool& mayCrown = unsyncedRecords_[userid];
    mayCrown = mayCrown || crowned;
  }
  nameAccountFilesLeft(id);
  loadedLengths_.erase(userid);
  if (isListedUser(user)) userList_->removeChild(user);
  removeHighscores(id);
  if (user == kingNode_ || user == queenNode_) initKingOrQueen();
  // Its removal may not outlive a power loss.
  if (removed != Change::Durable) return u"User deletion failed due to missing user data.";
  return std::nullopt;
}

void Database::removeAccountFile(const OptText& id, const std::u16string& file) {
  const OptText path = StoreFiles::getFilePath(id, file);
  if (path && files_.presence(*path) != Presence::Absent) files_.deleteData(id, file);
}

void Database::removeAccountLeftovers(const OptText& id) {
  const OptText dir = StoreFiles::getUserDirectory(id);
  if (!dir) return;
  // Hero files set aside at opening, whatever their numbers, and temporary
  // files of writes that a crash interrupted.
  for (const auto& name : files_.listFiles(*dir).value_or(std::vector<std::u16string>{})) {
    if (isAsideFile(name) || FileManager::isTemporaryName(name)) removeAccountFile(id, name);
  }
}

void Database::nameAccountFilesLeft(const OptText& id) {
  const OptText dir = StoreFiles::getUserDirectory(id);
  if (!dir || files_.presence(*dir) == Presence::Absent) return;
  const auto name = [&](const std::u16string& path) {
    appendLog(u"File of a deleted account not removed: " + LogText::escapeControls(path), Debugger::ERROR);
  };
  const auto files = files_.listFiles(*dir);
  const auto directories = files_.listDirectories(*dir);
  // A directory that cannot be listed is named itself.
  if (!files || !directories) return name(*dir + u'/');
  for (const auto& file : *files) name(*dir + u'/' + file);
  for (const auto& directory : *directories) name(*dir + u'/' + directory + u'/');
}

std::optional<std::u16string> Database::UserChangePass(const Node& user, const OptText& password) {
  checkThread();
  if (!user) return u"Password change failed due to an invalid user id.";
  if (!SecureHash::isSecureHash(password)) return u"Password change failed due to an invalid password.";
  if (!changeUserRecord(user, [&](XMLNode& record) { record.setOrAddAttribute(u"password", *password); })) return u"Password change failed due to invalid user data.";
  return std::nullopt;
}

std::optional<std::u16string> Database::UserMute(const OptText& username) {
  checkThread();
  Node user = findUserNodeByUsername(username);
  if (!user) return u"User muting failed due to an invalid user id.";
  if (!changeUserRecord(user, [](XMLNode& record) { record.setOrAddAttribute(u"muted", std::u16string(u"true")); })) {
    return u"User muting failed due to invalid user data.";
  }
  return std::nullopt;
}

std::optional<std::u16string> Database::UserUnmute(const OptText& username) {
  checkThread();
  Node user = findUserNodeByUsername(username);
  if (!user) return u"User unmuting failed due to an invalid user id.";
  if (!changeUserRecord(user, [](XMLNode& record) { record.removeAttribute(u"muted"); })) return u"User unmuting failed due to invalid user data.";
  return std::nullopt;
}

bool Database::isMuted(const Node& user) const { return user && user->getBooleanAttribute(u"muted"); }

std::vector<std::u16string> Database::getMuteList() const {
  std::vector<std::u16string> names;
  for (const Node& user : childrenOf(userList_)) {
    if (!isMuted(user)) continue;
    if (OptText name = attribute(findHeroNodeByUsername(user->getAttribute(u"username")), u"name")) {
      names.push_back(*name);
    }
  }
  return names;
}

bool Database::isAdmin(const OptText& username) const { return username && *username == adminName_; }
