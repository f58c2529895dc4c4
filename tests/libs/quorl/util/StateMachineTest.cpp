/*
 * Tests the state machine by sending everything to one captured debug log at FLOOD level: the
 * machine's own log lines, the entry and exit handlers of LoggingState, and each event text
 * printed by LoggingListener. Each test can then compare the exact order of all three as one
 * string. takeLog returns only what was written since its previous call, so each expectation
 * covers a single step. Later tests cover requests the machine ignores, removal of states,
 * machines without a listener, the text form of StateEvent, and a derived machine that hands its
 * events to an EventDispatcher instead of calling the listener directly.
 */
#include "libs/quorl/util/StateMachine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "libs/quorl/util/Debugger.hpp"
#include "libs/quorl/util/EventDispatcher.hpp"
#include "libs/quorl/util/State.hpp"
#include "libs/quorl/util/StateEvent.hpp"
#include "libs/quorl/util/StateListener.hpp"
#include "support/LogCapture.hpp"

using namespace libs::quorl::util;

namespace {

// A state that writes its handler calls into the log, so that handlers, the
// machine's log lines and the listener's events form one ordered record.
class LoggingState : public State {
 public:
  // The name may be empty; a state without a name is still built but, as
  // RequestsItCannotCarryOutAreIgnored shows, never registered with the machine.
  LoggingState(const std::shared_ptr<StateMachine>& machine, std::optional<std::u16string> name)
      : State(machine, std::move(name)) {}
  void handleStateEntry(const std::shared_ptr<State>& from) override {
    // The trailing current() records what the machine reports as its state while the handler runs;
    // the expected logs show it is already the new state in both handlers, e.g. "exit A to B,
    // current B".
    Debugger::println(u"entry " + toString() + u" from " + nameOf(from) + current(), Debugger::FLOOD);
    // onEntry runs after the entry line is logged, so a change it starts appears between this line
    // and the outer change's "State entered" line.
    if (onEntry) onEntry();
  }
  void handleStateExit(const std::shared_ptr<State>& to) override {
    Debugger::println(u"exit " + toString() + u" to " + nameOf(to) + current(), Debugger::FLOOD);
  }
  // Required by State; nothing in these tests depends on it.
  void proceed() override {}
  std::function<void()> onEntry;

 private:
  // Writes "null" for an absent state, matching the machine's own lines such as "State changed
  // from null to A".
  static std::u16string nameOf(const std::shared_ptr<State>& s) { return s ? s->toString() : u"null"; }
  std::u16string current() const { return u", current " + nameOf(getStateMachine()->getState()); }
};

class LoggingListener : public StateListener {
 public:
  // Uses print rather than println because StateEvent::toString already ends in a line break, as
  // the StateEventTest texts show.
  void handleStateEvent(const StateEvent& event) override { Debugger::print(event.toString(), Debugger::FLOOD); }
};

class StateMachineTest : public ::testing::Test {
 protected:
  // The log written so far; the next call returns only what follows.
  std::string takeLog() { return log_.takeNew(); }
  // State::make binds the state to the machine and registers it only when its name is present and
  // not yet taken.
  std::shared_ptr<LoggingState> make(const std::shared_ptr<StateMachine>& m, std::optional<std::u16string> name) {
    return State::make<LoggingState>(m, std::move(name));
  }

  LogCapture log_{Debugger::FLOOD};
  std::shared_ptr<LoggingListener> listener_ = std::make_shared<LoggingListener>();
  // The machine gets only a weak hold on the listener (see
  // WithoutListenerHandlersAndLogLinesStillRun), so listener_ is kept here to keep events flowing.
  std::shared_ptr<StateMachine> machine_ = std::make_shared<StateMachine>(listener_);
};

}  // namespace

TEST_F(StateMachineTest, ChangesRunHandlersLogLinesAndEventsInOrder) {
  auto a = make(machine_, u"A");
  auto b = make(machine_, u"B");

  machine_->setState(a);
  EXPECT_EQ(takeLog(),
            "State entering: A\n"
            "entry A from null, current A\n"
            "State entered: A\n"
            "StateEvent (id=STATE_ENTERED, source=A, opposite=null)\n"
            "StateEvent (id=STATE_CHANGED, source=null, opposite=A)\n"
            "State changed from null to A\n");

  // Leaving a state runs its whole exit half, with the handler and the EXITED event, before any of
  // the entry half; only after both halves come the CHANGED event and the changed line.
  machine_->setState(b);
  EXPECT_EQ(takeLog(),
            "State exiting: A\n"
            "exit A to B, current B\n"
            "State exited: A\n"
            "StateEvent (id=STATE_EXITED, source=A, opposite=B)\n"
            "State entering: B\n"
            "entry B from A, current B\n"
            "State entered: B\n"
            "StateEvent (id=STATE_ENTERED, source=B, opposite=A)\n"
            "StateEvent (id=STATE_CHANGED, source=A, opposite=B)\n"
            "State changed from A to B\n");
  EXPECT_EQ(machine_->getState(), b);

  // Re-entry: both handlers get the state itself, no change event or line.
  machine_->setStateByName(u"B");
  // Setting the current state again repeats both halves with the state as its own opposite, but
  // reports no change.
  EXPECT_EQ(takeLog(),
            "State exiting: B\n"
            "exit B to B, current B\n"
            "State exited: B\n"
            "StateEvent (id=STATE_EXITED, source=B, opposite=B)\n"
            "State entering: B\n"
            "entry B from B, current B\n"
            "State entered: B\n"
            "StateEvent (id=STATE_ENTERED, source=B, opposite=B)\n");
}

