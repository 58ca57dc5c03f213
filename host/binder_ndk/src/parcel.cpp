// AParcel: storage, bounds-checked access, and the C API of binder_parcel.h.
#include "parcel.h"

#include <android/binder_parcel_utils.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "ibinder.h"

using vesk::binder::FlatBinder;
using vesk::binder::kFlatBinder;
using vesk::binder::kFlatNull;
using vesk::binder::kMaxParcelBytes;
using vesk::binder::PadSize;

AParcel::~AParcel() {
  large_source_.reset();  // drains what the peer still sends for this parcel
  std::free(data_);
}

// Grows to at least 256 bytes, then by doubling, unless the request is larger: from 256, a need of
// 300 gives 512 and a need of 2000 gives 2000. Growth may move the buffer, so pointers from
// WriteInPlace or ReadInPlace do not survive a later write.
bool AParcel::Reserve(size_t capacity) {
  if (capacity <= capacity_) return true;
  if (capacity > kMaxParcelBytes) return false;
  size_t grown = capacity_ < 256 ? 256 : capacity_ * 2;
  if (grown < capacity) grown = capacity;
  if (grown > kMaxParcelBytes) grown = kMaxParcelBytes;
  void* data = std::realloc(data_, grown);
  // A failed realloc leaves the old block alone, so the parcel keeps its content and capacity.
  if (data == nullptr) return false;
  data_ = static_cast<uint8_t*>(data);
  capacity_ = grown;
  return true;
}

// Fills the places that WriteLargeArray left empty, from the writers' own arrays, which must
// therefore still exist. The two vectors run in parallel; a null in large_bytes_ means that the
// bytes are already in data_. It is const because a read can trigger it.
void AParcel::CopyReferenced() const {
  for (size_t i = 0; i < large_bytes_.size(); ++i) {
    if (large_bytes_[i] == nullptr) continue;
    std::memcpy(data_ + large_arrays_[i].offset, large_bytes_[i], large_arrays_[i].size);
    large_bytes_[i] = nullptr;
  }
  referenced_ = 0;
}

void AParcel::DropLargeArrays() {
  large_arrays_.clear();
  large_bytes_.clear();
  referenced_ = 0;
}

// Returns room for `size` bytes at the position and moves past them and their padding. The caller
// must fill the bytes: they hold whatever the buffer held before.
uint8_t* AParcel::WriteInPlace(size_t size) {
  // A write over earlier data might land in a referenced array's place.
  if (referenced_ > 0 && pos_ < size_) CopyReferenced();
  size_t padded = PadSize(size);
  // The first test catches padding that wraps around near the top of size_t. The second subtracts
  // instead of adding, so a huge size cannot overflow the sum.
  if (padded < size || padded > kMaxParcelBytes - pos_) return nullptr;
  if (!Reserve(pos_ + padded)) return nullptr;
  uint8_t* out = data_ + pos_;
  // Padding is zeroed so that no stale heap bytes travel with the data: 5 bytes take 8, the last 3
  // of them zero.
  if (padded != size) std::memset(out + size, 0, padded - size);
  pos_ += padded;
  // Overwriting earlier data leaves the size alone; only writing past the end extends it.
  if (pos_ > size_) size_ = pos_;
  return out;
}

binder_status_t AParcel::Write(const void* data, size_t size) {
  uint8_t* out = WriteInPlace(size);
  if (out == nullptr) return STATUS_NO_MEMORY;
  if (size != 0) std::memcpy(out, data, size);
  return STATUS_OK;
}

// The pointer goes into the parcel's own buffer. When too little is left the result is null and
// the position stays put; pos_ never exceeds size_, so the subtraction cannot wrap.
const uint8_t* AParcel::ReadInPlace(size_t size) const {
  if (referenced_ > 0) CopyReferenced();  // a request read in process
  size_t padded = PadSize(size);
  if (padded < size || padded > size_ - pos_) return nullptr;
  const uint8_t* in = data_ + pos_;
  pos_ += padded;
  return in;
}

bool AParcel::Read(void* out, size_t size) const {
  const uint8_t* in = ReadInPlace(size);
  if (in == nullptr) return false;
  if (size != 0) std::memcpy(out, in, size);
  return true;
}

