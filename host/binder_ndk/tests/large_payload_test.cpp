// Large byte arrays through the connection's ring, against peers played by
// the test over one end of a socket pair: a lying or dying server costs the
// caller its call and that connection only; a lying or dying caller costs
// the server that connection only and frees its ring and thread.
#include <aidl/android/vesk/IVESKService.h>
#include <aidl/vesk/test/ITestService.h>
#include <android/binder_process.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <log/log.h>
#include <log/log_capture.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fd_passing.h"
#include "ibinder.h"
#include "parcel.h"
#include "peers.h"
#include "sealed_memfd.h"
#include "session.h"
#include "shared_ring.h"
#include "test_services.h"
#include "wire_format.h"

namespace vesk::binder {
namespace {

using aidl::android::vesk::IVESKService;
using aidl::vesk::test::ITestService;
using android::base::unique_fd;

// Plays one end of a socket pair by hand against a real Session at the other end, and checks how
// that session ends a call or a connection when its peer breaks the protocol or vanishes. RawEnd
// moves whole frames; FakeServer adds a thread blocked in a real call so that its reply can be
// forged; CutChecksumCall builds the requests for the opposite direction. Both ends live in this
// process, so cleanup is judged by comparing its ring mappings and open descriptors with figures
// taken beforehand, and reporting by the captured "binder_ndk" log records.
constexpr int32_t kArrayBytes = 2 << 20;
// Hand-built frames bypass the generated proxy, so these codes must stay in step with the
// numbering of the methods in their interfaces.
constexpr transaction_code_t kGetFlickerRawData = FIRST_CALL_TRANSACTION + 7;
constexpr transaction_code_t kChecksum = FIRST_CALL_TRANSACTION + 9;

// The parameters end with flags, then code, while the struct takes code before flags. In a reply,
// target carries the announced array length and code the status. RawEnd::Send overwrites
// data_size, so callers leave it 0.
FrameHeader Header(uint16_t type, uint64_t call_id, uint32_t data_size = 0, uint64_t target = 0,
                   uint32_t flags = 0, uint32_t code = 0) {
  return FrameHeader{kFrameMagic, kWireVersion, type, data_size, 0,
                     target,      call_id,      code, flags,     0};
}

size_t RingMappings() { return test::RingMappings(getpid()); }

// Waits (bounded, generously) for a figure that no event announces.
bool Eventually(const std::function<bool()>& done) {
  // The condition is tested before the clock, so one that already holds returns at once, and one
  // that comes true during the last sleep still counts.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

size_t ErrorLines(const std::vector<vesk::host::LogRecord>& records, const std::string& text) {
  size_t lines = 0;
  for (const auto& r : records) {
    // The whole condition adds 0 or 1. The text may match anywhere in the record, so a fragment of
    // the message is enough.
    lines += r.tag == "binder_ndk" && r.priority == ANDROID_LOG_ERROR &&
             r.text.find(text) != std::string::npos;
  }
  return lines;
}

// The raw end of a connection whose other end is a session of this process.
class RawEnd {
 public:
  // The session takes ownership of pair[0] and the test keeps pair[1]. A null root suits a session
  // that only makes calls; tests of the serving side pass the binder to be called.
  explicit RawEnd(AIBinder* root) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    fd_.reset(pair[1]);
    session_ = Session::Make(unique_fd(pair[0]), root);
  }
  Session& session() { return *session_; }
  void Send(FrameHeader header, const std::vector<uint8_t>& data = {}, int pass_fd = -1) {
    // The size always comes from the bytes really sent, so the lies told in these tests lie in the
    // other header fields or in the data, never in the framing itself.
    header.data_size = static_cast<uint32_t>(data.size());
    ::iovec iov[2] = {{&header, sizeof(header)}, {const_cast<uint8_t*>(data.data()), data.size()}};
    size_t total = sizeof(header) + data.size();
    // Header and data leave in one gathered write, with the descriptor attached to it when there
    // is one. A short write fails the test, since the peer would then wait for the rest of the
    // frame.
    ssize_t n =
        pass_fd >= 0 ? SendWithDescriptor(fd_.get(), iov, 2, pass_fd) : writev(fd_.get(), iov, 2);
    ASSERT_EQ(n, static_cast<ssize_t>(total));
  }
  // A whole frame; its header's type is 0 when the connection ended first.
  FrameHeader ReceiveFrame(std::vector<unique_fd>* fds = nullptr) {
    FrameHeader header{};
    std::vector<unique_fd> ignored;
    // Only descriptors that arrive with the header reach the caller. Without a list to fill, they
    // land in `ignored` and are closed on return.
    if (!ReceiveBytes(&header, sizeof(header), fds != nullptr ? fds : &ignored)) return {};
    // The body is read and dropped so that the next call starts at a frame boundary. An empty body
    // needs no read and succeeds.
    std::vector<uint8_t> body(header.data_size + header.object_count * sizeof(WireObject));
    if (!ReceiveBytes(body.data(), body.size(), &ignored)) return {};
    return header;
  }
  // This consumes a frame if one arrives: a session that still answers gives false, and that
  // answer is lost.
  bool ClosedByPeer() { return ReceiveFrame().type == 0; }
  void Close() { fd_.reset(); }

 private:
  // A stream socket may deliver a frame in pieces, so this loops until `size` bytes are in. The
  // time limit applies to each wait, not to the whole read.
  bool ReceiveBytes(void* out, size_t size, std::vector<unique_fd>* fds) {
    size_t got = 0;
    while (got < size) {
      struct pollfd watch {
        fd_.get(), POLLIN, 0
      };
      if (poll(&watch, 1, 20000) != 1) return false;  // generous: a hang fails, not blocks
      ssize_t n =
          ReceiveWithDescriptors(fd_.get(), static_cast<uint8_t*>(out) + got, size - got, 0, fds);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }

  unique_fd fd_;
  std::shared_ptr<Session> session_;
};

// The start of a GetFlickerRawData reply up to the array's length.
std::vector<uint8_t> ReplyPrefix(int32_t array_length) {
  AParcel parcel;
  ndk::ScopedAStatus ok = ndk::ScopedAStatus::ok();
  EXPECT_EQ(AParcel_writeStatusHeader(&parcel, ok.get()), STATUS_OK);
  // The method's return value comes before its out array in the reply. After the array's length
  // the parcel stops, because the bytes themselves are to come through the ring.
  EXPECT_EQ(AParcel_writeInt32(&parcel, 0), STATUS_OK);
  EXPECT_EQ(AParcel_writeInt32(&parcel, array_length), STATUS_OK);
  return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.size());
}

// A caller of this process asking the test, as server, for an array.
class FakeServer {
 public:
  FakeServer() : raw_(nullptr) {
    service_ = IVESKService::fromBinder(raw_.session().RootProxy());
    // The call blocks until it is answered or its connection ends, so it needs its own thread.
    // Starting it in the constructor's body means that the members declared after caller_, such as
    // ok_, are initialised before the thread writes them.
    caller_ = std::thread([this] {
      std::vector<int8_t> data;
      int32_t result = 0;
      ok_ = service_->GetFlickerRawData(1, kArrayBytes, &data, &result).isOk() &&
            data.size() == static_cast<size_t>(kArrayBytes);
    });
    // Takes the request off the socket and keeps its id, without which a forged reply could not be
    // matched to the waiting call.
    call_id_ = raw_.ReceiveFrame().call_id;
  }
  ~FakeServer() { Finish(); }
  // The call's end; true if it succeeded.
  bool Finish() {
    // Tests call Finish and the destructor calls it again; the second time there is no thread to
    // join. The join has no time limit, so the call or its connection must be on its way to an end
    // first.
    if (caller_.joinable()) caller_.join();
    service_ = nullptr;
    return ok_;
  }
  RawEnd& raw() { return raw_; }
  uint64_t call_id() const { return call_id_; }
  // The frame belongs to the connection and not to a call, hence id 0. Passing a descriptor
  // duplicates it, so the sender keeps its own and may close it or send it again.
  void SendRing(int fd) { raw_.Send(Header(kRingSetup, 0), {}, fd); }
  // The array's length is stated twice, in the parcel and in the header's target, so that a case
  // can make the two differ, as with 1000 against 2097152.
  void SendPartialReply(int32_t length, uint64_t announced = kArrayBytes) {
    raw_.Send(Header(kReply, call_id_, 0, announced, kReplyLargeArray), ReplyPrefix(length));
  }

