/*
 * Runs a test's daemons one at a time: each is ended through StopDaemon, which judges its end and
 * gathers its log in logs_, and TearDown prints that log only if the test failed.
 */
#include <veskservice/testing/fixture.h>

#include <cstdio>
#include <utility>

namespace veskservice::testing {

DaemonTest::DaemonTest(std::optional<DaemonOptions> options) : options_(std::move(options)) {}

DaemonTest::~DaemonTest() = default;

void DaemonTest::SetUp() {
  StartThreadPool();
  if (options_) StartDaemon(*options_);
}

void DaemonTest::TearDown() {
  // An unclean end found here is itself a test failure, so HasFailure must be asked afterwards.
  StopDaemon();
  if (HasFailure() && !logs_.empty()) {
    std::fprintf(stdout, "veskservice::testing: the daemon's log of this test:\n%s", logs_.c_str());
    if (logs_.back() != '\n') std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

void DaemonTest::StartDaemon(const DaemonOptions& options) {
  StopDaemon();
  std::string error;
  daemon_ = Daemon::Start(options, &error);
  ASSERT_NE(daemon_, nullptr) << error;
}

void DaemonTest::RestartDaemon() {
  ASSERT_NE(daemon_, nullptr) << "no daemon was started";
  std::string error;
  ASSERT_TRUE(daemon_->Restart(&error)) << error;
}

void DaemonTest::StopDaemon() {
  if (daemon_ == nullptr) return;
  // Read before Stop, which ends the run; a daemon that crashed by itself still counts as left
  // running.
  const bool left_running = !daemon_->stopped();
  const DaemonExit exit = daemon_->Stop();
  if (left_running) {
    // Non-fatal, so the log is still kept and the daemon released.
    EXPECT_TRUE(exit.clean) << "the daemon " << exit.description;
  }
  logs_ += daemon_->FullLog();
  daemon_.reset();
}

}  // namespace veskservice::testing
