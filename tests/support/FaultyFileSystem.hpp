#ifndef TESTS_SUPPORT_FAULTYFILESYSTEM_HPP
#define TESTS_SUPPORT_FAULTYFILESYSTEM_HPP

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "StoreFileSystem.hpp"
#include "libs/quorl/util/Text.hpp"
#include "support/TemporaryDirectory.hpp"

// A store file system for tests: the real one underneath, with faults on
// demand and a simulated power loss.
//
// Faults: failNth(kind, n) fails the nth call of that kind from now on (1 is
// the next one), failUnder(prefix) fails every call whose path begins with the
// prefix, failUnder(kind, prefix) only the calls of that kind (a file that
// cannot be deleted but can be read, say). A failing call changes nothing and sets errno to EIO (an Exists
// query answers Presence::Unknown), except
// WriteSync: it fails the directory sync that ends a writeFile whose rename
// has happened, so the file is replaced but the call answers
// Change::Unsynced (a Write fault fails the call before anything changes).
//
// Power loss: the file system keeps what the real one would lose. A directory
// made, an entry deleted or renamed, or a file replaced by a writeFile whose
// sync failed stays only once its parent directory has been synced
// (syncDirectory, or a writeFile into that directory that syncs it); appended
// bytes only by syncFileSystem, which makes every change so far last. powerLoss() undoes every change that has not lasted,
// newest first: directories made go with everything in them, deleted and
// replaced files come back, renames are undone, appended files are cut back.
class FaultyFileSystem final : public StoreFileSystem {
 public:
  enum class Kind {
    Read,
    Write,
    WriteSync,
    OpenAppend,
    Append,
    List,
    Exists,
    MakeDirectory,
    DeleteFile,
    Rename,
    DeleteDirectory,
    SyncDirectory,
    SyncFileSystem
  };

  explicit FaultyFileSystem(std::shared_ptr<StoreFileSystem> real = StoreFileSystem::local()) : real_(std::move(real)) {}

  void failNth(Kind kind, int n) { nth_[kind] = calls_[kind] + n; }
  void failUnder(std::u16string prefix) { prefixes_.push_back(std::move(prefix)); }
  void failUnder(Kind kind, std::u16string prefix) { kindPrefixes_.emplace_back(kind, std::move(prefix)); }
  void clearFaults() {
    nth_.clear();
    prefixes_.clear();
    kindPrefixes_.clear();
  }

