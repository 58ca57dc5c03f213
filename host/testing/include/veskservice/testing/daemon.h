// A private veskservice daemon for a test: the host daemon with its simulated
// sensors on a registry directory and property file of its own.
//
//   #include <veskservice/testing/daemon.h>
//   namespace vt = veskservice::testing;
//
//   vt::DaemonOptions options;
//   options.scene = vt::BundledScene("dim_light_fall.jsonl");  // or a scene file
//   options.range_sensor = false;                              // Open(RANGE) gives -19
//   std::string error;
//   std::unique_ptr<vt::Daemon> daemon = vt::Daemon::Start(options, &error);
//   ASSERT_NE(daemon, nullptr) << error;
//   std::shared_ptr<IVESKService> service = daemon->service();
//   ... // code under test may also look "veskservice" up itself
//   vt::DaemonExit exit = daemon->Stop();
//   EXPECT_TRUE(exit.clean) << exit.description;
//   EXPECT_TRUE(vt::HasLine(exit.log, "veskservice", "EnableWork mode 1"));
//
// Start blocks until the daemon has registered the service (it pauses 4 s
// after it starts, as on a device) and says on stderr how long that took.
// While the Daemon lives, this process's $VESK_BINDER_DIR names its registry,
// so every lookup of "veskservice" in the process finds it; Stop restores the
// variable. Hence one Daemon at a time per process, started before other
// threads look services up. Callbacks from the daemon need this process's
// binder thread pool (ABinderProcess_startThreadPool). Every wait is bounded.
//
// The daemon is tied to the thread that starts it: it is killed when that
// thread ends (so that a crashed test leaves none behind). Not thread-safe:
// one thread drives a Daemon; the service it hands out is thread-safe.
#pragma once

#include <aidl/android/vesk/IVESKService.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Where the daemon and its scenes are: the installed package defines these
// for what links veskservice::testing; the build tree defines its own.
#ifndef VESKSERVICE_TESTING_DAEMON
#define VESKSERVICE_TESTING_DAEMON "veskservice"
#endif
#ifndef VESKSERVICE_TESTING_SCENES
#define VESKSERVICE_TESTING_SCENES "."
#endif

namespace veskservice::testing {

struct DaemonOptions {
  // The daemon to run; by default the one installed with this kit.
  std::string executable = VESKSERVICE_TESTING_DAEMON;
  // $VESK_SIM_SCENE of the daemon: a key=value scene file or a ".jsonl"
  // trace to replay; empty for the simulated sensors' default indoor scene.
  std::string scene;
  // The two properties that say which sensors the device has:
  // "persist.vendor.camera.vesk_supported" (ALS and flicker) and
  // "persist.vendor.camera.vesk_range_supported" (range).
  bool light_sensors = true;
  bool range_sensor = true;
  // How long Start waits for the registration, and Stop for the daemon's end
  // after SIGTERM before it sends SIGKILL.
  std::chrono::milliseconds start_limit{30000};
  std::chrono::milliseconds stop_limit{5000};
};

// One line of the daemon's stderr. Lines in logcat's threadtime shape
// ("01-03 02:15:33.891  4242  4250 I veskservice: text") are taken apart;
// other lines (a sanitizer's report, say) have priority 0 and only `text`.
struct LogLine {
  std::string text;   // the whole line
  char priority = 0;  // 'V', 'D', 'I', 'W', 'E', 'F', or 0
  std::string tag;
  std::string message;
};

LogLine ParseLogLine(const std::string& text);
// Whether a line of `tag` holds `text` in its message.
bool HasLine(const std::vector<LogLine>& log, const std::string& tag, const std::string& text);

// The path of a scene that comes with the daemon ("dim_light_fall.jsonl",
// "flicker_100hz.jsonl").
inline std::string BundledScene(const std::string& name) {
  return std::string(VESKSERVICE_TESTING_SCENES) + "/" + name;
}

struct DaemonExit {
  // Alive until Stop, then ended by its SIGTERM (or exited with status 0)
  // within stop_limit, and no fatal line or sanitizer report in its log.
  bool clean = false;
  // What happened, e.g. "ended by SIGTERM in 3 ms", "exited with status
  // 134 before Stop", "still running 5001 ms after SIGTERM; ended by SIGKILL".
  std::string description;
  std::vector<LogLine> log;
};

class Daemon {
 public:
  // Starts the daemon and waits until "veskservice" is registered. Null (and
  // `*error` set to what went wrong, with the daemon's log) when it cannot
  // start, exits first or does not register within start_limit; a daemon
  // that did start has then been ended.
  static std::unique_ptr<Daemon> Start(const DaemonOptions& options, std::string* error);
  // Stops the daemon unless Stop did; what it found is lost then.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  const std::shared_ptr<aidl::android::vesk::IVESKService>& service() const { return service_; }
  // From the daemon's start to its registration: 4 s and a little.
  std::chrono::milliseconds registration_wait() const { return registration_wait_; }
  pid_t pid() const { return pid_; }
  const std::string& registry_directory() const { return registry_; }

  // The log so far.
  std::vector<LogLine> LogLines() const;
  // Waits until a line of `tag` holds `text` (at least `count` such lines);
  // false when not within `limit` or the daemon has ended.
  bool WaitForLine(const std::string& tag, const std::string& text, size_t count = 1,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Waits up to `limit` for the daemon to end by itself (a crash, an exit);
  // true when it has. Stop then says how.
  bool WaitForEnd(std::chrono::milliseconds limit) const;

  // Ends the daemon: SIGTERM, then up to stop_limit for it to end, then
  // SIGKILL. Says whether it ended cleanly, with its whole log; removes its
  // directory. Later calls return the same.
  DaemonExit Stop();

 private:
  struct Files;
  Daemon(const DaemonOptions& options, std::unique_ptr<Files> files);
  bool Spawn(std::string* error);
  bool AwaitRegistration(std::string* error);

  const DaemonOptions options_;
  std::unique_ptr<Files> files_;
  std::string registry_;
  std::optional<std::string> outer_registry_;  // $VESK_BINDER_DIR before Start
  pid_t pid_ = -1;
  std::shared_ptr<aidl::android::vesk::IVESKService> service_;
  std::chrono::milliseconds registration_wait_{0};
  std::optional<DaemonExit> exit_;
};

}  // namespace veskservice::testing
