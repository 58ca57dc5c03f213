// The service lock as client processes meet it: a long sensor read is waited
// out, a read that never ends brings the daemon down about ten seconds after
// a caller began to wait for it, and callers of a busy daemon are served in
// the order they asked.
#include <aidl/android/vesk/IVESKService.h>
#include <android-base/unique_fd.h>
#include <android/binder_manager.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <veskservice/client_constants.h>
#include <veskservice/testing/daemon.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace vt = veskservice::testing;
using aidl::android::vesk::Event;
using aidl::android::vesk::IVESKService;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int32_t kModeAls = static_cast<int32_t>(veskservice::SensorMode::kAls);
constexpr int32_t kModeFlicker = static_cast<int32_t>(veskservice::SensorMode::kFlicker);
constexpr size_t kFlickerRawBytes = 96000000;
constexpr char kFatalLine[] = "Check failed: lck.owns_lock()";

// ---- The looper client, run instead of the tests when kLooperVariable is set ----

// Its value: how many captures the looper makes.
constexpr char kLooperVariable[] = "VESK_LOCK_WAIT_LOOPER";

int64_t Nanoseconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Captures as a command-line client makes them, one after the other: open a
// FLICKER handle, read the raw data, close it. Prints "read <asked>
// <answered>" per read on the steady clock, which every process shares. An
// Open refused because ten handles are open is asked again: it has waited
// its turn for the lock, behind the reads in line.
int RunLooper(int captures) {
  auto service = IVESKService::fromBinder(
      ndk::SpAIBinder(AServiceManager_waitForService("veskservice")));
  if (service == nullptr) return 1;
  for (int capture = 0; capture < captures; ++capture) {
    int32_t handle = -1;
    for (int attempt = 0; attempt < 200 && handle == -1; ++attempt) {
      if (!service->Open(kModeFlicker, &handle).isOk()) return 1;
    }
    if (handle <= 0) {
      std::fprintf(stderr, "looper: Open gave %d\n", handle);
      return 1;
    }
    std::vector<int8_t> data;
    int32_t result = -1;
    const Clock::time_point asked = Clock::now();
    const bool ok = service->GetFlickerRawData(handle, 0, &data, &result).isOk();
    const Clock::time_point answered = Clock::now();
    if (!ok || result != 0 || data.size() != kFlickerRawBytes) {
      std::fprintf(stderr, "looper: read %d: status %s, result %d, %zu bytes\n", capture,
                   ok ? "ok" : "failed", result, data.size());
      return 1;
    }
    std::printf("read %lld %lld\n", static_cast<long long>(Nanoseconds(asked)),
                static_cast<long long>(Nanoseconds(answered)));
    std::fflush(stdout);
    std::vector<int8_t>().swap(data);
    if (!service->Close(handle).isOk()) return 1;
  }
  return 0;
}

class LooperEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    const char* captures = std::getenv(kLooperVariable);
    if (captures != nullptr) _exit(RunLooper(std::atoi(captures)));
  }
};
const auto* const kEnvironment = testing::AddGlobalTestEnvironment(new LooperEnvironment);

// ---- The test side ----