// The end itself is a valid position, where the next write appends and a read of one byte or more
// fails.
bool AParcel::SetPosition(size_t position) const {
  if (position > size_) return false;
  pos_ = position;
  return true;
}

// The old content goes first, so a failed Reserve leaves an empty parcel, not the previous one.
binder_status_t AParcel::Assign(const uint8_t* data, size_t size) {
  objects_.clear();
  DropLargeArrays();
  size_ = 0;
  pos_ = 0;
  if (!Reserve(size)) return STATUS_NO_MEMORY;
  if (size != 0) std::memcpy(data_, data, size);
  size_ = size;
  return STATUS_OK;
}

// Takes ownership of `data`, which must come from malloc or realloc, since this class later
// reallocates or frees it. It must not be the parcel's current buffer, which is freed first.
void AParcel::Adopt(uint8_t* data, size_t size, size_t capacity) {
  std::free(data_);
  objects_.clear();
  DropLargeArrays();
  data_ = data;
  size_ = size;
  capacity_ = capacity;
  pos_ = 0;
}

void AParcel::TakeContent(AParcel* other) {
  // Adopt takes over just the buffer, not the list of referenced arrays, so their bytes have to be
  // in it before it changes hands.
  if (other->referenced_ > 0) other->CopyReferenced();
  Adopt(other->data_, other->size_, other->capacity_);
  objects_ = std::move(other->objects_);
  // Both parcels would free the same buffer if this pointer stayed.
  other->data_ = nullptr;
  other->size_ = other->capacity_ = other->pos_ = 0;
  other->objects_.clear();
}

// Adds the other parcel's content at the end and leaves the read and write position alone, so a
// reader goes on into the new data.
binder_status_t AParcel::Append(const AParcel& other) {
  size_t base = size_;
  size_t first_index = objects_.size();
  if (other.size_ == 0) return STATUS_OK;
  if (!Reserve(base + other.size_)) return STATUS_NO_MEMORY;
  std::memcpy(data_ + base, other.data(), other.size_);
  size_ = base + other.size_;
  // Each FlatBinder names its object by index: renumber the appended ones.
  for (size_t i = 0; i < other.objects_.size(); ++i) {
    // With 16 bytes and 2 objects here already, the other's object 0 at offset 4 becomes object 2
    // at offset 20; both the bytes and the table entry are rewritten to agree, as ReadBinder
    // compares them.
    uint32_t offset = static_cast<uint32_t>(base + other.objects_[i].offset);
    FlatBinder flat{kFlatBinder, static_cast<uint32_t>(first_index + i)};
    std::memcpy(data_ + offset, &flat, sizeof(flat));
    objects_.push_back({offset, other.objects_[i].binder});
  }
  return STATUS_OK;
}

// Buffer and target are kept, so refilling the parcel needs no new allocation up to the old
// capacity.
void AParcel::Clear() {
  objects_.clear();
  DropLargeArrays();
  size_ = 0;
  pos_ = 0;
}

// Only shortens; a larger size is ignored. A position beyond the new end is pulled back to it,
// which keeps pos_ within size_.
void AParcel::Truncate(size_t size) {
  if (size >= size_) return;
  if (referenced_ > 0) CopyReferenced();
  size_ = size;
  if (pos_ > size_) pos_ = size_;
}

binder_status_t AParcel::WriteLargeArray(const uint8_t* data, size_t size) {
  // Only a request to another process may refer: a local binder reads the
  // parcel in place, and a parcel without a target may be kept by its writer.
  bool refer = target_.get() != nullptr && target_.get()->IsRemote() && size_ == pos_;
  // Taken before WriteInPlace moves the position.
  size_t offset = pos_;
  // A referred array's place is left untouched: its pages are never faulted in.
  uint8_t* out = WriteInPlace(size);
  if (out == nullptr) return STATUS_NO_MEMORY;
  if (!refer) std::memcpy(out, data, size);
  large_arrays_.push_back({static_cast<uint32_t>(offset), static_cast<uint32_t>(size)});
  // A stored pointer is a borrowed one: the writer's array has to stay in place and unchanged
  // until the request has been sent or CopyReferenced has run.
  large_bytes_.push_back(refer ? data : nullptr);
  referenced_ += refer;
  return STATUS_OK;
}

