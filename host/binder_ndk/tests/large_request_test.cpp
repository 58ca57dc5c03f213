// Large requests whose parcel refers to the caller's array until the call
// goes: what arrives is what the caller had written when it made the call,
// whichever way the request travels (through the ring, whole on the socket,
// one-way, or read in process), and what the caller does with its array
// once the call has returned reaches nothing that was sent.
#include <aidl/vesk/test/BpTestService.h>
#include <aidl/vesk/test/ITestService.h>
#include <android/binder_ibinder.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "large_payload.h"
#include "peers.h"
#include "session.h"
#include "test_services.h"

namespace vesk::binder {
namespace {

using aidl::vesk::test::BpTestService;
using aidl::vesk::test::ITestService;
using android::base::unique_fd;
using test::ChecksumOf;

constexpr size_t kLarge = kLargePayloadBytes + 5;
constexpr transaction_code_t kDigestCall = FIRST_CALL_TRANSACTION;
constexpr transaction_code_t kOnewayDigestCall = FIRST_CALL_TRANSACTION + 1;

std::vector<int8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<int8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<int8_t>((i * 131 + seed) >> 3);
  return data;
}

void Scramble(std::vector<int8_t>* data) {
  for (int8_t& byte : *data) byte = static_cast<int8_t>(~byte);
}

// What a served call read from its request: a byte array, a binder (or
// null) and an int32.
struct Digest {
  int32_t size = -1;
  int32_t hash = 0;
  int32_t binder = 0;
  int32_t tail = 0;
  bool operator==(const Digest& other) const {
    return size == other.size && hash == other.hash && binder == other.binder && tail == other.tail;
  }
};

bool IntoVector(void* data, int32_t length, int8_t** buffer) {
  auto* vector = static_cast<std::vector<int8_t>*>(data);
  if (length < 0) return false;
  vector->resize(static_cast<size_t>(length));
  *buffer = vector->data();
  return true;
}

Digest DigestOf(const AParcel* in) {
  Digest digest;
  std::vector<int8_t> array;
  if (AParcel_readByteArray(in, &array, IntoVector) != STATUS_OK) return digest;
  digest.size = static_cast<int32_t>(array.size());
  uint32_t hash = 2166136261u;
  for (int8_t byte : array) hash = (hash ^ static_cast<uint8_t>(byte)) * 16777619u;
  digest.hash = static_cast<int32_t>(hash);
  AIBinder* binder = nullptr;
  if (AParcel_readStrongBinder(in, &binder) != STATUS_OK) return digest;
  digest.binder = binder != nullptr;
  AIBinder_decStrong(binder);
  AParcel_readInt32(in, &digest.tail);
  return digest;
}

// A raw binder that digests each request: a two-way call replies the
// digest; a one-way call waits until the test opens its gate, then records
// the digest.
class DigestServer {
 public:
  DigestServer() : binder_(AIBinder_new(Class(), this)) {}
  AIBinder* binder() const { return binder_.get(); }
  static const AIBinder_Class* Class() {
    static AIBinder_Class* clazz = AIBinder_Class_define(
        "vesk.test.IDigest", [](void* args) { return args; }, [](void*) {}, OnTransact);
    return clazz;
  }
  void OpenGate() {
    recorder_.Record([this] { open_ = true; });
  }
  bool WaitForOneway(size_t count) {
    return recorder_.WaitUntil([&] { return oneway_.size() >= count; });
  }
  std::vector<Digest> oneway() {
    std::lock_guard<std::mutex> lock(recorder_.mutex());
    return oneway_;
  }

