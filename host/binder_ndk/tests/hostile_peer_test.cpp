// Peers that are hostile or unlucky: frames refused mid-stream, pipelined and
// flooding peers, peers that never read, peers that hold memory, descriptors
// or log lines, and registry directories others can write. Each costs its own
// connection at most; the process and its other clients carry on.
#include <aidl/android/vesk/IVESKService.h>
#include <aidl/vesk/test/ITestService.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <log/log.h>
#include <log/log_capture.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "error_lines.h"
#include "ibinder.h"
#include "peers.h"
#include "test_services.h"
#include "thread_pool.h"
#include "wire_format.h"

namespace {

using namespace vesk::binder;
using namespace vesk::binder::test;
using aidl::android::vesk::IVESKService;
using aidl::vesk::test::ITestService;
using vesk::host::LogCapture;
using vesk::host::LogRecord;

constexpr uint32_t kGetFlickerRawData = FIRST_CALL_TRANSACTION + 7;
constexpr uint32_t kSink = FIRST_CALL_TRANSACTION + 8;

// Services of this process, reached by raw peers over real sockets.
struct Local {
  Local() : name(UniqueName("local")) {
    control = ndk::SharedRefBase::make<TestControl>();
    vesk = ndk::SharedRefBase::make<TestVeskService>();
    EXPECT_EQ(AServiceManager_addService(control->asBinder().get(), name.c_str()), EX_NONE);
    EXPECT_EQ(AServiceManager_addService(vesk->asBinder().get(), (name + "_vesk").c_str()),
              EX_NONE);
  }
  std::string name;
  std::shared_ptr<TestControl> control;
  std::shared_ptr<TestVeskService> vesk;
};

bool PingAnswered(const std::string& name, uint64_t call_id = 7) {
  RawPeer peer(name);
  if (!peer.connected() ||
      !peer.Send(Frame(Header(kTransaction, kRootObjectId, call_id, kPingTransaction)))) {
    return false;
  }
  FrameHeader reply{};
  return peer.ReceiveFrame(&reply) && reply.type == kReply && reply.call_id == call_id &&
         static_cast<int32_t>(reply.code) == STATUS_OK;
}

size_t ErrorLines(const std::vector<LogRecord>& records, const std::string& text = "") {
  size_t lines = 0;
  for (const LogRecord& r : records) {
    lines += r.tag == "binder_ndk" && r.priority == ANDROID_LOG_ERROR &&
             r.text.find(text) != std::string::npos;
  }
  return lines;
}

std::vector<uint8_t> FlickerCall(uint64_t call_id, int32_t size, int32_t announced) {
  return CallFrame(call_id, kGetFlickerRawData, CallData(IVESKService::descriptor, [&](AParcel* p) {
                     AParcel_writeInt32(p, 1);          // handle
                     AParcel_writeInt32(p, size);       // the data to return
                     AParcel_writeInt32(p, announced);  // the out-array's size
                   }));
}

// Runs `call` on a thread and waits for it; on a hang, `unblock` ends it.
bool FinishesWithin(std::chrono::seconds timeout, const std::function<bool()>& call,
                    const std::function<void()>& unblock) {
  std::packaged_task<bool()> task(call);
  std::future<bool> done = task.get_future();
  std::thread thread(std::move(task));
  bool in_time = done.wait_for(timeout) == std::future_status::ready;
  if (!in_time) unblock();
  thread.join();
  return in_time && done.get();
}

// A blocking object: its calls wait until the test opens the gate.
struct Gate {
  Recorder recorder;
  bool open = false;  // guarded by recorder.mutex()
  int entered = 0;    // guarded by recorder.mutex()
};
Gate g_gate;

binder_status_t GateTransact(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
  g_gate.recorder.Record([] { ++g_gate.entered; });
  g_gate.recorder.WaitUntil([] { return g_gate.open; }, std::chrono::seconds(60));
  return STATUS_OK;
}
void* GateCreate(void* args) { return args; }
void GateDestroy(void*) {}

// A new gate service, closed; its name.
std::string ServeGate() {
  static AIBinder_Class* gate_class =
      AIBinder_Class_define("vesk.test.Gate", GateCreate, GateDestroy, GateTransact);
  g_gate.recorder.Record([] {
    g_gate.open = false;
    g_gate.entered = 0;
  });
  std::string name = UniqueName("gate");
  ndk::SpAIBinder gate(AIBinder_new(gate_class, nullptr));
  EXPECT_EQ(AServiceManager_addService(gate.get(), name.c_str()), EX_NONE);
  return name;
}

std::vector<uint8_t> GateCall(uint64_t call_id) {
  return CallFrame(call_id, FIRST_CALL_TRANSACTION, CallData("vesk.test.Gate"));
}

// Grows this process's pool: calls held at once each take a thread.
void GrowPool(int threads) {
  std::string gate = ServeGate();
  std::vector<std::unique_ptr<RawPeer>> callers;
  for (int i = 0; i < threads; ++i) {
    callers.push_back(std::make_unique<RawPeer>(gate));
    callers.back()->Send(GateCall(1));
  }
  g_gate.recorder.WaitUntil([&] { return g_gate.entered == threads; });
  g_gate.recorder.Record([] { g_gate.open = true; });
  for (auto& caller : callers) {
    FrameHeader reply{};
    caller->ReceiveFrame(&reply);
  }
}

// ---- The read state ----

TEST(ReadState, RefusedFrameWithBytesBehindItLeavesNothingForTheNextReader) {
  Local local;
  GrowPool(8);  // other pool threads to read on where the refusing one stopped
  LogCapture logs;  // many refusals: keep them off stderr
  // Unknown frames announcing data or objects, with bytes behind them.
  std::vector<std::vector<uint8_t>> sends;
  for (uint32_t objects : {0u, 2u}) {
    std::vector<uint8_t> bytes =
        Frame(Header(9, kRootObjectId, 1, 1, 64, objects), {}, std::vector<uint8_t>(64, 0xab));
    std::vector<uint8_t> behind = Frame(Header(kTransaction, kRootObjectId, 2, kPingTransaction));
    bytes.insert(bytes.end(), behind.begin(), behind.end());
    sends.push_back(bytes);
  }
  std::vector<std::thread> peers;
  for (int t = 0; t < 4; ++t) {
    peers.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        RawPeer peer(local.name);
        peer.Send(sends[(t + i) % 2]);
      }
    });
  }
  for (std::thread& t : peers) t.join();
  EXPECT_TRUE(PingAnswered(local.name));
}

