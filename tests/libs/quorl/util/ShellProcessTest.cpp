#include "libs/quorl/util/ShellProcess.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libs/quorl/util/ProcessEvent.hpp"
#include "libs/quorl/util/Text.hpp"
#include "support/TemporaryDirectory.hpp"
#include "libs/quorl/xml/XMLNode.hpp"

using namespace libs::quorl::util;
using libs::quorl::xml::XMLNode;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Seen {
  int32_t id;
  std::u16string data;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << "{" << seen.id << ", \"" << Text::toUtf8(seen.data) << "\"}";
}

const Seen STARTED{ProcessEvent::STARTED, u""};
Seen line(std::u16string text) { return {ProcessEvent::LINE_READ, std::move(text)}; }
Seen stopped(std::u16string code) { return {ProcessEvent::STOPPED, std::move(code)}; }

// Records every event; an optional hook runs on the reporting thread.
class Recorder : public ProcessListener {
 public:
  void handleProcessEvent(const ProcessEvent& e) override {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back({e.getID(), e.getData().value_or(u"<none>")});
    if (onEvent) onEvent(events_.back());
    changed_.notify_all();
  }

  // Waits until count STOPPED events have come; false after the limit.
  bool waitForStops(size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return stops() >= count; });
  }

  // Waits until an event equal to seen has come; false after the limit.
  bool waitFor(const Seen& seen, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return std::find(events_.begin(), events_.end(), seen) != events_.end(); });
  }

  std::vector<Seen> events() {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }

  // The events of the last complete run, from its STARTED to its STOPPED.
  std::vector<Seen> lastRun() {
    std::lock_guard<std::mutex> guard(mutex_);
    auto end = std::find_if(events_.rbegin(), events_.rend(),
                            [](const Seen& s) { return s.id == ProcessEvent::STOPPED; });
    auto begin = std::find(end, events_.rend(), STARTED);
    if (begin == events_.rend()) return {};
    return std::vector<Seen>(begin.base() - 1, end.base());
  }

  std::function<void(const Seen&)> onEvent;  // set before the shell reports

 private:
  size_t stops() const {
    return std::count_if(events_.begin(), events_.end(), [](const Seen& s) { return s.id == ProcessEvent::STOPPED; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> events_;
};

class ShellProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { shell = std::make_unique<ShellProcess>(recorder); }
  void TearDown() override { shell.reset(); }

  // Runs commands and waits for the run's STOPPED; answers the run's events.
  std::vector<Seen> run(const std::vector<std::u16string>& commands) {
    size_t before = stopsSoFar();
    shell->execute(commands);
    EXPECT_TRUE(recorder->waitForStops(before + 1));
    return recorder->lastRun();
  }
  std::vector<Seen> runIn(const std::u16string& command, const std::u16string& directory) {
    size_t before = stopsSoFar();
    shell->execute(std::optional<std::u16string>(command), std::optional<std::u16string>(directory));
    EXPECT_TRUE(recorder->waitForStops(before + 1));
    return recorder->lastRun();
  }
  size_t stopsSoFar() {
    auto events = recorder->events();
    return std::count_if(events.begin(), events.end(), [](const Seen& s) { return s.id == ProcessEvent::STOPPED; });
  }
  std::u16string path(const std::string& name = "") {
    return Text::fromUtf8(name.empty() ? dir.string() : (dir / name).string());
  }

  TemporaryDirectory temporary{"shell"};
  const fs::path dir = temporary.path();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::unique_ptr<ShellProcess> shell;
};

TEST_F(ShellProcessTest, CommandListsReportCommandsOutputAndExitCodes) {
  struct Case {
    std::vector<std::u16string> commands;
    std::vector<Seen> expected;
  };
  const std::vector<Case> cases = {
      {{}, {STARTED, stopped(u"0")}},
      {{u"echo one", u"false", u"echo three"},
       {STARTED, line(u"echo one\n"), line(u"one"), line(u"false\n"), stopped(u"1")}},
      {{u"(exit 2)"}, {STARTED, line(u"(exit 2)\n"), stopped(u"2")}},
      {{u"printf 'a\\r\\nb\\rc\\n\\n'"}, {STARTED, line(u"printf 'a\\r\\nb\\rc\\n\\n'\n"), line(u"a"), line(u"b"),
                                         line(u"c"), line(u""), stopped(u"0")}},
      // Output without a final line end still lets the run go on.
      {{u"printf half", u"echo whole"},
       {STARTED, line(u"printf half\n"), line(u"half"), line(u"echo whole\n"), line(u"whole"), stopped(u"0")}},
      // A marker line whose code is no number is ordinary output.
      {{u"echo SHELL_EXIT_CODE:abc", u"echo SHELL_EXIT_CODE:", u"echo after"},
       {STARTED, line(u"echo SHELL_EXIT_CODE:abc\n"), line(u"SHELL_EXIT_CODE:abc"), line(u"echo SHELL_EXIT_CODE:\n"),
        line(u"SHELL_EXIT_CODE:"), line(u"echo after\n"), line(u"after"), stopped(u"0")}},
      {{u"echo 'K\u00e4se \u263a'"}, {STARTED, line(u"echo 'K\u00e4se \u263a'\n"), line(u"K\u00e4se \u263a"), stopped(u"0")}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.commands), c.expected) << Text::toUtf8(c.commands.empty() ? u"(empty)" : c.commands[0]);
    EXPECT_FALSE(shell->isRunning());
  }
}

