#include <android/binder_manager.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <veskservice/testing/daemon.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

extern char** environ;

namespace veskservice::testing {
namespace {

using aidl::android::vesk::IVESKService;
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

// The registry directory is set for the whole process: one daemon at a time.
std::atomic<bool> g_daemon_running{false};

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd_;
};

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

long long Ms(Clock::duration duration) {
  return static_cast<long long>(std::chrono::duration_cast<milliseconds>(duration).count());
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// This process's environment without the stand-ins' variables, then ours.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& ours) {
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

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGKILL:
      return "SIGKILL";
    case SIGABRT:
      return "SIGABRT";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGINT:
      return "SIGINT";
    default:
      return "signal " + std::to_string(signal);
  }
}

std::string HowItEnded(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "ended by " + SignalName(WTERMSIG(status));
  return "ended (wait status " + std::to_string(status) + ")";
}

// The last lines of the log, for an error.
std::string Tail(const std::vector<LogLine>& log) {
  std::string text = "; its log";
  if (log.empty()) return text + " is empty";
  text += log.size() > kLogTail ? " ends:\n" : ":\n";
  for (size_t i = log.size() > kLogTail ? log.size() - kLogTail : 0; i < log.size(); ++i) {
    text += log[i].text + "\n";
  }
  return text;
}

// A child that is about to exec runs only async-signal-safe calls: the
// parent may have held any lock when it forked.
[[noreturn]] void ExecDaemon(pid_t parent, int input, int output, char** argv, char** envp) {
  // Killed with the thread that started it, so that a test that crashes
  // leaves no daemon behind.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
  // As a supervisor starts it: default dispositions, nothing blocked.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (dup2(input, 0) < 0 || dup2(output, 1) < 0 || dup2(output, 2) < 0) _exit(127);
  execve(argv[0], argv, envp);
  _exit(127);
}

}  // namespace

// The daemon's directory (registry, property file, log), removed with it.
struct Daemon::Files {
  std::filesystem::path dir;
  std::filesystem::path log;
  Fd pidfd;
  Clock::time_point started;

  ~Files() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

LogLine ParseLogLine(const std::string& text) {
  LogLine line;
  line.text = text;
  // "01-03 02:15:33.891  4242  4250 I veskservice: text"
  std::istringstream in(text);
  std::string date, time, priority;
  long pid = 0, tid = 0;
  in >> date >> time >> pid >> tid >> priority;
  if (!in || date.size() != 5 || date[2] != '-' || time.size() != 12 || time[8] != '.' ||
      priority.size() != 1 || std::strchr("VDIWEF", priority[0]) == nullptr) {
    return line;
  }
  const auto at = in.tellg();
  if (at < 0 || static_cast<size_t>(at) + 1 > text.size()) return line;
  const std::string rest = text.substr(static_cast<size_t>(at) + 1);
  size_t colon = rest.find(": ");
  if (colon == std::string::npos && !rest.empty() && rest.back() == ':') colon = rest.size() - 1;
  if (colon == std::string::npos) return line;
  line.priority = priority[0];
  line.tag = rest.substr(0, rest.find_last_not_of(' ', colon - 1) + 1);
  line.message = colon + 2 <= rest.size() ? rest.substr(colon + 2) : "";
  return line;
}

bool HasLine(const std::vector<LogLine>& log, const std::string& tag, const std::string& text) {
  for (const LogLine& line : log) {
    if (line.tag == tag && line.message.find(text) != std::string::npos) return true;
  }
  return false;
}

Daemon::Daemon(const DaemonOptions& options, std::unique_ptr<Files> files)
    : options_(options), files_(std::move(files)), registry_((files_->dir / "registry").string()) {
  if (const char* outer = getenv(kRegistryEnv)) outer_registry_ = outer;
  setenv(kRegistryEnv, registry_.c_str(), 1);
}

Daemon::~Daemon() {
  if (exit_) return;
  const DaemonExit exit = Stop();
  if (!exit.clean) std::fprintf(stderr, "%sthe daemon %s\n", kPrefix, exit.description.c_str());
}

std::unique_ptr<Daemon> Daemon::Start(const DaemonOptions& options, std::string* error) {
  if (g_daemon_running.exchange(true)) {
    *error = "another veskservice::testing::Daemon of this process is running: stop it first";
    return nullptr;
  }
  auto files = std::make_unique<Files>();
  const char* tmp = getenv("TMPDIR");
  std::string dir =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/veskservice-test-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    *error = "cannot make a directory " + dir + ": " + std::strerror(errno);
    g_daemon_running = false;
    return nullptr;
  }
  files->dir = dir;
  files->log = files->dir / "daemon.log";
  // Private to this user, as the registry requires.
  if (mkdir((files->dir / "registry").c_str(), 0700) != 0 ||
      !(std::ofstream(files->dir / "vesk.prop")
        << "persist.vendor.camera.vesk_supported=" << (options.light_sensors ? "true" : "false")
        << "\npersist.vendor.camera.vesk_range_supported="
        << (options.range_sensor ? "true" : "false") << "\n")) {
    *error = "cannot write the daemon's files in " + dir;
    g_daemon_running = false;
    return nullptr;
  }
  std::unique_ptr<Daemon> daemon(new Daemon(options, std::move(files)));
  if (!daemon->Spawn(error) || !daemon->AwaitRegistration(error)) {
    const DaemonExit exit = daemon->Stop();
    *error += "; then the daemon " + exit.description + Tail(exit.log);
    return nullptr;
  }
  return daemon;
}

