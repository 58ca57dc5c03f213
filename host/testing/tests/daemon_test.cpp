// The test kit's daemon: started private to the test on the process's
// registry, found by name, killed, paused and started again in place, ended
// with a verdict on how it ended and its log.
#include <android/binder_manager.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <veskservice/testing/daemon.h>
#include <veskservice/testing/fixture.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace veskservice::testing {
namespace {

using aidl::android::vesk::IVESKService;
using std::chrono::milliseconds;

constexpr int32_t kAls = 1;
constexpr int32_t kRange = 3;
constexpr int32_t kNoDevice = -19;

bool Holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The process state letter in /proc/<pid>/stat ('T' when stopped).
char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces or ')', so the search is for
  // the last one. In "4242 (veskservice) S 1" the state is two characters after it. A process that
  // is gone has no such file, which leaves the text empty and gives '?'.
  const size_t end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() ? text[end + 2] : '?';
}

TEST(ParseLogLine, TakesThreadtimeLinesApartAndKeepsOthersWhole) {
  struct Case {
    std::string text;
    char priority;
    std::string tag;
    std::string message;
  };
  const Case cases[] = {
      {"01-03 02:15:33.891  4242  4250 I veskservice: EnableWork mode 1, enable count 1", 'I',
       "veskservice", "EnableWork mode 1, enable count 1"},
      // Short tags are padded to eight; a message may hold ": " itself.
      {"12-21 07:32:23.853 28311 28311 E log     : a: b", 'E', "log", "a: b"},
      {"12-21 07:32:23.853 28311 28311 F veskservice: ", 'F', "veskservice", ""},
      {"veskdisplay: no simulated display", 0, "", ""},
      {"==4242==ERROR: AddressSanitizer: heap-use-after-free", 0, "", ""},
      {"12-21 07:32:23.853 28311 28311 X tag: unknown priority", 0, "", ""},
      {"", 0, "", ""},
  };
  // A line that does not parse is expected to give priority 0 and an empty tag and message. The
  // text is compared in both cases, since a caller still prints or searches the whole line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const LogLine line = ParseLogLine(c.text);
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.priority, c.priority);
    EXPECT_EQ(line.tag, c.tag);
    EXPECT_EQ(line.message, c.message);
  }
}

