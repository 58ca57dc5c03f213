// The binder transport's cost against what it is built on, in one run. Every
// figure is a ratio against a baseline timed in the same iterations, so that
// a noisy machine moves both alike:
//   BM_SmallCall/placement/pool: IVESKService::Open across processes against
//     a raw Unix-socket ping-pong of the same bytes, in alternating batches;
//     placement 0 puts both processes on one core, 1 on two; pool 1 starts the
//     caller's thread pool first, as every client that receives callbacks does.
//   BM_Memcpy96M/fresh: 96,000,000 bytes copied into memory in use (0) or into
//     freshly allocated memory (1).
//   BM_Flicker96M/placement/vector: GetFlickerRawData of 96,000,000 bytes,
//     into a vector the caller keeps between calls (vector 0: memory in use,
//     its size announced) or into one it makes for each call and frees after
//     it (vector 1, as veskctl does). Per iteration: a memcpy into memory in
//     use, the same call served in process as the stub serves it (a fresh
//     vector of the announced size, the service writing into it, freed after
//     the reply), and the call across processes, after one untimed call.
//     whole_x = cross / memcpy; share_x = (cross - in process) / memcpy, the
//     transport's share. Peak memory is measured in processes of their own:
//     a client process that only makes the call, and the server.
//   BM_FlickerFirstCall: the first such call of a new client process, after
//     a few quiet seconds, into a fresh vector: what a veskctl run waits for
//     once it is connected.
//   BM_Request96M/placement: a two-way call carrying a 96,000,000-byte
//     in-array (the test interface's Checksum; the service looks at one
//     byte), measured as BM_Flicker96M: in process the stub's fresh vector
//     is filled from the caller's bytes.
// The large cases start this process's thread pool, as every client that
// receives callbacks has; their own client processes (peak memory, first
// call) have none, as veskctl's flicker-raw. The service writes into the
// stub's fresh vector as the daemon does: a zeroed buffer of the full size
// that the sensor then fills.
// Peers are this binary run again with --serve-raw, --serve-binder,
// --client-flicker, --client-first or --client-request. Run with
// --benchmark_repetitions=N for medians and spread; bench/report.sh runs the
// lot and prints its table.
#include <aidl/android/vesk/BnVESKService.h>
#include <aidl/android/vesk/IVESKService.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peer_process.h"
#include "rows.h"
#include "test_services.h"

extern char** environ;

