/*
 * Checks the frames that announce large arrays and copies those arrays out of the peer's ring. The
 * reader attaches the ring once; the header checks then refuse the large-array flag while no ring
 * is there, and a request's trailing table is parsed and cut off its parcel. The array bytes come
 * later, first without waiting and then blocking, with a Progress carrying the count and any
 * failure from one step to the next.
 */
#include "ring_input.h"

#include <cstring>
#include <utility>
#include <vector>

#include "parcel.h"

namespace vesk::binder {

// `offset` must be at least 4: for 12 this reads bytes 8 to 11. The copy needs no alignment.
int32_t LengthBefore(const uint8_t* data, size_t offset) {
  int32_t length;
  std::memcpy(&length, data + offset - sizeof(length), sizeof(length));
  return length;
}

bool RingInput::Attach(android::base::unique_fd fd, std::string* error) {
  {
    MutexLock lock(mutex_);
    if (ring_ != nullptr) {
      *error = "a second ring";
      return false;
    }
  }
  // Mapped and checked outside the lock; only the reader attaches.
  std::unique_ptr<SharedRing> ring = SharedRing::Attach(std::move(fd), error);
  if (ring == nullptr) return false;
  MutexLock lock(mutex_);
  ring_ = std::move(ring);
  return true;
}

// `target` holds the array's size when the flag is set and must be 0 otherwise; `code` is the
// status, and only STATUS_OK may bring an array.
bool RingInput::CheckReplyFrame(const FrameHeader& h, std::string* error) const {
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
    if (ring() != nullptr) return true;
    *error = "large array without a ring";
  }
  return false;
}

// The lower bound on the size lets TakeTable read the count and one entry without running before
// the parcel's start.
bool RingInput::CheckRequestFrame(const FrameHeader& h, std::string* error) const {
  if ((h.flags & kCallLargeArrays) == 0) return true;
  if ((h.flags & FLAG_ONEWAY) != 0) {
    *error = "one-way call with large arrays";
  } else if (h.data_size < sizeof(uint32_t) + sizeof(LargeArrayEntry) ||
             h.data_size % sizeof(uint32_t) != 0) {
    *error = "call with large arrays but no table";
  } else {
    if (ring() != nullptr) return true;
    *error = "call with large arrays without a ring";
  }
  return false;
}

namespace {

// The arrays of `table` lie in order within `body` bytes of `parcel`, each
// after its length, with no binder object after the first; `total`: their sizes.
bool CheckTable(const AParcel& parcel, size_t body, const std::vector<LargeArrayEntry>& table,
                size_t* total, std::string* error) {
  size_t previous = 0;
  *total = 0;
  for (const LargeArrayEntry& array : table) {
    // The parcel holds the lengths but not the array bytes, so offsets may be just 4 apart: 4 and
    // 8 pass, 4 and 4 do not.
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
    *total += array.size;
  }
  if (*total > kMaxFrameData) {
    *error = "large arrays of " + std::to_string(*total) + " bytes in one call";
    return false;
  }
  for (const ParcelObject& object : parcel.objects()) {
    if (object.offset + sizeof(FlatBinder) > table.front().offset) {
      *error = "binder object after a large array";
      return false;
    }
  }
  return true;
}

}  // namespace

// The parcel ends with the entries and then their count, so the table is found from the back. The
// parcel is cut only after the checks and the reservation have passed.
bool RingInput::TakeTable(ReceivedFrame* frame, std::string* error) {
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
  size_t total = 0;
  if (!CheckTable(parcel, body, table, &total, error)) return false;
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

binder_status_t RingInput::Read(uint8_t* out, size_t size, Progress* progress) {
  // Reads and resets the state together, so a failure in TakeArrived is reported once, here. With
  // 300 of 1000 bytes taken, the ring is asked for the other 700, at out + 300.
  const Progress before = std::exchange(*progress, Progress());
  if (before.status != STATUS_OK) return before.status;
  MutexLock reading(read_mutex_);
  std::string error;
  if (ring()->Read(out == nullptr ? nullptr : out + before.taken, size - before.taken,
                   hooks_.connected, &error, hooks_.send_ack)) {
    return STATUS_OK;
  }
  hooks_.failed(error);
  return STATUS_DEAD_OBJECT;
}

void RingInput::TakeArrived(uint8_t* out, size_t size, size_t room, Progress* progress) {
  if (progress->status != STATUS_OK) return;
  MutexLock reading(read_mutex_);
  std::string error;
  if (!ring()->TakeArrived(out, size, room, &progress->taken, &error, hooks_.send_ack)) {
    hooks_.failed(error);
    progress->status = STATUS_DEAD_OBJECT;
  }
}

// Must not take read_mutex_: a waiting reader holds it, and the close would block behind the very
// read it has to end.
void RingInput::Abort() {
  MutexLock lock(mutex_);
  if (ring_ != nullptr) ring_->Abort();
}

// Takes no lock: a thread that does not exist in the child may have held mutex_ at the fork.
int RingInput::FdInChild() const { return ring_ != nullptr ? ring_->fd() : -1; }

// The pointer stays valid after the lock is released because ring_ is never replaced once set.
SharedRing* RingInput::ring() const {
  MutexLock lock(mutex_);
  return ring_.get();
}

}  // namespace vesk::binder