bool Daemon::Spawn(std::string* error) {
  if (access(options_.executable.c_str(), X_OK) != 0) {
    *error = "cannot run the daemon " + options_.executable + ": " + std::strerror(errno);
    return false;
  }
  std::vector<std::string> ours = {
      std::string(kRegistryEnv) + "=" + registry_,
      std::string(kPropertyEnv) + "=" + (files_->dir / "vesk.prop").string()};
  if (!options_.scene.empty()) {
    std::error_code ignored;
    ours.push_back(std::string(kSceneEnv) + "=" +
                   std::filesystem::absolute(options_.scene, ignored).string());
  }
  std::vector<std::string> env = ChildEnvironment(ours);
  std::vector<std::string> args = {options_.executable};
  std::vector<char*> envp = Pointers(env);
  std::vector<char*> argv = Pointers(args);
  Fd output(open(files_->log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
  Fd input(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!output.ok() || !input.ok()) {
    *error = "cannot open the daemon's log " + files_->log.string() + ": " + std::strerror(errno);
    return false;
  }
  const pid_t parent = getpid();
  files_->started = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) ExecDaemon(parent, input.get(), output.get(), argv.data(), envp.data());
  if (pid < 0) {
    *error = std::string("cannot fork: ") + std::strerror(errno);
    return false;
  }
  pid_ = pid;
  files_->pidfd = Fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!files_->pidfd.ok()) {
    *error = std::string("cannot follow the daemon (pidfd_open): ") + std::strerror(errno);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid_ = -1;
    return false;
  }
  return true;
}

bool Daemon::AwaitRegistration(std::string* error) {
  const auto deadline = files_->started + options_.start_limit;
  Fd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch.ok() ||
      inotify_add_watch(watch.get(), registry_.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    *error = "cannot watch the registry " + registry_ + ": " + std::strerror(errno);
    return false;
  }
  for (;;) {
    ndk::SpAIBinder binder(AServiceManager_checkService(kServiceName));
    if (binder.get() != nullptr && AIBinder_isAlive(binder.get())) {
      service_ = IVESKService::fromBinder(binder);
      if (service_ == nullptr) {
        *error = std::string("\"") + kServiceName + "\" is registered but is no IVESKService";
        return false;
      }
      registration_wait_ = std::chrono::duration_cast<milliseconds>(Clock::now() - files_->started);
      std::fprintf(stderr, "%sthe daemon (pid %d) registered \"%s\" %lld ms after its start\n",
                   kPrefix, static_cast<int>(pid_), kServiceName,
                   static_cast<long long>(registration_wait_.count()));
      return true;
    }
    pollfd fds[2] = {{watch.get(), POLLIN, 0}, {files_->pidfd.get(), POLLIN, 0}};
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
               std::to_string(options_.start_limit.count()) + " ms (it pauses 4 s first)";
      return false;
    }
    char events[4096];
    while (read(watch.get(), events, sizeof(events)) > 0) {
    }
  }
}