// Brings the parcel back to a blank state for its next user. The buffer survives if it is no
// larger than `keep`, so one big parcel does not pin its memory in the thread's spares.
void AParcel::Recycle(size_t keep) {
  large_source_.reset();
  large_sink_ = nullptr;
  announced_.Reset();
  Clear();
  target_ = nullptr;
  if (capacity_ > keep) {
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
  }
}

namespace vesk::binder {
namespace {

// Four parcels of at most 16384 bytes each bound what a thread keeps in spare buffers to 64 KiB.
constexpr size_t kSpareParcels = 4;
constexpr size_t kSpareParcelBytes = 16384;

// A stack: the first `count` entries are kept parcels, already emptied, and the last one kept is
// the first reused.
struct SpareParcels {
  AParcel* parcels[kSpareParcels] = {};
  size_t count = 0;
  ~SpareParcels();
};
thread_local SpareParcels t_spare_parcels;
// Set once the thread's spares are gone: parcels deleted later in the
// thread's exit are freed at once.
thread_local bool t_spare_parcels_gone = false;

SpareParcels::~SpareParcels() {
  // Set before the deletes. The flag is a plain bool with no destructor, so later code in the
  // thread's exit can still read it when the array is gone.
  t_spare_parcels_gone = true;
  while (count > 0) delete parcels[--count];
}

}  // namespace

AParcel* NewParcel(const ndk::SpAIBinder& target) {
  // The flag is tested first, because t_spare_parcels must not be touched after its destructor has
  // run.
  if (t_spare_parcels_gone || t_spare_parcels.count == 0) return new AParcel(target);
  SpareParcels& spare = t_spare_parcels;
  AParcel* parcel = spare.parcels[--spare.count];
  parcel->SetTarget(target);  // emptied when it was kept
  return parcel;
}

void DeleteParcel(AParcel* parcel) {
  if (parcel == nullptr) return;
  // Emptied before it is kept: what it refers to may run code that parcels
  // of this thread come and go in.
  parcel->Recycle(kSpareParcelBytes);
  if (t_spare_parcels_gone) {
    delete parcel;
    return;
  }
  // Looked at only after Recycle, since code run there may have added or taken spares.
  SpareParcels& spare = t_spare_parcels;
  if (spare.count == kSpareParcels) {
    delete parcel;
    return;
  }
  spare.parcels[spare.count++] = parcel;
}

}  // namespace vesk::binder

// The parcel's bytes hold just a kind and an index; the reference itself sits in objects_. A null
// binder is written as kFlatNull with index 0 and gets no entry.
binder_status_t AParcel::WriteBinder(AIBinder* binder) {
  FlatBinder flat{kFlatNull, 0};
  if (binder != nullptr) {
    if (objects_.size() >= std::numeric_limits<uint32_t>::max()) return STATUS_NO_MEMORY;
    flat = FlatBinder{kFlatBinder, static_cast<uint32_t>(objects_.size())};
  }
  // Recorded with the object so that ReadBinder can tell a real binder from plain data that looks
  // like one.
  size_t offset = pos_;
  binder_status_t status = Write(&flat, sizeof(flat));
  // The entry is added only once the bytes are written, so a failed write leaves no object behind.
  if (status != STATUS_OK || binder == nullptr) return status;
  AIBinder_incStrong(binder);
  objects_.push_back({static_cast<uint32_t>(offset), ndk::SpAIBinder(binder)});
  return STATUS_OK;
}

binder_status_t AParcel::ReadBinder(AIBinder** binder) const {
  *binder = nullptr;
  size_t offset = pos_;
  FlatBinder flat{};
  if (!Read(&flat, sizeof(flat))) return STATUS_NOT_ENOUGH_DATA;
  if (flat.kind == kFlatNull && flat.index == 0) return STATUS_OK;
  // The index must exist and its entry must have been recorded at this very offset: bytes at
  // offset 24 naming object 0, which was written at offset 8, are refused. The position then goes
  // back to where the read began.
  if (flat.kind != kFlatBinder || flat.index >= objects_.size() ||
      objects_[flat.index].offset != offset) {
    pos_ = offset;
    return STATUS_BAD_TYPE;
  }
  AIBinder* found = objects_[flat.index].binder.get();
  // The reader gets a reference of its own, valid after the parcel is gone.
  AIBinder_incStrong(found);
  *binder = found;
  return STATUS_OK;
}