 private:
  static binder_status_t OnTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                                    AParcel* out) {
    auto* self = static_cast<DigestServer*>(AIBinder_getUserData(binder));
    if (code == kOnewayDigestCall) {
      self->recorder_.WaitUntil([self] { return self->open_; });
      Digest digest = DigestOf(in);
      self->recorder_.Record([&] { self->oneway_.push_back(digest); });
      return STATUS_OK;
    }
    Digest digest = DigestOf(in);
    for (int32_t value : {digest.size, digest.hash, digest.binder, digest.tail}) {
      AParcel_writeInt32(out, value);
    }
    return STATUS_OK;
  }

  ndk::SpAIBinder binder_;
  test::Recorder recorder_;
  bool open_ = false;
  std::vector<Digest> oneway_;
};

// Two sessions of this process over a socket pair, the server's root a
// DigestServer: calls on the client's proxy go through the transport.
class Connected {
 public:
  Connected() {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    server_session_ = Session::Make(unique_fd(pair[0]), server_.binder());
    client_session_ = Session::Make(unique_fd(pair[1]), nullptr);
    proxy_ = client_session_->RootProxy();
    EXPECT_TRUE(AIBinder_associateClass(proxy_.get(), DigestServer::Class()));
  }
  ~Connected() {
    server_.OpenGate();
    proxy_ = nullptr;
    client_session_->Close(nullptr);
    server_session_->Close(nullptr);
  }
  AIBinder* proxy() const { return proxy_.get(); }
  DigestServer& server() { return server_; }

 private:
  DigestServer server_;
  std::shared_ptr<Session> server_session_;
  std::shared_ptr<Session> client_session_;
  ndk::SpAIBinder proxy_;
};

using Writer = std::function<void(AParcel*)>;

// The request `write` makes, as a free-standing parcel (which copies every
// array) reads it; and the data size it adds.
Digest Expected(const Writer& write, int32_t* added) {
  AParcel* parcel = AParcel_create();
  write(parcel);
  *added = AParcel_getDataSize(parcel);
  AParcel_setDataPosition(parcel, 0);
  Digest digest = DigestOf(parcel);
  AParcel_delete(parcel);
  return digest;
}

// A call of `target` with the request `write` makes; the digest of the
// reply, and the data size the request had gained from `write`.
Digest Call(AIBinder* target, const Writer& write, int32_t* added) {
  AParcel* in = nullptr;
  EXPECT_EQ(AIBinder_prepareTransaction(target, &in), STATUS_OK);
  int32_t start = AParcel_getDataSize(in);
  write(in);
  *added = AParcel_getDataSize(in) - start;
  AParcel* out = nullptr;
  Digest digest;
  if (AIBinder_transact(target, kDigestCall, &in, &out, 0) != STATUS_OK) return digest;
  for (int32_t* value : {&digest.size, &digest.hash, &digest.binder, &digest.tail}) {
    AParcel_readInt32(out, value);
  }
  AParcel_delete(out);
  return digest;
}

