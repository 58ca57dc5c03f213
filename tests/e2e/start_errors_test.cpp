// What a user meets when something is wrong at start: each cause said once,
// in one line that names what to mend, and an end at once where waiting
// cannot help.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "processes.h"

namespace vesk::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A registry directory veskctl cannot use, made in the scratch directory.
struct BadRegistry {
  // The trace label printed with a failure, so the failing case can be told from the others.
  const char* name;
  // Sets the case up under `scratch` and returns the path for $VESK_BINDER_DIR. An empty string
  // means the set-up failed, and the test stops there.
  std::function<std::string(const std::filesystem::path& scratch)> make;
  // A fragment looked for anywhere in the message, so it can stop short of parts that vary, such
  // as a uid.
  const char* says;
};

// A missing one is waited for instead: veskctl_stream_test.
TEST(Veskctl, ARegistryItCannotUseEndsItAtOnceWithOneLine) {
  TestDirectory dir;
  const BadRegistry cases[] = {
      {"a file",
       [](const auto& s) {
         // The temporary stream is destroyed at the end of this statement, so the empty file
         // exists before its path is returned.
         std::ofstream(s / "file") << "";
         return (s / "file").string();
       },
       "is not a directory; remove it or set $VESK_BINDER_DIR"},
      {"group-writable",
       [](const auto& s) {
         std::filesystem::create_directory(s / "shared");
         // The mode is set separately because the umask can narrow the one a new directory gets;
         // the expected message quotes exactly 0770.
         chmod((s / "shared").c_str(), 0770);
         return (s / "shared").string();
       },
       "is writable by others (mode 0770); run chmod 700 "},
      {"another user's",
       [](const auto& s) {
         // As root a directory is given away; otherwise / is root's.
         if (geteuid() != 0) return std::string("/");
         std::filesystem::create_directory(s / "theirs");
         // With mode 0700 the owner is the only thing left to object to.
         chmod((s / "theirs").c_str(), 0700);
         return chown((s / "theirs").c_str(), 65534, 65534) == 0 ? (s / "theirs").string() : "";
       },
       ", not by this user (uid "},
  };
  for (const BadRegistry& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string registry = c.make(dir.path());
    ASSERT_FALSE(registry.empty());
    const auto start = Clock::now();
    // The 30 s wait is far above the 10 s limit below, so a run that waited would fail on time.
    const Result r = RunToEnd({VESK_CTL, "--wait", "30", "poll", "als"}, dir.path(),
                              {"VESK_BINDER_DIR=" + registry});
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));  // not the 30 s wait
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(CountText(r.err, "\n"), 1u) << r.err;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // check.
    EXPECT_EQ(r.err.rfind("veskctl: " + registry + " (from $VESK_BINDER_DIR) ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

TEST(Scene, ATypoStopsTheDaemonAtStartNamingTheKey) {
  TestDirectory dir;
  const std::filesystem::path scene = dir.path() / "room.scene";
  std::ofstream(scene) << "lux=40\nluxx=40\n";
  vt::DaemonOptions options;
  options.scene = scene.string();
  std::string error;
  EXPECT_EQ(vt::Daemon::Start(options, &error), nullptr);
  EXPECT_NE(error.find("exited with status 2 before Stop"), std::string::npos) << error;
  EXPECT_NE(error.find(" E sim_sensors: refusing the scene VESK_SIM_SCENE=" + scene.string() +
                       ": line 2: unknown key 'luxx'; valid keys: lux, "),
            std::string::npos)
      << error;
}

TEST(Registration, ASecondDaemonIsRefusedNamingTheHoldersPidAndTheDirectory) {
  // Held to the end of the test: the refusal must name this pid as a live process.
  const std::unique_ptr<vt::Daemon> first = StartDaemon();
  ASSERT_NE(first, nullptr);
  vt::DaemonOptions options;
  // This daemon is expected never to register, so the test waits for its log line instead.
  options.await_registration = false;
  const std::unique_ptr<vt::Daemon> second = StartDaemon(options);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->WaitForLine("veskservice", "Failed to add veskService", 1, kLimit))
      << second->LogText();
  // Copied only after the failure line has appeared; an earlier copy could lack the lines checked
  // below.
  const std::string log = second->LogText();
  EXPECT_NE(log.find("E binder_ndk: Cannot register veskservice in " + vt::ProcessRegistry() +
                     ": the name is held by pid " + std::to_string(first->pid()) +
                     ", a live process"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("E veskservice: Failed to add veskService with status: -5\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace vesk::e2e