namespace {

template <typename T>
binder_status_t WriteValue(AParcel* parcel, T value) {
  return parcel->Write(&value, sizeof(value));
}

// Bool, char and byte take a 4-byte unit each, as int32.
template <typename T>
binder_status_t WriteUnit(AParcel* parcel, T value) {
  return WriteValue<int32_t>(parcel, static_cast<int32_t>(value));
}

// On failure the value is zeroed, so a caller that ignores the status does not see uninitialized
// memory; the position has not moved.
template <typename T>
binder_status_t ReadValue(const AParcel* parcel, T* value) {
  if (!parcel->Read(value, sizeof(T))) {
    *value = T{};
    return STATUS_NOT_ENOUGH_DATA;
  }
  return STATUS_OK;
}

// Narrows without a range check: a unit of 0x10041 read as char16_t gives 0x0041.
template <typename T>
binder_status_t ReadUnit(const AParcel* parcel, T* value) {
  int32_t unit = 0;
  binder_status_t status = ReadValue(parcel, &unit);
  *value = static_cast<T>(unit);
  return status;
}

// Length of a following array of `element_size`-byte elements, checked against
// the data left so that no allocation is made for data that is not there.
binder_status_t ReadArrayLength(const AParcel* parcel, size_t element_size, int32_t* length) {
  size_t start = parcel->position();
  binder_status_t status = ReadValue(parcel, length);
  if (status != STATUS_OK) return status;
  // -1 stands for a null array; anything lower is malformed. Each failure puts the position back
  // before the length.
  if (*length < -1) {
    parcel->SetPosition(start);
    return STATUS_BAD_VALUE;
  }
  // A length of 5 with 4-byte elements needs 20 bytes; with 10 left it is refused before the
  // allocator is asked for anything.
  if (*length > 0 && PadSize(static_cast<size_t>(*length) * element_size) > parcel->Remaining()) {
    parcel->SetPosition(start);
    return STATUS_NOT_ENOUGH_DATA;
  }
  return STATUS_OK;
}

binder_status_t WriteArrayLength(AParcel* parcel, const void* data, int32_t length) {
  // Null data is accepted with a length of -1 (a null array) or 0 (an empty one).
  if (length < -1 || (length > 0 && data == nullptr)) return STATUS_BAD_VALUE;
  return WriteValue(parcel, length);
}

template <typename T>
binder_status_t WriteArray(AParcel* parcel, const T* data, int32_t length) {
  binder_status_t status = WriteArrayLength(parcel, data, length);
  // Null and empty arrays consist of their length alone.
  if (status != STATUS_OK || length <= 0) return status;
  return parcel->Write(data, static_cast<size_t>(length) * sizeof(T));
}

template <typename T, typename Allocator>
binder_status_t ReadArray(const AParcel* parcel, void* array_data, Allocator allocator) {
  size_t start = parcel->position();
  int32_t length = 0;
  binder_status_t status = ReadArrayLength(parcel, sizeof(T), &length);
  if (status != STATUS_OK) return status;
  T* out = nullptr;
  // Called for null and empty arrays too, so that the reader decides whether it takes them. A
  // refusal of -1 is reported as an unexpected null, any other refusal as lack of memory.
  if (!allocator(array_data, length, &out)) {
    parcel->SetPosition(start);
    return length < 0 ? STATUS_UNEXPECTED_NULL : STATUS_NO_MEMORY;
  }
  if (length <= 0) return STATUS_OK;
  if (out == nullptr) {
    parcel->SetPosition(start);
    return STATUS_NO_MEMORY;
  }
  parcel->Read(out, static_cast<size_t>(length) * sizeof(T));  // length checked above
  return STATUS_OK;
}

// Arrays of 4-byte units (char): element by element.
template <typename T, typename Allocator>
binder_status_t ReadUnitArray(const AParcel* parcel, void* array_data, Allocator allocator) {
  size_t start = parcel->position();
  int32_t length = 0;
  binder_status_t status = ReadArrayLength(parcel, sizeof(int32_t), &length);
  if (status != STATUS_OK) return status;
  T* out = nullptr;
  if (!allocator(array_data, length, &out) || (length > 0 && out == nullptr)) {
    parcel->SetPosition(start);
    return length < 0 ? STATUS_UNEXPECTED_NULL : STATUS_NO_MEMORY;
  }
  // ReadArrayLength found room for 4 bytes per element, so these reads cannot run short: 3 chars
  // take 12 bytes.
  for (int32_t i = 0; i < length; ++i) ReadUnit(parcel, &out[i]);
  return STATUS_OK;
}

// The array's bytes come from the transport straight into the allocation;
// the rest of the parcel arrives behind them, so the parcel grows as it is
// read (hence the const_cast: its content is the peer's, not the reader's).
binder_status_t ReadLargeByteArray(const AParcel* p, void* array_data,
                                   AParcel_byteArrayAllocator allocator) {
  auto* parcel = const_cast<AParcel*>(p);
  vesk::binder::LargePayloadSource* source = parcel->large_source();
  int32_t length = 0;
  binder_status_t status = ReadValue(p, &length);
  if (status != STATUS_OK) return status;
  // The sign is tested before the cast. The length in the parcel and the size announced by the
  // transport have to agree, since the bytes that follow are counted by the latter.
  if (length < 0 || static_cast<size_t>(length) != source->PendingSize()) {
    source->Refuse("large array length does not match its frame");
    return STATUS_BAD_VALUE;
  }
  int8_t* out = nullptr;
  bool allocated;
  {
    // Registered just for the duration of the allocator call, so growth reported through Current()
    // draws from this source and from no other.
    vesk::binder::ArrivingArray arriving(source);
    allocated = allocator(array_data, length, &out) && out != nullptr;
    // Bytes that arrived early went to the address first reported. If the allocator returns
    // another one, they are not in the final array and cannot be fetched again.
    if (allocated && !arriving.TakenInto(reinterpret_cast<uint8_t*>(out))) {
      source->Refuse("the allocator moved a large array while it arrived");
      return STATUS_BAD_VALUE;
    }
  }
  // Runs even when the allocator failed: a null destination drops the array's bytes but still
  // brings in the rest of the parcel, so what follows stays readable.
  status = source->ReadLarge(allocated ? reinterpret_cast<uint8_t*>(out) : nullptr, parcel);
  return allocated ? status : STATUS_NO_MEMORY;
}

}  // namespace