TEST(ReadState, ClientRefusesAServicesBadFrameWithoutCrashing) {
  // A fake service: answers every call with an unknown frame and more bytes.
  std::string name = UniqueName("fake");
  std::string path = RegistryDir() + "/" + name;
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  constexpr int kRounds = 200;
  std::thread service([&] {
    std::vector<uint8_t> answer = Frame(Header(9, 0, 1, 0, 32), {}, std::vector<uint8_t>(32, 1));
    std::vector<uint8_t> behind = Frame(Header(kReply, 0, 1, 0));
    answer.insert(answer.end(), behind.begin(), behind.end());
    for (int i = 0; i < kRounds; ++i) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      char call[sizeof(FrameHeader)];
      recv(fd, call, sizeof(call), MSG_WAITALL);
      send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(fd);
    }
  });
  LogCapture logs;
  int failed = 0;
  for (int i = 0; i < kRounds; ++i) {
    ndk::SpAIBinder proxy(AServiceManager_getService(name.c_str()));
    ASSERT_NE(proxy.get(), nullptr);
    failed += AIBinder_ping(proxy.get()) == STATUS_DEAD_OBJECT;
  }
  service.join();
  close(listener);
  EXPECT_EQ(failed, kRounds);
}

// Many calls written back to back on one connection, read as they come.
TEST(ReadState, HundredThousandPipelinedCallsAreAllAnswered) {
  Local local;
  RawPeer peer(local.name);
  ASSERT_TRUE(peer.connected());
  constexpr uint64_t kCalls = 100000;
  std::thread writer([&] {
    // Batches of varying sizes, so that reads end at every kind of boundary.
    std::vector<uint8_t> batch;
    uint64_t batch_frames = 1;
    for (uint64_t id = 1; id <= kCalls; ++id) {
      std::vector<uint8_t> frame = Frame(Header(kTransaction, kRootObjectId, id, kPingTransaction));
      batch.insert(batch.end(), frame.begin(), frame.end());
      if (id % batch_frames == 0 || id == kCalls) {
        batch_frames = batch_frames % 97 + 1;
        if (!peer.Send(batch)) return;
        batch.clear();
      }
    }
  });
  std::vector<bool> answered(kCalls + 1, false);
  uint64_t replies = 0;
  FrameHeader reply{};
  while (replies < kCalls && peer.ReceiveFrame(&reply)) {
    ASSERT_EQ(reply.type, kReply);
    ASSERT_TRUE(reply.call_id >= 1 && reply.call_id <= kCalls && !answered[reply.call_id]);
    answered[reply.call_id] = true;
    ++replies;
  }
  writer.join();
  EXPECT_EQ(replies, kCalls);
}

