#ifndef LIBS_QUORL_UTIL_STATE_HPP
#define LIBS_QUORL_UTIL_STATE_HPP

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "libs/quorl/util/StateMachine.hpp"

namespace libs::quorl::util {

// One named state of a StateMachine. Concrete states derive from it and supply
// the entry and exit handlers, which the machine calls, and a proceed step of
// their own, which the machine never calls.
//
// A state is made with make(), which builds it and registers it with its
// machine; a state whose name is missing or already taken is built but not
// registered, and the machine ignores it. The state refers to its machine
// weakly, so a machine and its states form no ownership cycle; the same holds
// for the prev/next links, which are for the concrete states' own use and
// never read or set by the machine.
//
// Thread affinity: the handlers run on the thread that calls setState.
class State {
 public:
  virtual ~State() = default;

  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Builds an S from (machine, name, args...) and registers it with machine
  // through addState. Throws std::invalid_argument when machine is missing.
  template <typename S, typename... Args>
    requires std::derived_from<S, State>
  static std::shared_ptr<S> make(const std::shared_ptr<StateMachine>& machine,
                                 std::optional<std::u16string> name, Args&&... args) {
    auto state = std::make_shared<S>(machine, std::move(name), std::forward<Args>(args)...);
    machine->addState(state);
    return state;
  }

  const std::optional<std::u16string>& getName() const { return name_; }

  // The name; "null" for a state without one.
  std::u16string toString() const;

  // The machine, or none once it has been destroyed.
  std::shared_ptr<StateMachine> getStateMachine() const { return stateMachine_.lock(); }

  std::shared_ptr<State> getPrevState() const { return prevState_.lock(); }
  void setPrevState(const std::shared_ptr<State>& state) { prevState_ = state; }
  std::shared_ptr<State> getNextState() const { return nextState_.lock(); }
  void setNextState(const std::shared_ptr<State>& state) { nextState_ = state; }

  // Called when this state becomes current; from is the state current before,
  // none for the machine's first state, or this state itself on re-entry.
  virtual void handleStateEntry(const std::shared_ptr<State>& from) = 0;

  // Called when this state stops being current; to is the state being entered,
  // or this state itself on re-entry. getState() already answers to by then.
  virtual void handleStateExit(const std::shared_ptr<State>& to) = 0;

  // The concrete state's own step; the library never calls it.
  virtual void proceed() = 0;

 protected:
  // Throws std::invalid_argument when machine is missing.
  State(const std::shared_ptr<StateMachine>& machine, std::optional<std::u16string> name);

 private:
  const std::weak_ptr<StateMachine> stateMachine_;
  const std::optional<std::u16string> name_;
  std::weak_ptr<State> prevState_;
  std::weak_ptr<State> nextState_;
};

}  // namespace libs::quorl::util

#endif
