// Session: one connection with a peer process (a Unix stream socket), both
// directions: calls out to the peer's objects, calls in to ours.
//
//   auto session = Session::Make(std::move(connected_fd), /*root=*/nullptr);
//   ndk::SpAIBinder service = session->RootProxy();
//   AIBinder_transact(service.get(), ...);     // -> Session::Transact
//
// Reading. Who reads the socket in each state of a connection, what ends the
// state and how long input can wait in it: the table in input_state.h. At
// most one thread reads at a time: the holder of the "read seat".
// A caller waiting for its reply takes the seat itself (and runs calls the
// peer nests in it); otherwise a pool thread woken by the socket takes it,
// reads until the socket is empty or it has a call to run, gives the seat
// back and runs the call. The pool's watch of the socket is one-shot: it
// fires once, and whoever gives the seat back arms it again (or hands bytes
// read ahead to a pool task), so no input is ever left unwatched. A frame the
// reader refuses closes the connection before the seat is given back. A
// frame read ahead whole is decoded straight from the stage, and a caller's
// small reply straight into its reply parcel.
//
// Staying on. On the serving side, a pool thread that read a call keeps the
// connection's input while it runs the call and then reads on, blocking, for
// a short spell (kStaySpell): a client's next call then costs the server one
// receive and one send, as a plain socket loop does, without a wake-up
// through the watch. Meanwhile the socket is out of the watch altogether
// (even unarmed, a watched socket costs every send to it a call into the
// watch). A call that runs longer than
// kStayRescue is rescued by the pool's rescue timer, which arms the watch, so
// other calls on the connection wait for it at most that long. A thread stays
// on only while another pool thread is idle, so that busy connections never
// keep the pool from the others.
//
// Parking. A client's caller takes the input out of the watch for its call
// (its reply must not wake a pool thread). While calls come back to back
// (replies less than kStayRescue apart), it leaves the input out after
// reading its reply, until the pool's next rescue tick (at most kStayRescue
// later), so that the next call need not touch the watch at all; what the
// peer sends in that time waits at most that long. The input leaves the
// watch by taking the socket out of it, as a stay does.
//
// Writing. Nothing here blocks on the peer: frames go to the socket without
// waiting, and what does not fit waits in the connection's queue, sent when
// the socket has room. One-way calls past a bound fail for that call; past
// another, the pool reads no more of the peer's calls until it takes what
// waits, and the watch then holds only the peer's hang-up. A slow or paused peer keeps its connection: only when the process's
// memory for peers runs out is the largest holder that makes no progress
// closed (Process::ReclaimPeerMemory). Releases of references are counted per
// object and sent when the socket has room.
//
// Large byte arrays of replies and of two-way requests (session_large_*.cpp)
// bypass the socket: the sender copies them into its shared ring while the
// receiver copies them out into the vector its stub allocated; the parcel's
// other parts stay frames. A serving thread never waits for a receiver that
// does not keep pace: what the ring has no room for waits in the output
// state and goes on as the receiver acknowledges slots.
//
// Whatever the peer sends costs this connection only: a malformed frame
// closes it with one (rate-limited) log line. After the peer ends its writes,
// the calls it made still run and their replies are sent; then the
// connection closes. Closing marks every proxy on it dead and fires their
// death links on a pool thread. Thread-safe.
#pragma once

#include <android-base/unique_fd.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "annotated_mutex.h"
#include "call_routing.h"
#include "received_frame.h"
#include "ibinder.h"
#include "input_state.h"
#include "large_payload.h"
#include "object_table.h"
#include "output_queue.h"
#include "parcel.h"
#include "peer_memory.h"
#include "ring_input.h"
#include "ring_output.h"
#include "shared_ring.h"
#include "wire_format.h"

namespace vesk::binder {

class RemoteBinder;

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a serving thread reads on after a call, and how long a call it
  // runs may keep the connection's other input waiting.
  static constexpr std::chrono::milliseconds kStaySpell{2};
  static constexpr std::chrono::milliseconds kStayRescue{2};
  // How long a peer that holds memory must make no progress before it may
  // lose its connection to reclaim it.
  static constexpr std::chrono::seconds kPeerStallTime{1};

