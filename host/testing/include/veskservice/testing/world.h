// The simulated world of a test's host daemon, driven from the test while
// the daemon runs: the scene's values, readings of its own, failing, invalid
// and slow reads, sensors that fail at the next start, the simulated display,
// and what the daemon did (the calls its sensor libraries received, its
// state as the dump's JSON).
//
// A daemon of the kit has its world: Daemon::world() (or the fixture's
// world()), made by Daemon::Start from DaemonOptions::scene and kept across
// its restarts.
//
//   #include <veskservice/testing/daemon.h>
//   #include <veskservice/testing/world.h>
//   namespace vt = veskservice::testing;
//
//   vt::DaemonOptions options;
//   options.scene = vt::BundledScene("dim_light_fall.jsonl");  // or empty, or a scene file
//   auto daemon = vt::Daemon::Start(options, &error);
//   vt::World& world = daemon->world();
//   ASSERT_TRUE(world.SetLux(3.0f, &error)) << error;               // the light drops now
//   ASSERT_TRUE(world.Inject(vt::AlsReadingAtLux(800), &error)) << error;  // one bright reading
//   ASSERT_TRUE(world.FailReads(vt::Read::kRange, vt::ReadFault::kInvalid, 2, &error));
//   std::vector<vt::LibraryCall> calls = world.Calls(&error);
//   std::optional<nlohmann::json> state = world.State(&error);
//   EXPECT_EQ((*state)["handles"].size(), 1u);
//   ASSERT_TRUE(world.SetCreateFails(vt::Sensor::kRange, true, &error));  // at the next start
//   daemon->Kill(SIGKILL);
//   ASSERT_TRUE(daemon->Restart(&error)) << error;  // Open(RANGE) now gives -19
//
// A World stands alone too, for a daemon the test runs otherwise, or one it
// starts on the World's file (DaemonOptions::scene = world->scene_file()):
//   std::unique_ptr<vt::World> world = vt::World::Create(vt::WorldOptions(), &error);
// Its live controls reach whichever daemon runs in this process's registry;
// what it writes to its file a daemon started on that file reads at its next
// start, as long as the daemon's own world() has not been changed.
//
// The live controls reach the daemon through its control service,
// "veskservice.sim", which a host daemon registers beside "veskservice"
// before its start-up pause: they work from the daemon's start, so that a
// test can set the scene or hold a read before the daemon creates its
// sensors. They find it in this process's registry ($VESK_BINDER_DIR, as the
// kit's Daemon sets it) and fail, saying so, while no daemon runs there.
//
// The world is kept in the scene file: the scene's values, the create
// failures, the range Init result and the display's state are written there
// as they are set (whether a daemon runs or not), so that a daemon started
// again on the same file starts in the same world. Injected readings, read
// faults, holds and the call record belong to the running daemon and end
// with it.
//
// What a held read means for the daemon: a held sampling read (kAls,
// kFlicker, kRange) stalls that mode's samples, and switching the mode off
// waits for it. A held raw capture (kFlickerRaw) holds GetFlickerRawData
// inside the service's lock: a raw capture held past 10 s while another call
// waits for that lock ends the daemon through its lock check ("Check failed:
// lck.owns_lock()", SIGABRT), as on a device. Release it sooner, or expect
// that end.
//
// Not thread-safe: one thread drives a World (as it drives a Daemon). Every
// wait is bounded.
#pragma once

#include <aidl/vesk/sim/ISimControl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veskservice::testing {

// The sensors' library calls that take time.
enum class Read { kAls, kFlicker, kFlickerRaw, kRange };
enum class Sensor { kAls, kFlicker, kRange };
enum class ReadFault {
  kNone,
  kError,    // the library returns an error and leaves the record as it was
             // (the daemon stores the previous sample again)
  kInvalid,  // the library returns a record marked invalid (no samples for raw)
};
inline constexpr int kEveryRead = -1;

// One reading of a mode as a JSON line, in the shape `veskctl stream --json`
// prints and traces hold: {"mode":"als","tag":1,"scale_a":100,"scale_b":16,
// "values":[...]}. Its "timestamp" may be left out: the daemon's library
// stamps it when a read takes it, on the daemon's clock, as a live reading.
// {"mode":"range","valid":false} is a reading the library marks invalid.
struct Reading {
  std::string json;
  // From the injection: the first read of the mode that begins this late or
  // later takes it; the reads before it see the scene.
  std::chrono::milliseconds at{0};
};

// An ALS reading whose dim-light estimate (the light level veskctl shows)
// is `lux`.
Reading AlsReadingAtLux(float lux, std::chrono::milliseconds at = std::chrono::milliseconds(0));

// One call that a sensor library received.
struct LibraryCall {
  uint64_t seq = 0;   // calls before it since the daemon's libraries started
  std::string name;   // "AmbientLightSensor::ReadSingleShot", "hux::RangeSensor::Init", ...
  std::vector<int64_t> args;  // non-pointer arguments, bools as 0/1
  int64_t time_ns = 0;        // the daemon's steady clock when it began
  // "AmbientLightSensor::ReadSingleShot(1, 30)"
  std::string Text() const;
};

