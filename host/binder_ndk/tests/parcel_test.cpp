// AParcel: round trips of each value type, and reads that must fail cleanly.
#include <aidl/android/vesk/Event.h>
#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "parcel.h"

namespace {

using aidl::android::vesk::Event;

// Owns one parcel and deletes it at the end of the scope, also when an assertion leaves the test
// early.
struct Parcel {
  ndk::ScopedAParcel parcel{AParcel_create()};
  AParcel* get() const { return parcel.get(); }
  // Reads start where the last write ended, so each test rewinds between writing and reading. A
  // failed assertion here leaves only this method; the calling test carries on.
  void Rewind() const { ASSERT_EQ(AParcel_setDataPosition(get(), 0), STATUS_OK); }
};

TEST(ParcelRoundTrip, Scalars) {
  Parcel p;
  // The values sit at the edges of their types or use the top bit, so a lost sign or a truncated
  // half would change them.
  ASSERT_EQ(AParcel_writeInt32(p.get(), std::numeric_limits<int32_t>::min()), STATUS_OK);
  ASSERT_EQ(AParcel_writeUint32(p.get(), 0xfedcba98u), STATUS_OK);
  ASSERT_EQ(AParcel_writeInt64(p.get(), std::numeric_limits<int64_t>::min() + 1), STATUS_OK);
  ASSERT_EQ(AParcel_writeUint64(p.get(), ~uint64_t{0}), STATUS_OK);
  ASSERT_EQ(AParcel_writeFloat(p.get(), -0.125f), STATUS_OK);
  ASSERT_EQ(AParcel_writeDouble(p.get(), 1e300), STATUS_OK);
  ASSERT_EQ(AParcel_writeBool(p.get(), true), STATUS_OK);
  ASSERT_EQ(AParcel_writeChar(p.get(), u'\xffff'), STATUS_OK);
  ASSERT_EQ(AParcel_writeByte(p.get(), -128), STATUS_OK);
  // Bool, char and byte take one 4-byte unit each.
  EXPECT_EQ(AParcel_getDataSize(p.get()), 4 + 4 + 8 + 8 + 4 + 8 + 4 + 4 + 4);
  p.Rewind();
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  float f = 0;
  double d = 0;
  bool b = false;
  char16_t c = 0;
  int8_t byte = 0;
  ASSERT_EQ(AParcel_readInt32(p.get(), &i32), STATUS_OK);
  ASSERT_EQ(AParcel_readUint32(p.get(), &u32), STATUS_OK);
  ASSERT_EQ(AParcel_readInt64(p.get(), &i64), STATUS_OK);
  ASSERT_EQ(AParcel_readUint64(p.get(), &u64), STATUS_OK);
  ASSERT_EQ(AParcel_readFloat(p.get(), &f), STATUS_OK);
  ASSERT_EQ(AParcel_readDouble(p.get(), &d), STATUS_OK);
  ASSERT_EQ(AParcel_readBool(p.get(), &b), STATUS_OK);
  ASSERT_EQ(AParcel_readChar(p.get(), &c), STATUS_OK);
  ASSERT_EQ(AParcel_readByte(p.get(), &byte), STATUS_OK);
  EXPECT_EQ(i32, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(u32, 0xfedcba98u);
  EXPECT_EQ(i64, std::numeric_limits<int64_t>::min() + 1);
  EXPECT_EQ(u64, ~uint64_t{0});
  EXPECT_EQ(f, -0.125f);
  EXPECT_EQ(d, 1e300);
  EXPECT_TRUE(b);
  EXPECT_EQ(c, u'\xffff');
  EXPECT_EQ(byte, -128);
  // Reading everything must end exactly at the end of the data: each read consumed what its write
  // produced, 48 bytes in all.
  EXPECT_EQ(AParcel_getDataPosition(p.get()), AParcel_getDataSize(p.get()));
}

// Writes the vector and a trailer, then reads both back. An assertion that fails leaves only this
// helper, so the caller goes on to its next type.
template <typename T>
void ExpectVectorRoundTrip(const std::vector<T>& values) {
  Parcel p;
  ASSERT_EQ(ndk::AParcel_writeVector(p.get(), values), STATUS_OK);
  ASSERT_EQ(AParcel_writeInt32(p.get(), 0x5a5a5a5a), STATUS_OK);  // what follows stays aligned
  p.Rewind();
  // Three stale elements make the read prove that it sets the size itself: down to 0 for an empty
  // vector, up for a longer one, with nothing of the old content left.
  std::vector<T> read(3);
  ASSERT_EQ(ndk::AParcel_readVector(p.get(), &read), STATUS_OK);
  EXPECT_EQ(read, values);
  int32_t trailer = 0;
  ASSERT_EQ(AParcel_readInt32(p.get(), &trailer), STATUS_OK);
  EXPECT_EQ(trailer, 0x5a5a5a5a);
}

// Starts 1, 38, 75 and wraps in narrow types: the fifth int8_t is 149, stored as -107. The first
// element is not zero, so a buffer left zeroed does not compare equal.
template <typename T>
std::vector<T> Sequence(size_t n) {
  std::vector<T> values(n);
  for (size_t i = 0; i < n; ++i) values[i] = static_cast<T>(i * 37 + 1);
  return values;
}

TEST(ParcelRoundTrip, VectorsEmptySmallAndLarge) {
  // One and five elements leave byte vectors at a length that is not a multiple of four, which
  // puts the trailer check to use; the largest size makes 8 MiB of doubles.
  for (size_t n : {size_t{0}, size_t{1}, size_t{5}, size_t{1} << 20}) {
    SCOPED_TRACE(n);
    ExpectVectorRoundTrip(Sequence<int8_t>(n));
    ExpectVectorRoundTrip(Sequence<uint8_t>(n));
    ExpectVectorRoundTrip(Sequence<int32_t>(n));
    ExpectVectorRoundTrip(Sequence<int64_t>(n));
    ExpectVectorRoundTrip(Sequence<float>(n));
    ExpectVectorRoundTrip(Sequence<double>(n));
    ExpectVectorRoundTrip(Sequence<char16_t>(n));
  }
  // Written by hand, because Sequence would give true for each element: i * 37 + 1 is not zero at
  // these sizes.
  ExpectVectorRoundTrip(std::vector<bool>{true, false, true});
}

TEST(ParcelRoundTrip, Event) {
  for (size_t n : {size_t{0}, size_t{2}, size_t{100000}}) {
    Event event{};
    event.tag = u'\x8001';
    event.timestamp = 1700000000123456789;
    event.scale_a = 3.5f;
    event.scale_b = -1.0f;
    event.values = Sequence<float>(n);
    Parcel p;
    ASSERT_EQ(event.writeToParcel(p.get()), STATUS_OK);
    // The trailer directly after the event shows that readFromParcel stops at the event's end,
    // whatever the length of its values.
    ASSERT_EQ(AParcel_writeInt32(p.get(), 77), STATUS_OK);
    p.Rewind();
    Event read{};
    ASSERT_EQ(read.readFromParcel(p.get()), STATUS_OK);
    EXPECT_EQ(read.tag, event.tag);
    EXPECT_EQ(read.timestamp, event.timestamp);
    EXPECT_EQ(read.scale_a, event.scale_a);
    EXPECT_EQ(read.scale_b, event.scale_b);
    EXPECT_EQ(read.values, event.values);
    int32_t trailer = 0;
    ASSERT_EQ(AParcel_readInt32(p.get(), &trailer), STATUS_OK);
    EXPECT_EQ(trailer, 77);
  }
}

TEST(ParcelRoundTrip, StringsAndNullString) {
  Parcel p;
  ASSERT_EQ(AParcel_writeString(p.get(), "abc", 3), STATUS_OK);
  ASSERT_EQ(AParcel_writeString(p.get(), "", 0), STATUS_OK);
  // A null pointer with length -1 writes a null string, which must stay distinct from the empty
  // one before it.
  ASSERT_EQ(AParcel_writeString(p.get(), nullptr, -1), STATUS_OK);
  p.Rewind();
  // A negative length announces the null string: the marker text is stored and no buffer is handed
  // out. Otherwise the string gets one byte more than the length; spare NULs do no harm, since the
  // comparison below stops at the first one.
  auto allocator = [](void* data, int32_t length, char** buffer) {
    auto* out = static_cast<std::string*>(data);
    *out = length < 0 ? "<null>" : std::string(static_cast<size_t>(length) + 1, '\0');
    *buffer = length < 0 ? nullptr : out->data();
    return true;
  };
  for (const char* expected : {"abc", "", "<null>"}) {
    std::string read;
    ASSERT_EQ(AParcel_readString(p.get(), &read, allocator), STATUS_OK);
    EXPECT_STREQ(read.c_str(), expected);
  }
}

TEST(ParcelRoundTrip, BinderReferenceAndNull) {
  Parcel p;
  ASSERT_EQ(AParcel_writeStrongBinder(p.get(), nullptr), STATUS_OK);
  p.Rewind();
  ndk::SpAIBinder read;
  // Null is a valid value for this read: the status is OK and the reference is empty, unlike the
  // malformed references further down.
  ASSERT_EQ(AParcel_readStrongBinder(p.get(), read.getR()), STATUS_OK);
  EXPECT_EQ(read.get(), nullptr);
}

TEST(ParcelReuse, ADeletedParcelLeavesNothingToTheNext) {
  static AIBinder_Class* clazz = AIBinder_Class_define(  // classes live for good
      "vesk.test.Reuse", nullptr, nullptr,
      [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
        return STATUS_OK;
      });
  ndk::SpAIBinder binder(AIBinder_new(clazz, nullptr));
  // More parcels at once than a thread keeps, then fewer, several rounds.
  for (int round = 0; round < 4; ++round) {
    std::vector<AParcel*> parcels;
    // The rounds make 6, 5, 4 and 3 parcels, so later rounds can be handed storage used earlier.
    for (int i = 0; i < 6 - round; ++i) parcels.push_back(AParcel_create());
    for (AParcel* parcel : parcels) {
      EXPECT_EQ(AParcel_getDataSize(parcel), 0);
      EXPECT_EQ(AParcel_getDataPosition(parcel), 0);
      int32_t stale = 0;
      // A 42 left over from an earlier round would make this read succeed.
      EXPECT_NE(AParcel_readInt32(parcel, &stale), STATUS_OK);
      ASSERT_EQ(AParcel_writeInt32(parcel, 42), STATUS_OK);
      ASSERT_EQ(AParcel_writeStrongBinder(parcel, binder.get()), STATUS_OK);
    }
    // Each parcel holds one strong reference besides the local one: 7 in the first round, 4 in the
    // last.
    EXPECT_EQ(AIBinder_debugGetRefCount(binder.get()), 1 + 6 - round);
    for (AParcel* parcel : parcels) AParcel_delete(parcel);
    EXPECT_EQ(AIBinder_debugGetRefCount(binder.get()), 1) << "references go with the parcel";
  }
}

TEST(ParcelPosition, OverwriteInPlaceKeepsSize) {
  Parcel p;
  ASSERT_EQ(AParcel_writeInt32(p.get(), 1), STATUS_OK);
  ASSERT_EQ(AParcel_writeInt32(p.get(), 2), STATUS_OK);
  ASSERT_EQ(AParcel_setDataPosition(p.get(), 0), STATUS_OK);
  // Writing at position 0 replaces the 1 and must neither cut the data to 4 bytes nor append to
  // make 12; the 2 behind it has to survive.
  ASSERT_EQ(AParcel_writeInt32(p.get(), 9), STATUS_OK);
  EXPECT_EQ(AParcel_getDataSize(p.get()), 8);
  p.Rewind();
  int32_t a = 0, b = 0;
  AParcel_readInt32(p.get(), &a);
  AParcel_readInt32(p.get(), &b);
  EXPECT_EQ(a, 9);
  EXPECT_EQ(b, 2);
}

// A parcel's bytes, written as raw int32 units, and a read over them.
struct BadRead {
  const char* name;
  std::vector<int32_t> units;
  // Runs the read, checks its own output variable and returns the status, which the loop checks
  // for every case.
  std::function<binder_status_t(const AParcel*)> read;
};

TEST(ParcelBadInput, ReadsFailCleanlyAndLeaveOutputsDefined) {
  // The output starts at 123, so the zero proves that a failing read overwrites it and a caller
  // who ignores the status does not use stale data.
  auto read_i32 = [](const AParcel* p) {
    int32_t v = 123;
    binder_status_t s = AParcel_readInt32(p, &v);
    EXPECT_EQ(v, 0);
    return s;
  };
  auto read_i64 = [](const AParcel* p) {
    int64_t v = 123;
    binder_status_t s = AParcel_readInt64(p, &v);
    EXPECT_EQ(v, 0);
    return s;
  };
  auto read_floats = [](const AParcel* p) {
    // Starts with one element, so being empty afterwards means the failed read cleared it.
    std::vector<float> v{1.f};
    binder_status_t s = ndk::AParcel_readVector(p, &v);
    EXPECT_TRUE(v.empty());
    return s;
  };
  auto read_bytes = [](const AParcel* p) {
    std::vector<int8_t> v{1};
    binder_status_t s = ndk::AParcel_readVector(p, &v);
    EXPECT_TRUE(v.empty());
    return s;
  };
  auto read_binder = [](const AParcel* p) {
    ndk::SpAIBinder b;
    binder_status_t s = AParcel_readStrongBinder(p, b.getR());
    EXPECT_EQ(b.get(), nullptr);
    return s;
  };
  auto read_event = [](const AParcel* p) {
    Event e{};
    return e.readFromParcel(p);
  };
  auto read_status = [](const AParcel* p) {
    // A failed read must not hand out a status object, since nothing here would delete it.
    AStatus* status = nullptr;
    binder_status_t s = AParcel_readStatusHeader(p, &status);
    EXPECT_EQ(status, nullptr);
    return s;
  };
  auto resize_bytes = [](const AParcel* p) {
    std::vector<int8_t> v;
    binder_status_t s = ndk::AParcel_resizeVector(p, &v);
    EXPECT_TRUE(v.empty());
    return s;
  };
  // Most cases promise more than follows: {3, 0, 0} announces three floats (12 bytes) with 8
  // present, and {9, 0, 0} nine bytes with 8 present. A count of -1 means null, which a plain
  // vector cannot hold, and -2 means nothing at all. The huge counts must be refused by their
  // value, before memory is taken for them.
  const std::vector<BadRead> cases = {
      {"int32 from empty", {}, read_i32},
      {"int64 from one unit", {7}, read_i64},
      {"vector count past the end", {3, 0, 0}, read_floats},
      {"vector count huge", {0x7fffffff}, read_floats},
      {"vector count below -1", {-2}, read_floats},
      {"null for a non-null vector", {-1}, read_floats},
      {"bytes past the end", {9, 0, 0}, read_bytes},
      {"binder kind unknown", {0x1234, 0}, read_binder},
      {"binder index with no object", {0x62696e64, 0}, read_binder},
      {"binder truncated", {0x62696e64}, read_binder},
      {"event size negative", {1, -8}, read_event},
      {"event truncated", {1, 40, 5}, read_event},
      {"event null", {0, 8}, read_event},
      {"status truncated message", {EX_ILLEGAL_STATE, 100}, read_status},
      {"status service error missing", {EX_SERVICE_SPECIFIC, -1}, read_status},
      {"status transport exception on the wire", {EX_TRANSACTION_FAILED, -1}, read_status},
      {"resize negative", {-1}, resize_bytes},
      {"resize past the cap", {0x7fffffff}, resize_bytes},
  };
  for (const BadRead& c : cases) {
    SCOPED_TRACE(c.name);
    Parcel p;
    for (int32_t unit : c.units) ASSERT_EQ(AParcel_writeInt32(p.get(), unit), STATUS_OK);
    p.Rewind();
    // Which error comes back is left open; only success is wrong.
    EXPECT_NE(c.read(p.get()), STATUS_OK);
    // Even a refused read must leave the position within the data.
    EXPECT_LE(AParcel_getDataPosition(p.get()), AParcel_getDataSize(p.get()));
  }
}

TEST(ParcelBadInput, PositionsOutOfRangeAreRefused) {
  Parcel p;
  ASSERT_EQ(AParcel_writeInt32(p.get(), 1), STATUS_OK);
  // The parcel holds 4 bytes, so 5 is the first position past the end; the others are negative or
  // extreme.
  for (int32_t position :
       {-1, 5, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()}) {
    SCOPED_TRACE(position);
    EXPECT_EQ(AParcel_setDataPosition(p.get(), position), STATUS_BAD_VALUE);
    // A refused position changes nothing: it stays at 4, where the write left it.
    EXPECT_EQ(AParcel_getDataPosition(p.get()), 4);
  }
  EXPECT_EQ(AParcel_setDataPosition(p.get(), 4), STATUS_OK);  // the end itself is fine
  int32_t v = 0;
  // At the end there is nothing to read, and the failed read must not advance.
  EXPECT_EQ(AParcel_readInt32(p.get(), &v), STATUS_NOT_ENOUGH_DATA);
  EXPECT_EQ(AParcel_getDataPosition(p.get()), 4);
}

}  // namespace

namespace {

// A string at an unaligned end of the data: its unpadded size (with the NUL)
// fits, its padded size runs past the end. It is refused, and the position
// stays inside the data.
TEST(ParcelBadInput, AStringWhosePaddingRunsPastAnUnalignedEndIsRefused) {
  // Numbers for the case: 4 bytes of length plus "abcd" and its NUL make 9 bytes. Padded to a
  // multiple of four the text takes 8, which would end at 12.
  const int32_t length = 4;
  uint8_t data[sizeof(length) + 5];
  std::memcpy(data, &length, sizeof(length));
  std::memcpy(data + sizeof(length), "abcd", 5);
  ndk::ScopedAParcel parcel(AParcel_create());
  // Sets the raw bytes directly, because the write functions used above work in whole 4-byte units
  // and could not end the data at 9.
  ASSERT_EQ(parcel.get()->Assign(data, sizeof(data)), STATUS_OK);
  std::string text;
  auto allocate = [](void* out, int32_t size, char** buffer) {
    auto* target = static_cast<std::string*>(out);
    // Declines a null string, which this input does not contain.
    if (size < 0) return false;
    target->resize(static_cast<size_t>(size) + 1);
    *buffer = target->data();
    return true;
  };
  EXPECT_NE(AParcel_readString(parcel.get(), &text, allocate), STATUS_OK);
  EXPECT_LE(AParcel_getDataPosition(parcel.get()), AParcel_getDataSize(parcel.get()));
}

}  // namespace
