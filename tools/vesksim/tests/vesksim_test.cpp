// vesksim against a running host daemon: the main commands, as a script
// would run them.
#include <gtest/gtest.h>
#include <veskservice/testing/daemon.h>
#include <veskservice/testing/world.h>

#include <filesystem>

#include "processes.h"

namespace {

namespace vt = veskservice::testing;
using vesk::e2e::Result;
using vesk::e2e::RunToEnd;

// Each test's outputs apart: ctest runs them side by side.
class Scratch {
 public:
  Scratch() {
    std::string dir = std::filesystem::temp_directory_path() / "vesksim-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's in `dir` itself, so `dir` holds the real path
    // afterwards. On failure the path is left empty.
    path_ = mkdtemp(dir.data()) != nullptr ? dir : std::string();
  }
  ~Scratch() {
    // The overload with an error code reports failure through it, so a directory that can't be
    // removed does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Gives each test its own world and its own daemon, so scenes, faults and call counts don't carry
// over from one test to the next. The world comes first because the daemon starts from its scene
// file.
class VesksimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = vt::World::Create(vt::WorldOptions(), &error_);
    ASSERT_NE(world_, nullptr) << error_;
    vt::DaemonOptions options;
    options.scene = world_->scene_file();
    daemon_ = vt::Daemon::Start(options, &error_);
    ASSERT_NE(daemon_, nullptr) << error_;
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a failed assertion in SetUp, so there may be no daemon
    // to stop.
    if (daemon_ == nullptr) return;
    // Also makes every test of this fixture check that the daemon ends cleanly after what was done
    // to it.
    EXPECT_TRUE(daemon_->Stop().clean);
  }
  Result Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {VESKSIM};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunToEnd(argv, scratch_.path());
  }

  std::string error_;
  std::unique_ptr<vt::World> world_;
  // Declared after `world_`, so it is destroyed before it: the daemon goes before the world whose
  // scene file it was given.
  std::unique_ptr<vt::Daemon> daemon_;
  Scratch scratch_;
};

TEST_F(VesksimTest, SetsTheSceneAndPrintsIt) {
  const Result set = Run({"set", "lux=12.5", "distance_mm=700,800"});
  ASSERT_EQ(0, set.status) << set.err;
  const Result scene = Run({"scene"});
  ASSERT_EQ(0, scene.status) << scene.err;
  EXPECT_NE(std::string::npos, scene.out.find("lux=12.5\n")) << scene.out;
  // Only the distances were set: two values make the scene report two zones.
  EXPECT_NE(std::string::npos, scene.out.find("zone_count=2\ndistance_mm=700,800\n")) << scene.out;
  const Result wrong = Run({"set", "lux=bright"});
  // Status 1, not 2: `set` passes its words on unparsed, so it is the daemon that refuses the
  // value.
  EXPECT_EQ(1, wrong.status);
  EXPECT_NE(std::string::npos, wrong.err.find("'lux' takes a number")) << wrong.err;
}

TEST_F(VesksimTest, InjectsFailsHoldsAndCounts) {
  const Result inject = Run({"inject", "--at", "0", R"({"mode":"range","valid":false})"});
  ASSERT_EQ(0, inject.status) << inject.err;
  // "--at" and its "0" are taken out before readings are counted, which leaves one.
  EXPECT_EQ("1 readings injected\n", inject.out);
  const Result bad = Run({"inject", R"({"mode":"torch"})"});
  EXPECT_EQ(1, bad.status);
  // Readings are numbered from 0, so this names the first and only one.
  EXPECT_NE(std::string::npos, bad.err.find("reading 0")) << bad.err;
  EXPECT_EQ(0, Run({"fail", "als", "error", "--count", "3"}).status);
  EXPECT_EQ(0, Run({"hold", "flicker_raw"}).status);
  // A timeout of 0 keeps the test from sitting out the default 10 seconds for a read that won't
  // come.
  const Result waited = Run({"wait-held", "flicker_raw", "--timeout", "0"});
  EXPECT_EQ(1, waited.status);  // nothing reads raw data
  EXPECT_NE(std::string::npos, waited.err.find("no flicker_raw read was held")) << waited.err;
  EXPECT_EQ(0, Run({"release", "flicker_raw"}).status);
  const Result count = Run({"count", "AmbientLightSensor::Create"});
  EXPECT_EQ(0, count.status) << count.err;
  // The fixture's daemon is new for this test, so the one creation is its own.
  EXPECT_EQ("1\n", count.out);
  const Result calls = Run({"calls"});
  EXPECT_EQ(0, calls.status) << calls.err;
  // The five spaces are padding: the number is printed six columns wide, and 0 is the first call.
  EXPECT_NE(std::string::npos, calls.out.find("     0 AmbientLightSensor::Create()\n"))
      << calls.out;
}

TEST_F(VesksimTest, ReadsTheStateAndTheDisplay) {
  const Result state = Run({"state"});
  ASSERT_EQ(0, state.status) << state.err;
  EXPECT_EQ(0u, nlohmann::json::parse(state.out)["handles"].size()) << state.out;
  const Result display = Run({"display"});
  // The command prints its answer on stdout and still returns 1, because the text starts with
  // "none"; the refused switch below reports on stderr instead.
  EXPECT_EQ(1, display.status);
  EXPECT_EQ("none: the scene has no display= line\n", display.out);
  const Result refused = Run({"display", "on"});
  EXPECT_EQ(1, refused.status);
  EXPECT_NE(std::string::npos, refused.err.find("no simulated display")) << refused.err;
}

// Uses no fixture, so no daemon is started: the usage errors must be found without one.
TEST(Vesksim, UsageErrorsAndAMissingDaemonSayWhatToDo) {
  const Scratch dir;
  const std::filesystem::path& scratch = dir.path();
  const Result help = RunToEnd({VESKSIM, "--help"}, scratch);
  EXPECT_EQ(0, help.status);
  EXPECT_NE(std::string::npos, help.out.find("inject [--at MS]")) << help.out;
  // Each must end with status 2. The "torch" case also guards the order of checks: if `fail`
  // looked for the daemon before checking its words, it would end with 1 and another message.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{VESKSIM}, "Usage: vesksim"},
      {{VESKSIM, "blink"}, "unknown command 'blink'"},
      {{VESKSIM, "fail", "torch", "error"}, "'torch' is not a read"},
      {{VESKSIM, "--wait", "soon", "scene"}, "--wait takes"},
  };
  for (const auto& [argv, expected] : cases) {
    const Result r = RunToEnd(argv, scratch);
    EXPECT_EQ(2, r.status) << argv.back();
    EXPECT_NE(std::string::npos, r.err.find(expected)) << r.err;
  }
  vesk::e2e::TestDirectory registry;  // an empty one
  // --wait 0 replaces the default of 5 seconds, so the missing daemon is reported without that
  // delay. The words are valid here, hence status 1 and not 2.
  const Result none = RunToEnd({VESKSIM, "--wait", "0", "scene"}, scratch);
  EXPECT_EQ(1, none.status);
  EXPECT_NE(std::string::npos, none.err.find("no host daemon")) << none.err;
}

}  // namespace