AParcel* AParcel_create() { return vesk::binder::NewParcel(); }
void AParcel_delete(AParcel* parcel) { vesk::binder::DeleteParcel(parcel); }

binder_status_t AParcel_setDataPosition(const AParcel* parcel, int32_t position) {
  if (position < 0) return STATUS_BAD_VALUE;
  return parcel->SetPosition(static_cast<size_t>(position)) ? STATUS_OK : STATUS_BAD_VALUE;
}
int32_t AParcel_getDataPosition(const AParcel* parcel) {
  return static_cast<int32_t>(parcel->position());
}
int32_t AParcel_getDataSize(const AParcel* parcel) { return static_cast<int32_t>(parcel->size()); }

binder_status_t AParcel_writeInt32(AParcel* p, int32_t v) { return WriteValue(p, v); }
binder_status_t AParcel_writeUint32(AParcel* p, uint32_t v) { return WriteValue(p, v); }
binder_status_t AParcel_writeInt64(AParcel* p, int64_t v) { return WriteValue(p, v); }
binder_status_t AParcel_writeUint64(AParcel* p, uint64_t v) { return WriteValue(p, v); }
binder_status_t AParcel_writeFloat(AParcel* p, float v) { return WriteValue(p, v); }
binder_status_t AParcel_writeDouble(AParcel* p, double v) { return WriteValue(p, v); }
binder_status_t AParcel_writeBool(AParcel* p, bool v) { return WriteUnit(p, v); }
binder_status_t AParcel_writeChar(AParcel* p, char16_t v) { return WriteUnit(p, v); }
binder_status_t AParcel_writeByte(AParcel* p, int8_t v) { return WriteUnit(p, v); }

