#ifndef TESTS_LIBS_QUORL_XML_LOGCAPTURE_HPP
#define TESTS_LIBS_QUORL_XML_LOGCAPTURE_HPP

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
    char name[] = "/tmp/xml-log-XXXXXX";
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

 private:
  std::string path_;
  int32_t saved_;
};

#endif