namespace {

using aidl::android::vesk::BnVESKService;
using aidl::android::vesk::Event;
using aidl::android::vesk::IEventCallback;
using aidl::android::vesk::IVESKService;
using aidl::vesk::test::ITestService;
using ndk::ScopedAStatus;
using Clock = std::chrono::steady_clock;

constexpr size_t kFlickerBytes = 96000000;
constexpr double kMiB = 1024.0 * 1024.0;
// Bytes of IVESKService::Open on the wire: a 48-byte frame header, then the
// request's interface token and argument / the reply's status and result.
constexpr size_t kRequestBytes = 48 + 4 + 28 + 4;
constexpr size_t kReplyBytes = 48 + 4 + 4;

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

class BenchService : public BnVESKService {
 public:
  ScopedAStatus Open(int32_t mode, int32_t* result) override {
    *result = mode;
    return ScopedAStatus::ok();
  }
  // As the daemon: the whole buffer zeroed in the stub's vector, then filled
  // by the sensor read.
  ScopedAStatus GetFlickerRawData(int32_t, int32_t size, std::vector<int8_t>* data,
                                  int32_t* result) override {
    data->assign(static_cast<size_t>(size), 0);
    std::memset(data->data(), 7, data->size());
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
};

// Takes a large in-array and looks at one byte of it.
class BenchRequests : public vesk::binder::test::TestControl {
 public:
  ScopedAStatus Checksum(const std::vector<int8_t>& first, const std::vector<int8_t>& second,
                         int32_t* result) override {
    *result = static_cast<int32_t>(second.size()) + (first.empty() ? 0 : first[first.size() / 2]);
    return ScopedAStatus::ok();
  }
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

int ServerCpu(int placement) { return TwoCpus()[placement == 0 ? 0 : 1]; }

// A value of /proc/<pid>/status ("VmHWM:", "VmRSS:"), in bytes.
double StatusBytes(const std::string& pid, const char* key) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string word;
  while (status >> word) {
    if (word == key) {
      double kib = 0;
      status >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

void Ready(const char* line) {
  std::printf("%s\n", line);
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
  Ready("ready");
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
  auto requests = ndk::SharedRefBase::make<BenchRequests>();
  if (AServiceManager_addService(service->asBinder().get(), name.c_str()) != EX_NONE ||
      AServiceManager_addService(requests->asBinder().get(), (name + "_ctl").c_str()) != EX_NONE) {
    return 1;
  }
  Ready("ready");
  ABinderProcess_joinThreadPool();
  return 0;
}

std::shared_ptr<IVESKService> Connect(const std::string& name) {
  return IVESKService::fromBinder(ndk::SpAIBinder(AServiceManager_getService(name.c_str())));
}

bool IsFlickerReply(const std::vector<int8_t>& data) {
  return data.size() == kFlickerBytes && data[kFlickerBytes / 2] == 7 &&
         data[kFlickerBytes - 1] == 7;
}

// A client process of its own, so that its peak memory is the call's alone;
// `fresh`: a vector made for each call.
int ClientFlicker(const std::string& name, int calls, bool fresh) {
  auto service = Connect(name);
  if (!service) return 1;
  std::vector<int8_t> kept(fresh ? 0 : kFlickerBytes, 1);
  int32_t result = 0;
  for (int i = 0; i < calls; ++i) {
    std::vector<int8_t> made;
    std::vector<int8_t>& data = fresh ? made : kept;
    service->GetFlickerRawData(1, static_cast<int32_t>(kFlickerBytes), &data, &result);
    if (!IsFlickerReply(data)) return 1;
  }
  std::printf("%.0f\n", StatusBytes("self", "VmHWM:"));
  std::fflush(stdout);
  return 0;
}

// The first call of a new client, into a fresh vector: its milliseconds.
int ClientFirstCall(const std::string& name) {
  auto service = Connect(name);
  if (!service) return 1;
  std::vector<int8_t> data;
  int32_t result = 0;
  Clock::time_point start = Clock::now();
  service->GetFlickerRawData(1, static_cast<int32_t>(kFlickerBytes), &data, &result);
  double ms = Seconds(start, Clock::now()) * 1e3;
  if (!IsFlickerReply(data)) return 1;
  std::printf("%.3f\n", ms);
  std::fflush(stdout);
  return 0;
}

std::shared_ptr<ITestService> ConnectRequests(const std::string& name) {
  return ITestService::fromBinder(
      ndk::SpAIBinder(AServiceManager_getService((name + "_ctl").c_str())));
}

int ClientRequest(const std::string& name, int calls) {
  auto service = ConnectRequests(name);
  if (!service) return 1;
  std::vector<int8_t> data(kFlickerBytes, 7);
  int32_t result = 0;
  for (int i = 0; i < calls; ++i) {
    if (!service->Checksum(data, {}, &result).isOk() || result != 7) return 1;
  }
  std::printf("%.0f\n", StatusBytes("self", "VmHWM:"));
  std::fflush(stdout);
  return 0;
}

// This binary run as a peer with `mode`, pinned to `cpu`; killed when the
// object goes.
PeerProcess StartPeer(const char* mode, const std::string& arg, int cpu) {
  return PeerProcess({mode, arg, std::to_string(cpu)});
}

double PeakBytes(const PeerProcess& peer) {
  return StatusBytes(std::to_string(peer.pid()), "VmHWM:");
}

// Spread over repetitions, beside the median.
double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

std::string UniqueName(const char* base) {
  static int counter = 0;
  return std::string(base) + std::to_string(++counter);
}

void BM_SmallCall(benchmark::State& state) {
  int placement = static_cast<int>(state.range(0));
  // Irreversible: the cases with a pool are registered after those without.
  if (state.range(1) != 0) ABinderProcess_startThreadPool();
  PinTo(TwoCpus()[0]);
  std::string path = std::string(std::getenv("VESK_BINDER_DIR")) + "/" + UniqueName("raw");
  std::string name = UniqueName("bench");
  PeerProcess raw_peer = StartPeer("--serve-raw", path, ServerCpu(placement));
  PeerProcess binder_peer = StartPeer("--serve-binder", name, ServerCpu(placement));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  auto service = Connect(name);
  if (!raw_peer.ready() || !binder_peer.ready() || !service ||
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    state.SkipWithError("peers did not start");
    return;
  }
  std::vector<char> buffer(kRequestBytes, 1);
  int32_t result = 0;
  // Batches, so that what one server still does after its reply (on a
  // shared core) does not land on every round trip of the other.
  constexpr int64_t kBatch = 64;
  double time[2] = {0, 0};
  int64_t count[2] = {0, 0};
  int64_t i = 0;
  for (auto _ : state) {
    int kind = static_cast<int>((i++ / kBatch) % 2);  // 0 raw, 1 binder
    Clock::time_point start = Clock::now();
    if (kind == 0) {
      send(fd, buffer.data(), kRequestBytes, MSG_NOSIGNAL);
      size_t got = 0;
      while (got < kReplyBytes) {
        ssize_t n = recv(fd, buffer.data() + got, kReplyBytes - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
    } else {
      service->Open(1, &result);
      benchmark::DoNotOptimize(result);
    }
    double seconds = Seconds(start, Clock::now());
    time[kind] += seconds;
    ++count[kind];
    state.SetIterationTime(seconds);
  }
  close(fd);
  if (count[0] == 0 || count[1] == 0) return;
  double raw = time[0] / static_cast<double>(count[0]);
  double binder = time[1] / static_cast<double>(count[1]);
  state.counters["raw_us"] = raw * 1e6;
  state.counters["binder_us"] = binder * 1e6;
  state.counters["ratio"] = binder / raw;
}
BENCHMARK(BM_SmallCall)
    ->ArgNames({"placement", "pool"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->UseManualTime()
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max)
    ->Unit(benchmark::kMicrosecond);

void BM_Memcpy96M(benchmark::State& state) {
  bool fresh = state.range(0) != 0;
  std::vector<int8_t> from(kFlickerBytes, 7);
  std::vector<int8_t> used(kFlickerBytes, 1);
  for (auto _ : state) {
    if (fresh) {
      std::unique_ptr<int8_t[]> to(new int8_t[kFlickerBytes]);
      std::memcpy(to.get(), from.data(), kFlickerBytes);
      benchmark::DoNotOptimize(to.get());
    } else {
      std::memcpy(used.data(), from.data(), kFlickerBytes);
      benchmark::ClobberMemory();
    }
  }
}
BENCHMARK(BM_Memcpy96M)
    ->ArgName("fresh")
    ->Arg(0)
    ->Arg(1)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max)
    ->Unit(benchmark::kMillisecond);

// A few calls each, timed by the call across processes.
void LargeCallRuns(benchmark::internal::Benchmark* runs) {
  runs->Iterations(4)
      ->UseManualTime()
      ->ComputeStatistics("min", Min)
      ->ComputeStatistics("max", Max)
      ->Unit(benchmark::kMillisecond);
}

// A large call, measured by TimeLargeCall.
struct LargeCall {
  int placement;
  // The peer process that makes only this call, for its peak memory.
  std::vector<std::string> client_args;
  std::function<void()> in_process;
  // Untimed, before each call across processes.
  std::function<void()> prepare;
  // False for a wrong reply.
  std::function<bool()> cross;
};

// The peak memory of a fresh server and of a client process that only make
// the call.
void PeakMemory(benchmark::State& state, const LargeCall& call) {
  std::string name = UniqueName("memory");
  PeerProcess server = StartPeer("--serve-binder", name, ServerCpu(call.placement));
  std::vector<std::string> args = {call.client_args[0], name, std::to_string(TwoCpus()[0])};
  args.insert(args.end(), call.client_args.begin() + 1, call.client_args.end());
  PeerProcess client(args);
  double client_peak = std::atof(client.line().c_str());
  state.counters["client_peak_MiB"] = client_peak / kMiB;
  state.counters["server_peak_MiB"] = PeakBytes(server) / kMiB;
  state.counters["client_peak_x"] = client_peak / kFlickerBytes;
  state.counters["server_peak_x"] = PeakBytes(server) / kFlickerBytes;
}

// The iterations of a large call after one untimed: a memcpy of its size,
// the call in process, then across processes, each timed.
void TimeLargeCall(benchmark::State& state, const LargeCall& call) {
  std::vector<int8_t> from(kFlickerBytes, 7);
  std::vector<int8_t> used(kFlickerBytes, 1);
  call.prepare();
  if (!call.cross()) {
    state.SkipWithError("wrong reply");
    return;
  }
  double copy = 0;
  double local = 0;
  double remote = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    std::memcpy(used.data(), from.data(), kFlickerBytes);
    benchmark::ClobberMemory();
    Clock::time_point t1 = Clock::now();
    call.in_process();
    Clock::time_point t2 = Clock::now();
    call.prepare();
    Clock::time_point t3 = Clock::now();
    bool ok = call.cross();
    Clock::time_point t4 = Clock::now();
    if (!ok) {
      state.SkipWithError("wrong reply");
      return;
    }
    copy += Seconds(t0, t1);
    local += Seconds(t1, t2);
    remote += Seconds(t3, t4);
    state.SetIterationTime(Seconds(t3, t4));
  }
  double n = static_cast<double>(state.iterations());
  state.counters["memcpy_ms"] = copy / n * 1e3;
  state.counters["in_process_ms"] = local / n * 1e3;
  state.counters["whole_x"] = remote / copy;
  state.counters["share_x"] = (remote - local) / copy;
  PeakMemory(state, call);
}

void BM_Flicker96M(benchmark::State& state) {
  int placement = static_cast<int>(state.range(0));
  bool fresh = state.range(1) != 0;
  ABinderProcess_startThreadPool();  // after the small calls without one
  PinTo(TwoCpus()[0]);
  std::string name = UniqueName("flicker");
  PeerProcess server = StartPeer("--serve-binder", name, ServerCpu(placement));
  auto remote = Connect(name);
  auto local_service = ndk::SharedRefBase::make<BenchService>();
  if (!server.ready() || !remote) {
    state.SkipWithError("binder peer did not start");
    return;
  }
  std::vector<int8_t> data(fresh ? 0 : kFlickerBytes, 1);
  int32_t result = 0;
  LargeCall call;
  call.placement = placement;
  call.client_args = {"--client-flicker", "3", fresh ? "1" : "0"};
  call.in_process = [&] {
    std::vector<int8_t> stub_vector(kFlickerBytes);
    local_service->GetFlickerRawData(1, static_cast<int32_t>(kFlickerBytes), &stub_vector, &result);
    benchmark::DoNotOptimize(stub_vector.data());
  };
  // The last reply's vector goes before the next call, outside the timing.
  call.prepare = [&] {
    if (fresh) std::vector<int8_t>().swap(data);
  };
  call.cross = [&] {
    remote->GetFlickerRawData(1, static_cast<int32_t>(kFlickerBytes), &data, &result);
    return IsFlickerReply(data);
  };
  TimeLargeCall(state, call);
}
BENCHMARK(BM_Flicker96M)
    ->ArgNames({"placement", "vector"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Apply(LargeCallRuns);

// Long enough for what the last call freed to have settled: on these hosts
// free memory goes back to the VM's host within about 2 s.
constexpr std::chrono::seconds kQuietBeforeFirstCall{3};

void BM_FlickerFirstCall(benchmark::State& state) {
  int placement = static_cast<int>(state.range(0));
  std::string name = UniqueName("first");
  PeerProcess server = StartPeer("--serve-binder", name, ServerCpu(placement));
  if (!server.ready()) {
    state.SkipWithError("binder peer did not start");
    return;
  }
  for (auto _ : state) {
    std::this_thread::sleep_for(kQuietBeforeFirstCall);
    PeerProcess client = StartPeer("--client-first", name, TwoCpus()[0]);
    double ms = std::atof(client.line().c_str());
    if (ms <= 0) {
      state.SkipWithError("wrong reply");
      return;
    }
    state.SetIterationTime(ms / 1e3);
  }
}
BENCHMARK(BM_FlickerFirstCall)
    ->ArgName("placement")
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max)
    ->Unit(benchmark::kMillisecond);

void BM_Request96M(benchmark::State& state) {
  int placement = static_cast<int>(state.range(0));
  ABinderProcess_startThreadPool();
  PinTo(TwoCpus()[0]);
  std::string name = UniqueName("request");
  PeerProcess server = StartPeer("--serve-binder", name, ServerCpu(placement));
  auto remote = server.ready() ? ConnectRequests(name) : nullptr;
  auto local_service = ndk::SharedRefBase::make<BenchRequests>();
  if (!remote) {
    state.SkipWithError("binder peer did not start");
    return;
  }
  std::vector<int8_t> data(kFlickerBytes, 7);
  int32_t result = 0;
  LargeCall call;
  call.placement = placement;
  call.client_args = {"--client-request", "3"};
  call.in_process = [&] {
    std::vector<int8_t> stub_vector(data);
    local_service->Checksum(stub_vector, {}, &result);
    benchmark::DoNotOptimize(stub_vector.data());
  };
  call.prepare = [] {};
  call.cross = [&] { return remote->Checksum(data, {}, &result).isOk() && result == 7; };
  TimeLargeCall(state, call);
}
BENCHMARK(BM_Request96M)->ArgName("placement")->Arg(0)->Arg(1)->Apply(LargeCallRuns);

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
  if (argc == 6 && std::strcmp(argv[1], "--client-flicker") == 0) {
    PinTo(std::atoi(argv[3]));
    return ClientFlicker(argv[2], std::atoi(argv[4]), std::atoi(argv[5]) != 0);
  }
  if (argc == 4 && std::strcmp(argv[1], "--client-first") == 0) {
    PinTo(std::atoi(argv[3]));
    return ClientFirstCall(argv[2]);
  }
  if (argc == 5 && std::strcmp(argv[1], "--client-request") == 0) {
    PinTo(std::atoi(argv[3]));
    return ClientRequest(argv[2], std::atoi(argv[4]));
  }
  char dir[] = "/tmp/vesk-binder-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  setenv("VESK_BINDER_DIR", dir, 1);
  int status = RunBenchmarks(argc, argv);
  std::system((std::string("rm -rf ") + dir).c_str());
  return status;
}
