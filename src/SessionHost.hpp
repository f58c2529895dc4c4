#ifndef SESSIONHOST_HPP
#define SESSIONHOST_HPP

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Database.hpp"
#include "libs/quorl/xml/XMLNode.hpp"
#include "libs/quorl/xml/XMLTree.hpp"

// What a session may ask of the server, and nothing more: the look-ups of
// other sessions at login, the log, the store operations (through the server,
// which adds the town crier's announcements) and chat. The server implements
// it; a test can stand in for the whole server with a fake.
//
// Thread affinity: the dispatcher thread only, where isHandlerThread is true.
class SessionHost {
 public:
  using Node = std::shared_ptr<libs::quorl::xml::XMLNode>;
  using OptionalText = std::optional<std::u16string>;

  virtual ~SessionHost() = default;

  // True on the thread where sessions must be handled.
  virtual bool isHandlerThread() const = 0;

  // How many sessions are logged in under exactly this name.
  virtual int32_t getSessionCount(const OptionalText& username) const = 0;
  // Keeps the most recently connected session of this name, disconnects the rest.
  virtual void closeOldSessions(const OptionalText& username) = 0;

  virtual void appendLog(const OptionalText& text, int32_t level) = 0;

  // The store's operations; the results are the store's.
  virtual Node UserCreate(const OptionalText& username, const OptionalText& password,
                          const OptionalText& version) = 0;
  virtual Node UserVerify(const OptionalText& username, const OptionalText& password, const OptionalText& sessionID,
                          const OptionalText& version) = 0;
  virtual OptionalText UserDelete(const Node& user, bool cheater) = 0;
  virtual OptionalText UserChangePass(const Node& user, const OptionalText& password) = 0;
  virtual OptionalText DataSave(Database::DataType type, const Node& user,
                                const libs::quorl::xml::XMLTree& tree) = 0;
  // A save of all five kinds, the trees in the order of the kinds.
  virtual OptionalText DataSaveAll(const Node& user, const std::array<const libs::quorl::xml::XMLTree*, 5>& trees) = 0;
  virtual OptionalText DataLoad(Database::DataType type, const Node& user) = 0;
  virtual Node HeroCreate(const Node& user, const libs::quorl::xml::XMLTree& tree) = 0;
  virtual OptionalText HeroDelete(const Node& user, const Node& hero, bool cheater) = 0;
  virtual OptionalText HeroSave(const Node& user, const Node& hero, const libs::quorl::xml::XMLTree& tree) = 0;
  virtual Node HeroLoad(const Node& user) = 0;
  virtual OptionalText HeroLoad(const Node& user, const Node& hero) = 0;
  virtual OptionalText HeroCrown(const Node& user, const Node& hero, bool female) = 0;
  virtual OptionalText HighscoreAdd(const Node& user, const OptionalText& name, int32_t turns, int32_t score,
                                    bool female) = 0;
  virtual std::u16string HighscoreList() = 0;

  // Chat and the administrator's commands: the reply for the sender alone, or none.
  virtual OptionalText Broadcast(const Node& user, const Node& hero, const OptionalText& message,
                                 const OptionalText& title) = 0;

 protected:
  SessionHost() = default;
  SessionHost(const SessionHost&) = default;
  SessionHost& operator=(const SessionHost&) = default;
};

#endif
