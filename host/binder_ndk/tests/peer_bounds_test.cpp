// What one peer can make a process hold, and what a forked child holds of
// its parent's: a pipelining peer that never reads, holders of memory of
// unequal size when the process's limit is reached, and a child that lives on
// after its parent is killed.
#include <aidl/android/vesk/IVESKService.h>
#include <android/binder_manager.h>
#include <gtest/gtest.h>
#include <log/log.h>
#include <log/log_capture.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peer_memory.h"
#include "peers.h"
#include "session.h"
#include "test_services.h"
#include "wire_format.h"

namespace {

using namespace vesk::binder;
using namespace vesk::binder::test;
using aidl::android::vesk::IVESKService;
using vesk::host::LogCapture;
using vesk::host::LogRecord;

constexpr uint32_t kGetFlickerRawData = FIRST_CALL_TRANSACTION + 7;

std::string ServeLocally() {
  static std::vector<std::shared_ptr<TestVeskService>> kept;  // registered for good
  kept.push_back(ndk::SharedRefBase::make<TestVeskService>());
  const std::string name = UniqueName("local");
  EXPECT_EQ(AServiceManager_addService(kept.back()->asBinder().get(), name.c_str()), EX_NONE);
  return name;
}

std::vector<uint8_t> RawDataCall(uint64_t call_id, int32_t size) {
  return CallFrame(call_id, kGetFlickerRawData, CallData(IVESKService::descriptor, [&](AParcel* p) {
                     AParcel_writeInt32(p, 1);     // handle
                     AParcel_writeInt32(p, size);  // the data to return
                     AParcel_writeInt32(p, 0);     // the caller's vector
                   }));
}

bool HungUp(const RawPeer& peer) {
  struct pollfd watch {
    peer.fd(), POLLRDHUP, 0
  };
  return poll(&watch, 1, 0) == 1;
}

// ---- A peer that never reads ----

// Replies to a peer that does not read wait in its queue; past 4 MiB the
// pool reads no more of its calls, however many it has sent.
TEST(NonReader, APipeliningPeerKeepsItsRepliesQueueNearTheBound) {
  const std::string name = ServeLocally();
  RawPeer peer(name);
  ASSERT_TRUE(peer.connected());
  constexpr int32_t kReplyBytes = 128 << 10;  // below the large-array threshold: queued whole
  constexpr uint64_t kCalls = 512;            // 64 MiB of replies, if all were answered
  // What earlier connections held is given back as they close.
  auto settled = [] { return PeerMemory::InUse() < kMaxUnreadBytes / 8; };
  for (int i = 0; i < 20000 && !settled(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(settled()) << (PeerMemory::InUse() >> 20) << " MiB held before";
  std::vector<uint8_t> calls;
  for (uint64_t id = 1; id <= kCalls; ++id) {
    std::vector<uint8_t> call = RawDataCall(id, kReplyBytes);
    calls.insert(calls.end(), call.begin(), call.end());
  }
  ASSERT_TRUE(peer.Send(calls));  // small calls: all in the socket's buffer at once
  auto held = [] { return PeerMemory::InUse(); };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (held() < kMaxUnreadBytes && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(held(), kMaxUnreadBytes) << "the replies never reached the bound";
  // No event says that the pool has stopped reading: a second's watch, in
  // which the calls left would be answered many times over.
  size_t most = 0;
  const auto watched_until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < watched_until) {
    most = std::max(most, held());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The bound, and the replies of calls that were running when it was passed.
  EXPECT_LT(most, 2 * kMaxUnreadBytes) << (most >> 20) << " MiB held";
  // Read at last, every call is answered.
  std::vector<bool> answered(kCalls + 1, false);
  FrameHeader reply{};
  for (uint64_t got = 0; got < kCalls; ++got) {
    ASSERT_TRUE(peer.ReceiveFrame(&reply)) << got << " replies";
    ASSERT_TRUE(reply.call_id >= 1 && reply.call_id <= kCalls && !answered[reply.call_id]);
    answered[reply.call_id] = true;
  }
}

// ---- Reclaiming from the largest stalled holder ----

size_t ErrorLines(const std::vector<LogRecord>& records, const std::string& text) {
  return std::count_if(records.begin(), records.end(), [&](const LogRecord& r) {
    return r.tag == "binder_ndk" && r.priority == ANDROID_LOG_ERROR &&
           r.text.find(text) != std::string::npos;
  });
}

// Each holder sends all but the last byte of a frame and stalls. A frame
// that needs more than the process's limit leaves takes it from the largest
// holder alone; the smaller ones keep their connections.
TEST(Reclaim, OnlyTheLargestStalledHolderIsClosed) {
  const std::string name = ServeLocally();
  LogCapture logs;
  constexpr size_t kMiB = size_t{1} << 20;
  // 430 MiB in all, the largest in the middle: neither first nor last come.
  const std::vector<size_t> holds = {50 * kMiB, 90 * kMiB, 120 * kMiB, 100 * kMiB, 70 * kMiB};
  constexpr size_t kLargest = 2;
  std::vector<std::unique_ptr<RawPeer>> holders;
  const std::vector<uint8_t> piece(4 * kMiB, 0x5a);
  for (size_t hold : holds) {
    holders.push_back(std::make_unique<RawPeer>(name));
    RawPeer& holder = *holders.back();
    ASSERT_TRUE(holder.Send(Frame(Header(kTransaction, kRootObjectId, 1, kPingTransaction,
                                         static_cast<uint32_t>(hold + 1)))));
    for (size_t sent = 0; sent < hold; sent += piece.size()) {
      const size_t size = std::min(piece.size(), hold - sent);
      ASSERT_TRUE(holder.Send(std::vector<uint8_t>(piece.begin(), piece.begin() + size)));
    }
  }
  // Stalled is a matter of time: the holders have made no progress once it
  // has passed. A frame of 120 MiB, more than the 82 MiB left.
  std::this_thread::sleep_for(Session::kPeerStallTime);
  const std::vector<uint8_t> data(120 * kMiB, 1);
  bool answered = false;
  for (int attempt = 0; attempt < 50 && !answered; ++attempt) {
    RawPeer asker(name);
    FrameHeader reply{};
    answered = asker.Send(Frame(Header(kTransaction, kRootObjectId, 9, kPingTransaction,
                                       static_cast<uint32_t>(data.size())),
                                {}, data)) &&
               asker.ReceiveFrame(&reply) && reply.call_id == 9u;
  }
  ASSERT_TRUE(answered);
  EXPECT_TRUE(holders[kLargest]->WaitHungUp(std::chrono::seconds(20)));
  for (size_t i = 0; i < holders.size(); ++i) {
    if (i == kLargest) continue;
    EXPECT_FALSE(HungUp(*holders[i])) << "holder of " << holds[i] / kMiB << " MiB";
  }
  EXPECT_EQ(ErrorLines(logs.Records(), "without progress"), 1u);
  EXPECT_EQ(ErrorLines(logs.Records(), "(120 MiB)"), 1u);
}

// ---- A child forked after binder use ----

// The child keeps none of its parent's sockets: once the parent is killed,
// the service sees the hang-up, and its death notice comes, while the child
// lives on.
TEST(ForkedChild, ItsParentsDeathIsNoticedWhileTheChildLivesOn) {
  auto control = ndk::SharedRefBase::make<TestControl>();
  const std::string name = UniqueName("parent");
  ASSERT_EQ(AServiceManager_addService(control->asBinder().get(), name.c_str()), EX_NONE);
  Helper parent("forking-client", name);
  const std::string ready = parent.ReadLine();
  ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
  const pid_t child = static_cast<pid_t>(std::stol(ready.substr(6)));
  parent.Kill(SIGKILL);
  ASSERT_EQ(kill(child, 0), 0) << "the child lives on";
  // The child lives a minute: a notice that waited for it would not come in time.
  EXPECT_TRUE(control->recorder.WaitUntil([&] { return !control->deaths.empty(); },
                                          std::chrono::seconds(20)));
  EXPECT_EQ(kill(child, 0), 0) << "the child still lives";
  kill(child, SIGKILL);
}

}  // namespace
