// Session: large byte arrays of replies and requests, through the shared rings.
//
// A serving thread that writes a byte array of kLargePayloadBytes or more to
// its reply sends what the reply holds so far as a kReply frame flagged
// kReplyLargeArray, then copies the array into its ring while the caller
// copies it out into the vector the caller's stub allocated (taking slots
// already while that vector grows, see ArrivingArray); the rest of the
// reply follows as the call's next kReply frame. A caller that does not keep
// pace leaves the rest of the array to the connection's output state.
//
// A request is written whole before the call is made (its code and flags
// come only with the call), so its parcel notes where its large arrays lie
// and, for a call to another process, refers to the caller's bytes instead
// of copying them (AParcel::WriteLargeArray). A two-way call then goes as one
// kTransaction frame flagged kCallLargeArrays holding everything but the
// arrays' bytes, which follow through the caller's ring while the serving
// thread's stub copies them out into its vectors; the parts of the request
// after each array come from that frame, so the serving thread waits only
// for the ring. The bytes go from the caller's array straight into the
// ring; a request that goes whole on the socket (one-way, no ring, or notes
// that no longer match) copies them into its data first.
//
// One array at a time per ring, replies and requests alike: the sender keeps
// the ring until the receiver has taken every byte.
#include <poll.h>
#include <sys/uio.h>

#define LOG_TAG "binder_ndk"

#include <log/log.h>

#include <cstring>
#include <utility>

#include "session.h"

namespace vesk::binder {
namespace {

// How often a caller waiting for the ring looks again without an acknowledgement.
constexpr std::chrono::milliseconds kRingRecheck{10};
// A serving thread waits for a large reply's receiver (see SendLargeReplyNow)
// this many stay spells beyond one per slot.
constexpr int kSpareSpells = 5;

int32_t LengthBefore(const uint8_t* data, size_t offset) {
  int32_t length;
  std::memcpy(&length, data + offset - sizeof(length), sizeof(length));
  return length;
}

// The frame data of a call whose large arrays go through the ring: the
// parcel without their bytes, then the table. False when the parcel's notes
// no longer match its data (written over, or binders after an array): the
// call then goes whole on the socket.
bool CutLargeArrays(const AParcel& in, std::vector<LargeArrayEntry>* table,
                    std::vector<uint8_t>* data) {
  const std::vector<LargeArrayEntry>& arrays = in.large_arrays();
  if (arrays.empty() || arrays.size() > kMaxLargeArraysPerCall) return false;
  const uint8_t* around = in.data_around_large_arrays();
  size_t end = 0;
  for (const LargeArrayEntry& array : arrays) {
    if (array.offset < end + sizeof(int32_t) || array.offset + PadSize(array.size) > in.size() ||
        LengthBefore(around, array.offset) != static_cast<int32_t>(array.size)) {
      return false;
    }
    end = array.offset + PadSize(array.size);
  }
  for (const ParcelObject& object : in.objects()) {
    if (object.offset + sizeof(FlatBinder) > arrays.front().offset) return false;
  }
  size_t at = 0;
  for (const LargeArrayEntry& array : arrays) {
    data->insert(data->end(), around + at, around + array.offset);
    table->push_back({static_cast<uint32_t>(data->size()), array.size});
    at = array.offset + PadSize(array.size);
  }
  data->insert(data->end(), around + at, around + in.size());
  const auto* entries = reinterpret_cast<const uint8_t*>(table->data());
  data->insert(data->end(), entries, entries + table->size() * sizeof(LargeArrayEntry));
  auto count = static_cast<uint32_t>(table->size());
  const auto* count_bytes = reinterpret_cast<const uint8_t*>(&count);
  data->insert(data->end(), count_bytes, count_bytes + sizeof(count));
  return true;
}

}  // namespace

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
      binder_status_t status = session_->ReadLargeArray(out, size, &progress_);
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
    if (pending_ > 0) session_->TakeArrivedArray(out, pending_, room, &progress_);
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
  ArrayProgress progress_;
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
    binder_status_t status = session_->ReadLargeArray(out, array.size, &progress_);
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
      session_->TakeArrivedArray(out, arrays_[next_].size, room, &progress_);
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
  ArrayProgress progress_;  // of arrays_[next_]
};

void Session::ExpectLargeArrays(Frame& frame) {
  AParcel* parcel = frame.parcel.get();
  size_t base = frame.large_arrays.front().offset;
  std::vector<uint8_t> rest(parcel->data() + base, parcel->data() + parcel->size());
  parcel->Truncate(base);
  parcel->SetLargeSource(std::make_unique<RequestSource>(
      shared_from_this(), std::move(frame.large_arrays), std::move(rest)));
}