TEST(Daemon, ServesOnTheProcessRegistryWithoutThePauseAndEndsCleanlyWithItsLog) {
  DaemonOptions options;
  // Turns the range sensor off, so that Open further down can show how a missing sensor is
  // answered.
  options.range_sensor = false;
  options.scene = BundledScene("dim_light_fall.jsonl");
  std::string error;
  std::unique_ptr<Daemon> daemon = Daemon::Start(options, &error);
  ASSERT_NE(daemon, nullptr) << error;
  // The shipped daemon waits 4 s before it creates its sensors; a registration in less than that
  // shows that this one left the pause out.
  EXPECT_LT(daemon->registration_wait().count(), 4000) << "the kit's daemon does not pause";
  ASSERT_FALSE(ProcessRegistry().empty());
  EXPECT_EQ(getenv("VESK_BINDER_DIR"), ProcessRegistry());

  // A second one would find the first one's service and take it for its own.
  std::string second_error;
  // Start refuses while the first daemon runs, and the first has to stay usable: the rest of the
  // test goes on with it.
  EXPECT_EQ(Daemon::Start(options, &second_error), nullptr);
  EXPECT_TRUE(Holds(second_error, "another veskservice::testing::Daemon")) << second_error;

  // Code under test finds the same daemon by name.
  std::shared_ptr<IVESKService> found =
      IVESKService::fromBinder(ndk::SpAIBinder(AServiceManager_checkService("veskservice")));
  ASSERT_NE(found, nullptr);
  // Within one process a remote binder object has one proxy, so equal pointers mean that the
  // lookup by name reached the very service the kit holds.
  EXPECT_EQ(found->asBinder().get(), daemon->service()->asBinder().get());

  const std::shared_ptr<IVESKService>& service = daemon->service();
  int32_t handle = 0;
  // A missing sensor is no binder error: the transaction succeeds and the handle carries the
  // negative error number instead.
  ASSERT_TRUE(service->Open(kRange, &handle).isOk());
  EXPECT_EQ(handle, kNoDevice) << "the range property is off";
  ASSERT_TRUE(service->Open(kAls, &handle).isOk());
  ASSERT_GT(handle, 0);
  int32_t result = -1;
  ASSERT_TRUE(service->Enable(handle, 200, &result).isOk());
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(daemon->WaitForLine("veskservice", "EnableWork mode 1"));
  // A line that never comes costs the whole limit, hence the short one of 50 ms for this negative
  // check.
  EXPECT_FALSE(daemon->WaitForLine("veskservice", "no such line", 1, milliseconds(50)));
  service->Disable(handle);
  service->Close(handle);
  EXPECT_TRUE(daemon->WaitForLine("veskservice", "DisableWork mode 1"));

  // Kept from before Stop, to ask about the process once it has ended.
  const pid_t pid = daemon->pid();
  const DaemonExit exit = daemon->Stop();
  EXPECT_TRUE(exit.clean) << exit.description;
  EXPECT_TRUE(Holds(exit.description, "ended by SIGTERM")) << exit.description;
  EXPECT_TRUE(HasLine(exit.log, "sim_sensors", "dim_light_fall.jsonl"));
  EXPECT_TRUE(HasLine(exit.log, "veskservice", "hux::RangeSensor::Create() returned NULL."));
  EXPECT_TRUE(HasLine(exit.log, "veskservice", "EnableWork mode 1"));
  EXPECT_TRUE(HasLine(exit.log, "veskservice", "DisableWork mode 1"));
  // Signal 0 delivers nothing and only asks whether the process exists. An ended child that nobody
  // waited for would still exist as a zombie, so the failure shows that Stop also collected it.
  EXPECT_NE(kill(pid, 0), 0) << "reaped";
  // Stop may be called again: the second call repeats the first verdict rather than reporting a
  // daemon that is not there.
  EXPECT_EQ(daemon->Stop().description, exit.description);

  // The registry outlives the daemon: the next one registers there.
  std::unique_ptr<Daemon> next = Daemon::Start({}, &error);
  ASSERT_NE(next, nullptr) << error;
  EXPECT_EQ(getenv("VESK_BINDER_DIR"), ProcessRegistry());
}

// Kill, Pause and Restart on one daemon, seen by a client of it.
class DaemonInPlace : public DaemonTest {
 protected:
  DaemonInPlace() : DaemonTest(Options()) {}
  // Static because the constructor calls it for the base class's argument, before any part of this
  // object is built.
  static DaemonOptions Options() {
    DaemonOptions options;
    options.range_sensor = false;
    options.scene = BundledScene("dim_light_fall.jsonl");
    return options;
  }
};