// A scene file of `text`, removed at the end.
class SceneFile {
 public:
  explicit SceneFile(const std::string& text) {
    char name[] = "/tmp/vesk-lock-wait-scene-XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    path_ = name;
    std::ofstream(path_) << text;
  }
  ~SceneFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::unique_ptr<vt::Daemon> StartDaemon(const SceneFile& scene) {
  vt::DaemonOptions options;
  options.scene = scene.path();
  std::string error;
  std::unique_ptr<vt::Daemon> daemon = vt::Daemon::Start(options, &error);
  EXPECT_NE(daemon, nullptr) << error;
  return daemon;
}

int32_t Open(IVESKService& service, int32_t mode) {
  int32_t handle = -1;
  EXPECT_TRUE(service.Open(mode, &handle).isOk());
  EXPECT_GT(handle, 0);
  return handle;
}

// The daemon's text dump, through the binder's dump transaction.
std::string Dump(IVESKService& service) {
  android::base::unique_fd file(memfd_create("lock-wait-dump", MFD_CLOEXEC));
  EXPECT_TRUE(file.ok());
  EXPECT_EQ(STATUS_OK, service.dump(file.get(), nullptr, 0));
  std::string text(4096, '\0');
  const ssize_t got = pread(file.get(), text.data(), text.size(), 0);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return text;
}

// Milliseconds, so that a failed comparison shows numbers.
int64_t Ms(Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

std::string Log(const std::vector<vt::LogLine>& lines) {
  std::string text;
  for (const vt::LogLine& line : lines) text += line.text + "\n";
  return text;
}

struct Finished {
  Clock::time_point at;
  bool ok = false;
  int32_t result = -1;
  size_t bytes = 0;
};

// A raw read of 11 s, a dump at 8 s and a poll at 8.5 s: the dump gives up
// after its second and leaves the line, and the poll, behind it, gets the
// lock when the read ends. No single holding went on ten seconds past the
// poll's arrival, so the daemon lives.
TEST(LockWait, APollBehindALongReadAndADumpThatGaveUpIsAnsweredWhenTheReadEnds) {
  SceneFile scene("flicker_raw_read_ms=11000\n");
  std::unique_ptr<vt::Daemon> daemon = StartDaemon(scene);
  ASSERT_NE(daemon, nullptr);
  std::shared_ptr<IVESKService> service = daemon->service();
  const int32_t flicker = Open(*service, kModeFlicker);
  const int32_t als = Open(*service, kModeAls);

  const Clock::time_point start = Clock::now();
  Finished read;
  std::thread reader([&] {
    std::vector<int8_t> data;
    read.ok = service->GetFlickerRawData(flicker, 0, &data, &read.result).isOk();
    read.bytes = data.size();
    read.at = Clock::now();
  });
  std::string dump;
  Clock::time_point dumped;
  std::thread dumper([&] {
    std::this_thread::sleep_until(start + milliseconds(8000));
    dump = Dump(*service);
    dumped = Clock::now();
  });
  std::this_thread::sleep_until(start + milliseconds(8500));
  Event event{};
  Finished poll;
  poll.ok = service->PollOnce(als, &event, &poll.result).isOk();
  poll.at = Clock::now();
  dumper.join();
  reader.join();

  EXPECT_EQ(0u, dump.rfind("veskservice: busy", 0)) << dump;
  EXPECT_GE(Ms(dumped - start), 9000);
  EXPECT_LT(Ms(dumped - start), 11000) << "the dump waited for the read";
  EXPECT_TRUE(read.ok);
  EXPECT_EQ(0, read.result);
  EXPECT_EQ(kFlickerRawBytes, read.bytes);
  EXPECT_TRUE(poll.ok) << Log(daemon->LogLines());
  EXPECT_GE(Ms(poll.at - start), 11000);
  EXPECT_LT(Ms(poll.at - start), 16000);

  const vt::DaemonExit exit = daemon->Stop();
  EXPECT_TRUE(exit.clean) << exit.description;
  EXPECT_FALSE(vt::HasLine(exit.log, "veskservice", kFatalLine)) << Log(exit.log);
}

// A read far longer than the test, which has held the lock for 4 s when a
// poll comes: the daemon ends with the fatal line ten seconds after the poll
// began to wait, not ten seconds after the read began.
TEST(LockWait, AHolderStuckForGoodEndsTheDaemonTenSecondsAfterAWaiterBegan) {
  SceneFile scene("flicker_raw_read_ms=60000\n");
  std::unique_ptr<vt::Daemon> daemon = StartDaemon(scene);
  ASSERT_NE(daemon, nullptr);
  std::shared_ptr<IVESKService> service = daemon->service();
  const int32_t flicker = Open(*service, kModeFlicker);
  const int32_t als = Open(*service, kModeAls);

  const Clock::time_point start = Clock::now();
  // Both calls end when the daemon does.
  std::thread reader([&] {
    std::vector<int8_t> data;
    int32_t result = 0;
    service->GetFlickerRawData(flicker, 0, &data, &result);
  });
  std::this_thread::sleep_until(start + milliseconds(4000));
  const Clock::time_point waited = Clock::now();
  std::thread poller([&] {
    Event event{};
    int32_t result = 0;
    service->PollOnce(als, &event, &result);
  });
  const bool ended = daemon->WaitForEnd(milliseconds(30000));
  const Clock::time_point end = Clock::now();
  poller.join();
  reader.join();

  ASSERT_TRUE(ended) << Log(daemon->LogLines());
  EXPECT_GE(Ms(end - waited), 10000);
  EXPECT_LT(Ms(end - waited), 20000);
  const vt::DaemonExit exit = daemon->Stop();
  EXPECT_FALSE(exit.clean);
  bool fatal = false;
  for (const vt::LogLine& line : exit.log) {
    fatal = fatal || (line.priority == 'F' && line.tag == "veskservice" &&
                      line.message.find(kFatalLine) != std::string::npos);
  }
  EXPECT_TRUE(fatal) << exit.description << "\n" << Log(exit.log);
}

struct RawRead {
  int looper = 0;
  Clock::time_point asked;
  Clock::time_point answered;
};

// A looper client process; its stdout is read by `Reads`.
class Looper {
 public:
  Looper(int index, int captures) : index_(index) {
    int out[2];
    EXPECT_EQ(0, pipe2(out, O_CLOEXEC));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env_strings = {std::string(kLooperVariable) + "=" +
                                            std::to_string(captures)};
    for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
    std::vector<char*> env;
    for (std::string& e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    EXPECT_EQ(0, posix_spawn(&pid_, self, &actions, nullptr, argv, env.data()));
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    output_.reset(out[0]);
  }

  // Waits for the looper's end: its reads, and whether it exited with 0.
  bool Finish(std::vector<RawRead>* reads) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(output_.get(), buffer, sizeof(buffer))) > 0;) {
      text.append(buffer, static_cast<size_t>(n));
    }
    int status = -1;
    const bool reaped = waitpid(pid_, &status, 0) == pid_;
    // Among the test framework's own lines.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      long long asked = 0;
      long long answered = 0;
      if (std::sscanf(line.c_str(), "read %lld %lld", &asked, &answered) != 2) continue;
      reads->push_back({index_, Clock::time_point(std::chrono::nanoseconds(asked)),
                        Clock::time_point(std::chrono::nanoseconds(answered))});
    }
    return reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  int index_;
  pid_t pid_ = -1;
  android::base::unique_fd output_;
};