bool Session::CheckLargeRequestFrame(const FrameHeader& h, std::string* error) const {
  if ((h.flags & kCallLargeArrays) == 0) return true;
  if ((h.flags & FLAG_ONEWAY) != 0) {
    *error = "one-way call with large arrays";
  } else if (h.data_size < sizeof(uint32_t) + sizeof(LargeArrayEntry) ||
             h.data_size % sizeof(uint32_t) != 0) {
    *error = "call with large arrays but no table";
  } else {
    MutexLock lock(mutex_);
    if (rx_ring_ != nullptr) return true;
    *error = "call with large arrays without a ring";
  }
  return false;
}

bool Session::TakeLargeArrayTable(Frame* frame, std::string* error) {
  AParcel& parcel = *frame->parcel;
  uint32_t count;
  std::memcpy(&count, parcel.data() + parcel.size() - sizeof(count), sizeof(count));
  size_t table_bytes = size_t{count} * sizeof(LargeArrayEntry) + sizeof(count);
  if (count == 0 || count > kMaxLargeArraysPerCall || table_bytes > parcel.size()) {
    *error = "table of " + std::to_string(count) + " large arrays";
    return false;
  }
  size_t body = parcel.size() - table_bytes;
  std::vector<LargeArrayEntry> table(count);
  std::memcpy(table.data(), parcel.data() + body, count * sizeof(LargeArrayEntry));
  size_t previous = 0;
  size_t total = 0;
  for (const LargeArrayEntry& array : table) {
    if (array.offset % sizeof(int32_t) != 0 || array.offset < previous + sizeof(int32_t) ||
        array.offset > body) {
      *error = "large array at offset " + std::to_string(array.offset) + " outside the call";
      return false;
    }
    if (array.size == 0 || array.size > kMaxFrameData) {
      *error = "large array of " + std::to_string(array.size) + " bytes";
      return false;
    }
    if (LengthBefore(parcel.data(), array.offset) != static_cast<int32_t>(array.size)) {
      *error = "large array size does not match its length";
      return false;
    }
    previous = array.offset;
    total += array.size;
  }
  if (total > kMaxFrameData) {
    *error = "large arrays of " + std::to_string(total) + " bytes in one call";
    return false;
  }
  for (const ParcelObject& object : parcel.objects()) {
    if (object.offset + sizeof(FlatBinder) > table.front().offset) {
      *error = "binder object after a large array";
      return false;
    }
  }
  // The vectors the stub allocates for them.
  if (!frame->memory.Grow(total)) {
    *error = "large arrays over the process's limit for peers (" +
             std::to_string(PeerMemory::InUse() >> 20) + " MiB held)";
    return false;
  }
  parcel.Truncate(body);
  frame->large_arrays = std::move(table);
  return true;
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
    MutexLock lock(mutex_);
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
    MutexLock lock(mutex_);
    if (rx_ring_ != nullptr) {
      *error = "a second ring";
      return false;
    }
  }
  std::unique_ptr<SharedRing> ring = SharedRing::Attach(std::move(fd), error);
  if (ring == nullptr) return false;
  MutexLock lock(mutex_);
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
  if (ring_out_.ring() != nullptr) ring_out_.ring()->Abort();
  if (rx_ring_ != nullptr) rx_ring_->Abort();
}

SharedRing* Session::TakeTxRing(bool wait, binder_status_t* status) {
  {
    UniqueLock lock(mutex_);
    // Arrays waiting in the output state go first: the ring carries them in order.
    while (!closed_ && ring_out_.Busy()) {
      if (!wait) {
        *status = STATUS_WOULD_BLOCK;
        return nullptr;
      }
      // Acknowledgements wake this thread; the bounded wait covers a process
      // whose pool does not read them.
      if (ring_out_.ring() != nullptr) ring_out_.ring()->AskForAck();
      changed_.wait_for(lock.native(), kRingRecheck);
    }
    if (closed_) {
      *status = STATUS_DEAD_OBJECT;
      return nullptr;
    }
    ring_out_.TakeDirect();
    if (ring_out_.ring() != nullptr) return ring_out_.ring();
  }
  std::string error;
  std::unique_ptr<SharedRing> created = SharedRing::Create(&error);
  if (created == nullptr) {
    ALOGE("Cannot make a ring for large arrays: %s", error.c_str());
    *status = STATUS_NO_MEMORY;
    GiveBackTxRing(RingUse::kIdle);
    return nullptr;
  }
  SharedRing* ring = created.get();
  {
    MutexLock lock(mutex_);
    ring_out_.SetRing(std::move(created));
  }
  FrameHeader setup{};
  setup.type = kRingSetup;
  *status = Send(setup, {}, nullptr, 0, SendKind::kCall, ring->fd());
  if (*status == STATUS_OK) return ring;
  GiveBackTxRing(RingUse::kIdle);
  return nullptr;
}

