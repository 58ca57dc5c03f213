// The acquisition engine in use, on the simulated sensors, in one run:
//   BM_Cadence/<period>: intervals between the starts of the ALS sampling
//     cycles (each begins with its read) against the sampling period (20, 200
//     and 1000 ms); counters give the median, p99 and max of
//     |interval - period| in microseconds. The read takes 30 ms (the
//     simulated scene's ALS read) at 200 and 1000 ms, and 10 ms at 20 ms.
//   BM_Delivery/<placement>: the hand-over of a stored sample to a client's
//     OnEvent, with the service in this process (0) or in a peer process (1),
//     against a small synchronous call to the same service in the same run.
//     The hand-over is timed from the start of the Enable that starts the
//     delivery thread (which finds a sample waiting), so it holds one
//     Enable round trip, the thread's start and the one-way OnEvent.
//   BM_PollOnce/<placement>: the same small call back to back.
//   BM_DeliveryEndToEnd/<placement>: from each sample's read to its OnEvent
//     for a client at the sampling period (20 ms), the wait for the client's
//     next poll included.
//   BM_StreamingCpu/<clients>: the CPU time the serving process spends per
//     event it delivers while that many client processes stream ALS events
//     at the sampling period (20 ms), each with its thread pool started.
//   BM_IdleWakeups: the serving process's wake-ups a second (voluntary
//     context switches of all its threads) while nobody uses it.
// Callbacks from the peer arrive on this process's binder thread pool. The
// peers are this binary run again with --serve-engine (the service as the
// daemon makes it, on the simulated sensors) or --stream-client.
#include <aidl/android/vesk/BnEventCallback.h>
#include <aidl/android/vesk/IVESKService.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <benchmark/benchmark.h>
#include <cutils/property_file.h>
#include <signal.h>
#include <sim_sensors/control.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peer_process.h"
#include "rows.h"
#include "veskservice.h"

namespace {

namespace sim = vesk::host::sim;
using aidl::android::vesk::Event;
using aidl::android::vesk::IVESKService;
using Clock = std::chrono::steady_clock;

constexpr int32_t kAls = 1;
// The sampled service of the delivery benchmarks.
constexpr int32_t kSamplePeriodMs = 20;
constexpr int kSampleReadMs = 10;
constexpr int32_t kLongPeriodMs = 600000;
constexpr size_t kEndToEndEvents = 200;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Records each event's sample time and its arrival.
class TimingCallback : public aidl::android::vesk::BnEventCallback {
 public:
  ndk::ScopedAStatus OnEvent(const Event& event) override {
    const int64_t now = NowNs();
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.push_back(event.timestamp);
    arrivals_.push_back(now);
    arrived_.notify_all();
    return ndk::ScopedAStatus::ok();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_.size();
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::minutes(3),
                             [&] { return samples_.size() >= count; });
  }
  std::vector<int64_t> Samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }
  std::vector<int64_t> Arrivals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<int64_t> samples_;   // guarded by mutex_
  std::vector<int64_t> arrivals_;  // guarded by mutex_
};

std::shared_ptr<IVESKService> MakeEngine(int als_read_ms) {
  sim::Reset();
  sim::SetReadLatency(sim::Read::kAls, std::chrono::milliseconds(als_read_ms));
  vesk::host::ScopedPropertyFile props({{"persist.vendor.camera.vesk_supported", "true"},
                                        {"persist.vendor.camera.vesk_range_supported", "false"}});
  android::vesk::binder::ServiceOptions options;
  options.startup_delay = std::chrono::milliseconds(0);
  return android::vesk::binder::MakeService(options);
}

// Opens an ALS handle with `callback` (if any) and enables it at `period`.
int32_t Subscribe(IVESKService& service, int32_t period,
                  const std::shared_ptr<TimingCallback>& callback) {
  int32_t handle = 0;
  int32_t result = 0;
  service.Open(kAls, &handle);
  if (callback != nullptr) service.SetCallback(handle, callback, &result);
  service.Enable(handle, period, &result);
  return handle;
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
  return values[index];
}