TEST_F(StateMachineTest, ChangeFromInsideAHandlerRunsCompletelyFirst) {
  auto a = make(machine_, u"A");
  auto b = make(machine_, u"B");
  // The change to B starts inside A's entry handler and finishes completely before A's change goes
  // on.
  a->onEntry = [&] { machine_->setState(b); };
  machine_->setState(a);
  EXPECT_EQ(takeLog(),
            "State entering: A\n"
            "entry A from null, current A\n"
            // the inner change, complete
            "State exiting: A\n"
            "exit A to B, current B\n"
            "State exited: A\n"
            "StateEvent (id=STATE_EXITED, source=A, opposite=B)\n"
            "State entering: B\n"
            "entry B from A, current B\n"
            "State entered: B\n"
            "StateEvent (id=STATE_ENTERED, source=B, opposite=A)\n"
            "StateEvent (id=STATE_CHANGED, source=A, opposite=B)\n"
            "State changed from A to B\n"
            // the rest of the outer change
            "State entered: A\n"
            "StateEvent (id=STATE_ENTERED, source=A, opposite=null)\n"
            "StateEvent (id=STATE_CHANGED, source=null, opposite=A)\n"
            "State changed from null to A\n");
  // B stays current although the outer change logs its end afterwards and still reports null to A.
  EXPECT_EQ(machine_->getState(), b);
}

TEST_F(StateMachineTest, RequestsItCannotCarryOutAreIgnored) {
  auto a = make(machine_, u"A");
  auto twin = make(machine_, u"A");     // name taken: exists, never registered
  auto nameless = make(machine_, std::nullopt);
  auto empty = make(machine_, u"");     // the empty name is a name
  // Of the four states made, only a and empty are registered: twin's name is taken and nameless
  // has none.
  EXPECT_EQ(machine_->getStateCount(), 2);
  EXPECT_EQ(twin->getStateMachine(), machine_);
  EXPECT_EQ(machine_->findState(u"A"), a);
  EXPECT_EQ(machine_->findState(u""), empty);
  EXPECT_EQ(machine_->findState(u"a"), nullptr);  // case counts
  EXPECT_EQ(machine_->findState(std::nullopt), nullptr);

  machine_->addState(nullptr);
  machine_->addState(a);  // already there
  EXPECT_EQ(machine_->getStateCount(), 2);

  // An unregistered, a nameless and a null state are all refused without any log line.
  for (const auto& s : {std::shared_ptr<State>(twin), std::shared_ptr<State>(nameless), std::shared_ptr<State>()}) {
    machine_->setState(s);
  }
  machine_->setStateByName(u"missing");
  machine_->setStateByName(std::nullopt);
  EXPECT_EQ(machine_->getState(), nullptr);
  EXPECT_EQ(takeLog(), "");

  // With two states the valid indices are 0 and 1, so 2 is already out of range, like the negative
  // and extreme values.
  for (int32_t index : {-1, 2, INT32_MIN, INT32_MAX}) EXPECT_EQ(machine_->removeState(index), nullptr) << index;
  EXPECT_FALSE(machine_->removeState(twin));
  EXPECT_FALSE(machine_->removeState(std::shared_ptr<State>()));
  EXPECT_EQ(machine_->getStateCount(), 2);

  EXPECT_THROW(State::make<LoggingState>(nullptr, u"X"), std::invalid_argument);
}

TEST_F(StateMachineTest, RemovalLeavesTheCurrentStateAlone) {
  auto a = make(machine_, u"A");
  auto b = make(machine_, u"B");
  auto c = make(machine_, u"C");
  machine_->setState(a);
  takeLog();

  // Indices follow registration order A, B, C, so index 1 is B; after A is removed too, C moves to
  // index 0.
  EXPECT_EQ(machine_->removeState(1), b);
  EXPECT_TRUE(machine_->removeState(a));
  // Removing the current state does not change or clear it.
  EXPECT_EQ(machine_->getState(), a);
  EXPECT_EQ(machine_->getStateCount(), 1);
  EXPECT_EQ(machine_->removeState(0), c);

  auto again = make(machine_, u"B");  // the name is free again
  EXPECT_EQ(machine_->findState(u"B"), again);
  machine_->removeAllStates();
  EXPECT_EQ(machine_->getStateCount(), 0);
  EXPECT_EQ(machine_->getState(), a);
  // a is no longer registered, so this is ignored and, unlike re-entry, logs nothing.
  machine_->setState(a);  // no longer registered
  EXPECT_EQ(takeLog(), "");
}

