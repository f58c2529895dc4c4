/*
 * Implements the client protocol of Session. handleReceiveEvent screens each message tree, then
 * dispatches on its id attribute to the before-login or after-login handler. Those handlers call
 * the host's store operations and answer through reply or replyAndClose. userNode and heroNode
 * carry the store's user and hero entries from one message to the next, and username, once set,
 * selects the after-login handler. The terminating and closingAfterReply flags, set by disconnect
 * and replyAndClose, make every later message be logged and refused.
 */
#include "Session.hpp"

#include <array>
#include <cassert>
#include <utility>
#include <vector>

#include "Database.hpp"
#include "libs/quorl/util/Debugger.hpp"
#include "libs/quorl/util/Identifier.hpp"

using libs::quorl::util::Debugger;
using libs::quorl::util::Identifier;
using libs::quorl::xml::XMLNode;
using libs::quorl::xml::XMLTree;

namespace {

// The data type words of "datasave" and "dataload", in the order in which a
// save of all types takes the five children and a load of all types joins the
// five texts.
struct DataKind {
  std::u16string_view word;
  Database::DataType type;
};
constexpr std::array<DataKind, 5> DATA_KINDS{{
    {u"singletons", Database::DataType::Singletons},
    {u"achievements", Database::DataType::Achievements},
    {u"highscores", Database::DataType::Highscores},
    {u"keyconfig", Database::DataType::KeyConfig},
    {u"statistics", Database::DataType::Statistics},
}};

// Returns a pointer into the static table. It gives nullptr for a missing attribute or an unknown
// word, "undefined" included, so callers must test for that word before using this.
const DataKind* findKind(const std::optional<std::u16string>& word) {
  if (!word) return nullptr;
  for (const DataKind& kind : DATA_KINDS) {
    if (kind.word == *word) return &kind;
  }
  return nullptr;
}

// A null node from the store counts as an error too; errorText then gives no text.
bool isError(const std::shared_ptr<XMLNode>& node) { return !node || node->getName() == u"error"; }

std::optional<std::u16string> errorText(const std::shared_ptr<XMLNode>& node) {
  return node ? node->getAttribute(u"desc") : std::nullopt;
}

}  // namespace

// The id is made once here; it is sent on sesinit and usercreate and passed to UserVerify at
// login.
Session::Session(std::unique_ptr<SessionConnection> connection, SessionHost& host)
    : connection(std::move(connection)), host(host), sessionID(Identifier::createUniqueID()) {}

void Session::handleReceiveEvent(const XMLTree& tree) {
  assert(host.isHandlerThread());
  const Node message = tree.getRoot();
  // replyAndClose also sets terminating, so every message that arrives after it comes here; only
  // the connection close is held back.
  if (!message || terminating) {
    host.appendLog(u"Invalid message", Debugger::ERROR);
    // A pending last reply is not dropped: its close is already on the way.
    if (!closingAfterReply) disconnect();
    return;
  }
  const std::optional<std::u16string> id = message->getAttribute(u"id");
  // A message without an id is ignored with no reply, and the session stays open.
  if (!id) return;
  if (*id == u"invalid") {
    host.appendLog(u"Invalid message (cheater)", Debugger::ERROR);
    disconnect();
    return;
  }
  // Only a successful seslogin sets username. After usercreate the session is still not logged in,
  // so it must send seslogin before any after-login message.
  if (username) {
    handleAfterLogin(*id, message);
  } else {
    handleBeforeLogin(*id, message);
  }
}

