#ifndef DATABASE_HPP
#define DATABASE_HPP

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Highscore.hpp"
#include "StoreFiles.hpp"
#include "StoreLog.hpp"
#include "libs/quorl/xml/XMLNode.hpp"
#include "libs/quorl/xml/XMLTree.hpp"

namespace libs::quorl::util {
class EventDispatcher;
}

// The game server's classes (Server, Session, Database, Highscore and their
// helpers) live at the top level, in no namespace.
//
// Database is the server's store: accounts, heroes, the crown, the shared
// highscore list, five per-user data files per account, and the server's
// log. Everything lives in small XML files in a directory tree under the
// store's root (the working directory for the server); the user list, the
// hero list, the highscore list and the crown are kept in memory for the
// whole run, and every change is written to its file at once.
//
// Layout under the root:
//   logs/YYYY/MM/DD/<id>.xml            the log (see StoreLog)
//   scores.xml                           the shared highscore list
//   YYYY/MM/DD/<rest of the user id>/    one directory per account, holding
//     userdata.xml                       the user record
//     herodata.xml                       the account's hero
//     singletons.xml, achievements.xml, highscores.xml, keyconfig.xml,
//     statistics.xml                     the per-user data files
//
// User records are elements named "user" with the attributes userid,
// username, password (the SHA-1 digest the client sent, 40 hexadecimal
// digits), and later lastlogin, muted, king or queen. Hero entries are
// elements named "hero" with the attributes name and username.
//
// Results: operations that change something return none on success and an
// English sentence on failure. Operations that yield an element return it, or
// on failure an element named "error" whose attribute desc holds the
// sentence. The elements returned (user records, hero entries) are the
// store's own list elements, shared with the caller: they stay valid for as
// long as the caller holds them, also after the store has dropped them from
// its lists (a deleted account whose session still runs).
//
// Memory follows the disk: a file replaced, or an entry deleted, whose
// directory could not be synced afterwards is reported as a failure (the
// change may not outlive a power loss), but the store's memory (hero entries,
// the hero names held, remembered lengths) is then what the disk holds. A
// hero file renamed aside at opening whose directory could not be synced is
// set aside all the same (its name stays held against accounts created later,
// since a power loss may put it back, until the account writes a hero). So
// do the names that a hero file may come back with after a power loss while a
// change of it (a creation, a save, its deletion with its hero or its
// account) is not synced: its last durable name and each one written since,
// until its directory is synced (which every durable write or removal of a
// file in it does: the record, the hero, a data file).
//
// Thread affinity: the store is opened on one thread (the server's main
// thread) and afterwards used by one thread at a time (the dispatcher
// thread, checked in debug builds when a dispatcher is given); it takes no
// locks.
class Database {
 public:
  // The kinds of per-user data file; the ordinals are fixed.
  enum class DataType : int32_t {
    Undefined = 0,
    Singletons = 1,
    Achievements = 2,
    Highscores = 3,
    KeyConfig = 4,
    Statistics = 5,
  };

  // The one client version that login and account creation accept.
  static constexpr std::u16string_view VERSION = u"2.0";
  // The bound on additions to the highscore list.
  static constexpr int32_t HIGHSCORES = 99;
  static constexpr int32_t KING_SCORE = 1000000000;
  // The administrator's name unless "-admin NAME" is given.
  static constexpr std::u16string_view DEFAULT_ADMIN_NAME = u"admin";
  // The administrator's initial password, used when the account has to be
  // created and the environment variable ADMIN_PASSWORD is unset or empty.
  static constexpr std::u16string_view ADMIN_PASS = u"tide5870";
  static constexpr const char* ADMIN_PASSWORD_VARIABLE = "ADMIN_PASSWORD";
  // The king's name while nobody rules.
  static constexpr std::u16string_view NO_KING = u"Mercen";
  // The longest hero name and highscore name taken, in code units.
  static constexpr size_t MAX_NAME_LENGTH = 256;
  // The most escaped code units that a reply loading a stored file back may
  // hold: the message limit of the wire (which is below the outgoing bound of
  // a connection). A save whose file could not be loaded back within it is
  // refused as invalid data.
  static size_t replyLimit();

  // The outcome of open: the store, or (store null) the line to write to
  // standard error before the process ends with status 1.
  struct Opening {
    std::unique_ptr<Database> store;
    std::string failure;  // UTF-8, without a line end
  };