struct WorldOptions {
  // The world's starting scene: a key=value scene file, a ".jsonl" trace to
  // replay (the same strings as DaemonOptions::scene), or empty for the
  // simulated sensors' default indoor scene.
  std::string scene;
  // Where the world's scene file is written; empty: a fresh directory,
  // removed with the World.
  std::string directory;
  // A simulated display panel for the daemon, starting off. The daemon then
  // shows it at the backlight's sysfs path in a mount namespace of its own,
  // where the host allows: as root, or in a user namespace. DisplayState
  // says whether it could.
  bool display = false;
};

// The state of the daemon in this process's registry: its dump's JSON
// ("veskctl dump --json"), parsed. Empty (and `*error`) without a running
// daemon or when it stays too busy to answer for a few seconds.
std::optional<nlohmann::json> DaemonState(std::string* error);

class World {
 public:
  // Null (and `*error`) when the base scene cannot be read or the scene file
  // cannot be written.
  static std::unique_ptr<World> Create(const WorldOptions& options, std::string* error);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // For DaemonOptions::scene.
  const std::string& scene_file() const { return scene_file_; }
  // Whether the scene file still says what the base scene says: no setter
  // has changed it and it has no display.
  bool same_as_base() const { return same_as_base_; }

  // The scene. Each setter changes the running daemon's scene at once and
  // the scene file for its next start; false (and `*error`, nothing changed)
  // when the daemon refuses the value. Without a running daemon only the
  // file changes, and the daemon checks it when it starts.
  bool SetLux(float lux, std::string* error);
  bool SetFlickerHz(float hz, std::string* error);  // 0: no flicker
  // One distance per zone, at most 4; none: no zones.
  bool SetDistances(const std::vector<uint32_t>& distances_mm, std::string* error);
  // How long each call of `read` takes.
  bool SetReadTime(Read read, std::chrono::milliseconds time, std::string* error);
  // Any scene-file key (`key=value` lines, as the simulated sensors' scene
  // files hold them).
  bool SetSceneValue(const std::string& key, const std::string& value, std::string* error);
  // At the daemon's next start, Create() of the sensor returns null (the
  // daemon then has no such sensor).
  bool SetCreateFails(Sensor sensor, bool fails, std::string* error);
  // What hux::RangeSensor::Init() returns from now and at the next start
  // (0: ready); the daemon calls it at each enable of the range mode.
  bool SetRangeInitResult(int result, std::string* error);

  // Readings for the running daemon's reads to take, in order per mode.
  bool Inject(const Reading& reading, std::string* error);
  bool Inject(const std::vector<Reading>& readings, std::string* error);
  // The next `count` calls of `read` (kEveryRead: all, until set again)
  // have `fault`; ReadFault::kNone clears it.
  bool FailReads(Read read, ReadFault fault, int count, std::string* error);
  // While held, calls of `read` block until released.
  bool HoldReads(Read read, std::string* error);
  bool ReleaseReads(Read read, std::string* error);
  // Waits until a call of `read` is blocked by a hold (at most 60 s).
  bool WaitForHeldRead(Read read, std::chrono::milliseconds limit, std::string* error);

  // The calls the daemon's sensor libraries received, oldest first (the
  // last 2048 of them); empty (and `*error`) without a running daemon.
  std::vector<LibraryCall> Calls(std::string* error);
  // Calls of `name` since the daemon started; -1 (and `*error`) without one.
  int64_t CountCalls(const std::string& name, std::string* error);
  // Waits until `name` has been called `count` times since the daemon
  // started (at most 60 s).
  bool WaitForCalls(const std::string& name, int64_t count, std::chrono::milliseconds limit,
                    std::string* error);

  // DaemonState: the running daemon's state.
  std::optional<nlohmann::json> State(std::string* error) { return DaemonState(error); }

  // "On" or "Off"; otherwise why the daemon has no simulated display (empty
  // when no daemon runs, with `*error`), so that a test can skip:
  //   const std::string display = world->DisplayState(&error);
  //   if (display != "On" && display != "Off") GTEST_SKIP() << display << error;
  std::string DisplayState(std::string* error);
  // Switches the simulated display, now and for the next start; false (and
  // `*error` saying why) where the daemon has none.
  bool SetDisplay(bool on, std::string* error);

 private:
  using Entries = std::vector<std::pair<std::string, std::string>>;
  World(std::string dir, bool owns_dir, Entries entries, bool same_as_base);
  // The running daemon's control service, or null (and `*error`).
  std::shared_ptr<aidl::vesk::sim::ISimControl> Control(std::string* error);
  // Makes `change` on the running daemon, if one runs; false (and `*error`)
  // when it refuses.
  bool ApplyLive(
      const std::function<ndk::ScopedAStatus(aidl::vesk::sim::ISimControl&, std::vector<int8_t>*)>&
          change,
      std::string* error);
  // Applies the changes to the running daemon, if one runs, then to the file.
  bool ChangeScene(const Entries& changes, const std::vector<std::string>& removed,
                   std::string* error);
  bool WriteSceneFile(const Entries& entries, std::string* error) const;

  const std::string dir_;
  const bool owns_dir_;
  const std::string scene_file_;
  Entries entries_;  // the scene file's keys, in order
  bool same_as_base_;
  std::shared_ptr<aidl::vesk::sim::ISimControl> control_;
};

}  // namespace veskservice::testing
