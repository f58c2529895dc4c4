/*
 * Maps account ids to directories under a root and passes every file operation to the
 * StoreFileSystem with the root put in front of the path. isUserID checks an id, then
 * getUserDirectory and getFilePath build the relative path that the save, load and delete calls
 * hand to fs_. Calls that change entries sync the parent directory afterwards and answer Durable,
 * Unsynced or None, so a caller can tell a change that may be lost from one that never happened.
 */
#include "StoreFiles.hpp"

#include <utility>

#include "LogText.hpp"
#include "StoreLog.hpp"
#include "libs/quorl/util/Debugger.hpp"

using libs::quorl::util::Debugger;
using libs::quorl::xml::XMLTree;

namespace {

// 8 digits, "T", 6 digits, "M" and 3 digits make 19 characters.
constexpr size_t USER_ID_LENGTH = 19;

bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

constexpr std::u16string_view CARRIAGE_RETURN_REFERENCE = u"&#13;";

}  // namespace

StoreFiles::StoreFiles(std::u16string root, StoreLog& log, std::shared_ptr<StoreFileSystem> fs)
    : root_(std::move(root)), log_(log), fs_(std::move(fs)) {}

std::u16string StoreFiles::full(std::u16string_view path) const {
  std::u16string s = root_;
  s += path;
  return s;
}

bool StoreFiles::isUserID(std::u16string_view id) {
  if (id.size() != USER_ID_LENGTH) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    // Index 8 must be "T" and index 15 "M", every other index a digit, so 20150314T092653M007
    // passes while any "/" or "." fails.
    bool ok = i == 8 ? id[i] == u'T' : i == 15 ? id[i] == u'M' : isDigit(id[i]);
    if (!ok) return false;
  }
  return true;
}

std::optional<std::u16string> StoreFiles::getUserDirectory(const std::optional<std::u16string>& id) {
  if (!id || !isUserID(*id)) return std::nullopt;
  std::u16string_view v(*id);
  // For 20150314T092653M007, characters 0-3, 4-5 and 6-7 give 2015/03/14, and the rest from index
  // 8 gives T092653M007.
  std::u16string dir(v.substr(0, 4));
  dir += u'/';
  dir += v.substr(4, 2);
  dir += u'/';
  dir += v.substr(6, 2);
  dir += u'/';
  dir += v.substr(8);
  return dir;
}

std::optional<std::u16string> StoreFiles::getFilePath(const std::optional<std::u16string>& id,
                                                      const std::optional<std::u16string>& file) {
  auto dir = getUserDirectory(id);
  if (!dir || !file) return std::nullopt;
  return *dir + u'/' + *file;
}

bool StoreFiles::saveData(const std::optional<std::u16string>& id, const std::optional<std::u16string>& file,
                          const XMLTree& tree) {
  // An Unsynced write counts as a failure here.
  return saveText(id, file, tree.toString()) == Change::Durable;
}

StoreFiles::Change StoreFiles::saveText(const std::optional<std::u16string>& id,
                                        const std::optional<std::u16string>& file, std::u16string_view text) {
  auto path = getFilePath(id, file);
  if (!path) return Change::None;
  std::u16string withReferences;
  // The text is copied only when it holds a carriage return; otherwise the caller's view is
  // written as it is.
  if (text.find(u'\r') != std::u16string_view::npos) {
    withReferences = withCarriageReturnReferences(text);
    text = withReferences;
  }
  const Change change = fs_->writeFile(full(*path), text);
  // Only a durable write is logged; None and Unsynced return at once.
  if (change != Change::Durable) return change;
  // An equality test, not a threshold test: at any other level nothing is logged here.
  if (Debugger::getDebugLevel() == Debugger::ERROR) {
    // The text is the client's: it must not start a log line of its own, and
    // a user record's password stays hidden.
    if (text.ends_with(u'\n')) text.remove_suffix(1);
    log_.append(LogText::message(text), Debugger::ERROR);
  }
  return change;
}

std::u16string StoreFiles::withCarriageReturnReferences(std::u16string_view text) {
  std::u16string result;
  // Each carriage return adds four characters beyond the reserved size.
  result.reserve(text.size());
  for (char16_t c : text) {
    if (c == u'\r') {
      result += CARRIAGE_RETURN_REFERENCE;
    } else {
      result += c;
    }
  }
  return result;
}