TEST_F(DaemonInPlace, KilledAndRestartedOnTheSameRegistryPropertiesAndScene) {
  // A reference of the test's own keeps the old proxy usable after the fixture's service() has
  // become null.
  const std::shared_ptr<IVESKService> old = service();
  const pid_t first = daemon().pid();
  const DaemonExit killed = daemon().Kill(SIGKILL);
  EXPECT_TRUE(killed.clean) << killed.description;  // ended as asked
  EXPECT_TRUE(Holds(killed.description, "ended by SIGKILL")) << killed.description;
  EXPECT_TRUE(daemon().stopped());
  EXPECT_EQ(service(), nullptr);
  int32_t handle = 0;
  EXPECT_FALSE(old->Open(kAls, &handle).isOk()) << "a call to the dead daemon fails";

  // A fatal failure inside a helper ends only the helper. The macro ends the test too, which would
  // otherwise go on with a null service().
  ASSERT_NO_FATAL_FAILURE(RestartDaemon());
  EXPECT_NE(daemon().pid(), first);
  std::shared_ptr<IVESKService> found =
      IVESKService::fromBinder(ndk::SpAIBinder(AServiceManager_checkService("veskservice")));
  // The registry is the same directory as before the kill, so the name must now lead to the new
  // process and not to the dead one's entry.
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->asBinder().get(), service()->asBinder().get());
  ASSERT_TRUE(service()->Open(kRange, &handle).isOk());
  EXPECT_EQ(handle, kNoDevice) << "the same property file";
  const std::vector<LogLine> log = daemon().LogLines();
  EXPECT_TRUE(HasLine(log, "sim_sensors", "dim_light_fall.jsonl")) << "the same scene";
  // A count and not HasLine: the line is logged at each start, so lines left over from the first
  // run would make it two. FullLog below is the one that spans both runs.
  EXPECT_EQ(CountLines(log, "veskservice_main", "Using ApexUpdateListener"), 1u)
      << "this run's lines only";
  EXPECT_TRUE(Holds(daemon().FullLog(), "run 1 of ")) << daemon().FullLog();
  EXPECT_TRUE(Holds(daemon().FullLog(), "run 2 of ")) << daemon().FullLog();

  // SIGTERM too, and a Restart of a daemon that runs is refused.
  std::string error;
  // The refusal must leave the running daemon as it was, since the clean end by SIGTERM that
  // follows is that same daemon's.
  EXPECT_FALSE(daemon().Restart(&error));
  EXPECT_TRUE(Holds(error, "end it with Kill first")) << error;
  const DaemonExit terminated = daemon().Kill(SIGTERM);
  EXPECT_TRUE(terminated.clean) << terminated.description;
  ASSERT_NO_FATAL_FAILURE(RestartDaemon());
  ASSERT_TRUE(service()->Open(kAls, &handle).isOk());
  EXPECT_GT(handle, 0);
}

TEST_F(DaemonInPlace, PausedStopsEveryThreadAndEndsBySigtermWhenResumedFirst) {
  const pid_t pid = daemon().pid();
  ASSERT_TRUE(daemon().Pause());
  EXPECT_TRUE(daemon().paused());
  // Asks the kernel rather than the kit: paused() could be true while the process still ran.
  EXPECT_EQ(ProcessState(pid), 'T');
  ASSERT_TRUE(daemon().Resume());
  int32_t handle = 0;
  // An answered call shows that the daemon serves again, which the return value of Resume alone
  // would not.
  ASSERT_TRUE(service()->Open(kAls, &handle).isOk());
  EXPECT_GT(handle, 0);

  // A SIGTERM left pending in a stopped daemon would end it only by SIGKILL.
  ASSERT_TRUE(daemon().Pause());
  const DaemonExit exit = daemon().Kill(SIGTERM);
  EXPECT_TRUE(exit.clean) << exit.description;
  EXPECT_TRUE(Holds(exit.description, "ended by SIGTERM")) << exit.description;
  ASSERT_NO_FATAL_FAILURE(RestartDaemon());
  ASSERT_TRUE(daemon().Pause());
  // Stop meets the same paused state as Kill above, and must also end the daemon by SIGTERM and
  // not by SIGKILL.
  const DaemonExit stopped = daemon().Stop();
  EXPECT_TRUE(stopped.clean) << stopped.description;
  EXPECT_TRUE(Holds(stopped.description, "ended by SIGTERM")) << stopped.description;

  // SIGSTOP ends nothing, so Kill has no exit to report for it. It answers with a verdict that is
  // not clean and names the calls to use instead.
  const DaemonExit refused = daemon().Kill(SIGSTOP);
  EXPECT_FALSE(refused.clean);
  EXPECT_TRUE(Holds(refused.description, "Pause and Resume")) << refused.description;
}