 private:
  RawEnd raw_;
  std::shared_ptr<IVESKService> service_;
  std::thread caller_;
  std::atomic<bool> ok_{false};
  uint64_t call_id_ = 0;
};

TEST(LargeReplyFromALyingServer, CostsTheCallAndItsConnectionWithOneLine) {
  struct Case {
    const char* name;
    std::function<void(FakeServer&, SharedRing&)> send;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"large array without a ring",
       [](FakeServer& s, SharedRing&) { s.SendPartialReply(kArrayBytes); },
       "large array without a ring"},
      {"ring frame without a descriptor",
       [](FakeServer& s, SharedRing&) { s.raw().Send(Header(kRingSetup, 0)); },
       "ring frame without its descriptor"},
      {"ring that is a pipe",
       [](FakeServer& s, SharedRing&) {
         int fds[2];
         ASSERT_EQ(pipe(fds), 0);
         unique_fd read_end(fds[0]), write_end(fds[1]);
         s.SendRing(read_end.get());
       },
       "ring descriptor is not a sealable memfd"},
      {"ring without seals",
       [](FakeServer& s, SharedRing&) { s.SendRing(Memfd(SharedRing::MappedBytes(), 0).get()); },
       "ring memfd is not sealed against resizing"},
      {"ring of the wrong size",
       [](FakeServer& s, SharedRing&) {
         // The seals are right here and the size is right in the case before, so each case fails
         // on one property alone.
         s.SendRing(Memfd(4096, F_SEAL_SHRINK | F_SEAL_GROW).get());
       },
       "ring memfd has the wrong size"},
      {"a second ring",
       [](FakeServer& s, SharedRing& ring) {
         s.SendRing(ring.fd());
         s.SendRing(ring.fd());
       },
       "a second ring"},
      {"array length unlike its announcement",
       [](FakeServer& s, SharedRing& ring) {
         s.SendRing(ring.fd());
         s.SendPartialReply(1000);
       },
       "large array length does not match its frame"},
      {"announcement over the limit",
       [](FakeServer& s, SharedRing& ring) {
         s.SendRing(ring.fd());
         // Widened to 64 bits before adding one, so the announcement is exactly one byte over the
         // limit. The parcel still holds an acceptable length.
         s.SendPartialReply(kArrayBytes, uint64_t{kMaxFrameData} + 1);
       },
       "large array of"},
      {"failed reply announcing an array",
       [](FakeServer& s, SharedRing& ring) {
         s.SendRing(ring.fd());
         s.raw().Send(Header(kReply, s.call_id(), 0, kArrayBytes, kReplyLargeArray,
                             static_cast<uint32_t>(STATUS_BAD_VALUE)));
       },
       "failed reply with a large array"},
      {"produced counter out of range",
       [](FakeServer& s, SharedRing& ring) {
         s.SendRing(ring.fd());
         // A shared mapping of the ring's first page changes the memory the session sees, and
         // unmapping does not undo the store. It is done before the reply goes out, so the bad
         // counter is in place when the session turns to the array.
         void* base = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, ring.fd(), 0);
         ASSERT_NE(base, MAP_FAILED);
         static_cast<std::atomic<uint32_t>*>(base)->store(100);  // the slots written
         munmap(base, 4096);
         s.SendPartialReply(kArrayBytes);
       },
       "ring produced counter out of range"},
  };
  // One capture spans all the cases and its records add up, so each expected text must match its
  // own case's line and no other's.
  vesk::host::LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    std::unique_ptr<SharedRing> ring = SharedRing::Create(&error);
    ASSERT_NE(ring, nullptr) << error;
    FakeServer server;
    c.send(server, *ring);
    EXPECT_TRUE(server.raw().ClosedByPeer());
    EXPECT_FALSE(server.Finish());
    EXPECT_TRUE(logs.WaitUntil([&](const std::vector<vesk::host::LogRecord>& records) {
      return ErrorLines(records, c.line) == 1;
    }));
  }
  // With one matching line found per case, an equal total proves that no case logged anything
  // more, at whatever priority.
  EXPECT_EQ(logs.RecordsWithTag("binder_ndk").size(), cases.size());
}