binder_status_t AParcel_readInt32(const AParcel* p, int32_t* v) { return ReadValue(p, v); }
binder_status_t AParcel_readUint32(const AParcel* p, uint32_t* v) { return ReadValue(p, v); }
binder_status_t AParcel_readInt64(const AParcel* p, int64_t* v) { return ReadValue(p, v); }
binder_status_t AParcel_readUint64(const AParcel* p, uint64_t* v) { return ReadValue(p, v); }
binder_status_t AParcel_readFloat(const AParcel* p, float* v) { return ReadValue(p, v); }
binder_status_t AParcel_readDouble(const AParcel* p, double* v) { return ReadValue(p, v); }
binder_status_t AParcel_readChar(const AParcel* p, char16_t* v) { return ReadUnit(p, v); }
binder_status_t AParcel_readByte(const AParcel* p, int8_t* v) { return ReadUnit(p, v); }
binder_status_t AParcel_readBool(const AParcel* p, bool* v) {
  int32_t unit = 0;
  binder_status_t status = ReadValue(p, &unit);
  *v = unit != 0;
  return status;
}

binder_status_t AParcel_writeStrongBinder(AParcel* parcel, AIBinder* binder) {
  return parcel->WriteBinder(binder);
}
binder_status_t AParcel_readStrongBinder(const AParcel* parcel, AIBinder** binder) {
  return parcel->ReadBinder(binder);
}

binder_status_t AParcel_writeString(AParcel* parcel, const char* string, int32_t length) {
  if (string == nullptr || length < 0) {
    // Null with -1 or 0 becomes a null string, written as the length -1. A negative length with a
    // real string, or one below -1, is refused.
    if (length > 0 || (string != nullptr && length < 0) || length < -1) return STATUS_BAD_VALUE;
    return WriteValue<int32_t>(parcel, -1);
  }
  size_t start = parcel->position();
  binder_status_t status = WriteValue(parcel, length);
  if (status != STATUS_OK) return status;
  // The sum is made in size_t, where the largest int32 length plus one does not overflow. "abc"
  // takes 4 bytes of length and 4 of text with its terminator, 8 in all.
  uint8_t* out = parcel->WriteInPlace(static_cast<size_t>(length) + 1);
  if (out == nullptr) {
    // Back over the length just written, so the next write replaces it.
    parcel->SetPosition(start);
    return STATUS_NO_MEMORY;
  }
  std::memcpy(out, string, static_cast<size_t>(length));
  out[length] = 0;
  return STATUS_OK;
}

binder_status_t AParcel_readString(const AParcel* parcel, void* string_data,
                                   AParcel_stringAllocator allocator) {
  size_t start = parcel->position();
  int32_t length = 0;
  // Checks the characters only; the terminator is covered by ReadInPlace below, which asks for one
  // byte more.
  binder_status_t status = ReadArrayLength(parcel, 1, &length);
  if (status != STATUS_OK) return status;
  const uint8_t* in = nullptr;
  if (length >= 0) {
    in = parcel->ReadInPlace(static_cast<size_t>(length) + 1);
    // The terminator must be where the length says, and no zero may come earlier, or C code would
    // see a shorter string than the length states.
    if (in == nullptr || in[length] != 0 || std::memchr(in, 0, static_cast<size_t>(length))) {
      parcel->SetPosition(start);
      return STATUS_BAD_VALUE;
    }
  }
  char* buffer = nullptr;
  if (!allocator(string_data, length, &buffer)) {
    parcel->SetPosition(start);
    return length < 0 ? STATUS_UNEXPECTED_NULL : STATUS_NO_MEMORY;
  }
  if (length < 0) return STATUS_OK;
  if (buffer == nullptr) {
    parcel->SetPosition(start);
    return STATUS_NO_MEMORY;
  }
  std::memcpy(buffer, in, static_cast<size_t>(length) + 1);
  return STATUS_OK;
}

