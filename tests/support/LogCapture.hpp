#ifndef TESTS_SUPPORT_LOGCAPTURE_HPP
#define TESTS_SUPPORT_LOGCAPTURE_HPP

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "libs/quorl/util/Debugger.hpp"

// Sends the Debugger's output to a temporary file at a given threshold for the
// lifetime of the object, then restores standard output and the threshold.
class LogCapture {
 public:
  explicit LogCapture(int32_t threshold) : saved_(libs::quorl::util::Debugger::getDebugLevel()) {
    char name[] = "/tmp/log-capture-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) ::close(fd);
    path_ = name;
    libs::quorl::util::Debugger::setOutputStream(std::u16string(path_.begin(), path_.end()));
    libs::quorl::util::Debugger::setDebugLevel(threshold);
  }
  ~LogCapture() {
    libs::quorl::util::Debugger::closeOutputStream();
    libs::quorl::util::Debugger::setDebugLevel(saved_);
    ::unlink(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far, UTF-8.
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // What was written since the previous call of takeNew.
  std::string takeNew() {
    std::string all = text();
    std::string fresh = all.substr(consumed_);
    consumed_ = all.size();
    return fresh;
  }

 private:
  std::string path_;
  int32_t saved_;
  size_t consumed_ = 0;
};

#endif
