#include "Database.hpp"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <functional>
#include <utility>

#include "LogText.hpp"
#include "libs/quorl/net/Protocol.hpp"
#include "libs/quorl/net/Socket.hpp"
#include "libs/quorl/util/Clock.hpp"
#include "libs/quorl/util/EventDispatcher.hpp"
#include "libs/quorl/util/FileManager.hpp"
#include "libs/quorl/util/Debugger.hpp"
#include "libs/quorl/util/Identifier.hpp"
#include "libs/quorl/util/SecureHash.hpp"
#include "libs/quorl/util/Text.hpp"

using libs::quorl::util::Clock;
using libs::quorl::util::Debugger;
using libs::quorl::util::EventDispatcher;
using libs::quorl::util::FileManager;
using libs::quorl::util::Identifier;
using libs::quorl::util::SecureHash;
using libs::quorl::util::Text;
using libs::quorl::xml::XMLNode;
using libs::quorl::xml::XMLTree;

using Node = std::shared_ptr<XMLNode>;
using OptText = std::optional<std::u16string>;
using Change = StoreFileSystem::Change;

namespace {

constexpr std::u16string_view USER_FILE = u"userdata.xml";
constexpr std::u16string_view HERO_FILE = u"herodata.xml";
// A hero file set aside at opening (its name was another account's) is kept
// as HERO_FILE + ASIDE_SUFFIX + a number; the store never reads such a file.
constexpr std::u16string_view ASIDE_SUFFIX = u".duplicate-";
constexpr int MAX_ASIDE_FILES = 100;
constexpr std::u16string_view SCORE_FILE = u"scores.xml";
constexpr std::u16string_view EMPTY_HERO = u"<hero/>";
constexpr std::u16string_view LIST = u"list";
constexpr std::u16string_view USER_LIST_NAME = u"User list";
constexpr std::u16string_view HERO_LIST_NAME = u"Hero list";
// How many fresh identifiers account creation tries before it gives up; an
// identifier is taken only by an account made in the same second.
constexpr int MAX_ID_ATTEMPTS = 2000;

constexpr std::u16string_view VERSION_FAILED =
    u"Your client software needs to be updated.\nThis server requires version 2.0 or newer.";

OptText attribute(const Node& node, std::u16string_view name) {
  return node ? node->getAttribute(name) : std::nullopt;
}

// The XML text of a document whose root is a deep copy of the element.
std::u16string documentText(const Node& root) { return XMLTree(root).toString(); }

// The children of an element, in order.
std::vector<Node> childrenOf(const Node& parent) {
  std::vector<Node> children;
  if (!parent) return children;
  const int32_t count = parent->countChildren();
  Node child = parent->getChild();
  for (int32_t i = 0; i < count && child; ++i, child = child->getNext()) children.push_back(child);
  return children;
}

Node newList(std::u16string_view name) {
  auto list = std::make_shared<XMLNode>(std::u16string(LIST));
  list->addAttribute(u"name", std::u16string(name));
  return list;
}

// The name of the nth hero file set aside, from 1.
std::u16string asideFile(int n) {
  std::u16string name(HERO_FILE);
  name += ASIDE_SUFFIX;
  name += Text::toText(n);
  return name;
}

// The name attribute that the store reads back from a stored element's text:
// the text passed through the file's UTF-8 and its line-end joining, then
// parsed; none when it would read back without one.
OptText nameAsReadBack(std::u16string_view stored) {
  const std::u16string read = FileManager::joinLines(Text::fromUtf8(Text::toUtf8(std::u16string(stored))));
  return attribute(XMLTree(read).getRoot(), u"name");
}

// The hero's name when the stored hero reads back with exactly the name its
// tree has; none otherwise (no name, one that does not decode and is dropped
// when written, one that another attribute of that name stands in for, one
// that the line-end joining changes). Only the root's start tag is written
// and read again: the root's attributes are all that the name depends on.
OptText storedHeroName(const Node& root) {
  OptText name = attribute(root, u"name");
  if (!name) return std::nullopt;
  auto head = std::make_shared<XMLNode>(root->getName());
  head->setAttributes(root->getAttributes());
  if (nameAsReadBack(XMLTree(head).toString()) != name) return std::nullopt;
  return name;
}

size_t saturatingAdd(size_t a, size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

// The indentation the XML text of the tree holds at least: two blanks per
// level for every element below the root. Stops counting beyond limit.
size_t indentationAtLeast(const Node& root, size_t limit) {
  size_t total = 0;
  std::vector<std::pair<const XMLNode*, size_t>> open;
  if (root) open.emplace_back(root.get(), 0);
  while (!open.empty()) {
    auto [node, depth] = open.back();
    open.pop_back();
    total += 2 * depth;
    if (total > limit) return total;
    for (const Node& child : node->children()) open.emplace_back(child.get(), depth + 1);
  }
  return total;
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

// ---------------------------------------------------------------- opening

size_t Database::replyLimit() {
  return std::min(static_cast<size_t>(libs::quorl::net::Protocol::DEFAULT_MSG_BUF_SIZE),
                  libs::quorl::net::Socket::MAX_QUEUED_UNITS);
}

void Database::checkThread() const {
#ifndef NDEBUG
  assert(!opened_ || !dispatcher_ || dispatcher_->isDispatcherThread());
#endif
}

Database::Database(Key, EventDispatcher* dispatcher, std::u16string root, std::shared_ptr<StoreFileSystem> fs)
    : dispatcher_(dispatcher), log_(root, fs), files_(std::move(root), log_, std::move(fs)) {}

Database::~Database() = default;

Database::Opening Database::open(EventDispatcher* dispatcher, const std::vector<std::u16string>& arguments,
                                 std::u16string root) {
  return open(dispatcher, arguments, std::move(root), StoreFileSystem::local());
}

Database::Opening Database::open(EventDispatcher* dispatcher, const std::vector<std::u16string>& arguments,
                                 std::u16string root, std::shared_ptr<StoreFileSystem> fs) {
  if (!root.empty() && root.back() != u'/') root += u'/';
  auto store = std::make_unique<Database>(Key(), dispatcher, std::move(root), std::move(fs));
  if (auto failure = store->openStore(arguments)) return {nullptr, *failure};
  return {std::move(store), {}};
}

std::unique_ptr<Database> Database::openOrExit(EventDispatcher* dispatcher,
                                               const std::vector<std::u16string>& arguments) {
  Opening opening = open(dispatcher, arguments);
  if (opening.store) return std::move(opening.store);
  std::string line = opening.failure + "\n";
  for (size_t done = 0; done < line.size();) {
    ssize_t n = ::write(2, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  std::_Exit(1);
}

std::optional<std::string> Database::openStore(const std::vector<std::u16string>& arguments) {
  for (size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == u"-admin") adminName_ = arguments[i + 1];
  }
  if (auto failure = log_.open()) return failure;

  createUserList();
  createHeroList();
  createScoreList();

  if (!findUserNodeByUsername(adminName_)) {
    std::u16string password(ADMIN_PASS);
    if (const char* fromEnvironment = std::getenv(ADMIN_PASSWORD_VARIABLE); fromEnvironment && *fromEnvironment) {
      password = Text::fromUtf8(fromEnvironment);
    }
    Node admin = UserCreate(adminName_, SecureHash::createHash(password), std::u16string(VERSION));
    if (admin->getName() == u"error") return Text::toUtf8OrNull(admin->getAttribute(u"desc"));
  }

  appendLog(u"Database opened", Debugger::DEBUG);
  if (Debugger::isEnabled(Debugger::DEBUG)) {
    appendLog(LogText::document(documentText(userList_)), Debugger::DEBUG);
    appendLog(LogText::document(documentText(heroList_)), Debugger::DEBUG);
  }
  initKingOrQueen();
  opened_ = true;
  return std::nullopt;
}

void Database::createUserList() {
  std::vector<Node> records;
  std::optional<size_t> adminAt;
  auto top = files_.listDirectories(u".");
  if (top) {
    // The first name ending in "logs" is the log directory.
    auto logs = std::find_if(top->begin(), top->end(), [](const std::u16string& name) {
      return name.ends_with(StoreLog::LOG_DIRECTORY);
    });
    if (logs != top->end()) top->erase(logs);
  }
  for (const auto& a : top.value_or(std::vector<std::u16string>{})) {
    for (const auto& b : files_.listDirectories(a).value_or(std::vector<std::u16string>{})) {
      std::u16string ab = a + u'/' + b;
      for (const auto& c : files_.listDirectories(ab).value_or(std::vector<std::u16string>{})) {
        std::u16string abc = ab + u'/' + c;
        for (const auto& d : files_.listDirectories(abc).value_or(std::vector<std::u16string>{})) {
          std::u16string dir = abc + u'/' + d;
          std::u16string path = dir + u'/' + std::u16string(USER_FILE);
          auto text = files_.readFile(path);
          if (!text) continue;
          // Each record is read on its own, and only a user element whose id
          // names the very directory it was found in is taken.
          Node record = XMLTree(*text).getRoot();
          OptText id = attribute(record, u"userid");
          if (!record || record->getName() != u"user" || !id || StoreFiles::getUserDirectory(id) != dir ||
              !record->getAttribute(u"username")) {
            appendLog(u"Damaged user record skipped: " + path, Debugger::ERROR);
            continue;
          }
          if (!adminAt && record->getAttribute(u"username") == adminName_) adminAt = records.size();
          records.push_back(std::move(record));
        }
      }
    }
  }
  // The list begins with the administrator's record, the others keeping
  // their cyclic order.
  if (adminAt) std::rotate(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(*adminAt), records.end());
  userList_ = newList(USER_LIST_NAME);
  for (auto& record : records) userList_->addChild(std::move(record));
}

void Database::createHeroList() {
  heroList_ = newList(HERO_LIST_NAME);
  struct Found {
    Node user;
    std::u16string heroname, username, userid;
  };
  std::vector<Found> found;
  // Which of the found heroes keeps each name.
  std::unordered_map<std::u16string, size_t> keeper;
  for (const Node& user : childrenOf(userList_)) {
    auto text = files_.loadData(user->getAttribute(u"userid"), std::u16string(HERO_FILE));
    if (!text) continue;
    OptText heroname = attribute(XMLTree(*text).getRoot(), u"name");
    OptText username = user->getAttribute(u"username");
    if (!heroname || !username) continue;
    found.push_back({user, *heroname, *username, user->getAttribute(u"userid").value_or(u"")});
    // User ids are time-ordered: the account created first keeps the name,
    // whatever the order of the listing.
    auto [held, fresh] = keeper.try_emplace(*heroname, found.size() - 1);
    if (!fresh && found.back().userid < found[held->second].userid) held->second = found.size() - 1;
  }
  for (size_t i = 0; i < found.size(); ++i) {
    const size_t keeps = keeper.at(found[i].heroname);
    if (keeps != i) {
      setHeroAside(found[i].user, found[keeps].user);
      continue;
    }
    heroList_->addChild(makeHeroEntry(found[i].heroname, found[i].username));
    setStoredHeroName(found[i].username, found[i].heroname);
  }
}

void Database::setHeroAside(const Node& user, const Node& keeper) {
  const OptText id = user->getAttribute(u"userid");
  const std::u16string from = StoreFiles::getFilePath(id, std::u16string(HERO_FILE)).value_or(u"");
  OptText kept;
  for (int n = 1; n <= MAX_ASIDE_FILES && !kept; ++n) {
    OptText to = StoreFiles::getFilePath(id, asideFile(n));
    if (!to || files_.exists(*to)) continue;
    if (files_.renameFile(from, *to)) kept = to;
    break;
  }
  // A file that could not be moved stays where it is; the account must not
  // write over it with a new hero.
  if (!kept) heldHeroFiles_.insert(user->getAttribute(u"username").value_or(u""));
  auto account = [](const Node& record) {
    return LogText::escapeControls(record->getAttribute(u"username").value_or(u"null")) + u" (" +
           record->getAttribute(u"userid").value_or(u"") + u")";
  };
  appendLog(u"Duplicate hero name skipped: " + from + u" of account " + account(user) +
                u"; the name stays with the account created first, " + account(keeper) + u"; the file is kept " +
                (kept ? u"as " + *kept : u"in place"),
            Debugger::ERROR);
}

void Database::createScoreList() {
  highscores_.clear();
  auto text = files_.readFile(SCORE_FILE);
  if (!text) return;
  Node root = XMLTree(*text).getRoot();
  std::vector<Node> entries = childrenOf(root);
  if (!root) {
    // A file that does not parse as a whole (a damaged entry spoils the
    // rest) is read line by line: every line holds one entry.
    for (const auto& line : Text::split(*text, u'\n')) {
      if (Node entry = XMLTree(line).getRoot()) entries.push_back(std::move(entry));
    }
  }
  for (const Node& entry : entries) {
    OptText userid = entry->getAttribute(u"userid");
    OptText name = entry->getAttribute(u"name");
    if (!userid || !name) continue;
    highscores_.emplace_back(*userid, *name, entry->getIntAttribute(u"turns"), entry->getIntAttribute(u"score"),
                             entry->getBooleanAttribute(u"female"));
  }
}

void Database::initKingOrQueen() {
  kingNode_ = nullptr;
  queenNode_ = nullptr;
  for (const Node& user : childrenOf(userList_)) {
    if (user->getAttribute(u"king")) {
      kingNode_ = user;
      return;
    }
    if (user->getAttribute(u"queen")) {
      queenNode_ = user;
      return;
    }
  }
}

void Database::close() {
  checkThread();
  if (!log_.isOpen()) return;
  appendLog(u"Database closed", Debugger::DEBUG);
  log_.close();
}

std::u16string Database::getVersion() const { return std::u16string(VERSION); }

// ---------------------------------------------------------------- log

void Database::appendLog(const OptText& text, int32_t level) {
  checkThread();
  log_.append(text, level);
}

void Database::appendLog(const OptText& text) {
  checkThread();
  log_.append(text, Debugger::DEBUG);
}

void Database::appendLog(const std::exception_ptr& error) {
  checkThread();
  if (!error) return;
  log_.append(Text::fromUtf8(Debugger::renderError(error)), Debugger::ERROR);
}

// ---------------------------------------------------------------- accounts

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

bool Database::saveUserRecord(const Node& user) { return writeUserRecord(user) == Change::Durable; }

Change Database::writeUserRecord(const Node& user) {
  return files_.saveText(user->getAttribute(u"userid"), std::u16string(USER_FILE), XMLTree(user).toString());
}

bool Database::changeUserRecord(const Node& user, const std::function<void(XMLNode&)>& change) {
  const auto before = user->getAttributes();
  change(*user);
  const Change written = writeUserRecord(user);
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
    if (StoreFiles::isUserID(id) && !findUserNodeByUserID(id) && !files_.userDirectoryExists(id)) return id;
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
  const Change written = writeUserRecord(record);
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
    appendLog(u"UserDelete (cheater): " + *username, Debugger::ERROR);
  }
  OptText id = user->getAttribute(u"userid");
  const Change removed = files_.deleteData(id, std::u16string(USER_FILE));
  if (removed == Change::None) return u"User deletion failed due to missing user data.";

  // From here on every step runs whatever the others did: the record is gone
  // from the disk, so the account goes from memory as well.
  for (DataType type : {DataType::Singletons, DataType::Achievements, DataType::Highscores, DataType::KeyConfig,
                        DataType::Statistics}) {
    DataDelete(type, user);
  }
  // A hero that got no entry at opening still has its file, and heroes set
  // aside at opening belong to the account too.
  if (HeroDelete(username, cheater)) files_.deleteData(id, std::u16string(HERO_FILE));
  // They are numbered from 1 without gaps.
  for (int n = 1; n <= MAX_ASIDE_FILES && files_.deleteData(id, asideFile(n)) != Change::None; ++n) {
  }
  heldHeroFiles_.erase(*username);
  setStoredHeroName(*username, std::nullopt);
  files_.deleteUserDirectory(id);
  loadedLengths_.erase(id.value_or(u""));
  if (isListedUser(user)) userList_->removeChild(user);
  removeHighscores(id);
  if (user == kingNode_ || user == queenNode_) initKingOrQueen();
  // Its removal may not outlive a power loss.
  if (removed != Change::Durable) return u"User deletion failed due to missing user data.";
  return std::nullopt;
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

// ---------------------------------------------------------------- data files

namespace {

// The file and the empty document of each kind of data file, by ordinal.
// The type word is the one the client's "dataload" reply carries.
struct DataKind {
  std::u16string_view file, empty, word;
};
constexpr DataKind DATA_KINDS[] = {
    {u"", u"", u"undefined"},  // Undefined: a load of all kinds
    {u"singletons.xml", u"<singletons/>", u"singletons"},
    {u"achievements.xml", u"<achievements/>", u"achievements"},
    {u"highscores.xml", u"<highscores/>", u"highscores"},
    {u"keyconfig.xml", u"<keyconfig/>", u"keyconfig"},
    {u"statistics.xml", u"<statistics/>", u"statistics"},
};
constexpr Database::DataType STORED_KINDS[] = {Database::DataType::Singletons, Database::DataType::Achievements,
                                               Database::DataType::Highscores, Database::DataType::KeyConfig,
                                               Database::DataType::Statistics};

// The escaped length of a "dataload" reply of the kind's word around its text.
size_t dataReplyOverhead(Database::DataType type) {
  std::u16string reply = u"<msg id=\"dataload\" type=\"";
  reply += DATA_KINDS[static_cast<size_t>(type)].word;
  reply += u"\"></msg>";
  return XMLTree::escapedLength(reply);
}

const DataKind* kindOf(Database::DataType type) {
  const auto ordinal = static_cast<size_t>(type);
  if (type == Database::DataType::Undefined || ordinal >= std::size(DATA_KINDS)) return nullptr;
  return &DATA_KINDS[ordinal];
}

}  // namespace

std::optional<std::u16string> Database::getDataFile(DataType type) {
  const DataKind* kind = kindOf(type);
  if (!kind) return std::nullopt;
  return std::u16string(kind->file);
}

std::optional<std::u16string> Database::getEmptyDocument(DataType type) {
  const DataKind* kind = kindOf(type);
  if (!kind) return std::nullopt;
  return std::u16string(kind->empty);
}

std::optional<Database::StoredText> Database::loadableText(const XMLTree& tree, size_t overhead) {
  const size_t limit = replyLimit();
  if (overhead > limit || indentationAtLeast(tree.getRoot(), limit - overhead) > limit - overhead) {
    return std::nullopt;
  }
  StoredText stored{tree.toString(), 0};
  stored.wireLength = XMLTree::escapedLength(stored.text);
  if (stored.wireLength > limit - overhead) return std::nullopt;
  return stored;
}

size_t Database::loadedLength(DataType type, const Node& user) {
  size_t& known = loadedLengths_[user->getAttribute(u"userid").value_or(u"")][static_cast<size_t>(type)];
  if (known != 0) return known;
  bool unreadable = false;
  const size_t length = XMLTree::escapedLength(loadDataText(type, user, unreadable).value_or(u""));
  // A file that is there but could not be read is not known to be short:
  // its length is asked again next time.
  if (!unreadable) known = length;
  return length;
}

OptText Database::loadDataText(DataType type, const Node& user, bool& unreadable) {
  OptText file = getDataFile(type);
  if (user && file) {
    const OptText id = user->getAttribute(u"userid");
    if (OptText text = files_.loadData(id, file)) {
      XMLTree tree(*text);
      if (tree.getRoot()) return tree.toString();
    } else if (OptText path = StoreFiles::getFilePath(id, file)) {
      unreadable = files_.exists(*path);
    }
  }
  return getEmptyDocument(type);
}

std::optional<std::u16string> Database::DataSave(DataType type, const Node& user, const XMLTree* tree) {
  checkThread();
  static constexpr std::u16string_view INVALID = u"User data save failed due to invalid user data.";
  if (!user) return u"User data save failed due to an invalid user id.";
  OptText file = getDataFile(type);
  if (!file) return u"User data save failed due to invalid data type.";
  if (!tree || !tree->getRoot()) return std::u16string(INVALID);
  auto stored = loadableText(*tree, dataReplyOverhead(type));
  if (!stored) return std::u16string(INVALID);
  // A load of all kinds joins the five texts in one reply: the save must
  // leave that reply loadable, unless it was too long already and this save
  // does not make it longer.
  size_t joined = saturatingAdd(dataReplyOverhead(DataType::Undefined), stored->wireLength);
  for (DataType other : STORED_KINDS) {
    if (other != type) joined = saturatingAdd(joined, loadedLength(other, user));
  }
  if (joined > replyLimit() && stored->wireLength > loadedLength(type, user)) return std::u16string(INVALID);
  return saveDataText(type, user, *stored);
}

std::optional<std::u16string> Database::saveDataText(DataType type, const Node& user, const StoredText& stored) {
  const OptText id = user->getAttribute(u"userid");
  const Change change = files_.saveText(id, getDataFile(type), stored.text);
  // Memory follows the file: a replaced file whose directory could not be
  // synced holds the new text all the same.
  if (change != Change::None) loadedLengths_[id.value_or(u"")][static_cast<size_t>(type)] = stored.wireLength;
  if (change != Change::Durable) return u"User data save failed due to an invalid file handle.";
  return std::nullopt;
}

std::optional<std::u16string> Database::DataSaveAll(const Node& user, const std::array<const XMLTree*, 5>& trees) {
  checkThread();
  static constexpr std::u16string_view INVALID = u"User data save failed due to invalid user data.";
  if (!user) return u"User data save failed due to an invalid user id.";
  // The end state is checked whole before anything is written: every kind
  // fits its own reply, and all of them together fit the joined one.
  std::vector<StoredText> texts;
  size_t joined = dataReplyOverhead(DataType::Undefined);
  for (size_t i = 0; i < trees.size(); ++i) {
    if (!trees[i] || !trees[i]->getRoot()) return std::u16string(INVALID);
    auto stored = loadableText(*trees[i], dataReplyOverhead(STORED_KINDS[i]));
    if (!stored) return std::u16string(INVALID);
    joined = saturatingAdd(joined, stored->wireLength);
    texts.push_back(std::move(*stored));
  }
  if (joined > replyLimit()) return std::u16string(INVALID);
  // A failing write stops the save at that kind.
  for (size_t i = 0; i < texts.size(); ++i) {
    if (auto failure = saveDataText(STORED_KINDS[i], user, texts[i])) return failure;
  }
  return std::nullopt;
}

std::optional<std::u16string> Database::DataLoad(DataType type, const Node& user) {
  checkThread();
  bool unreadable = false;
  return loadDataText(type, user, unreadable);
}

std::optional<std::u16string> Database::DataDelete(DataType type, const Node& user) {
  checkThread();
  if (!user) return u"User data deletion failed due to an invalid user id.";
  OptText file = getDataFile(type);
  if (!file) return u"User data deletion failed due to invalid data type.";
  const Change change = files_.deleteData(user->getAttribute(u"userid"), file);
  if (change == Change::None) return u"User data deletion failed due to missing user data.";
  loadedLengths_[user->getAttribute(u"userid").value_or(u"")][static_cast<size_t>(type)] = 0;
  // The file is gone, but its removal may not outlive a power loss.
  if (change != Change::Durable) return u"User data deletion failed due to missing user data.";
  return std::nullopt;
}

// ---------------------------------------------------------------- heroes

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

bool Database::isHeroNameTaken(const std::u16string& heroname, const OptText& username) const {
  if (OptText owner = attribute(findHeroNodeByHeroname(heroname), u"username"); owner && owner != username) {
    return true;
  }
  const auto stored = storedHeroOwners_.find(heroname);
  return stored != storedHeroOwners_.end() && stored->second != username;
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
  if (findHeroNodeByUsername(username) || heldHeroFiles_.contains(username.value_or(u""))) {
    return getErrorNode(u"Hero creation failed due to an existing hero.");
  }
  // The name checked is the one the next opening reads from the stored file.
  OptText heroname = storedHeroName(tree ? tree->getRoot() : nullptr);
  if (!heroname || heroname->size() > MAX_NAME_LENGTH) return getErrorNode(INVALID);
  if (isHeroNameTaken(*heroname, username)) return getErrorNode(u"Hero creation failed due to an an existing hero.");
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
  if (!heroname || heroname->size() > MAX_NAME_LENGTH || isHeroNameTaken(*heroname, username)) {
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
  if (kingNode_) {
    kingNode_->removeAttribute(u"king");
    saveUserRecord(kingNode_);
    kingNode_ = nullptr;
  }
  if (queenNode_) {
    queenNode_->removeAttribute(u"queen");
    saveUserRecord(queenNode_);
    queenNode_ = nullptr;
  }
  user->addAttribute(female ? u"queen" : u"king", hero->getAttribute(u"name"));
  (female ? queenNode_ : kingNode_) = user;
  if (!saveUserRecord(user)) return u"Hero saving crowning due to an invalid file handle.";
  return std::nullopt;
}

std::optional<std::u16string> Database::getKing() const {
  if (kingNode_) {
    if (OptText king = kingNode_->getAttribute(u"king")) return king;
  }
  if (!queenNode_) return std::u16string(NO_KING);
  return std::nullopt;
}

std::optional<std::u16string> Database::getQueen() const { return attribute(queenNode_, u"queen"); }

// ---------------------------------------------------------------- look-ups

Node Database::findUserNodeByUsername(const OptText& username) const {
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
  if (!heroname || !heroList_) return nullptr;
  return heroList_->findChildByAttribute(u"name", *heroname);
}

Node Database::findHeroNodeByUsername(const OptText& username) const {
  if (!username || !heroList_) return nullptr;
  return heroList_->findChildByAttribute(u"username", *username);
}

Node Database::findUserNodeByHeroname(const OptText& heroname) const {
  return findUserNodeByUsername(attribute(findHeroNodeByHeroname(heroname), u"username"));
}

OptText Database::findUsernameByHeroname(const OptText& heroname) const {
  return attribute(findUserNodeByHeroname(heroname), u"username");
}

OptText Database::findUserIDByHeroname(const OptText& heroname) const {
  return attribute(findUserNodeByHeroname(heroname), u"userid");
}

OptText Database::findHeronameByUserID(const OptText& userid) const {
  Node user = findUserNodeByUserID(userid);
  if (!user) return std::nullopt;
  return attribute(findHeroNodeByUsername(user->getAttribute(u"username")), u"name");
}

// ---------------------------------------------------------------- highscores

std::optional<std::u16string> Database::HighscoreAdd(const Node& user, const OptText& name, int32_t turns,
                                                     int32_t score, bool female) {
  checkThread();
  if (!user) return u"Highscore adding failed due to invalid user id.";
  if (!name || name->size() > MAX_NAME_LENGTH) return u"Highscore adding failed due to invalid hero name.";
  Highscore entry(user->getAttribute(u"userid").value_or(u""), *name, turns, score, female);
  // The name is checked as the next opening reads it from "scores.xml".
  if (nameAsReadBack(entry.toString()) != name) return u"Highscore adding failed due to invalid hero name.";
  // Walk from the end past every entry that ranks below the new one.
  size_t p = highscores_.size();
  while (p > 0 && highscores_[p - 1].ranksBelow(entry)) --p;
  if (p == highscores_.size() && p >= static_cast<size_t>(HIGHSCORES)) return std::nullopt;
  highscores_.insert(highscores_.begin() + static_cast<std::ptrdiff_t>(p), std::move(entry));
  std::optional<Highscore> dropped;
  if (highscores_.size() > static_cast<size_t>(HIGHSCORES)) {
    dropped = std::move(highscores_.back());
    highscores_.pop_back();
  }
  const Change written = files_.writeFile(SCORE_FILE, HighscoreList());
  if (written == Change::None) {
    // Memory follows the disk, which still holds the old list.
    highscores_.erase(highscores_.begin() + static_cast<std::ptrdiff_t>(p));
    if (dropped) highscores_.push_back(std::move(*dropped));
  }
  if (written != Change::Durable) return u"Highscore adding failed due to an invalid file handle.";
  return std::nullopt;
}

std::u16string Database::HighscoreList() const {
  checkThread();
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
  std::erase_if(highscores_, [&](const Highscore& entry) { return entry.getUserID() == *userid; });
}
