/*
 * Tests FileManager against a fresh temporary directory that serves as Debugger's base path, so
 * every relative path a test passes resolves inside it. The fixture saves the process-wide base
 * path and packed flag before each test and restores them afterwards. Its helpers build and
 * inspect files with the standard library and POSIX calls, so the expected results do not depend
 * on FileManager itself. The tests cover line-end handling when reading, fallback to packaged
 * resources, writes that keep links, permissions and old content, deletes, copies, listings that
 * stay inside their tree, and listing descriptors leaking into child processes.
 */
#include "libs/quorl/util/FileManager.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "libs/quorl/util/Debugger.hpp"
#include "libs/quorl/util/FileManagerSupport.hpp"
#include "libs/quorl/util/PackagedResources.hpp"
#include "libs/quorl/util/ProcessEvent.hpp"
#include "libs/quorl/util/ProcessListener.hpp"
#include "libs/quorl/util/ShellProcess.hpp"
#include "libs/quorl/util/Text.hpp"
#include "support/TemporaryDirectory.hpp"

using libs::quorl::util::Debugger;
using libs::quorl::util::FileManager;
using libs::quorl::util::PackagedResources;
using libs::quorl::util::ProcessEvent;
using libs::quorl::util::ProcessListener;
using libs::quorl::util::ShellProcess;
using libs::quorl::util::Text;
using Names = FileManager::Names;
namespace fs = std::filesystem;

namespace {

// A fresh temporary directory as the base path; the process settings are
// restored and the directory removed afterwards.
class FileManagerTest : public ::testing::Test {
 protected:
  // Saves the base path and packed flag before pointing the base path at root_, so that TearDown
  // can put both back and every relative path in a test lands under the temporary directory.
  void SetUp() override {
    savedBase_ = Debugger::getBasePath();
    savedPacked_ = Debugger::isPacked();
    Debugger::setBasePath(Text::fromUtf8(root_.string()));
  }
  void TearDown() override {
    // An empty saved base is taken to mean that no base path was set, so it is restored as nullopt
    // rather than as an empty string.
    Debugger::setBasePath(savedBase_.empty() ? std::nullopt : std::optional<std::u16string>(savedBase_));
    Debugger::setPacked(savedPacked_);
    // Tests install tables that are locals of the test body, so the pointer is cleared before
    // those locals go out of scope.
    PackagedResources::set(nullptr);
    // Gives the owner full rights on the root again, so the directory can be walked and removed
    // when the fixture is destroyed.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
  }

  // at gives the native path used for direct filesystem checks, and absolute gives the same path
  // as UTF-16 for calls that set the absolute flag.
  fs::path at(const std::string& name) const { return root_ / name; }
  std::u16string absolute(const std::string& name) const { return Text::fromUtf8(at(name).string()); }

  // Parent directories are created first, so nested names such as "d/s/y" can be written in a
  // single call.
  void put(const std::string& name, const std::string& bytes) const {
    fs::create_directories(at(name).parent_path());
    putFile(at(name), bytes);
  }
  // Reads the file back through fileContents rather than FileManager, so a check does not rely on
  // the code under test.
  std::string get(const std::string& name) const { return fileContents(at(name)); }
  void mkdirs(std::initializer_list<std::string> names) const {
    for (const std::string& n : names) fs::create_directories(at(n));
  }
  // Entries of the temporary root, recursively, without following links.
  std::vector<std::string> tree() const {
    std::vector<std::string> names;
    // The iterator does not descend into symlinked directories by default, so each link shows up
    // once as an entry and its target is not walked.
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      names.push_back(e.path().lexically_relative(root_).string());
    }
    // Sorting makes the result independent of the order in which the system lists entries.
    std::sort(names.begin(), names.end());
    return names;
  }

  // dir_ is declared before root_, so it is constructed first and root_ can take its path in its
  // initializer.
  TemporaryDirectory dir_{"filemanager-test-"};
  fs::path root_ = dir_.path();
  std::u16string savedBase_;
  bool savedPacked_ = false;
};

}  // namespace