TEST_F(StateMachineTest, WithoutListenerHandlersAndLogLinesStillRun) {
  auto machine = std::make_shared<StateMachine>();
  auto a = make(machine, u"A");
  machine->setState(a);
  EXPECT_EQ(takeLog(),
            "State entering: A\n"
            "entry A from null, current A\n"
            "State entered: A\n"
            "State changed from null to A\n");

  // A listener that has gone is as good as none.
  auto listener = std::make_shared<LoggingListener>();
  auto machine2 = std::make_shared<StateMachine>(listener);
  auto b = make(machine2, u"B");
  // Once the only owner drops the listener, the machine's weak hold gives no events.
  listener.reset();
  machine2->setState(b);
  EXPECT_EQ(takeLog().find("StateEvent"), std::string::npos);
}

TEST(StateEventTest, TextForm) {
  auto machine = std::make_shared<StateMachine>();
  auto a = State::make<LoggingState>(machine, u"A");
  struct Case {
    int32_t id;
    std::shared_ptr<State> source, opposite;
    std::u16string text;
  };
  // Ids without a known name, here 4 and -1, are printed as numbers.
  const Case cases[] = {
      {StateEvent::UNKNOWN_EVENT, nullptr, nullptr, u"StateEvent (id=UNKNOWN_EVENT, source=null, opposite=null)\n"},
      {StateEvent::STATE_EXITED, a, a, u"StateEvent (id=STATE_EXITED, source=A, opposite=A)\n"},
      {4, a, nullptr, u"StateEvent (id=4, source=A, opposite=null)\n"},
      {-1, nullptr, a, u"StateEvent (id=-1, source=null, opposite=A)\n"},
  };
  for (const auto& c : cases) {
    StateEvent event(c.id, c.source, c.opposite);
    EXPECT_EQ(event.toString(), c.text);
    EXPECT_EQ(event.getID(), c.id);
    EXPECT_EQ(event.getSource(), c.source);
    EXPECT_EQ(event.getOpposite(), c.opposite);
  }
}

namespace {

// A machine that posts its events to a dispatcher instead of calling the
// listener on the changing thread.
class PostingMachine : public StateMachine {
 public:
  PostingMachine(std::weak_ptr<StateListener> listener, EventDispatcher& dispatcher)
      : StateMachine(std::move(listener)), dispatcher_(dispatcher) {}

 protected:
  // Every event the machine produces passes through this hook, so the listener is called by the
  // dispatcher instead, and the test waits for it rather than checking straight after setState.
  void processStateEvent(std::unique_ptr<StateEvent> event) override { dispatcher_.addEvent(std::move(event)); }

 private:
  EventDispatcher& dispatcher_;
};

class CollectingListener : public StateListener {
 public:
  // The mutex guards texts and count, since the test thread reads them while events arrive through
  // the dispatcher.
  void handleStateEvent(const StateEvent& event) override {
    std::lock_guard<std::mutex> guard(mutex);
    texts += event.toString();
    ++count;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::u16string texts;
  int count = 0;
};

}  // namespace

TEST(StateMachineDispatchTest, DerivedMachineCanPostEventsToTheDispatcher) {
  EventDispatcher dispatcher;
  auto listener = std::make_shared<CollectingListener>();
  auto machine = std::make_shared<PostingMachine>(listener, dispatcher);
  auto a = State::make<LoggingState>(machine, u"A");
  auto b = State::make<LoggingState>(machine, u"B");
  machine->setState(a);
  machine->setState(b);
  std::unique_lock<std::mutex> lock(listener->mutex);
  // Five events are expected: ENTERED and CHANGED for the first change (there was no state to
  // exit), then EXITED, ENTERED and CHANGED for the second.
  ASSERT_TRUE(listener->changed.wait_for(lock, std::chrono::seconds(5), [&] { return listener->count == 5; }));
  EXPECT_EQ(listener->texts,
            u"StateEvent (id=STATE_ENTERED, source=A, opposite=null)\n"
            u"StateEvent (id=STATE_CHANGED, source=null, opposite=A)\n"
            u"StateEvent (id=STATE_EXITED, source=A, opposite=B)\n"
            u"StateEvent (id=STATE_ENTERED, source=B, opposite=A)\n"
            u"StateEvent (id=STATE_CHANGED, source=A, opposite=B)\n");
}