TEST(LargeReplyFromADyingServer, FailsTheCallQuietlyAndFreesTheRing) {
  // Both figures are taken before the ring and the connection exist. The inner block then destroys
  // every local that holds either, so whatever remains above them was kept by the session.
  size_t descriptors = test::OpenFds(getpid());
  size_t mappings = RingMappings();
  vesk::host::LogCapture logs;
  {
    std::string error;
    std::unique_ptr<SharedRing> ring = SharedRing::Create(&error);
    ASSERT_NE(ring, nullptr) << error;
    FakeServer server;
    server.SendRing(ring->fd());
    server.SendPartialReply(kArrayBytes);
    // Half the array, then the server is gone.
    std::vector<uint8_t> half(kArrayBytes / 2, 3);
    ASSERT_TRUE(ring->Write(
        half.data(), half.size(), [] { return true; }, &error))
        << error;
    // The caller has been promised 2097152 bytes and can get only 1048576. Closing the socket must
    // end its wait, or Finish would never return.
    server.raw().Close();
    EXPECT_FALSE(server.Finish());
  }
  EXPECT_TRUE(Eventually(
      [&] { return RingMappings() <= mappings && test::OpenFds(getpid()) <= descriptors; }));
  EXPECT_TRUE(logs.RecordsWithTag("binder_ndk").empty());
}

