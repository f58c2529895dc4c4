#ifndef LIBS_QUORL_UTIL_DEBUGGER_HPP
#define LIBS_QUORL_UTIL_DEBUGGER_HPP

#include <concepts>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "libs/quorl/util/Text.hpp"

namespace libs::quorl::util {

// Process-wide settings read by the other subsystems: the log threshold and the
// log output, the packed flag (missing data files fall back to packaged
// resources), the base path put in front of relative data paths, and three
// graphics settings recorded from a command line. Everything is static.
//
// A levelled message of level L is written when 1 <= threshold <= L. The test
// is made before the message is turned into text. Each call writes its text and
// line end as one unit, whatever the threads. Output goes to file descriptor 1
// (standard output) unless redirected; write errors are swallowed, so once the
// server has pointed standard output at /dev/null messages simply vanish.
class Debugger {
 public:
  static constexpr int32_t SILENT = 0;
  static constexpr int32_t FLOOD = 1;
  static constexpr int32_t DEBUG = 2;
  static constexpr int32_t ERROR = 3;
  static constexpr int32_t FIRST = 0;
  static constexpr int32_t LAST = 3;

  Debugger() = delete;

  // Levelled forms: written when 1 <= threshold <= level.
  template <typename M>
  static void print(const M& message, int32_t level) {
    if (isEnabled(level)) write(textOf(message), false);
  }
  template <typename M>
  static void println(const M& message, int32_t level) {
    if (isEnabled(level)) write(textOf(message), true);
  }

  // Unlevelled forms: written only when the threshold is ERROR or more.
  template <typename M>
  static void print(const M& message) {
    if (getDebugLevel() >= ERROR) write(textOf(message), false);
  }
  template <typename M>
  static void println(const M& message) {
    if (getDebugLevel() >= ERROR) write(textOf(message), true);
  }

  // Renders an error as text: the first line holds its kind and message, then
  // one "Caused by: " line per nested cause. The one-parameter forms hand the
  // text to the unlevelled println (so an empty line follows), the two-parameter
  // forms to the levelled print. A missing error writes nothing.
  static void printStackTrace(const std::exception& error);
  static void printStackTrace(const std::exception& error, int32_t level);
  static void printStackTrace(const std::exception_ptr& error);
  static void printStackTrace(const std::exception_ptr& error, int32_t level);

  // The text printStackTrace writes for an error (without the final line end
  // of the one-parameter form); the empty text for a missing error.
  static std::string renderError(const std::exception_ptr& error);

  // Sets the threshold when FIRST <= level <= LAST; other values are ignored.
  static void setDebugLevel(int32_t level);
  static int32_t getDebugLevel();

  // True when a message of this level would be written now.
  static bool isEnabled(int32_t level);

  static void setPacked(bool packed);
  static bool isPacked();

  // Stores path, adding a final "/" to a non-empty path that lacks one.
  static void setBasePath(const std::optional<std::u16string>& path);
  // The base path, or the empty text when none is stored.
  static std::u16string getBasePath();
  // getBasePath() followed directly by name; nothing inserted or normalised.
  static std::u16string getFullPath(std::u16string_view name);

  // Redirects the output to a file, created or emptied; none, or a file that
  // cannot be opened, leaves the output on standard output. The previous
  // redirected output is closed in any case.
  static void setOutputStream(const std::optional<std::u16string>& path);
  // The file descriptor written to: 1 for standard output.
  static int getOutputStream();
  // Returns the output to standard output, closing a redirected file.
  static void closeOutputStream();

  // Records the graphics settings "-trace", "-opengl" and "-xrender" found in
  // the arguments; a later option overrides an earlier one.
  static void checkArguments(const std::optional<std::vector<std::u16string>>& arguments);
  // A recorded graphics setting: "graphics.trace", "graphics.opengl" or
  // "graphics.xrender"; none when not recorded.
  static std::optional<std::u16string> getGraphicsSetting(std::u16string_view key);

  // --- text forms of messages (UTF-8 bytes) ---
  static std::string textOf(std::u16string_view text) { return Text::toUtf8(text); }
  static std::string textOf(const std::u16string& text) { return Text::toUtf8(text); }
  static std::string textOf(const char16_t* text) {
    return text ? Text::toUtf8(std::u16string_view(text)) : std::string("null");
  }
  static std::string textOf(const std::optional<std::u16string>& text) { return Text::toUtf8OrNull(text); }
  static std::string textOf(std::string_view text) { return std::string(text); }
  static std::string textOf(const std::string& text) { return text; }
  static std::string textOf(const char* text) { return text ? std::string(text) : std::string("null"); }
  static std::string textOf(std::nullptr_t) { return "null"; }
  template <typename T>
    requires std::is_arithmetic_v<T>
  static std::string textOf(T value) {
    if constexpr (std::is_same_v<T, bool>) {
      return value ? "true" : "false";
    } else {
      return std::to_string(value);
    }
  }
  template <typename T>
    requires requires(const T& t) { { t.toString() } -> std::convertible_to<std::u16string>; }
  static std::string textOf(const T& object) {
    return Text::toUtf8(object.toString());
  }
  template <typename T>
  static std::string textOf(const std::shared_ptr<T>& object) {
    return object ? textOf(*object) : std::string("null");
  }

 private:
  static void write(const std::string& text, bool lineEnd);
};

}  // namespace libs::quorl::util

#endif
