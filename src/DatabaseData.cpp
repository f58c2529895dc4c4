// Database: the per-user data files, and the length checks that keep every
// stored file loadable.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "Database.hpp"
#include "DatabaseSupport.hpp"

using libs::quorl::xml::XMLNode;
using libs::quorl::xml::XMLTree;
using dbsupport::Node;
using dbsupport::OptText;
using Change = StoreFileSystem::Change;

namespace {

size_t saturatingAdd(size_t a, size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

// The indentation the XML text of the tree holds at least: two blanks per
// level for every element below the root. Stops counting beyond limit.
size_t indentationAtLeast(const Node& root, size_t limit) {
  size_t total = 0;
  std::vector<std::pair<const XMLNode*, size_t>> open;
  if (root) open.emplace_back(root.get(), 0);
  while (!open.empty()) {
    auto [node, depth] = open.back();
    open.pop_back();
    total += 2 * depth;
    if (total > limit) return total;
    for (const Node& child : node->children()) open.emplace_back(child.get(), depth + 1);
  }
  return total;
}

// True when an element name or an attribute name in the tree holds a carriage
// return: names are written as they stand and read without decoding, so no
// stored file can give one back.
bool carriageReturnInNames(const Node& root) {
  const auto holds = [](const std::optional<std::u16string>& name) {
    return name && name->find(u'\r') != std::u16string::npos;
  };
  std::vector<const XMLNode*> open;
  if (root) open.push_back(root.get());
  while (!open.empty()) {
    const XMLNode* node = open.back();
    open.pop_back();
    if (holds(node->getName())) return true;
    for (const auto& attribute : node->attributeList()) {
      if (holds(attribute.getName())) return true;
    }
    for (const Node& child : node->children()) open.push_back(child.get());
  }
  return false;
}

// The file and the empty document of each kind of data file, by ordinal.
// The type word is the one the client's "dataload" reply carries.
struct DataKind {
  std::u16string_view file, empty, word;
};
constexpr DataKind DATA_KINDS[] = {
    {u"", u"", u"undefined"},  // Undefined: a load of all kinds
    {u"singletons.xml", u"<singletons/>", u"singletons"},
    {u"achievements.xml", u"<achievements/>", u"achievements"},
    {u"highscores.xml", u"<highscores/>", u"highscores"},
    {u"keyconfig.xml", u"<keyconfig/>", u"keyconfig"},
    {u"statistics.xml", u"<statistics/>", u"statistics"},
};
constexpr Database::DataType STORED_KINDS[] = {Database::DataType::Singletons, Database::DataType::Achievements,
                                               Database::DataType::Highscores, Database::DataType::KeyConfig,
                                               Database::DataType::Statistics};

// The escaped length of a "dataload" reply of the kind's word around its text.
size_t dataReplyOverhead(Database::DataType type) {
  std::u16string reply = u"<msg id=\"dataload\" type=\"";
  reply += DATA_KINDS[static_cast<size_t>(type)].word;
  reply += u"\"></msg>";
  return XMLTree::escapedLength(reply);
}

const DataKind* kindOf(Database::DataType type) {
  const auto ordinal = static_cast<size_t>(type);
  if (type == Database::DataType::Undefined || ordinal >= std::size(DATA_KINDS)) return nullptr;
  return &DATA_KINDS[ordinal];
}

}  // namespace

std::optional<std::u16string> Database::getDataFile(DataType type) {
  const DataKind* kind = kindOf(type);
  if (!kind) return std::nullopt;
  return std::u16string(kind->file);
}

std::optional<std::u16string> Database::getEmptyDocument(DataType type) {
  const DataKind* kind = kindOf(type);
  if (!kind) return std::nullopt;
  return std::u16string(kind->empty);
}

std::optional<Database::StoredText> Database::loadableText(const XMLTree& tree, size_t overhead) {
  const size_t limit = replyLimit();
  if (overhead > limit || indentationAtLeast(tree.getRoot(), limit - overhead) > limit - overhead) {
    return std::nullopt;
  }
  if (carriageReturnInNames(tree.getRoot())) return std::nullopt;
  StoredText stored{tree.toString(), 0};
  stored.wireLength = XMLTree::escapedLength(stored.text);
  if (stored.wireLength > limit - overhead) return std::nullopt;
  return stored;
}

std::optional<size_t> Database::loadedLength(DataType type, const Node& user) {
  size_t& known = loadedLengths_[user->getAttribute(u"userid").value_or(u"")][static_cast<size_t>(type)];
  if (known != 0) return known;
  bool unreadable = false;
  const size_t length = XMLTree::escapedLength(loadDataText(type, user, unreadable).value_or(u""));
  // A file that is there but could not be read is not known to be short:
  // its length is asked again next time.
  if (unreadable) return std::nullopt;
  known = length;
  return length;
}

OptText Database::loadDataText(DataType type, const Node& user, bool& unreadable) {
  OptText file = getDataFile(type);
  if (user && file) {
    const OptText id = user->getAttribute(u"userid");
    if (OptText text = files_.loadData(id, file)) {
      XMLTree tree(*text);
      if (tree.getRoot()) return tree.toString();
    } else if (OptText path = StoreFiles::getFilePath(id, file)) {
      // A query that failed is no proof that the file is missing.
      unreadable = files_.presence(*path) != StoreFiles::Presence::Absent;
    }
  }
  return getEmptyDocument(type);
}

std::optional<std::u16string> Database::DataSave(DataType type, const Node& user, const XMLTree* tree) {
  checkThread();
  static constexpr std::u16string_view INVALID = u"User data save failed due to invalid user data.";
  if (!user) return u"User data save failed due to an invalid user id.";
  OptText file = getDataFile(type);
  if (!file) return u"User data save failed due to invalid data type.";
  if (!tree || !tree->getRoot()) return std::u16string(INVALID);
  auto stored = loadableText(*tree, dataReplyOverhead(type));
  if (!stored) return std::u16string(INVALID);
  // A load of all kinds joins the five texts in one reply: the save must
  // leave that reply loadable, unless it was too long already and this save
  // does not make it longer.
  size_t joined = saturatingAdd(dataReplyOverhead(DataType::Undefined), stored->wireLength);
  for (DataType other : STORED_KINDS) {
    if (other == type) continue;
    // The end state cannot be judged while another kind's file is there but
    // cannot be read: the save is refused, nothing changes.
    const std::optional<size_t> length = loadedLength(other, user);
    if (!length) return u"User data save failed due to an invalid file handle.";
    joined = saturatingAdd(joined, *length);
  }
  // The file being replaced counts as empty when it cannot be read.
  if (joined > replyLimit() && stored->wireLength > loadedLength(type, user).value_or(0)) {
    return std::u16string(INVALID);
  }
  return saveDataText(type, user, *stored);
}

std::optional<std::u16string> Database::saveDataText(DataType type, const Node& user, const StoredText& stored) {
  const OptText id = user->getAttribute(u"userid");
  const Change change = files_.saveText(id, getDataFile(type), stored.text);
  // Memory follows the file: a replaced file whose directory could not be
  // synced holds the new text all the same.
  if (change != Change::None) loadedLengths_[id.value_or(u"")][static_cast<size_t>(type)] = stored.wireLength;
  if (change != Change::Durable) return u"User data save failed due to an invalid file handle.";
  // The write synced the account's directory, and with it the hero file's
  // changes.
  freeHeldHeroNames(id.value_or(u""));
  return std::nullopt;
}

std::optional<std::u16string> Database::DataSaveAll(const Node& user, const std::array<const XMLTree*, 5>& trees) {
  checkThread();
  static constexpr std::u16string_view INVALID = u"User data save failed due to invalid user data.";
  if (!user) return u"User data save failed due to an invalid user id.";
  // The end state is checked whole before anything is written: every kind
  // fits its own reply, and all of them together fit the joined one.
  std::vector<StoredText> texts;
  size_t joined = dataReplyOverhead(DataType::Undefined);
  for (size_t i = 0; i < trees.size(); ++i) {
    if (!trees[i] || !trees[i]->getRoot()) return std::u16string(INVALID);
    auto stored = loadableText(*trees[i], dataReplyOverhead(STORED_KINDS[i]));
    if (!stored) return std::u16string(INVALID);
    joined = saturatingAdd(joined, stored->wireLength);
    texts.push_back(std::move(*stored));
  }
  if (joined > replyLimit()) return std::u16string(INVALID);
  // A failing write stops the save at that kind.
  for (size_t i = 0; i < texts.size(); ++i) {
    if (auto failure = saveDataText(STORED_KINDS[i], user, texts[i])) return failure;
  }
  return std::nullopt;
}

std::optional<std::u16string> Database::DataLoad(DataType type, const Node& user) {
  checkThread();
  bool unreadable = false;
  return loadDataText(type, user, unreadable);
}

std::optional<std::u16string> Database::DataDelete(DataType type, const Node& user) {
  checkThread();
  if (!user) return u"User data deletion failed due to an invalid user id.";
  OptText file = getDataFile(type);
  if (!file) return u"User data deletion failed due to invalid data type.";
  const Change change = files_.deleteData(user->getAttribute(u"userid"), file);
  if (change == Change::None) return u"User data deletion failed due to missing user data.";
  const std::u16string userid = user->getAttribute(u"userid").value_or(u"");
  loadedLengths_[userid][static_cast<size_t>(type)] = 0;
  // The file is gone, but its removal may not outlive a power loss.
  if (change != Change::Durable) return u"User data deletion failed due to missing user data.";
  // The removal synced the account's directory, and with it the hero file's
  // changes.
  freeHeldHeroNames(userid);
  return std::nullopt;
}