// An event stream: one-way calls written back to back to one object.
TEST(ReadState, HundredThousandOnewayCallsWrittenBackToBackAllRunInOrder) {
  auto callback = ndk::SharedRefBase::make<TestCallback>();
  std::string name = UniqueName("stream");
  ASSERT_EQ(AServiceManager_addService(callback->asBinder().get(), name.c_str()), EX_NONE);
  RawPeer peer(name);
  constexpr int32_t kCalls = 100000;
  std::thread writer([&] {
    std::vector<uint8_t> batch;
    int32_t batch_frames = 1;
    for (int32_t seq = 0; seq < kCalls; ++seq) {
      std::vector<uint8_t> data = CallData(aidl::vesk::test::ITestCallback::descriptor,
                                           [&](AParcel* p) { AParcel_writeInt32(p, seq); });
      std::vector<uint8_t> frame =
          Frame(Header(kTransaction, kRootObjectId, 0, FIRST_CALL_TRANSACTION + 1,
                       static_cast<uint32_t>(data.size()), 0, FLAG_ONEWAY),
                {}, data);
      batch.insert(batch.end(), frame.begin(), frame.end());
      if ((seq + 1) % batch_frames == 0 || seq + 1 == kCalls) {
        batch_frames = batch_frames % 89 + 1;
        if (!peer.Send(batch)) return;
        batch.clear();
      }
    }
  });
  bool all = callback->recorder.WaitUntil(
      [&] { return callback->pings.size() == static_cast<size_t>(kCalls); },
      std::chrono::seconds(120));
  writer.join();
  ASSERT_TRUE(all) << callback->pings.size() << " of " << kCalls;
  std::lock_guard<std::mutex> lock(callback->recorder.mutex());
  for (int32_t i = 0; i < kCalls; ++i) ASSERT_EQ(callback->pings[i], i);
}

