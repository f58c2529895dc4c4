// ZIP extraction, with archives that the tests make with libzip.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "libs/quorl/util/FileManager.hpp"
#include "libs/quorl/util/Text.hpp"
#include "support/TemporaryDirectory.hpp"

using namespace libs::quorl::util;
namespace fs = std::filesystem;

namespace {

struct Entry {
  enum Kind { FILE, DIRECTORY, LINK };
  std::string name;
  std::string data;
  Kind kind = FILE;
};

// Writes an archive of the entries, in order; file data is deflated unless
// stored is set. A link's data is where it leads.
void makeZip(const fs::path& path, const std::vector<Entry>& entries, bool stored = false) {
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(zip, nullptr);
  for (const Entry& entry : entries) {
    zip_int64_t index;
    if (entry.kind == Entry::DIRECTORY) {
      index = zip_dir_add(zip, entry.name.c_str(), 0);
    } else {
      zip_source_t* source = zip_source_buffer(zip, entry.data.data(), entry.data.size(), 0);
      index = zip_file_add(zip, entry.name.c_str(), source, 0);
      // Asked for explicitly: libzip would store empty data otherwise.
      if (index >= 0) zip_set_file_compression(zip, index, stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    }
    ASSERT_GE(index, 0) << entry.name;
    if (entry.kind == Entry::LINK) {
      zip_file_set_external_attributes(zip, index, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
  }
  ASSERT_EQ(zip_close(zip), 0);
}

// Every path below root, relative to it.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> names;
  if (!fs::exists(root)) return names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    names.push_back(fs::relative(entry.path(), root).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Changes a field that the archive's bytes record for the entry named name,
// in its local header (at localAt) and in the central directory (at
// centralAt) alike; everything else stays as it is.
std::string withRecordedField(std::string zip, const std::string& name, size_t localAt, size_t centralAt,
                              uint32_t value) {
  auto put32 = [&](size_t at) {
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>(value >> (8 * i));
  };
  auto get16 = [&](size_t at) {
    return static_cast<size_t>(static_cast<unsigned char>(zip[at]) | static_cast<unsigned char>(zip[at + 1]) << 8);
  };
  int patched = 0;
  // Local header: name length at 26, name at 30. Central directory header:
  // name length at 28, name at 46.
  for (const auto& [signature, lengthAt, nameAt, fieldAt] :
       {std::tuple<std::string, size_t, size_t, size_t>{"PK\x03\x04", 26, 30, localAt},
        {"PK\x01\x02", 28, 46, centralAt}}) {
    for (size_t at = zip.find(signature); at != std::string::npos; at = zip.find(signature, at + 4)) {
      if (at + nameAt > zip.size() || get16(at + lengthAt) != name.size() ||
          zip.compare(at + nameAt, name.size(), name) != 0) {
        continue;
      }
      put32(at + fieldAt);
      ++patched;
    }
  }
  EXPECT_EQ(patched, 2) << name;
  return zip;
}

// The uncompressed size recorded for the entry changed; the data and its
// CRC-32 stay as they are.
std::string withRecordedSize(const std::string& zip, const std::string& name, uint32_t size) {
  return withRecordedField(zip, name, 22, 24, size);
}

// The CRC-32 recorded for the entry changed; its data and sizes stay.
std::string withRecordedCrc(const std::string& zip, const std::string& name, uint32_t crc) {
  return withRecordedField(zip, name, 14, 16, crc);
}

// The compression method the archive at path records for the entry named
// name (ZIP_CM_STORE, ZIP_CM_DEFLATE, ...); -1 when it cannot be read.
int recordedMethod(const fs::path& path, const std::string& name) {
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!zip) return -1;
  zip_stat_t stat;
  zip_stat_init(&stat);
  int method =
      zip_stat(zip, name.c_str(), 0, &stat) == 0 && (stat.valid & ZIP_STAT_COMP_METHOD) ? stat.comp_method : -1;
  zip_discard(zip);
  return method;
}

class FileManagerArchiveTest : public ::testing::Test {
 protected:

  bool extract() {
    return FileManager::extractZip(Text::fromUtf8(archive.string()), Text::fromUtf8(destination.string()));
  }

  TemporaryDirectory temporary{"archive"};
  const fs::path dir = temporary.path();
  const fs::path archive = dir / "test.zip";
  fs::path destination = dir / "out";
};

TEST_F(FileManagerArchiveTest, ExtractsNestedDirectoriesAndFiles) {
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  makeZip(archive, {{"d/", "", Entry::DIRECTORY},
                    {"d/f.txt", "12345"},
                    {"top.txt", "top"},
                    {"x/y/z.bin", big},
                    {"empty/", "", Entry::DIRECTORY},
                    {"./dot/k\xc3\xa4se.txt", "cheese"}});
  destination = dir / "new" / "out";  // created with its parents
  ASSERT_TRUE(extract());
  EXPECT_EQ(tree(destination), (std::vector<std::string>{"d", "d/f.txt", "dot", "dot/k\xc3\xa4se.txt", "empty", "top.txt",
                                                         "x", "x/y", "x/y/z.bin"}));
  EXPECT_EQ(fileContents(destination / "d/f.txt"), "12345");
  EXPECT_EQ(fileContents(destination / "top.txt"), "top");
  EXPECT_TRUE(fileContents(destination / "x/y/z.bin") == big);
  EXPECT_EQ(FileManager::bytesExtracted.load(), static_cast<int64_t>(5 + 3 + big.size() + 6));

  // A second extraction replaces the files.
  putFile(destination / "top.txt", "a longer old content");
  ASSERT_TRUE(extract());
  EXPECT_EQ(fileContents(destination / "top.txt"), "top");
}

TEST_F(FileManagerArchiveTest, EmptyArchiveCreatesOnlyTheDestination) {
  // libzip removes an archive without entries when closing it; this is the
  // end record of an empty one.
  putFile(archive, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  ASSERT_TRUE(extract());
  EXPECT_TRUE(fs::is_directory(destination));
  EXPECT_TRUE(tree(destination).empty());
  EXPECT_EQ(FileManager::bytesExtracted.load(), 0);
}

TEST_F(FileManagerArchiveTest, DamagedOrMissingArchivesFail) {
  const std::string text = "the quick brown fox jumps over the lazy dog";
  makeZip(archive, {{"f.txt", text}}, true);
  const std::string good = fileContents(archive);

  std::string flipped = good;
  flipped[flipped.find("quick")] = 'Q';  // the data no longer matches its CRC-32
  putFile(archive, flipped);
  EXPECT_FALSE(extract());

  putFile(archive, good.substr(0, good.size() / 2));
  EXPECT_FALSE(extract());

  putFile(archive, "this is no archive at all");
  EXPECT_FALSE(extract());

  fs::remove(archive);
  fs::remove_all(destination);
  EXPECT_FALSE(extract());
  EXPECT_TRUE(fs::is_directory(destination));  // made before the archive was looked at

  EXPECT_FALSE(FileManager::extractZip(std::nullopt, Text::fromUtf8(destination.string())));
  EXPECT_FALSE(FileManager::extractZip(Text::fromUtf8(archive.string()), std::nullopt));

  // A destination that is a file cannot hold anything.
  putFile(archive, good);
  putFile(dir / "file", "x");
  EXPECT_FALSE(FileManager::extractZip(Text::fromUtf8(archive.string()), Text::fromUtf8((dir / "file").string())));
}

TEST_F(FileManagerArchiveTest, HostileEntriesAreRefusedBeforeAnythingIsWritten) {
  const std::string outside = (dir / "outside.txt").string();
  const std::vector<std::vector<Entry>> archives = {
      {{"../outside.txt", "climb"}},
      {{"a/../../outside.txt", "climb"}},
      {{"ok.txt", "fine"}, {"d/../../outside.txt", "climb"}},
      {{outside, "absolute"}},
      {{"link", "../outside.txt", Entry::LINK}},
      {{"ok.txt", "fine"}, {"bad\xff.txt", "not UTF-8"}},
      {{"..", "dots"}},
  };
  for (const auto& entries : archives) {
    makeZip(archive, entries);
    fs::remove_all(destination);
    EXPECT_FALSE(extract()) << entries.back().name;
    EXPECT_FALSE(fs::exists(outside)) << entries.back().name;
    EXPECT_TRUE(tree(destination).empty()) << entries.back().name;
  }
}

TEST_F(FileManagerArchiveTest, LinksInTheDestinationAreNeverFollowed) {
  fs::create_directories(dir / "elsewhere");
  putFile(dir / "elsewhere" / "kept.txt", "kept");
  fs::create_directories(destination);
  fs::create_directory_symlink(dir / "elsewhere", destination / "sub");
  fs::create_symlink(dir / "elsewhere" / "kept.txt", destination / "file");

  // A file entry replaces the link itself, never what it leads to.
  makeZip(archive, {{"file", "new"}});
  EXPECT_TRUE(extract());
  EXPECT_FALSE(fs::is_symlink(destination / "file"));
  EXPECT_EQ(fileContents(destination / "file"), "new");
  EXPECT_EQ(fileContents(dir / "elsewhere" / "kept.txt"), "kept");

  // A directory reached through a link is refused.
  makeZip(archive, {{"sub/f.txt", "through the link"}});
  EXPECT_FALSE(extract());
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "f.txt"));
}

TEST_F(FileManagerArchiveTest, DataMustBeTheRecordedSize) {
  // Zeros deflate to almost nothing: a small archive can unpack to much more
  // than it records.
  const std::string zeros(4 << 20, '\0');
  const std::string text = "ten bytes!";
  struct Case {
    const char* name;
    const std::string& data;
    bool stored;
    uint32_t recorded;
  };
  const std::vector<Case> cases = {
      {"deflated, more than recorded", zeros, false, 10},
      {"deflated, nothing recorded", zeros, false, 0},
      {"deflated, less than recorded", text, false, 1000},
      {"stored, more than recorded", text, true, 4},
      {"stored, less than recorded", text, true, 1000},
  };
  for (const Case& c : cases) {
    makeZip(archive, {{"first.txt", "first"}, {"lie.bin", c.data}}, c.stored);
    putFile(archive, withRecordedSize(fileContents(archive), "lie.bin", c.recorded));
    fs::remove_all(destination);
    EXPECT_FALSE(extract()) << c.name;
    EXPECT_EQ(fileContents(destination / "first.txt"), "first") << c.name;  // extracted before, stays
    // The entry that failed leaves nothing at its name, and no more than its
    // recorded size was ever written of it.
    EXPECT_EQ(tree(destination), std::vector<std::string>{"first.txt"}) << c.name;
    const int64_t written = FileManager::bytesExtracted.load() - 5;
    EXPECT_GE(written, 0) << c.name;
    EXPECT_LE(written, static_cast<int64_t>(std::min<size_t>(c.recorded, c.data.size()))) << c.name;
  }

  // The same archives with their sizes told truly extract.
  for (bool stored : {false, true}) {
    makeZip(archive, {{"first.txt", "first"}, {"lie.bin", text}}, stored);
    putFile(archive, withRecordedSize(fileContents(archive), "lie.bin", static_cast<uint32_t>(text.size())));
    fs::remove_all(destination);
    EXPECT_TRUE(extract()) << stored;
    EXPECT_EQ(fileContents(destination / "lie.bin"), text) << stored;
  }
}

TEST_F(FileManagerArchiveTest, FailingEntryLeavesTheFileAtItsName) {
  // A good b.bin from an earlier extraction, and archives whose b.bin fails
  // its check once its data has been read.
  const std::string good(74, 'g');
  std::string bad(13000, '\0');
  for (size_t i = 0; i < bad.size(); ++i) bad[i] = static_cast<char>('a' + i % 26);
  // An archive whose b.bin is empty, stored or deflated, with the CRC-32 it
  // records (an empty entry's is 0).
  auto withEmptyEntry = [&](bool stored, uint32_t crc) {
    makeZip(archive, {{"a.txt", "first"}, {"b.bin", ""}}, stored);
    EXPECT_EQ(recordedMethod(archive, "b.bin"), stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE);
    return crc == 0 ? fileContents(archive) : withRecordedCrc(fileContents(archive), "b.bin", crc);
  };
  const std::string emptyStored = withEmptyEntry(true, 0);
  const std::string emptyDeflated = withEmptyEntry(false, 0);
  const std::string emptyStoredBadCrc = withEmptyEntry(true, 0x04030201);
  const std::string emptyDeflatedBadCrc = withEmptyEntry(false, 0x04030201);
  makeZip(archive, {{"a.txt", "first"}, {"b.bin", bad}}, true);
  const std::string whole = fileContents(archive);
  std::string flipped = whole;
  flipped[flipped.find(bad.substr(0, 26)) + 5000] = '!';  // the data no longer matches its CRC-32
  struct Case {
    const char* name;
    std::string zip;
    std::optional<std::string> extracted;  // b.bin afterwards; none when the entry must fail
  };
  const std::vector<Case> cases = {
      {"CRC-32 mismatch", flipped, std::nullopt},
      {"longer than recorded", withRecordedSize(whole, "b.bin", 100), std::nullopt},
      {"shorter than recorded", withRecordedSize(whole, "b.bin", 20000), std::nullopt},
      {"empty, stored, CRC-32 not 0", emptyStoredBadCrc, std::nullopt},
      {"empty, deflated, CRC-32 not 0", emptyDeflatedBadCrc, std::nullopt},
      {"empty, stored", emptyStored, ""},
      {"empty, deflated", emptyDeflated, ""},
  };
  for (const Case& c : cases) {
    fs::remove_all(destination);
    fs::create_directories(destination);
    putFile(destination / "a.txt", "old");
    putFile(destination / "b.bin", good);
    putFile(archive, c.zip);
    EXPECT_EQ(extract(), c.extracted.has_value()) << c.name;
    EXPECT_EQ(fileContents(destination / "a.txt"), "first") << c.name;  // extracted before, stays
    EXPECT_TRUE(fileContents(destination / "b.bin") == c.extracted.value_or(good)) << c.name;
    EXPECT_EQ(tree(destination), (std::vector<std::string>{"a.txt", "b.bin"})) << c.name;  // no temporary file
  }

  // The archive as made replaces both.
  putFile(archive, whole);
  EXPECT_TRUE(extract());
  EXPECT_TRUE(fileContents(destination / "b.bin") == bad);
  EXPECT_EQ(tree(destination), (std::vector<std::string>{"a.txt", "b.bin"}));
}

}  // namespace
