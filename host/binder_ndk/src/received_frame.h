// ReceivedFrame: one frame of the wire (wire_format.h) as a connection has read it,
// with what decoding it made of it. Owned by one thread at a time; holds
// binder references, so never destroyed under a session's mutex.
#pragma once

#include <android/binder_auto_utils.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "large_payload.h"
#include "parcel.h"
#include "peer_memory.h"
#include "wire_format.h"

namespace vesk::binder {

// A frame's data as read: a malloc'ed buffer that may be handed to an AParcel.
struct DataBuffer {
  uint8_t* data = nullptr;
  size_t size = 0;
  size_t capacity = 0;
  DataBuffer() = default;
  DataBuffer(DataBuffer&& other) noexcept;
  DataBuffer& operator=(DataBuffer&& other) noexcept;
  ~DataBuffer();
};

// A transaction or reply is decoded by its reader, in the order frames
// arrive, so that a later release cannot undo an object it refers to.
struct ReceivedFrame {
  FrameHeader header{};
  std::vector<WireObject> objects;
  DataBuffer data;
  PeerMemory memory;       // what `data` holds, until the frame goes
  ndk::SpAIBinder target;  // a transaction's local object
  ParcelPtr parcel;        // the decoded data
  // A transaction's arrays that follow through the peer's ring (their
  // offsets in `parcel`); their sizes are counted in `memory`.
  std::vector<LargeArrayEntry> large_arrays;
  // Instead of `data`: a frame read ahead whole leaves its data in the
  // stage until it is decoded.
  const uint8_t* staged_data = nullptr;
};

}  // namespace vesk::binder
