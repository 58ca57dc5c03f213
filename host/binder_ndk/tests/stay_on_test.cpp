// A serving thread that stays on its connection after a call: what it must
// not cost the connection's other calls. Both ends are sessions of this
// process, joined by a socket pair, so the test controls the service.
#include <aidl/android/vesk/IVESKService.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "peers.h"
#include "session.h"
#include "test_services.h"
#include "wire_format.h"

namespace vesk::binder {
namespace {

using aidl::android::vesk::Event;
using aidl::android::vesk::IVESKService;
using android::base::unique_fd;
using ndk::ScopedAStatus;

// PollOnce blocks until Release; the other calls answer at once.
class LatchService : public test::TestVeskService {
 public:
  ScopedAStatus PollOnce(int32_t, Event*, int32_t* result) override {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    *result = 0;
    return ScopedAStatus::ok();
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

// The service behind one end of a socket pair; the other end is `raw_fd`,
// or a client session when asked for.
class Served {
 public:
  Served() : service_(ndk::SharedRefBase::make<LatchService>()) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    server_ = Session::Make(unique_fd(pair[0]), service_->asBinder().get());
    raw_fd_.reset(pair[1]);
  }
  ~Served() {
    service_->Release();
    if (client_) client_->Close(nullptr);
    server_->Close(nullptr);
  }
  LatchService& service() { return *service_; }
  std::shared_ptr<IVESKService> Client() {
    client_ = Session::Make(std::move(raw_fd_), nullptr);
    return IVESKService::fromBinder(client_->RootProxy());
  }
  int raw_fd() const { return raw_fd_.get(); }

 private:
  std::shared_ptr<LatchService> service_;
  std::shared_ptr<Session> server_;
  std::shared_ptr<Session> client_;
  unique_fd raw_fd_;
};

TEST(StayOn, ALongCallDoesNotHoldUpTheConnectionsOtherCalls) {
  Served served;
  std::shared_ptr<IVESKService> service = served.Client();
  int32_t result = 0;
  ASSERT_TRUE(service->Open(1, &result).isOk());  // the serving thread now stays on
  std::thread blocked([&] {
    Event event;
    int32_t polled = -1;
    EXPECT_TRUE(service->PollOnce(1, &event, &polled).isOk());
  });
  served.service().WaitEntered();
  // Answered while PollOnce still runs: its input went back to the watch.
  auto answered = std::async(std::launch::async, [&] {
    int32_t opened = 0;
    return service->Open(2, &opened).isOk() ? opened : -1;
  });
  bool in_time = answered.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  served.service().Release();
  blocked.join();
  ASSERT_TRUE(in_time) << "a call waited for a long call on its connection";
  EXPECT_EQ(answered.get(), 20);
}

TEST(StayOn, CallsSentAByteAtATimeAfterACallAreAnswered) {
  Served served;
  const char* descriptor = IVESKService::descriptor;
  std::vector<uint8_t> open = test::CallData(descriptor, [](AParcel* p) {
    AParcel_writeInt32(p, 3);
  });
  int fd = served.raw_fd();
  struct timeval bound {};
  bound.tv_sec = 20;  // a reply that never comes fails the test instead of hanging it
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound)), 0);
  for (uint64_t call = 1; call <= 20; ++call) {
    std::vector<uint8_t> frame =
        test::CallFrame(call, FIRST_CALL_TRANSACTION + 0, open);  // Open
    // Odd calls whole, even ones trickled: a staying reader gets a piece.
    size_t step = call % 2 == 1 ? frame.size() : 1;
    for (size_t at = 0; at < frame.size(); at += step) {
      ASSERT_EQ(send(fd, frame.data() + at, std::min(step, frame.size() - at), MSG_NOSIGNAL),
                static_cast<ssize_t>(std::min(step, frame.size() - at)));
    }
    FrameHeader reply{};
    std::vector<uint8_t> body;
    ASSERT_EQ(recv(fd, &reply, sizeof(reply), MSG_WAITALL), static_cast<ssize_t>(sizeof(reply)));
    body.resize(reply.data_size);
    ASSERT_EQ(recv(fd, body.data(), body.size(), MSG_WAITALL), static_cast<ssize_t>(body.size()));
    EXPECT_EQ(reply.type, kReply);
    EXPECT_EQ(reply.call_id, call);
    EXPECT_EQ(reply.code, static_cast<uint32_t>(STATUS_OK));
  }
}

}  // namespace
}  // namespace vesk::binder
