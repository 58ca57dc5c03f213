// Random and mutated frames over real sockets to a served process while a
// good client keeps calling it: the good client sees no failure, and the
// served process's descriptors and threads come back to their figures.
#include <aidl/android/vesk/IVESKService.h>
#include <aidl/vesk/test/ITestService.h>
#include <android/binder_ibinder.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ibinder.h"
#include "peers.h"
#include "thread_pool.h"
#include "wire_format.h"

namespace {

using namespace vesk::binder;
using namespace vesk::binder::test;
using aidl::android::vesk::IVESKService;
using aidl::vesk::test::ITestService;

// Well-formed frames of each kind, to mutate.
std::vector<std::vector<uint8_t>> Templates() {
  auto ints = [](std::vector<int32_t> values) {
    return [values](AParcel* p) {
      for (int32_t v : values) AParcel_writeInt32(p, v);
    };
  };
  const char* vesk = IVESKService::descriptor;
  std::vector<uint8_t> with_binder = CallData(vesk, ints({7}));
  uint32_t offset = static_cast<uint32_t>(with_binder.size());
  std::vector<uint8_t> flat = FlatBinderData(0);
  with_binder.insert(with_binder.end(), flat.begin(), flat.end());
  return {
      Frame(Header(kTransaction, kRootObjectId, 1, kPingTransaction)),
      CallFrame(2, FIRST_CALL_TRANSACTION + 0, CallData(vesk, ints({3}))),
      CallFrame(3, FIRST_CALL_TRANSACTION + 6, CallData(vesk, ints({5}))),
      CallFrame(4, FIRST_CALL_TRANSACTION + 7, CallData(vesk, ints({1, 64, 64}))),
      CallFrame(5, FIRST_CALL_TRANSACTION + 8, CallData(vesk, ints({2, 3, 10, 20, 30}))),
      Frame(Header(kTransaction, kRootObjectId, 6, FIRST_CALL_TRANSACTION + 4,
                   static_cast<uint32_t>(with_binder.size()), 1),
            {{offset, kSenderObject, 5}}, with_binder),
      Frame(Header(kRelease, 5, 0, 1)),
      Frame(Header(kReply, 0, 42, 0)),
      Frame(Header(kTransaction, kRootObjectId, 0, FIRST_CALL_TRANSACTION + 9,
                   static_cast<uint32_t>(CallData(vesk).size()), 0, FLAG_ONEWAY),
            {}, CallData(vesk)),
  };
}

std::vector<uint8_t> Mutated(const std::vector<uint8_t>& frame, std::mt19937& random) {
  std::vector<uint8_t> bytes = frame;
  auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random); };
  switch (pick(6)) {
    case 0:  // as it is
      break;
    case 1:  // a few bytes flipped anywhere
      for (uint32_t i = 0, n = 1 + pick(4); i < n; ++i) bytes[pick(bytes.size())] ^= 1 + pick(255);
      break;
    case 2: {  // a header field set to something else
      FrameHeader h;
      std::memcpy(&h, bytes.data(), sizeof(h));
      switch (pick(6)) {
        case 0: h.type = static_cast<uint16_t>(pick(5)); break;
        case 1: h.data_size = pick(2) == 0 ? pick(256) : random(); break;
        case 2: h.object_count = pick(2) == 0 ? pick(4) : random(); break;
        case 3: h.target = pick(8); break;
        case 4: h.call_id = pick(4); break;
        case 5: h.flags = pick(4); break;
      }
      std::memcpy(bytes.data(), &h, sizeof(h));
      break;
    }
    case 3:  // cut short
      bytes.resize(pick(bytes.size()));
      break;
    case 4:  // random bytes behind it
      for (uint32_t i = 0, n = pick(64); i < n; ++i) bytes.push_back(static_cast<uint8_t>(random()));
      break;
    case 5:  // random bytes only
      bytes.assign(1 + pick(128), 0);
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
      break;
  }
  return bytes;
}

TEST(WireFuzz, RandomAndMutatedFramesLeaveAGoodClientUnharmed) {
  Served served;
  const pid_t pid = served.helper.pid();
  // A reply on each of the good client's connections: the helper has
  // accepted both before its descriptors are counted (it accepts them in
  // whatever order its pool threads get to the two listeners).
  int32_t result = 0;
  ASSERT_TRUE(served.service->Open(1, &result).isOk());
  ASSERT_TRUE(served.control->CallingPid(&result).isOk());
  const size_t fds = OpenFds(pid);
  const size_t threads = Threads(pid);

  std::atomic<bool> fuzzing{true};
  std::atomic<int> good_calls{0};
  std::atomic<int> good_failures{0};
  std::thread good([&] {
    while (fuzzing || good_calls < 100) {
      int32_t opened = 0;
      int32_t sum = 0;
      int32_t caller = 0;
      aidl::android::vesk::Event event;
      bool ok = served.service->Open(3, &opened).isOk() && opened == 30 &&
                served.service->PollOnce(5, &event, &result).isOk() && event.timestamp != 0 &&
                served.service->ConfigureParameters(1, {2, 3}, &sum).isOk() && sum == 6 &&
                served.control->CallingPid(&caller).isOk() && caller == getpid();
      ++good_calls;
      if (!ok) ++good_failures;
    }
  });

  const std::vector<std::vector<uint8_t>> templates = Templates();
  std::atomic<int> frames{0};
  std::atomic<int> delivered{0};  // connections whose bytes all went out
  std::vector<std::thread> fuzzers;
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    fuzzers.emplace_back([&, seed] {
      std::mt19937 random(seed);
      for (int connection = 0; connection < 500; ++connection) {
        RawPeer peer(served.name);
        std::vector<uint8_t> bytes;
        for (uint32_t i = 0, n = 1 + random() % 5; i < n; ++i) {
          std::vector<uint8_t> frame = Mutated(templates[random() % templates.size()], random);
          bytes.insert(bytes.end(), frame.begin(), frame.end());
          ++frames;
        }
        if (peer.Send(bytes)) ++delivered;
        if (random() % 4 == 0) peer.EndWrites();  // sometimes an orderly end first
      }
    });
  }
  for (std::thread& t : fuzzers) t.join();
  fuzzing = false;
  good.join();
  EXPECT_GT(frames.load(), 5000);
  EXPECT_GT(delivered.load(), 1000);
  EXPECT_GT(good_calls.load(), 0);
  EXPECT_EQ(good_failures.load(), 0);

  // Accepted in order: once a last connection is answered, all were taken.
  {
    RawPeer last(served.name);
    ASSERT_TRUE(last.Send(Frame(Header(kTransaction, kRootObjectId, 1, kPingTransaction))));
    FrameHeader reply{};
    ASSERT_TRUE(last.ReceiveFrame(&reply));
  }
  // Connections close as the service reads their ends; /proc offers no
  // event to wait for, so it is looked at again until then.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (OpenFds(pid) != fds && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(OpenFds(pid), fds);
  // The pool keeps the threads it grew (as binder's does), never past its
  // maximum of 15 besides the thread that joined it.
  EXPECT_LE(Threads(pid), threads + 14u);
  ASSERT_TRUE(served.control->CallingPid(&result).isOk());
}

}  // namespace