// Each of "\r\n", a lone "\r" and "\n" ends a line and comes back as "\n", and a missing final
// newline is added. For example, "\r\r\n\n" holds three line ends and reads as three newlines.
// Empty input stays empty, an invalid 0xff byte becomes U+FFFD, and an embedded NUL is kept.
TEST_F(FileManagerTest, ReadFileMakesEveryLineEndANewline) {
  struct Case {
    std::string bytes;
    std::u16string text;
  };
  const Case cases[] = {
      {"ab", u"ab\n"},
      {"", u""},
      {"\n", u"\n"},
      {"a\r\nb", u"a\nb\n"},
      {"a\rb\r", u"a\nb\n"},
      {"a\n\nb\n", u"a\n\nb\n"},
      {"\r\r\n\n", u"\n\n\n"},
      {"\xc3\xa9t\xc3\xa9", u"\u00e9t\u00e9\n"},
      {"a\xff" "b", u"a\ufffdb\n"},
      {std::string("a\0b", 3), std::u16string(u"a\0b\n", 4)},
  };
  // Every case overwrites the same file and reads it twice, once relative to the base path and
  // once through its absolute form.
  for (const Case& c : cases) {
    put("f.txt", c.bytes);
    EXPECT_EQ(FileManager::readFile(u"f.txt"), c.text) << c.bytes;
    EXPECT_EQ(FileManager::readFile(absolute("f.txt"), true), c.text) << c.bytes;
  }
}

TEST_F(FileManagerTest, ReadOnlyRegularFiles) {
  mkdirs({"dir"});
  // A named pipe with mode 0600; both readers must answer nullopt for it, just as for a missing
  // path, a directory and an empty path.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  for (const char16_t* path : {u"missing", u"dir", u"fifo", u""}) {
    EXPECT_EQ(FileManager::readFile(path), std::nullopt) << Text::toUtf8(path);
    EXPECT_EQ(FileManager::readBinaryFile(path), std::nullopt) << Text::toUtf8(path);
  }
}

// A file that tells no size, as those under /proc, is read to its end.
TEST_F(FileManagerTest, ReadFileWithoutASizeToItsEnd) {
  // Files under /proc report st_size 0. The assertions confirm that precondition, so the test
  // really exercises reading without a known size.
  struct stat st {};
  ASSERT_EQ(::stat("/proc/self/status", &st), 0);
  ASSERT_EQ(st.st_size, 0);
  const std::optional<std::u16string> text = FileManager::readFile(u"/proc/self/status", true);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with(u"Name:")) << Text::toUtf8(*text);
  EXPECT_NE(text->find(u"\nPid:"), std::u16string::npos) << Text::toUtf8(*text);
}

// Doubled slashes, a trailing slash and a leading slash all still name d/f under the base path; a
// leading slash is not treated as the filesystem root here.
TEST_F(FileManagerTest, PathSpellings) {
  put("d/f", "x");
  for (const char16_t* path : {u"d/f", u"d//f", u"d/f/", u"/d/f", u"d///f//"}) {
    EXPECT_TRUE(FileManager::fileExists(path)) << Text::toUtf8(path);
    EXPECT_EQ(FileManager::readFile(path), u"x\n") << Text::toUtf8(path);
  }
  // A NUL would cut the name short at "d/f"; such a path names nothing.
  std::u16string withNul(u"d/f\0/../../x", 12);
  // None of the four calls may act on d/f; the write and the delete would otherwise change or
  // remove it, which the final check rules out.
  EXPECT_FALSE(FileManager::fileExists(withNul));
  EXPECT_EQ(FileManager::readFile(withNul), std::nullopt);
  EXPECT_FALSE(FileManager::writeFile(withNul, u"y"));
  EXPECT_FALSE(FileManager::deleteFile(withNul));
  EXPECT_EQ(get("d/f"), "x");
}

// Table keys carry a leading "/" while the relative paths passed in do not. Resource bytes go
// through the same line-end handling as files, so "x\r\ny" reads as "x\ny\n".
TEST_F(FileManagerTest, PackedFallbackToPackagedResources) {
  const PackagedResources::Table table{
      {u"/res.txt", {'x', '\r', '\n', 'y'}},
      {u"/dir", {'d'}},
      {u"/disk.txt", {'r'}},
  };
  PackagedResources::set(&table);
  mkdirs({"dir"});
  put("disk.txt", "on disk");

  struct Case {
    bool packed;
    const char16_t* path;
    bool absoluteFlag;
    std::optional<std::u16string> text;
  };
  const Case cases[] = {
      {true, u"res.txt", false, u"x\ny\n"},
      {true, u"none.txt", false, std::nullopt},  // no such resource either
      {true, u"dir", false, std::nullopt},       // a directory exists: no fallback
      {true, u"disk.txt", false, u"on disk\n"},  // the disk comes first
      {true, u"res.txt", true, std::nullopt},    // the absolute form never falls back
      {false, u"res.txt", false, std::nullopt},
  };
  // The packed flag is set on every pass because the cases switch between packed and unpacked.
  for (const Case& c : cases) {
    Debugger::setPacked(c.packed);
    EXPECT_EQ(FileManager::readFile(c.path, c.absoluteFlag), c.text) << Text::toUtf8(c.path);
  }
  Debugger::setPacked(true);
  // The binary read returns the resource bytes raw, with "\r\n" kept.
  EXPECT_EQ(FileManager::readBinaryFile(u"res.txt"), (FileManager::Bytes{'x', '\r', '\n', 'y'}));
  EXPECT_EQ(FileManager::readBinaryFile(u"none.txt"), std::nullopt);
  // The built-in table is empty.
  PackagedResources::set(nullptr);
  EXPECT_EQ(FileManager::readFile(u"res.txt"), std::nullopt);
}