// The request of a GetFlickerRawData call for `size` bytes.
std::vector<uint8_t> FlickerRequest(int32_t size) {
  return test::CallData(IVESKService::descriptor, [size](AParcel* parcel) {
    // The two arguments, then the length of the caller's out array, which the serving side uses to
    // size its own.
    for (int32_t value : {1, size, size}) AParcel_writeInt32(parcel, value);
  });
}

TEST(LargeReplyToADyingCaller, FreesTheRingAndTheServingThread) {
  // The pool and the service come before the counts, so what they open at this point is part of
  // the baseline.
  ABinderProcess_startThreadPool();
  auto service = ndk::SharedRefBase::make<test::TestVeskService>();
  size_t descriptors = test::OpenFds(getpid());
  size_t mappings = RingMappings();
  vesk::host::LogCapture logs;
  {
    RawEnd caller(service->asBinder().get());
    FrameHeader request = Header(kTransaction, 5);
    request.target = kRootObjectId;
    request.code = kGetFlickerRawData;
    caller.Send(request, FlickerRequest(96000000));
    std::vector<unique_fd> fds;
    // The ring's descriptor must arrive ahead of the reply that relies on it.
    ASSERT_EQ(caller.ReceiveFrame(&fds).type, kRingSetup);
    ASSERT_EQ(fds.size(), 1u);
    FrameHeader partial = caller.ReceiveFrame();
    EXPECT_EQ(partial.flags, kReplyLargeArray);
    EXPECT_EQ(partial.target, 96000000u);
    // The server now waits for room in its ring; the caller goes away.
    EXPECT_EQ(RingMappings(), mappings + 1);
    caller.Close();
  }
  EXPECT_TRUE(Eventually(
      [&] { return RingMappings() <= mappings && test::OpenFds(getpid()) <= descriptors; }));
  // The serving thread is free again: the next caller is served.
  RawEnd next(service->asBinder().get());
  next.Send(FrameHeader{kFrameMagic, kWireVersion, kTransaction, 0, 0, kRootObjectId, 9,
                        kPingTransaction, 0, 0});
  EXPECT_EQ(next.ReceiveFrame().call_id, 9u);
  EXPECT_TRUE(logs.RecordsWithTag("binder_ndk").empty());
}

