// Session: large byte arrays of replies, through the shared rings.
//
// A serving thread that writes a byte array of kLargePayloadBytes or more to
// its reply sends what the reply holds so far as a kReply frame flagged
// kReplyLargeArray, then copies the array into its ring while the caller
// copies it out into the vector the caller's stub allocated; the rest of the
// reply follows as the call's next kReply frame. One array at a time per
// ring: the sender keeps the ring until the receiver has taken every byte.
#include <poll.h>

#define LOG_TAG "binder_ndk"

#include <log/log.h>

#include <utility>

#include "session.h"

namespace vesk::binder {

// Owned by the caller's reply parcel: the call's further frames.
class Session::ReplySource : public LargePayloadSource {
 public:
  ReplySource(std::shared_ptr<Session> session, uint64_t call_id, size_t size)
      : session_(std::move(session)), call_id_(call_id), pending_(size) {}
  ~ReplySource() override {
    AParcel rest;
    while (!finished_) ReadLarge(nullptr, &rest);
  }

  size_t PendingSize() const override { return pending_; }

  binder_status_t ReadLarge(uint8_t* out, AParcel* parcel) override {
    size_t size = pending_;
    pending_ = 0;
    if (size > 0) {
      binder_status_t status = session_->ReadLargeArray(out, size);
      if (status != STATUS_OK) {
        finished_ = true;
        return status;
      }
    }
    Frame frame;
    binder_status_t status = session_->WaitForReply(call_id_, &frame);
    if (status != STATUS_OK) {
      finished_ = true;
      return status;
    }
    if ((frame.header.flags & kReplyLargeArray) != 0) {
      pending_ = frame.header.target;
    } else {
      finished_ = true;
    }
    status = static_cast<int32_t>(frame.header.code);
    if (status != STATUS_OK) return status;
    return parcel->Append(*frame.parcel);
  }

  void Refuse(const char* reason) override {
    session_->Close(reason);
    finished_ = true;
    pending_ = 0;
  }

 private:
  const std::shared_ptr<Session> session_;
  const uint64_t call_id_;
  size_t pending_;
  bool finished_ = false;
};

void Session::ExpectReplyRest(AParcel* out, uint64_t call_id, size_t size) {
  out->SetLargeSource(std::make_unique<ReplySource>(shared_from_this(), call_id, size));
}

bool Session::CheckLargeArrayFrame(const FrameHeader& h, std::string* error) const {
  if ((h.flags & ~kReplyLargeArray) != 0) {
    *error = "unknown reply flags";
  } else if ((h.flags & kReplyLargeArray) == 0) {
    if (h.target == 0) return true;
    *error = "reply with a target";
  } else if (static_cast<int32_t>(h.code) != STATUS_OK) {
    *error = "failed reply with a large array";
  } else if (h.target == 0 || h.target > kMaxFrameData) {
    *error = "large array of " + std::to_string(h.target) + " bytes";
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    if (rx_ring_ != nullptr) return true;
    *error = "large array without a ring";
  }
  return false;
}

bool Session::AttachRing(std::string* error) {
  if (received_fds_.size() != 1) {
    *error = "ring frame without its descriptor";
    return false;
  }
  android::base::unique_fd fd = std::move(received_fds_.front());
  received_fds_.clear();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (rx_ring_ != nullptr) {
      *error = "a second ring";
      return false;
    }
  }
  std::unique_ptr<SharedRing> ring = SharedRing::Attach(std::move(fd), error);
  if (ring == nullptr) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  rx_ring_ = std::move(ring);
  return true;
}

bool Session::StillConnected() const {
  if (closed()) return false;
  struct pollfd watch {
    fd_.get(), POLLRDHUP, 0
  };
  return poll(&watch, 1, 0) == 0;
}

void Session::EndAfterRingFailure(const std::string& error) {
  // A peer that went away ends the connection quietly; one that lied or
  // stalled is named.
  Close(StillConnected() ? error.c_str() : nullptr);
}

void Session::AbortRingsLocked() {
  if (tx_ring_ != nullptr) tx_ring_->Abort();
  if (rx_ring_ != nullptr) rx_ring_->Abort();
}

binder_status_t Session::SendLargeReply(uint64_t call_id, AParcel* parcel, const uint8_t* data,
                                        size_t size) {
  if (size > kMaxFrameData) return STATUS_NO_MEMORY;
  SharedRing* ring;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !tx_ring_busy_; });
    if (closed_) return STATUS_DEAD_OBJECT;
    tx_ring_busy_ = true;
    ring = tx_ring_.get();
  }
  binder_status_t status = SendLargeReplySeated(ring, call_id, parcel, data, size);
  std::lock_guard<std::mutex> lock(mutex_);
  tx_ring_busy_ = false;
  changed_.notify_all();
  return status;
}

binder_status_t Session::SendLargeReplySeated(SharedRing* ring, uint64_t call_id, AParcel* parcel,
                                              const uint8_t* data, size_t size) {
  std::string error;
  if (ring == nullptr) {
    std::unique_ptr<SharedRing> created = SharedRing::Create(&error);
    if (created == nullptr) {
      ALOGE("Cannot make a ring for large arrays: %s", error.c_str());
      return STATUS_NO_MEMORY;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tx_ring_ = std::move(created);
      ring = tx_ring_.get();
    }
    FrameHeader setup{};
    setup.type = kRingSetup;
    binder_status_t status = Send(setup, {}, nullptr, 0, SendKind::kReply, ring->fd());
    if (status != STATUS_OK) return status;
  }
  std::vector<WireObject> objects;
  std::vector<uint64_t> exported;
  binder_status_t status = Encode(*parcel, &objects, &exported);
  if (status != STATUS_OK) return status;
  FrameHeader header{};
  header.type = kReply;
  header.call_id = call_id;
  header.code = static_cast<uint32_t>(STATUS_OK);
  header.flags = kReplyLargeArray;
  header.target = size;
  status = Send(header, objects, parcel->data(), parcel->size(), SendKind::kReply);
  if (status != STATUS_OK) return status;
  if (!ring->Write(
          data, size, [this] { return StillConnected(); }, &error)) {
    EndAfterRingFailure(error);
    return STATUS_DEAD_OBJECT;
  }
  parcel->Clear();
  return STATUS_OK;
}

binder_status_t Session::ReadLargeArray(uint8_t* out, size_t size) {
  std::lock_guard<std::mutex> reading(rx_ring_mutex_);
  SharedRing* ring;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ring = rx_ring_.get();  // present: checked with the frame
  }
  std::string error;
  if (ring->Read(
          out, size, [this] { return StillConnected(); }, &error))
    return STATUS_OK;
  EndAfterRingFailure(error);
  return STATUS_DEAD_OBJECT;
}

}  // namespace vesk::binder