  // Opens the store: reads "-admin NAME" from the arguments (the last such
  // pair wins; a trailing "-admin" is ignored), opens the first log file,
  // loads the user list from the directory tree (starting with the
  // administrator's record), the hero list and the highscore list, creates
  // the administrator's account when it is missing, and finds the reigning
  // king or queen. Damaged files are skipped, never fatal. The temporary
  // files that a write interrupted by a crash left beside its target (in the
  // account directories and beside "scores.xml") are removed, each one
  // logged. Fails when the log cannot be opened or the administrator's
  // account cannot be created.
  //
  // dispatcher may be null; once the store is open, debug builds check that
  // every operation runs on its thread. root is the directory of the store:
  // empty for the working directory.
  static Opening open(libs::quorl::util::EventDispatcher* dispatcher, const std::vector<std::u16string>& arguments,
                      std::u16string root = u"");
  // The same with the store's files reached through fs (tests inject faults
  // there).
  static Opening open(libs::quorl::util::EventDispatcher* dispatcher, const std::vector<std::u16string>& arguments,
                      std::u16string root, std::shared_ptr<StoreFileSystem> fs);

  // open, and on failure the failure line on standard error and the end of
  // the process with exit status 1 (no destructors run).
  static std::unique_ptr<Database> openOrExit(libs::quorl::util::EventDispatcher* dispatcher,
                                              const std::vector<std::u16string>& arguments);

  // Only open makes a store; the key keeps the constructor to it.
  class Key {
    friend class Database;
    Key() = default;
  };
  Database(Key, libs::quorl::util::EventDispatcher* dispatcher, std::u16string root,
           std::shared_ptr<StoreFileSystem> fs);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Logs "Database closed" at level 2 and closes the log. Nothing else is
  // written: every change is on disk already.
  void close();

  // VERSION, "2.0".
  std::u16string getVersion() const;

  // ---- log ----

  // Logs the text at the level (StoreLog::append); the one-argument form at
  // level 2. The value of every password attribute is masked.
  void appendLog(const std::optional<std::u16string>& text, int32_t level);
  void appendLog(const std::optional<std::u16string>& text);
  // Logs the error's report at level 3.
  void appendLog(const std::exception_ptr& error);

  // ---- accounts and login ----

  // Creates an account. Checks, in order: the version, the name (one or more
  // of a-z, A-Z, 0-9), the digest (40 hexadecimal digits), that no account
  // has this name (case-sensitive). Returns the new record, appended to the
  // user list, or an error element.
  std::shared_ptr<libs::quorl::xml::XMLNode> UserCreate(const std::optional<std::u16string>& username,
                                                        const std::optional<std::u16string>& password,
                                                        const std::optional<std::u16string>& version);

  // The login check: response must equal the lowercase hexadecimal SHA-1
  // digest of the stored password interleaved with the session id. Records
  // lastlogin. Returns the user's record or an error element.
  std::shared_ptr<libs::quorl::xml::XMLNode> UserVerify(const std::optional<std::u16string>& username,
                                                        const std::optional<std::u16string>& response,
                                                        const std::optional<std::u16string>& sessionID,
                                                        const std::optional<std::u16string>& version);

  // Deletes the account with its data files, hero (also a hero file that got
  // no entry at opening, and hero files set aside at opening, whatever their
  // numbers), temporary files of interrupted writes, directory and
  // highscores ("scores.xml" is rewritten when the list held any of them; a
  // failed write is logged); the administrator's account cannot be deleted.
  // Once the record's file is gone every step runs, also when that removal
  // could not be synced (then reported as a failure), and nothing of the
  // account stays in memory (its hero entry, the hero names it held), since
  // the next opening loads nothing of it. Every other entry left in the
  // account's directory (a file that could not be deleted, one the store did
  // not make) is named in the log and left where it is. While the record's
  // removal is not synced (one more sync is tried) the directory stays, for
  // the next crowning to sync, and the account's hero names stay held against
  // accounts created later.
  std::optional<std::u16string> UserDelete(const std::shared_ptr<libs::quorl::xml::XMLNode>& user, bool cheater);

  std::optional<std::u16string> UserChangePass(const std::shared_ptr<libs::quorl::xml::XMLNode>& user,
                                               const std::optional<std::u16string>& password);
  std::optional<std::u16string> UserMute(const std::optional<std::u16string>& username);
  std::optional<std::u16string> UserUnmute(const std::optional<std::u16string>& username);

