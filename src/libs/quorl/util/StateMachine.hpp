#ifndef LIBS_QUORL_UTIL_STATEMACHINE_HPP
#define LIBS_QUORL_UTIL_STATEMACHINE_HPP

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/quorl/util/Mutex.hpp"

namespace libs::quorl::util {

class State;
class StateEvent;
class StateListener;

// A registry of uniquely named states with one current state. setState runs
// the old state's exit handler and the new state's entry handler, writes FLOOD
// log lines and reports STATE_EXITED, STATE_ENTERED and STATE_CHANGED events
// to the listener. States are told apart by identity, names compared exactly.
// Requests the machine cannot carry out are ignored without a word.
//
// Made as a shared object (std::make_shared), since its states refer to it.
// The listener is held weakly: a listener that owns the machine forms no cycle.
//
// Thread affinity: the registry and the current state may be read and changed
// from any thread, but a state change as a whole is not atomic: handlers, log
// lines and the listener run on the thread calling setState, before it
// returns, and one thread at a time changes the state. No lock is held while
// a handler or the listener runs, so they may change the state themselves.
class StateMachine {
 public:
  // An empty registry and no current state; the listener may be none.
  explicit StateMachine(std::weak_ptr<StateListener> listener = {});
  virtual ~StateMachine();

  StateMachine(const StateMachine&) = delete;
  StateMachine& operator=(const StateMachine&) = delete;

  // Appends state to the registry unless it is none, has no name, or a state
  // of that name is registered already.
  void addState(const std::shared_ptr<State>& state);

  // The first registered state named name; none when there is none or no
  // name is given.
  std::shared_ptr<State> findState(const std::optional<std::u16string>& name) const;

  // The current state; none until the first change.
  std::shared_ptr<State> getState() const;

  int32_t getStateCount() const;

  // Removes and returns the state at index (from 0); none, changing nothing,
  // when index lies outside the registry. The current state stays as it is.
  std::shared_ptr<State> removeState(int32_t index);

  // Removes state; false when it was not registered (or is none).
  bool removeState(const std::shared_ptr<State>& state);

  // Empties the registry; the current state stays as it is.
  void removeAllStates();

  // Makes state current. A state that is not registered is ignored. For a new
  // state: the current state is switched first, then the old state (if any)
  // exits, the new one enters, and STATE_CHANGED follows. For the current
  // state itself: it exits and re-enters, with no STATE_CHANGED.
  void setState(const std::shared_ptr<State>& state);

  // setState(findState(name)) when such a state exists; otherwise nothing.
  void setStateByName(const std::optional<std::u16string>& name);

 protected:
  // Hands the event to the listener when there is one. Derived machines may
  // route events elsewhere, for instance post them to an EventDispatcher.
  virtual void processStateEvent(std::unique_ptr<StateEvent> event);

 private:
  bool isRegistered(const std::shared_ptr<State>& state) const QUORL_REQUIRES(mutex_);
  void send(int32_t id, const std::shared_ptr<State>& source, const std::shared_ptr<State>& opposite);
  void exitAndEnter(const std::shared_ptr<State>& from, const std::shared_ptr<State>& to);

  const std::weak_ptr<StateListener> listener_;
  mutable Mutex mutex_;  // never held across a call out
  std::vector<std::shared_ptr<State>> states_ QUORL_GUARDED_BY(mutex_);
  std::shared_ptr<State> state_ QUORL_GUARDED_BY(mutex_);
};

}  // namespace libs::quorl::util

#endif