binder_status_t AParcel_writeStatusHeader(AParcel* parcel, const AStatus* status) {
  binder_exception_t exception = AStatus_getExceptionCode(status);
  // A transport failure is not put in the parcel; it becomes the result of the call itself. One
  // that carries STATUS_OK is turned into STATUS_FAILED_TRANSACTION, so that it is not taken for
  // success.
  if (exception == EX_TRANSACTION_FAILED) {
    binder_status_t transport = AStatus_getStatus(status);
    return transport == STATUS_OK ? STATUS_FAILED_TRANSACTION : transport;
  }
  binder_status_t result = WriteValue(parcel, exception);
  // Success is the exception code alone, with no message behind it.
  if (result != STATUS_OK || exception == EX_NONE) return result;
  const char* message = AStatus_getMessage(status);
  result = AParcel_writeString(parcel, message, static_cast<int32_t>(std::strlen(message)));
  if (result != STATUS_OK) return result;
  // The service's own code follows the message, and only for this exception;
  // AParcel_readStatusHeader reads in the same order.
  if (exception == EX_SERVICE_SPECIFIC) {
    result = WriteValue(parcel, AStatus_getServiceSpecificError(status));
  }
  return result;
}

binder_status_t AParcel_readStatusHeader(const AParcel* parcel, AStatus** status) {
  size_t start = parcel->position();
  binder_exception_t exception = EX_NONE;
  binder_status_t result = ReadValue(parcel, &exception);
  if (result != STATUS_OK) return result;
  if (exception == EX_NONE) {
    *status = AStatus_newOk();
    return STATUS_OK;
  }
  std::string message;
  result = AParcel_readString(parcel, &message, [](void* data, int32_t length, char** buffer) {
    auto* text = static_cast<std::string*>(data);
    // A null message is accepted and leaves the string empty.
    if (length < 0) return true;
    // One more than the text, as the terminator is copied along.
    text->resize(static_cast<size_t>(length) + 1);
    *buffer = text->data();
    return true;
  });
  // An empty message arrives as its terminator alone and shrinks to nothing; a null one has none
  // to remove.
  if (!message.empty()) message.pop_back();  // the terminator
  int32_t service_specific = 0;
  if (result == STATUS_OK && exception == EX_SERVICE_SPECIFIC) {
    result = ReadValue(parcel, &service_specific);
  }
  // AParcel_writeStatusHeader never writes this code, so a parcel that holds it is malformed.
  if (result == STATUS_OK && exception == EX_TRANSACTION_FAILED) result = STATUS_BAD_VALUE;
  // On failure `*status` is left alone and the position returns to the start of the header.
  if (result != STATUS_OK) {
    parcel->SetPosition(start);
    return result;
  }
  *status = exception == EX_SERVICE_SPECIFIC
                ? AStatus_fromServiceSpecificErrorWithMessage(service_specific, message.c_str())
                : AStatus_fromExceptionCodeWithMessage(exception, message.c_str());
  return STATUS_OK;
}

binder_status_t AParcel_writeInt32Array(AParcel* p, const int32_t* a, int32_t n) {
  return WriteArray(p, a, n);
}
binder_status_t AParcel_writeUint32Array(AParcel* p, const uint32_t* a, int32_t n) {
  return WriteArray(p, a, n);
}
binder_status_t AParcel_writeInt64Array(AParcel* p, const int64_t* a, int32_t n) {
  return WriteArray(p, a, n);
}
binder_status_t AParcel_writeUint64Array(AParcel* p, const uint64_t* a, int32_t n) {
  return WriteArray(p, a, n);
}
binder_status_t AParcel_writeFloatArray(AParcel* p, const float* a, int32_t n) {
  return WriteArray(p, a, n);
}
binder_status_t AParcel_writeDoubleArray(AParcel* p, const double* a, int32_t n) {
  return WriteArray(p, a, n);
}
binder_status_t AParcel_writeByteArray(AParcel* p, const int8_t* a, int32_t n) {
  // 262143 bytes still go the ordinary way, 262144 do not. A negative count also goes there, to be
  // judged before it is cast to size_t.
  if (n < 0 || static_cast<size_t>(n) < vesk::binder::kLargePayloadBytes) {
    return WriteArray(p, a, n);
  }
  binder_status_t status = WriteArrayLength(p, a, n);
  if (status != STATUS_OK) return status;
  vesk::binder::LargePayloadSink* sink = p->large_sink();
  // The length is in the parcel already, so either path is announced the same way. A sink sends
  // the bytes during this call; WriteLargeArray may keep the pointer instead.
  if (sink != nullptr) {
    return sink->SendLarge(p, reinterpret_cast<const uint8_t*>(a), static_cast<size_t>(n));
  }
  return p->WriteLargeArray(reinterpret_cast<const uint8_t*>(a), static_cast<size_t>(n));
}