// What becomes of the daemon before Stop, and what Stop then reports. The
// misbehaving daemons are the real one under /bin/sh -c SCRIPT ($DAEMON).
struct Ending {
  const char* name;
  // With exec the daemon takes over the shell's process, so the pid watched is the daemon's. The
  // scripts with a trap keep the shell as the watched process and the daemon as its child, and the
  // exit status reported is the shell's own, 3 or 0.
  const char* script;  // empty: the daemon itself
  int signal;          // sent after the start, 0 for none
  // Each part must occur in the exit's description; times and pids vary from run to run, so the
  // whole text is not compared.
  std::vector<std::string> description;
};

// GoogleTest finds this by argument type and prints the name; without it, a failing case would
// show the bytes of the struct.
void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class DaemonEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(DaemonEnding, IsNotClean) {
  DaemonOptions options;
  // Bounds the wait for the daemon that ignores SIGTERM: after about a second it is ended by
  // SIGKILL.
  options.stop_limit = milliseconds(1000);
  if (*GetParam().script != '\0') {
    // Must come before the next line, which replaces the executable: the other way round, $DAEMON
    // would name the shell and the script would start a shell in place of the daemon.
    options.environment = {"DAEMON=" + options.executable};
    options.executable = "/bin/sh";
    options.arguments = {"-c", GetParam().script};
  }
  std::string error;
  std::unique_ptr<Daemon> daemon = Daemon::Start(options, &error);
  ASSERT_NE(daemon, nullptr) << error;
  const pid_t pid = daemon->pid();
  if (GetParam().signal != 0) {
    // Sent with kill(2) and not through Daemon::Kill, so that the kit has not asked for this end
    // and must report it as one that came before Stop.
    ASSERT_EQ(kill(pid, GetParam().signal), 0);
    // Without this wait, Stop could send its SIGTERM while the crash is still under way, and the
    // description would depend on which came first.
    EXPECT_TRUE(daemon->WaitForEnd(std::chrono::seconds(10)));
  }
  const DaemonExit exit = daemon->Stop();
  EXPECT_FALSE(exit.clean) << exit.description;
  for (const std::string& part : GetParam().description) {
    EXPECT_TRUE(Holds(exit.description, part)) << exit.description;
  }
  // Even a daemon that crashed or had to be killed leaves its output in the exit, where a failing
  // test needs it most.
  EXPECT_FALSE(exit.log.empty());
  EXPECT_NE(kill(pid, 0), 0) << "reaped";
}