TEST(ReadState, ConcurrentCallersOnOneConnectionAllGetTheirReplies) {
  Served served;
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 2500; ++i) {
        int32_t pid = 0;
        if (!served.control->CallingPid(&pid).isOk() || pid != getpid()) ++failures;
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(ReadState, HundredThousandOnewayCallsAcrossProcessesArriveInOrder) {
  Served served;
  auto callback = ndk::SharedRefBase::make<TestCallback>();
  constexpr int32_t kCalls = 100000;
  ASSERT_TRUE(served.control->PingBack(callback, kCalls).isOk());
  ASSERT_TRUE(callback->recorder.WaitUntil(
      [&] { return callback->pings.size() == static_cast<size_t>(kCalls); },
      std::chrono::seconds(120)));
  std::lock_guard<std::mutex> lock(callback->recorder.mutex());
  for (int32_t i = 0; i < kCalls; ++i) ASSERT_EQ(callback->pings[i], i);
}

TEST(ReadState, EndOfInputComesAfterTheRepliesToCallsInFlight) {
  Local local;
  std::string gate_name = ServeGate();
  struct Case {
    const char* name;
    std::string service;
    std::vector<uint8_t> call;
  };
  const Case cases[] = {
      {"answered at once", local.name,
       Frame(Header(kTransaction, kRootObjectId, 5, kPingTransaction))},
      {"still running at the end", gate_name, GateCall(5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(c.service);
    ASSERT_TRUE(peer.Send(c.call));
    peer.EndWrites();
    if (c.service == gate_name) {
      ASSERT_TRUE(g_gate.recorder.WaitUntil([] { return g_gate.entered == 1; }));
      // Nothing shows when the service has read the end of input; a pause
      // lets it do so before the call ends (the test passes either way once
      // replies outlive the input).
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      g_gate.recorder.Record([] { g_gate.open = true; });
    }
    FrameHeader reply{};
    ASSERT_TRUE(peer.ReceiveFrame(&reply));
    EXPECT_EQ(reply.call_id, 5u);
    EXPECT_EQ(static_cast<int32_t>(reply.code), STATUS_OK);
    EXPECT_TRUE(peer.ClosedByPeer());
  }
}

// ---- Sends ----

// Peers that ask for large replies (through the ring) and never read: no
// serving thread waits for them, so a good client is served at once, and
// not reading costs none of them its connection.
TEST(Sends, PeersThatNeverReadHoldNoThreadAndKeepTheirConnections) {
  Served served;
  std::vector<std::unique_ptr<RawPeer>> attackers;
  for (int i = 0; i < 20; ++i) {
    attackers.push_back(std::make_unique<RawPeer>(served.name));
    ASSERT_TRUE(attackers.back()->Send(FlickerCall(1, 1000000, 1000000)));
  }
  // Every reply has begun: its first frame waits in the attacker's socket.
  for (auto& attacker : attackers) {
    struct pollfd watch {
      attacker->fd(), POLLIN, 0
    };
    ASSERT_EQ(poll(&watch, 1, 20000), 1);
  }
  bool served_others = FinishesWithin(
      std::chrono::seconds(1),
      [&] {
        for (int i = 0; i < 20; ++i) {
          int32_t pid = 0;
          if (!served.control->CallingPid(&pid).isOk()) return false;
        }
        return true;
      },
      [&] { served.helper.Kill(SIGKILL); });
  EXPECT_TRUE(served_others);
  for (auto& attacker : attackers) {
    struct pollfd watch {
      attacker->fd(), POLLRDHUP, 0
    };
    EXPECT_EQ(poll(&watch, 1, 0), 0) << "an attacker lost its connection";
  }
}

TEST(Sends, AnnouncedOutArraysStayWithinTheProcessLimit) {
  Served served;
  // Each asks for no data but announces a 100,000,000-byte out-array, which
  // the stub sizes before the service runs.
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 16; ++i) {
    peers.push_back(std::make_unique<RawPeer>(served.name));
    ASSERT_TRUE(peers.back()->Send(FlickerCall(1, 0, 100000000)));
  }
  for (auto& peer : peers) {
    FrameHeader reply{};
    ASSERT_TRUE(peer->ReceiveFrame(&reply));
  }
  // Sixteen at once held 1.6 GB; the limit admits two such arrays at a time
  // (about 400 MB here, more in sanitizer builds).
  EXPECT_LT(PeakRss(served.helper.pid()), size_t{1} << 30)
      << "peak " << (PeakRss(served.helper.pid()) >> 20) << " MiB";
  int32_t pid = 0;
  EXPECT_TRUE(served.control->CallingPid(&pid).isOk());
}

TEST(Sends, ReleasesForAPeerThatNeverReadsAreBounded) {
  Local local;
  LogCapture logs;
  RawPeer peer(local.name);
  constexpr uint32_t kObjects = kMaxFrameObjects;
  uint64_t next_id = 100;
  int frames = 0;
  for (; frames < 1000; ++frames) {
    std::vector<WireObject> objects;
    std::vector<uint8_t> data;
    for (uint32_t i = 0; i < kObjects; ++i) {
      objects.push_back(WireObject{i * 8, kSenderObject, next_id++});
      std::vector<uint8_t> flat = FlatBinderData(i);
      data.insert(data.end(), flat.begin(), flat.end());
    }
    if (!peer.Send(Frame(Header(kTransaction, kRootObjectId, 0, kSink,
                                static_cast<uint32_t>(data.size()), kObjects, FLAG_ONEWAY),
                         objects, data))) {
      break;
    }
  }
  EXPECT_LT(frames, 1000);
  EXPECT_TRUE(peer.WaitHungUp(std::chrono::seconds(30)));
  EXPECT_TRUE(logs.WaitUntil(
      [](const std::vector<LogRecord>& r) { return ErrorLines(r, "too many releases") == 1; }));
  EXPECT_TRUE(PingAnswered(local.name));
}

// ---- Memory held by unfinished frames ----

// Unfinished frames count against the process's limit. Past it, a frame is
// refused; once its peers have stalled, the memory goes to whoever needs it,
// taken from the largest holder that makes no progress.
TEST(Memory, UnfinishedFramesStayWithinTheProcessLimitAndGiveWayWhenStalled) {
  Local local;
  LogCapture logs;
  constexpr uint32_t kAnnounced = 120u << 20;
  constexpr size_t kSent = size_t{100} << 20;
  std::vector<std::unique_ptr<RawPeer>> peers;
  std::vector<uint8_t> piece(size_t{4} << 20, 0x5a);
  for (int i = 0; i < 5; ++i) {
    peers.push_back(std::make_unique<RawPeer>(local.name));
    peers.back()->Send(Frame(Header(kTransaction, kRootObjectId, 1, kPingTransaction, kAnnounced)));
    for (size_t sent = 0; sent < kSent && peers.back()->Send(piece); sent += piece.size()) {
    }
  }
  // The limit is reached: the frame past it is refused, or, when the peers
  // before it have stalled already, one of them gives way.
  EXPECT_TRUE(logs.WaitUntil([](const std::vector<LogRecord>& r) {
    return ErrorLines(r, "over the process's limit") + ErrorLines(r, "without progress") >= 1;
  }));
  // A large frame gets its memory once the holders have stalled long enough:
  // until then it is refused, and tried again.
  std::vector<uint8_t> data(kSent, 1);
  bool answered = false;
  for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
    RawPeer large(local.name);
    FrameHeader reply{};
    answered = large.Send(Frame(Header(kTransaction, kRootObjectId, 9, kPingTransaction,
                                       static_cast<uint32_t>(data.size())),
                                {}, data)) &&
               large.ReceiveFrame(&reply) && reply.call_id == 9u;
  }
  EXPECT_TRUE(answered);
  EXPECT_GE(ErrorLines(logs.Records(), "without progress"), 1u);
  // Not all of them: one or two make room for the large frame.
  size_t kept = 0;
  for (auto& peer : peers) {
    struct pollfd watch {
      peer->fd(), POLLRDHUP, 0
    };
    kept += poll(&watch, 1, 0) == 0;
  }
  EXPECT_GE(kept, 1u);
}

// ---- Connections and descriptors ----

TEST(Connections, OutOfDescriptorsTheListenerNeitherSpinsNorHangsClients) {
#ifdef VESK_UBSAN_VPTR_CHECK
  // The first time UBSan's check of a virtual call meets a pair of types, it
  // opens a pipe to probe the object's memory; with no descriptor left it
  // reports a fault in whichever call that is, and which calls come first
  // here depends on timing. The default and ThreadSanitizer builds run this.
  GTEST_SKIP() << "UBSan's vptr check needs descriptors the helper has none of";
#endif
  Served served(UniqueName("nofile"), "64");
  ASSERT_EQ(AIBinder_ping(served.control->asBinder().get()), STATUS_OK);
  // Both of the helper's listeners at once, so that their accepts run on
  // two threads: a refusal's freed descriptor must not go to the other's.
  std::vector<std::unique_ptr<RawPeer>> held;
  for (int i = 0; i < 100; ++i) {
    held.push_back(std::make_unique<RawPeer>(i % 2 == 0 ? served.name : served.name + "_ctl"));
    ASSERT_TRUE(held.back()->connected());
  }
  // Every connection is either served or refused at once, never left
  // waiting (all of them take about a second).
  int answered = 0;
  int refused = 0;
  auto serve_or_refuse_all = [&] {
    for (auto& peer : held) {
      peer->Send(Frame(Header(kTransaction, kRootObjectId, 3, kPingTransaction)));
      FrameHeader reply{};
      if (peer->ReceiveFrame(&reply)) {
        ++answered;
      } else {
        ++refused;
      }
    }
    return true;
  };
  ASSERT_TRUE(FinishesWithin(std::chrono::seconds(30), serve_or_refuse_all,
                             [&] { served.helper.Kill(SIGKILL); }))
      << "connections left waiting in the backlog; answered " << answered << ", refused "
      << refused;
  EXPECT_GT(answered, 0);
  EXPECT_GT(refused, 0);
  // Exhausted and idle, the service uses next to no CPU (a spinning listener
  // used several cores).
  auto before = CpuTime(served.helper.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(CpuTime(served.helper.pid()) - before, std::chrono::milliseconds(300));
  // A client connected before still gets through.
  EXPECT_EQ(AIBinder_ping(served.control->asBinder().get()), STATUS_OK);
  held.clear();
  EXPECT_TRUE(FinishesWithin(
      std::chrono::seconds(30), [&] { return PingAnswered(served.name); },
      [&] { served.helper.Kill(SIGKILL); }));
}

TEST(Connections, PastTheCapNewConnectionsAreRefusedAtOnce) {
  Local local;
  LogCapture logs;
  std::vector<std::unique_ptr<RawPeer>> held;
  for (size_t i = 0; i < kMaxConnections + 20; ++i) {
    held.push_back(std::make_unique<RawPeer>(local.name));
  }
  int refused = 0;
  for (auto& peer : held) {
    peer->Send(Frame(Header(kTransaction, kRootObjectId, 3, kPingTransaction)));
    FrameHeader reply{};
    refused += !peer->ReceiveFrame(&reply);
  }
  EXPECT_GE(refused, 20);
  EXPECT_GT(ErrorLines(logs.Records(), "too many binder connections open"), 0u);
  // The service gives a connection's place back before it shuts the socket:
  // once every held connection is seen closed, a new one has a place.
  for (auto& peer : held) {
    peer->EndWrites();
    EXPECT_TRUE(peer->ClosedByPeer());
  }
  held.clear();
  EXPECT_TRUE(PingAnswered(local.name));
}

// ---- Log lines ----

TEST(LogLines, ConnectionErrorsAreRateLimitedThenCounted) {
  Local local;
  LogCapture logs;
  constexpr size_t kConnections = 200;
  FrameHeader bad = Header(kTransaction, kRootObjectId, 1, FIRST_CALL_TRANSACTION);
  bad.magic = 0xdeadbeef;
  for (size_t i = 0; i < kConnections; ++i) {
    RawPeer peer(local.name);
    ASSERT_TRUE(peer.Send(Frame(bad)));
    ASSERT_TRUE(peer.ClosedByPeer());
  }
  EXPECT_EQ(ErrorLines(logs.Records(), "Closing binder connection with pid "),
            kConnectionErrorLinesPerPeriod);
  EXPECT_EQ(ErrorLines(logs.Records(), "Too many binder connection errors"), 1u);
  std::string counted = std::to_string(kConnections - kConnectionErrorLinesPerPeriod) +
                        " more binder connections closed for errors in the last 10 s";
  EXPECT_TRUE(logs.WaitFor(ANDROID_LOG_ERROR, "binder_ndk", counted, std::chrono::seconds(30)));
  EXPECT_TRUE(PingAnswered(local.name));
}

// ---- The registry directory ----

class RegistryDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/vesk-registry-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    scratch_ = dir;
  }
  void TearDown() override {
    setenv("VESK_BINDER_DIR", RegistryDir().c_str(), 1);
    std::filesystem::remove_all(scratch_);
  }
  // A directory in the scratch space with exactly `mode`.
  std::string Directory(const char* name, mode_t mode) {
    std::string dir = scratch_ + "/" + name;
    mkdir(dir.c_str(), 0700);
    chmod(dir.c_str(), mode);
    return dir;
  }
  // Registers a fresh service with $VESK_BINDER_DIR at `dir`.
  binder_exception_t Register(const std::string& dir, const std::string& name) {
    setenv("VESK_BINDER_DIR", dir.c_str(), 1);
    auto control = ndk::SharedRefBase::make<TestControl>();
    return AServiceManager_addService(control->asBinder().get(), name.c_str());
  }
  std::string scratch_;
};