  // True when the record's muted attribute is "true" or "True".
  bool isMuted(const std::shared_ptr<libs::quorl::xml::XMLNode>& user) const;
  // The hero names of the muted players, in user list order; muted players
  // without a hero are left out.
  std::vector<std::u16string> getMuteList() const;
  // True when the name is the administrator's, case-sensitively.
  bool isAdmin(const std::optional<std::u16string>& username) const;

  // ---- per-user data files ----

  // tree may be null (no tree). A tree whose stored text would not fit the
  // reply that loads it back (alone, or joined with the other four kinds) is
  // refused as invalid data; a save that does not grow an already too long
  // joined reply is still taken. When another kind's length is not known and
  // its file is there but cannot be read, the save is refused as a file
  // failure and nothing changes. A durable save syncs the account's
  // directory: the hero names held for the account are free (see HeroCreate).
  std::optional<std::u16string> DataSave(DataType type, const std::shared_ptr<libs::quorl::xml::XMLNode>& user,
                                         const libs::quorl::xml::XMLTree* tree);
  // A save of all five kinds at once, the trees in the order of the kinds
  // (Singletons first; each may be null). The end state is checked before
  // anything is written: every tree must have a root and fit its own reply,
  // and the five together the reply that loads all kinds; otherwise the save
  // is refused as invalid data and nothing is written. A failing write stops
  // the save at that kind, with DataSave's sentence.
  std::optional<std::u16string> DataSaveAll(const std::shared_ptr<libs::quorl::xml::XMLNode>& user,
                                            const std::array<const libs::quorl::xml::XMLTree*, 5>& trees);
  // The stored file as XML text, or the kind's empty document ("<statistics/>"
  // and so on) when there is none; none for Undefined.
  std::optional<std::u16string> DataLoad(DataType type, const std::shared_ptr<libs::quorl::xml::XMLNode>& user);
  // Deletes the kind's file; a durable removal frees the hero names held for
  // the account, as a durable save does.
  std::optional<std::u16string> DataDelete(DataType type, const std::shared_ptr<libs::quorl::xml::XMLNode>& user);

  // ---- heroes and the crown ----

  // tree may be null. Returns the new hero entry, or an error element. The
  // name must read back from the stored text as it stands in the tree (see
  // HeroSave), be free and at most MAX_NAME_LENGTH long, and the stored hero
  // must fit the reply that loads it back. A name that the hero file of an
  // account created before the user's may come back with after a power loss
  // (its last durable name or one written since, while a change of the file,
  // its removal included, is not synced) is free once that account's
  // directory is synced; the sync is tried first.
  std::shared_ptr<libs::quorl::xml::XMLNode> HeroCreate(const std::shared_ptr<libs::quorl::xml::XMLNode>& user,
                                                        const libs::quorl::xml::XMLTree* tree);
  // The hero entry is not changed. The name checked is the one the next
  // opening reads from the stored text; a hero that would read back without
  // a name, or with another one than its tree's first name attribute, is
  // refused. A name that another account's hero holds (as its entry's name or
  // as the name in its stored file) is refused, as is a name held as for
  // HeroCreate (after the same sync is tried), a name longer than
  // MAX_NAME_LENGTH or a hero that could not be loaded back. A save whose
  // directory could not be synced keeps the name it replaced held.
  std::optional<std::u16string> HeroSave(const std::shared_ptr<libs::quorl::xml::XMLNode>& user,
                                         const std::shared_ptr<libs::quorl::xml::XMLNode>& hero,
                                         const libs::quorl::xml::XMLTree* tree);
  // The user's hero entry, or null.
  std::shared_ptr<libs::quorl::xml::XMLNode> HeroLoad(const std::shared_ptr<libs::quorl::xml::XMLNode>& user);
  // The stored hero as XML text with the ruler's attribute (king or queen)
  // appended to its root; "<hero/>" when there is no entry or no readable
  // file; none when there is no user.
  std::optional<std::u16string> HeroLoad(const std::shared_ptr<libs::quorl::xml::XMLNode>& user,
                                         const std::shared_ptr<libs::quorl::xml::XMLNode>& hero);
  std::optional<std::u16string> HeroDelete(const std::optional<std::u16string>& username, bool cheater);
  std::optional<std::u16string> HeroDelete(const std::shared_ptr<libs::quorl::xml::XMLNode>& user,
                                           const std::shared_ptr<libs::quorl::xml::XMLNode>& hero, bool cheater);
  // Crowns the entry's hero as queen (female) or king on the user's record;
  // the previous ruler loses the crown. A record whose last write or removal
  // was not synced, and whose last durable state or a state written since
  // wears a crown, may come back so after a power loss, so it is made durable
  // first: a deleted one by syncing its directory (a failed query of that
  // directory counts as a failed sync), a listed one by writing it again
  // without a crown. After a failed flush at opening the store is flushed
  // first. Then every record that
  // wears a crown is written without it, then the user's record with the new
  // one; the first write or sync that fails stops the crowning and is
  // reported. The ruler
  // shown afterwards (getKing, getQueen, HeroLoad) is then the one the files
  // hold: the old one, nobody (the old ruler's crown was removed), or the new
  // one (its record was replaced but not synced).
  std::optional<std::u16string> HeroCrown(const std::shared_ptr<libs::quorl::xml::XMLNode>& user,
                                          const std::shared_ptr<libs::quorl::xml::XMLNode>& hero, bool female);
  // The king's hero name, NO_KING when nobody rules, none when a queen rules.
  std::optional<std::u16string> getKing() const;
  // The queen's hero name, or none.
  std::optional<std::u16string> getQueen() const;

