#ifndef LIBS_QUORL_UTIL_PACKAGEDRESOURCES_HPP
#define LIBS_QUORL_UTIL_PACKAGEDRESOURCES_HPP

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace libs::quorl::util {

// The read-only files shipped inside the program, which FileManager reads when
// a data file is missing on disk while Debugger's packed flag is set. A
// resource is named "/" followed by the data path ("/scores.xml").
//
// The program ships no data files, so the built-in table is empty. Tests
// install a table of their own with set().
//
// Thread-safe: get() may be called from any thread.
class PackagedResources {
 public:
  using Table = std::map<std::u16string, std::vector<uint8_t>, std::less<>>;

  PackagedResources() = delete;

  // The bytes of the resource with exactly this name; none when there is none.
  static std::optional<std::vector<uint8_t>> get(std::u16string_view name);

  // Installs table in place of the built-in one (nullptr restores it). The
  // caller keeps ownership and must keep the table alive and unchanged while
  // it is installed. Meant for tests.
  static void set(const Table* table);
};

}  // namespace libs::quorl::util

#endif
