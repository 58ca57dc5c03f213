// veskdisplay: a simulated display backlight for a host run of the daemon.
//
//   veskdisplay run -- build/default/bin/veskservice   # as root; ends with it
//   veskdisplay on                                     # in another terminal
//   veskdisplay off
//   veskdisplay status                                 # prints On or Off
//
// `run` serves the state file with FUSE in a directory of the host (writable,
// so that `on`, `off` or a plain `echo HBM >DIR/state` change it) and runs the
// command in a private mount namespace where that directory is the backlight's
// sysfs directory; no other process's /sys changes. Where that cannot be done
// it says why in one line and runs the command without a display.
#include <android-base/file.h>
#include <android-base/unique_fd.h>
#include <display_sim/fuse_state_file.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "private_mounts.h"

namespace {

using android::base::unique_fd;
using vesk::host::FuseStateFile;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCannotRun = 127;
constexpr char kDefaultDir[] = "/run/veskdisplay";
constexpr char kBacklightDir[] = "/sys/class/backlight/panel0-backlight";
// A panel is off until someone switches it on.
constexpr char kInitialState[] = "Off\n";

constexpr char kUsage[] =
    "Usage: veskdisplay run [--dir DIR] -- COMMAND [ARGS...]\n"
    "       veskdisplay on|off|status [--dir DIR]\n"
    "       veskdisplay --help | --version\n"
    "run: serves a simulated display backlight state file in DIR (default /run/veskdisplay),\n"
    "starting \"Off\", and runs COMMAND in a private mount namespace where it is\n"
    "/sys/class/backlight/panel0-backlight/state; other processes' /sys is untouched. Needs\n"
    "root and /dev/fuse: without them one line says why and COMMAND runs without a display.\n"
    "Ends when COMMAND ends, with its exit status; Ctrl-C and SIGTERM are passed on to it.\n"
    "on, off: switch the served display (write \"On\" or \"Off\" to DIR/state).\n"
    "status: print the served display's state (DIR/state), such as On or Off.\n"
    "Exit status: run ends with COMMAND's; the others 0 done, 1 failure (no display\n"
    "served), 2 usage error.\n";
// The most a state read takes; sysfs' state is a word.
constexpr size_t kMaxStateBytes = 4096;
// How long on, off and status wait for the server of the state file: a
// stopped veskdisplay run (Ctrl-Z) would hold their access to it for good.
constexpr unsigned kServerWaitSeconds = 5;

struct Arguments {
  std::string command;
  std::string dir = kDefaultDir;
  std::vector<char*> program;  // after "--", null-terminated for execvp
  // The program's name, for messages.
  const char* name() const {
    const char* slash = strrchr(program[0], '/');
    return slash == nullptr ? program[0] : slash + 1;
  }
};

bool IsSwitch(const std::string& command) { return command == "on" || command == "off"; }

// Fills `args`, or returns what is wrong with the command line.
std::string Parse(int argc, char** argv, Arguments* args) {
  args->command = argv[1];
  if (args->command != "run" && !IsSwitch(args->command) && args->command != "status") {
    return "unknown command '" + args->command + "'";
  }
  int i = 2;
  for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    if (strcmp(argv[i], "--dir") != 0) return "unknown option '" + std::string(argv[i]) + "'";
    if (i + 1 == argc) return "--dir needs a directory";
    args->dir = argv[++i];
  }
  for (++i; i < argc; ++i) args->program.push_back(argv[i]);
  if (args->command != "run") {
    return args->program.empty() ? "" : args->command + " takes no command to run";
  }
  if (args->program.empty()) return "run needs a command after --";
  args->program.push_back(nullptr);
  return "";
}

[[noreturn]] void Exec(const Arguments& args) {
  execvp(args.program[0], args.program.data());
  fprintf(stderr, "veskdisplay: cannot run %s: %s\n", args.program[0], strerror(errno));
  _exit(kExitCannotRun);
}

void SayNoDisplay(const Arguments& args, const std::string& reason) {
  fprintf(stderr, "veskdisplay: no simulated display: %s; running %s without one\n", reason.c_str(),
          args.name());
}

[[noreturn]] void ExecWithoutDisplay(const Arguments& args, const std::string& reason) {
  SayNoDisplay(args, reason);
  Exec(args);
}

// A FUSE server that was killed leaves its mount behind, where every access
// fails with ENOTCONN; such a mount is detached so that DIR can be served again.
void DetachStaleMount(const std::string& dir) {
  struct stat ignored = {};
  if (stat(dir.c_str(), &ignored) != 0 && errno == ENOTCONN) umount2(dir.c_str(), MNT_DETACH);
}

// Child: waits for the parent's go (EOF: run without a display), moves into a
// namespace of its own with the served directory at the backlight's path, and
// runs the program. A failure to set that up is written to `report` and the
// program runs without a display; `report` closes on exec.
[[noreturn]] void RunChild(const Arguments& args, unique_fd go, unique_fd report,
                           const sigset_t& old_mask) {
  char byte = 0;
  if (read(go.get(), &byte, 1) == 1) {
    std::string failure;
    if (!vesk::host::EnterPrivateMountNamespace(&failure) ||
        !vesk::host::BindOnto(args.dir, kBacklightDir, &failure)) {
      android::base::WriteFully(report.get(), failure.data(), failure.size());
    }
  }
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  Exec(args);
}

