#ifndef STOREFILESYSTEM_HPP
#define STOREFILESYSTEM_HPP

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The file operations the store (StoreFiles, StoreLog, Database) performs,
// behind one small interface, so that tests can make any of them fail or
// simulate a power loss. local() is the real one: FileManager's whole-file
// and directory operations and a POSIX descriptor for the log.
//
// Paths are complete ("/" separated) and used as given. Failures are results
// (false, none or null); nothing is thrown or logged. Operations that fail in
// the system leave errno set.
//
// Durability: writeFile replaces a file whole (a temporary file beside it,
// synced, renamed over it) and syncs its directory, so the new content
// survives a power loss once it returns Change::Durable. When the rename
// happened and only the directory's sync failed it returns Change::Unsynced:
// the file holds the new text, but a power loss may bring the old one back.
// Directories made and entries
// deleted survive a power loss only once their parent directory is synced
// (syncDirectory). Appended text is not synced.
//
// Thread affinity: none of its own; the store uses it from one thread at a
// time.
class StoreFileSystem {
 public:
  // A file opened for appending.
  class AppendFile {
   public:
    virtual ~AppendFile() = default;
    // Adds all the bytes at the end of the file.
    virtual bool append(std::string_view bytes) = 0;
    // Closes the file; later calls of append fail.
    virtual bool close() = 0;
  };

  // How far a change reached the disk: not at all, made but not known to
  // outlive a power loss, or made durably.
  enum class Change { None, Unsynced, Durable };

  virtual ~StoreFileSystem() = default;

  // The file's text, line ends made "\n" and a "\n" after the last line
  // (FileManager::readFile); none when missing or unreadable.
  virtual std::optional<std::u16string> readFile(std::u16string_view path) = 0;
  // Replaces the file with the text (UTF-8) durably; see above.
  virtual Change writeFile(std::u16string_view path, std::u16string_view text) = 0;
  // Opens the file for appending, creating it readable and writable by its
  // owner only when missing; null on failure.
  virtual std::unique_ptr<AppendFile> openAppend(std::u16string_view path) = 0;
  // The names of the directory's subdirectories; none when it is no readable
  // directory.
  virtual std::optional<std::vector<std::u16string>> listDirectories(std::u16string_view path) = 0;
  // The names of the directory's other entries (files, links), sorted; none
  // when it is no readable directory.
  virtual std::optional<std::vector<std::u16string>> listFiles(std::u16string_view path) = 0;
  // What a query of a path found: an entry, none (the system answered that
  // nothing is there: ENOENT, or ENOTDIR on the way), or nothing known (the
  // query failed otherwise, errno set).
  enum class Presence { Absent, Present, Unknown };
  // Whether anything exists at the path; a link counts as what it leads to.
  virtual Presence presence(std::u16string_view path) = 0;
  // True when anything exists at the path (presence is Present): a query
  // that failed answers false.
  bool exists(std::u16string_view path) { return presence(path) == Presence::Present; }
  // Makes the directory and its missing parents; true only when this call
  // made it.
  virtual bool createDirectory(std::u16string_view path) = 0;
  // Removes a file (or an empty directory).
  virtual bool deleteFile(std::u16string_view path) = 0;
  // Gives a file another name in the same file system, replacing what was
  // there; the directories are not synced.
  virtual bool renameFile(std::u16string_view from, std::u16string_view to) = 0;
  // Removes a tree of directories that holds no file (FileManager::deleteDirectory).
  virtual bool deleteDirectory(std::u16string_view path) = 0;
  // Flushes the directory's entries to disk.
  virtual bool syncDirectory(std::u16string_view path) = 0;
  // Flushes every change made so far on the file system that holds the path
  // (FileManager::syncFileSystem).
  virtual bool syncFileSystem(std::u16string_view path) = 0;

  // The real file system, shared.
  static std::shared_ptr<StoreFileSystem> local();

  // The directory part of a path: everything before its last "/" ("." when
  // there is none).
  static std::u16string directoryOf(std::u16string_view path);
};

#endif
