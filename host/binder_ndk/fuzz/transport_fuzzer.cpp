// libFuzzer target: bytes from a peer, as they arrive on a connection, through
// the session's framing, decoding and routing, the parcel reads and the
// generated stubs of the service interface and of the event callback.
//
// The first input byte picks the object the peer reaches as its root (the
// service or a callback); the rest is what the peer writes before it ends its
// writes. One thread drives the session as the pool would; replies and
// calls back are read off and dropped.
#include <aidl/android/vesk/BnEventCallback.h>
#include <aidl/android/vesk/BnVESKService.h>
#include <android-base/unique_fd.h>
#include <fcntl.h>
#include <log/log_capture.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "session.h"

namespace {

using aidl::android::vesk::Event;
using aidl::android::vesk::IEventCallback;
using ndk::ScopedAStatus;

// Does what the daemon's operations do with their arguments, in bounds.
class FuzzService : public aidl::android::vesk::BnVESKService {
 public:
  ScopedAStatus Open(int32_t mode, int32_t* result) override {
    *result = mode;
    return ScopedAStatus::ok();
  }
  ScopedAStatus Close(int32_t) override { return ScopedAStatus::ok(); }
  ScopedAStatus Enable(int32_t handle, int32_t, int32_t* result) override {
    *result = handle;
    return ScopedAStatus::ok();
  }
  ScopedAStatus Disable(int32_t) override { return ScopedAStatus::ok(); }
  ScopedAStatus SetCallback(int32_t handle, const std::shared_ptr<IEventCallback>& callback,
                            int32_t* result) override {
    if (callback == nullptr) return ScopedAStatus::fromStatus(STATUS_UNEXPECTED_NULL);
    *result = handle;
    Event event{};
    event.values = {1.f, 2.f};
    return callback->OnEvent(event);  // one-way: sent back on the connection
  }
  ScopedAStatus EnableLowPower(int32_t handle, bool, int32_t* result) override {
    *result = handle;
    return ScopedAStatus::ok();
  }
  ScopedAStatus PollOnce(int32_t handle, Event* event, int32_t* result) override {
    if (handle < 0) return ScopedAStatus::fromServiceSpecificError(handle);
    event->timestamp = handle;
    event->values.assign(static_cast<size_t>(handle % 64), 0.5f);
    *result = 0;
    return ScopedAStatus::ok();
  }
  ScopedAStatus GetFlickerRawData(int32_t, int32_t, std::vector<int8_t>* data,
                                  int32_t* result) override {
    // Fills the array as the stub sized it from the caller's announcement.
    for (size_t i = 0; i < data->size(); i += 4096) (*data)[i] = static_cast<int8_t>(i);
    *result = static_cast<int32_t>(data->size());
    return ScopedAStatus::ok();
  }
  ScopedAStatus ConfigureParameters(int32_t handle, const std::vector<int32_t>& params,
                                    int32_t* result) override {
    *result = handle + static_cast<int32_t>(params.size());
    return ScopedAStatus::ok();
  }
  ScopedAStatus SetTorchLightState(int32_t) override { return ScopedAStatus::ok(); }
};

class FuzzCallback : public aidl::android::vesk::BnEventCallback {
 public:
  ScopedAStatus OnEvent(const Event& event) override {
    seen += event.values.size();
    return ScopedAStatus::ok();
  }
  size_t seen = 0;
};

void Drain(int fd) {
  char buffer[65536];
  while (recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* logs = new vesk::host::LogCapture;  // refusals are expected: keep stderr quiet
  static auto* service = new std::shared_ptr<FuzzService>(ndk::SharedRefBase::make<FuzzService>());
  static auto* callback =
      new std::shared_ptr<FuzzCallback>(ndk::SharedRefBase::make<FuzzCallback>());
  logs->Clear();
  if (size == 0) return 0;
  ndk::SpAIBinder root = (data[0] & 1) == 0 ? (*service)->asBinder() : (*callback)->asBinder();
  ++data;
  --size;

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  android::base::unique_fd peer(fds[1]);
  auto session = vesk::binder::Session::Make(android::base::unique_fd(fds[0]), root.get());
  size_t sent = 0;
  // Feeds and serves by turns, as the pool would, until the session ends or
  // stops making progress.
  for (int round = 0; round < 256 && !session->closed(); ++round) {
    if (sent < size) {
      ssize_t n = send(peer.get(), data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (sent == size) shutdown(peer.get(), SHUT_WR);
    }
    session->OnEvents(EPOLLIN | EPOLLOUT);
    Drain(peer.get());
  }
  session->Close(nullptr);
  return 0;
}
