// Session: receiving large byte arrays of replies and requests through the
// peer's ring (ring_in_, ring_input.h); session_large_send.cpp sends ours.
//
// A reply frame flagged kReplyLargeArray leaves the caller's reply parcel
// with a source (ReplySource) that reads the array out of the ring into the
// vector the caller's stub allocates, taking slots already while that vector
// grows (see ArrivingArray), and then waits for the call's next kReply frame.
// A request flagged kCallLargeArrays ends its parcel at the first array's
// length; its source (RequestSource) reads each array from the ring and the
// parts between them from the frame, so the serving thread waits only for
// the ring.
#include <memory>
#include <utility>
#include <vector>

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
      binder_status_t status = session_->ring_in_.Read(out, size, &progress_);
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

  void TakeArrived(uint8_t* out, size_t room) override {
    if (pending_ > 0) session_->ring_in_.TakeArrived(out, pending_, room, &progress_);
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
  RingInput::Progress progress_;
  bool finished_ = false;
};

void Session::ExpectReplyRest(AParcel* out, uint64_t call_id, size_t size) {
  out->SetLargeSource(std::make_unique<ReplySource>(shared_from_this(), call_id, size));
}

// Owned by a served call's request parcel, which ends at the first large
// array's length: each array from the ring, then the request's part up to
// the next array's length (or its end).
class Session::RequestSource : public LargePayloadSource {
 public:
  RequestSource(std::shared_ptr<Session> session, std::vector<LargeArrayEntry> arrays,
                std::vector<uint8_t> rest)
      : session_(std::move(session)), arrays_(std::move(arrays)), rest_(std::move(rest)) {
    memory_.Force(rest_.size());  // a copy of what the frame brought
  }
  ~RequestSource() override {
    AParcel rest;
    while (next_ < arrays_.size()) ReadLarge(nullptr, &rest);
  }

  size_t PendingSize() const override {
    return next_ < arrays_.size() ? arrays_[next_].size : 0;
  }

  binder_status_t ReadLarge(uint8_t* out, AParcel* parcel) override {
    const LargeArrayEntry& array = arrays_[next_++];
    binder_status_t status = session_->ring_in_.Read(out, array.size, &progress_);
    if (status != STATUS_OK) {
      next_ = arrays_.size();
      return status;
    }
    size_t base = arrays_.front().offset;  // where rest_ starts in the request
    size_t end = next_ < arrays_.size() ? arrays_[next_].offset : base + rest_.size();
    AParcel part;
    status = part.Assign(rest_.data() + (array.offset - base), end - array.offset);
    if (status != STATUS_OK) return status;
    return parcel->Append(part);
  }

  void TakeArrived(uint8_t* out, size_t room) override {
    if (next_ < arrays_.size()) {
      session_->ring_in_.TakeArrived(out, arrays_[next_].size, room, &progress_);
    }
  }

  void Refuse(const char* reason) override {
    session_->Close(reason);
    next_ = arrays_.size();
  }

 private:
  const std::shared_ptr<Session> session_;
  const std::vector<LargeArrayEntry> arrays_;
  const std::vector<uint8_t> rest_;  // the request from the first array on
  PeerMemory memory_;
  size_t next_ = 0;
  RingInput::Progress progress_;  // of arrays_[next_]
};

void Session::ExpectLargeArrays(Frame& frame) {
  AParcel* parcel = frame.parcel.get();
  size_t base = frame.large_arrays.front().offset;
  std::vector<uint8_t> rest(parcel->data() + base, parcel->data() + parcel->size());
  parcel->Truncate(base);
  parcel->SetLargeSource(std::make_unique<RequestSource>(
      shared_from_this(), std::move(frame.large_arrays), std::move(rest)));
}

bool Session::AttachRing(std::string* error) {
  if (received_fds_.size() != 1) {
    *error = "ring frame without its descriptor";
    return false;
  }
  android::base::unique_fd fd = std::move(received_fds_.front());
  received_fds_.clear();
  return ring_in_.Attach(std::move(fd), error);
}

}  // namespace vesk::binder
