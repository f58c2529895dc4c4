#ifndef TESTS_STORETESTSUPPORT_HPP
#define TESTS_STORETESTSUPPORT_HPP

// Helpers shared by the store's tests: a temporary directory per test, file
// access in it, a settable clock and the Debugger's threshold restored after
// each test.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Database.hpp"
#include "libs/quorl/util/Clock.hpp"
#include "libs/quorl/util/Debugger.hpp"
#include "libs/quorl/util/SecureHash.hpp"
#include "libs/quorl/util/Text.hpp"
#include "libs/quorl/xml/XMLNode.hpp"
#include "libs/quorl/xml/XMLTree.hpp"
#include "support/TemporaryDirectory.hpp"

namespace storetest {

inline std::string utf8(const std::u16string& text) { return libs::quorl::util::Text::toUtf8(text); }
inline std::string utf8(const std::optional<std::u16string>& text) {
  return libs::quorl::util::Text::toUtf8OrNull(text);
}

// A wall clock that stands still until a test moves it; local time is
// derived from it, so identifiers and time stamps follow it.
class FakeClock final : public libs::quorl::util::Clock {
 public:
  explicit FakeClock(int64_t millis) : millis_(millis) {}
  int64_t currentTimeMillis() const override { return millis_.load(); }
  int64_t monotonicMillis() const override { return millis_.load(); }
  libs::quorl::util::LocalTime localTime() const override {
    time_t seconds = static_cast<time_t>(millis_.load() / 1000);
    struct tm t {};
    localtime_r(&seconds, &t);
    return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
            static_cast<int>(millis_.load() % 1000)};
  }
  void set(int64_t millis) { millis_.store(millis); }

 private:
  std::atomic<int64_t> millis_;
};

// Fixture base: a fresh directory per test, removed afterwards; the
// threshold and the clock are restored.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override { savedLevel_ = libs::quorl::util::Debugger::getDebugLevel(); }
  void TearDown() override {
    libs::quorl::util::Clock::set(nullptr);
    libs::quorl::util::Debugger::setDebugLevel(savedLevel_);
  }

  // The directory as the store's root text, ending with "/".
  std::u16string root() const { return libs::quorl::util::Text::fromUtf8(dir_.string() + "/"); }
  std::filesystem::path at(const std::string& relative) const { return dir_ / relative; }
  bool exists(const std::string& relative) const { return std::filesystem::exists(at(relative)); }

  std::string read(const std::string& relative) const { return fileContents(at(relative)); }
  void write(const std::string& relative, const std::string& bytes) const {
    std::filesystem::create_directories(at(relative).parent_path());
    putFile(at(relative), bytes);
  }

  // Every regular file below the relative directory, as relative paths.
  std::vector<std::string> filesBelow(const std::string& relative) const {
    std::vector<std::string> files;
    if (!exists(relative)) return files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(at(relative))) {
      if (e.is_regular_file()) files.push_back(std::filesystem::relative(e.path(), dir_).string());
    }
    return files;
  }

  // The text of every log file, joined.
  std::string logText() const {
    std::string text;
    for (const auto& f : filesBelow("logs")) text += read(f);
    return text;
  }

  TemporaryDirectory temp_{"store-test-"};
  const std::filesystem::path& dir_ = temp_.path();
  int32_t savedLevel_ = 0;
};

// Fixture base for tests of the whole store, opened on the test directory.
class StoreTest : public TempDirTest {
 protected:
  using Node = std::shared_ptr<libs::quorl::xml::XMLNode>;

  std::unique_ptr<Database> openStore(const std::vector<std::u16string>& arguments = {}) {
    Database::Opening opening = Database::open(nullptr, arguments, root());
    EXPECT_NE(opening.store, nullptr) << opening.failure;
    return std::move(opening.store);
  }

  // The lowercase SHA-1 digest a client sends as a password.
  static std::u16string digest(std::u16string_view password) {
    return libs::quorl::util::SecureHash::createHash(std::u16string(password)).value();
  }

  // An account whose password is its own name.
  static Node createUser(Database& store, const std::u16string& name) {
    Node user = store.UserCreate(name, digest(name), u"2.0");
    EXPECT_EQ(user->getName(), u"user") << utf8(user->getAttribute(u"desc"));
    return user;
  }

  static libs::quorl::xml::XMLTree tree(const std::u16string& text) {
    return libs::quorl::xml::XMLTree(std::optional<std::u16string>(text));
  }

  // The path of one of the account's files, relative to the test directory.
  static std::string fileOf(const Node& user, const std::u16string& file) {
    return utf8(StoreFiles::getFilePath(user->getAttribute(u"userid"), file));
  }

  // The user names in user list order.
  static std::vector<std::string> usernames(const Database& store) {
    std::vector<std::string> names;
    const Node& list = store.getUserList();
    Node child = list->getChild();
    for (int32_t i = 0; i < list->countChildren(); ++i, child = child->getNext()) {
      names.push_back(utf8(child->getAttribute(u"username")));
    }
    return names;
  }
};

// A store opened on the test directory before each test.
class OpenStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = openStore();
    ASSERT_NE(store_, nullptr);
  }
  std::unique_ptr<Database> store_;
};

}  // namespace storetest

#endif
