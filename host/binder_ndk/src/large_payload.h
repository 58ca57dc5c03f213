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
  // The peer's array did not match its announcement: the connection ends.
  virtual void Refuse(const char* reason) = 0;
};

}  // namespace vesk::binder