template <typename T>
void AppendBytes(std::vector<uint8_t>* data, const T& value) {
  // Copies the value as it lies in memory, in the host's byte order, so T must be trivially
  // copyable.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
  data->insert(data->end(), bytes, bytes + sizeof(value));
}

// The data of a Checksum call as a caller sends it when the `length`-byte
// first array follows through its ring: the token, that length, the second
// (empty) array, then the table, which `lie` may change.
std::vector<uint8_t> CutChecksumCall(
    int32_t length, const std::function<void(LargeArrayEntry&, uint32_t&)>& lie = {}) {
  std::vector<uint8_t> data = test::CallData(
      ITestService::descriptor, [length](AParcel* parcel) { AParcel_writeInt32(parcel, length); });
  // The offset is where the array's bytes would stand in the full parcel, directly after its
  // length. They are cut out, so the second array's length takes that place in the data sent.
  LargeArrayEntry entry{static_cast<uint32_t>(data.size()), static_cast<uint32_t>(length)};
  uint32_t count = 1;
  // Runs before the table is appended, so a lie changes what the table says but not how many
  // entries are really there.
  if (lie) lie(entry, count);
  AppendBytes(&data, int32_t{0});
  AppendBytes(&data, entry);
  // The count goes last, so the table can be found from the end of the data.
  AppendBytes(&data, count);
  return data;
}

FrameHeader ChecksumHeader(uint64_t call_id, uint32_t flags = kCallLargeArrays) {
  FrameHeader header = Header(kTransaction, call_id, 0, kRootObjectId, flags);
  header.code = kChecksum;
  return header;
}

// An ended connection yields an empty header, so call_id must not be 0, or a dead connection would
// pass for an answered ping.
bool Pinged(RawEnd& client, uint64_t call_id) {
  client.Send(FrameHeader{kFrameMagic, kWireVersion, kTransaction, 0, 0, kRootObjectId, call_id,
                          kPingTransaction, 0, 0});
  return client.ReceiveFrame().call_id == call_id;
}

TEST(LargeRequestFromALyingCaller, CostsItsConnectionWithOneLineWhileOthersAreServed) {
  ABinderProcess_startThreadPool();
  auto control = ndk::SharedRefBase::make<test::TestControl>();
  constexpr int32_t kLength = 2 << 20;
  struct Case {
    const char* name;
    bool ring;
    std::function<void(RawEnd&, SharedRing&)> send;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"no ring", false,
       [](RawEnd& c, SharedRing&) { c.Send(ChecksumHeader(5), CutChecksumCall(kLength)); },
       "call with large arrays without a ring"},
      {"one-way", true,
       [](RawEnd& c, SharedRing&) {
         c.Send(ChecksumHeader(0, kCallLargeArrays | FLAG_ONEWAY), CutChecksumCall(kLength));
       },
       "one-way call with large arrays"},
      {"no table", true,
       [](RawEnd& c, SharedRing&) { c.Send(ChecksumHeader(5), std::vector<uint8_t>(8)); },
       "call with large arrays but no table"},
      {"table longer than the call", true,
       [](RawEnd& c, SharedRing&) {
         c.Send(ChecksumHeader(5),
                CutChecksumCall(kLength, [](LargeArrayEntry&, uint32_t& count) { count = 60; }));
       },
       "table of 60 large arrays"},
      {"size unlike the length", true,
       [](RawEnd& c, SharedRing&) {
         c.Send(ChecksumHeader(5), CutChecksumCall(kLength, [](LargeArrayEntry& e, uint32_t&) {
                  // The table says 2097156 bytes while the length in the parcel says 2097152.
                  e.size = kLength + 4;
                }));
       },
       "large array size does not match its length"},
      {"size over the limit", true,
       [](RawEnd& c, SharedRing&) {
         // The length and the table agree here, so the limit is the one rule broken.
         c.Send(ChecksumHeader(5), CutChecksumCall(int32_t{kMaxFrameData} + 4));
       },
       "large array of"},
      {"offset past the call", true,
       [](RawEnd& c, SharedRing&) {
         c.Send(ChecksumHeader(5), CutChecksumCall(kLength, [](LargeArrayEntry& e, uint32_t&) {
                  // Behind the true offset lie only the second array's length, one entry and the
                  // count, so 64 bytes further on is past the end of the data.
                  e.offset += 64;
                }));
       },
       "outside the call"},
      {"produced counter out of range", true,
       [](RawEnd& c, SharedRing& ring) {
         void* base = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, ring.fd(), 0);
         ASSERT_NE(base, MAP_FAILED);
         static_cast<std::atomic<uint32_t>*>(base)->store(100);  // the slots written
         munmap(base, 4096);
         c.Send(ChecksumHeader(5), CutChecksumCall(kLength));
       },
       "ring produced counter out of range"},
  };
  vesk::host::LogCapture logs;
  // A second connection to the same service, kept open across all the cases. Its ping after each
  // one shows that the damage stayed with the lying connection.
  RawEnd bystander(control->asBinder().get());
  uint64_t pings = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    std::unique_ptr<SharedRing> ring = SharedRing::Create(&error);
    ASSERT_NE(ring, nullptr) << error;
    RawEnd caller(control->asBinder().get());
    // A valid ring goes first, so that the session gets as far as the fault the case is about.
    if (c.ring) caller.Send(Header(kRingSetup, 0), {}, ring->fd());
    c.send(caller, *ring);
    EXPECT_TRUE(caller.ClosedByPeer());
    EXPECT_TRUE(logs.WaitUntil([&](const std::vector<vesk::host::LogRecord>& records) {
      return ErrorLines(records, c.line) == 1;
    }));
    EXPECT_TRUE(Pinged(bystander, ++pings));
  }
  EXPECT_EQ(logs.RecordsWithTag("binder_ndk").size(), cases.size());
}

