/*
 * Tests StoreFiles on a fresh temporary directory, using identifiers such as 20150314T092653M007
 * that map to 2015/03/14/T092653M007. The fixture opens a StoreLog on the test root before
 * building the StoreFiles on it, so the log file exists before any file is saved. The tests cover:
 * path building that refuses other identifiers; saving that needs the user directory first;
 * four-level user directories; presence queries that tell absent from unknown; and the log line
 * for each saved file, which appears at some Debugger thresholds and not at others.
 */
#include "StoreFiles.hpp"

#include <gtest/gtest.h>

#include "StoreLog.hpp"
#include "StoreTestSupport.hpp"
#include "libs/quorl/util/Debugger.hpp"
#include "libs/quorl/xml/XMLTree.hpp"

using libs::quorl::util::Debugger;
using libs::quorl::xml::XMLTree;
using storetest::utf8;

namespace {

constexpr char16_t ID[] = u"20150314T092653M007";

class StoreFilesTest : public storetest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    log_ = std::make_unique<StoreLog>(root());
    // open() returns no failure text when the log file was made; without it, saves would have no
    // log to write to.
    ASSERT_EQ(log_->open(), std::nullopt);
    // files_ holds a reference to *log_. Since members are destroyed in reverse order, files_ goes
    // before log_.
    files_ = std::make_unique<StoreFiles>(root(), *log_);
  }
  // Rereads the whole log file on each call, so it shows every line appended so far.
  std::string logged() const { return read(utf8(log_->getPath())); }

  std::unique_ptr<StoreLog> log_;
  std::unique_ptr<StoreFiles> files_;
};

XMLTree record() { return XMLTree(std::optional<std::u16string>(u"<user userid=\"20150314T092653M007\"/>")); }

}  // namespace

TEST_F(StoreFilesTest, OnlyIdentifierShapedIdsHavePaths) {
  EXPECT_EQ(StoreFiles::getFilePath(ID, u"userdata.xml"), u"2015/03/14/T092653M007/userdata.xml");
  EXPECT_EQ(StoreFiles::getUserDirectory(ID), u"2015/03/14/T092653M007");
  // Each entry breaks the shape in one way: wrong length, a wrong letter or a non-digit in a digit
  // place, path separators or "..", or a digit outside ASCII.
  const std::u16string refused[] = {
      u"",
      u"2015031",
      u"20150314T092653M00",
      u"20150314T092653M0071",
      u"20150314X092653M007",
      u"20150314T092653X007",
      u"2015031aT092653M007",
      u"../../../T092653M007",
      u"2015/../T092653M007",
      u"2015\u0661314T092653M007",
  };
  for (const auto& id : refused) {
    EXPECT_EQ(StoreFiles::getFilePath(id, u"userdata.xml"), std::nullopt) << utf8(id);
    // A refused identifier makes no directory and saves no file, not only no path.
    EXPECT_FALSE(files_->createUserDirectory(id)) << utf8(id);
    EXPECT_FALSE(files_->saveData(id, u"userdata.xml", record())) << utf8(id);
  }
  // A missing identifier or a missing file name also gives no path.
  EXPECT_EQ(StoreFiles::getFilePath(std::nullopt, u"userdata.xml"), std::nullopt);
  EXPECT_EQ(StoreFiles::getFilePath(ID, std::nullopt), std::nullopt);
}

TEST_F(StoreFilesTest, SaveLoadDeleteOfOneFile) {
  // No directory is made by saving.
  EXPECT_FALSE(files_->saveData(ID, u"userdata.xml", record()));
  // The failed save left even the year level uncreated.
  EXPECT_FALSE(exists("2015"));
  EXPECT_EQ(files_->loadData(ID, u"userdata.xml"), std::nullopt);
  EXPECT_EQ(files_->deleteData(ID, u"userdata.xml"), StoreFiles::Change::None);

  ASSERT_TRUE(files_->createUserDirectory(ID));
  ASSERT_TRUE(files_->saveData(ID, u"userdata.xml", record()));
  // The file on disk ends with a line feed after the record's text, and loadData returns it as
  // written.
  EXPECT_EQ(read("2015/03/14/T092653M007/userdata.xml"), "<user userid=\"20150314T092653M007\"/>\n");
  EXPECT_EQ(files_->loadData(ID, u"userdata.xml"), u"<user userid=\"20150314T092653M007\"/>\n");
  // Durable means a file was really removed; a second delete finds nothing and reports None.
  EXPECT_EQ(files_->deleteData(ID, u"userdata.xml"), StoreFiles::Change::Durable);
  EXPECT_EQ(files_->deleteData(ID, u"userdata.xml"), StoreFiles::Change::None);
}