bool Daemon::WaitForEnd(milliseconds limit) const {
  if (!files_->pidfd.ok()) return true;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    pollfd fd{files_->pidfd.get(), POLLIN, 0};
    const int ready = poll(&fd, 1, RemainingMs(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

std::vector<LogLine> Daemon::LogLines() const {
  std::vector<LogLine> lines;
  std::istringstream in(ReadFile(files_->log));
  for (std::string text; std::getline(in, text);) lines.push_back(ParseLogLine(text));
  return lines;
}

bool Daemon::WaitForLine(const std::string& tag, const std::string& text, size_t count,
                         milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  Fd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (watch.ok()) inotify_add_watch(watch.get(), files_->log.c_str(), IN_MODIFY);
  for (;;) {
    size_t found = 0;
    for (const LogLine& line : LogLines()) {
      if (line.tag == tag && line.message.find(text) != std::string::npos) ++found;
    }
    if (found >= count) return true;
    if (exit_ || !watch.ok() || WaitForEnd(milliseconds(0))) return false;
    pollfd fds[2] = {{watch.get(), POLLIN, 0}, {files_->pidfd.get(), POLLIN, 0}};
    const int ready = poll(fds, 2, RemainingMs(deadline));
    if (ready == 0 || (ready < 0 && errno != EINTR)) return false;
    char events[4096];
    while (read(watch.get(), events, sizeof(events)) > 0) {
    }
  }
}

DaemonExit Daemon::Stop() {
  if (exit_) return *exit_;
  DaemonExit exit;
  service_.reset();
  bool asked = false;
  if (pid_ <= 0 || !files_->pidfd.ok()) {
    exit.description = "never ran";
  } else {
    const bool before = WaitForEnd(milliseconds(0));
    const auto sent = Clock::now();
    bool killed = false;
    bool gone = before;
    if (!before) {
      kill(pid_, SIGTERM);
      gone = WaitForEnd(options_.stop_limit);
      if (!gone) {
        kill(pid_, SIGKILL);
        killed = true;
        gone = WaitForEnd(kKillLimit);
      }
    }
    const std::string after = std::to_string(Ms(Clock::now() - sent)) + " ms after SIGTERM";
    int status = 0;
    if (!gone) {
      exit.description = "still running " + after + " and SIGKILL";
    } else if (waitpid(pid_, &status, 0) != pid_) {
      exit.description = std::string("ended, but its status is lost: ") + std::strerror(errno);
    } else if (before) {
      exit.description = HowItEnded(status) + " before Stop";
    } else if (killed) {
      exit.description = "still running " + after + "; " + HowItEnded(status);
    } else {
      exit.description =
          HowItEnded(status) + " in " + std::to_string(Ms(Clock::now() - sent)) + " ms";
      asked = (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) ||
              (WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    if (gone) pid_ = -1;
  }
  exit.log = LogLines();
  exit.clean = asked;
  for (const LogLine& line : exit.log) {
    bool report = line.priority == 'F';
    for (const char* text : kReports) report = report || line.text.find(text) != std::string::npos;
    if (report) {
      exit.clean = false;
      exit.description += "; its log holds: " + line.text;
      break;
    }
  }
  if (outer_registry_) {
    setenv(kRegistryEnv, outer_registry_->c_str(), 1);
  } else {
    unsetenv(kRegistryEnv);
  }
  const std::filesystem::path log = files_->log;
  files_->pidfd = Fd();
  files_->dir.clear();  // keeps what is left for a look when the daemon would not end
  if (pid_ < 0) {
    std::error_code ignored;
    std::filesystem::remove_all(log.parent_path(), ignored);
  }
  g_daemon_running = false;
  exit_ = exit;
  return exit;
}

}  // namespace veskservice::testing
