#ifndef LIBS_QUORL_UTIL_FILEMANAGERSUPPORT_HPP
#define LIBS_QUORL_UTIL_FILEMANAGERSUPPORT_HPP

// Helpers that FileManager's source files share (local files, downloads,
// archives); not part of the library's interface.

#include <unistd.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace libs::quorl::util::fileio {

// Owns one file descriptor.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now, reporting an error of the close (a late write error).
  bool close() {
    int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Writes all size bytes, retrying after signals; false on an error.
bool writeAll(int fd, const char* data, size_t size);

// Creates a new, empty temporary file for writing beside a target: named
// prefix + ".tmp-<process>-<count>.part" relative to the directory at (a
// directory descriptor, or AT_FDCWD), the count rising with every call. Its
// name as made and its descriptor; none when it cannot be made.
std::optional<std::pair<std::string, Descriptor>> createTemporary(int at, const std::string& prefix);

// The target of a FileManager path as a file-system name: with absolute set the
// path itself, otherwise the base path in front; normalised ("a//b/" -> "a/b").
// None when it cannot name a file (a NUL would cut the name short and name some
// other entry).
std::optional<std::string> resolve(std::u16string_view path, bool absolute);

// What a directory listing tells of one entry.
struct EntryKind {
  bool directory = false;  // a directory, or a link that leads to one
  bool link = false;       // a link, whatever it leads to
};

// The kind of the entry name in the open directory fd, from the type its
// listing gave (d_type, one of the DT_ values). The type is taken as given;
// the entry is looked up (fstatat) only when the type is DT_UNKNOWN (a file
// system that keeps no types in its directories), and a link is followed to
// see whether it leads to a directory. An entry that cannot be looked up is
// no directory.
EntryKind kindOf(int fd, const char* name, unsigned char type);

}  // namespace libs::quorl::util::fileio

#endif