void Session::RingFrameSent() {
  MutexLock lock(mutex_);
  ring_out_.FrameSent();
  changed_.notify_all();
}

void Session::GiveBackTxRing(RingUse next) {
  {
    MutexLock lock(mutex_);
    ring_out_.GiveBack(next);
    changed_.notify_all();
  }
  FlushAndFinish();  // arrays waiting for the ring go on
}

bool Session::AdvanceRingLocked() {
  bool took = false;
  std::string error;
  if (!ring_out_.Advance(&took, &error)) {
    ALOGE("Large array to pid %d: %s", static_cast<int>(peer_pid_), error.c_str());
    return false;
  }
  if (took) output_.TookOutput(Clock::now());
  return true;
}

bool Session::StartRingChunkLocked(OutChunk& front) {
  if (!ring_out_.StartChunk(front)) return false;
  if (!OutputPendingLocked()) output_.TookOutput(Clock::now());
  return true;
}

void Session::OnRingAck() {
  {
    MutexLock lock(mutex_);
    changed_.notify_all();  // a caller waiting for the ring
  }
  FlushAndFinish();
}

void Session::SendRingAck() {
  FrameHeader ack{};
  ack.type = kRingAck;
  Send(ack, {}, nullptr, 0, SendKind::kCall);
}

binder_status_t Session::WriteToRing(SharedRing* ring, const uint8_t* data, size_t size) {
  std::string error;
  if (ring->Write(
          data, size, [this] { return StillConnected(); }, &error)) {
    return STATUS_OK;
  }
  EndAfterRingFailure(error);
  return STATUS_DEAD_OBJECT;
}

binder_status_t Session::SendLargeReply(uint64_t call_id, AParcel* parcel, const uint8_t* data,
                                        size_t size) {
  if (size > kMaxFrameData) return STATUS_NO_MEMORY;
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
  SharedRing* ring = TakeTxRing(/*wait=*/false, &status);
  if (ring != nullptr) {
    status = SendLargeReplyNow(ring, header, objects, *parcel, data, size);
  } else if (status == STATUS_WOULD_BLOCK) {
    status = QueueLargeReply(header, objects, *parcel, data, size);
  }
  if (status == STATUS_OK) parcel->Clear();
  return status;
}

binder_status_t Session::SendLargeReplyNow(SharedRing* ring, const FrameHeader& header,
                                           const std::vector<WireObject>& objects,
                                           const AParcel& parcel, const uint8_t* data,
                                           size_t size) {
  binder_status_t status = Send(header, objects, parcel.data(), parcel.size(), SendKind::kReply);
  RingFrameSent();
  size_t done = 0;
  std::string error;
  // While the receiver keeps pace: a spell for each slot it takes, on
  // average, and a few to spare for one slow moment (a huge page its kernel
  // has to make, a preemption).
  const Clock::time_point started = Clock::now();
  while (status == STATUS_OK && done < size) {
    size_t taken = 0;
    if (!ring->Offer(data + done, size - done, &taken, &error)) {
      EndAfterRingFailure(error);
      status = STATUS_DEAD_OBJECT;
    }
    done += taken;
    const Clock::time_point paced = started + kStaySpell * (done / kRingSlotBytes + kSpareSpells);
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(paced - Clock::now());
    if (done < size && (left.count() <= 0 || !ring->WaitForRoom(left))) break;
  }
  if (status != STATUS_OK || done == size) {
    GiveBackTxRing(status == STATUS_OK ? RingUse::kDraining : RingUse::kIdle);
    return status;
  }
  // The receiver does not keep pace: the rest waits in the output state.
  PeerMemory memory;
  if (!GrowPeerMemory(&memory, size - done)) {
    Close("large reply over the process's limit for peers");
    GiveBackTxRing(RingUse::kIdle);
    return STATUS_DEAD_OBJECT;
  }
  {
    MutexLock lock(mutex_);
    if (!OutputPendingLocked() && ring_out_.bytes_waiting() == 0) {
      output_.TookOutput(Clock::now());
    }
    ring_out_.QueueRest(data + done, size - done, std::move(memory));
  }
  GiveBackTxRing(RingUse::kQueued);
  return STATUS_OK;
}

