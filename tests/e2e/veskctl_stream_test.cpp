// veskctl stream and poll against a real daemon: only readings taken after
// their Enable, and a failure when the daemon goes away underneath; and
// flicker-raw to standard output.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "processes.h"
#include "service_wait.h"

namespace vesk::e2e {
namespace {

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The simulated libraries stamp readings on this machine's steady clock.
TEST(VeskctlStream, AfterTheSensorWasOffShowsOnlyReadingsTakenAfterItsEnable) {
  TestDirectory dir;
  Daemon daemon(dir);
  ASSERT_NE(WaitForService(), nullptr) << daemon.Log();
  for (const char* mode : {"als", "range"}) {
    SCOPED_TRACE(mode);
    // Switches the sensor on and, at its end, off again, so that the daemon may hold an old sample
    // when the next client comes.
    const Result first = RunToEnd({VESK_CTL, "stream", mode, "--count", "2"}, dir.path());
    ASSERT_EQ(first.status, 0) << first.err;
    // The daemon's log gives the mode as a number: 1 for als, 3 for range.
    const std::string off = std::string("DisableWork mode ") + (mode[0] == 'a' ? "1" : "3");
    ASSERT_TRUE(daemon.WaitForLog(off)) << daemon.Log();  // the sensor is off
    // Taken once the sensor is known to be off, so a reading left over from the first run has an
    // earlier time than this.
    const int64_t before_ns = SteadyNowNs();
    for (const char* command : {"stream", "poll"}) {
      SCOPED_TRACE(command);
      std::vector<std::string> argv = {VESK_CTL, "--json", command, mode};
      // stream would run on without a count; poll ends after one event and does not accept the
      // option.
      if (command[0] == 's') argv.insert(argv.end(), {"--count", "1"});
      const Result again = RunToEnd(argv, dir.path());
      ASSERT_EQ(again.status, 0) << again.err;
      // With exceptions off, bad JSON gives a discarded value, and the next check fails with the
      // raw output shown.
      const nlohmann::json reading = nlohmann::json::parse(again.out, nullptr, false);
      ASSERT_TRUE(reading.is_object()) << again.out;
      const double taken_ms = reading["time_ms"].get<double>();
      // The integer division rounds the bound down to a whole millisecond: 5,999,999 ns becomes 5
      // ms. It loosens the check by less than 1 ms.
      EXPECT_GE(taken_ms, static_cast<double>(before_ns / 1000000)) << again.out;
    }
  }
}

TEST(VeskctlStream, EndsWithStatusOneWhenTheDaemonDies) {
  TestDirectory dir;
  Daemon daemon(dir);
  ASSERT_NE(WaitForService(), nullptr) << daemon.Log();
  const std::filesystem::path out = dir.path() / "stream.out";
  const std::filesystem::path err = dir.path() / "stream.err";
  Child stream({VESK_CTL, "stream", "range", "--period", "100"}, out, err);
  // A first reading proves that the stream is running; a kill before that would test a failed
  // start instead.
  ASSERT_TRUE(WaitForFileText(out, "range ")) << ReadFile(err);
  // SIGKILL cannot be caught, so the daemon gets no chance to tell its clients.
  daemon.process().Signal(SIGKILL);
  EXPECT_EQ(stream.Wait(), 1);
  EXPECT_NE(ReadFile(err).find("veskctl: the daemon went away while streaming\n"),
            std::string::npos)
      << ReadFile(err);
}

TEST(VeskctlFlickerRaw, ADashWritesTheBufferToStandardOutputAndTheSummaryBeside) {
  TestDirectory dir;
  Daemon daemon(dir);
  ASSERT_NE(WaitForService(), nullptr) << daemon.Log();
  const Result raw = RunToEnd({VESK_CTL, "flicker-raw", "--param", "0", "--out", "-"}, dir.path());
  ASSERT_EQ(raw.status, 0) << raw.err;
  // The exact size also shows that no summary text was mixed into the samples.
  EXPECT_EQ(raw.out.size(), 96000000u);
  EXPECT_EQ(raw.err.rfind("wrote 96000000 bytes to standard output; the read took ", 0), 0u)
      << raw.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "-"));
}

}  // namespace
}  // namespace vesk::e2e