binder_status_t AParcel_writeCharArray(AParcel* parcel, const char16_t* data, int32_t length) {
  binder_status_t status = WriteArrayLength(parcel, data, length);
  for (int32_t i = 0; status == STATUS_OK && i < length; ++i) status = WriteUnit(parcel, data[i]);
  return status;
}

binder_status_t AParcel_writeBoolArray(AParcel* parcel, const void* data, int32_t length,
                                       AParcel_boolArrayGetter getter) {
  binder_status_t status = WriteArrayLength(parcel, data, length);
  // Stops at the first failed unit; a length of -1 or 0 writes no elements.
  for (int32_t i = 0; status == STATUS_OK && i < length; ++i) {
    status = WriteUnit(parcel, getter(data, static_cast<size_t>(i)));
  }
  return status;
}

binder_status_t AParcel_readInt32Array(const AParcel* p, void* d, AParcel_int32ArrayAllocator a) {
  return ReadArray<int32_t>(p, d, a);
}
binder_status_t AParcel_readUint32Array(const AParcel* p, void* d, AParcel_uint32ArrayAllocator a) {
  return ReadArray<uint32_t>(p, d, a);
}
binder_status_t AParcel_readInt64Array(const AParcel* p, void* d, AParcel_int64ArrayAllocator a) {
  return ReadArray<int64_t>(p, d, a);
}
binder_status_t AParcel_readUint64Array(const AParcel* p, void* d, AParcel_uint64ArrayAllocator a) {
  return ReadArray<uint64_t>(p, d, a);
}
binder_status_t AParcel_readFloatArray(const AParcel* p, void* d, AParcel_floatArrayAllocator a) {
  return ReadArray<float>(p, d, a);
}
binder_status_t AParcel_readDoubleArray(const AParcel* p, void* d, AParcel_doubleArrayAllocator a) {
  return ReadArray<double>(p, d, a);
}
binder_status_t AParcel_readByteArray(const AParcel* p, void* d, AParcel_byteArrayAllocator a) {
  // Asked before anything is read, because a large array's bytes are not in the parcel and
  // ReadArray would find too little data.
  if (p->AtLargeArray()) return ReadLargeByteArray(p, d, a);
  return ReadArray<int8_t>(p, d, a);
}
binder_status_t AParcel_readCharArray(const AParcel* p, void* d, AParcel_charArrayAllocator a) {
  return ReadUnitArray<char16_t>(p, d, a);
}

binder_status_t AParcel_readBoolArray(const AParcel* parcel, void* data,
                                      AParcel_boolArrayAllocator allocator,
                                      AParcel_boolArraySetter setter) {
  size_t start = parcel->position();
  int32_t length = 0;
  binder_status_t status = ReadArrayLength(parcel, sizeof(int32_t), &length);
  if (status != STATUS_OK) return status;
  // The allocator gets no output pointer: the array stays behind `data`, and `setter` stores each
  // value by its index.
  if (!allocator(data, length)) {
    parcel->SetPosition(start);
    return length < 0 ? STATUS_UNEXPECTED_NULL : STATUS_NO_MEMORY;
  }
  for (int32_t i = 0; i < length; ++i) {
    bool value = false;
    AParcel_readBool(parcel, &value);
    setter(data, static_cast<size_t>(i), value);
  }
  return STATUS_OK;
}

// A null parcel is refused. A 1 MiB array asks for 2 MiB of the parcel's announced amount, which
// Recycle resets before the parcel is used again.
bool ndk::parcel_internal::ReserveOutArray(const AParcel* parcel, size_t bytes) {
  // The array, and its copy in the reply.
  return parcel != nullptr && parcel->announced().Grow(2 * bytes);
}
