// A private veskservice daemon for a test: the host daemon with its simulated
// sensors on this process's registry and a property file of its own, which
// the test can kill, pause and start again in place.
//
//   #include <veskservice/testing/daemon.h>
//   namespace vt = veskservice::testing;
//
//   vt::StartThreadPool();                                     // once, before other threads
//   vt::DaemonOptions options;
//   options.scene = vt::BundledScene("dim_light_fall.jsonl");  // or a scene file
//   options.range_sensor = false;                              // Open(RANGE) gives -19
//   std::string error;
//   std::unique_ptr<vt::Daemon> daemon = vt::Daemon::Start(options, &error);
//   ASSERT_NE(daemon, nullptr) << error;
//   std::shared_ptr<IVESKService> service = daemon->service();
//   ... // code under test may also look "veskservice" up itself
//   daemon->world().SetLux(3.0f, &error);      // the light drops (<veskservice/testing/world.h>)
//   daemon->Kill(SIGKILL);                     // the client sees the death
//   ASSERT_TRUE(daemon->Restart(&error)) << error;  // same registry, properties, world
//   vt::DaemonExit exit = daemon->Stop();
//   EXPECT_TRUE(exit.clean) << exit.description;
//   EXPECT_TRUE(vt::HasLine(exit.log, "veskservice", "EnableWork mode 1"));
//
// Start blocks until the daemon has registered the service and says on stderr
// how long that took. The kit's daemon (FastDaemon()) is the daemon's own
// start-up without the device's 4 s pause, so a test pays only the real
// start-up time (the registration comes some milliseconds after the start);
// a test that wants the pause runs ShippedDaemon().
//
// Every daemon registers in the process's one registry (ProcessRegistry(),
// <veskservice/testing/process_registry.h>), so every lookup of "veskservice"
// in the process finds the running one. One daemon at a time registers
// there; tests run side by side as separate processes (ctest -j). Callbacks
// from the daemon need this process's binder thread pool: StartThreadPool()
// makes the registry first, then starts it. Every wait is bounded.
//
// The daemon is tied to the thread that starts or restarts it: it is killed
// when that thread ends (so that a crashed test leaves none behind). Not
// thread-safe: one thread drives a Daemon; the service it hands out is
// thread-safe.
//
// A client that links to the service's death (AIBinder_linkToDeath) is told
// of a Kill only while this process's binder thread pool runs
// (StartThreadPool()): the host binder notices a closed connection on its pool
// threads, and without them only at the client's next call.
#pragma once

#include <aidl/android/vesk/IVESKService.h>
#include <sys/types.h>
#include <veskservice/testing/log_line.h>
#include <veskservice/testing/process_registry.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Where the daemons and their scenes are: the installed package defines these
// for what links veskservice::testing; the build tree defines its own.
#ifndef VESKSERVICE_TESTING_DAEMON
#define VESKSERVICE_TESTING_DAEMON "veskservice"
#endif
#ifndef VESKSERVICE_TESTING_FAST_DAEMON
#define VESKSERVICE_TESTING_FAST_DAEMON "veskservice_fast"
#endif
#ifndef VESKSERVICE_TESTING_SCENES
#define VESKSERVICE_TESTING_SCENES "."
#endif

