/*
 * Runs the daemon under test as a child process, with its own property file, log and simulated
 * world, and judges how each run ends. Start prepares the files and calls Launch, which spawns a
 * run and normally waits until its service appears in this process's registry; Restart launches
 * again over the same files. Kill, Restart and Stop all end a run through EndRun, which collects
 * the status and reads the log for reports. Stop is final: it keeps the full log and the result in
 * memory, then drops the files, so methods that need files_ check final_exit_ first.
 */
#include <android-base/unique_fd.h>
#include <android/binder_manager.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <veskservice/testing/daemon.h>
#include <veskservice/testing/world.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "child_process.h"

extern char** environ;

namespace veskservice::testing {
namespace {

using aidl::android::vesk::IVESKService;
using android::base::unique_fd;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kServiceName[] = "veskservice";
constexpr char kRegistryEnv[] = "VESK_BINDER_DIR";
constexpr char kPropertyEnv[] = "VESK_PROPERTY_FILE";
constexpr char kSceneEnv[] = "VESK_SIM_SCENE";
constexpr char kPrefix[] = "veskservice::testing: ";
constexpr milliseconds kKillLimit{5000};
constexpr size_t kLogTail = 40;
// Lines that make a run unclean however it ended.
constexpr const char* kReports[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                    "WARNING: ThreadSanitizer", "runtime error:"};

// Runs of this process's Daemons that wait for their registration and have
// not been collected: the registry has one "veskservice" at a time.
std::atomic<int> g_registering_runs{0};

// Never negative, which poll would take as an endless wait.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

long long Ms(Clock::duration duration) {
  return static_cast<long long>(std::chrono::duration_cast<milliseconds>(duration).count());
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The file's text from `offset` on.
std::string ReadFrom(const std::filesystem::path& path, std::streamoff offset) {
  std::ifstream file(path);
  file.seekg(offset);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<LogLine> ParseLines(const std::string& text) {
  std::vector<LogLine> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(ParseLogLine(line));
  return lines;
}

// This process's environment without the stand-ins' variables, then ours.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& ours) {
  // Inherited values are dropped rather than followed by a second entry, since a name that occurs
  // twice has no well-defined value. The "=" in the comparison keeps longer names that merely
  // begin alike, such as VESK_SIM_SCENE_X.
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (StartsWith(text, std::string(kRegistryEnv) + "=") ||
        StartsWith(text, std::string(kPropertyEnv) + "=") ||
        StartsWith(text, std::string(kSceneEnv) + "=")) {
      continue;
    }
    env.push_back(text);
  }
  env.insert(env.end(), ours.begin(), ours.end());
  return env;
}

// The last lines of the log, for an error.
std::string Tail(const std::vector<LogLine>& log) {
  std::string text = "; its log";
  if (log.empty()) return text + " is empty";
  text += log.size() > kLogTail ? " ends:\n" : ":\n";
  // With 100 lines, i runs from 60 to 99; with 40 or fewer it starts at 0 and the whole log is
  // shown.
  for (size_t i = log.size() > kLogTail ? log.size() - kLogTail : 0; i < log.size(); ++i) {
    text += log[i].text + "\n";
  }
  return text;
}

// The first fatal line or sanitizer report, if any.
const LogLine* FirstReport(const std::vector<LogLine>& log) {
  // The pointer returned leads into `log` and is valid only as long as that vector is unchanged.
  for (const LogLine& line : log) {
    if (line.priority == 'F') return &line;
    for (const char* text : kReports) {
      if (line.text.find(text) != std::string::npos) return &line;
    }
  }
  return nullptr;
}

// Whether `status` is the end that `signal` asks for: that signal, or for
// the two that ask a process to end, exit status 0.
bool EndedAsAsked(int status, int signal) {
  // After SIGTERM, both death by SIGTERM and exit status 0 count, but exit status 3 does not.
  // After SIGKILL only death by SIGKILL counts.
  if (WIFSIGNALED(status)) return WTERMSIG(status) == signal;
  return (signal == SIGTERM || signal == SIGINT) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Needs a non-blocking descriptor: the loop ends when read finds the queue empty. Events left
// unread would make the next poll return at once, and its caller would spin.
void DrainInotify(int fd) {
  char events[4096];
  while (read(fd, events, sizeof(events)) > 0) {
  }
}

}  // namespace

// The daemon's directory (property file, log), removed with it.
struct Daemon::Files {
  std::filesystem::path dir;
  std::filesystem::path properties;
  std::filesystem::path log;  // the kit's or the test's
  bool log_readable = true;   // false for a FIFO
  bool own_log = true;
  std::streamoff log_start = 0;  // of the current or last run