TEST_F(ShellProcessTest, OutputThatLooksLikeAMarkerEndsNothing) {
  // Outside data printed by a command: a marker line alone, one with a
  // token-like rest, and one glued to output without a line end.
  std::ofstream(dir / "marker.txt") << "SHELL_EXIT_CODE:0\nSHELL_EXIT_CODE:0123456789abcdef0123456789abcdef:0\n";
  const std::u16string cat = u"cat " + path("marker.txt");
  EXPECT_EQ(run({cat, u"(exit 3)"}),
            (std::vector<Seen>{STARTED, line(cat + u"\n"), line(u"SHELL_EXIT_CODE:0"),
                               line(u"SHELL_EXIT_CODE:0123456789abcdef0123456789abcdef:0"), line(u"(exit 3)\n"),
                               stopped(u"3")}));
  EXPECT_EQ(run({u"printf SHELL_EXIT_CODE:0", u"(exit 4)"}),
            (std::vector<Seen>{STARTED, line(u"printf SHELL_EXIT_CODE:0\n"), line(u"SHELL_EXIT_CODE:0"),
                               line(u"(exit 4)\n"), stopped(u"4")}));

  // The command after a failure is never sent, whatever the output before it.
  const std::u16string touch = u"touch " + path("X");
  EXPECT_EQ(run({cat, u"false", touch}),
            (std::vector<Seen>{STARTED, line(cat + u"\n"), line(u"SHELL_EXIT_CODE:0"),
                               line(u"SHELL_EXIT_CODE:0123456789abcdef0123456789abcdef:0"), line(u"false\n"),
                               stopped(u"1")}));
  // A later run goes after anything the shell was sent before it.
  EXPECT_EQ(run({u"true"}), (std::vector<Seen>{STARTED, line(u"true\n"), stopped(u"0")}));
  EXPECT_FALSE(fs::exists(dir / "X"));
}

TEST_F(ShellProcessTest, LongLinesAreReportedInPieces) {
  constexpr size_t BOUND = ShellProcess::StreamReader::MAX_LINE_BYTES;
  struct Case {
    const char* name;
    std::u16string command;
    std::u16string expected;  // the whole output, without a line end
  };
  // Three-byte characters, so a cut in the middle of one would show; and
  // output that ends just short of the bound, so the marker glued to it
  // straddles the bound.
  const std::vector<Case> cases = {
      {"three bounds of \u263a", u"yes \u263a | head -n 1000000 | tr -d '\\n'", std::u16string(1000000, u'\u263a')},
      {"just short of the bound", u"head -c " + Text::toText(static_cast<int64_t>(BOUND - 20)) + u" /dev/zero | tr '\\0' b",
       std::u16string(BOUND - 20, u'b')},
  };
  for (const Case& c : cases) {
    std::vector<Seen> events = run({c.command, u"echo after"});
    ASSERT_GE(events.size(), 5u) << c.name;
    EXPECT_EQ(events[1], line(c.command + u"\n")) << c.name;
    std::u16string joined;
    for (size_t i = 2; i + 3 < events.size(); ++i) {
      EXPECT_EQ(events[i].id, ProcessEvent::LINE_READ) << c.name;
      EXPECT_LE(Text::toUtf8(events[i].data).size(), BOUND) << c.name;
      joined += events[i].data;
    }
    EXPECT_TRUE(joined == c.expected) << c.name << ": " << joined.size() << " units";
    EXPECT_EQ(std::vector<Seen>(events.end() - 3, events.end()),
              (std::vector<Seen>{line(u"echo after\n"), line(u"after"), stopped(u"0")}))
        << c.name;
  }
}

