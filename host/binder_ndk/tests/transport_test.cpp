// The binder transport between processes: a helper process serves (or acts as
// a client), this process calls, and both see the other's objects.
#include <aidl/android/vesk/BnEventCallback.h>
#include <aidl/android/vesk/IVESKService.h>
#include <aidl/vesk/test/ITestService.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <log/log_capture.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "large_payload.h"
#include "object_table.h"
#include "peers.h"
#include "session.h"
#include "test_services.h"
#include "wire_format.h"

namespace {

using aidl::android::vesk::BnEventCallback;
using aidl::android::vesk::Event;
using aidl::android::vesk::IVESKService;
using aidl::vesk::test::ITestCallback;
using aidl::vesk::test::ITestService;
using ndk::ScopedAStatus;
using ndk::SpAIBinder;
using vesk::binder::test::Helper;
using vesk::binder::test::ChecksumOf;
using vesk::binder::test::MakeEvent;
using vesk::binder::test::RawByte;
using vesk::binder::test::Recorder;
using vesk::binder::test::RegistryDir;
using vesk::binder::test::RingMappings;
using vesk::binder::test::Served;
using vesk::binder::test::TestCallback;
using vesk::binder::test::TestControl;
using vesk::binder::test::UniqueName;

// Keeps each event next to the pid that sent it. Both vectors grow inside one Record call, so
// index i in one always belongs to index i in the other.
class EventSink : public BnEventCallback {
 public:
  ScopedAStatus OnEvent(const Event& event) override {
    recorder.Record([&] {
      events.push_back(event);
      // Has to be read while the call is being handled: outside a call AIBinder_getCallingPid
      // gives this process's own pid.
      caller_pids.push_back(AIBinder_getCallingPid());
    });
    return ScopedAStatus::ok();
  }
  Recorder recorder;
  std::vector<Event> events;       // guarded by recorder.mutex()
  std::vector<pid_t> caller_pids;  // guarded by recorder.mutex()
};

// Compares field by field with EXPECT, so a failure names the field and the remaining fields are
// still checked.
void ExpectSameEvent(const Event& a, const Event& b) {
  EXPECT_EQ(a.tag, b.tag);
  EXPECT_EQ(a.timestamp, b.timestamp);
  EXPECT_EQ(a.scale_a, b.scale_a);
  EXPECT_EQ(a.scale_b, b.scale_b);
  EXPECT_EQ(a.values, b.values);
}

TEST(CrossProcess, EveryOperationMarshals) {
  Served s;
  ASSERT_NE(s.service, nullptr);
  // Without this a local object could satisfy the expectations below and nothing would have been
  // marshalled.
  EXPECT_TRUE(AIBinder_isRemote(s.service->asBinder().get()));
  int32_t result = 0;
  ASSERT_TRUE(s.service->Open(2, &result).isOk());
  EXPECT_EQ(result, 20);
  ASSERT_TRUE(s.service->Enable(50, 8, &result).isOk());
  // 42 is 50 - 8 and the -3 below is 3 negated. Neither equals an argument, so a reply that merely
  // echoed one would fail.
  EXPECT_EQ(result, 42);
  ASSERT_TRUE(s.service->EnableLowPower(3, false, &result).isOk());
  EXPECT_EQ(result, -3);
  EXPECT_TRUE(s.service->Close(1).isOk());
  EXPECT_TRUE(s.service->Disable(1).isOk());
  EXPECT_TRUE(s.service->SetTorchLightState(1).isOk());
  ASSERT_TRUE(s.service->ConfigureParameters(1, {10, 20, -5}, &result).isOk());
  // 1 + 10 + 20 - 5 = 26: losing the scalar, one element or the minus sign would change the sum.
  EXPECT_EQ(result, 26);
  // The expected event is built here from the same seed, so no copy of the fields has to be kept
  // in the test.
  for (int32_t seed : {0, 7, 49}) {
    Event event{};
    ASSERT_TRUE(s.service->PollOnce(seed, &event, &result).isOk());
    ExpectSameEvent(event, MakeEvent(seed));
  }
  Event unused{};
  // A seed of -61 makes the service fail with that number, which shows that a service-specific
  // error crosses with its sign and that the status is not flattened to a generic failure.
  EXPECT_EQ(s.service->PollOnce(-61, &unused, &result).getServiceSpecificError(), -61);
  // Starts with 5 elements and must come back with 1000, so the reply has to resize the caller's
  // vector. Index 999 then checks the far end of what was added.
  std::vector<int8_t> data(5);
  ASSERT_TRUE(s.service->GetFlickerRawData(1, 1000, &data, &result).isOk());
  EXPECT_EQ(result, 5);  // the size the caller announced
  ASSERT_EQ(data.size(), 1000u);
  EXPECT_EQ(data[999], RawByte(999));
  EXPECT_EQ(s.service->SetCallback(1, nullptr, &result).getStatus(), STATUS_UNEXPECTED_NULL);
}

// This process is client and server at once here: it sends a local object out and the helper calls
// it back.
TEST(CrossProcess, CallbackIsCalledBackOverTheSameConnection) {
  Served s;
  auto sink = ndk::SharedRefBase::make<EventSink>();
  int32_t result = 0;
  ASSERT_TRUE(s.service->SetCallback(17, sink, &result).isOk());
  EXPECT_EQ(result, 17);
  // The event may be delivered on another thread and after SetCallback has returned, so the test
  // waits before it looks at the vectors.
  ASSERT_TRUE(sink->recorder.WaitUntil([&] { return !sink->events.empty(); }));
  std::lock_guard<std::mutex> lock(sink->recorder.mutex());
  ExpectSameEvent(sink->events[0], MakeEvent(17));
  EXPECT_EQ(sink->caller_pids[0], s.helper.pid());
}

TEST(CrossProcess, LargeReplyArrivesIntact) {
  Served s;
  constexpr int32_t kSize = 96000000;
  std::vector<int8_t> data;
  int32_t result = -1;
  ASSERT_TRUE(s.service->GetFlickerRawData(1, kSize, &data, &result).isOk());
  ASSERT_EQ(data.size(), static_cast<size_t>(kSize));
  size_t mismatches = 0;
  // Adds 0 or 1 per byte. One total is checked at the end, because an EXPECT per byte could print
  // up to 96000000 failures.
  for (size_t i = 0; i < data.size(); ++i) mismatches += data[i] != RawByte(i);
  EXPECT_EQ(mismatches, 0u);
}

// The dump of a remote object: run by its owner, bounded there, written here.
TEST(CrossProcess, DumpRunsInTheOwnerAndItsOutputIsCapped) {
  Served s;
  // Runs one dump into a temporary file and returns what was written, with the dump's status in
  // the out parameter. Text is returned even when the status is an error, so the refusals below
  // can also check that nothing was written.
  auto dump = [](const std::shared_ptr<ndk::ICInterface>& target, std::vector<const char*> args,
                 binder_status_t* status) {
    FILE* file = std::tmpfile();
    *status = target->dump(fileno(file), args.data(), static_cast<uint32_t>(args.size()));
    std::string text;
    // The dump wrote through the descriptor and moved its offset to the end of the output; reading
    // from there would give an empty string.
    std::rewind(file);
    for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(file);
    return text;
  };
  // Starts as an error, so the STATUS_OK expected below can only have come from the dump.
  binder_status_t status = STATUS_UNKNOWN_ERROR;
  EXPECT_EQ(dump(s.service, {"-a", "two words"}, &status), "args: -a two words\n");
  EXPECT_EQ(status, STATUS_OK);

  const std::string flooded = dump(s.service, {"flood"}, &status);
  EXPECT_EQ(status, STATUS_OK);
  // The first byte that is not 'x' sits at index 1048576, so exactly that many bytes of output
  // passed before the cut.
  EXPECT_EQ(flooded.find_first_not_of('x'), size_t{1} << 20);
  // The notice comes on top of the cap and is not counted in it: the whole text is longer than
  // 1048576 bytes.
  EXPECT_EQ(flooded.substr(size_t{1} << 20), "\n[dump cut at 1048576 bytes]\n");

  // A class without a dump of its own writes nothing.
  EXPECT_EQ(dump(s.control, {}, &status), "");
  EXPECT_EQ(status, STATUS_OK);

  // 33 arguments are refused as a whole, and so is a single argument of 4097 bytes below. The
  // empty output shows that no part of either request was dumped.
  std::vector<const char*> too_many(33, "x");
  EXPECT_EQ(dump(s.service, too_many, &status), "");
  EXPECT_EQ(status, STATUS_BAD_VALUE);
  const std::string long_arg(4097, 'y');
  EXPECT_EQ(dump(s.service, {long_arg.c_str()}, &status), "");
  EXPECT_EQ(status, STATUS_BAD_VALUE);
  int32_t result = 0;
  EXPECT_TRUE(s.service->Open(2, &result).isOk());  // the connection still serves
}

// Counts the bytes that differ from the expected pattern. It knows nothing of the expected length,
// and an empty vector gives 0, so callers check the size first.
size_t Mismatches(const std::vector<int8_t>& data) {
  size_t mismatches = 0;
  for (size_t i = 0; i < data.size(); ++i) mismatches += data[i] != RawByte(i);
  return mismatches;
}

// The sizes step over the threshold from both sides. The 96000000 case comes in the middle, so the
// smaller ones after it run on a connection that has already carried a much larger reply.
TEST(CrossProcess, LargeRepliesArriveIntactAcrossTheThreshold) {
  Served s;
  const size_t threshold = vesk::binder::kLargePayloadBytes;
  // The caller's vector too long, then too short, for each size.
  for (size_t size : {threshold - 1, threshold, size_t{96000000}, threshold + 1, size_t{0}}) {
    SCOPED_TRACE(size);
    // Half the reply's size, filled with 1, so the vector must grow and its old contents must be
    // overwritten. For size 0 it starts with 10 elements, which the empty reply has to remove.
    std::vector<int8_t> data(size == 0 ? 10 : size / 2, 1);
    int32_t result = -1;
    ASSERT_TRUE(s.service->GetFlickerRawData(1, static_cast<int32_t>(size), &data, &result).isOk());
    ASSERT_EQ(data.size(), size);
    EXPECT_EQ(Mismatches(data), 0u);
  }
}

// Builds bytes that follow RawByte from an offset: element 0 with shift 7 equals element 7 with
// shift 0. Different shifts tell arrays of one call apart.
std::vector<int8_t> Pattern(size_t size, size_t shift) {
  std::vector<int8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = RawByte(i + shift);
  return data;
}

TEST(CrossProcess, LargeRequestsArriveIntactAcrossTheThreshold) {
  Served s;
  const size_t threshold = vesk::binder::kLargePayloadBytes;
  struct Case {
    size_t first;
    size_t second;
    size_t helper_rings;  // after the call: the caller's ring is attached once used
  };
  // The order matters. Only the first case may expect 0 rings, since the ring stays attached once
  // a request has used it. A request of exactly the threshold already goes through the ring, one
  // byte less does not.
  const std::vector<Case> cases = {
      {threshold - 1, 0, 0},
      {threshold, 0, 1},
      {96000000, 10, 1},
      {threshold + 1, threshold + 2, 1},  // two arrays through the ring in one call
      {10, threshold + 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " + " + std::to_string(c.second));
    std::vector<int8_t> first = Pattern(c.first, 0);
    // Shifted by 7 against the first array, so that data taken from the wrong array does not look
    // right by chance.
    std::vector<int8_t> second = Pattern(c.second, 7);
    int32_t result = 0;
    ASSERT_TRUE(s.control->Checksum(first, second, &result).isOk());
    // The helper computes the checksum from what it received and this process from what it sent,
    // with equal results only if both arrays arrived as sent.
    EXPECT_EQ(result, ChecksumOf(first, second));
    // Still 1 after several large calls: the ring is reused and not mapped again for each call.
    EXPECT_EQ(RingMappings(s.helper.pid()), c.helper_rings);
  }
}

// Four threads share one helper, each sending large requests and asking for large replies, so
// transfers in both directions overlap.
TEST(CrossProcess, ConcurrentLargeRequestsAndRepliesOnOneConnection) {
  Served s;
  std::vector<std::thread> callers;
  std::atomic<int> intact{0};
  for (size_t shift = 0; shift < 4; ++shift) {
    callers.emplace_back([&s, &intact, shift] {
      for (size_t size : {size_t{3} << 20, (size_t{1} << 20) + 5}) {
        // Each thread has its own shift and length, so bytes that leaked in from another thread's
        // request would alter its checksum.
        std::vector<int8_t> first = Pattern(size + shift, shift);
        std::vector<int8_t> second = Pattern(size / 2, shift + 1);
        int32_t result = 0;
        // Adds 1 when the call succeeded and the checksum fits. The && keeps the result from being
        // looked at after a failed call.
        intact += s.control->Checksum(first, second, &result).isOk() &&
                  result == ChecksumOf(first, second);
        std::vector<int8_t> data;
        intact += s.service->GetFlickerRawData(1, static_cast<int32_t>(size), &data, &result)
                      .isOk() &&
                  data.size() == size && Mismatches(data) == 0;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  // 4 threads, 2 sizes and 2 checks per size make 16. A lower count means some transfer failed or
  // was damaged.
  EXPECT_EQ(intact.load(), 16);
}

// Two helpers with two callers each: replies overlap both within a connection and between
// connections.
TEST(CrossProcess, ConcurrentLargeRepliesOnSeveralConnections) {
  Served a;
  Served b;
  std::vector<std::thread> callers;
  std::atomic<int> intact{0};
  for (Served* s : {&a, &a, &b, &b}) {
    callers.emplace_back([s, &intact] {
      for (int32_t size : {3 << 20, (1 << 20) + 5, 5 << 20}) {
        std::vector<int8_t> data;
        int32_t result = -1;
        if (s->service->GetFlickerRawData(1, size, &data, &result).isOk() &&
            data.size() == static_cast<size_t>(size) && Mismatches(data) == 0) {
          ++intact;
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  // 4 callers times 3 sizes.
  EXPECT_EQ(intact.load(), 12);
}

// Voluntary context switches of every thread of this process but this one.
long OtherThreadsSwitches() {
  long total = 0;
  // The entries of /proc/self/task are named by thread id, so the id as text is enough to
  // recognise the calling thread.
  std::string self = std::to_string(gettid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    if (entry.path().filename() == self) continue;
    // A thread may end between the listing and this open. The stream then fails, the loop below
    // does not run and the thread adds nothing.
    std::ifstream status(entry.path() / "status");
    for (std::string key; status >> key;) {
      // Whole words are compared, so the nonvoluntary_ctxt_switches: line, which ends in the same
      // text, is not counted.
      if (key != "voluntary_ctxt_switches:") continue;
      long count = 0;
      status >> count;
      total += count;
    }
  }
  return total;
}

// Voluntary context switches of the threads that wait in epoll_wait now
// (the pool's idle threads), by thread.
std::map<std::string, long> IdlePoolThreadsSwitches() {
  std::map<std::string, long> switches;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string wchan;
    // wchan names the kernel function a thread sleeps in. A running thread does not show
    // do_epoll_wait and is skipped.
    std::ifstream(entry.path() / "wchan") >> wchan;
    if (wchan != "do_epoll_wait") continue;
    std::ifstream status(entry.path() / "status");
    for (std::string key; status >> key;) {
      if (key == "voluntary_ctxt_switches:") status >> switches[entry.path().filename()];
    }
  }
  return switches;
}

TEST(Idle, AnIdleProcessMakesNoWakeUp) {
  // The pool's first thread may still be on its way to its wait.
  std::map<std::string, long> before;
  // Polls every 10 ms for at most 200 rounds, about 2 seconds, and stops at the first idle thread
  // seen.
  for (int i = 0; i < 200 && before.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    before = IdlePoolThreadsSwitches();
  }
  // With an empty map the comparison loop at the end would pass without having checked a thread.
  ASSERT_FALSE(before.empty());
  // The absence of wake-ups over time is what is tested.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  std::map<std::string, long> after = IdlePoolThreadsSwitches();
  // A thread that has left its wait is missing from the second map and reads as 0 there, so it
  // fails the comparison just as an increased count does.
  for (const auto& [thread, count] : before) EXPECT_EQ(after[thread], count) << thread;
}

TEST(CrossProcess, RepliesWakeOnlyTheWaitingCaller) {
  Served s;
  int32_t result = 0;
  ASSERT_TRUE(s.service->Open(1, &result).isOk());  // the connection and the pool settle
  // Taken after the first call, so the switches spent on setting up the connection are not charged
  // to the loop.
  long before = OtherThreadsSwitches();
  auto start = std::chrono::steady_clock::now();
  constexpr int kCalls = 2000;
  for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(s.service->Open(1, &result).isOk());
  // The pool may wake now and then (a tick, at most one per kStayRescue while
  // calls come back to back, however slowly a loaded machine runs them), not
  // once per call.
  long ticks = (std::chrono::steady_clock::now() - start) / vesk::binder::Session::kStayRescue + 1;
  // The fixed part is 200 for 2000 calls. A run lasting 3.5 kStayRescue periods gives 3 + 1 = 4
  // ticks and a bound of 204, far below the 2000 or so that one pool wake-up per reply would cost.
  EXPECT_LT(OtherThreadsSwitches() - before, kCalls / 10 + ticks);
}

TEST(CrossProcess, NestedCallsBackToTheCallerRunOnTheWaitingThread) {
  Served s;
  auto callback = ndk::SharedRefBase::make<TestCallback>();
  // The callback needs the way back to the helper before Nest starts, since it has to call the
  // service again from inside its own call.
  callback->service = s.control;
  int32_t depth = 0;
  ASSERT_TRUE(s.control->Nest(callback, 6, &depth).isOk());
  EXPECT_EQ(depth, 6);
  std::lock_guard<std::mutex> lock(callback->recorder.mutex());
  // The six levels alternate between the two processes, so three of them run here.
  ASSERT_EQ(callback->nest_threads.size(), 3u);
  // The thread blocked in Nest serves the calls that come back to it. If each level took a pool
  // thread instead, deep nesting could use up the pool.
  for (std::thread::id id : callback->nest_threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(CrossProcess, CallingIdentityIsThePeers) {
  Served s;
  int32_t pid = 0;
  // Starts at -1 because 0 is a real uid: a value that was never written must not pass for root.
  int32_t uid = -1;
  ASSERT_TRUE(s.control->CallingPid(&pid).isOk());
  ASSERT_TRUE(s.control->CallingUid(&uid).isOk());
  EXPECT_EQ(pid, getpid());
  EXPECT_EQ(uid, static_cast<int32_t>(getuid()));
  EXPECT_EQ(AIBinder_getCallingPid(), getpid());  // outside a call: our own
}

// The helper sends 300 one-way calls to one callback, and nothing in the calls themselves makes a
// sender wait for the one before.
TEST(CrossProcess, OnewayCallsToOneObjectRunInOrderOneAtATime) {
  Served s;
  auto callback = ndk::SharedRefBase::make<TestCallback>();
  constexpr int kCount = 300;
  ASSERT_TRUE(s.control->PingBack(callback, kCount).isOk());
  ASSERT_TRUE(callback->recorder.WaitUntil([&] { return callback->pings.size() == kCount; }));
  std::lock_guard<std::mutex> lock(callback->recorder.mutex());
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(callback->pings[i], i);
  // The order alone would not prove this: two overlapping handlers could still record their
  // numbers in sequence.
  EXPECT_EQ(callback->max_in_flight, 1);
}

// Clients compare binders by pointer, so one remote object must have one proxy, whether it comes
// from a lookup or from a reply.
TEST(Identity, SameRemoteBinderGivesTheSameProxy) {
  Served s;
  SpAIBinder first(AServiceManager_getService(s.name.c_str()));
  // The first reference is still held here, so equal pointers cannot be a freed address that was
  // used again.
  SpAIBinder second(AServiceManager_getService(s.name.c_str()));
  EXPECT_EQ(first.get(), second.get());
  std::shared_ptr<ITestCallback> a;
  std::shared_ptr<ITestCallback> b;
  ASSERT_TRUE(s.control->MakeCallback(&a).isOk());
  ASSERT_TRUE(s.control->MakeCallback(&b).isOk());
  EXPECT_TRUE(AIBinder_isRemote(a->asBinder().get()));
  EXPECT_EQ(a->asBinder().get(), b->asBinder().get());
}

TEST(Identity, OwnBinderSentBackIsTheLocalObject) {
  Served s;
  auto callback = ndk::SharedRefBase::make<TestCallback>();
  std::shared_ptr<ITestCallback> back;
  ASSERT_TRUE(s.control->Reflect(callback, &back).isOk());
  // Compares the C++ objects: what returns from the helper is the very callback that was sent, not
  // a proxy that leads back to it.
  EXPECT_EQ(back, callback);
  EXPECT_FALSE(AIBinder_isRemote(back->asBinder().get()));
}

TEST(Lifetime, RemoteReferenceKeepsLocalObjectUntilReleasedOrDisconnected) {
  Served s;
  Recorder gone;
  bool destroyed = false;
  {
    // The block ends this process's own reference. From then on only the helper's hold can keep
    // the callback alive.
    auto callback = ndk::SharedRefBase::make<TestCallback>(&destroyed, &gone);
    ASSERT_TRUE(s.control->Hold(callback).isOk());
  }
  EXPECT_FALSE(destroyed);  // the helper's proxy holds it
  ASSERT_TRUE(s.control->Drop().isOk());
  // The release travels back from the helper and may arrive after Drop has returned, hence the
  // wait.
  EXPECT_TRUE(gone.WaitUntil([&] { return destroyed; }));

  destroyed = false;
  {
    auto callback = ndk::SharedRefBase::make<TestCallback>(&destroyed, &gone);
    ASSERT_TRUE(s.control->Hold(callback).isOk());
  }
  // This time nobody calls Drop: the loss of the connection alone must give up the references the
  // helper held.
  s.helper.Kill(SIGKILL);
  EXPECT_TRUE(gone.WaitUntil([&] { return destroyed; }));
}

// A connection's root is found without the table's lock: it must still be
// gone once the connection is cleared, and the table must outlive nothing
// it refers to (the root may go first).
TEST(Lifetime, TheRootIsNotFoundOnceItsConnectionIsClearedAndMayGoFirst) {
  static AIBinder_Class* const clazz = AIBinder_Class_define(  // classes live for good
      "vesk.test.Root", nullptr, nullptr,
      [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
        return STATUS_OK;
      });
  ndk::SpAIBinder root(AIBinder_new(clazz, nullptr));
  auto table = std::make_unique<vesk::binder::ObjectTable>();
  table->ExportRoot(root.get());
  // The reference returned by the lookup is a temporary that ends with the statement, so it does
  // not disturb the count checked below.
  EXPECT_EQ(table->FindExport(vesk::binder::kRootObjectId).get(), root.get());
  EXPECT_EQ(table->FindExport(vesk::binder::kRootObjectId + 1).get(), nullptr);

  // Clear hands the entries to the caller, which decides when their references are dropped. The
  // root therefore survives Clear while the table no longer finds it.
  vesk::binder::ObjectTable::Drained drained = table->Clear();
  EXPECT_EQ(table->FindExport(vesk::binder::kRootObjectId).get(), nullptr);
  EXPECT_EQ(AIBinder_debugGetRefCount(root.get()), 2);  // ours and the drained entry's
  // The order of the next three steps is the test: the drained reference goes first, then ours,
  // which destroys the root, and only then the table that once pointed to it.
  drained = {};
  root = ndk::SpAIBinder();
  table.reset();  // after the root's last strong reference: ASan sees any use of it
}

// Death links on a proxy, with the cookies delivered.
struct DeathLog {
  // Static because the NDK takes a plain function pointer; the cookie is the one way back to the
  // log.
  static void OnDied(void* cookie) {
    DeathLog* log = static_cast<Cookie*>(cookie)->log;
    log->recorder.Record([&] {
      log->cookies.push_back(cookie);
      // Stays true once a single notice has run on the test's own thread, whatever the later ones
      // do.
      log->on_caller_thread |= std::this_thread::get_id() == log->test_thread;
    });
  }
  // Each link gets a Cookie of its own, so its address tells which link fired, while all of them
  // lead to the same log.
  struct Cookie {
    DeathLog* log;
  };
  Recorder recorder;
  std::vector<void*> cookies;  // guarded by recorder.mutex()
  bool on_caller_thread = false;
  // Set when the log is constructed, so a DeathLog has to be created on the thread that runs the
  // test.
  std::thread::id test_thread = std::this_thread::get_id();
};

TEST(Death, SigkillFiresEachLinkOnceWithItsCookie) {
  Served s;
  SpAIBinder binder = s.service->asBinder();
  DeathLog log;
  DeathLog::Cookie first{&log}, second{&log}, unlinked{&log};
  ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(DeathLog::OnDied));
  ASSERT_EQ(AIBinder_linkToDeath(binder.get(), recipient.get(), &first), STATUS_OK);
  ASSERT_EQ(AIBinder_linkToDeath(binder.get(), recipient.get(), &second), STATUS_OK);
  ASSERT_EQ(AIBinder_linkToDeath(binder.get(), recipient.get(), &unlinked), STATUS_OK);
  EXPECT_EQ(AIBinder_unlinkToDeath(binder.get(), recipient.get(), &unlinked), STATUS_OK);
  // The first unlink took the only link with this cookie, so the second finds none.
  EXPECT_EQ(AIBinder_unlinkToDeath(binder.get(), recipient.get(), &unlinked),
            STATUS_NAME_NOT_FOUND);
  EXPECT_EQ(AIBinder_ping(binder.get()), STATUS_OK);
  EXPECT_TRUE(AIBinder_isAlive(binder.get()));

  s.helper.Kill(SIGKILL);
  // Waits for at least two, so that a surplus notice ends up in the comparison below instead of
  // making the wait run out.
  ASSERT_TRUE(log.recorder.WaitUntil([&] { return log.cookies.size() >= 2; }));
  {
    // Kept in a block of its own: the mutex is locked again at the end of the test, and a
    // std::mutex still held by this thread must not be locked twice.
    std::lock_guard<std::mutex> lock(log.recorder.mutex());
    EXPECT_EQ(log.cookies, (std::vector<void*>{&first, &second}));
    EXPECT_FALSE(log.on_caller_thread);
  }
  EXPECT_FALSE(AIBinder_isAlive(binder.get()));
  int32_t result = 0;
  EXPECT_EQ(s.service->Open(1, &result).getStatus(), STATUS_DEAD_OBJECT);
  EXPECT_EQ(AIBinder_ping(binder.get()), STATUS_DEAD_OBJECT);
  EXPECT_EQ(AIBinder_unlinkToDeath(binder.get(), recipient.get(), &first), STATUS_DEAD_OBJECT);
  EXPECT_EQ(AIBinder_linkToDeath(binder.get(), recipient.get(), &first), STATUS_DEAD_OBJECT);
  std::lock_guard<std::mutex> lock(log.recorder.mutex());
  // Looked at again after the failed calls: neither they nor the refused link may have produced
  // another notice.
  EXPECT_EQ(log.cookies.size(), 2u);
}

// A notice that has not started when its link is undone never runs: the
// unlinker may free the cookie at once. The first handler holds the
// notices behind it until the second link is undone.
TEST(Death, AnUnlinkBeforeItsNoticeHasStartedCancelsIt) {
  Served s;
  SpAIBinder binder = s.service->asBinder();
  struct Held {
    DeathLog log;
    bool released = false;  // guarded by log.recorder.mutex()
  };
  // Static so that the handler can reach them without a capture; only a lambda without captures
  // converts to the function pointer the recipient needs.
  static Held held;
  static DeathLog::Cookie first{&held.log}, second{&held.log}, third{&held.log};
  auto on_died = [](void* cookie) {
    DeathLog::OnDied(cookie);
    // Blocks the delivery of the first notice after it has been recorded, which keeps the second
    // and third from starting.
    if (cookie == &first) held.log.recorder.WaitUntil([] { return held.released; });
  };
  ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(on_died));
  for (DeathLog::Cookie* cookie : {&first, &second, &third}) {
    ASSERT_EQ(AIBinder_linkToDeath(binder.get(), recipient.get(), cookie), STATUS_OK);
  }
  s.helper.Kill(SIGKILL);
  // The first cookie in the log means its handler is running, and so the second notice is still
  // waiting behind it.
  ASSERT_TRUE(held.log.recorder.WaitUntil([] { return !held.log.cookies.empty(); }));
  // Still STATUS_OK although the peer is dead, because the link's notice is pending. Once the
  // notices have been delivered, an unlink gives STATUS_DEAD_OBJECT, as the test above shows.
  EXPECT_EQ(AIBinder_unlinkToDeath(binder.get(), recipient.get(), &second), STATUS_OK);
  // Changed through Record, under the mutex the handler's wait uses, so the waiting handler sees
  // it.
  held.log.recorder.Record([] { held.released = true; });
  // The third notice was queued after the second, so its arrival shows that the second was skipped
  // and is not merely late.
  ASSERT_TRUE(held.log.recorder.WaitUntil([] { return held.log.cookies.size() >= 2; }));
  std::lock_guard<std::mutex> lock(held.log.recorder.mutex());
  EXPECT_EQ(held.log.cookies, (std::vector<void*>{&first, &third}));
}

TEST(Death, ServiceLearnsOfAClientsDeathThroughItsCallback) {
  // The roles are turned round: the service lives in this process, so its list of deaths can be
  // read directly.
  auto control = ndk::SharedRefBase::make<TestControl>();
  std::string name = UniqueName("parent");
  ASSERT_EQ(AServiceManager_addService(control->asBinder().get(), name.c_str()), EX_NONE);
  Helper client("client", name);
  // The helper prints this line only after Hold has succeeded, so the callback is held before the
  // process is killed.
  ASSERT_EQ(client.ReadLine(), "ready");
  client.Kill(SIGKILL);
  ASSERT_TRUE(control->recorder.WaitUntil([&] { return !control->deaths.empty(); }));
  std::lock_guard<std::mutex> lock(control->recorder.mutex());
  EXPECT_EQ(control->deaths, (std::vector<void*>{&control->held_cookie}));
}

// What a child forked after binder use does with binder, as a bit per fault
// in its exit status (0: none).
int ForkedChildFaults(const std::shared_ptr<ITestService>& inherited, const std::string& served,
                      const std::string& parent) {
  // Bit 1 is the inherited connection, 2 the fresh lookup, 4 the parent's service. An exit status
  // of 5 means the first and last checks failed. The bits are needed because gtest failures
  // recorded in the child would not reach the parent.
  int faults = 0;
  int32_t pid = 0;
  // The parent's connection is not the child's to use.
  if (inherited->CallingPid(&pid).getStatus() != STATUS_DEAD_OBJECT) faults |= 1;
  // A lookup connects afresh: the service sees the child.
  auto control = ITestService::fromBinder(
      ndk::SpAIBinder(AServiceManager_getService((served + "_ctl").c_str())));
  // The pid must be the child's own: the parent's would mean the call had gone out over the
  // parent's connection.
  if (control == nullptr || !control->CallingPid(&pid).isOk() || pid != getpid()) faults |= 2;
  // A service of the parent's learns of the child's death.
  auto parent_control =
      ITestService::fromBinder(ndk::SpAIBinder(AServiceManager_getService(parent.c_str())));
  auto callback = ndk::SharedRefBase::make<TestCallback>();
  if (parent_control == nullptr || !parent_control->Hold(callback).isOk()) faults |= 4;
  return faults;
}

TEST(Fork, AChildForkedAfterUseStartsAfreshAndLeavesTheParentsConnectionsAlone) {
  Served s;
  auto control = ndk::SharedRefBase::make<TestControl>();
  std::string parent = UniqueName("parent");
  ASSERT_EQ(AServiceManager_addService(control->asBinder().get(), parent.c_str()), EX_NONE);
  int32_t pid = 0;
  // Makes sure the connection has been used before the fork, which is the state the child must
  // cope with.
  ASSERT_TRUE(s.control->CallingPid(&pid).isOk());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit skips the exit handlers, static destructors and stdio buffers the child inherited, which
  // belong to the parent's run.
  if (child == 0) _exit(ForkedChildFaults(s.control, s.name, parent));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status, so the fault bits below would mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "faults seen by the child (bits)";
  EXPECT_TRUE(control->recorder.WaitUntil([&] { return !control->deaths.empty(); }));
  // The parent's connection and proxy are as they were.
  EXPECT_TRUE(AIBinder_isAlive(s.control->asBinder().get()));
  ASSERT_TRUE(s.control->CallingPid(&pid).isOk());
  EXPECT_EQ(pid, getpid());
  int32_t handle = 0;
  EXPECT_TRUE(s.service->Open(1, &handle).isOk());
}

// An object cannot outlive its own process, so a link to a local binder is refused. The unlink
// then reports that there is nothing to remove, and the binder stays alive.
TEST(Death, LocalBindersRefuseDeathLinks) {
  auto callback = ndk::SharedRefBase::make<TestCallback>();
  ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(DeathLog::OnDied));
  SpAIBinder binder = callback->asBinder();
  EXPECT_EQ(AIBinder_linkToDeath(binder.get(), recipient.get(), nullptr), STATUS_INVALID_OPERATION);
  EXPECT_EQ(AIBinder_unlinkToDeath(binder.get(), recipient.get(), nullptr), STATUS_NAME_NOT_FOUND);
  EXPECT_TRUE(AIBinder_isAlive(binder.get()));
}

TEST(Oneway, StuckPeerNeitherBlocksSendsNorDelaysOtherConnections) {
  Served stuck;
  Served other;
  // A stopped process keeps its socket open, so the sender sees no death, only a peer that no
  // longer takes data.
  stuck.helper.Kill(SIGSTOP);  // stops reading
  std::vector<int8_t> chunk(64 * 1024, 1);
  auto start = std::chrono::steady_clock::now();
  binder_status_t failed = STATUS_OK;
  int sent = 0;
  // Ends at the first refused send. The limit of 10000 sends of 65536 bytes, 655360000 in all,
  // stops the loop if none is refused. The increment also runs after the failing send, so it is
  // included in the count.
  for (; sent < 10000 && failed == STATUS_OK; ++sent) {
    failed = stuck.control->Sink(chunk).getStatus();
  }
  EXPECT_EQ(failed, STATUS_FAILED_TRANSACTION) << "after " << sent << " sends";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // What was taken before the failure: the connection's one-way bound, and
  // no more than the socket's buffer (a stream socket's in flight is bounded
  // by its sender's buffer, which the kernel may double) and one call beyond it.
  size_t taken = static_cast<size_t>(sent - 1) * chunk.size();
  size_t socket_buffer = 0;
  std::ifstream("/proc/sys/net/core/wmem_default") >> socket_buffer;
  // The refused chunk is added because the bound need not be a multiple of the chunk size: the
  // sends may stop just short of it.
  EXPECT_GE(taken + chunk.size(), vesk::binder::kMaxQueuedOnewayBytes);
  EXPECT_LE(taken, vesk::binder::kMaxQueuedOnewayBytes + 2 * socket_buffer + chunk.size());
  int32_t result = 0;
  // Answered while the first helper is still stopped with its queue full, so one stuck connection
  // does not hold up another.
  EXPECT_TRUE(other.service->Open(4, &result).isOk());
  EXPECT_EQ(result, 40);
  // SIGKILL also ends a stopped process, so it need not be continued first.
  stuck.helper.Kill(SIGKILL);
}

TEST(Registry, StaleSocketIsReplacedAndALiveNameIsNotStolen) {
  std::string name = UniqueName("stale");
  std::string path = RegistryDir() + "/" + name;
  {
    // A socket file whose process is gone: bound, never served.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)), 0);
    // Closing a bound socket leaves its file in the directory, which is what a process that died
    // leaves behind.
    close(fd);
  }
  Helper owner("register", name);
  ASSERT_EQ(owner.ReadLine(), "ok");
  auto control = ITestService::fromBinder(SpAIBinder(AServiceManager_getService(name.c_str())));
  ASSERT_NE(control, nullptr);
  int32_t pid = 0;
  // A call has to go through: it shows that the name leads to the new owner and not just that a
  // file exists.
  EXPECT_TRUE(control->CallingPid(&pid).isOk());

  auto mine = ndk::SharedRefBase::make<TestControl>();
  // The owner is alive now, so the name is refused to this process and, below, to another helper
  // as well.
  EXPECT_NE(AServiceManager_addService(mine->asBinder().get(), name.c_str()), EX_NONE);
  Helper second("register", name);
  EXPECT_EQ(second.ReadLine(), "refused");
}

TEST(Registry, LookupOfAnAbsentNameIsNullAndWaitingSeesItAppear) {
  std::string name = UniqueName("late");
  // checkService answers at once for an absent name, while waitForService in the thread below
  // blocks until the name is registered.
  EXPECT_EQ(AServiceManager_checkService(name.c_str()), nullptr);
  SpAIBinder found;
  std::thread waiter([&] { found.set(AServiceManager_waitForService(name.c_str())); });
  Served s(name);
  // The join also orders the memory accesses: the waiter writes the result and this thread reads
  // it only afterwards.
  waiter.join();
  ASSERT_NE(found.get(), nullptr);
  // The waiter and Served looked the name up on different threads and still share one proxy.
  EXPECT_EQ(found.get(), s.service->asBinder().get());
}

}  // namespace