void Session::handleBeforeLogin(std::u16string_view id, const Node& message) {
  if (id == u"sesinit") {
    reply(u"sesinit", {{u"sesid", sessionID}});
  } else if (id == u"seslogin") {
    const std::optional<std::u16string> name = message->getAttribute(u"username");
    const std::optional<std::u16string> password = message->getAttribute(u"password");
    if (!name || !password) {
      disconnect();
      return;
    }
    const Node user = host.UserVerify(name, password, sessionID, message->getAttribute(u"version"));
    if (isError(user)) {
      replyAndClose(u"seslogin", {{u"error", errorText(user)}});
      return;
    }
    // Both are set before the count so that this session counts itself; a count of 2 means one
    // other session under the same name.
    userNode = user;
    username = name;
    if (host.getSessionCount(username) > 1) {
      host.closeOldSessions(username);
      reply(u"sesexit");
    } else {
      reply(u"seslogin", {{u"userid", user->getAttribute(u"userid")}});
    }
  } else if (id == u"usercreate") {
    // The attributes are passed even when absent; the store decides whether they are acceptable.
    const Node user = host.UserCreate(message->getAttribute(u"username"), message->getAttribute(u"password"),
                                        message->getAttribute(u"version"));
    if (isError(user)) {
      replyAndClose(u"usercreate", {{u"error", errorText(user)}});
      return;
    }
    userNode = user;
    reply(u"usercreate", {{u"sesid", sessionID}});
  } else {
    // Any other id before login, ping included, closes the connection without a reply.
    disconnect();
  }
}

void Session::handleAfterLogin(std::u16string_view id, const Node& message) {
  if (id == u"ping") {
    reply(u"ping");
  } else if (id == u"seslogout") {
    disconnect();
  } else if (id == u"userdelete") {
    // The store's result is discarded, and no reply is sent.
    host.UserDelete(userNode, message->getBooleanAttribute(u"cheater"));
    userNode = nullptr;
    heroNode = nullptr;
    disconnect();
  } else if (id == u"userchangepass") {
    const std::optional<std::u16string> password = message->getAttribute(u"password");
    // A missing password is ignored without a reply, unlike at seslogin, where it closes the
    // connection.
    if (!password) return;
    const std::optional<std::u16string> failure = host.UserChangePass(userNode, password);
    if (failure) {
      reply(u"userchangepass", {{u"username", username}, {u"error", failure}});
    } else {
      reply(u"userchangepass", {{u"username", username}});
    }
  } else if (id == u"datasave") {
    saveData(message);
  } else if (id == u"dataload") {
    loadData(message);
  } else if (id == u"herocreate") {
    const Node hero = message->getChild();
    if (!hero) {
      disconnect();
      return;
    }
    // heroNode changes only on success; after an error the previous hero entry stays.
    const Node entry = host.HeroCreate(userNode, XMLTree(hero));
    if (isError(entry)) {
      reply(u"herocreate", {{u"error", errorText(entry)}});
      return;
    }
    heroNode = entry;
    reply(u"herocreate");
  } else if (id == u"herodelete") {
    // On the cheater path the store's result is discarded and the client gets no reply.
    if (message->getBooleanAttribute(u"cheater")) {
      host.HeroDelete(userNode, heroNode, true);
      userNode = nullptr;
      heroNode = nullptr;
      disconnect();
      return;
    }
    const std::optional<std::u16string> failure = host.HeroDelete(userNode, heroNode, false);
    // heroNode is cleared even when the delete fails, so the next heroload asks the store for the
    // user's hero again.
    heroNode = nullptr;
    if (failure) {
      reply(u"herodelete", {{u"error", failure}});
    } else {
      reply(u"herodelete");
    }
  } else if (id == u"herosave") {
    const Node hero = message->getChild();
    if (!hero) {
      disconnect();
      return;
    }
    const std::optional<std::u16string> failure = host.HeroSave(userNode, heroNode, XMLTree(hero));
    if (failure) {
      reply(u"herosave", {{u"error", failure}});
    } else if (!message->getBooleanAttribute(u"ignoreack")) {
      reply(u"herosave");
    }
  } else if (id == u"heroload") {
    // The hero entry is looked up lazily. A null result leaves heroNode null, and the look-up is
    // tried again on the next heroload.
    if (!heroNode) heroNode = host.HeroLoad(userNode);
    reply(u"heroload", {}, host.HeroLoad(userNode, heroNode));
  } else if (id == u"herocrown") {
    const std::optional<std::u16string> failure =
        host.HeroCrown(userNode, heroNode, message->getBooleanAttribute(u"female"));
    // A successful crowning sends no reply.
    if (failure) reply(u"herocrown", {{u"error", failure}});
  } else if (id == u"highscoreadd") {
    // The store's result is discarded; this message never gets a reply.
    host.HighscoreAdd(userNode, message->getAttribute(u"name"), message->getIntAttribute(u"turns"),
                        message->getIntAttribute(u"score"), message->getBooleanAttribute(u"female"));
  } else if (id == u"highscorelist") {
    reply(u"highscorelist", {}, host.HighscoreList());
  } else if (id == u"broadcast") {
    const std::optional<std::u16string> text = message->getAttribute(u"message");
    // The level attribute must be present, but its value is not used here.
    if (!text || !message->getAttribute(u"level")) {
      disconnect();
      return;
    }
    const std::optional<std::u16string> answer =
        host.Broadcast(userNode, heroNode, text, message->getAttribute(u"title"));
    if (answer) reply(u"broadcast", {{u"error", answer}});
  }
}

