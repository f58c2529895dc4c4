/*
 * Builds a state only around an existing machine, which it keeps weakly, and prints a nameless
 * state as "null".
 */
#include "libs/quorl/util/State.hpp"

#include <stdexcept>

namespace libs::quorl::util {

namespace {

// Runs in the initializer list, so it throws before any member is built.
const std::shared_ptr<StateMachine>& required(const std::shared_ptr<StateMachine>& machine) {
  if (!machine) throw std::invalid_argument("a state needs a state machine");
  return machine;
}

}  // namespace

State::State(const std::shared_ptr<StateMachine>& machine, std::optional<std::u16string> name)
    : stateMachine_(required(machine)), name_(std::move(name)) {}

std::u16string State::toString() const { return name_ ? *name_ : std::u16string(u"null"); }

}  // namespace libs::quorl::util
