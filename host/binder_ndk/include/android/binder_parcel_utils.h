// C++ helpers over the AParcel array calls, for std::vector values.
//
//   std::vector<float> values{1.f, 2.f};
//   ndk::AParcel_writeVector(parcel, values);
//   std::vector<float> read;
//   if (ndk::AParcel_readVector(parcel, &read) != STATUS_OK) ...;  // read is empty
//
// Element types: int8_t, uint8_t, char16_t, bool, int32_t, uint32_t, int64_t,
// uint64_t, float, double. A failed read leaves the vector empty. Not
// thread-safe per parcel, like AParcel itself.
#pragma once

#include <android/binder_parcel.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ndk {

// Sizes announced for out-arrays are capped, so that a peer cannot make us
// allocate without bound; the cap admits a 96,000,000-byte array.
constexpr size_t kMaxResizeVectorBytes = size_t{128} << 20;

namespace parcel_internal {

// Counts `bytes` of an out-array announced in `parcel` against the process's
// limit for what peers make it hold, until the parcel goes; false past it.
bool ReserveOutArray(const AParcel* parcel, size_t bytes);

// Vectors that grow by this much or more grow a step at a time.
constexpr size_t kGrowInStepsBytes = size_t{1} << 20;

using GrowFunction = void (*)(void* vector_data, size_t elements);

// Grows the vector at `vector_data` from `size` to `count` elements of
// `element_bytes` through `grow`, into memory reserved at `data`: a step at
// a time, its untouched pages readied ahead of each step, and what has
// already arrived of a large array being read into it taken into the part
// grown so far, so that its sender need not wait for the whole vector.
void GrowFreshArray(void* vector_data, GrowFunction grow, void* data, size_t element_bytes,
                    size_t size, size_t count);

template <typename T>
void ResizeVector(void* vector_data, size_t elements) {
  static_cast<std::vector<T>*>(vector_data)->resize(elements);
}

template <typename T, typename E = T>
bool VectorAllocator(void* vector_data, int32_t length, E** out_buffer) {
  auto* vec = static_cast<std::vector<T>*>(vector_data);
  if (length < 0) {
    vec->clear();
    return false;
  }
  const auto count = static_cast<size_t>(length);
  if (count > vec->capacity() && (count - vec->size()) * sizeof(T) >= kGrowInStepsBytes) {
    vec->reserve(count);
    GrowFreshArray(vec, &ResizeVector<T>, vec->data(), sizeof(T), vec->size(), count);
  }
  vec->resize(count);
  *out_buffer = reinterpret_cast<E*>(vec->data());
  return true;
}

inline bool BoolVectorAllocator(void* vector_data, int32_t length) {
  auto* vec = static_cast<std::vector<bool>*>(vector_data);
  if (length < 0) {
    vec->clear();
    return false;
  }
  vec->resize(static_cast<size_t>(length));
  return true;
}
inline bool BoolVectorGetter(const void* vector_data, size_t index) {
  return (*static_cast<const std::vector<bool>*>(vector_data))[index];
}
inline void BoolVectorSetter(void* vector_data, size_t index, bool value) {
  (*static_cast<std::vector<bool>*>(vector_data))[index] = value;
}

template <typename T>
int32_t Length(const std::vector<T>& vec) {
  return static_cast<int32_t>(vec.size());
}

}  // namespace parcel_internal

#define VESK_PARCEL_VECTOR(T, Name, E)                                                     \
  inline binder_status_t AParcel_writeVector(AParcel* parcel, const std::vector<T>& vec) { \
    return AParcel_write##Name##Array(parcel, reinterpret_cast<const E*>(vec.data()),      \
                                      parcel_internal::Length(vec));                       \
  }                                                                                        \
  inline binder_status_t AParcel_readVector(const AParcel* parcel, std::vector<T>* vec) {  \
    binder_status_t status =                                                               \
        AParcel_read##Name##Array(parcel, vec, parcel_internal::VectorAllocator<T, E>);    \
    if (status != STATUS_OK) vec->clear();                                                 \
    return status;                                                                         \
  }

VESK_PARCEL_VECTOR(int8_t, Byte, int8_t)
VESK_PARCEL_VECTOR(uint8_t, Byte, int8_t)
VESK_PARCEL_VECTOR(char16_t, Char, char16_t)
VESK_PARCEL_VECTOR(int32_t, Int32, int32_t)
VESK_PARCEL_VECTOR(uint32_t, Uint32, uint32_t)
VESK_PARCEL_VECTOR(int64_t, Int64, int64_t)
VESK_PARCEL_VECTOR(uint64_t, Uint64, uint64_t)
VESK_PARCEL_VECTOR(float, Float, float)
VESK_PARCEL_VECTOR(double, Double, double)
#undef VESK_PARCEL_VECTOR

inline binder_status_t AParcel_writeVector(AParcel* parcel, const std::vector<bool>& vec) {
  return AParcel_writeBoolArray(parcel, &vec, parcel_internal::Length(vec),
                                parcel_internal::BoolVectorGetter);
}
inline binder_status_t AParcel_readVector(const AParcel* parcel, std::vector<bool>* vec) {
  binder_status_t status = AParcel_readBoolArray(parcel, vec, parcel_internal::BoolVectorAllocator,
                                                 parcel_internal::BoolVectorSetter);
  if (status != STATUS_OK) vec->clear();
  return status;
}

// The size of an out-array, sent ahead so that the callee can size its result.
template <typename T>
binder_status_t AParcel_writeVectorSize(AParcel* parcel, const std::vector<T>& vec) {
  return AParcel_writeInt32(parcel, parcel_internal::Length(vec));
}

// Sizes *vec from a size written by AParcel_writeVectorSize. A negative size is
// STATUS_UNEXPECTED_NULL; one past kMaxResizeVectorBytes, or past what all
// callers together may have announced at once, STATUS_NO_MEMORY.
template <typename T>
binder_status_t AParcel_resizeVector(const AParcel* parcel, std::vector<T>* vec) {
  int32_t size = 0;
  binder_status_t status = AParcel_readInt32(parcel, &size);
  if (status != STATUS_OK) return status;
  if (size < 0) return STATUS_UNEXPECTED_NULL;
  if (static_cast<size_t>(size) > kMaxResizeVectorBytes / sizeof(T)) return STATUS_NO_MEMORY;
  if (!parcel_internal::ReserveOutArray(parcel, static_cast<size_t>(size) * sizeof(T))) {
    return STATUS_NO_MEMORY;
  }
  vec->resize(static_cast<size_t>(size));
  return STATUS_OK;
}

}  // namespace ndk