namespace veskservice::testing {

class World;

// The daemon as a device runs it: it pauses 4 s before it registers.
inline std::string ShippedDaemon() { return VESKSERVICE_TESTING_DAEMON; }
// The kit's entry of the same daemon: the same steps, without the pause.
inline std::string FastDaemon() { return VESKSERVICE_TESTING_FAST_DAEMON; }

// The path of a scene that comes with the daemon ("dim_light_fall.jsonl",
// "flicker_100hz.jsonl").
inline std::string BundledScene(const std::string& name) {
  return std::string(VESKSERVICE_TESTING_SCENES) + "/" + name;
}

struct DaemonOptions {
  // The daemon to run: the kit's, without the start-up pause, unless a test
  // sets ShippedDaemon() (or a program of its own that runs one).
  std::string executable = FastDaemon();
  // Given to it after its name.
  std::vector<std::string> arguments;
  // "NAME=value" entries added to its environment.
  std::vector<std::string> environment;
  // Where the daemon's world (Daemon::world()) starts: a key=value scene
  // file or a ".jsonl" trace to replay; empty for the simulated sensors'
  // default indoor scene. The daemon reads this file itself ($VESK_SIM_SCENE)
  // until the world is changed, and the world's file from then on, so that a
  // restart starts in the world as the test left it.
  std::string scene;
  // A simulated display panel, starting off (WorldOptions::display).
  bool display = false;
  // The two properties that say which sensors the device has:
  // "persist.vendor.camera.vesk_supported" (ALS and flicker) and
  // "persist.vendor.camera.vesk_range_supported" (range).
  bool light_sensors = true;
  bool range_sensor = true;
  // The property file's whole text instead of the two lines above (empty:
  // every property has its default).
  std::optional<std::string> properties;
  // Where the daemon's stdout and stderr go instead of the kit's own file: a
  // file (appended to; the kit still reads each run's lines from it) or a
  // FIFO, which must have a reader (the kit then reads nothing: LogLines is
  // empty and only the exit status judges an end).
  std::string log_file;
  // False: Start returns once the daemon runs, without waiting for its
  // registration, e.g. for a second daemon on the registry, which is refused
  // the name while the first holds it.
  bool await_registration = true;
  // How long Start waits for the registration, and Stop and Kill for the
  // daemon's end before they send SIGKILL.
  std::chrono::milliseconds start_limit{30000};
  std::chrono::milliseconds stop_limit{5000};
};

struct DaemonExit {
  // Ended as asked, within stop_limit: by the signal that Stop (SIGTERM) or
  // Kill sent, or with exit status 0 after SIGTERM; and no fatal line or
  // sanitizer report in its log.
  bool clean = false;
  // What happened, e.g. "ended by SIGTERM in 3 ms", "exited with status 3 in
  // 4 ms", "exited with status 134 before Stop", "still running 5001 ms after
  // SIGTERM; ended by SIGKILL", followed by "; its log holds: " and the first
  // fatal line or report.
  std::string description;
  // The lines of the run that ended.
  std::vector<LogLine> log;
};

class Daemon {
 public:
  // Makes the daemon's world from options.scene, starts the daemon and waits
  // until "veskservice" is registered. Null (and `*error` set to what went
  // wrong, with the daemon's log) when the scene cannot be read, the daemon
  // cannot start, exits first or does not register within start_limit, or
  // another Daemon of this process runs that waits for its registration; a
  // daemon that did start has then been ended.
  static std::unique_ptr<Daemon> Start(const DaemonOptions& options, std::string* error);
  // Stops the daemon unless Stop did; what it found is lost then.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The service of the running daemon; null after Kill (until Restart) and
  // Stop, and when it was started without awaiting its registration.
  const std::shared_ptr<aidl::android::vesk::IVESKService>& service() const { return service_; }
  // From the run's start to its registration.
  std::chrono::milliseconds registration_wait() const { return registration_wait_; }
  // The running daemon's process; -1 once Kill or Stop has ended it.
  pid_t pid() const { return pid_; }
  const std::string& registry_directory() const { return ProcessRegistry(); }
  // The daemon's simulated world (<veskservice/testing/world.h>): live
  // changes reach the running daemon, and what the world keeps (the scene's
  // values, create failures, the range Init result, the display) the next
  // run starts with. It lives as long as the Daemon.
  World& world() const { return *world_; }
  // Whether Kill or Stop has ended the last run. A daemon that ended by
  // itself is not stopped until one of them collects it and says how.
  bool stopped() const { return !process_; }
  bool paused() const { return paused_; }

  // The lines of the current (or last) run so far, parsed and as written.
  std::vector<LogLine> LogLines() const;
  std::string LogText() const;
  // Every run's log, each after a line that names it: for a failed test.
  std::string FullLog() const;
  // Waits until lines of `tag` in this run hold `text` (at least `count`
  // such lines); false when not within `limit` or the daemon has ended.
  bool WaitForLine(const std::string& tag, const std::string& text, size_t count = 1,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Waits up to `limit` for the daemon to end by itself (a crash, an exit);
  // true when it has. Stop or Kill then says how.
  bool WaitForEnd(std::chrono::milliseconds limit) const;

  // Ends this run with `signal` (SIGKILL, SIGTERM, SIGINT, SIGABRT ...; a
  // paused daemon is resumed first unless it is SIGKILL), waits up to
  // stop_limit, then sends SIGKILL. Keeps the registry, property file and
  // world for Restart. Refuses SIGSTOP and SIGCONT (Pause, Resume). What a
  // daemon that already ended says is "... before Kill".
  DaemonExit Kill(int signal);
  // SIGSTOP, returning once every thread of the daemon has stopped; false
  // when it is not running. Its clients' calls wait meanwhile, as for a
  // daemon the system has frozen.
  bool Pause();
  // SIGCONT.
  bool Resume();
  // Starts the daemon again after Kill (or its own end, which this
  // collects first), on the same registry, property file and world, and
  // waits for its registration as Start does. False (and `*error`) when it
  // runs or cannot start again.
  bool Restart(std::string* error);

  // Ends the daemon: a paused one is resumed, then SIGTERM, then up to
  // stop_limit for it to end, then SIGKILL. Says whether it ended cleanly,
  // with its log; removes its files. After Kill, says what Kill found. Later
  // calls return the same.
  DaemonExit Stop();

 private:
  struct Run;
  struct Files;
  Daemon(const DaemonOptions& options, std::unique_ptr<Files> files,
         std::unique_ptr<World> world);
  bool Launch(std::string* error);
  bool AwaitRegistration(std::string* error);
  DaemonExit EndRun(int signal, const char* caller);

  const DaemonOptions options_;
  std::unique_ptr<Files> files_;
  const std::unique_ptr<World> world_;
  std::unique_ptr<Run> process_;  // the current run, until Kill or Stop collects it
  int runs_ = 0;
  pid_t pid_ = -1;
  bool paused_ = false;
  std::shared_ptr<aidl::android::vesk::IVESKService> service_;
  std::chrono::milliseconds registration_wait_{0};
  std::optional<DaemonExit> last_exit_;   // of the last collected run
  std::optional<DaemonExit> final_exit_;  // once Stop has run
  std::string final_log_;                 // FullLog() once the files are gone
};

}  // namespace veskservice::testing