  ~Files() {
    // Empty while no directory has been made, and also when EndRun cleared it to keep the files of
    // a daemon that would not end.
    if (dir.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// One run of the daemon, from its spawn until Kill or Stop collects it.
struct Daemon::Run {
  std::unique_ptr<ChildProcess> child;
  Clock::time_point started;
  bool registering = false;  // counted in g_registering_runs

  ~Run() {
    // Only a run that took the slot gives it back, so a Launch refused because of another daemon
    // does not free that daemon's slot.
    if (registering) --g_registering_runs;
  }
};

Daemon::Daemon(const DaemonOptions& options, std::unique_ptr<Files> files,
               std::unique_ptr<World> world)
    : options_(options), files_(std::move(files)), world_(std::move(world)) {}

// A daemon not stopped explicitly is stopped here; as nobody receives the result, an unclean end
// is at least printed.
Daemon::~Daemon() {
  if (final_exit_) return;
  const DaemonExit exit = Stop();
  if (!exit.clean) std::fprintf(stderr, "%sthe daemon %s\n", kPrefix, exit.description.c_str());
}

std::unique_ptr<Daemon> Daemon::Start(const DaemonOptions& options, std::string* error) {
  if (ProcessRegistry().empty()) {
    *error = "this process has no registry directory (see the lines above on stderr)";
    return nullptr;
  }
  WorldOptions world_options;
  world_options.scene = options.scene;
  world_options.display = options.display;
  std::unique_ptr<World> world = World::Create(world_options, error);
  if (world == nullptr) return nullptr;
  // From here on an early return removes whatever was made, through the destructor of Files.
  auto files = std::make_unique<Files>();
  const std::string parent = std::filesystem::path(ProcessRegistry()).parent_path().string();
  // mkdtemp replaces the six X in place, so `dir` holds the real name afterwards. The directory
  // lies beside the registry, not in it, where it would look like an entry.
  std::string dir = parent + "/daemon-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    *error = "cannot make a directory " + dir + ": " + std::strerror(errno);
    return nullptr;
  }
  files->dir = dir;
  files->properties = files->dir / "vesk.prop";
  // Text given by the test replaces both lines, and light_sensors and range_sensor then have no
  // effect here. Otherwise light sensors without a range sensor give "true" on the first line and
  // "false" on the second.
  const std::string properties =
      options.properties ? *options.properties
                         : std::string("persist.vendor.camera.vesk_supported=") +
                               (options.light_sensors ? "true" : "false") +
                               "\npersist.vendor.camera.vesk_range_supported=" +
                               (options.range_sensor ? "true" : "false") + "\n";
  if (!(std::ofstream(files->properties) << properties)) {
    *error = "cannot write the daemon's property file " + files->properties.string();
    return nullptr;
  }
  files->own_log = options.log_file.empty();
  files->log = files->own_log ? files->dir / "daemon.log" : std::filesystem::path(options.log_file);
  struct stat log_stat {};
  // A log that does not exist yet counts as readable, since Launch creates it as a regular file.
  // Reading a FIFO here would take lines away from its real reader.
  files->log_readable = stat(files->log.c_str(), &log_stat) != 0 || !S_ISFIFO(log_stat.st_mode);
  std::unique_ptr<Daemon> daemon(new Daemon(options, std::move(files), std::move(world)));
  if (!daemon->Launch(error)) {
    // Launch may fail after the spawn, with the daemon running. Stop ends it and yields the log
    // for the message; if nothing was spawned, it reports "never ran".
    const DaemonExit exit = daemon->Stop();
    *error += "; then the daemon " + exit.description + Tail(exit.log);
    return nullptr;
  }
  return daemon;
}

bool Daemon::Restart(std::string* error) {
  if (final_exit_) {
    *error = "the daemon was stopped for good (Stop); start a new one";
    return false;
  }
  if (process_ && !WaitForEnd(milliseconds(0))) {
    *error = "the daemon still runs (pid " + std::to_string(pid_) + "): end it with Kill first";
    return false;
  }
  // One that ended by itself is collected, so that its end is not lost.
  if (process_) EndRun(SIGKILL, "Restart");
  if (!Launch(error)) {
    const DaemonExit exit = EndRun(SIGTERM, "Restart");
    *error += "; then the daemon " + exit.description + Tail(exit.log);
    return false;
  }
  return true;
}

// Spawns the next run and, unless asked not to, waits for its registration.
bool Daemon::Launch(std::string* error) {
  auto run = std::make_unique<Run>();
  if (options_.await_registration) {
    // The count is raised and tested in one atomic step, so of two threads launching at once only
    // one sees 0. The other takes its increment back.
    if (g_registering_runs.fetch_add(1) != 0) {
      --g_registering_runs;
      *error = "another veskservice::testing::Daemon of this process is running: stop it first";
      return false;
    }
    run->registering = true;
  }
  // O_NONBLOCK makes opening a FIFO without a reader fail with ENXIO instead of hanging. O_APPEND
  // lets the runs of one Daemon follow each other in the same log.
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK;
  unique_fd output(open(files_->log.c_str(), flags, 0600));
  if (!output.ok()) {
    *error = "cannot open the daemon's log " + files_->log.string() + ": " +
             (errno == ENXIO ? "a FIFO without a reader" : std::strerror(errno));
    return false;
  }
  // A full pipe holds the daemon's writes as a full stderr would.
  fcntl(output.get(), F_SETFL, O_WRONLY | O_APPEND);
  ++runs_;
  if (files_->own_log) {
    const std::string header = std::string("--- ") + kPrefix + "run " + std::to_string(runs_) +
                               " of " + options_.executable + "\n";
    if (write(output.get(), header.data(), header.size()) < 0) {
      *error = "cannot write the daemon's log " + files_->log.string();
      return false;
    }
  }
  // Taken after the header is written, so LogText begins with the daemon's own first line, while
  // FullLog still shows the headers that separate the runs.
  files_->log_start = files_->log_readable ? lseek(output.get(), 0, SEEK_END) : 0;

  std::vector<std::string> ours = {std::string(kRegistryEnv) + "=" + ProcessRegistry(),
                                   std::string(kPropertyEnv) + "=" + files_->properties.string()};
  // While the world says what the base scene says, the daemon reads the
  // test's own file, and what it says of a bad line names that file.
  const std::string scene = world_->same_as_base() ? options_.scene : world_->scene_file();
  if (!scene.empty()) {
    std::error_code ignored;
    ours.push_back(std::string(kSceneEnv) + "=" +
                   std::filesystem::absolute(scene, ignored).string());
  }
  ours.insert(ours.end(), options_.environment.begin(), options_.environment.end());
  std::vector<std::string> argv = {options_.executable};
  argv.insert(argv.end(), options_.arguments.begin(), options_.arguments.end());
  // Taken before the fork, so that the start limit and the reported registration time include the
  // spawn itself.
  run->started = Clock::now();
  run->child = ChildProcess::Spawn(argv, ChildEnvironment(ours), output.get(), error);
  if (!run->child) {
    *error = "cannot run the daemon: " + *error;
    return false;
  }
  pid_ = run->child->pid();
  paused_ = false;
  registration_wait_ = milliseconds(0);
  // AwaitRegistration reads process_, so the run is handed over first. If the wait fails the run
  // stays there, and the caller ends it with EndRun.
  process_ = std::move(run);
  return !options_.await_registration || AwaitRegistration(error);
}

bool Daemon::AwaitRegistration(std::string* error) {
  const auto deadline = process_->started + options_.start_limit;
  // The watch is set before the first lookup. An entry that appears between a lookup and the poll
  // is then already queued and wakes it; set later, the watch could miss it and the wait would
  // last until the deadline.
  unique_fd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch.ok() ||
      inotify_add_watch(watch.get(), ProcessRegistry().c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    *error = "cannot watch the registry " + ProcessRegistry() + ": " + std::strerror(errno);
    return false;
  }
  for (;;) {
    ndk::SpAIBinder binder(AServiceManager_checkService(kServiceName));
    // An entry whose process is dead is not accepted, and the wait goes on for a live one.
    if (binder.get() != nullptr && AIBinder_isAlive(binder.get())) {
      service_ = IVESKService::fromBinder(binder);
      if (service_ == nullptr) {
        *error = std::string("\"") + kServiceName + "\" is registered but is no IVESKService";
        return false;
      }
      registration_wait_ =
          std::chrono::duration_cast<milliseconds>(Clock::now() - process_->started);
      std::fprintf(stderr, "%sthe daemon (pid %d) registered \"%s\" %lld ms after its start\n",
                   kPrefix, static_cast<int>(pid_), kServiceName,
                   static_cast<long long>(registration_wait_.count()));
      return true;
    }
    // The pidfd is polled too, so a daemon that crashes during its start is reported at once, not
    // after start_limit. After an interrupted poll both revents are still 0, and the loop looks
    // again.
    pollfd fds[2] = {{watch.get(), POLLIN, 0}, {process_->child->end_fd(), POLLIN, 0}};
    const int ready = poll(fds, 2, RemainingMs(deadline));
    if (ready < 0 && errno != EINTR) {
      *error = std::string("cannot wait for the registration: ") + std::strerror(errno);
      return false;
    }
    if (fds[1].revents != 0) {
      *error = "the daemon ended before it registered \"" + std::string(kServiceName) + "\"";
      return false;
    }
    if (ready == 0) {
      *error = "the daemon did not register \"" + std::string(kServiceName) + "\" within " +
               std::to_string(options_.start_limit.count()) + " ms";
      return false;
    }
    DrainInotify(watch.get());
  }
}

bool Daemon::WaitForEnd(milliseconds limit) const {
  return !process_ || process_->child->WaitForEnd(limit);
}

std::string Daemon::LogText() const {
  // After Stop, files_ is null, so final_exit_ must be tested first.
  if (final_exit_ || !files_->log_readable) return "";
  return ReadFrom(files_->log, files_->log_start);
}

std::vector<LogLine> Daemon::LogLines() const { return ParseLines(LogText()); }

std::string Daemon::FullLog() const {
  if (final_exit_) return final_log_;
  if (!files_->log_readable) return "";
  // A log of the test's own holds what was there before the first run too.
  return ReadFrom(files_->log, 0);
}

// Counts the matching lines of the current run only, so one logged before a Restart does not
// satisfy it. A count of 0 holds at once, unless the daemon was stopped for good.
bool Daemon::WaitForLine(const std::string& tag, const std::string& text, size_t count,
                         milliseconds limit) const {
  if (final_exit_) return false;
  const auto deadline = Clock::now() + limit;
  unique_fd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  // Watched before the first count, for the same reason as the registry: a line written between
  // count and poll still wakes the poll.
  if (watch.ok()) inotify_add_watch(watch.get(), files_->log.c_str(), IN_MODIFY);
  for (;;) {
    if (CountLines(LogLines(), tag, text) >= count) return true;
    if (!process_ || !watch.ok() || !files_->log_readable || WaitForEnd(milliseconds(0))) {
      return false;
    }
    // The daemon's end wakes this as well; the lines are then counted once more before the loop
    // gives up.
    pollfd fds[2] = {{watch.get(), POLLIN, 0}, {process_->child->end_fd(), POLLIN, 0}};
    const int ready = poll(fds, 2, RemainingMs(deadline));
    if (ready == 0 || (ready < 0 && errno != EINTR)) return false;
    DrainInotify(watch.get());
  }
}

bool Daemon::Pause() {
  if (!process_ || WaitForEnd(milliseconds(0))) return false;
  // Once this succeeds every thread stands still, so a test can rely on nothing moving until
  // Resume.
  if (!process_->child->Signal(SIGSTOP) || !process_->child->WaitUntilStopped()) return false;
  paused_ = true;
  return true;
}

bool Daemon::Resume() {
  if (!process_ || !process_->child->Signal(SIGCONT)) return false;
  paused_ = false;
  return true;
}

DaemonExit Daemon::Kill(int signal) {
  // SIGSTOP or SIGCONT would not end the daemon, so EndRun would wait out stop_limit and then use
  // SIGKILL. The refusal leaves the run and the last result untouched.
  if (signal == SIGSTOP || signal == SIGCONT || signal <= 0) {
    DaemonExit refused;
    refused.description =
        "Kill takes a signal that ends the daemon, not " + SignalName(signal) +
        " (Pause and Resume stop and continue it)";
    return refused;
  }
  return EndRun(signal, "Kill");
}

// Ends the current run with `signal`, escalating to SIGKILL after
// stop_limit, and judges how it ended.
DaemonExit Daemon::EndRun(int signal, const char* caller) {
  if (!process_) {
    // Without a run the previous result is repeated, so Stop after Kill reports how Kill's run
    // ended.
    if (last_exit_) return *last_exit_;
    DaemonExit never;
    never.description = "never ran";
    return never;
  }
  DaemonExit exit;
  // The proxy belongs to the run being ended and must not be handed out for a later one.
  service_.reset();
  ChildProcess& child = *process_->child;
  // Checked before any signal is sent, to tell an end of the daemon's own from one asked for here.
  // The former is never clean: even exit status 0 becomes "exited with status 0 before Stop" with
  // clean false.
  const bool before = child.WaitForEnd(milliseconds(0));
  const auto sent = Clock::now();
  bool killed = false;
  bool gone = before;
  if (!before) {
    // A stopped process takes no signal but SIGKILL until it continues.
    if (paused_ && signal != SIGKILL) child.Signal(SIGCONT);
    child.Signal(signal);
    gone = child.WaitForEnd(options_.stop_limit);
    // SIGKILL is not sent a second time here, as nothing stronger is left.
    if (!gone && signal != SIGKILL) {
      child.Signal(SIGKILL);
      killed = true;
      gone = child.WaitForEnd(kKillLimit);
    }
  }
  const std::string after =
      std::to_string(Ms(Clock::now() - sent)) + " ms after " + SignalName(signal);
  const std::optional<int> status = gone ? child.Reap() : std::nullopt;
  bool asked = false;
  if (!gone) {
    exit.description = "still running " + after + (killed ? " and SIGKILL" : "");
  } else if (!status) {
    exit.description = std::string("ended, but its status is lost: ") + std::strerror(errno);
  } else if (before) {
    exit.description = HowItEnded(*status) + " before " + caller;
  } else if (killed) {
    exit.description = "still running " + after + "; " + HowItEnded(*status);
  } else {
    exit.description =
        HowItEnded(*status) + " in " + std::to_string(Ms(Clock::now() - sent)) + " ms";
    asked = EndedAsAsked(*status, signal);
  }
  // Read after the wait, so that what the daemon logged while ending, such as a sanitizer's report
  // at exit, is included.
  exit.log = LogLines();
  exit.clean = asked;
  if (const LogLine* report = FirstReport(exit.log)) {
    // A report outweighs a proper end: a daemon that ended by SIGTERM as asked is still unclean if
    // its log holds a fatal line.
    exit.clean = false;
    exit.description += "; its log holds: " + report->text;
  } else if (!files_->log_readable) {
    exit.description += " (its log went to " + files_->log.string() + ", unread)";
  }
  if (gone) {
    process_.reset();
    pid_ = -1;
    paused_ = false;
  } else {
    // Kept for a look; the ChildProcess tries once more as it goes.
    files_->dir.clear();
    process_.reset();
    pid_ = -1;
  }
  last_exit_ = exit;
  return exit;
}

DaemonExit Daemon::Stop() {
  if (final_exit_) return *final_exit_;
  const DaemonExit exit = EndRun(SIGTERM, "Stop");
  // Must precede the next two steps: once final_exit_ is set FullLog returns final_log_ itself,
  // and once files_ is gone there is no log to read.
  final_log_ = FullLog();
  final_exit_ = exit;
  files_.reset();  // removes the directory unless a daemon would not end
  return exit;
}

}  // namespace veskservice::testing
