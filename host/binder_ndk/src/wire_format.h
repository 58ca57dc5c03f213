// The frames exchanged on a binder connection (a Unix stream socket).
//
// Every frame is a FrameHeader, then object_count WireObjects, then data_size
// bytes of parcel data; all integers are in the host's byte order (both ends
// run on one machine). Frame types:
//   kTransaction  target = the receiver's object id, call_id = 0 for one-way,
//                 code = transaction code, flags = binder flags, nested_in.
//                 With flags = kCallLargeArrays (two-way calls only) the
//                 bytes of large byte arrays are cut out of the data and
//                 follow, in order, through the sender's ring; the data ends
//                 with a table: LargeArrayEntry records, then their count (a
//                 uint32). Each entry's offset is where its bytes were cut,
//                 right after the array's int32 length, which equals its size.
//   kReply        call_id = the call answered, code = its binder_status_t
//                 (as uint32); data only when it is STATUS_OK.
//                 With flags = kReplyLargeArray the reply goes on: target
//                 bytes of a byte array follow through the sender's ring,
//                 then more kReply frames for the same call, the last one
//                 without the flag (it carries the call's status).
//   kRelease      target = an object id of the receiver, code = how many of
//                 the references it sent are dropped. No objects, no data.
//   kRingSetup    no objects, no data; carries (SCM_RIGHTS) the memfd of the
//                 sender's ring (shared_ring.h), once per connection.
//   kRingAck      no objects, no data: the receiver of the ring has taken a
//                 slot after the sender asked it to say so.
// A binder in the data is a FlatBinder (parcel.h) whose index names a
// WireObject; the WireObject says whose object it is, so the receiver resolves
// it to its own local object or to (one) proxy for the sender's object.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk::binder {

constexpr uint32_t kFrameMagic = 0x31464256;  // "VBF1"
constexpr uint16_t kWireVersion = 1;

enum FrameType : uint16_t {
  kTransaction = 1,
  kReply = 2,
  kRelease = 3,
  kRingSetup = 4,
  kRingAck = 5,
};

// kReply flags.
constexpr uint32_t kReplyLargeArray = 1;
// kTransaction flags beside the binder flags.
constexpr uint32_t kCallLargeArrays = 1u << 16;

// The id of the service binder a listening socket serves; its reference is
// held for the life of the connection.
constexpr uint64_t kRootObjectId = 1;

struct FrameHeader {
  uint32_t magic;
  uint16_t version;
  uint16_t type;
  uint32_t data_size;
  uint32_t object_count;
  uint64_t target;
  uint64_t call_id;
  uint32_t code;
  uint32_t flags;
  // kTransaction: the call of the receiver's that this one is made while
  // handling (0 for none), so that the receiver's thread waiting for that
  // call's reply serves it.
  uint64_t nested_in;
};
static_assert(sizeof(FrameHeader) == 48, "FrameHeader layout is fixed");
static_assert(offsetof(FrameHeader, target) == 16, "FrameHeader layout is fixed");
static_assert(offsetof(FrameHeader, call_id) == 24, "FrameHeader layout is fixed");
static_assert(offsetof(FrameHeader, code) == 32, "FrameHeader layout is fixed");
static_assert(offsetof(FrameHeader, nested_in) == 40, "FrameHeader layout is fixed");

enum WireObjectKind : uint32_t {
  kSenderObject = 1,    // an object of the sender: the receiver gets a proxy
  kReceiverObject = 2,  // an object of the receiver, sent back to it
};

struct WireObject {
  uint32_t offset;  // of the FlatBinder in the data
  uint32_t kind;
  uint64_t id;
};
static_assert(sizeof(WireObject) == 16, "WireObject layout is fixed");

// An entry of a kTransaction's table of large arrays.
struct LargeArrayEntry {
  uint32_t offset;  // in the data without the table
  uint32_t size;
};
static_assert(sizeof(LargeArrayEntry) == 8, "LargeArrayEntry layout is fixed");
// Large arrays one call may carry outside its frame.
constexpr uint32_t kMaxLargeArraysPerCall = 64;

// Caps on what a peer may announce. The data cap admits a reply carrying the
// 96,000,000-byte flicker raw data with room to spare.
constexpr uint32_t kMaxFrameData = 128u << 20;
constexpr uint32_t kMaxFrameObjects = 4096;

// One-way data allowed to wait for a slow peer, per connection, beyond what
// the socket itself buffers.
constexpr size_t kMaxQueuedOnewayBytes = size_t{1} << 20;

// Queued bytes for a peer past which the pool reads no more of its calls
// until it takes some: a peer that does not read cannot make its replies
// pile up. (A larger frame still goes; it is counted against the process's
// limit for peers like any frame that waits.)
constexpr size_t kMaxUnreadBytes = size_t{4} << 20;
// Objects with releases waiting to be sent (each counted once, whatever the
// number of references).
constexpr size_t kMaxPendingReleases = 16384;
// One-way calls read and waiting to run, per connection: past the first the
// pool stops reading the connection until they run; past the second (only a
// waiting caller reads on) the connection closes.
constexpr size_t kMaxOnewayWaiting = 1024;
constexpr size_t kMaxOnewayWaitingHard = 4 * kMaxOnewayWaiting;

}  // namespace vesk::binder