void BM_Cadence(benchmark::State& state) {
  const int32_t period = static_cast<int32_t>(state.range(0));
  const size_t intervals = period <= 20 ? 300 : period <= 200 ? 60 : 20;
  std::shared_ptr<IVESKService> service = MakeEngine(period <= 20 ? 10 : 30);
  for (auto _ : state) {
    const int32_t handle = Subscribe(*service, period, nullptr);
    sim::WaitForCalls("AmbientLightSensor::ReadSingleShot", intervals + 1, std::chrono::minutes(3));
    service->Close(handle);
  }
  // Each cycle starts with its read.
  std::vector<Clock::time_point> starts;
  for (const sim::Call& call : sim::Calls()) {
    if (call.name == "AmbientLightSensor::ReadSingleShot") starts.push_back(call.time);
  }
  std::vector<double> errors_us;
  for (size_t i = 1; i < starts.size() && i <= intervals; ++i) {
    const double interval_us =
        std::chrono::duration<double, std::micro>(starts[i] - starts[i - 1]).count();
    errors_us.push_back(std::abs(interval_us - period * 1000.0));
  }
  state.counters["intervals"] = static_cast<double>(errors_us.size());
  state.counters["err_median_us"] = Percentile(errors_us, 0.5);
  state.counters["err_p99_us"] = Percentile(errors_us, 0.99);
  state.counters["err_max_us"] = Percentile(errors_us, 1.0);
}
BENCHMARK(BM_Cadence)
    ->Arg(20)
    ->Arg(200)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int ServeEngine(const std::string& name) {
  std::shared_ptr<IVESKService> service = MakeEngine(kSampleReadMs);
  if (AServiceManager_addService(service->asBinder().get(), name.c_str()) != EX_NONE) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  ABinderProcess_joinThreadPool();
  return 0;
}

// The service under test: in this process (argument 0), or in a peer process
// (1) that `*peer` keeps alive. Null, with the benchmark skipped, when the
// peer did not start.
std::shared_ptr<IVESKService> ServiceAt(benchmark::State& state,
                                        std::unique_ptr<PeerProcess>* peer) {
  if (state.range(0) == 0) return MakeEngine(kSampleReadMs);
  static int counter = 0;
  const std::string name = "engine" + std::to_string(++counter);
  *peer = std::make_unique<PeerProcess>(std::vector<std::string>{"--serve-engine", name});
  std::shared_ptr<IVESKService> service;
  if ((*peer)->ready()) {
    service = IVESKService::fromBinder(ndk::SpAIBinder(AServiceManager_getService(name.c_str())));
  }
  if (service == nullptr) state.SkipWithError("service did not start");
  return service;
}

double CallUs(const std::function<void()>& call) {
  const int64_t start = NowNs();
  call();
  return static_cast<double>(NowNs() - start) / 1000.0;
}

// Hand-over: a fresh handle's delivery thread polls as soon as Enable starts
// it, and finds a sample it has not had, so Enable's start to OnEvent is the
// delivery path without the wait for the next poll.
void BM_Delivery(benchmark::State& state) {
  std::unique_ptr<PeerProcess> peer;
  std::shared_ptr<IVESKService> service = ServiceAt(state, &peer);
  if (service == nullptr) return;
  auto callback = ndk::SharedRefBase::make<TimingCallback>();
  const int32_t sampler = Subscribe(*service, kLongPeriodMs, nullptr);
  Event event{};
  int32_t result = -1;
  while (result != 0) service->PollOnce(sampler, &event, &result);  // one sample stored
  std::vector<double> handover_us;
  std::vector<double> enable_us;
  std::vector<double> poll_us;
  size_t delivered = 0;
  for (auto _ : state) {
    int32_t listener = 0;
    service->Open(kAls, &listener);
    service->SetCallback(listener, callback, &result);
    const int64_t start = NowNs();
    enable_us.push_back(CallUs([&] { service->Enable(listener, kLongPeriodMs, &result); }));
    callback->WaitFor(++delivered);
    handover_us.push_back(static_cast<double>(callback->Arrivals().back() - start) / 1000.0);
    // The baseline: a small call that fills an Event, as PollOnce does.
    poll_us.push_back(CallUs([&] { service->PollOnce(listener, &event, &result); }));
    service->Close(listener);
  }
  service->Close(sampler);
  state.counters["handover_median_us"] = Percentile(handover_us, 0.5);
  state.counters["handover_p99_us"] = Percentile(handover_us, 0.99);
  state.counters["enable_call_median_us"] = Percentile(enable_us, 0.5);
  state.counters["pollonce_call_median_us"] = Percentile(poll_us, 0.5);
  state.counters["handover_per_call"] = Percentile(handover_us, 0.5) / Percentile(poll_us, 0.5);
}
BENCHMARK(BM_Delivery)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The baseline on its own: back-to-back small synchronous calls.
void BM_PollOnce(benchmark::State& state) {
  std::unique_ptr<PeerProcess> peer;
  std::shared_ptr<IVESKService> service = ServiceAt(state, &peer);
  if (service == nullptr) return;
  int32_t handle = 0;
  service->Open(kAls, &handle);
  Event event{};
  int32_t result = 0;
  for (auto _ : state) service->PollOnce(handle, &event, &result);
  service->Close(handle);
}
BENCHMARK(BM_PollOnce)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// End to end: a client at the sampling period, from each sample's read to
// its OnEvent; includes the wait for the client's next poll (up to a period).
void BM_DeliveryEndToEnd(benchmark::State& state) {
  std::unique_ptr<PeerProcess> peer;
  std::shared_ptr<IVESKService> service = ServiceAt(state, &peer);
  if (service == nullptr) return;
  auto callback = ndk::SharedRefBase::make<TimingCallback>();
  for (auto _ : state) {
    const int32_t listener = Subscribe(*service, kSamplePeriodMs, callback);
    callback->WaitFor(kEndToEndEvents);
    service->Close(listener);
  }
  const std::vector<int64_t> samples = callback->Samples();
  const std::vector<int64_t> arrivals = callback->Arrivals();
  std::vector<double> latency_us;
  for (size_t i = 0; i < samples.size(); ++i) {
    latency_us.push_back(static_cast<double>(arrivals[i] - samples[i]) / 1000.0);
  }
  state.counters["events"] = static_cast<double>(latency_us.size());
  state.counters["latency_median_us"] = Percentile(latency_us, 0.5);
  state.counters["latency_p99_us"] = Percentile(latency_us, 0.99);
}
BENCHMARK(BM_DeliveryEndToEnd)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A client process: streams ALS events at the sampling period, says "ready"
// once the first has come, then after `seconds` prints how many came since
// and waits to be killed.
int StreamClient(const std::string& name, double seconds) {
  ABinderProcess_startThreadPool();
  auto service =
      IVESKService::fromBinder(ndk::SpAIBinder(AServiceManager_getService(name.c_str())));
  if (service == nullptr) return 1;
  auto callback = ndk::SharedRefBase::make<TimingCallback>();
  Subscribe(*service, kSamplePeriodMs, callback);
  if (!callback->WaitFor(1)) return 1;
  const size_t before = callback->Count();
  std::printf("ready\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  std::printf("%zu\n", callback->Count() - before);
  std::fflush(stdout);
  pause();
  return 0;
}

// The CPU time of process `pid` so far, all its threads together.
double CpuSeconds(pid_t pid) {
  clockid_t clock;
  struct timespec time {};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &time) != 0) return 0;
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