  // ---- look-ups (exact, case-sensitive; the first match in list order) ----

  std::shared_ptr<libs::quorl::xml::XMLNode> findUserNodeByUsername(const std::optional<std::u16string>& username) const;
  std::shared_ptr<libs::quorl::xml::XMLNode> findUserNodeByUserID(const std::optional<std::u16string>& userid) const;
  std::optional<std::u16string> findUsernameByUserID(const std::optional<std::u16string>& userid) const;
  std::shared_ptr<libs::quorl::xml::XMLNode> findHeroNodeByHeroname(const std::optional<std::u16string>& heroname) const;
  std::shared_ptr<libs::quorl::xml::XMLNode> findHeroNodeByUsername(const std::optional<std::u16string>& username) const;
  std::shared_ptr<libs::quorl::xml::XMLNode> findUserNodeByHeroname(const std::optional<std::u16string>& heroname) const;
  std::optional<std::u16string> findUsernameByHeroname(const std::optional<std::u16string>& heroname) const;
  std::optional<std::u16string> findUserIDByHeroname(const std::optional<std::u16string>& heroname) const;
  std::optional<std::u16string> findHeronameByUserID(const std::optional<std::u16string>& userid) const;

  // ---- highscores ----

  // Places the result by score (higher first), then turns (fewer first),
  // after equal results; additions never take the list beyond HIGHSCORES.
  // A name longer than MAX_NAME_LENGTH, or one that would not read back from
  // "scores.xml" as it is (a carriage return), is refused as an invalid hero
  // name.
  // Rewrites "scores.xml" when the list changed.
  std::optional<std::u16string> HighscoreAdd(const std::shared_ptr<libs::quorl::xml::XMLNode>& user,
                                             const std::optional<std::u16string>& name, int32_t turns,
                                             int32_t score, bool female);
  // The whole list as the text of "scores.xml".
  std::u16string HighscoreList() const;

  // ---- for tests and diagnostics ----

  const std::u16string& getAdminName() const { return adminName_; }
  // The roots of the user list and the hero list.
  const std::shared_ptr<libs::quorl::xml::XMLNode>& getUserList() const { return userList_; }
  const std::shared_ptr<libs::quorl::xml::XMLNode>& getHeroList() const { return heroList_; }
  const std::vector<Highscore>& getHighscores() const { return highscores_; }
  const StoreLog& getLog() const { return log_; }
  // The hero names held for the account (by user id) against accounts
  // created later because its hero file may come back with them after a
  // power loss (unsyncedHeroNames_), sorted.
  std::vector<std::u16string> getUnsyncedHeroNames(const std::u16string& userid) const;

 private:
  // Opening, in order.
  std::optional<std::string> openStore(const std::vector<std::u16string>& arguments);
  void createUserList();
  void createHeroList();
  // Moves the account's hero file, which names heroname, aside (the name
  // stays with keeper's hero) and logs where it was kept.
  void setHeroAside(const std::shared_ptr<libs::quorl::xml::XMLNode>& user, const std::u16string& heroname,
                    const std::shared_ptr<libs::quorl::xml::XMLNode>& keeper);
  void createScoreList();
  void initKingOrQueen();
  // Removes the temporary files of interrupted writes from the directory
  // (relative to the root; empty for the root) and logs each one.
  void removeTemporaryFiles(const std::u16string& dir);

