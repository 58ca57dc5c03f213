// Session: sending large byte arrays of replies and requests through our
// ring (ring_out_); session_large_receive.cpp reads the peer's.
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

}  // namespace vesk::binder