  // `fd`: a connected stream socket in blocking mode. Writes never block
  // (MSG_DONTWAIT); pool threads read without blocking, and only a caller
  // waiting for its reply blocks, in recv or poll (Close's shutdown ends it). `root`: on the
  // serving side, the binder the peer reaches as kRootObjectId; null on the client side. The
  // session registers itself with the process's thread pool.
  static std::shared_ptr<Session> Make(android::base::unique_fd fd, AIBinder* root);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Client side: the proxy for the service; null once closed.
  ndk::SpAIBinder RootProxy() EXCLUDES(mutex_);
  // A call on the peer's object `target`. STATUS_DEAD_OBJECT once closed;
  // a one-way call that would queue too much data fails with
  // STATUS_FAILED_TRANSACTION without blocking.
  binder_status_t Transact(uint64_t target, transaction_code_t code, const AParcel* in,
                           AParcel* out, binder_flags_t flags) EXCLUDES(mutex_);

  // From the thread pool: the one-shot watch fired with `events`; it stays
  // unarmed until this session arms it again.
  void OnEvents(uint32_t events) EXCLUDES(mutex_);
  // The peer memory this connection holds (queued output, an unfinished
  // frame) if its peer has made no progress on it for kPeerStallTime; 0 when
  // it has, or when the connection is busy right now.
  size_t StalledBytes(Clock::time_point now) const EXCLUDES(mutex_);
  // From the pool's rescue timer, while a serving thread stays on or the
  // input is parked: a call the staying thread has run for kStayRescue or
  // longer, and parked input, go back to the watch. False once neither
  // holds (the timer may forget this session).
  bool RescueLongCall(Clock::time_point now) EXCLUDES(mutex_);
  // Ends the connection once; `reason` (null for a normal end) is logged.
  void Close(const char* reason) EXCLUDES(mutex_);
  // A proxy on this session lost its last strong reference.
  void ProxyGone(RemoteBinder* proxy) EXCLUDES(mutex_);

  bool closed() const;
  // In a forked child: the connection is the parent's. Closes the child's
  // copies of its descriptors, without a lock (only the forking thread is
  // left); the session is closed for good.
  void AbandonInChild() NO_THREAD_SAFETY_ANALYSIS;
  bool abandoned() const { return abandoned_.load(std::memory_order_relaxed); }
  uint64_t key() const { return key_; }
  int fd() const { return fd_.get(); }
  pid_t peer_pid() const { return peer_pid_; }

 private:
  using Frame = ReceivedFrame;
  // A waiting caller's reply parcel, which its reply may be decoded into.
  struct ReplyInto {
    uint64_t call_id;
    AParcel* parcel;
  };
  // A frame being read; owned by the holder of the read seat.
  struct Partial {
    Frame frame;
    size_t header_got = 0;
    size_t objects_got = 0;  // bytes
    bool started() const { return header_got > 0; }
  };
  enum class ReadResult { kFrame, kAgain, kEnd, kBad };
  // How a read waits for the socket: not at all; until a frame is whole; or
  // (a thread staying on) only for its first bytes, which a peer that
  // trickles bytes cannot stretch past one spell.
  enum class ReadWait { kNone, kWhole, kFirstBytes };
  using OutChunk = OutputQueue::Chunk;
  using RingUse = RingOutput::Use;
  enum class SendKind { kCall, kReply, kOneway };

  // Bytes read ahead at once: one recv takes a whole small frame.
  static constexpr size_t kStageBytes = 16384;

  Session(android::base::unique_fd fd, uint64_t key);

  // Thread-safety analysis: the functions given the caller's lock (and may
  // give it up and take it again) are not analysed inside, as clang cannot
  // tell which mutex a lock passed in holds; their callers are.

  // Reading: owned by the read seat's holder. `frame`: a frame as made new.
  ReadResult ReadFrame(ReadWait wait, Frame* frame, std::string* error);
  // ReadFrame's steps. Where the next bytes of the frame being read go (kAgain),
  // or kFrame when it is whole (kBad: no memory for it).
  ReadResult NextPiece(uint8_t** buffer, size_t* want, std::string* error);
  // One receive into `buffer`, from the stage when it holds bytes; `staged`:
  // it filled the stage instead; `stamped`: it took input from the socket.
  ssize_t ReceivePiece(uint8_t* buffer, size_t want, int flags, bool* staged, bool* stamped);
  // Counts `got` bytes into the frame being read; false for a refused header.
  bool TakePiece(size_t got, std::string* error);
  // A receive that took nothing (`n` <= 0, not EINTR).
  ReadResult ReceiveFailed(ssize_t n, bool mid_frame, std::string* error);
  // Drops the frame being read and the stage: kBad.
  ReadResult RefuseFrame();
  // A whole frame in the stage, taken out at once (kFrame); kAgain when the
  // stage holds less than that.
  ReadResult TakeStagedFrame(Frame* frame, std::string* error);
  bool GrowData(Partial& partial, std::string* error);
  size_t StalledBytesLocked(Clock::time_point now) const REQUIRES(mutex_);
  // Grows `memory`, reclaiming from a stalled peer when the process's limit is reached.
  bool GrowPeerMemory(PeerMemory* memory, size_t bytes);
  // ReadFrame, then applies releases and decodes; kBad for what does not decode.
  ReadResult ReadDecoded(ReadWait wait, Frame* frame, std::string* error,
                         const ReplyInto* into = nullptr);
  bool CheckHeader(const FrameHeader& header, std::string* error) const;