// The shell waits for the daemon in the background, so that its trap runs
// at once on SIGTERM; the trap ends the daemon before the shell exits.
INSTANTIATE_TEST_SUITE_P(
    Endings, DaemonEnding,
    ::testing::Values(
        // An ignored signal stays ignored across exec: a daemon deaf to SIGTERM.
        Ending{"DeafToSigterm",
               "trap '' TERM; exec \"$DAEMON\"",
               0,
               {"ms after SIGTERM; ended by SIGKILL"}},
        // Under AddressSanitizer a crash is a report and exit status 1.
        Ending{"Crashed", "", SIGSEGV, {" before Stop"}},
        Ending{"ExitsNonZeroAfterSigterm",
               "trap 'kill $p; wait $p; exit 3' TERM; \"$DAEMON\" & p=$!; wait $p",
               0,
               {"exited with status 3 in "}},
        Ending{"LogsAFatalLineAndExitsZero",
               "echo '01-03 02:15:33.891  4242  4250 F veskservice: Check failed: "
               "lck.owns_lock() ' >&2; "
               "trap 'kill $p; wait $p; exit 0' TERM; \"$DAEMON\" & p=$!; wait $p",
               0,
               {"exited with status 0 in ",
                "; its log holds: 01-03 02:15:33.891  4242  4250 F veskservice: Check failed"}}),
    [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

TEST(Daemon, StartSaysWhyItFailedAndLeavesNothingRunning) {
  // The registry's parent is removed when this process exits, so the files made here need no
  // cleaning up. It is also outside the registry itself, where only the daemon's services belong.
  const std::filesystem::path scratch = std::filesystem::path(ProcessRegistry()).parent_path();
  const std::filesystem::path scene = scratch / "bad.scene";
  // The unnamed stream is closed at the end of the statement, so the line is in the file before a
  // daemon reads it.
  std::ofstream(scene) << "luxx=40\n";
  const std::filesystem::path fifo = scratch / "unread.fifo";
  // Nothing opens this FIFO for reading, which is the condition under test; the mode 0600 keeps it
  // to this user.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    DaemonOptions options;
    std::vector<std::string> parts;
  };
  DaemonOptions bad_scene;
  bad_scene.scene = scene.string();
  DaemonOptions no_scene;
  // No file of this name is made, unlike bad.scene, which can be read but holds a key the daemon
  // does not know.
  no_scene.scene = (scratch / "missing.scene").string();
  DaemonOptions impatient;  // the shipped daemon's pause is longer than this
  impatient.executable = ShippedDaemon();
  impatient.start_limit = milliseconds(500);
  DaemonOptions missing;
  missing.executable = "/nonexistent/veskservice";
  DaemonOptions no_reader;
  no_reader.log_file = fifo.string();
  const Case cases[] = {
      {"refused scene",
       bad_scene,
       {"ended before it registered", "exited with status 2 before Stop", "unknown key 'luxx'"}},
      {"unreadable scene", no_scene, {"cannot read the scene " + no_scene.scene}},
      {"no registration in time",
       impatient,
       {"did not register \"veskservice\" within 500 ms", "ended by SIGTERM"}},
      {"no daemon", missing, {"cannot run /nonexistent/veskservice", "never ran"}},
      {"a log FIFO nobody reads", no_reader, {"a FIFO without a reader", "never ran"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new string for each case, so that the message of an earlier failure cannot satisfy the
    // parts expected of this one.
    std::string error;
    EXPECT_EQ(Daemon::Start(c.options, &error), nullptr);
    for (const std::string& part : c.parts) EXPECT_TRUE(Holds(error, part)) << error;
  }
  // Each failed start ended what it started: a daemon starts after them.
  std::string error;
  EXPECT_NE(Daemon::Start({}, &error), nullptr) << error;
}

// The daemon's output in a file of the test's, or a FIFO the test reads.
TEST(Daemon, WritesItsLogWhereTheTestSays) {
  const std::filesystem::path scratch = std::filesystem::path(ProcessRegistry()).parent_path();
  {
    const std::filesystem::path file = scratch / "daemon-output.log";
    // Text from before the start, to show that the daemon's output is appended and the file not
    // truncated.
    std::ofstream(file) << "written before\n";
    DaemonOptions options;
    options.log_file = file.string();
    std::string error;
    std::unique_ptr<Daemon> daemon = Daemon::Start(options, &error);
    ASSERT_NE(daemon, nullptr) << error;
    EXPECT_TRUE(daemon->WaitForLine("veskservice_main", "Using ApexUpdateListener"));
    // The file holds older text as well, but LogText gives only what was written since this daemon
    // started.
    EXPECT_FALSE(Holds(daemon->LogText(), "written before")) << "only this run's lines";
    const DaemonExit exit = daemon->Stop();
    EXPECT_TRUE(exit.clean) << exit.description;
    // Read after Stop, when the daemon has ended and writes no more.
    std::ifstream in(file);
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // rfind with position 0 can match only at the start, so this checks that the old text still
    // comes first.
    EXPECT_EQ(kept.rfind("written before\n", 0), 0u);
    EXPECT_TRUE(Holds(kept, "Using ApexUpdateListener")) << kept;
  }
  const std::filesystem::path fifo = scratch / "daemon-output.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The read end must be open before Start, which refuses a FIFO without a reader. O_NONBLOCK lets
  // this open return at once although there is no writer yet, and O_CLOEXEC keeps the descriptor
  // out of the daemon, which would otherwise count as a reader itself.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  DaemonOptions options;
  options.log_file = fifo.string();
  std::string error;
  std::unique_ptr<Daemon> daemon = Daemon::Start(options, &error);
  ASSERT_NE(daemon, nullptr) << error;
  std::string read_back;
  // The text may arrive split over two reads, so the search covers all that was read so far. Each
  // round waits at most 10 s, and a daemon that ends early gives a read of 0 bytes, which fails
  // the test instead of looping.
  while (!Holds(read_back, "Using ApexUpdateListener")) {
    pollfd fd{reader, POLLIN, 0};
    ASSERT_EQ(poll(&fd, 1, 10000), 1) << read_back;
    char buffer[4096];
    const ssize_t n = read(reader, buffer, sizeof(buffer));
    ASSERT_GT(n, 0);
    read_back.append(buffer, static_cast<size_t>(n));
  }
  // What goes through a FIFO is gone once it is read, and here the test is the reader. The kit has
  // no lines to offer, and the verdict below says that the log went unread.
  EXPECT_TRUE(daemon->LogLines().empty());
  const DaemonExit exit = daemon->Stop();
  EXPECT_TRUE(exit.clean) << exit.description;
  EXPECT_TRUE(Holds(exit.description, "unread")) << exit.description;
  // Closed only after Stop: a write to a FIFO without a reader raises SIGPIPE, which could end the
  // daemon before its verdict.
  close(reader);
}

// The fixture's failures, in a run of this binary of their own.
class FixtureFailure : public DaemonTest {};

// The DISABLED_ prefix keeps this out of an ordinary run, where it would fail; the Fixture test
// below runs it by name in another process.
TEST_F(FixtureFailure, DISABLED_FailsAfterTheDaemonLogged) {
  // Makes sure that the log holds the line the outer test looks for before the failure is added.
  ASSERT_TRUE(daemon().WaitForLine("veskservice_main", "Using ApexUpdateListener"));
  ADD_FAILURE() << "a failure of the test";
}

TEST_F(FixtureFailure, DISABLED_LeavesACrashedDaemon) {
  ASSERT_EQ(kill(daemon().pid(), SIGSEGV), 0);
  // No check in this body fails, so the failure of the run has to come from the fixture when it
  // finds the daemon crashed.
  ASSERT_TRUE(daemon().WaitForEnd(std::chrono::seconds(10)));
}

TEST(Fixture, FailsTheTestOfACrashedDaemonAndPrintsTheDaemonsLog) {
  struct Case {
    const char* test;
    std::vector<std::string> output;
  };
  const Case cases[] = {
      {"DISABLED_FailsAfterTheDaemonLogged",
       {"a failure of the test", "the daemon's log of this test:", "run 1 of ",
        "I veskservice_main: Using ApexUpdateListener"}},
      {"DISABLED_LeavesACrashedDaemon",
       {"the daemon ", " before Stop", "the daemon's log of this test:",
        "I veskservice_main: Using ApexUpdateListener"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.test);
    // The pid is written out because popen runs a shell, for which /proc/self would be the shell
    // itself. The filter names a single test, so the child does not run this one again, and 2>&1
    // adds the error output, as popen passes on only the standard output.
    const std::string command = "/proc/" + std::to_string(getpid()) +
                                "/exe --gtest_also_run_disabled_tests --gtest_filter=FixtureFailure." +
                                c.test + " 2>&1";
    std::FILE* run = popen(command.c_str(), "r");
    ASSERT_NE(run, nullptr);
    std::string output;
    char buffer[4096];
    // Reads to the end of the output before pclose, so that the child cannot block on a full pipe
    // while this process waits for it.
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), run)) > 0;) output.append(buffer, n);
    // A run with a failed test exits with a status other than 0; the parts checked below then tell
    // that it failed for the expected reason.
    EXPECT_NE(pclose(run), 0) << output;
    for (const std::string& part : c.output) EXPECT_TRUE(Holds(output, part)) << output;
  }
}

}  // namespace
}  // namespace veskservice::testing
