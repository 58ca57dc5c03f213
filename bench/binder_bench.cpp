// The binder transport's cost against what it is built on, in one run:
//   BM_RawPingPong / BM_BinderCall: a small round trip between two processes
//     (a raw Unix-socket ping-pong of the same bytes vs IVESKService::Open),
//     with both processes on one core (placement 0) or on two (placement 1).
//   BM_Memcpy96M / BM_FlickerReply96M: 96,000,000 bytes copied in process vs
//     returned by GetFlickerRawData; counters give both processes' peak memory.
// The peer is this binary run again with --serve-raw or --serve-binder.
#include <aidl/android/vesk/BnVESKService.h>
#include <aidl/android/vesk/IVESKService.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace {

using aidl::android::vesk::BnVESKService;
using aidl::android::vesk::Event;
using aidl::android::vesk::IEventCallback;
using aidl::android::vesk::IVESKService;
using ndk::ScopedAStatus;

constexpr size_t kFlickerBytes = 96000000;
// Bytes of IVESKService::Open on the wire: a 48-byte frame header, then the
// request's interface token and argument / the reply's status and result.
constexpr size_t kRequestBytes = 48 + 4 + 28 + 4;
constexpr size_t kReplyBytes = 48 + 4 + 4;

class BenchService : public BnVESKService {
 public:
  ScopedAStatus Open(int32_t mode, int32_t* result) override {
    *result = mode;
    return ScopedAStatus::ok();
  }
  ScopedAStatus GetFlickerRawData(int32_t, int32_t size, std::vector<int8_t>* data,
                                  int32_t* result) override {
    if (raw_.size() != static_cast<size_t>(size)) raw_.assign(static_cast<size_t>(size), 7);
    *data = raw_;
    *result = 0;
    return ScopedAStatus::ok();
  }
  ScopedAStatus Close(int32_t) override { return ScopedAStatus::ok(); }
  ScopedAStatus Enable(int32_t, int32_t, int32_t* r) override { return Zero(r); }
  ScopedAStatus Disable(int32_t) override { return ScopedAStatus::ok(); }
  ScopedAStatus SetCallback(int32_t, const std::shared_ptr<IEventCallback>&, int32_t* r) override {
    return Zero(r);
  }
  ScopedAStatus EnableLowPower(int32_t, bool, int32_t* r) override { return Zero(r); }
  ScopedAStatus PollOnce(int32_t, Event*, int32_t* r) override { return Zero(r); }
  ScopedAStatus ConfigureParameters(int32_t, const std::vector<int32_t>&, int32_t* r) override {
    return Zero(r);
  }
  ScopedAStatus SetTorchLightState(int32_t) override { return ScopedAStatus::ok(); }

 private:
  static ScopedAStatus Zero(int32_t* r) {
    *r = 0;
    return ScopedAStatus::ok();
  }
  std::vector<int8_t> raw_;
};

void PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof(set), &set);
}

// The first two CPUs this process may run on.
std::vector<int> TwoCpus() {
  static std::vector<int> cpus = [] {
    cpu_set_t set;
    sched_getaffinity(0, sizeof(set), &set);
    std::vector<int> found;
    for (int cpu = 0; cpu < CPU_SETSIZE && found.size() < 2; ++cpu) {
      if (CPU_ISSET(cpu, &set)) found.push_back(cpu);
    }
    while (found.size() < 2) found.push_back(found.empty() ? 0 : found[0]);
    return found;
  }();
  return cpus;
}

void Ready() {
  std::printf("ready\n");
  std::fflush(stdout);
}

int ServeRaw(const std::string& path) {
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  unlink(path.c_str());
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener, 1) != 0) {
    return 1;
  }
  Ready();
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  std::vector<char> buffer(kRequestBytes);
  for (;;) {
    size_t got = 0;
    while (got < kRequestBytes) {
      ssize_t n = recv(fd, buffer.data() + got, kRequestBytes - got, 0);
      if (n <= 0) return 0;
      got += static_cast<size_t>(n);
    }
    if (send(fd, buffer.data(), kReplyBytes, MSG_NOSIGNAL) != static_cast<ssize_t>(kReplyBytes)) {
      return 0;
    }
  }
}

int ServeBinder(const std::string& name) {
  auto service = ndk::SharedRefBase::make<BenchService>();
  if (AServiceManager_addService(service->asBinder().get(), name.c_str()) != EX_NONE) return 1;
  Ready();
  ABinderProcess_joinThreadPool();
  return 0;
}

