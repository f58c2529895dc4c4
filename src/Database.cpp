// Database: opening, the user, hero and highscore lists read at opening, the
// crown found there, closing and the log. Accounts are in
// DatabaseAccounts.cpp, data files in DatabaseData.cpp, heroes and the crown in
// DatabaseHeroes.cpp, highscores and look-ups in DatabaseHighscores.cpp.
#include "Database.hpp"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <unordered_map>
#include <utility>

#include "DatabaseSupport.hpp"
#include "LogText.hpp"
#include "libs/quorl/net/Protocol.hpp"
#include "libs/quorl/net/Socket.hpp"
#include "libs/quorl/util/Debugger.hpp"
#include "libs/quorl/util/EventDispatcher.hpp"
#include "libs/quorl/util/FileManager.hpp"
#include "libs/quorl/util/SecureHash.hpp"
#include "libs/quorl/util/Text.hpp"

using libs::quorl::util::Debugger;
using libs::quorl::util::EventDispatcher;
using libs::quorl::util::FileManager;
using libs::quorl::util::SecureHash;
using libs::quorl::util::Text;
using libs::quorl::xml::XMLNode;
using libs::quorl::xml::XMLTree;
using dbsupport::Node;
using dbsupport::OptText;
using dbsupport::HERO_FILE;
using dbsupport::MAX_ASIDE_FILES;
using dbsupport::SCORE_FILE;
using dbsupport::USER_FILE;
using dbsupport::asideFile;
using dbsupport::attribute;
using dbsupport::childrenOf;
using Change = StoreFileSystem::Change;

namespace {

constexpr std::u16string_view LIST = u"list";
constexpr std::u16string_view USER_LIST_NAME = u"User list";
constexpr std::u16string_view HERO_LIST_NAME = u"Hero list";

// The XML text of a document whose root is a deep copy of the element.
std::u16string documentText(const Node& root) { return XMLTree(root).toString(); }

Node newList(std::u16string_view name) {
  auto list = std::make_shared<XMLNode>(std::u16string(LIST));
  list->addAttribute(u"name", std::u16string(name));
  return list;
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
  // A record an earlier run replaced or removed without its directory sync
  // (a crown taken off, an account deleted) must not come back after a power
  // loss once this run relies on what it reads: the store is flushed first.
  if (!files_.syncStore()) {
    appendLog(u"Store not synced at opening", Debugger::ERROR);
    flushPending_ = true;
  }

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
          // Only a directory that an account could have is the store's.
          if (StoreFiles::getUserDirectory(a + b + c + d) == dir) removeTemporaryFiles(dir);
          std::u16string path = dir + u'/' + std::u16string(USER_FILE);
          auto text = files_.readFile(path);
          if (!text) continue;
          // Each record is read on its own, and only a user element whose id
          // names the very directory it was found in is taken.
          Node record = XMLTree(*text).getRoot();
          OptText id = attribute(record, u"userid");
          if (!record || record->getName() != u"user" || !id || StoreFiles::getUserDirectory(id) != dir ||
              !record->getAttribute(u"username")) {
            appendLog(u"Damaged user record skipped: " + LogText::escapeControls(path), Debugger::ERROR);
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
      setHeroAside(found[i].user, found[i].heroname, found[keeps].user);
      continue;
    }
    heroList_->addChild(makeHeroEntry(found[i].heroname, found[i].username));
    setStoredHeroName(found[i].username, found[i].heroname);
  }
}

void Database::setHeroAside(const Node& user, const std::u16string& heroname, const Node& keeper) {
  const OptText id = user->getAttribute(u"userid");
  const std::u16string from = StoreFiles::getFilePath(id, std::u16string(HERO_FILE)).value_or(u"");
  OptText kept;
  bool synced = false;
  for (int n = 1; n <= MAX_ASIDE_FILES && !kept; ++n) {
    OptText to = StoreFiles::getFilePath(id, asideFile(n));
    if (!to || files_.presence(*to) != StoreFiles::Presence::Absent) continue;
    // A file renamed whose directory could not be synced is set aside all the
    // same: should a power loss undo the rename, the next opening finds the
    // same two files and sets it aside again, the name staying with keeper.
    const Change moved = files_.renameFile(from, *to);
    if (moved != Change::None) kept = to;
    synced = moved == Change::Durable;
    break;
  }
  // A file that could not be moved stays where it is: the account must not
  // write over it with a new hero, and its name is held, since the next
  // opening reads it again.
  // One renamed but not synced may come back in place after a power loss,
  // so its name stays held too, without holding the account.
  if (!kept || !synced) {
    heldHeroFiles_[user->getAttribute(u"username").value_or(u"")] = {heroname, id.value_or(u""), kept.has_value()};
  }
  auto account = [](const Node& record) {
    return LogText::escapeControls(record->getAttribute(u"username").value_or(u"null")) + u" (" +
           LogText::escapeControls(record->getAttribute(u"userid").value_or(u"")) + u")";
  };
  appendLog(u"Duplicate hero name skipped: " + LogText::escapeControls(from) + u" of account " + account(user) +
                u"; the name stays with the account created first, " + account(keeper) + u"; the file is kept " +
                (kept ? u"as " + LogText::escapeControls(*kept) + (synced ? u"" : u" (not synced)") : u"in place"),
            Debugger::ERROR);
}

void Database::removeTemporaryFiles(const std::u16string& dir) {
  for (const auto& name : files_.listFiles(dir.empty() ? u"." : dir).value_or(std::vector<std::u16string>{})) {
    if (!FileManager::isTemporaryName(name)) continue;
    // No sync: should a power loss bring the file back, the next opening
    // removes it again.
    const std::u16string path = dir.empty() ? name : dir + u'/' + name;
    const std::u16string_view outcome = files_.removeFile(path) ? u"removed: " : u"not removed: ";
    appendLog(u"Temporary file of an interrupted write " + std::u16string(outcome) + LogText::escapeControls(path),
              Debugger::ERROR);
  }
}

void Database::createScoreList() {
  highscores_.clear();
  removeTemporaryFiles(u"");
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