void Session::saveData(const Node& message) {
  const std::optional<std::u16string> type = message->getAttribute(u"type");
  if (!type) return;
  std::optional<std::u16string> failure;
  if (*type == u"undefined") {
    // The count is checked first, so that trees[i] below exists for all five indexes.
    if (message->countChildren() != static_cast<int32_t>(DATA_KINDS.size())) {
      disconnect();
      return;
    }
    // The store checks the five together, on the state they leave.
    std::vector<XMLTree> trees;
    trees.reserve(DATA_KINDS.size());
    for (const Node& child : message->children()) trees.emplace_back(child);
    std::array<const XMLTree*, DATA_KINDS.size()> all{};
    // The pointers are taken only after trees is full, and they follow the child order, which must
    // match the DATA_KINDS order.
    for (size_t i = 0; i < all.size(); ++i) all[i] = &trees[i];
    failure = host.DataSaveAll(userNode, all);
  } else if (const DataKind* kind = findKind(type)) {
    // Without a child the tree is empty, which the store refuses as invalid data.
    failure = host.DataSave(kind->type, userNode, XMLTree(message->getChild()));
  } else {
    // An unknown type word breaks the protocol and closes the connection without a reply.
    disconnect();
    return;
  }
  if (failure) {
    reply(u"datasave", {{u"error", failure}});
  } else {
    reply(u"datasave");
  }
}

void Session::loadData(const Node& message) {
  const std::optional<std::u16string> type = message->getAttribute(u"type");
  // A missing type is ignored without a reply.
  if (!type) return;
  if (const DataKind* kind = findKind(type)) {
    reply(u"dataload", {{u"type", type}}, host.DataLoad(kind->type, userNode));
    return;
  }
  // Any word that is not a single kind loads all five kinds. A kind with nothing stored adds empty
  // text; if only keyconfig is stored, the body is just that text. The reply always names the type
  // "undefined".
  std::u16string all;
  for (const DataKind& kind : DATA_KINDS) all += host.DataLoad(kind.type, userNode).value_or(u"");
  reply(u"dataload", {{u"type", u"undefined"}}, all);
}

void Session::disconnect() {
  assert(host.isHandlerThread());
  terminating = true;
  connection->disconnect();
}

void Session::reply(const std::u16string& id, const Attributes& attributes, const std::optional<std::u16string>& body) {
  connection->sendMessage(id, attributes, body);
}

void Session::replyAndClose(const std::u16string& id, const Attributes& attributes) {
  // terminating is set before the send, so a message that arrives meanwhile is refused without
  // cancelling this last reply.
  terminating = true;
  closingAfterReply = true;
  connection->sendMessageAndClose(id, attributes);
}
