// What a client's connection sees of its peer in each state it can be in
// (session.h has the table): the peer's hang-up, and what the peer sends.
// The peer is the helper process; this process is the client, its pool
// started. Each case prints how long the hang-up or the callback took.
#include <aidl/vesk/test/ITestService.h>
#include <android/binder_manager.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "test_services.h"
#include "wire_format.h"

namespace vesk::binder {
namespace {

using aidl::vesk::test::ITestCallback;
using ndk::ScopedAStatus;
using ndk::SpAIBinder;
using Clock = std::chrono::steady_clock;

// Generous: the transport's own bounds are a tick (2 ms) or the peer's pace;
// sanitizers and a loaded machine stretch them, never to this.
constexpr std::chrono::seconds kBound{2};
// How long the callers that hold a state are given to get there (there is
// no event to wait for: they wait inside the transport).
constexpr std::chrono::milliseconds kSettle{200};

// Its one-way Pings wait while the gate is shut.
class GatedCallback : public test::TestCallback {
 public:
  ScopedAStatus Ping(int32_t seq) override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    }
    return TestCallback::Ping(seq);
  }
  void SetOpen(bool open) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = open;
    changed_.notify_all();
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kBound * 10, [this] { return entered_ > 0; });
  }
  bool Pinged(int32_t seq, std::chrono::seconds timeout) {
    return recorder.WaitUntil(
        [&] { return std::find(pings.begin(), pings.end(), seq) != pings.end(); }, timeout);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int entered_ = 0;
};

// The connection to one helper (a name of its own) and what holds its state.
struct Connection {
  Connection() : served(test::UniqueName("state")) {
    callback = ndk::SharedRefBase::make<GatedCallback>();
    EXPECT_TRUE(served.control->Hold(callback).isOk());
  }
  ~Connection() { Resume(); }
  // Lets go of the state: the peer runs again, the callback's gate opens, and
  // the calls that held the state return.
  void Resume() {
    if (stopped) kill(served.helper.pid(), SIGCONT);
    stopped = false;
    callback->SetOpen(true);
    for (std::thread& caller : callers) caller.join();
    callers.clear();
  }
  void Stop() {
    served.helper.Kill(SIGSTOP);
    stopped = true;
  }

  test::Served served;
  std::shared_ptr<GatedCallback> callback;
  std::vector<std::thread> callers;
  bool stopped = false;
};

struct State {
  const char* name;
  void (*enter)(Connection&);
  // The peer cannot take a call in this state: the callback is asked for
  // before the state is entered, and sent when it is left.
  bool ask_first;
};

void BackToBack(Connection& c) {
  for (int i = 0; i < 10; ++i) {
    int32_t pid = 0;
    ASSERT_TRUE(c.served.control->CallingPid(&pid).isOk());
  }
}

void NowAndThen(Connection& c) {
  for (int i = 0; i < 3; ++i) {
    // The pause is the state: calls further apart than the transport's pace.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int32_t pid = 0;
    ASSERT_TRUE(c.served.control->CallingPid(&pid).isOk());
  }
}

void OutputPastTheBound(Connection& c) {
  c.Stop();
  // Calls too large for the socket: more than kMaxUnreadBytes waits for the
  // stopped peer, and the pool reads no more of its calls.
  constexpr size_t kArray = 200 << 10;  // under the large-array threshold: a frame
  constexpr size_t kCalls = 2 * kMaxUnreadBytes / (2 * kArray) + 2;
  for (size_t i = 0; i < kCalls; ++i) {
    c.callers.emplace_back([control = c.served.control] {
      std::vector<int8_t> array(kArray, 1);
      int32_t sum = 0;
      control->Checksum(array, array, &sum);
    });
  }
  std::this_thread::sleep_for(kSettle);
}

