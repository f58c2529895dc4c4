// Hero requests of any form against the store: the input, cut at its first
// two NUL bytes, is the body of a "herocreate", of a "herosave" of the same
// account, and of a "herocreate" of a second account, in a store where a
// third account's hero is named "Victim". Whatever the requests, every hero
// the store acknowledged is there after reopening, with its name at most
// MAX_NAME_LENGTH units long and held by no other hero, and the victim keeps
// its name.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "Database.hpp"
#include "FuzzSupport.hpp"
#include "libs/quorl/util/SecureHash.hpp"
#include "libs/quorl/util/Text.hpp"
#include "libs/quorl/xml/XMLTree.hpp"

using libs::quorl::util::SecureHash;
using libs::quorl::util::Text;
using libs::quorl::xml::XMLNode;
using libs::quorl::xml::XMLTree;
namespace fs = std::filesystem;
using Node = std::shared_ptr<XMLNode>;

namespace {

std::unique_ptr<Database> openStore(const fs::path& dir) {
  Database::Opening opening = Database::open(nullptr, {}, Text::fromUtf8(dir.string() + "/"));
  fuzz::check(opening.store != nullptr, "the store opens");
  return std::move(opening.store);
}

Node account(Database& store, const std::u16string& name) {
  Node user = store.UserCreate(name, SecureHash::createHash(name), std::u16string(Database::VERSION));
  fuzz::check(user->getName() == u"user", "an account is made");
  return user;
}

// The hero element of a request as the session takes it: the first child of
// the message, copied into a tree of its own; none when there is no child.
std::unique_ptr<XMLTree> heroOf(std::string_view body) {
  XMLTree message(u"<msg id=\"hero\">" + Text::fromUtf8(body) + u"</msg>");
  if (!message.getRoot() || !message.getRoot()->getChild()) return nullptr;
  return std::make_unique<XMLTree>(message.getRoot()->getChild());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::silenceLog();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto parts = fuzz::threeParts(input);
  const std::string_view bodies[] = {parts[0].value_or(""), parts[1].value_or(""), parts[2].value_or("")};

  const fs::path dir = fuzz::scratchDirectory("hero-name-fuzz");
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  fs::create_directories(dir);
  // The acknowledged heroes by user name.
  std::set<std::u16string> acknowledged{u"victim"};
  {
    auto store = openStore(dir);
    XMLTree victimHero(std::optional<std::u16string>(u"<hero name=\"Victim\"/>"));
    fuzz::check(store->HeroCreate(account(*store, u"victim"), &victimHero)->getName() == u"hero",
                "the victim's hero is made");
    Node mallory = account(*store, u"mallory");
    Node eve = account(*store, u"eve");
    Node entry;
    if (auto hero = heroOf(bodies[0])) {
      entry = store->HeroCreate(mallory, hero.get());
      if (entry->getName() == u"hero") {
        acknowledged.insert(u"mallory");
      } else {
        entry = nullptr;
      }
    }
    if (auto hero = heroOf(bodies[1]); hero && entry) store->HeroSave(mallory, entry, hero.get());
    if (auto hero = heroOf(bodies[2])) {
      if (store->HeroCreate(eve, hero.get())->getName() == u"hero") acknowledged.insert(u"eve");
    }
    store->close();
  }
  auto store = openStore(dir);
  std::set<std::u16string> names;
  const Node& list = store->getHeroList();
  Node hero = list->getChild();
  for (int32_t i = 0; i < list->countChildren(); ++i, hero = hero->getNext()) {
    const std::u16string name = hero->getAttribute(u"name").value_or(u"");
    fuzz::check(name.size() <= Database::MAX_NAME_LENGTH, "a hero name read back is at most 256 units");
    fuzz::check(names.insert(name).second, "a hero name read back is held once");
  }
  for (const std::u16string& owner : acknowledged) {
    fuzz::check(store->findHeroNodeByUsername(owner) != nullptr, "an acknowledged hero is there after reopening");
  }
  fuzz::check(store->findUsernameByHeroname(u"Victim") == u"victim", "the victim keeps its name");
  return 0;
}