TEST_F(RegistryDirectory, DirectoriesOthersCouldWriteAreRefusedWithWhatToDo) {
  std::string good = Directory("good", 0700);
  struct Case {
    const char* name;
    std::function<std::string()> make;  // the directory
    const char* says;
  };
  const Case cases[] = {
      {"world-writable",
       [&] { return Directory("open", 0777); },
       "is writable by others (mode 0777); run chmod 700 "},
      {"group-writable",
       [&] { return Directory("group", 0770); },
       "is writable by others (mode 0770)"},
      {"sticky and world-writable",
       [&] { return Directory("sticky", 01777); },
       "(mode 1777)"},
      {"a symlink",
       [&] {
         std::string d = scratch_ + "/link";
         symlink(good.c_str(), d.c_str());
         return d;
       },
       "is a symlink"},
      {"a file",
       [&] {
         std::string d = scratch_ + "/file";
         close(open(d.c_str(), O_CREAT | O_WRONLY, 0600));
         return d;
       },
       "is not a directory"},
      {"another user's",
       [&] {
         std::string d = Directory("theirs", 0700);
         return chown(d.c_str(), geteuid() + 4242, getegid()) == 0 ? d : std::string();
       },
       "is owned by uid "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = c.make();
    if (dir.empty()) continue;  // chown needs privileges this run lacks
    LogCapture logs;
    EXPECT_EQ(Register(dir, UniqueName("refused")), EX_ILLEGAL_STATE);
    EXPECT_EQ(ErrorLines(logs.Records(), c.says), 1u);
    EXPECT_EQ(ErrorLines(logs.Records(), "(from $VESK_BINDER_DIR)"), 1u);
  }
  EXPECT_EQ(Register(good, UniqueName("accepted")), EX_NONE);
}

TEST_F(RegistryDirectory, ALockFileThatIsASymlinkIsNotFollowed) {
  std::string dir = Directory("dir", 0700);
  std::string name = UniqueName("locked");
  std::string target = scratch_ + "/created-through-the-link";
  ASSERT_EQ(symlink(target.c_str(), (dir + "/" + name + ".lock").c_str()), 0);
  LogCapture logs;
  EXPECT_EQ(Register(dir, name), EX_ILLEGAL_STATE);
  EXPECT_EQ(ErrorLines(logs.Records(), "(a symlink; remove it)"), 1u);
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
