/*
 * Makes one temporary directory per process, points an environment variable at the registry inside
 * it, and starts the binder thread pool after that. The order matters: the variable is set while
 * the directory object is built, before the pool's threads exist. If a step fails, the path stays
 * empty and the variable is left alone.
 */
#include <android/binder_process.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <veskservice/testing/process_registry.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

namespace veskservice::testing {
namespace {

constexpr char kRegistryEnv[] = "VESK_BINDER_DIR";

// Threads of this process now, from /proc (0 when unknown).
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The number starts after the eight characters of "Threads:"; atoi skips the blanks before it.
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

// Owns the directory for the life of the process.
class RegistryDirectory {
 public:
  RegistryDirectory() {
    const char* tmp = getenv("TMPDIR");
    std::string parent =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/veskservice-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs the string's own buffer.
    if (mkdtemp(parent.data()) == nullptr) {
      std::fprintf(stderr, "veskservice::testing: cannot make a directory %s: %s\n",
                   parent.c_str(), std::strerror(errno));
      return;
    }
    // Set before the registry is made, so that the destructor removes the parent even when mkdir
    // fails.
    parent_ = parent;
    const std::string registry = parent + "/registry";
    // Private to this user, as the registry requires.
    if (mkdir(registry.c_str(), 0700) != 0) {
      std::fprintf(stderr, "veskservice::testing: cannot make the registry %s: %s\n",
                   registry.c_str(), std::strerror(errno));
      return;
    }
    const int threads = ThreadCount();
    if (threads > 1) {
      std::fprintf(stderr,
                   "veskservice::testing: $%s is set while %d threads run, which may read it; "
                   "call veskservice::testing::StartThreadPool() before starting threads\n",
                   kRegistryEnv, threads);
    }
    setenv(kRegistryEnv, registry.c_str(), 1);
    path_ = registry;
  }
  ~RegistryDirectory() {
    // A forked child that exits runs this too: only the process that made it removes it.
    if (parent_.empty() || getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(parent_, ignored);
  }
  RegistryDirectory(const RegistryDirectory&) = delete;
  RegistryDirectory& operator=(const RegistryDirectory&) = delete;

  const std::string& path() const { return path_; }

 private:
  const pid_t owner_ = getpid();
  std::string parent_;
  std::string path_;
};

}  // namespace

const std::string& ProcessRegistry() {
  // Built by the first call, once even when threads race; later calls return the same path.
  static const RegistryDirectory directory;
  return directory.path();
}

void StartThreadPool() {
  static std::once_flag started;
  // A second caller waits here until the first has set the variable and started the pool.
  std::call_once(started, [] {
    ProcessRegistry();
    ABinderProcess_startThreadPool();
  });
}

}  // namespace veskservice::testing
