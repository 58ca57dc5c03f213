// A client's connection after its call: the input stays out of the pool's
// watch until the pool's next tick, so that the next call need not take it
// out again. What the peer sends meanwhile must still arrive. Both ends are
// sessions of this process (its pool started), joined by a socket pair.
#include <aidl/vesk/test/ITestService.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>

#include "session.h"
#include "test_services.h"

namespace vesk::binder {
namespace {

using aidl::vesk::test::ITestCallback;
using aidl::vesk::test::ITestService;
using android::base::unique_fd;
using ndk::ScopedAStatus;

// Keeps the callback it is given, for the test to call from the service's side.
class KeepsCallback : public test::TestControl {
 public:
  ScopedAStatus Hold(const std::shared_ptr<ITestCallback>& callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = callback;
    return ScopedAStatus::ok();
  }
  std::shared_ptr<ITestCallback> held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<ITestCallback> held_;
};

TEST(ParkedInput, OneWayCallsSentRightAfterEachCallArrive) {
  auto control = ndk::SharedRefBase::make<KeepsCallback>();
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto server = Session::Make(unique_fd(pair[0]), control->asBinder().get());
  auto client = Session::Make(unique_fd(pair[1]), nullptr);
  auto service = ITestService::fromBinder(client->RootProxy());
  auto callback = ndk::SharedRefBase::make<test::TestCallback>();
  // Each round: a call, then, with the caller gone, a one-way call the other
  // way; nothing but the pool reads it.
  for (int32_t round = 0; round < 200; ++round) {
    ASSERT_TRUE(service->Hold(callback).isOk());
    ASSERT_TRUE(control->held()->Ping(round).isOk());
    ASSERT_TRUE(callback->recorder.WaitUntil(
        [&] { return callback->pings.size() == static_cast<size_t>(round) + 1; }))
        << "the ping after call " << round << " was never read";
  }
  std::lock_guard<std::mutex> lock(callback->recorder.mutex());
  for (size_t i = 0; i < callback->pings.size(); ++i) EXPECT_EQ(callback->pings[i], i);
  client->Close(nullptr);
  server->Close(nullptr);
}

}  // namespace
}  // namespace vesk::binder