TEST_F(FileManagerTest, WriteThenRead) {
  // Text is written exactly as given; only reading turns "\r\n" into "\n" and adds the final
  // newline.
  EXPECT_TRUE(FileManager::writeFile(u"a.txt", u"one\r\ntwo"));
  EXPECT_EQ(get("a.txt"), "one\r\ntwo");  // written unchanged
  EXPECT_EQ(FileManager::readFile(u"a.txt"), u"one\ntwo\n");
  EXPECT_TRUE(FileManager::writeFile(u"a.txt", u""));
  EXPECT_EQ(FileManager::readFile(u"a.txt"), u"");
  // UTF-8 on disk; an unpaired surrogate cannot be held and becomes "?".
  EXPECT_TRUE(FileManager::writeFile(absolute("u.txt"), u"\u00e9\U0001F600\xD800!", true));
  // U+00E9 becomes the two bytes c3 a9, the surrogate pair for U+1F600 becomes the four bytes f0
  // 9f 98 80, and the lone 0xD800 becomes '?'.
  EXPECT_EQ(get("u.txt"), "\xc3\xa9\xf0\x9f\x98\x80?!");

  const FileManager::Bytes bytes{0, 1, 0xff, '\r'};
  // Bytes 0, 0xff and '\r' survive a binary round trip unchanged, whether read relatively or
  // absolutely.
  EXPECT_TRUE(FileManager::writeBinaryFile(u"b.bin", bytes));
  EXPECT_EQ(FileManager::readBinaryFile(u"b.bin"), bytes);
  EXPECT_EQ(FileManager::readBinaryFile(absolute("b.bin"), true), bytes);
  EXPECT_TRUE(FileManager::writeBinaryFile(u"b.bin", FileManager::Bytes{}));
  EXPECT_EQ(FileManager::readBinaryFile(u"b.bin"), FileManager::Bytes{});
  // Nothing but the targets is left in the directory.
  EXPECT_EQ(tree(), (std::vector<std::string>{"a.txt", "b.bin", "u.txt"}));
}

// Each failing write, whether into a missing parent directory or onto a directory, must leave no
// file and no temporary behind, which the tree check confirms.
TEST_F(FileManagerTest, WriteFailures) {
  mkdirs({"dir/sub"});
  EXPECT_FALSE(FileManager::writeFile(u"missing/a.txt", u"x"));
  EXPECT_FALSE(FileManager::writeFile(u"dir", u"x"));
  EXPECT_FALSE(FileManager::writeBinaryFile(u"dir", FileManager::Bytes{1}));
  EXPECT_FALSE(FileManager::appendFile(u"missing/a.txt", u"x"));
  EXPECT_FALSE(FileManager::appendFile(u"dir", u"x"));
  EXPECT_EQ(tree(), (std::vector<std::string>{"dir", "dir/sub"}));
}