TEST(LargeRequestFromADyingCaller, FreesTheRingTheMemoryAndTheServingThread) {
  ABinderProcess_startThreadPool();
  auto control = ndk::SharedRefBase::make<test::TestControl>();
  size_t descriptors = test::OpenFds(getpid());
  size_t mappings = RingMappings();
  size_t held = PeerMemory::InUse();
  vesk::host::LogCapture logs;
  {
    std::string error;
    std::unique_ptr<SharedRing> ring = SharedRing::Create(&error);
    ASSERT_NE(ring, nullptr) << error;
    RawEnd caller(control->asBinder().get());
    caller.Send(Header(kRingSetup, 0), {}, ring->fd());
    caller.Send(ChecksumHeader(5), CutChecksumCall(96000000));
    // A third of the array reaches the serving thread's vector; the caller goes away.
    std::vector<uint8_t> part(32000000, 3);
    ASSERT_TRUE(ring->Write(
        part.data(), part.size(), [] { return true; }, &error))
        << error;
    EXPECT_EQ(RingMappings(), mappings + 2);  // the caller's and the server's mapping of it
    // The full 96000000 bytes count as in use although only 32000000 have been written: the memory
    // is charged for the announced length, not for what has arrived.
    EXPECT_GE(PeerMemory::InUse(), held + 96000000);  // the vector the array goes to
    caller.Close();
  }
  EXPECT_TRUE(Eventually([&] {
    return RingMappings() <= mappings && test::OpenFds(getpid()) <= descriptors &&
           PeerMemory::InUse() <= held;
  }));
  RawEnd next(control->asBinder().get());
  EXPECT_TRUE(Pinged(next, 9));
  EXPECT_TRUE(logs.RecordsWithTag("binder_ndk").empty());
}