void LargeReplyInFlight(Connection& c) {
  size_t rings = test::RingMappings(getpid());
  c.callers.emplace_back([control = c.served.control] {
    std::vector<int8_t> data;
    control->Bulk(96000000, &data);
  });
  // The peer's ring is mapped here once its reply starts through it; the
  // peer stops with the reply part way.
  Clock::time_point until = Clock::now() + kBound * 10;
  while (test::RingMappings(getpid()) == rings && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(test::RingMappings(getpid()), rings) << "the large reply never started";
  c.Stop();
}

void OnewayQueueFull(Connection& c) {
  c.callback->SetOpen(false);
  // The first Ping holds the object; the rest wait to run until the pool
  // reads no more, and the caller waits behind them for its reply.
  c.callers.emplace_back([control = c.served.control, callback = c.callback] {
    control->PingBack(callback, static_cast<int32_t>(kMaxOnewayWaiting + 64));
  });
  ASSERT_TRUE(c.callback->WaitEntered());
  std::this_thread::sleep_for(kSettle);
}

const State kStates[] = {
    {"QuietAfterBackToBackCalls", BackToBack, false},
    {"OneCallNowAndThen", NowAndThen, false},
    {"ReadingPausedPastTheOutputBound", OutputPastTheBound, true},
    {"LargeReplyInFlight", LargeReplyInFlight, false},
    {"FullOnewayQueue", OnewayQueueFull, false},
};

double Millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct DeathWait {
  static void OnDied(void* cookie) {
    auto* self = static_cast<DeathWait*>(cookie);
    self->recorder.Record([&] { self->at = Clock::now(); });
  }
  test::Recorder recorder;
  Clock::time_point at{};  // guarded by recorder.mutex()
};

class PeerHangsUp : public ::testing::TestWithParam<State> {};
class PeerSends : public ::testing::TestWithParam<State> {};

TEST_P(PeerHangsUp, ItsDeathNoticeComesWithinTheBound) {
  Connection c;
  SpAIBinder old = c.served.control->asBinder();
  DeathWait death;
  ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(DeathWait::OnDied));
  ASSERT_EQ(AIBinder_linkToDeath(old.get(), recipient.get(), &death), STATUS_OK);
  GetParam().enter(c);

  Clock::time_point killed = Clock::now();
  c.served.helper.Kill(SIGKILL);  // and reaped
  c.stopped = false;
  ASSERT_TRUE(death.recorder.WaitUntil([&] { return death.at != Clock::time_point{}; }, kBound))
      << "no death notice";
  {
    std::lock_guard<std::mutex> lock(death.recorder.mutex());
    std::printf("[ state ] %s: death notice %.2f ms after the kill\n", GetParam().name,
                Millis(death.at - killed));
  }
  EXPECT_FALSE(AIBinder_isAlive(old.get()));
  int32_t pid = 0;
  EXPECT_EQ(c.served.control->CallingPid(&pid).getStatus(), STATUS_DEAD_OBJECT);
}

TEST_P(PeerHangsUp, ALookupNeverReturnsTheDeadProxy) {
  Connection c;
  SpAIBinder old = c.served.control->asBinder();
  std::string name = c.served.name + "_ctl";
  GetParam().enter(c);

  c.served.helper.Kill(SIGKILL);  // and reaped
  c.stopped = false;
  // Asked at once: the old process is gone, so its proxy is never the answer.
  SpAIBinder looked(AServiceManager_checkService(name.c_str()));
  EXPECT_NE(looked.get(), old.get()) << "a lookup returned the dead proxy";
  c.Resume();

  // Served anew under the same name: lookups reach the new process.
  test::Served again(c.served.name);
  ASSERT_NE(again.control, nullptr);
  EXPECT_NE(again.control->asBinder().get(), old.get());
  int32_t pid = 0;
  EXPECT_TRUE(again.control->CallingPid(&pid).isOk());
  EXPECT_EQ(pid, getpid());
}

TEST_P(PeerSends, ItsCallbackRunsWithinTheBound) {
  Connection c;
  constexpr int32_t kSeq = 1000000;
  const State& state = GetParam();
  if (state.ask_first) {
    // Sent a little after the peer resumes, while what waited for it goes.
    ASSERT_TRUE(c.served.control->PingSoon(c.callback, kSeq, 50).isOk());
  }
  state.enter(c);
  Clock::time_point asked = Clock::now();
  if (!state.ask_first) {
    ASSERT_TRUE(c.served.control->PingSoon(c.callback, kSeq, 0).isOk());
  }
  if (c.stopped) kill(c.served.helper.pid(), SIGCONT);
  c.stopped = false;
  c.callback->SetOpen(true);
  ASSERT_TRUE(c.callback->Pinged(kSeq, kBound)) << "the callback did not run";
  std::printf("[ state ] %s: callback %.2f ms after it was sent for\n", state.name,
              Millis(Clock::now() - asked));
}

std::string StateName(const ::testing::TestParamInfo<State>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(States, PeerHangsUp, ::testing::ValuesIn(kStates), StateName);
INSTANTIATE_TEST_SUITE_P(States, PeerSends, ::testing::ValuesIn(kStates), StateName);

// The serving side: a thread that stays on after a call sees its peer go.
TEST(PeerHangsUpWhileServed, AThreadStayingOnAfterTheCallSeesIt) {
  auto control = ndk::SharedRefBase::make<test::TestControl>();
  std::string name = test::UniqueName("served_state");
  ASSERT_EQ(AServiceManager_addService(control->asBinder().get(), name.c_str()), EX_NONE);
  test::Helper client("client", name);
  // Ready once its Hold has returned: the serving thread reads on.
  ASSERT_EQ(client.ReadLine(), "ready");
  Clock::time_point killed = Clock::now();
  client.Kill(SIGKILL);
  ASSERT_TRUE(control->recorder.WaitUntil([&] { return !control->deaths.empty(); }, kBound));
  std::printf("[ state ] ServingThreadStayingOn: death notice within %.2f ms of the kill\n",
              Millis(Clock::now() - killed));
}

}  // namespace
}  // namespace vesk::binder
