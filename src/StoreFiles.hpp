#ifndef STOREFILES_HPP
#define STOREFILES_HPP

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "StoreFileSystem.hpp"
#include "libs/quorl/xml/XMLTree.hpp"

class StoreLog;

// The store's directory tree: one directory per account, named from the
// account's user id, and the account's files in it. A user id
// 20150314T092653M007 names the directory 2015/03/14/T092653M007 (year,
// month, day, then the rest of the id).
//
// Only ids of the identifier form (8 digits, "T", 6 digits, "M", 3 digits)
// have a directory: any other id, such as one read from a damaged file, gets
// no path, so no id can lead outside the store.
//
// Thread affinity: one thread at a time, like the store; no locks.
class StoreFiles {
 public:
  // root is put in front of every path: empty for the working directory,
  // otherwise a directory path ending with "/". log receives the text of
  // every saved file when the threshold is exactly ERROR; it must outlive
  // this object. Files are reached through fs.
  //
  // What a call reports done survives a power loss: a file written replaces
  // the old one durably, and the directories made and the entries deleted are
  // synced in their parent directory. Calls that answer a Change tell a
  // change made but not known to be durable (Change::Unsynced) from none.
  StoreFiles(std::u16string root, StoreLog& log, std::shared_ptr<StoreFileSystem> fs = StoreFileSystem::local());

  // True when the id has the identifier form 8 digits, "T", 6 digits, "M",
  // 3 digits.
  static bool isUserID(std::u16string_view id);

  // The account's directory Y/M/D/R relative to the root; none for a missing
  // id or one without the identifier form.
  static std::optional<std::u16string> getUserDirectory(const std::optional<std::u16string>& id);

  // Y/M/D/R/file; none when either argument is missing or the id has no
  // directory.
  static std::optional<std::u16string> getFilePath(const std::optional<std::u16string>& id,
                                                   const std::optional<std::u16string>& file);

  using Change = StoreFileSystem::Change;

  // Replaces the file with the tree's XML text. Makes no directory. True
  // when the file was written durably.
  bool saveData(const std::optional<std::u16string>& id, const std::optional<std::u16string>& file,
                const libs::quorl::xml::XMLTree& tree);
  // The same with the text already made. Every carriage return is stored as
  // the character reference "&#13;" (withCarriageReturnReferences): reading a
  // file makes every line end a line feed, while a reference reads back as a
  // carriage return, in the store and in any other XML reader. So a carriage
  // return in a value or a text reads back as it was; the text must hold none
  // elsewhere (the XML writer puts none in its markup, and names are not
  // decoded). At the threshold ERROR the stored text is logged on one line:
  // its final line feed left off, control characters written as references.
  Change saveText(const std::optional<std::u16string>& id, const std::optional<std::u16string>& file,
                  std::u16string_view text);
  // The text with every carriage return written as "&#13;".
  static std::u16string withCarriageReturnReferences(std::u16string_view text);

  // The file's text (line ends made "\n", a "\n" after the last line), or
  // none when the file is missing or cannot be read.
  std::optional<std::u16string> loadData(const std::optional<std::u16string>& id,
                                         const std::optional<std::u16string>& file) const;

  // Deletes the file and syncs its directory: Change::None when nothing was
  // deleted (a missing file included).
  Change deleteData(const std::optional<std::u16string>& id, const std::optional<std::u16string>& file);

  // Makes Y, Y/M, Y/M/D and Y/M/D/R, each when nothing is there, and syncs
  // the parent of every level, also of the levels that existed. True when
  // every level is there and every sync succeeded.
  bool createUserDirectory(const std::optional<std::u16string>& id);

  // Removes Y/M/D/R when it is there (the year, month and day directories
  // stay). True when it was removed or was not there; false when it could
  // not be removed or its presence could not be queried.
  bool deleteUserDirectory(const std::optional<std::u16string>& id);

  // Syncs Y/M/D/R, so that the files replaced, renamed and deleted in it so
  // far outlive a power loss. False when it failed (a missing directory
  // included).
  bool syncUserDirectory(const std::optional<std::u16string>& id);

  // Flushes everything written so far on the store's file system, so that
  // what an earlier run changed but could not sync outlives a power loss.
  bool syncStore();

  using Presence = StoreFileSystem::Presence;

  // Whether something exists at the account's directory: Unknown when the
  // query failed (not "absent"), also for an id without a directory.
  Presence userDirectoryPresence(std::u16string_view id) const;

  // Whole-file access and listing relative to the root, for the store's
  // shared files and its opening walk.
  std::optional<std::u16string> readFile(std::u16string_view path) const;
  Change writeFile(std::u16string_view path, std::u16string_view text);
  // Renames a file within the store and syncs the directory of the new
  // name: Change::None when the rename failed, Change::Unsynced when only the
  // sync did (the file has its new name, which a power loss may undo).
  Change renameFile(std::u16string_view from, std::u16string_view to);
  // Removes a file without syncing its directory.
  bool removeFile(std::u16string_view path);
  // True when something exists at the path (a failed query answers false).
  bool exists(std::u16string_view path) const;
  // Whether something exists at the path; Unknown when the query failed.
  Presence presence(std::u16string_view path) const;
  std::optional<std::vector<std::u16string>> listDirectories(std::u16string_view path) const;
  // The names of the directory's entries that are no directories, sorted.
  std::optional<std::vector<std::u16string>> listFiles(std::u16string_view path) const;

 private:
  std::u16string full(std::u16string_view path) const;

  std::u16string root_;
  StoreLog& log_;
  std::shared_ptr<StoreFileSystem> fs_;
};

#endif