TEST_F(FileManagerTest, WriteKeepsLinksAndPermissions) {
  put("real.txt", "old");
  // Mode 0640 is set so the test can tell whether the rewritten file kept its permissions.
  fs::permissions(at("real.txt"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink("real.txt", at("link.txt"));
  // The write goes through the link: the link stays a link and the file it names gets the new
  // content.
  EXPECT_TRUE(FileManager::writeFile(u"link.txt", u"new"));
  EXPECT_TRUE(fs::is_symlink(at("link.txt")));
  EXPECT_EQ(get("real.txt"), "new");
  EXPECT_EQ(fs::status(at("real.txt")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // A link that leads nowhere yet: the file it names is created.
  fs::create_symlink("later.txt", at("dangling"));
  // A dangling link is written through, and its target is created.
  EXPECT_TRUE(FileManager::writeFile(u"dangling", u"made"));
  EXPECT_EQ(get("later.txt"), "made");
  // Links in a loop name no file.
  fs::create_symlink("loop2", at("loop1"));
  fs::create_symlink("loop1", at("loop2"));
  // Two links that name each other never resolve to a file, so the write answers false.
  EXPECT_FALSE(FileManager::writeFile(u"loop1", u"x"));
}

// A target that is no regular file is written into, never replaced.
TEST_F(FileManagerTest, WriteIntoAPipeKeepsThePipe) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  // The reader is opened first and without blocking, because under POSIX opening a FIFO for
  // writing with no reader either blocks or fails.
  int reader = ::open(at("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(FileManager::writeFile(u"fifo", u"through"));
  char buffer[16] = {};
  // Exactly the 7 bytes of "through" arrive, with no newline added; the zeroed buffer ends the
  // string after them.
  EXPECT_EQ(::read(reader, buffer, sizeof buffer), 7);
  EXPECT_EQ(std::string(buffer), "through");
  ::close(reader);
  // The pipe is still a pipe and nothing else was created, so the write went into the pipe rather
  // than replacing it by rename.
  EXPECT_EQ(fs::status(at("fifo")).type(), fs::file_type::fifo);
  EXPECT_EQ(tree(), std::vector<std::string>{"fifo"});
}

// A write that fails before its rename (here: the file-size limit stops it
// half way) answers false and leaves the old content and no temporary file.
TEST_F(FileManagerTest, FailedWriteKeepsTheOldContent) {
  put("data.xml", "<old/>");
  // The content is 1 MiB, far above the 4096-byte limit set below.
  std::string big(1 << 20, 'x');

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // With SIGXFSZ ignored, going past RLIMIT_FSIZE makes the write fail with EFBIG instead of
  // killing the test process.
  auto savedSignal = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool text = FileManager::writeFile(u"data.xml", Text::fromUtf8(big));
  bool binary = FileManager::writeBinaryFile(u"data.xml", std::span(
                                                              reinterpret_cast<const uint8_t*>(big.data()), big.size()));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, savedSignal);

  EXPECT_FALSE(text);
  EXPECT_FALSE(binary);
  EXPECT_EQ(get("data.xml"), "<old/>");
  EXPECT_EQ(tree(), std::vector<std::string>{"data.xml"});
  // The same 1 MiB write succeeds once the limit is lifted, which shows the earlier failures came
  // from the limit.
  EXPECT_TRUE(FileManager::writeFile(u"data.xml", Text::fromUtf8(big)));
  EXPECT_EQ(get("data.xml"), big);
}

TEST_F(FileManagerTest, AppendCreatesAndExtends) {
  // Appending creates the missing file and adds text as UTF-8 with no newline, so the result is
  // "a\n", then c3 a9, then "!".
  EXPECT_TRUE(FileManager::appendFile(u"log.txt", u"a\n"));
  EXPECT_TRUE(FileManager::appendFile(u"log.txt", u"\u00e9"));
  EXPECT_TRUE(FileManager::appendBinaryFile(absolute("log.txt"), FileManager::Bytes{'!'}, true));
  EXPECT_EQ(get("log.txt"), "a\n\xc3\xa9!");
}

TEST_F(FileManagerTest, ReadBinaryFileAbove2GiBIsNone) {
  {
    // The temporary ofstream creates an empty file and closes it at the end of the statement.
    std::ofstream(at("huge.bin"));
  }
  std::error_code error;
  // 2147483648 is 2^31, one more than the largest 32-bit signed value, and is the size at which
  // readBinaryFile must answer nullopt.
  fs::resize_file(at("huge.bin"), 2147483648ull, error);  // sparse: takes no space
  if (error) GTEST_SKIP() << "no sparse file: " << error.message();
  EXPECT_EQ(FileManager::readBinaryFile(u"huge.bin"), std::nullopt);
  // Shrinking to 3 bytes leaves zeros, which read as three 0 bytes.
  fs::resize_file(at("huge.bin"), 3);
  EXPECT_EQ(FileManager::readBinaryFile(u"huge.bin"), (FileManager::Bytes{0, 0, 0}));
}

// A file, an empty directory and a link are removed. For the link, only the link itself goes and
// full/f stays. A non-empty directory, a missing path and the empty path all fail.
TEST_F(FileManagerTest, DeleteFile) {
  put("f", "x");
  put("full/f", "x");
  mkdirs({"empty"});
  fs::create_symlink("full", at("link"));
  struct Case {
    const char16_t* path;
    bool deleted;
  };
  const Case cases[] = {
      {u"f", true}, {u"empty", true}, {u"full", false}, {u"missing", false}, {u"link", true}, {u"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(FileManager::deleteFile(c.path), c.deleted) << Text::toUtf8(c.path);
  EXPECT_EQ(tree(), (std::vector<std::string>{"full", "full/f"}));
  EXPECT_TRUE(FileManager::deleteFile(absolute("full/f"), true));
}

TEST_F(FileManagerTest, RenameFile) {
  put("a", "x");
  EXPECT_TRUE(FileManager::renameFile(u"a", u"b"));
  // a no longer exists after the first rename, so renaming it again fails.
  EXPECT_FALSE(FileManager::renameFile(u"a", u"c"));
  EXPECT_TRUE(FileManager::renameFile(absolute("b"), absolute("c"), true));
  EXPECT_EQ(tree(), std::vector<std::string>{"c"});
  EXPECT_EQ(get("c"), "x");
}

TEST_F(FileManagerTest, CopyFile) {
  std::string content;
  // 200000 bytes of i*7 mod 256. Since 7 is odd, the sequence runs through all 256 byte values,
  // NUL included.
  for (int i = 0; i < 200000; ++i) content.push_back(static_cast<char>(i * 7));
  put("src", content);
  put("old", "keep");
  mkdirs({"dir"});

  EXPECT_TRUE(FileManager::copyFile(u"src", u"copy"));
  EXPECT_EQ(get("copy"), content);
  // The copy replaces the existing content of the target.
  EXPECT_TRUE(FileManager::copyFile(absolute("src"), absolute("old"), true));
  EXPECT_EQ(get("old"), content);

  // Failures leave the target as it was.
  put("old", "keep");
  EXPECT_FALSE(FileManager::copyFile(u"missing", u"old"));
  EXPECT_FALSE(FileManager::copyFile(u"dir", u"old"));
  EXPECT_FALSE(FileManager::copyFile(u"src", u"nodir/old"));
  EXPECT_EQ(get("old"), "keep");

  // A file copied onto itself, under any name, stays as it is.
  fs::create_symlink("src", at("alias"));
  // Copying src onto itself under any spelling, or through the link, answers true and leaves all
  // 200000 bytes in place, so a copy must not truncate its own source.
  for (const char16_t* target : {u"src", u"src/", u"/src", u"alias"}) {
    EXPECT_TRUE(FileManager::copyFile(u"src", target)) << Text::toUtf8(target);
    EXPECT_EQ(get("src"), content);
  }
  EXPECT_TRUE(FileManager::copyFile(u"alias", u"src"));
  EXPECT_EQ(get("src"), content);
  // Only the expected names are left, so neither the failed nor the self copies left anything
  // behind.
  EXPECT_EQ(tree(), (std::vector<std::string>{"alias", "copy", "dir", "old", "src"}));
}

// Links are followed: a link to a file exists and a broken link does not. Directories, a trailing
// slash on a directory, and a FIFO all count as existing, while a path that runs through a file
// does not.
TEST_F(FileManagerTest, FileExists) {
  put("f", "x");
  mkdirs({"d"});
  fs::create_symlink("f", at("good"));
  fs::create_symlink("nowhere", at("broken"));
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  struct Case {
    const char16_t* path;
    bool exists;
  };
  const Case cases[] = {{u"f", true},      {u"d", true},        {u"d/", true},       {u"good", true},
                        {u"fifo", true},   {u"broken", false},  {u"missing", false}, {u"f/x", false}};
  for (const Case& c : cases) EXPECT_EQ(FileManager::fileExists(c.path), c.exists) << Text::toUtf8(c.path);
  EXPECT_TRUE(FileManager::fileExists(absolute("f"), true));
  // With the absolute flag set, "f" is resolved against the working directory rather than the base
  // path, where no such file exists.
  EXPECT_FALSE(FileManager::fileExists(u"f", true));  // relative to the working directory
}

TEST_F(FileManagerTest, SyncDirectoryTakesOnlyDirectories) {
  put("f", "x");
  mkdirs({"d"});
  // Only directories are accepted, by either relative or absolute path; a file or a missing path
  // answers false.
  EXPECT_TRUE(FileManager::syncDirectory(u"d"));
  EXPECT_TRUE(FileManager::syncDirectory(absolute("d"), true));
  EXPECT_FALSE(FileManager::syncDirectory(u"f"));
  EXPECT_FALSE(FileManager::syncDirectory(u"missing"));
}

// Missing parents are created, and collapsed slashes are accepted. An existing path, a path that
// is or lies below a file, and a broken link all answer false.
TEST_F(FileManagerTest, CreateDirectory) {
  put("file", "x");
  mkdirs({"exists"});
  fs::create_symlink("nowhere", at("broken"));
  struct Case {
    const char16_t* path;
    bool created;
  };
  const Case cases[] = {
      {u"new", true},      {u"a/b/c", true},     {u"exists", false}, {u"a/b", false},
      {u"file", false},    {u"file/sub", false}, {u"broken", false}, {u"x//y/", true},
  };
  // The cases run in order: "a/b" answers false because the earlier "a/b/c" case already created
  // it.
  for (const Case& c : cases) {
    EXPECT_EQ(FileManager::createDirectory(c.path), c.created) << Text::toUtf8(c.path);
  }
  EXPECT_TRUE(fs::is_directory(at("a/b/c")));
  EXPECT_TRUE(fs::is_directory(at("x/y")));
  EXPECT_TRUE(fs::is_regular_file(at("file")));
}

TEST_F(FileManagerTest, DeleteDirectoryOfEmptyTrees) {
  mkdirs({"t/a/b/c", "t/a/d", "t/e"});
  // With the flag at its default, a tree holding only directories is removed entirely, the top
  // directory included.
  EXPECT_TRUE(FileManager::deleteDirectory(u"t"));
  EXPECT_TRUE(tree().empty());

  // Flag clear: the subdirectories go, the directory and its own files stay.
  mkdirs({"u/a/b", "u/c"});
  put("u/own.txt", "x");
  // With the flag clear, the subdirectories are removed while the directory and its own files
  // stay, and the call still answers true.
  EXPECT_TRUE(FileManager::deleteDirectory(u"u", false));
  EXPECT_EQ(tree(), (std::vector<std::string>{"u", "u/own.txt"}));
  // With the flag set the file keeps the directory.
  EXPECT_FALSE(FileManager::deleteDirectory(u"u"));
  EXPECT_EQ(tree(), (std::vector<std::string>{"u", "u/own.txt"}));

  EXPECT_FALSE(FileManager::deleteDirectory(u"missing"));
  EXPECT_FALSE(FileManager::deleteDirectory(u"u/own.txt"));
  EXPECT_TRUE(fs::exists(at("u/own.txt")));
}

// Subdirectories are deleted in the order the system lists them, and deletion stops at the first
// one whose subtree holds a file.
TEST_F(FileManagerTest, DeleteDirectoryStopsAtTheFirstSubdirectoryWithAFile) {
  mkdirs({"t/s1/x", "t/s2/x", "t/s3/x", "t/s4/x"});
  // The listing order is used rather than a sorted one, because that is the order in which
  // deletion proceeds.
  Names order = *FileManager::listDirectories(u"t");  // the order the system lists them
  ASSERT_EQ(order.size(), 4u);
  // The third subdirectory gets the file, so two subdirectories come before it and one comes after
  // it.
  std::string keeper = Text::toUtf8(order[2]);
  put("t/" + keeper + "/x/file", "x");

  EXPECT_FALSE(FileManager::deleteDirectory(u"t"));
  for (size_t i = 0; i < order.size(); ++i) {
    std::string name = "t/" + Text::toUtf8(order[i]);
    // The first two subdirectories are gone, while the third and fourth remain.
    EXPECT_EQ(fs::exists(at(name)), i >= 2) << name;
  }
  EXPECT_TRUE(fs::exists(at("t/" + keeper + "/x/file")));
  // The fourth subdirectory's empty x still exists, so deletion stopped rather than skipping the
  // subdirectory that holds the file.
  EXPECT_TRUE(fs::exists(at("t/" + Text::toUtf8(order[3]) + "/x")));
}

// Links are never followed out of the tree nor removed, even when they lead
// back up to the tree itself or to a directory above it.
TEST_F(FileManagerTest, DeleteDirectoryNeverLeavesItsTree) {
  mkdirs({"outside/keep/deep", "t/a/b", "t/c"});
  fs::create_directory_symlink("..", at("t/a/b/up"));
  fs::create_directory_symlink("../..", at("t/c/top"));
  fs::create_directory_symlink(at("outside"), at("t/out"));

  // The links are neither followed nor removed, so t cannot be emptied and the call answers false.
  EXPECT_FALSE(FileManager::deleteDirectory(u"t"));
  EXPECT_TRUE(fs::exists(at("outside/keep/deep")));
  EXPECT_TRUE(fs::is_symlink(at("t/out")));
  EXPECT_TRUE(fs::is_symlink(at("t/a/b/up")));
  EXPECT_TRUE(fs::is_symlink(at("t/c/top")));

  // A link given as the directory itself is not walked.
  fs::create_directory_symlink("outside", at("alias"));
  // Even with the flag clear, a link given as the directory itself is refused and outside stays
  // whole.
  EXPECT_FALSE(FileManager::deleteDirectory(u"alias", false));
  EXPECT_TRUE(fs::exists(at("outside/keep/deep")));
}

TEST_F(FileManagerTest, ListDirectoriesAndFiles) {
  put("d/b", "");
  put("d/B", "");
  put("d/a", "");
  put("d/_", "");
  put("d/\xc3\xa9", "");
  mkdirs({"d/sub", "d/zdir", "empty"});
  fs::create_directory_symlink("sub", at("d/dirlink"));
  fs::create_symlink("a", at("d/filelink"));
  fs::create_symlink("nowhere", at("d/broken"));

  // Links to directories count as directories. This listing is unsorted, so it is sorted here
  // before the comparison.
  std::optional<Names> dirs = FileManager::listDirectories(u"d");
  ASSERT_TRUE(dirs);
  std::sort(dirs->begin(), dirs->end());
  EXPECT_EQ(*dirs, (Names{u"dirlink", u"sub", u"zdir"}));
  // Files come back sorted by code unit, so "B" (0x42) comes before "_" (0x5F) and "a" (0x61), and
  // U+00E9 comes last. Links to files and broken links are listed as files.
  EXPECT_EQ(FileManager::listFiles(u"d"),
            (Names{u"B", u"_", u"a", u"b", u"broken", u"filelink", u"\u00e9"}));

  EXPECT_EQ(FileManager::listDirectories(u"empty"), Names{});
  EXPECT_EQ(FileManager::listFiles(u"empty"), Names{});
  // A file, a missing path and a broken link are not directories, so all three listings answer
  // nullopt.
  for (const char16_t* path : {u"d/a", u"missing", u"d/broken"}) {
    EXPECT_EQ(FileManager::listDirectories(path), std::nullopt) << Text::toUtf8(path);
    EXPECT_EQ(FileManager::listFiles(path), std::nullopt) << Text::toUtf8(path);
    EXPECT_EQ(FileManager::listAllFiles(path), std::nullopt) << Text::toUtf8(path);
  }
  EXPECT_EQ(FileManager::listFiles(u"d/dirlink"), Names{});  // a link to a directory is listed
}

// A listing's type of an entry (d_type) is taken as given; where the file
// system gives none (DT_UNKNOWN) the entry is looked up, and a link is
// followed, so both tell the same.
TEST_F(FileManagerTest, EntryKindFromTheListingOrLookedUp) {
  using libs::quorl::util::fileio::EntryKind;
  using libs::quorl::util::fileio::kindOf;
  put("d/f", "");
  mkdirs({"d/sub"});
  fs::create_directory_symlink("sub", at("d/dirlink"));
  fs::create_symlink("f", at("d/filelink"));
  fs::create_symlink("nowhere", at("d/broken"));
  struct Case {
    const char* name;
    unsigned char listed;
    bool directory, link;
  };
  const Case cases[] = {
      {"f", DT_REG, false, false},          {"sub", DT_DIR, true, false},     {"dirlink", DT_LNK, true, true},
      {"filelink", DT_LNK, false, true},    {"broken", DT_LNK, false, true},  {"gone", DT_REG, false, false},
  };
  // The directory descriptor is what kindOf resolves entry names against.
  const int fd = ::open(at("d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const Case& c : cases) {
    // Each entry is checked both with its real listing type and with DT_UNKNOWN. The two must
    // agree, so a looked-up entry reports a link and the kind of its target. An entry that cannot
    // be found reports neither.
    for (unsigned char type : {c.listed, static_cast<unsigned char>(DT_UNKNOWN)}) {
      const EntryKind kind = kindOf(fd, c.name, type);
      EXPECT_EQ(kind.directory, c.directory) << c.name << " type " << int{type};
      EXPECT_EQ(kind.link, c.link) << c.name << " type " << int{type};
    }
  }
  // A type given is not checked: no entry is looked up for it.
  EXPECT_TRUE(kindOf(fd, "f", DT_DIR).directory);
  EXPECT_FALSE(kindOf(fd, "sub", DT_REG).directory);
  ::close(fd);
}

// Each directory's own files come first in sorted order, then its subdirectories' files, level by
// level, named relative to the start: a and z come before s/f, which comes before s/t/deep.
TEST_F(FileManagerTest, ListAllFilesBreadthFirst) {
  put("d/b", "");
  put("d/s/y", "");
  put("d/s/x", "");
  EXPECT_EQ(FileManager::listAllFiles(u"d"), (Names{u"b", u"s/x", u"s/y"}));

  put("e/z", "");
  put("e/a", "");
  put("e/s/t/deep", "");
  put("e/s/f", "");
  mkdirs({"e/empty"});
  EXPECT_EQ(FileManager::listAllFiles(u"e"), (Names{u"a", u"z", u"s/f", u"s/t/deep"}));
  EXPECT_EQ(FileManager::listAllFiles(u"e/empty"), Names{});
}

// Directory links are not entered, so the listing ends despite the loops and does not reach
// outside. A link to a file is listed as a file.
TEST_F(FileManagerTest, ListAllFilesEndsAndStaysInside) {
  put("outside/secret", "");
  put("d/f", "");
  put("d/s/g", "");
  fs::create_directory_symlink("..", at("d/s/up"));
  fs::create_directory_symlink("../..", at("d/s/top"));
  fs::create_directory_symlink(at("outside"), at("d/out"));
  fs::create_symlink("f", at("d/flink"));
  EXPECT_EQ(FileManager::listAllFiles(u"d"), (Names{u"f", u"flink", u"s/g"}));
}

namespace {

// The output lines of a shell's runs, and how many runs have ended.
class LineCollector : public ProcessListener {
 public:
  // Each event is recorded under the mutex, and every waiter is woken so it can recheck the stop
  // count.
  void handleProcessEvent(const ProcessEvent& e) override {
    std::lock_guard<std::mutex> guard(mutex_);
    // A LINE_READ event with no data is recorded as an empty line.
    if (e.getID() == ProcessEvent::LINE_READ) lines_.push_back(Text::toUtf8(e.getData().value_or(u"")));
    if (e.getID() == ProcessEvent::STOPPED) ++stops_;
    changed_.notify_all();
  }
  bool waitForStop() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits at most ten seconds and answers false on timeout, so a shell that never stops fails
    // the test instead of hanging it.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return stops_ > 0; });
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  int stops_ = 0;
};

}  // namespace

// A thread lists the tree in a loop while shells are started. A listing descriptor without
// close-on-exec would be inherited by a shell started meanwhile, and its /proc entry would name
// the tree.
TEST_F(FileManagerTest, ListingsLeaveNoDirectoryToAChildProcess) {
  // A wide directory, so that a listing has it open most of the time.
  for (int f = 0; f < 2000; ++f) put("tree/f" + std::to_string(f), "");
  put("tree/sub/g", "");
  std::atomic<bool> stop{false};
  std::thread lister([&] {
    while (!stop.load()) {
      FileManager::listAllFiles(u"tree");
      FileManager::listFiles(u"tree");
    }
  });
  // Each shell lists the descriptors it holds; none may lead into the tree.
  const std::string tree = at("tree").string();
  std::vector<std::string> inherited;
  // Up to 30 shells are started, stopping at the first one that shows a leaked descriptor.
  for (int i = 0; i < 30 && inherited.empty(); ++i) {
    // A new collector for each shell, so the stop count and the lines belong to that run alone.
    auto collector = std::make_shared<LineCollector>();
    ShellProcess shell(collector);
    // $$ expands to the shell's own process id, and ls -l shows where each descriptor leads.
    shell.execute(std::vector<std::u16string>{u"ls -l /proc/$$/fd"});
    EXPECT_TRUE(collector->waitForStop());
    for (const std::string& line : collector->lines()) {
      if (line.find(tree) != std::string::npos) inherited.push_back(line);
    }
  }
  stop.store(true);
  lister.join();
  // gtest streams the message only when the check fails, so front() is reached only when the
  // vector is not empty.
  EXPECT_TRUE(inherited.empty()) << inherited.front();
}

TEST_F(FileManagerTest, SizesAndAbsolutePaths) {
  put("d/five", "12345");
  put("d/two", "12");
  mkdirs({"d/sub"});
  // A missing file has size 0, and a directory reports its own st_size.
  EXPECT_EQ(FileManager::getFileSize(u"d/five"), 5);
  EXPECT_EQ(FileManager::getFileSize(u"missing"), 0);
  struct stat directory {};
  ASSERT_EQ(::stat(at("d/sub").c_str(), &directory), 0);
  EXPECT_EQ(FileManager::getFileSize(u"d/sub"), directory.st_size);  // the directory's own size
  // Sizes are summed over the named entries, with a missing entry adding 0: 5 + 2 + 0 = 7. Nullopt
  // or an empty list gives 0.
  EXPECT_EQ(FileManager::getCombinedSize(u"d", Names{u"five", u"two", u"missing"}), 7);
  EXPECT_EQ(FileManager::getCombinedSize(u"d", std::nullopt), 0);
  EXPECT_EQ(FileManager::getCombinedSize(u"d", Names{}), 0);

  // The absolute path has its doubled slash collapsed, and a missing path yields nullopt.
  EXPECT_EQ(FileManager::getAbsolutePath(u"d//five"), absolute("d/five"));
  EXPECT_EQ(FileManager::getAbsolutePath(u"missing"), std::nullopt);
  Debugger::setBasePath(std::nullopt);
  std::string cwd = fs::current_path().string();
  // With no base path, "." is resolved against the working directory and kept as the last
  // component; at the root this gives "/." rather than "//.".
  EXPECT_EQ(FileManager::getAbsolutePath(u"."), Text::fromUtf8(cwd == "/" ? "/." : cwd + "/."));
}