  // Undoes every change that would not survive a power loss.
  void powerLoss() {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
      std::error_code ignored;
      switch (it->action) {
        case Action::RemoveTree:
          std::filesystem::remove_all(it->path, ignored);
          break;
        case Action::Restore:
          std::filesystem::create_directories(it->path.parent_path(), ignored);
          putFile(it->path, it->bytes);
          break;
        case Action::MakeDirectory:
          std::filesystem::create_directories(it->path, ignored);
          break;
        case Action::CutBack:
          if (std::filesystem::exists(it->path)) std::filesystem::resize_file(it->path, it->size, ignored);
          break;
      }
    }
    undo_.clear();
  }

  // ---- StoreFileSystem ----

  std::optional<std::u16string> readFile(std::u16string_view path) override {
    if (fails(Kind::Read, path)) return std::nullopt;
    return real_->readFile(path);
  }

  Change writeFile(std::u16string_view path, std::u16string_view text) override {
    if (fails(Kind::Write, path)) return Change::None;
    const std::filesystem::path p = native(path);
    const bool existed = std::filesystem::is_regular_file(p);
    const std::string old = existed ? fileContents(p) : std::string();
    const Change change = real_->writeFile(path, text);
    if (change == Change::None) return change;
    if (fails(Kind::WriteSync, path)) {
      undo_.push_back(existed ? Undo{Action::Restore, p, p.parent_path(), old, 0}
                              : Undo{Action::RemoveTree, p, p.parent_path(), {}, 0});
      return Change::Unsynced;
    }
    synced(p.parent_path());
    return change;
  }

  std::unique_ptr<AppendFile> openAppend(std::u16string_view path) override {
    if (fails(Kind::OpenAppend, path)) return nullptr;
    const std::filesystem::path p = native(path);
    std::error_code error;
    const bool existed = std::filesystem::exists(p, error);
    const auto size = existed ? std::filesystem::file_size(p, error) : 0;
    auto file = real_->openAppend(path);
    if (!file) return nullptr;
    if (existed) {
      undo_.push_back({Action::CutBack, p, {}, {}, size});  // appends are never synced
    } else {
      undo_.push_back({Action::RemoveTree, p, p.parent_path(), {}, 0});
    }
    return std::make_unique<FaultyAppendFile>(*this, std::u16string(path), std::move(file));
  }

  std::optional<std::vector<std::u16string>> listDirectories(std::u16string_view path) override {
    if (fails(Kind::List, path)) return std::nullopt;
    return real_->listDirectories(path);
  }

  std::optional<std::vector<std::u16string>> listFiles(std::u16string_view path) override {
    if (fails(Kind::List, path)) return std::nullopt;
    return real_->listFiles(path);
  }

  Presence presence(std::u16string_view path) override {
    if (fails(Kind::Exists, path)) return Presence::Unknown;
    return real_->presence(path);
  }

  bool createDirectory(std::u16string_view path) override {
    if (fails(Kind::MakeDirectory, path)) return false;
    // The levels this call makes, outermost first.
    std::vector<std::filesystem::path> made;
    std::error_code error;
    for (std::filesystem::path p = native(path); !p.empty() && !std::filesystem::exists(p, error);
         p = p.parent_path()) {
      made.insert(made.begin(), p);
      if (p == p.parent_path()) break;
    }
    if (!real_->createDirectory(path)) return false;
    for (const auto& p : made) undo_.push_back({Action::RemoveTree, p, p.parent_path(), {}, 0});
    return true;
  }

  bool deleteFile(std::u16string_view path) override {
    if (fails(Kind::DeleteFile, path)) return false;
    const std::filesystem::path p = native(path);
    const bool directory = std::filesystem::is_directory(p);
    const std::string bytes = directory ? std::string() : fileContents(p);
    if (!real_->deleteFile(path)) return false;
    undo_.push_back({directory ? Action::MakeDirectory : Action::Restore, p, p.parent_path(), bytes, 0});
    return true;
  }

  bool renameFile(std::u16string_view from, std::u16string_view to) override {
    if (fails(Kind::Rename, from)) return false;
    const std::filesystem::path f = native(from), t = native(to);
    const bool replaced = std::filesystem::is_regular_file(t);
    const std::string bytes = fileContents(f), old = replaced ? fileContents(t) : std::string();
    if (!real_->renameFile(from, to)) return false;
    undo_.push_back({Action::Restore, f, f.parent_path(), bytes, 0});
    undo_.push_back(replaced ? Undo{Action::Restore, t, t.parent_path(), old, 0}
                             : Undo{Action::RemoveTree, t, t.parent_path(), {}, 0});
    return true;
  }

  bool deleteDirectory(std::u16string_view path) override {
    if (fails(Kind::DeleteDirectory, path)) return false;
    std::vector<std::filesystem::path> before{native(path)};
    std::error_code error;
    for (const auto& e : std::filesystem::recursive_directory_iterator(before.front(), error)) {
      if (e.is_directory()) before.push_back(e.path());
    }
    const bool done = real_->deleteDirectory(path);
    for (auto it = before.rbegin(); it != before.rend(); ++it) {
      if (!std::filesystem::exists(*it)) undo_.push_back({Action::MakeDirectory, *it, it->parent_path(), {}, 0});
    }
    return done;
  }

  bool syncDirectory(std::u16string_view path) override {
    if (fails(Kind::SyncDirectory, path)) return false;
    if (!real_->syncDirectory(path)) return false;
    synced(native(path));
    return true;
  }

  // Everything written so far lasts, appended bytes included.
  bool syncFileSystem(std::u16string_view path) override {
    if (fails(Kind::SyncFileSystem, path)) return false;
    if (!real_->syncFileSystem(path)) return false;
    undo_.clear();
    return true;
  }

 private:
  enum class Action { RemoveTree, Restore, MakeDirectory, CutBack };
  struct Undo {
    Action action;
    std::filesystem::path path;
    std::filesystem::path parent;  // whose sync makes the change last; empty: never
    std::string bytes;
    uintmax_t size;
  };

  class FaultyAppendFile final : public AppendFile {
   public:
    FaultyAppendFile(FaultyFileSystem& owner, std::u16string path, std::unique_ptr<AppendFile> real)
        : owner_(owner), path_(std::move(path)), real_(std::move(real)) {}
    bool append(std::string_view bytes) override {
      if (owner_.fails(Kind::Append, path_)) return false;
      return real_->append(bytes);
    }
    bool close() override { return real_->close(); }

   private:
    FaultyFileSystem& owner_;
    std::u16string path_;
    std::unique_ptr<AppendFile> real_;
  };

  static std::filesystem::path native(std::u16string_view path) {
    std::filesystem::path p(libs::quorl::util::Text::toUtf8(std::u16string(path)));
    p = p.lexically_normal();
    if (p.has_filename() || p == p.root_path()) return p;
    return p.parent_path();  // a final "/" names the same directory
  }

  // Every change in the directory now lasts.
  void synced(const std::filesystem::path& directory) {
    std::erase_if(undo_, [&](const Undo& u) { return !u.parent.empty() && u.parent == directory; });
  }

  bool fails(Kind kind, std::u16string_view path) {
    const int call = ++calls_[kind];
    bool fail = nth_.count(kind) && nth_[kind] == call;
    for (const auto& prefix : prefixes_) fail = fail || path.starts_with(prefix);
    for (const auto& [of, prefix] : kindPrefixes_) fail = fail || (of == kind && path.starts_with(prefix));
    if (fail) errno = EIO;
    return fail;
  }

  std::shared_ptr<StoreFileSystem> real_;
  std::map<Kind, int> calls_;
  std::map<Kind, int> nth_;
  std::vector<std::u16string> prefixes_;
  std::vector<std::pair<Kind, std::u16string>> kindPrefixes_;
  std::vector<Undo> undo_;
};

#endif