  // Under mutex_: what to do with a frame the seat holder read.
  using Route = CallRouter::Route;
  Route RouteLocked(Frame* frame, uint64_t waiting_for, std::string* error) REQUIRES(mutex_);
  void ReleaseSeatLocked() REQUIRES(mutex_);
  // With the seat free: reads what was read ahead (in a pool task) or arms
  // the watch.
  void ResumeReadingLocked() REQUIRES(mutex_);
  // Too many one-way calls wait to run, or too much output waits for the
  // peer: the pool reads no more for now.
  bool ReadingPausedLocked() const REQUIRES(mutex_);
  // Closes for `error` before giving the seat back (with `lock` held on
  // entry and exit): no reader resumes after a refused frame.
  void CloseHoldingSeat(UniqueLock& lock, const std::string& error)
      REQUIRES(mutex_) NO_THREAD_SAFETY_ANALYSIS;
  // The peer ended its writes; true when the connection should close now.
  bool EndOfInputLocked() REQUIRES(mutex_);
  // True when the peer ended its writes and nothing is left to answer or send.
  bool FinishedLocked() const REQUIRES(mutex_);
  // The peer has closed its end (not only its writes), without waiting.
  bool PeerGone() const;
  // Arms the pool's watch for what this connection waits for now.
  void ArmLocked() REQUIRES(mutex_);
  // A client's caller read its reply: while calls come back to back, the
  // input stays out of the watch until the pool's next rescue tick. True
  // when this session must be given to the rescue timer (WatchLongCalls),
  // after the lock.
  bool ParkInputLocked() REQUIRES(mutex_);
  // Takes input out of the watch while a caller holds the read seat.
  void DisarmInputLocked() REQUIRES(mutex_);
  // Takes the socket out of the watch while nothing is wanted of it for a
  // while (a caller's parked input, a serving thread staying on).
  void UnwatchLocked() REQUIRES(mutex_);
  // The watch could not take the socket again: the connection closes.
  void WatchFailedLocked() REQUIRES(mutex_);

  // Pool side: reads while the seat is free, runs what it read.
  void Serve() EXCLUDES(mutex_);
  // After reading a call: whether this thread keeps the input while it runs
  // the call (the seat is given back either way); if so, `ticket` names its
  // stay.
  bool StayOnLocked(uint64_t* ticket) REQUIRES(mutex_);
  // After the call: takes the seat again to read on; false when the input has
  // gone to the watch or to another reader meanwhile.
  bool ResumeStayLocked(uint64_t ticket) REQUIRES(mutex_);
  // Serve's part once a call is read: runs it and counts it done (`lock`
  // not held on entry, held on return); false when the connection closed.
  bool RunServedCall(Frame&& frame, UniqueLock& lock) ACQUIRE(mutex_) NO_THREAD_SAFETY_ANALYSIS;
  void RunAdmitted(Frame&& frame) EXCLUDES(mutex_);
  // Runs a call and sends its reply; Execute also counts it done.
  void Execute(Frame&& frame) EXCLUDES(mutex_);
  // `held` (not held on entry): a small reply is sent under it, and it is
  // held on return.
  void Answer(Frame&& frame, UniqueLock* held = nullptr) NO_THREAD_SAFETY_ANALYSIS;
  // A two-way call's reply (or its failure), as Answer sends it.
  void SendReply(uint64_t call_id, ParcelPtr reply, binder_status_t status,
                 UniqueLock* held) NO_THREAD_SAFETY_ANALYSIS;
  void CallDone() EXCLUDES(mutex_);
  // True when the connection should close now.
  bool CallDoneLocked() REQUIRES(mutex_);
  // `into`: the caller's reply parcel, which a small reply read by this
  // thread goes into directly (the frame is left without a parcel).
  // Transact's steps for a two-way call: sends it and waits for its reply;
  // forgets it when that failed; hands the reply over into `out`.
  binder_status_t CallAndWait(const FrameHeader& header, const std::vector<WireObject>& objects,
                              const AParcel& in, Frame* reply, AParcel* out) EXCLUDES(mutex_);
  void GiveUpCall(uint64_t call_id) EXCLUDES(mutex_);
  binder_status_t TakeReplyInto(uint64_t call_id, Frame* reply, AParcel* out);
  binder_status_t WaitForReply(uint64_t call_id, Frame* reply, AParcel* into = nullptr)
      EXCLUDES(mutex_);
  // The same under mutex_ (`lock` held on entry; on return it may not be).
  binder_status_t WaitForReplyLocked(UniqueLock& lock, uint64_t call_id, Frame* reply,
                                     AParcel* into) REQUIRES(mutex_) NO_THREAD_SAFETY_ANALYSIS;
  // WaitForReplyLocked's steps. The caller takes the seat and reads (`lock`
  // held on entry and return, not while it reads).
  ReadResult ReadAsCaller(UniqueLock& lock, const ReplyInto* into, Frame* frame, std::string* error)
      REQUIRES(mutex_) NO_THREAD_SAFETY_ANALYSIS;
  // The caller's own reply, read by itself, into `reply` (`lock` may be
  // given up on return).
  binder_status_t MyReply(UniqueLock& lock, uint64_t call_id, Frame&& frame, Frame* reply,
                          bool watch) REQUIRES(mutex_) NO_THREAD_SAFETY_ANALYSIS;
  // A call the caller read: it runs it when nested in its own call or
  // without a pool, else a pool thread does.
  void RunOrHandOn(Frame&& frame, uint64_t call_id) EXCLUDES(mutex_);
  // The waiting caller's wait for the socket (input, and output while queued).
  bool PollSocket() EXCLUDES(mutex_);
  bool OutputPending() const EXCLUDES(mutex_);