// Twelve clients capture raw data in a loop, each read holding the lock for
// 1.5 s: at most ten handles are open, so a read waits for at most nine
// holdings ahead of it besides its own, and reads are served in the order they
// were asked. (Asks closer than kAskedTogether are left unordered: the
// transport may carry them in either order. Answers are 1.5 s apart, far
// more than a reply's transfer can shift them.)
TEST(LockWait, RawReadLoopersAreEachAnsweredInTheOrderTheyAsked) {
  constexpr int kLoopers = 12;
  constexpr int kCaptures = 2;
  constexpr milliseconds kHolding(1500);
  constexpr milliseconds kAskedTogether(200);
  SceneFile scene("flicker_raw_read_ms=1500\n");
  std::unique_ptr<vt::Daemon> daemon = StartDaemon(scene);
  ASSERT_NE(daemon, nullptr);

  std::vector<std::unique_ptr<Looper>> loopers;
  for (int i = 0; i < kLoopers; ++i) loopers.push_back(std::make_unique<Looper>(i, kCaptures));
  std::vector<RawRead> reads;
  for (int i = 0; i < kLoopers; ++i) {
    EXPECT_TRUE(loopers[i]->Finish(&reads)) << "looper " << i << "\n" << Log(daemon->LogLines());
  }

  EXPECT_EQ(static_cast<size_t>(kLoopers * kCaptures), reads.size());
  std::sort(reads.begin(), reads.end(),
            [](const RawRead& a, const RawRead& b) { return a.asked < b.asked; });
  ASSERT_GE(reads.size(), 2u);
  // A holding is the sensor's 1.5 s and whatever the daemon does around it,
  // which a sanitizer's build makes longer: measured from the answers' spacing.
  Clock::time_point first = reads.front().answered;
  Clock::time_point last = first;
  for (const RawRead& r : reads) {
    first = std::min(first, r.answered);
    last = std::max(last, r.answered);
  }
  const Clock::duration holding = std::max<Clock::duration>(
      kHolding, (last - first) / static_cast<int>(reads.size() - 1));
  const auto longest_wait = 10 * holding + seconds(3);
  int out_of_order = 0;
  for (size_t i = 0; i < reads.size(); ++i) {
    EXPECT_LT(Ms(reads[i].answered - reads[i].asked), Ms(longest_wait))
        << "looper " << reads[i].looper;
    for (size_t j = i + 1; j < reads.size(); ++j) {
      if (reads[j].asked - reads[i].asked > kAskedTogether &&
          reads[j].answered < reads[i].answered) {
        ++out_of_order;
      }
    }
  }
  EXPECT_EQ(0, out_of_order) << "reads answered before reads asked earlier";
  Clock::duration longest{};
  for (const RawRead& r : reads) longest = std::max(longest, r.answered - r.asked);
  RecordProperty("longest_wait_ms", static_cast<int>(Ms(longest)));
  RecordProperty("holding_ms", static_cast<int>(Ms(holding)));

  const vt::DaemonExit exit = daemon->Stop();
  EXPECT_TRUE(exit.clean) << exit.description;
  EXPECT_FALSE(vt::HasLine(exit.log, "veskservice", kFatalLine)) << Log(exit.log);
}

}  // namespace