  // Saves the record's deep copy as its "userdata.xml", and keeps
  // unsyncedRecords_ up to date; crownedBefore tells whether the state it
  // replaces wore a crown.
  StoreFileSystem::Change writeUserRecord(const std::shared_ptr<libs::quorl::xml::XMLNode>& user,
                                          bool crownedBefore);
  // Applies change to the record and saves it; a file left as it was puts the
  // record back as it was, so that memory follows the disk. True when the
  // change was written durably.
  bool changeUserRecord(const std::shared_ptr<libs::quorl::xml::XMLNode>& user,
                        const std::function<void(libs::quorl::xml::XMLNode&)>& change);
  // A new user id that no account uses and no directory holds; none when
  // none can be made.
  std::optional<std::u16string> createUserID() const;
  bool isListedUser(const std::shared_ptr<libs::quorl::xml::XMLNode>& user) const;
  // Deletes one file of an account being deleted, when it is there.
  void removeAccountFile(const std::optional<std::u16string>& id, const std::u16string& file);
  // Deletes the store's own leftovers in the account's directory: hero files
  // set aside at opening and temporary files of interrupted writes.
  void removeAccountLeftovers(const std::optional<std::u16string>& id);
  // Names in the log every entry still in a deleted account's directory.
  void nameAccountFilesLeft(const std::optional<std::u16string>& id);
  // Removes the account's entries from the highscore list and, when there
  // were any, rewrites "scores.xml"; a failed write is logged.
  void removeHighscores(const std::optional<std::u16string>& userid);
  // Makes the removal of every deleted record that was not synced yet
  // durable (finishDeletion); false when one whose record may bring a crown
  // back fails, before any other is tried. The others are tried all the same.
  bool makeDeletionsDurable();
  // Flushes the store after the opening's flush failed (logged when it fails
  // again); true once that succeeded.
  bool flushStore();
  // Syncs the directory of a deleted record whose removal was not synced,
  // then removes the directory; its hero names are free. False when the sync
  // failed or the directory's presence could not be queried (logged).
  bool finishDeletion(const std::u16string& userid);
  // Tries to make durable the changes of the hero files whose names hold
  // heroname against the user (syncing their directories; finishing the
  // deletion of an account that is gone), so that the name is free once that
  // succeeds.
  void releaseHeroName(const std::u16string& heroname, const std::shared_ptr<libs::quorl::xml::XMLNode>& user);
  // Holds the name against accounts created later for the account (by user
  // id), each name once, until its directory is synced.
  void holdHeroName(const std::u16string& userid, const std::u16string& heroname);
  // Holds the name the account's hero file has now, if any: called for a
  // change of that file (a write or a removal) whose sync failed.
  void holdStoredHeroName(const std::u16string& userid, const std::u16string& username);
  // The account's directory was synced: the names held for it are free.
  void freeHeldHeroNames(const std::u16string& userid);

  static bool isAllowedUsername(const std::optional<std::u16string>& username);
  static std::optional<std::u16string> getDataFile(DataType type);
  static std::optional<std::u16string> getEmptyDocument(DataType type);
  static std::shared_ptr<libs::quorl::xml::XMLNode> getErrorNode(std::u16string_view sentence);
  static std::shared_ptr<libs::quorl::xml::XMLNode> makeHeroEntry(const std::u16string& heroname,
                                                                  const std::u16string& username);