// What the child reported before its exec closed the pipe.
std::string ReadToEnd(int fd) {
  std::string text;
  char buffer[256];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

// Passes signals on to the child until it ends; its status as an exit code.
int WaitForChild(pid_t child, const sigset_t& waited) {
  for (;;) {
    siginfo_t info = {};
    if (sigwaitinfo(&waited, &info) < 0) continue;
    if (info.si_signo != SIGCHLD) {
      kill(child, info.si_signo);
      continue;
    }
    int status = 0;
    if (waitpid(child, &status, WNOHANG) != child) continue;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
}

// Serves the state file while the program runs beside it.
int Serve(const Arguments& args, pid_t child, unique_fd go, unique_fd report,
          const sigset_t& waited) {
  vesk::host::StateFileOptions options;
  options.mount_dir = args.dir;
  options.writable = true;
  options.first_poll = [&args] {
    fprintf(stderr,
            "veskdisplay: %s watches the display state now; switch it with veskdisplay on|off\n",
            args.name());
  };
  auto file = std::make_unique<FuseStateFile>(kInitialState, options);
  if (!file->mounted()) {
    SayNoDisplay(args, file->failure());
    go.reset();
  } else if (write(go.get(), "g", 1) == 1) {
    go.reset();
    const std::string failure = ReadToEnd(report.get());
    if (failure.empty()) {
      fprintf(stderr, "veskdisplay: %s/state is %s/state for %s, now \"Off\"\n", args.dir.c_str(),
              kBacklightDir, args.name());
    } else {
      SayNoDisplay(args, failure);
      file.reset();
    }
  }
  report.reset();
  return WaitForChild(child, waited);
}

int Run(const Arguments& args) {
  if (geteuid() != 0) {
    ExecWithoutDisplay(args, "showing it at /sys/class/backlight needs root");
  }
  DetachStaleMount(args.dir);
  if (access((args.dir + "/state").c_str(), F_OK) == 0) {
    ExecWithoutDisplay(args, args.dir + "/state exists already (another veskdisplay run?)");
  }
  int go[2], report[2];
  if (pipe2(go, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
    ExecWithoutDisplay(args, std::string("pipe: ") + strerror(errno));
  }
  // Blocked before the FUSE thread starts, so that the signals reach the wait
  // below and the file system is unmounted on the way out.
  sigset_t waited, old_mask;
  sigemptyset(&waited);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&waited, signal);
  sigprocmask(SIG_BLOCK, &waited, &old_mask);
  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    ExecWithoutDisplay(args, std::string("fork: ") + strerror(error));
  }
  if (child == 0) {
    close(go[1]);
    close(report[0]);
    RunChild(args, unique_fd(go[0]), unique_fd(report[1]), old_mask);
  }
  close(go[0]);
  close(report[1]);
  return Serve(args, child, unique_fd(go[1]), unique_fd(report[0]), waited);
}

// The served state as the daemon would read it, one line on stdout.
int Status(const Arguments& args) {
  const std::string path = args.dir + "/state";
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  std::string text(kMaxStateBytes, '\0');
  const ssize_t length =
      fd.ok() ? TEMP_FAILURE_RETRY(read(fd.get(), text.data(), text.size())) : -1;
  if (length < 0) {
    fprintf(stderr,
            "veskdisplay: cannot read the display's state: %s: %s (is a display served? "
            "scripts/run.sh serves one as root)\n",
            path.c_str(), strerror(errno));
    return kExitFailed;
  }
  text.resize(static_cast<size_t>(length));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  printf("%s\n", text.c_str());
  return 0;
}

int Switch(const Arguments& args) {
  const std::string path = args.dir + "/state";
  const std::string text = args.command == "on" ? "On\n" : "Off\n";
  unique_fd fd(open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.ok() || !android::base::WriteFully(fd.get(), text.data(), text.size())) {
    fprintf(stderr,
            "veskdisplay: cannot switch the display: %s: %s (is a display served? "
            "scripts/run.sh serves one as root)\n",
            path.c_str(), strerror(errno));
    return kExitFailed;
  }
  return 0;
}

// Runs `access` in a child that the alarm ends (a FUSE access yields to a
// fatal signal only) when the server does not answer in time; its status.
int WithinServerWait(const Arguments& args, int (*access)(const Arguments&)) {
  fflush(stdout);
  const pid_t child = fork();
  if (child < 0) return access(args);
  if (child == 0) {
    alarm(kServerWaitSeconds);
    const int status = access(args);
    fflush(stdout);
    _exit(status);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  fprintf(stderr,
          "veskdisplay: %s/state did not answer within %u s (is its veskdisplay run stopped?)\n",
          args.dir.c_str(), kServerWaitSeconds);
  return kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs(kUsage, stderr);
    return kExitUsage;
  }
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("veskdisplay %s\n", VESKDISPLAY_VERSION);
    return 0;
  }
  Arguments args;
  const std::string wrong = Parse(argc, argv, &args);
  if (!wrong.empty()) {
    fprintf(stderr, "veskdisplay: %s (see veskdisplay --help)\n", wrong.c_str());
    return kExitUsage;
  }
  if (args.command == "run") return Run(args);
  return WithinServerWait(args, args.command == "status" ? Status : Switch);
}
