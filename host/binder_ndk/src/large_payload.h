// Large byte arrays outside the parcel: the transport's hooks into AParcel.
//
// A parcel the transport sends may carry a LargePayloadSink: a byte array of
// kLargePayloadBytes or more written to it goes to the peer at once, through
// the connection's shared ring, instead of into the parcel's data. What the
// parcel held before it (its length last) goes ahead in a frame of its own;
// what is written after it goes in the next frame.
//
// A parcel the transport received may carry a LargePayloadSource: the parcel
// ends where such an array's bytes would start, and reading that array copies
// the bytes straight into the caller's allocation, then fetches the rest of
// the parcel. A source dropped with an array unread drains it.
//
// While the reader's allocator makes room for such an array, what has
// arrived of it already is taken into the part made so far (ArrivingArray),
// so that the sender goes on while the reader's fresh memory is faulted in.
#pragma once

#include <android/binder_status.h>

#include <cstddef>
#include <cstdint>

struct AParcel;

namespace vesk::binder {

constexpr size_t kLargePayloadBytes = size_t{256} << 10;

class LargePayloadSink {
 public:
  virtual ~LargePayloadSink() = default;
  // Sends `parcel`'s content, then the `size` bytes at `data`; empties
  // `parcel` for what follows. Not STATUS_OK when the connection failed.
  virtual binder_status_t SendLarge(AParcel* parcel, const uint8_t* data, size_t size) = 0;
};

class LargePayloadSource {
 public:
  virtual ~LargePayloadSource() = default;
  // Bytes of the array that waits at the parcel's end; 0 for none.
  virtual size_t PendingSize() const = 0;
  // The waiting array into `out` (dropped when null), then the rest of the
  // parcel appended to `parcel`, which may end at another array.
  virtual binder_status_t ReadLarge(uint8_t* out, AParcel* parcel) = 0;
  // What has arrived of the waiting array, without waiting, into `out` up to
  // `room` bytes; ReadLarge goes on after it with the same `out`.
  virtual void TakeArrived(uint8_t* out, size_t room) = 0;
  // The peer's array did not match its announcement: the connection ends.
  virtual void Refuse(const char* reason) = 0;
};

// The large array this thread's allocator is making room for, from the
// array's length until the allocator returns.
class ArrivingArray {
 public:
  explicit ArrivingArray(LargePayloadSource* source);
  ~ArrivingArray();
  ArrivingArray(const ArrivingArray&) = delete;
  ArrivingArray& operator=(const ArrivingArray&) = delete;

  // This thread's, or null.
  static ArrivingArray* Current();
  // The allocation grows: its first `ready` bytes at `data` are made.
  void Grown(uint8_t* data, size_t ready);
  // Whether what was taken went where the allocator put the array.
  bool TakenInto(const uint8_t* out) const {
    return destination_ == nullptr || destination_ == out;
  }

 private:
  LargePayloadSource* const source_;
  ArrivingArray* const outer_;
  uint8_t* destination_ = nullptr;
};

}  // namespace vesk::binder
