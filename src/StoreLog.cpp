/*
 * Keeps one append file open under the log directory, names it after a fresh unique id filed in
 * date directories, and replaces it once it is older than ROTATION_TIME. open makes the first file
 * and starts the rotation clock; append filters by threshold, rotates when due and writes a
 * stamped line; close and the destructor end it through closeFile. Failures that cannot be
 * returned go to standard error.
 */
#include "StoreLog.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "libs/quorl/util/Clock.hpp"
#include "libs/quorl/util/Debugger.hpp"
#include "libs/quorl/util/Identifier.hpp"
#include "libs/quorl/util/Text.hpp"

using libs::quorl::util::Clock;
using libs::quorl::util::Debugger;
using libs::quorl::util::Identifier;
using libs::quorl::util::Text;

namespace {

// Writes a whole line to standard error; failures are ignored, since there
// is nowhere left to report them.
void reportOnStandardError(const std::string& message) {
  std::string line = message + "\n";
  const char* data = line.data();
  size_t left = line.size();
  // write may take only part of the line, so the loop resumes after the bytes written and retries
  // when interrupted; zero or any other error gives up.
  while (left > 0) {
    ssize_t n = ::write(2, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

std::u16string timeStamp() {
  const auto t = Clock::get().localTime();
  std::u16string s = Identifier::formatValue(t.year, 4);
  s += u'.';
  s += Identifier::formatValue(t.month, 2);
  s += u'.';
  s += Identifier::formatValue(t.day, 2);
  s += u' ';
  s += Identifier::formatValue(t.hour, 2);
  s += u':';
  s += Identifier::formatValue(t.minute, 2);
  s += u':';
  s += Identifier::formatValue(t.second, 2);
  return s;
}

}  // namespace

StoreLog::StoreLog(std::u16string root, std::shared_ptr<StoreFileSystem> fs)
    : root_(std::move(root)), fs_(std::move(fs)) {}

StoreLog::~StoreLog() { closeFile(); }

std::optional<std::string> StoreLog::open() {
  std::u16string logs(LOG_DIRECTORY);
  // The result is not checked here: createLogDirectory in openFile fails when the directory is
  // still missing.
  if (!fs_->exists(root_ + logs)) fs_->createDirectory(root_ + logs);
  auto failure = openFile();
  if (failure) return failure;
  // The rotation clock starts only once a file is open.
  initTime_ = Clock::get().currentTimeMillis();
  return std::nullopt;
}

std::optional<std::string> StoreLog::openFile() {
  // The id's first eight characters choose the year, month and day directories, and the whole id
  // names the file.
  std::u16string id = Identifier::createUniqueID();
  auto base = createLogDirectory(std::u16string(LOG_DIRECTORY), id);
  if (!base) {
    return "The log directory for " + Text::toUtf8(id) + " could not be created under " +
           Text::toUtf8(root_ + std::u16string(LOG_DIRECTORY)) + ".";
  }
  std::u16string path = *base + u".xml";
  auto file = fs_->openAppend(root_ + path);
  if (!file) {
    return "The log file " + Text::toUtf8(root_ + path) + " could not be opened: " + std::strerror(errno);
  }
  file_ = std::move(file);
  path_ = std::move(path);
  return std::nullopt;
}

bool StoreLog::closeFile() {
  if (!file_) return true;
  // file_ is cleared before closing, so the log counts as closed even when close fails.
  auto file = std::exchange(file_, nullptr);
  path_.clear();
  return file->close();
}

void StoreLog::close() {
  if (!file_) return;
  // Taken before closeFile clears path_, for the message.
  std::string path = Text::toUtf8(root_ + path_);
  if (!closeFile()) reportOnStandardError("The log file " + path + " could not be closed: " + std::strerror(errno));
}

std::optional<std::u16string> StoreLog::createLogDirectory(const std::optional<std::u16string>& base,
                                                           const std::optional<std::u16string>& id) const {
  // The length check keeps the three substrings below inside the id.
  if (!base || !id || id->size() < 8) return std::nullopt;
  std::u16string dir = *base;
  for (auto [from, count] : {std::pair<size_t, size_t>{0, 4}, {4, 2}, {6, 2}}) {
    dir += u'/';
    dir += id->substr(from, count);
    if (!fs_->exists(root_ + dir) && !fs_->createDirectory(root_ + dir)) return std::nullopt;
  }
  return dir + u'/' + *id;
}

void StoreLog::append(const std::optional<std::u16string>& text, int32_t level) {
  Debugger::println(text, Debugger::FLOOD);

  const int32_t threshold = Debugger::getDebugLevel();
  // A threshold of 0 or below writes nothing; with threshold 2 a line at level 3 is written and
  // one at level 1 is not.
  if (!file_ || !text || threshold < 1 || threshold > level) return;

  const int64_t now = Clock::get().currentTimeMillis();
  if (now > initTime_ + ROTATION_TIME) {
    // A failed rotation leaves the store without a log for the rest of the run.
    if (!closeFile() || openFile()) {
      closeFile();
      return;
    }
    initTime_ = now;
  }

  std::u16string line = timeStamp();
  line += u": ";
  line += *text;
  // The line is never empty, since it starts with the time stamp.
  if (line.back() != u'\n') line += u'\n';
  if (!file_->append(Text::toUtf8(line))) {
    reportOnStandardError("A line could not be written to the log file " + Text::toUtf8(root_ + path_) + ": " +
                          std::strerror(errno));
  }
}
