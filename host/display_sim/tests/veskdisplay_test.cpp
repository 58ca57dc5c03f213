// veskdisplay with the real daemon: the served state file reaches the display
// monitor at the backlight's sysfs path, switched by `veskdisplay on|off`,
// while this process's /sys stays as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "processes.h"

namespace {

using vesk::e2e::Child;
using vesk::e2e::CountText;
using vesk::e2e::ReadFile;
using vesk::e2e::Result;
using vesk::e2e::RunToEnd;
using vesk::e2e::TestDirectory;
using vesk::e2e::WaitForFileText;

constexpr char kBacklightState[] = "/sys/class/backlight/panel0-backlight/state";
// How veskdisplay's line starts when it runs the command without a display; one test wants it
// absent, another wants it first on stderr.
constexpr char kNoDisplay[] = "veskdisplay: no simulated display: ";

// The internal client's work-loop lines: ALS at the 1000 ms the monitor asks.
constexpr char kInternalEnable[] = "sampling/active period 1000/1000, sensor type:0";
// "active_period:" here and "active period " above differ, so neither text can match the other's
// line.
constexpr char kInternalDisable[] = "active_period:1000, sensor type:0";

// Runs `veskdisplay run` around the real daemon in a directory of the test's own. Nothing here
// waits for the mount, so a test must first wait for a log line that proves the daemon is
// watching.
class VeskDisplay : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "serving a display needs root and /dev/fuse";
    }
    served_ = dir_.path() / "display";
    log_ = dir_.path() / "daemon.log";
    display_ = std::make_unique<Child>(
        std::vector<std::string>{VESK_DISPLAY, "run", "--dir", served_, "--", VESK_DAEMON}, log_,
        std::filesystem::path(), std::vector<std::string>{dir_.PropertyEnvironment()});
  }
  // display_ is null when SetUp() skipped or the test has already ended the run itself.
  void TearDown() override {
    // SIGTERM, not the Child's SIGKILL: veskdisplay ends the daemon and unmounts.
    if (display_ != nullptr) {
      display_->Signal(SIGTERM);
      display_->Wait();
    }
  }

  Result Switch(const char* state) {
    return RunToEnd({VESK_DISPLAY, state, "--dir", served_}, dir_.path());
  }
  bool WaitForLog(const std::string& text, size_t count = 1) {
    return WaitForFileText(log_, text, count);
  }

  TestDirectory dir_;
  std::filesystem::path served_;
  std::filesystem::path log_;
  std::unique_ptr<Child> display_;
};