TEST(LargeRequestReferringToTheCaller, ArrivesAsWrittenWhicheverWayItTravels) {
  Connected connected;
  DigestServer local;
  std::vector<int8_t> array = Pattern(kLarge, 3);
  const int8_t* bytes = array.data();
  const auto length = static_cast<int32_t>(array.size());
  auto write_tail = [](AParcel* p, AIBinder* binder) {
    AParcel_writeStrongBinder(p, binder);
    AParcel_writeInt32(p, 77);
  };
  struct Case {
    const char* name;
    Writer write;
  };
  const std::vector<Case> cases = {
      {"through the ring",
       [&](AParcel* p) {
         AParcel_writeByteArray(p, bytes, length);
         write_tail(p, nullptr);
       }},
      {"a binder after the array: whole on the socket",
       [&](AParcel* p) {
         AParcel_writeByteArray(p, bytes, length);
         write_tail(p, local.binder());
       }},
      {"written over inside the array",
       [&](AParcel* p) {
         int32_t start = AParcel_getDataPosition(p);
         AParcel_writeByteArray(p, bytes, length);
         int32_t end = AParcel_getDataPosition(p);
         AParcel_setDataPosition(p, start + 4 + 1000);
         AParcel_writeInt32(p, 0x5a5a5a5a);
         AParcel_setDataPosition(p, end);
         write_tail(p, nullptr);
       }},
      {"read back by its writer before the call",
       [&](AParcel* p) {
         int32_t start = AParcel_getDataPosition(p);
         AParcel_writeByteArray(p, bytes, length);
         int32_t end = AParcel_getDataPosition(p);
         std::vector<int8_t> back;
         AParcel_setDataPosition(p, start);
         EXPECT_EQ(AParcel_readByteArray(p, &back, IntoVector), STATUS_OK);
         EXPECT_EQ(back, array);
         EXPECT_EQ(AParcel_getDataPosition(p), end);
         write_tail(p, nullptr);
       }},
      {"below the threshold",
       [&](AParcel* p) {
         AParcel_writeByteArray(p, bytes, static_cast<int32_t>(kLargePayloadBytes - 1));
         write_tail(p, nullptr);
       }},
  };
  const std::vector<std::pair<const char*, AIBinder*>> targets = {
      {"across the connection", connected.proxy()}, {"in process", local.binder()}};
  for (const auto& [where, target] : targets) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(where) + ": " + c.name);
      int32_t expected_added = 0;
      Digest expected = Expected(c.write, &expected_added);
      ASSERT_GT(expected.size, 0);
      int32_t added = 0;
      EXPECT_EQ(Call(target, c.write, &added), expected);
      EXPECT_EQ(added, expected_added);  // the data size counts the array before it is copied
    }
  }
}

TEST(LargeRequestReferringToTheCaller, OnewayCallsSendTheArrayAsItWasWhenTheCallReturned) {
  Connected connected;
  std::vector<std::vector<int8_t>> arrays = {Pattern(kLarge, 1), Pattern(kLarge + 64, 2)};
  std::vector<Digest> expected;
  for (std::vector<int8_t>& array : arrays) {
    Writer write = [&array](AParcel* p) {
      AParcel_writeByteArray(p, array.data(), static_cast<int32_t>(array.size()));
      AParcel_writeStrongBinder(p, nullptr);
      AParcel_writeInt32(p, 5);
    };
    int32_t added = 0;
    expected.push_back(Expected(write, &added));
    AParcel* in = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(connected.proxy(), &in), STATUS_OK);
    write(in);
    AParcel* out = nullptr;
    ASSERT_EQ(AIBinder_transact(connected.proxy(), kOnewayDigestCall, &in, &out, FLAG_ONEWAY),
              STATUS_OK);
    AParcel_delete(out);
    // The server is held at its gate: at least one call is still on its way.
    Scramble(&array);
  }
  connected.server().OpenGate();
  ASSERT_TRUE(connected.server().WaitForOneway(arrays.size()));
  EXPECT_EQ(connected.server().oneway(), expected);
}

TEST(LargeRequestReferringToTheCaller, ChangesAfterATwoWayCallReturnsReachNothingSent) {
  test::Served s;
  auto local = ndk::SharedRefBase::make<test::TestControl>();
  auto through_parcels = ndk::SharedRefBase::make<BpTestService>(local->asBinder());
  const std::vector<std::pair<const char*, std::shared_ptr<ITestService>>> services = {
      {"another process", s.control}, {"a local binder", through_parcels}};
  for (const auto& [where, service] : services) {
    SCOPED_TRACE(where);
    std::vector<int8_t> first = Pattern(size_t{3} << 20, 9);
    std::vector<int8_t> second = Pattern(kLarge, 4);
    for (int round = 0; round < 3; ++round) {
      int32_t result = 0;
      ASSERT_TRUE(service->Checksum(first, second, &result).isOk());
      EXPECT_EQ(result, ChecksumOf(first, second));
      Scramble(&first);
      second.pop_back();
    }
  }
}

}  // namespace
}  // namespace vesk::binder