  binder_status_t Encode(const AParcel& parcel, std::vector<WireObject>* objects,
                         std::vector<uint64_t>* exported);
  bool Decode(Frame& frame, std::string* error, const ReplyInto* into = nullptr);
  // Decode's part for the frame's binder objects, into `parcel`'s table.
  bool DecodeObjects(const Frame& frame, AParcel* parcel, std::string* error);
  // `into`'s own reply, small and without objects: decoded into its parcel.
  static bool GoesInto(const Frame& frame, const ReplyInto* into);

  // Writing, all without blocking. `pass_fd`: a descriptor that goes with
  // the frame's first byte (it must stay open until the session ends), or -1.
  binder_status_t Send(const FrameHeader& header, const std::vector<WireObject>& objects,
                       const uint8_t* data, size_t size, SendKind kind, int pass_fd = -1)
      EXCLUDES(mutex_);
  // Send's part under mutex_ (held in `lock`, not closed): gives the lock up
  // when the socket fails. `memory`: what Send reserved for the frame.
  binder_status_t SendLocked(UniqueLock& lock, const FrameHeader& header,
                             const std::vector<WireObject>& objects, const uint8_t* data,
                             size_t size, SendKind kind, int pass_fd, PeerMemory memory)
      REQUIRES(mutex_) NO_THREAD_SAFETY_ANALYSIS;
  // A frame that SendLocked may send without a reservation.
  static bool IsSmallFrame(const std::vector<WireObject>& objects, size_t size);
  // One try of the socket without blocking: the bytes it took (0 when
  // full), or -1 if it failed.
  ssize_t SendNow(const struct iovec (&parts)[3], int pass_fd);
  // Queues what the socket did not take of `parts` (`sent` bytes of `total` went).
  void QueueLocked(const struct iovec (&parts)[3], size_t total, size_t sent, int pass_fd,
                   PeerMemory memory) REQUIRES(mutex_);
  // Sends what waits while the socket takes it; false if the socket failed.
  bool FlushLocked() REQUIRES(mutex_);
  bool OutputPendingLocked() const REQUIRES(mutex_) { return output_.pending(); }
  // Flushes; closes the connection if the socket failed or nothing is left to do.
  void FlushAndFinish() EXCLUDES(mutex_);
  static FrameHeader Stamped(const FrameHeader& header, const std::vector<WireObject>& objects,
                             size_t size);

  // Large byte arrays of replies and requests, through the rings: our ring
  // (ring_out_, session_large_send.cpp) and the peer's (ring_in_,
  // session_large_receive.cpp).
  class ReplySource;
  class RequestSource;
  // A reply parcel's sink: its large arrays go out as parts of the reply.
  class ReplySink : public LargePayloadSink {
   public:
    ReplySink(Session* session, uint64_t call_id) : session_(session), call_id_(call_id) {}
    binder_status_t SendLarge(AParcel* parcel, const uint8_t* data, size_t size) override {
      return session_->SendLargeReply(call_id_, parcel, data, size);
    }