std::optional<std::u16string> StoreFiles::loadData(const std::optional<std::u16string>& id,
                                                   const std::optional<std::u16string>& file) const {
  auto path = getFilePath(id, file);
  if (!path) return std::nullopt;
  return readFile(*path);
}

StoreFiles::Change StoreFiles::deleteData(const std::optional<std::u16string>& id,
                                          const std::optional<std::u16string>& file) {
  auto path = getFilePath(id, file);
  // An id or file name without a path, or a failed delete, returns here before any sync.
  if (!path || !fs_->deleteFile(full(*path))) return Change::None;
  // The file is gone either way; the sync makes its removal last.
  return fs_->syncDirectory(StoreFileSystem::directoryOf(full(*path))) ? Change::Durable : Change::Unsynced;
}

bool StoreFiles::createUserDirectory(const std::optional<std::u16string>& id) {
  auto dir = getUserDirectory(id);
  if (!dir) return false;
  // The four levels end at characters 4, 7 and 10 of the path and at its end.
  // A level that existed is synced in its parent too: it may have been made
  // by a call whose sync failed.
  for (size_t end : {size_t{4}, size_t{7}, size_t{10}, dir->size()}) {
    // For 2015/03/14/T092653M007 the levels are 2015, 2015/03, 2015/03/14 and the whole path; with
    // an empty root the first level's parent is ".".
    std::u16string level = full(std::u16string_view(*dir).substr(0, end));
    // A failed presence query counts as missing, so creation is tried and its failure ends the
    // call.
    if (!fs_->exists(level) && !fs_->createDirectory(level)) return false;
    if (!fs_->syncDirectory(StoreFileSystem::directoryOf(level))) return false;
  }
  return true;
}

bool StoreFiles::deleteUserDirectory(const std::optional<std::u16string>& id) {
  auto dir = getUserDirectory(id);
  if (!dir) return false;
  const Presence there = fs_->presence(full(*dir));
  // Unknown answers false and Absent true, without changing anything on disk.
  if (there != Presence::Present) return there == Presence::Absent;
  if (!fs_->deleteDirectory(full(*dir))) return false;
  // The sync's result does not change the answer once the directory is gone.
  fs_->syncDirectory(StoreFileSystem::directoryOf(full(*dir)));
  return true;
}

bool StoreFiles::syncUserDirectory(const std::optional<std::u16string>& id) {
  auto dir = getUserDirectory(id);
  // The directory itself is synced, not its parent, so its own entries reach the disk.
  return dir && fs_->syncDirectory(full(*dir));
}

bool StoreFiles::syncStore() { return fs_->syncFileSystem(full(u".")); }

StoreFiles::Presence StoreFiles::userDirectoryPresence(std::u16string_view id) const {
  auto dir = getUserDirectory(std::u16string(id));
  return dir ? fs_->presence(full(*dir)) : Presence::Unknown;
}

std::optional<std::u16string> StoreFiles::readFile(std::u16string_view path) const {
  return fs_->readFile(full(path));
}

StoreFiles::Change StoreFiles::writeFile(std::u16string_view path, std::u16string_view text) {
  return fs_->writeFile(full(path), text);
}

StoreFiles::Change StoreFiles::renameFile(std::u16string_view from, std::u16string_view to) {
  if (!fs_->renameFile(full(from), full(to))) return Change::None;
  // Only the new name's directory is synced; when from lies in another directory, that one is not
  // synced.
  return fs_->syncDirectory(StoreFileSystem::directoryOf(full(to))) ? Change::Durable : Change::Unsynced;
}

bool StoreFiles::removeFile(std::u16string_view path) { return fs_->deleteFile(full(path)); }

bool StoreFiles::exists(std::u16string_view path) const { return fs_->exists(full(path)); }

StoreFiles::Presence StoreFiles::presence(std::u16string_view path) const { return fs_->presence(full(path)); }

std::optional<std::vector<std::u16string>> StoreFiles::listDirectories(std::u16string_view path) const {
  return fs_->listDirectories(full(path));
}

std::optional<std::vector<std::u16string>> StoreFiles::listFiles(std::u16string_view path) const {
  return fs_->listFiles(full(path));
}