  // The tree's text as the XML writer makes it (and as the reply that loads
  // it back holds it), with its escaped length, or none when a reply of
  // overhead escaped units around it would exceed replyLimit(), or when an
  // element or attribute name holds a carriage return (no file keeps one
  // there; in values and texts StoreFiles keeps it as a reference). A tree
  // whose indentation alone is too long is refused before its text is made.
  struct StoredText {
    std::u16string text;
    size_t wireLength;
  };
  static std::optional<StoredText> loadableText(const libs::quorl::xml::XMLTree& tree, size_t overhead);
  // The escaped units that a hero's reply adds around its stored text: the
  // message itself and the ruler's attribute, for the present ruler or any
  // ruler whose name is within MAX_NAME_LENGTH.
  size_t heroReplyOverhead() const;
  // True when another account's hero holds the name, or a hero file kept in
  // place at opening, or a hero file whose changes were not synced may come
  // back with it, for an account created before the user's (the next opening
  // gives it to the account created first).
  bool isHeroNameTaken(const std::u16string& heroname, const std::shared_ptr<libs::quorl::xml::XMLNode>& user) const;
  // Records the name in the account's stored hero file; none when it has none.
  void setStoredHeroName(const std::u16string& username, const std::optional<std::u16string>& heroname);
  // The escaped length of what DataLoad answers for the kind (at most one
  // more than replyLimit()), remembered per account; none when the file is
  // there but cannot be read.
  std::optional<size_t> loadedLength(DataType type, const std::shared_ptr<libs::quorl::xml::XMLNode>& user);
  // What DataLoad answers; unreadable is set when the file is there but
  // could not be read.
  std::optional<std::u16string> loadDataText(DataType type, const std::shared_ptr<libs::quorl::xml::XMLNode>& user,
                                             bool& unreadable);
  // Writes a checked data text and remembers its length when the file now
  // holds it; DataSave's result.
  std::optional<std::u16string> saveDataText(DataType type, const std::shared_ptr<libs::quorl::xml::XMLNode>& user,
                                             const StoredText& stored);
  // In debug builds: once opened with a dispatcher, the store runs on its thread.
  void checkThread() const;

  // Only for the debug check that the store runs on the dispatcher's thread.
  [[maybe_unused]] libs::quorl::util::EventDispatcher* dispatcher_;
  std::u16string adminName_{DEFAULT_ADMIN_NAME};
  StoreLog log_;
  StoreFiles files_;
  std::shared_ptr<libs::quorl::xml::XMLNode> userList_;
  std::shared_ptr<libs::quorl::xml::XMLNode> heroList_;
  std::shared_ptr<libs::quorl::xml::XMLNode> kingNode_;
  std::shared_ptr<libs::quorl::xml::XMLNode> queenNode_;
  std::vector<Highscore> highscores_;
  // The name in each account's stored hero file, by user name, while it may
  // differ from the hero entry's (a save renames the file, not the entry).
  // Stored names are unique across accounts (a taken name is refused), so
  // the reverse map answers "who holds this name" at once.
  std::unordered_map<std::u16string, std::u16string> storedHeroNames_;
  std::unordered_map<std::u16string, std::u16string> storedHeroOwners_;
  // loadedLength by user id and kind ordinal; 0 while not known.
  std::unordered_map<std::u16string, std::array<size_t, 6>> loadedLengths_;
  // The accounts whose hero file lost its name at opening and could not be
  // moved aside, by user name: no new hero may be written over such a file,
  // and its name stays held while the file is there. A file moved aside whose
  // rename was not synced (moved) may come back after a power loss: its name
  // stays held until a hero of the account is written durably, but the
  // account may write one.
  struct HeldHeroFile {
    std::u16string heroname, userid;
    bool moved = false;
  };
  std::unordered_map<std::u16string, HeldHeroFile> heldHeroFiles_;
  // The user ids whose record was last written, or removed, without its
  // directory being synced: after a power loss such a file may hold its last
  // durable state or any state written since. The value tells whether one of
  // those states wears a crown: a crowning makes such a record durable first,
  // and is refused while it cannot; the others do not hold it up. A deleted
  // account's directory stays while its id is here.
  std::unordered_map<std::u16string, bool> unsyncedRecords_;
  // The hero names that an account's hero file may come back with after a
  // power loss, besides the one it has now (held by storedHeroOwners_), while
  // a change of that file (a creation, a save, its removal with the hero or
  // the account) was not synced: its last durable name and each name written
  // since. Each stays held against accounts created later until the account's
  // directory is synced (a durable write or removal of any of its files). By
  // user id, each name once; and by name, the user ids holding it, in order
  // (user ids are time-ordered, the first is the account created first), so
  // that a check of a name costs no scan.
  std::unordered_map<std::u16string, std::vector<std::u16string>> unsyncedHeroNames_;
  std::unordered_map<std::u16string, std::set<std::u16string>> unsyncedHeroHolders_;
  // The opening's flush of the store failed: what an earlier run left
  // unsynced (a crown's removal among it) is not known, so the next crowning
  // flushes the store first and is refused while that fails.
  bool flushPending_ = false;
  bool opened_ = false;
};

#endif