// This binary run as a peer, pinned to `cpu`; killed when the object goes.
class Peer {
 public:
  Peer(const char* mode, const std::string& arg, int cpu) {
    int out[2];
    if (pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string cpu_arg = std::to_string(cpu);
    const char* argv[] = {"/proc/self/exe", mode, arg.c_str(), cpu_arg.c_str(), nullptr};
    posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char line[16] = {};
    ssize_t n = read(out[0], line, sizeof(line) - 1);
    close(out[0]);
    ok_ = n > 0 && std::strncmp(line, "ready", 5) == 0;
  }
  ~Peer() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return ok_; }
  // Peak resident memory of the peer, in MiB.
  double PeakMiB() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    while (status >> key) {
      if (key == "VmHWM:") {
        double kib = 0;
        status >> kib;
        return kib / 1024;
      }
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

double OwnPeakMiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024;
}

std::string UniqueName(const char* base) {
  static int counter = 0;
  return std::string(base) + std::to_string(++counter);
}

int ServerCpu(int placement) { return TwoCpus()[placement == 0 ? 0 : 1]; }

void BM_RawPingPong(benchmark::State& state) {
  int placement = static_cast<int>(state.range(0));
  PinTo(TwoCpus()[0]);
  std::string path = std::string(std::getenv("VESK_BINDER_DIR")) + "/" + UniqueName("raw");
  Peer peer("--serve-raw", path, ServerCpu(placement));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (!peer.ok() || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    state.SkipWithError("raw peer did not start");
    return;
  }
  std::vector<char> buffer(kRequestBytes, 1);
  for (auto _ : state) {
    send(fd, buffer.data(), kRequestBytes, MSG_NOSIGNAL);
    size_t got = 0;
    while (got < kReplyBytes) {
      ssize_t n = recv(fd, buffer.data() + got, kReplyBytes - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  close(fd);
}
BENCHMARK(BM_RawPingPong)->Arg(0)->Arg(1)->UseRealTime();

void BM_BinderCall(benchmark::State& state) {
  int placement = static_cast<int>(state.range(0));
  PinTo(TwoCpus()[0]);
  std::string name = UniqueName("bench");
  Peer peer("--serve-binder", name, ServerCpu(placement));
  auto service =
      IVESKService::fromBinder(ndk::SpAIBinder(AServiceManager_getService(name.c_str())));
  if (!peer.ok() || !service) {
    state.SkipWithError("binder peer did not start");
    return;
  }
  int32_t result = 0;
  for (auto _ : state) {
    service->Open(1, &result);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_BinderCall)->Arg(0)->Arg(1)->UseRealTime();

void BM_Memcpy96M(benchmark::State& state) {
  std::vector<int8_t> from(kFlickerBytes, 7);
  std::vector<int8_t> to(kFlickerBytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kFlickerBytes);
    benchmark::ClobberMemory();
  }
  state.counters["own_peak_MiB"] = OwnPeakMiB();
}
BENCHMARK(BM_Memcpy96M)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FlickerReply96M(benchmark::State& state) {
  PinTo(TwoCpus()[0]);
  std::string name = UniqueName("flicker");
  Peer peer("--serve-binder", name, ServerCpu(1));
  auto service =
      IVESKService::fromBinder(ndk::SpAIBinder(AServiceManager_getService(name.c_str())));
  if (!peer.ok() || !service) {
    state.SkipWithError("binder peer did not start");
    return;
  }
  std::vector<int8_t> data;
  int32_t result = 0;
  for (auto _ : state) {
    data.clear();
    service->GetFlickerRawData(1, static_cast<int32_t>(kFlickerBytes), &data, &result);
    if (data.size() != kFlickerBytes) state.SkipWithError("short reply");
  }
  state.counters["client_peak_MiB"] = OwnPeakMiB();
  state.counters["server_peak_MiB"] = peer.PeakMiB();
}
BENCHMARK(BM_FlickerReply96M)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--serve-raw") == 0) {
    PinTo(std::atoi(argv[3]));
    return ServeRaw(argv[2]);
  }
  if (argc == 4 && std::strcmp(argv[1], "--serve-binder") == 0) {
    PinTo(std::atoi(argv[3]));
    return ServeBinder(argv[2]);
  }
  char dir[] = "/tmp/vesk-binder-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  setenv("VESK_BINDER_DIR", dir, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::system((std::string("rm -rf ") + dir).c_str());
  return 0;
}