binder_status_t Session::QueueLargeReply(const FrameHeader& header,
                                         const std::vector<WireObject>& objects,
                                         const AParcel& parcel, const uint8_t* data, size_t size) {
  FrameHeader stamped = Stamped(header, objects, parcel.size());
  const struct iovec parts[3] = {{&stamped, sizeof(stamped)},
                                 {const_cast<WireObject*>(objects.data()),
                                  objects.size() * sizeof(WireObject)},
                                 {const_cast<uint8_t*>(parcel.data()), parcel.size()}};
  size_t total = parts[0].iov_len + parts[1].iov_len + parts[2].iov_len;
  PeerMemory memory;
  if (!GrowPeerMemory(&memory, total + size)) return STATUS_NO_MEMORY;
  std::vector<uint8_t> copy(data, data + size);
  {
    UniqueLock lock(mutex_);
    // Not behind the ring's taker, whose array goes first: it sends its
    // frame at once, without waiting for the peer.
    while (!closed_ && ring_out_.frame_pending()) changed_.wait(lock.native());
    if (closed_) return STATUS_DEAD_OBJECT;
    QueueLocked(parts, total, 0, -1, std::move(memory));
    output_.back().ring_bytes = std::move(copy);
    ring_out_.QueueChunk(size);
  }
  FlushAndFinish();
  return STATUS_OK;
}

binder_status_t Session::SendCall(const FrameHeader& header, const std::vector<WireObject>& objects,
                                  const AParcel& in) {
  std::vector<LargeArrayEntry> table;
  std::vector<uint8_t> data;
  binder_status_t status = STATUS_OK;
  SharedRing* ring = nullptr;
  if (CutLargeArrays(in, &table, &data)) {
    {
      // Until the arrays have gone, what else the peer sends is the pool's to
      // read; this thread reads again once it waits for its reply.
      MutexLock lock(mutex_);
      if (!input_.seat_taken()) ArmLocked();
    }
    ring = TakeTxRing(/*wait=*/true, &status);
  }
  if (ring == nullptr) {
    // Without a ring the call goes whole on the socket.
    if (status != STATUS_OK && status != STATUS_NO_MEMORY) return status;
    return Send(header, objects, in.data(), in.size(), SendKind::kCall);
  }
  FrameHeader flagged = header;
  flagged.flags |= kCallLargeArrays;
  status = Send(flagged, objects, data.data(), data.size(), SendKind::kCall);
  RingFrameSent();
  const std::vector<LargeArrayEntry>& arrays = in.large_arrays();
  for (size_t i = 0; status == STATUS_OK && i < arrays.size(); ++i) {
    status = WriteToRing(ring, in.large_array_bytes(i), arrays[i].size);
  }
  GiveBackTxRing(RingUse::kIdle);  // Write returns once the receiver has taken every byte
  return status;
}

binder_status_t Session::ReadLargeArray(uint8_t* out, size_t size, ArrayProgress* progress) {
  const ArrayProgress before = std::exchange(*progress, ArrayProgress());
  if (before.status != STATUS_OK) return before.status;
  std::lock_guard<std::mutex> reading(rx_ring_mutex_);
  std::string error;
  if (RxRing()->Read(
          out == nullptr ? nullptr : out + before.taken, size - before.taken,
          [this] { return StillConnected(); }, &error, [this] { SendRingAck(); })) {
    return STATUS_OK;
  }
  EndAfterRingFailure(error);
  return STATUS_DEAD_OBJECT;
}

void Session::TakeArrivedArray(uint8_t* out, size_t size, size_t room, ArrayProgress* progress) {
  if (progress->status != STATUS_OK) return;
  std::lock_guard<std::mutex> reading(rx_ring_mutex_);
  std::string error;
  if (!RxRing()->TakeArrived(out, size, room, &progress->taken, &error,
                             [this] { SendRingAck(); })) {
    EndAfterRingFailure(error);
    progress->status = STATUS_DEAD_OBJECT;
  }
}

SharedRing* Session::RxRing() {
  MutexLock lock(mutex_);
  return rx_ring_.get();  // present: checked with the frame that announced the array
}

}  // namespace vesk::binder