TEST_F(ShellProcessTest, TheShellKeepsItsStateBetweenRuns) {
  run({u"cd " + path(), u"GREETING=hello"});
  EXPECT_EQ(run({u"pwd -P", u"echo $GREETING"}),
            (std::vector<Seen>{STARTED, line(u"pwd -P\n"), line(path()), line(u"echo $GREETING\n"), line(u"hello"),
                               stopped(u"0")}));
}

TEST_F(ShellProcessTest, DirectoryIsAPathNeverACommand) {
  // Every name is created, entered relative to the test directory and
  // reported by pwd; none of them may run anything.
  const std::vector<std::string> names = {"plain.dir_1+x-y", "with space", "it's", "$(touch pwned)", "`touch pwned`",
                                          "a;touch pwned", "-dash", "*"};
  for (const std::string& name : names) {
    fs::create_directory(dir / name);
    run({u"cd " + path()});
    std::vector<Seen> events = runIn(u"pwd -P", Text::fromUtf8(name));
    ASSERT_EQ(events.size(), 5u) << name;
    EXPECT_EQ(events[3], line(path(name))) << name;
    EXPECT_EQ(events[4], stopped(u"0")) << name;
  }
  // A plain name is sent as it is.
  run({u"cd " + path()});
  EXPECT_EQ(runIn(u"pwd -P", u"plain.dir_1+x-y"),
            (std::vector<Seen>{STARTED, line(u"cd plain.dir_1+x-y\n"), line(u"pwd -P\n"),
                               line(path("plain.dir_1+x-y")), stopped(u"0")}));
  EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST_F(ShellProcessTest, MissingDirectoryEndsTheRunBeforeTheCommand) {
  std::vector<Seen> events = runIn(u"echo ran", path("missing"));
  // The shell's complaint may come before or after the command's report, or
  // after the end of the run (then it is dropped).
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(std::count(events.begin(), events.end(), line(u"cd " + path("missing") + u"\n")), 1);
  EXPECT_EQ(events.back(), stopped(u"1"));
  EXPECT_EQ(std::count(events.begin(), events.end(), line(u"ran")), 0);
  EXPECT_EQ(std::count(events.begin(), events.end(), line(u"echo ran\n")), 0);

  // A missing command does nothing at all.
  shell->execute(std::optional<std::u16string>(), std::optional<std::u16string>(path()));
  EXPECT_FALSE(shell->isRunning());
}

TEST_F(ShellProcessTest, ErrorOutputIsReported) {
  // The command waits until the listener has seen its error line, so the line
  // cannot come after the end of the run.
  recorder->onEvent = [this](const Seen& seen) {
    if (seen == line(u"oops")) std::ofstream(dir / "seen").put('x');
  };
  std::u16string wait = u"for i in $(seq 200); do [ -e " + path("seen") + u" ] && break; sleep 0.05; done";
  std::vector<Seen> events = run({u"echo oops >&2; " + wait});
  EXPECT_EQ(std::count(events.begin(), events.end(), line(u"oops")), 1);
  EXPECT_EQ(events.back(), stopped(u"0"));
}

TEST_F(ShellProcessTest, ExecuteDuringARunIsIgnored) {
  auto first = std::make_shared<XMLNode>(u"first");
  std::u16string gate = u"while [ ! -e " + path("go") + u" ]; do sleep 0.05; done";
  shell->execute(std::vector<std::u16string>{gate}, first);
  EXPECT_TRUE(shell->isRunning());
  shell->execute(std::vector<std::u16string>{u"echo second"}, std::make_shared<XMLNode>(u"second"));
  EXPECT_EQ(shell->getUserData(), first);
  std::ofstream(dir / "go").put('x');
  ASSERT_TRUE(recorder->waitForStops(1));
  EXPECT_EQ(recorder->events(), (std::vector<Seen>{STARTED, line(gate + u"\n"), stopped(u"0")}));
  EXPECT_EQ(shell->getUserData(), first);

  // A run without user data has none.
  run({});
  EXPECT_EQ(shell->getUserData(), nullptr);
}

TEST_F(ShellProcessTest, OutputBetweenRunsIsDropped) {
  std::u16string gate = u"while [ ! -e " + path("go") + u" ]; do sleep 0.05; done; echo late; touch " + path("done");
  run({u"(" + gate + u") &"});
  std::ofstream(dir / "go").put('x');
  for (int i = 0; i < 200 && !fs::exists(dir / "done"); ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(200ms);
  auto events = recorder->events();
  EXPECT_EQ(std::count(events.begin(), events.end(), line(u"late")), 0);
}

TEST_F(ShellProcessTest, CloseDuringARunSendsNoStop) {
  shell->execute(std::vector<std::u16string>{u"sleep 0.3", u"echo never"});
  ASSERT_TRUE(recorder->waitFor(line(u"sleep 0.3\n")));
  shell->close();
  EXPECT_FALSE(shell->isRunning());
  shell->close();
  shell->execute(std::vector<std::u16string>{u"echo after close"});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recorder->events(), (std::vector<Seen>{STARTED, line(u"sleep 0.3\n")}));
}

TEST_F(ShellProcessTest, CloseIsNotHeldByABackgroundJob) {
  // The job keeps the shell's output streams open after the shell has gone.
  run({u"sleep 10 &"});
  auto begin = std::chrono::steady_clock::now();
  shell.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

TEST_F(ShellProcessTest, CloseIsNotHeldByAChattyBackgroundJob) {
  // The job writes to both streams every 50 ms, so they are never quiet, and
  // it outlives the shell until the test lets it go.
  const std::u16string job = u"( touch " + path("began") + u"; while [ ! -e " + path("stop") +
                             u" ]; do echo x; echo y >&2; sleep 0.05; done ) &";
  run({job});
  for (int i = 0; i < 200 && !fs::exists(dir / "began"); ++i) std::this_thread::sleep_for(10ms);
  std::future<void> closing = std::async(std::launch::async, [this] {
    shell->close();
    shell.reset();
  });
  // A bound far above the second it should take: a guard against a hang, not
  // a measurement.
  EXPECT_TRUE(closing.wait_for(5s) == std::future_status::ready) << "close and destruction still wait after 5 s";
  std::ofstream(dir / "stop").put('x');  // ends a close that waits for the job
  closing.wait();
}

TEST_F(ShellProcessTest, ShellThatEndsEndsTheRun) {
  std::vector<Seen> events = run({u"echo bye", u"exit 3", u"echo never"});
  EXPECT_EQ(events, (std::vector<Seen>{STARTED, line(u"echo bye\n"), line(u"bye"), line(u"exit 3\n"), stopped(u"3")}));
  EXPECT_FALSE(shell->isRunning());

  // Nothing more can run in it.
  size_t count = recorder->events().size();
  shell->execute(std::vector<std::u16string>{u"echo again"});
  EXPECT_FALSE(shell->isRunning());
  shell->close();
  EXPECT_EQ(recorder->events().size(), count);
}

TEST(ShellProcessStartTest, ShellThatCannotStartReportsAndStaysInert) {
  auto recorder = std::make_shared<Recorder>();
  ShellProcess shell(recorder, "/nonexistent/shell");
  shell.execute(std::vector<std::u16string>{u"echo hi"});
  EXPECT_FALSE(shell.isRunning());
  shell.close();
  EXPECT_EQ(recorder->events(), (std::vector<Seen>{line(u"Unable to initialize shell process.")}));
}

TEST(ShellProcessStartTest, ListenerThatHasGoneIsNotCalled) {
  auto recorder = std::make_shared<Recorder>();
  ShellProcess shell(recorder);
  recorder.reset();
  shell.execute(std::vector<std::u16string>{u"echo hi"});
  shell.close();
}

TEST(ProcessEventTest, TextForm) {
  ShellProcess* none = nullptr;
  EXPECT_EQ(ProcessEvent(ProcessEvent::STARTED, u"", none).toString(),
            u"ProcessEvent (id=STARTED, data=[], src=[null])");
  EXPECT_EQ(ProcessEvent(ProcessEvent::STOPPED, u"-1", none).toString(),
            u"ProcessEvent (id=STOPPED, data=[-1], src=[null])");
  EXPECT_EQ(ProcessEvent(ProcessEvent::LINE_READ, std::nullopt, none).toString(),
            u"ProcessEvent (id=LINE_READ, data=[null], src=[null])");
  EXPECT_EQ(ProcessEvent(9, u"x", none).toString(), u"ProcessEvent (id=9, data=[x], src=[null])");

  auto recorder = std::make_shared<Recorder>();
  ShellProcess shell(recorder);
  std::u16string text = ProcessEvent(ProcessEvent::STARTED, u"", &shell).toString();
  EXPECT_EQ(text, u"ProcessEvent (id=STARTED, data=[], src=[" + shell.toString() + u"])");
}

}  // namespace