TEST(LargeRequestToADyingServer, FailsTheCallQuietlyAndFreesTheRing) {
  size_t descriptors = test::OpenFds(getpid());
  size_t mappings = RingMappings();
  vesk::host::LogCapture logs;
  {
    RawEnd server(nullptr);
    std::shared_ptr<ITestService> service = ITestService::fromBinder(server.session().RootProxy());
    std::atomic<binder_status_t> status{STATUS_OK};
    std::thread caller([&] {
      std::vector<int8_t> data(kArrayBytes, 5);
      int32_t result = 0;
      status = service->Checksum(data, {}, &result).getStatus();
    });
    std::vector<unique_fd> fds;
    ASSERT_EQ(server.ReceiveFrame(&fds).type, kRingSetup);
    ASSERT_EQ(fds.size(), 1u);
    FrameHeader call = server.ReceiveFrame();
    EXPECT_EQ(call.flags, kCallLargeArrays);
    std::string error;
    // Attach takes the descriptor over, leaving `fds[0]` empty, so the ring object alone decides
    // when it is closed.
    std::unique_ptr<SharedRing> ring = SharedRing::Attach(std::move(fds[0]), &error);
    ASSERT_NE(ring, nullptr) << error;
    // Half the array, then the server is gone.
    std::vector<uint8_t> half(kArrayBytes / 2);
    ASSERT_TRUE(ring->Read(
        half.data(), half.size(), [] { return true; }, &error))
        << error;
    // Whether the caller is still filling the ring or already waits for its reply, the close must
    // end the call with STATUS_DEAD_OBJECT.
    server.Close();
    caller.join();
    EXPECT_EQ(status.load(), STATUS_DEAD_OBJECT);
    service = nullptr;
  }
  EXPECT_TRUE(Eventually(
      [&] { return RingMappings() <= mappings && test::OpenFds(getpid()) <= descriptors; }));
  EXPECT_TRUE(logs.RecordsWithTag("binder_ndk").empty());
}

// What the caller's parcel says decides the path: arrays as written go
// through the ring; a parcel changed after the array, or with a binder behind
// it, goes whole on the socket.
TEST(LargeRequestOnTheWire, GoesWholeOnTheSocketWhenTheParcelNoLongerMatches) {
  auto callback = ndk::SharedRefBase::make<test::TestCallback>();
  // Exactly the threshold size, which already counts as large: the first case expects it in the
  // ring.
  std::vector<int8_t> array(kLargePayloadBytes, 1);
  auto write_array = [&](AParcel* parcel) {
    ASSERT_EQ(AParcel_writeByteArray(parcel, array.data(), static_cast<int32_t>(array.size())),
              STATUS_OK);
  };
  struct Case {
    const char* name;
    std::function<void(AParcel*)> write;
    bool ring;
  };
  const std::vector<Case> cases = {
      {"as written", write_array, true},
      {"a binder after the array",
       [&](AParcel* parcel) {
         write_array(parcel);
         ASSERT_EQ(AParcel_writeStrongBinder(parcel, callback->asBinder().get()), STATUS_OK);
       },
       false},
      {"its length written over",
       [&](AParcel* parcel) {
         // Remembers where the length goes, then puts 5 over it once the array is written. The
         // parcel keeps its full size, but its length no longer describes the bytes behind it.
         int32_t length_at = AParcel_getDataPosition(parcel);
         write_array(parcel);
         AParcel_setDataPosition(parcel, length_at);
         AParcel_writeInt32(parcel, 5);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawEnd server(nullptr);
    ndk::SpAIBinder proxy = server.session().RootProxy();
    ASSERT_NE(ITestService::fromBinder(proxy), nullptr);  // gives the proxy its class
    AParcel* in = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(proxy.get(), &in), STATUS_OK);
    c.write(in);
    std::thread caller([&] {
      AParcel* out = nullptr;
      // The test never replies, so the call always ends this way once the server's end closes,
      // whichever path the request took.
      EXPECT_EQ(AIBinder_transact(proxy.get(), kChecksum, &in, &out, 0), STATUS_DEAD_OBJECT);
    });
    FrameHeader frame = server.ReceiveFrame();
    if (c.ring) {
      EXPECT_EQ(frame.type, kRingSetup);
      frame = server.ReceiveFrame();
    }
    EXPECT_EQ(frame.type, kTransaction);
    EXPECT_EQ((frame.flags & kCallLargeArrays) != 0, c.ring);
    // A request sent whole is larger than the array it contains; one sent through the ring leaves
    // only the token, the lengths and the table on the socket.
    EXPECT_EQ(frame.data_size > array.size(), !c.ring);
    // Must come before the join, since the closed connection is what releases the caller.
    server.Close();
    caller.join();
  }
}

}  // namespace
}  // namespace vesk::binder