TEST_F(VeskDisplay, SwitchesTheInternalClientOfTheDaemon) {
  // Taken before any switch, so that the comparison further down also holds on a host that has
  // such a backlight.
  const bool host_has_state = std::filesystem::exists(kBacklightState);
  // veskdisplay prints this at the first poll that waits for a change. Switching earlier could
  // come before the daemon watches the file.
  ASSERT_TRUE(WaitForLog("watches the display state now")) << ReadFile(log_);
  EXPECT_EQ("Off\n", Switch("status").out);

  ASSERT_EQ(0, Switch("on").status);
  EXPECT_EQ("On\n", Switch("status").out);
  ASSERT_TRUE(WaitForLog("Enable sensor for display state: On")) << ReadFile(log_);
  ASSERT_TRUE(WaitForLog(kInternalEnable)) << ReadFile(log_);
  ASSERT_EQ(0, Switch("off").status);
  ASSERT_TRUE(WaitForLog("Disable sensor for display state: Off")) << ReadFile(log_);
  ASSERT_TRUE(WaitForLog(kInternalDisable)) << ReadFile(log_);
  ASSERT_EQ(0, Switch("on").status);
  // The first enable line is still in the log, so a count of 1 would be met at once and prove
  // nothing about the second switch.
  ASSERT_TRUE(WaitForLog(kInternalEnable, 2)) << ReadFile(log_);

  const std::string log = ReadFile(log_);
  EXPECT_EQ(0u, CountText(log, "cannot open the display state file")) << log;
  EXPECT_EQ(0u, CountText(log, kNoDisplay)) << log;
  // Only the daemon saw the file at the backlight's path.
  EXPECT_EQ(host_has_state, std::filesystem::exists(kBacklightState));

  // A stopped server answers nothing: the switch gives up after its bound.
  display_->Signal(SIGSTOP);
  // The command's own child blocks on the stopped server until its 5 s alarm ends it; the parent
  // then prints the message and returns 1.
  const Result stopped = Switch("status");
  // The run must continue before it can act on the SIGINT below.
  display_->Signal(SIGCONT);
  EXPECT_EQ(1, stopped.status);
  EXPECT_EQ(1u, CountText(stopped.err, "did not answer within 5 s")) << stopped.err;

  display_->Signal(SIGINT);
  // veskdisplay passes the signal on and returns the daemon's status; a daemon ended by SIGINT
  // gives 128 + 2 = 130.
  EXPECT_EQ(128 + SIGINT, display_->Wait());
  display_.reset();
  EXPECT_FALSE(std::filesystem::exists(served_ / "state")) << "still mounted";
  // With no server left, `on` must fail too: it opens the file without O_CREAT, so it cannot leave
  // a plain file behind.
  for (const char* command : {"on", "status"}) {
    const Result late = Switch(command);
    EXPECT_EQ(1, late.status) << command;
    EXPECT_EQ("", late.out) << command;
    EXPECT_EQ(1u, CountText(late.err, "\n")) << late.err;
  }
}

TEST(VeskDisplayCommandLine, AnswersHelpAndVersionAndRefusesWhatItDoesNotKnow) {
  TestDirectory dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // what stdout starts with
    std::string err;  // the one line on stderr, if any
  };
  // The refused cases fail in Parse(), before anything is mounted or run, so they need no root. In
  // the last one the arguments end after "x", which leaves no program.
  const Case cases[] = {
      {{"--help"}, 0, "Usage: veskdisplay run", ""},
      {{"--version"}, 0, "veskdisplay 0.", ""},
      {{"stat"}, 2, "", "veskdisplay: unknown command 'stat' (see veskdisplay --help)\n"},
      {{"on", "--dri", "x"},
       2,
       "",
       "veskdisplay: unknown option '--dri' (see veskdisplay --help)\n"},
      {{"run", "--dir", "x"},
       2,
       "",
       "veskdisplay: run needs a command after -- (see veskdisplay --help)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {VESK_DISPLAY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Result result = RunToEnd(argv, dir.path());
    EXPECT_EQ(c.status, result.status) << c.args[0];
    // Searching backwards from position 0 tests for a prefix, so an empty `out` accepts whatever
    // stdout holds.
    EXPECT_EQ(0u, result.out.rfind(c.out, 0)) << result.out;
    EXPECT_EQ(c.err, result.err);
  }
}

// Without root the command still runs, after one line that says why.
TEST(VeskDisplayRefusal, RunsTheCommandWithoutADisplayAfterOneLine) {
  // Only root can switch to user 65534, which is how the test gets a run without root.
  if (geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs root and setpriv to run as another user";
  }
  TestDirectory dir;
  const Result result =
      RunToEnd({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                VESK_DISPLAY, "run", "--", "/bin/sh", "-c", "echo ran; exit 3"},
               dir.path());
  // Without root, veskdisplay replaces itself with the command and does not fork, so the shell's 3
  // is the exit status seen here.
  EXPECT_EQ(3, result.status);
  EXPECT_EQ("ran\n", result.out);
  EXPECT_EQ(0u, result.err.find(kNoDisplay)) << result.err;
  EXPECT_EQ(1u, CountText(result.err, "\n")) << result.err;
}

}  // namespace