   private:
    Session* const session_;
    const uint64_t call_id_;
  };
  binder_status_t SendLargeReply(uint64_t call_id, AParcel* parcel, const uint8_t* data,
                                 size_t size) EXCLUDES(mutex_);
  binder_status_t SendLargeReplyNow(SharedRing* ring, const FrameHeader& header,
                                    const std::vector<WireObject>& objects, const AParcel& parcel,
                                    const uint8_t* data, size_t size);
  // The ring is taken: the reply's frame and a copy of its array wait in the
  // output state, behind the arrays before them.
  binder_status_t QueueLargeReply(const FrameHeader& header, const std::vector<WireObject>& objects,
                                  const AParcel& parcel, const uint8_t* data, size_t size)
      EXCLUDES(mutex_);
  // Under mutex_: moves what the ring has room for of the array waiting in
  // the output state, asking for an acknowledgement when it is full. False
  // when the ring failed.
  bool AdvanceRingLocked() REQUIRES(mutex_);
  // Under mutex_: `front`'s array takes the ring if it is free; false while
  // it waits (an acknowledgement asked for).
  bool StartRingChunkLocked(OutChunk& front) REQUIRES(mutex_);
  void OnRingAck() EXCLUDES(mutex_);
  void SendRingAck() EXCLUDES(mutex_);
  // A two-way call's frame, its large arrays through the ring when it has any.
  binder_status_t SendCall(const FrameHeader& header, const std::vector<WireObject>& objects,
                           const AParcel& in) EXCLUDES(mutex_);
  // Takes our ring once it is free (`wait`; else STATUS_WOULD_BLOCK while it
  // is not), made and announced to the peer at first use; null (with
  // `status`) when that fails.
  SharedRing* TakeTxRing(bool wait, binder_status_t* status) EXCLUDES(mutex_);
  // Ends a thread's use of the ring, leaving it in state `next`.
  void GiveBackTxRing(RingUse next) EXCLUDES(mutex_);
  // The taker of the ring has sent (or queued) its array's frame.
  void RingFrameSent() EXCLUDES(mutex_);
  binder_status_t WriteToRing(SharedRing* ring, const uint8_t* data, size_t size);
  // The receive side, through ring_in_. A ring frame attaches the peer's ring.
  bool AttachRing(std::string* error);
  // `out` holds a reply that goes on with a large array of `size` bytes.
  void ExpectReplyRest(AParcel* out, uint64_t call_id, size_t size);
  // A served call's request parcel reads its large arrays from the ring.
  void ExpectLargeArrays(Frame& frame);
  // Whether a transfer may keep waiting: not closed, no hang-up on the socket.
  bool StillConnected() const;
  void EndAfterRingFailure(const std::string& error) EXCLUDES(mutex_);
  void AbortRingsLocked() REQUIRES(mutex_);

  const android::base::unique_fd fd_;
  const uint64_t key_;
  pid_t peer_pid_ = 0;
  uid_t peer_uid_ = 0;
  bool is_client_ = true;
  bool stays_on_ = false;  // serving side: threads stay on after calls
  std::atomic<bool> abandoned_{false};
  ObjectTable table_;
  std::atomic<uint64_t> next_call_id_{1};

  mutable Mutex mutex_;
  std::condition_variable changed_;  // seat released, reply or nested call stashed, closed
  bool closed_ GUARDED_BY(mutex_) = false;
  std::atomic<bool> closed_unlocked_{false};  // closed_, for readers without the lock
  InputState input_ GUARDED_BY(mutex_);       // who reads the socket (input_state.h)
  CallRouter calls_ GUARDED_BY(mutex_);       // waiting callers, replies, nested and one-way calls

  Partial partial_;                   // owned by the read seat's holder
  std::unique_ptr<uint8_t[]> stage_;  // bytes read ahead; owned by the read seat's holder
  size_t stage_begin_ = 0;            // owned by the read seat's holder
  size_t stage_end_ = 0;              // owned by the read seat's holder
  // For StalledBytes, without the seat.
  std::atomic<bool> mid_frame_{false};
  std::atomic<Clock::rep> last_input_{0};
  std::atomic<size_t> partial_bytes_{0};  // peer memory of the unfinished frame

  OutputQueue output_ GUARDED_BY(mutex_);                     // what waits for the socket
  RingOutput ring_out_ GUARDED_BY(mutex_);  // our ring and the array bytes that wait for it
  RingInput ring_in_;                       // the peer's ring and the reads of its arrays
  std::vector<android::base::unique_fd> received_fds_;  // owned by the read seat's holder
  DataBuffer spare_data_;  // a small frame's buffer for the next; owned by the read seat's holder
};

}  // namespace vesk::binder
