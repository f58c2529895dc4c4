/*
 * Implements Debugger's process-wide state: atomics for the threshold and the packed flag, a
 * mutex-guarded output descriptor that every write goes through, and a mutex-guarded base path and
 * graphics settings map. Messages are filtered by level first, then write takes outputMutex and
 * sends the whole text with writeAll, so messages from different threads do not interleave. Errors
 * are rendered by walking the nested-exception chain recursively, one line per level, and
 * renderSafely swallows any failure while rendering.
 */
#include "libs/quorl/util/Debugger.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <typeinfo>

#include "libs/quorl/util/Mutex.hpp"

namespace libs::quorl::util {

namespace {

// Starts at SILENT, so nothing is written, levelled or unlevelled, until setDebugLevel raises it.
std::atomic<int32_t> debugLevel{Debugger::SILENT};
std::atomic<bool> packed{false};

// Guards every write and every change of the output.
Mutex outputMutex;
int outputFd QUORL_GUARDED_BY(outputMutex) = STDOUT_FILENO;

Mutex settingsMutex;
std::optional<std::u16string> basePath QUORL_GUARDED_BY(settingsMutex);
// std::less<> makes the map transparent, so getGraphicsSetting can look up a u16string_view key
// without building a string.
std::map<std::u16string, std::u16string, std::less<>> graphicsSettings QUORL_GUARDED_BY(settingsMutex);

// Loops because write may accept only part of the buffer; EINTR retries the same bytes, and a
// positive n advances past the bytes already written.
void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the message is lost; writing never fails for the caller
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// __cxa_demangle allocates with malloc, hence free as the deleter; on any nonzero status the
// mangled name is returned unchanged.
std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                  std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

// rethrow_if_nested rethrows the stored cause only when e also derives from std::nested_exception;
// otherwise it returns and the recursion stops. Example: a runtime_error nesting a logic_error
// yields two lines, the second starting "Caused by: ".
void render(const std::exception& e, std::string& out, bool cause) {
  if (cause) out += "Caused by: ";
  out += demangle(typeid(e).name());
  out += ": ";
  out += e.what();
  out += "\n";
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    render(inner, out, true);
  } catch (...) {
    out += "Caused by: unknown error\n";
  }
}

std::string render(const std::exception& e) {
  std::string out;
  render(e, out, false);
  return out;
}

}  // namespace

// Rethrowing is the only way to reach the exception inside an exception_ptr; one not derived from
// std::exception gets the fixed "unknown error" line.
std::string Debugger::renderError(const std::exception_ptr& error) {
  if (!error) return {};
  std::string out;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    out = render(e);
  } catch (...) {
    out = "unknown error\n";
  }
  return out;
}

namespace {

// Renders an error for printStackTrace; none when rendering fails, which is
// swallowed as every failure of the trace output is.
template <typename Render>
std::optional<std::string> renderSafely(Render render) {
  try {
    return render();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

void Debugger::printStackTrace(const std::exception& error) {
  if (getDebugLevel() < ERROR) return;
  if (auto text = renderSafely([&] { return render(error); })) write(*text, true);
}

void Debugger::printStackTrace(const std::exception& error, int32_t level) {
  if (!isEnabled(level)) return;
  if (auto text = renderSafely([&] { return render(error); })) write(*text, false);
}

void Debugger::printStackTrace(const std::exception_ptr& error) {
  if (!error || getDebugLevel() < ERROR) return;
  if (auto text = renderSafely([&] { return renderError(error); })) write(*text, true);
}

void Debugger::printStackTrace(const std::exception_ptr& error, int32_t level) {
  if (!error || !isEnabled(level)) return;
  if (auto text = renderSafely([&] { return renderError(error); })) write(*text, false);
}

void Debugger::setDebugLevel(int32_t level) {
  // Example: setDebugLevel(5) or setDebugLevel(-1) leaves the threshold as it was.
  if (level >= FIRST && level <= LAST) debugLevel.store(level, std::memory_order_relaxed);
}

int32_t Debugger::getDebugLevel() { return debugLevel.load(std::memory_order_relaxed); }

bool Debugger::isEnabled(int32_t level) {
  int32_t threshold = getDebugLevel();
  // Example: a threshold of DEBUG (2) passes levels 2 and 3 and rejects FLOOD (1); a threshold of
  // 0 rejects every level.
  return threshold > 0 && threshold <= level;
}

void Debugger::setPacked(bool value) { packed.store(value, std::memory_order_relaxed); }

bool Debugger::isPacked() { return packed.load(std::memory_order_relaxed); }

void Debugger::setBasePath(const std::optional<std::u16string>& path) {
  MutexLock guard(settingsMutex);
  // Example: u"data" is stored as u"data/"; u"" and u"data/" are stored as given, and nullopt
  // clears the base path.
  if (path && !path->empty() && path->back() != u'/') {
    basePath = *path + u"/";
  } else {
    basePath = path;
  }
}

std::u16string Debugger::getBasePath() {
  MutexLock guard(settingsMutex);
  return basePath.value_or(u"");
}

std::u16string Debugger::getFullPath(std::u16string_view name) {
  std::u16string full = getBasePath();
  full.append(name);
  return full;
}

void Debugger::setOutputStream(const std::optional<std::u16string>& path) {
  closeOutputStream();
  if (!path) return;
  std::string file = Text::toUtf8(*path);
  // O_TRUNC empties an existing file; the 0666 mode is further reduced by the process umask.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  MutexLock guard(outputMutex);
  outputFd = fd;
}

int Debugger::getOutputStream() {
  MutexLock guard(outputMutex);
  return outputFd;
}

void Debugger::closeOutputStream() {
  MutexLock guard(outputMutex);
  int previous = outputFd;
  outputFd = STDOUT_FILENO;
  // Standard output itself is never closed, so a second call, or a call with no redirection, only
  // resets the descriptor.
  if (previous != STDOUT_FILENO) ::close(previous);
}

void Debugger::checkArguments(const std::optional<std::vector<std::u16string>>& arguments) {
  if (!arguments) return;
  MutexLock guard(settingsMutex);
  for (const std::u16string& argument : *arguments) {
    // Only exact matches count; every other argument is ignored.
    if (argument == u"-trace") {
      graphicsSettings[u"graphics.trace"] = u"count,out:trace.txt";
    } else if (argument == u"-opengl") {
      graphicsSettings[u"graphics.opengl"] = u"true";
      graphicsSettings[u"graphics.xrender"] = u"false";
    } else if (argument == u"-xrender") {
      graphicsSettings[u"graphics.opengl"] = u"false";
      graphicsSettings[u"graphics.xrender"] = u"true";
    }
  }
}

std::optional<std::u16string> Debugger::getGraphicsSetting(std::u16string_view key) {
  MutexLock guard(settingsMutex);
  auto it = graphicsSettings.find(key);
  if (it == graphicsSettings.end()) return std::nullopt;
  return it->second;
}

void Debugger::write(const std::string& text, bool lineEnd) {
  std::string unit;
  const std::string* out = &text;
  if (lineEnd) {
    // Text and line end are built in one buffer, so a single writeAll under the lock carries both.
    unit.reserve(text.size() + 1);
    unit = text;
    unit.push_back('\n');
    out = &unit;
  }
  MutexLock guard(outputMutex);
  writeAll(outputFd, out->data(), out->size());
}

}  // namespace libs::quorl::util
