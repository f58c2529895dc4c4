/*
 * Holds the registry and the current state under one mutex that is never held while calling out:
 * setState swaps the current state while locked, then runs handlers and events unlocked. Every
 * event passes through send, which takes the listener as it is at that moment, and then through
 * processStateEvent, the hook derived machines override.
 */
#include "libs/quorl/util/StateMachine.hpp"

#include <algorithm>

#include "libs/quorl/util/Debugger.hpp"
#include "libs/quorl/util/State.hpp"
#include "libs/quorl/util/StateEvent.hpp"
#include "libs/quorl/util/StateListener.hpp"

namespace libs::quorl::util {

StateMachine::StateMachine(std::weak_ptr<StateListener> listener) : listener_(std::move(listener)) {}

StateMachine::~StateMachine() = default;

// Callers hold mutex_. A null state never counts as registered.
bool StateMachine::isRegistered(const std::shared_ptr<State>& state) const {
  return state && std::find(states_.begin(), states_.end(), state) != states_.end();
}

void StateMachine::addState(const std::shared_ptr<State>& state) {
  if (!state || !state->getName()) return;
  MutexLock guard(mutex_);
  for (const auto& registered : states_) {
    // Names compare as optionals, so matching is exact and case-sensitive; the first state
    // registered under a name keeps it.
    if (registered->getName() == state->getName()) return;
  }
  states_.push_back(state);
}

std::shared_ptr<State> StateMachine::findState(const std::optional<std::u16string>& name) const {
  if (!name) return nullptr;
  MutexLock guard(mutex_);
  for (const auto& state : states_) {
    if (state->getName() == name) return state;
  }
  return nullptr;
}

std::shared_ptr<State> StateMachine::getState() const {
  MutexLock guard(mutex_);
  return state_;
}

int32_t StateMachine::getStateCount() const {
  MutexLock guard(mutex_);
  return static_cast<int32_t>(states_.size());
}

std::shared_ptr<State> StateMachine::removeState(int32_t index) {
  MutexLock guard(mutex_);
  if (index < 0 || static_cast<size_t>(index) >= states_.size()) return nullptr;
  auto position = states_.begin() + index;
  std::shared_ptr<State> state = *position;
  states_.erase(position);
  return state;
}

bool StateMachine::removeState(const std::shared_ptr<State>& state) {
  MutexLock guard(mutex_);
  auto position = std::find(states_.begin(), states_.end(), state);
  if (!state || position == states_.end()) return false;
  states_.erase(position);
  return true;
}

void StateMachine::removeAllStates() {
  MutexLock guard(mutex_);
  states_.clear();
}

void StateMachine::setState(const std::shared_ptr<State>& state) {
  std::shared_ptr<State> old;
  {
    MutexLock guard(mutex_);
    // The check and the swap happen in one locked step, so two concurrent calls cannot both read
    // the same old state.
    if (!isRegistered(state)) return;
    old = state_;
    state_ = state;  // before any handler runs
  }
  if (old == state) {
    exitAndEnter(state, state);  // re-entry: no change line, no STATE_CHANGED
    return;
  }
  exitAndEnter(old, state);
  send(StateEvent::STATE_CHANGED, old, state);
  // old is none on the first change and is logged as null; state cannot be none here, since
  // isRegistered rejects it.
  Debugger::println(u"State changed from " + (old ? old->toString() : u"null") + u" to " + state->toString(),
                    Debugger::FLOOD);
}

void StateMachine::exitAndEnter(const std::shared_ptr<State>& from, const std::shared_ptr<State>& to) {
  // On the first change from is none: only the entry handler runs, and STATE_ENTERED carries no
  // opposite.
  if (from) {
    Debugger::println(u"State exiting: " + from->toString(), Debugger::FLOOD);
    from->handleStateExit(to);
    Debugger::println(u"State exited: " + from->toString(), Debugger::FLOOD);
    // Each event follows its handler, so a listener learns of an exit or entry only after the
    // handler has returned.
    send(StateEvent::STATE_EXITED, from, to);
  }
  Debugger::println(u"State entering: " + to->toString(), Debugger::FLOOD);
  to->handleStateEntry(from);
  Debugger::println(u"State entered: " + to->toString(), Debugger::FLOOD);
  send(StateEvent::STATE_ENTERED, to, from);
}

void StateMachine::setStateByName(const std::optional<std::u16string>& name) {
  if (auto state = findState(name)) setState(state);
}

void StateMachine::send(int32_t id, const std::shared_ptr<State>& source, const std::shared_ptr<State>& opposite) {
  // The listener is locked once per event: if it is destroyed mid-transition, the remaining events
  // carry no target and are dropped.
  std::shared_ptr<EventListener> target = listener_.lock();
  processStateEvent(std::make_unique<StateEvent>(id, source, opposite, target));
}

void StateMachine::processStateEvent(std::unique_ptr<StateEvent> event) {
  // Delivery is synchronous, on the calling thread; an event with no live target is discarded.
  if (auto target = event->getTarget()) event->deliverTo(*target);
}

}  // namespace libs::quorl::util
