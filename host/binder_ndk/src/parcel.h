// The AParcel object: 4-byte-aligned data, a read/write position, and the
// binder references the data carries.
//
//   AParcel parcel;
//   parcel.Write(&value, sizeof(value));
//   parcel.SetPosition(0);
//   parcel.Read(&value, sizeof(value));   // false past the end, value untouched
//
// A binder reference is a FlatBinder in the data whose index names an entry of
// objects(); the entry records the data offset, so that a forged or shifted
// reference is refused. Not thread-safe.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "large_payload.h"
#include "peer_memory.h"
#include "wire_format.h"

namespace vesk::binder {

// Data beyond this is refused by every write: a frame must carry it.
constexpr size_t kMaxParcelBytes = size_t{120} << 20;

struct FlatBinder {
  uint32_t kind;   // kFlatNull or kFlatBinder
  uint32_t index;  // into AParcel::objects()
};
static_assert(sizeof(FlatBinder) == 8, "FlatBinder is two 4-byte units");
constexpr uint32_t kFlatNull = 0;
constexpr uint32_t kFlatBinder = 0x62696e64;  // "bind"

struct ParcelObject {
  uint32_t offset;  // of its FlatBinder in the data
  ndk::SpAIBinder binder;
};

constexpr size_t PadSize(size_t size) { return (size + 3) & ~size_t{3}; }

// Parcels come and go with every call: each thread keeps a few emptied ones,
// with their buffers, for the next. DeleteParcel empties a parcel first (its
// binder references and any large array it still waits for go then).
AParcel* NewParcel(const ndk::SpAIBinder& target = nullptr);
void DeleteParcel(AParcel* parcel);
struct ParcelDeleter {
  void operator()(AParcel* parcel) const { DeleteParcel(parcel); }
};
using ParcelPtr = std::unique_ptr<AParcel, ParcelDeleter>;

}  // namespace vesk::binder

struct AParcel {
 public:
  AParcel() = default;
  explicit AParcel(const ndk::SpAIBinder& target) : target_(target) {}
  ~AParcel();
  AParcel(const AParcel&) = delete;
  AParcel& operator=(const AParcel&) = delete;

  // Writes `size` bytes, zero-padded to a 4-byte unit, at the position.
  binder_status_t Write(const void* data, size_t size);
  // Reserves `size` bytes (padded) at the position; null on failure.
  uint8_t* WriteInPlace(size_t size);
  // Reads `size` bytes (then skips the padding); false, with nothing read and
  // the position kept, when they are not there.
  bool Read(void* out, size_t size) const;
  // The next `size` bytes in place, or null; advances like Read.
  const uint8_t* ReadInPlace(size_t size) const;
  size_t Remaining() const { return size_ - pos_; }

  binder_status_t WriteBinder(AIBinder* binder);
  binder_status_t ReadBinder(AIBinder** binder) const;

  bool SetPosition(size_t position) const;
  size_t position() const { return pos_; }
  size_t size() const { return size_; }
  // The whole data: referenced arrays (WriteLargeArray) are copied in first.
  const uint8_t* data() const {
    if (referenced_ > 0) CopyReferenced();
    return data_;
  }
  // The data with referenced arrays' places not yet filled: only the parts
  // outside large_arrays() may be read from it.
  const uint8_t* data_around_large_arrays() const { return data_; }

  // Replaces the whole content (the transport's decoded frames).
  binder_status_t Assign(const uint8_t* data, size_t size);
  // Takes ownership of a malloc'ed buffer of `size` bytes (capacity `capacity`).
  void Adopt(uint8_t* data, size_t size, size_t capacity);
  // Takes the data and objects of `other` (not its target), leaving it empty.
  void TakeContent(AParcel* other);
  // Appends the data and objects of `other` (the rest of a received parcel).
  binder_status_t Append(const AParcel& other);
  // Empties the data and objects, keeping the buffer.
  void Clear();
  // Drops the data past `size` (objects must all lie before it).
  void Truncate(size_t size);
  // Back to a new parcel's state, without a target, keeping a buffer of at
  // most `keep` bytes.
  void Recycle(size_t keep);
  // A recycled parcel's target.
  void SetTarget(const ndk::SpAIBinder& target) { target_ = target; }

  // The transport's hooks for byte arrays outside the parcel (large_payload.h).
  void SetLargeSink(vesk::binder::LargePayloadSink* sink) { large_sink_ = sink; }
  vesk::binder::LargePayloadSink* large_sink() const { return large_sink_; }
  void SetLargeSource(std::unique_ptr<vesk::binder::LargePayloadSource> source) {
    large_source_ = std::move(source);
  }
  vesk::binder::LargePayloadSource* large_source() const { return large_source_.get(); }
  // A byte array of kLargePayloadBytes or more written without a sink (a
  // request's). A two-way call to another process sends its bytes outside
  // the frame, so the parcel of such a request only refers to the caller's
  // bytes (its stub holds them until the call returns, and the parcel goes
  // with the call); they are copied in when anything else reads the data.
  binder_status_t WriteLargeArray(const uint8_t* data, size_t size);
  // Where the large arrays lie in the data, in the order written.
  const std::vector<vesk::binder::LargeArrayEntry>& large_arrays() const { return large_arrays_; }
  // The bytes of large_arrays()[index]: the caller's own while referenced.
  const uint8_t* large_array_bytes(size_t index) const {
    const uint8_t* referenced = large_bytes_[index];
    return referenced != nullptr ? referenced : data_ + large_arrays_[index].offset;
  }
  // The next value is the length of an array whose bytes wait outside.
  bool AtLargeArray() const {
    return large_source_ != nullptr && large_source_->PendingSize() > 0 &&
           pos_ + sizeof(int32_t) == size_;
  }
  std::vector<vesk::binder::ParcelObject>& objects() { return objects_; }
  const std::vector<vesk::binder::ParcelObject>& objects() const { return objects_; }
  const ndk::SpAIBinder& target() const { return target_; }
  // Out-arrays announced in this parcel, held until it goes.
  vesk::binder::PeerMemory& announced() const { return announced_; }

 private:
  bool Reserve(size_t capacity);
  // Copies the referenced arrays into their places; the references go.
  void CopyReferenced() const;
  void DropLargeArrays();

  uint8_t* data_ = nullptr;  // malloc'ed, so that large replies grow by realloc
  size_t size_ = 0;
  size_t capacity_ = 0;
  mutable size_t pos_ = 0;
  std::vector<vesk::binder::ParcelObject> objects_;
  std::vector<vesk::binder::LargeArrayEntry> large_arrays_;
  // Beside large_arrays_: the caller's bytes not yet copied in, else null;
  // referenced_ counts those.
  mutable std::vector<const uint8_t*> large_bytes_;
  mutable size_t referenced_ = 0;
  ndk::SpAIBinder target_;  // the binder a transaction parcel is prepared for
  vesk::binder::LargePayloadSink* large_sink_ = nullptr;
  std::unique_ptr<vesk::binder::LargePayloadSource> large_source_;
  mutable vesk::binder::PeerMemory announced_;
};
