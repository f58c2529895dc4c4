// The store's opening on damaged files: the input, cut at its first two NUL
// bytes, becomes a user record, that user's hero file and "scores.xml" in a
// store that also holds a sound administrator and a sound player with a hero.
// Opening never crashes; writing the loaded lists back as the store writes
// them (each user record, the highscore list) and opening again gives the
// same user list, hero list and highscore list.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "Database.hpp"
#include "FuzzSupport.hpp"
#include "libs/quorl/util/Text.hpp"
#include "libs/quorl/xml/XMLTree.hpp"

using libs::quorl::util::Text;
using libs::quorl::xml::XMLNode;
using libs::quorl::xml::XMLTree;
namespace fs = std::filesystem;

namespace {

constexpr const char* FUZZED_DIR = "2015/03/14/T092653M007";
constexpr const char* ADMIN_RECORD =
    "<user userid=\"20150314T092653M001\" username=\"admin\" "
    "password=\"0123456789abcdef0123456789abcdef01234567\"/>\n";
constexpr const char* PLAYER_RECORD =
    "<user userid=\"20150314T092653M002\" username=\"player\" "
    "password=\"0123456789abcdef0123456789abcdef01234567\" king=\"Arthur\"/>\n";

void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string listText(const std::shared_ptr<XMLNode>& list) { return Text::toUtf8(XMLTree(list).toString()); }

struct Lists {
  std::string users, heroes, scores;
  bool operator==(const Lists&) const = default;
};

Lists listsOf(const Database& store) {
  return {listText(store.getUserList()), listText(store.getHeroList()), Text::toUtf8(store.HighscoreList())};
}

std::unique_ptr<Database> openStore(const fs::path& dir) {
  Database::Opening opening = Database::open(nullptr, {}, Text::fromUtf8(dir.string() + "/"));
  return std::move(opening.store);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::silenceLog();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto [record, hero, scores] = fuzz::threeParts(input);

  const fs::path dir = fuzz::scratchDirectory("store-open-fuzz");
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  put(dir / "2015/03/14/T092653M001/userdata.xml", ADMIN_RECORD);
  put(dir / "2015/03/14/T092653M002/userdata.xml", PLAYER_RECORD);
  put(dir / "2015/03/14/T092653M002/herodata.xml", "<hero name=\"Arthur\"/>\n");
  put(dir / FUZZED_DIR / "userdata.xml", *record);
  if (hero) put(dir / FUZZED_DIR / "herodata.xml", *hero);
  if (scores) put(dir / "scores.xml", *scores);

  Lists before;
  {
    auto store = openStore(dir);
    fuzz::check(store != nullptr, "a store with an administrator opens");
    before = listsOf(*store);
    // Write the lists back as the store writes them.
    const auto& users = store->getUserList();
    for (int32_t i = 0; i < users->countChildren(); ++i) {
      const auto user = users->getChild(i);
      auto path = StoreFiles::getFilePath(user->getAttribute(u"userid"), std::u16string(u"userdata.xml"));
      fuzz::check(path.has_value(), "every loaded record has a directory");
      put(dir / Text::toUtf8(*path), Text::toUtf8(XMLTree(user).toString()));
    }
    put(dir / "scores.xml", Text::toUtf8(store->HighscoreList()));
  }
  {
    auto store = openStore(dir);
    fuzz::check(store != nullptr, "the store opens again");
    fuzz::check(listsOf(*store) == before, "the lists read back are the lists written");
  }
  return 0;
}
