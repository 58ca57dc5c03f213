#include "simulated_display.h"

#include <android-base/file.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <display_sim/fuse_state_file.h>

#include "private_mounts.h"

namespace vesk::sim_control {
namespace {

std::string StateText(bool on) { return on ? "On\n" : "Off\n"; }

bool WriteProcFile(const std::string& path, const std::string& text, std::string* failure) {
  if (android::base::WriteStringToFile(text, path)) return true;
  *failure = "write " + path + ": " + std::strerror(errno);
  return false;
}

// Without root, a user namespace gives the process the right to mount in a
// mount namespace of its own; the user stays itself inside it, so that files
// and sockets keep their owner.
bool EnterUserNamespace(std::string* failure) {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER) != 0) {
    *failure = std::string("not root, and no user namespace (unshare: ") + std::strerror(errno) +
               ")";
    return false;
  }
  return WriteProcFile("/proc/self/setgroups", "deny", failure) &&
         WriteProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1",
                       failure) &&
         WriteProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1",
                       failure);
}


// The child that serves the state file. A process that reads a FUSE file it
// serves itself cannot end while a read waits: the read waits for the server
// thread, which has gone, and the server's descriptor closes only when every
// thread has. So the file is served by a child of its own, ended with its
// parent (or when the parent closes `hold`), whose end aborts any read that
// waits.
[[noreturn]] void Serve(pid_t parent, bool on, int ready, int hold) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(0);
  std::string reply;
  {
    host::StateFileOptions options;
    options.writable = true;
    host::FuseStateFile file(StateText(on), options);
    reply = file.mounted() ? "+" + file.path() : "-" + file.failure();
    android::base::WriteFully(ready, reply.data(), reply.size());
    close(ready);
    char byte;
    while (read(hold, &byte, 1) < 0 && errno == EINTR) {
    }
  }
  _exit(0);
}

// Starts the server; the path of the state file it serves, or "" (and `*failure`).
std::string StartServer(bool on, std::string* failure) {
  int ready[2], hold[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) {
    *failure = std::string("pipe: ") + std::strerror(errno);
    return "";
  }
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    close(hold[1]);
    Serve(parent, on, ready[1], hold[0]);
  }
  close(ready[1]);
  close(hold[0]);
  // hold[1] stays open for the rest of the process: the server lives as long.
  std::string reply;
  android::base::ReadFdToString(ready[0], &reply);
  close(ready[0]);
  if (child < 0 || reply.empty()) {
    *failure = child < 0 ? std::string("fork: ") + std::strerror(errno)
                         : "the display's server ended at its start";
    return "";
  }
  if (reply[0] != '+') {
    *failure = reply.substr(1);
    return "";
  }
  return reply.substr(1);
}

}  // namespace

std::unique_ptr<SimulatedDisplay> SimulatedDisplay::Start(bool on, std::string* failure) {
  if (geteuid() != 0 && !EnterUserNamespace(failure)) return nullptr;
  if (!host::EnterPrivateMountNamespace(failure)) return nullptr;
  const std::string state = StartServer(on, failure);
  if (state.empty()) return nullptr;
  const std::string served = state.substr(0, state.rfind('/'));
  if (!host::BindOnto(served, kBacklightDir, failure)) return nullptr;
  // Seen at the backlight's path alone: a daemon that is killed leaves no
  // mount point of it behind in the host's /tmp.
  if (umount2(served.c_str(), MNT_DETACH) == 0) rmdir(served.c_str());
  return std::unique_ptr<SimulatedDisplay>(new SimulatedDisplay(on));
}

bool SimulatedDisplay::Switch(bool on, std::string* failure) {
  // As a user at a shell would: the server takes a write as a change.
  if (!android::base::WriteStringToFile(StateText(on), std::string(kBacklightDir) + "/state")) {
    *failure = std::string("cannot write the display's state: ") + std::strerror(errno);
    return false;
  }
  on_ = on;
  return true;
}

std::string SimulatedDisplay::State() const { return on_ ? "On" : "Off"; }

}  // namespace vesk::sim_control
