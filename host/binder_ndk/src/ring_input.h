// RingInput: the peer's ring (shared_ring.h), which brings the large arrays
// of its replies and two-way requests, with the checks the frames that
// announce them pass. The peer sends its ring's descriptor once (kRingSetup);
// the reader attaches it. Each array is then read out of the ring by the
// thread whose parcel holds it, one reader at a time, while the frames that
// go with it come on the socket.
//
//   RingInput ring({connected, send_ack, failed});
//   ring.Attach(std::move(fd), &error);          // the reader, once
//   RingInput::Progress progress;
//   ring.TakeArrived(out, size, room, &progress);  // while `out` grows
//   ring.Read(out, size, &progress);               // the rest
//
// Thread-safe. The read lock is held while a read waits for the peer, and
// is taken before the session's mutex (the hooks take that); the ring lock
// after it, held only to find or abort the ring.
#pragma once

#include <android-base/unique_fd.h>
#include <android/binder_status.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "annotated_mutex.h"
#include "received_frame.h"
#include "shared_ring.h"
#include "wire_format.h"

namespace vesk::binder {

// The length a parcel writes in the four bytes before an array at `offset`.
int32_t LengthBefore(const uint8_t* data, size_t offset);

class RingInput {
 public:
  // What the ring asks of its connection.
  struct Hooks {
    SharedRing::Watch connected;                     // a read may keep waiting
    std::function<void()> send_ack;                  // the peer asked for an acknowledgement
    std::function<void(const std::string&)> failed;  // the ring failed: the connection ends
  };
  // How far a large array being read has come: the bytes taken while its
  // reader's allocation was made, and whether that failed.
  struct Progress {
    size_t taken = 0;
    binder_status_t status = STATUS_OK;
  };

  explicit RingInput(Hooks hooks) : hooks_(std::move(hooks)) {}
  RingInput(const RingInput&) = delete;
  RingInput& operator=(const RingInput&) = delete;

  // The peer's ring frame brought `fd`; false (with `error`) for a second
  // ring or one that does not check.
  bool Attach(android::base::unique_fd fd, std::string* error) EXCLUDES(mutex_);

  // A reply frame's large-array flag and size, and a request frame's, as
  // read off the socket; false with `error` for what the peer may not send.
  bool CheckReplyFrame(const FrameHeader& header, std::string* error) const EXCLUDES(mutex_);
  bool CheckRequestFrame(const FrameHeader& header, std::string* error) const EXCLUDES(mutex_);
  // Checks and takes off a request's table of large arrays (into
  // `frame->large_arrays`), reserving the memory for their vectors.
  static bool TakeTable(ReceivedFrame* frame, std::string* error);

  // The rest of a `size`-byte array into `out` (dropped when null), waiting
  // for the peer; `progress` starts afresh for the next array. A failure of
  // the ring ends the connection (Hooks::failed).
  binder_status_t Read(uint8_t* out, size_t size, Progress* progress) EXCLUDES(mutex_, read_mutex_);
  // What has arrived of it, into `out` up to `room` bytes, without waiting.
  void TakeArrived(uint8_t* out, size_t size, size_t room, Progress* progress)
      EXCLUDES(mutex_, read_mutex_);

  // The connection closes: every read ends at once.
  void Abort() EXCLUDES(mutex_);
  // In a forked child (only the forking thread left): the ring's
  // descriptor, or -1.
  int FdInChild() const NO_THREAD_SAFETY_ANALYSIS;

 private:
  // Present: checked with the frame that announced the array.
  SharedRing* ring() const EXCLUDES(mutex_);

  const Hooks hooks_;
  mutable Mutex mutex_;
  std::unique_ptr<SharedRing> ring_ GUARDED_BY(mutex_);  // set once
  Mutex read_mutex_;                                     // one reader at a time
};

}  // namespace vesk::binder