std::unique_ptr<PeerProcess> StartEngine(benchmark::State& state, std::string* name) {
  static int counter = 0;
  *name = "engine_alone" + std::to_string(++counter);
  auto engine = std::make_unique<PeerProcess>(std::vector<std::string>{"--serve-engine", *name});
  if (!engine->ready()) state.SkipWithError("service did not start");
  return engine;
}

constexpr double kStreamSeconds = 4;

void BM_StreamingCpu(benchmark::State& state) {
  const int64_t clients = state.range(0);
  std::string name;
  std::unique_ptr<PeerProcess> engine = StartEngine(state, &name);
  if (!engine->ready()) return;
  for (auto _ : state) {
    std::vector<std::unique_ptr<PeerProcess>> streams;
    for (int64_t i = 0; i < clients; ++i) {
      streams.push_back(std::make_unique<PeerProcess>(
          std::vector<std::string>{"--stream-client", name, std::to_string(kStreamSeconds)}));
      if (!streams.back()->ready()) {
        state.SkipWithError("a client did not stream");
        return;
      }
    }
    const double cpu_before = CpuSeconds(engine->pid());
    const int64_t start = NowNs();
    double events = 0;
    for (auto& stream : streams) events += std::atof(stream->NextLine().c_str());
    const double window = static_cast<double>(NowNs() - start) / 1e9;
    const double cpu = CpuSeconds(engine->pid()) - cpu_before;
    // Every client counted over kStreamSeconds, all inside the window.
    const double events_per_s = events / kStreamSeconds;
    state.counters["events_per_s"] = events_per_s;
    state.counters["daemon_cpu_pct"] = cpu / window * 100;
    state.counters["cpu_us_per_event"] = cpu / window / events_per_s * 1e6;
  }
}
BENCHMARK(BM_StreamingCpu)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Voluntary context switches of every thread of process `pid`.
double Wakeups(pid_t pid) {
  double total = 0;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream status(task.path() / "status");
    std::string word;
    while (status >> word) {
      if (word == "voluntary_ctxt_switches:") {
        double count = 0;
        status >> count;
        total += count;
      }
    }
  }
  return total;
}

void BM_IdleWakeups(benchmark::State& state) {
  std::string name;
  std::unique_ptr<PeerProcess> engine = StartEngine(state, &name);
  if (!engine->ready()) return;
  std::this_thread::sleep_for(std::chrono::seconds(1));  // past its start
  for (auto _ : state) {
    const double before = Wakeups(engine->pid());
    const int64_t start = NowNs();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double seconds = static_cast<double>(NowNs() - start) / 1e9;
    state.counters["wakeups_per_s"] = (Wakeups(engine->pid()) - before) / seconds;
  }
}
BENCHMARK(BM_IdleWakeups)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--serve-engine") == 0) return ServeEngine(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--stream-client") == 0) {
    return StreamClient(argv[2], std::atof(argv[3]));
  }
  char dir[] = "/tmp/vesk-engine-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  setenv("VESK_BINDER_DIR", dir, 1);
  ABinderProcess_startThreadPool();  // callbacks from the peer arrive on it
  const int status = RunBenchmarks(argc, argv);
  std::system((std::string("rm -rf ") + dir).c_str());
  return status;
}