TEST_F(StoreFilesTest, UserDirectoriesAtFourLevels) {
  // Deleting a user directory that is not there counts as success.
  EXPECT_TRUE(files_->deleteUserDirectory(ID));  // nothing there
  EXPECT_TRUE(files_->createUserDirectory(ID));
  EXPECT_TRUE(std::filesystem::is_directory(at("2015/03/14/T092653M007")));
  EXPECT_TRUE(files_->createUserDirectory(ID));  // all four levels exist
  // A new day below an existing year and month.
  EXPECT_TRUE(files_->createUserDirectory(u"20150315T000000M000"));
  EXPECT_TRUE(std::filesystem::is_directory(at("2015/03/15/T000000M000")));

  EXPECT_TRUE(files_->deleteUserDirectory(ID));
  EXPECT_FALSE(exists("2015/03/14/T092653M007"));
  // Only the last level is removed; the empty day directory stays.
  EXPECT_TRUE(std::filesystem::is_directory(at("2015/03/14")));
}

// A query of the real file system tells "nothing there" (ENOENT, or a file
// on the way: ENOTDIR) from a query that failed (here a loop of links:
// ELOOP), which is no answer.
TEST_F(StoreFilesTest, APresenceQueryTellsAbsentFromUnknown) {
  using Presence = StoreFiles::Presence;
  ASSERT_TRUE(files_->createUserDirectory(ID));
  write("file", "x");
  // Two links naming each other make a loop, so resolving either fails with ELOOP.
  std::filesystem::create_symlink(at("loop-b"), at("loop-a"));
  std::filesystem::create_symlink(at("loop-a"), at("loop-b"));
  EXPECT_EQ(files_->userDirectoryPresence(ID), Presence::Present);
  EXPECT_EQ(files_->userDirectoryPresence(u"20150315T000000M000"), Presence::Absent);
  EXPECT_EQ(files_->presence(u"file"), Presence::Present);
  EXPECT_EQ(files_->presence(u"missing"), Presence::Absent);
  // A regular file used as a directory gives ENOTDIR, which counts as absent.
  EXPECT_EQ(files_->presence(u"file/below"), Presence::Absent);
  EXPECT_EQ(files_->presence(u"loop-a"), Presence::Unknown);
  // exists() is false for Unknown, so it cannot tell absent from unknown; presence() can.
  EXPECT_FALSE(files_->exists(u"loop-a"));
  // A directory whose presence is not known is not taken for removed.
  std::filesystem::create_directories(at("2015/03/17"));
  // A link naming itself stands where the user directory belongs, so its presence cannot be found
  // out.
  std::filesystem::create_symlink(at("2015/03/17/T000000M000"), at("2015/03/17/T000000M000"));
  EXPECT_EQ(files_->userDirectoryPresence(u"20150317T000000M000"), Presence::Unknown);
  // deleteUserDirectory fails rather than report a directory of unknown presence as removed.
  EXPECT_FALSE(files_->deleteUserDirectory(u"20150317T000000M000"));
}

TEST_F(StoreFilesTest, SavedFilesAreLoggedOnlyAtThresholdThree) {
  ASSERT_TRUE(files_->createUserDirectory(ID));
  Debugger::setDebugLevel(Debugger::DEBUG);
  ASSERT_TRUE(files_->saveData(ID, u"keyconfig.xml", XMLTree(std::optional<std::u16string>(u"<at2/>"))));
  Debugger::setDebugLevel(Debugger::ERROR);
  ASSERT_TRUE(files_->saveData(ID, u"keyconfig.xml", XMLTree(std::optional<std::u16string>(u"<at3/>"))));
  // The save made at the DEBUG threshold wrote no line to the log.
  EXPECT_EQ(logged().find("<at2/>"), std::string::npos);
  EXPECT_NE(logged().find(": <at3/>\n"), std::string::npos) << logged();
}

// The line of a saved file hides a user record's password and shows every
// control character as a reference.
TEST_F(StoreFilesTest, SavedFileLineHidesPasswordsAndControls) {
  ASSERT_TRUE(files_->createUserDirectory(ID));
  Debugger::setDebugLevel(Debugger::ERROR);
  ASSERT_EQ(files_->saveText(ID, u"userdata.xml",
                             u"<user userid=\"20150314T092653M007\" password=\"0123456789abcdef\" v=\"a\nb\u0085\"/>\n"),
            StoreFileSystem::Change::Durable);
  // The password value is replaced by "[hidden]", and the line feed and U+0085 appear as the
  // references &#10; and &#133;.
  EXPECT_NE(logged().find(": <user userid=\"20150314T092653M007\" password=\"[hidden]\" v=\"a&#10;b&#133;\"/>\n"),
            std::string::npos)
      << logged();
  EXPECT_EQ(logged().find("0123456789abcdef"), std::string::npos);
}
