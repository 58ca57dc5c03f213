// The frame layout is an interface between processes: pin its bytes.
#include "wire_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "parcel.h"

namespace {

using namespace vesk::binder;

// Copies the object's memory as it lies, padding included, so a field that changes width or gains
// a gap changes the vector's length or contents. The expected lists below are therefore in
// little-endian order.
template <typename T>
std::vector<uint8_t> Bytes(const T& value) {
  std::vector<uint8_t> bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

TEST(WireFormat, FrameHeaderBytes) {
  // Nearly every multi-byte field has a different digit in each byte, so two fields swapped or a
  // byte order reversed cannot compare equal: data_size 0x11223344 must come out as 44 33 22 11.
  FrameHeader header{kFrameMagic, kWireVersion,       kTransaction,       0x11223344,
                     2,           0x0102030405060708, 0x1112131415161718, 0x21222324,
                     1,           0x3132333435363738};
  std::vector<uint8_t> expected = {
      0x56, 0x42, 0x46, 0x31,                          // "VBF1"
      0x01, 0x00,                                      // version
      0x01, 0x00,                                      // type
      0x44, 0x33, 0x22, 0x11,                          // data_size
      0x02, 0x00, 0x00, 0x00,                          // object_count
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // target
      0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,  // call_id
      0x24, 0x23, 0x22, 0x21,                          // code
      0x01, 0x00, 0x00, 0x00,                          // flags
      0x38, 0x37, 0x36, 0x35, 0x34, 0x33, 0x32, 0x31,  // nested_in
  };
  EXPECT_EQ(Bytes(header), expected);
}

TEST(WireFormat, ObjectsAndFlatBinderBytes) {
  // Sixteen bytes with no padding: the offset in four, the kind (2) in four, the id in eight.
  WireObject object{0x10, kReceiverObject, 0x0a0b0c0d0e0f1011};
  EXPECT_EQ(Bytes(object), (std::vector<uint8_t>{0x10, 0, 0, 0, 2, 0, 0, 0, 0x11, 0x10, 0x0f, 0x0e,
                                                 0x0d, 0x0c, 0x0b, 0x0a}));
  FlatBinder flat{kFlatBinder, 3};
  EXPECT_EQ(Bytes(flat), (std::vector<uint8_t>{0x64, 0x6e, 0x69, 0x62, 3, 0, 0, 0}));
}

TEST(WireFormat, LargeArrayTableBytes) {
  // The flag is 0x00010000, bit 16, hence the 1 in the third byte.
  EXPECT_EQ(Bytes(kCallLargeArrays), (std::vector<uint8_t>{0, 0, 1, 0}));
  LargeArrayEntry entry{0x30, 0x01020304};
  EXPECT_EQ(Bytes(entry), (std::vector<uint8_t>{0x30, 0, 0, 0, 4, 3, 2, 1}));
}

TEST(WireFormat, FrameCapAdmitsTheFlickerReply) {
  // The reply's data: status header, result, byte-array length, the bytes.
  EXPECT_GT(kMaxFrameData, 96000000u + 3 * 4);
  // The sum is 96000012 bytes. A parcel may be exactly that long, and the next check keeps the
  // longest parcel within what a frame can carry.
  EXPECT_GE(kMaxParcelBytes, 96000000u + 3 * 4);
  EXPECT_LE(kMaxParcelBytes, kMaxFrameData);
}

}  // namespace
