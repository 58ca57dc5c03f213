// Session: making a connection, binders in parcels on the wire, the release
// of references, and the end of a connection.
#include "session.h"

#define LOG_TAG "binder_ndk"

#include <log/log.h>
#include <poll.h>
#include <sys/epoll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "error_lines.h"
#include "parcel.h"
#include "remote_binder.h"
#include "thread_pool.h"

namespace vesk::binder {
namespace {

// Frames with up to this much data are read into one buffer kept for the
// next frame.
constexpr size_t kSpareDataBytes = 16384;

}  // namespace

DataBuffer::DataBuffer(DataBuffer&& other) noexcept
    : data(other.data), size(other.size), capacity(other.capacity) {
  other.data = nullptr;
  other.size = other.capacity = 0;
}

DataBuffer& DataBuffer::operator=(DataBuffer&& other) noexcept {
  if (this != &other) {
    std::free(data);
    data = other.data;
    size = other.size;
    capacity = other.capacity;
    other.data = nullptr;
    other.size = other.capacity = 0;
  }
  return *this;
}

DataBuffer::~DataBuffer() { std::free(data); }

Session::Session(android::base::unique_fd fd, uint64_t key)
    : fd_(std::move(fd)),
      key_(key),
      stage_(new uint8_t[kStageBytes]),
      ring_in_({[this] { return StillConnected(); }, [this] { SendRingAck(); },
                [this](const std::string& error) { EndAfterRingFailure(error); }}) {}

Session::~Session() = default;

std::shared_ptr<Session> Session::Make(android::base::unique_fd fd, AIBinder* root) {
  std::shared_ptr<Session> session(new Session(std::move(fd), Process::Get().NewKey()));
  struct ucred cred {};
  socklen_t length = sizeof(cred);
  if (getsockopt(session->fd(), SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0) {
    session->peer_pid_ = cred.pid;
    session->peer_uid_ = cred.uid;
  }
  if (root != nullptr) {
    session->is_client_ = false;
    session->table_.ExportRoot(root);
    // Bounds a serving thread's blocking read after a call; any other
    // blocking reader polls when it passes.
    struct timeval spell {};
    spell.tv_usec = std::chrono::microseconds(kStaySpell).count();
    session->stays_on_ =
        setsockopt(session->fd(), SOL_SOCKET, SO_RCVTIMEO, &spell, sizeof(spell)) == 0;
  }
  {
    MutexLock lock(session->mutex_);
    session->input_.Arm(InputState::kInputEvents);
  }
  Process::Get().AddSession(session, InputState::kInputEvents);
  return session;
}

bool Session::closed() const { return abandoned() || closed_unlocked_.load(); }

namespace {

// Closes `fd` while its number stays taken (by /dev/null) until its owner closes it.
void ReplaceWithNull(int fd) {
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) return;
  dup3(null_fd, fd, O_CLOEXEC);
  close(null_fd);
}

}  // namespace

void Session::AbandonInChild() {
  abandoned_.store(true);
  ReplaceWithNull(fd_.get());
  if (ring_out_.ring() != nullptr) ReplaceWithNull(ring_out_.ring()->fd());
  if (int ring_fd = ring_in_.FdInChild(); ring_fd >= 0) ReplaceWithNull(ring_fd);
}

ndk::SpAIBinder Session::RootProxy() {
  ndk::SpAIBinder proxy = table_.FindProxy(kRootObjectId);
  if (proxy.get() != nullptr) return proxy;
  return table_.ReceiveProxy(kRootObjectId, shared_from_this());
}


void Session::ProxyGone(RemoteBinder* proxy) {
  if (abandoned()) return;  // the parent's: nothing of it is touched
  uint32_t count = table_.ProxyGone(proxy);
  const char* refused = nullptr;
  bool failed = false;
  if (count > 0) {
    MutexLock lock(mutex_);
    if (!closed_) {
      if (!output_.AddRelease(proxy->id(), count)) {
        refused = "peer does not read: too many releases waiting";
      } else {
        failed = !FlushLocked();
        ArmLocked();
      }
    }
  }
  if (refused != nullptr) {
    Close(refused);
  } else if (failed) {
    Close(nullptr);
  } else if (is_client_ && table_.Empty()) {
    // A client's connection ends once nothing on either side refers across it.
    Close(nullptr);
  }
}

// ---- Parcels on the wire ----

binder_status_t Session::Encode(const AParcel& parcel, std::vector<WireObject>* objects,
                                std::vector<uint64_t>* exported) {
  for (const ParcelObject& object : parcel.objects()) {
    AIBinder* binder = object.binder.get();
    WireObject wire{object.offset, 0, 0};
    if (!binder->IsRemote()) {
      wire.kind = kSenderObject;
      wire.id = table_.Export(binder);
      if (wire.id == 0) return STATUS_DEAD_OBJECT;
      exported->push_back(wire.id);
    } else {
      auto* proxy = static_cast<RemoteBinder*>(binder);
      // A proxy can only go back to its owner: there is no path to a third process.
      if (proxy->session() != this) return STATUS_INVALID_OPERATION;
      wire.kind = kReceiverObject;
      wire.id = proxy->id();
    }
    objects->push_back(wire);
  }
  return STATUS_OK;
}

bool Session::GoesInto(const Frame& frame, const ReplyInto* into) {
  const FrameHeader& h = frame.header;
  return into != nullptr && h.type == kReply && h.call_id == into->call_id &&
         static_cast<int32_t>(h.code) == STATUS_OK && (h.flags & kReplyLargeArray) == 0 &&
         h.object_count == 0 && h.data_size <= kSpareDataBytes;
}

bool Session::Decode(Frame& frame, std::string* error, const ReplyInto* into) {
  if (frame.header.type == kTransaction) {
    frame.target = table_.FindExport(frame.header.target);
    if (frame.target.get() == nullptr) {
      *error = "call to an unknown object id";
      return false;
    }
  }
  AParcel* parcel = into != nullptr && GoesInto(frame, into) ? into->parcel : nullptr;
  if (parcel == nullptr) {
    frame.parcel.reset(NewParcel());
    parcel = frame.parcel.get();
  }
  DataBuffer& d = frame.data;
  const uint8_t* staged = frame.staged_data;
  if (staged != nullptr || d.size <= kSpareDataBytes) {
    // Small data is copied into the parcel's own buffer; the read buffer
    // (or the stage) serves the next frame.
    size_t size = frame.header.data_size;
    frame.staged_data = nullptr;
    if (parcel->Assign(staged != nullptr ? staged : d.data, size) != STATUS_OK) {
      *error = "out of memory for a frame";
      return false;
    }
    // A frame's own parcel may wait (a stage at most): it counts as the
    // read buffer did. A caller's parcel is its own.
    if (staged != nullptr && size > 0 && parcel == frame.parcel.get()) frame.memory.Force(size);
    if (d.data != nullptr) {
      d.size = 0;
      spare_data_ = std::move(d);
    }
  } else {
    parcel->Adopt(d.data, d.size, d.capacity);
    d.data = nullptr;
    d.size = d.capacity = 0;
  }
  return DecodeObjects(frame, parcel, error);
}

bool Session::DecodeObjects(const Frame& frame, AParcel* parcel, std::string* error) {
  for (size_t i = 0; i < frame.objects.size(); ++i) {
    const WireObject& wire = frame.objects[i];
    FlatBinder flat{};
    if (wire.offset % 4 != 0 || size_t{wire.offset} + sizeof(flat) > parcel->size()) {
      *error = "binder object outside the parcel";
      return false;
    }
    std::memcpy(&flat, parcel->data() + wire.offset, sizeof(flat));
    if (flat.kind != kFlatBinder || flat.index != i) {
      *error = "binder object does not match the parcel";
      return false;
    }
    ndk::SpAIBinder binder;
    if (wire.kind == kSenderObject) {
      binder = table_.ReceiveProxy(wire.id, shared_from_this());
    } else if (wire.kind == kReceiverObject) {
      binder = table_.FindExport(wire.id);
    }
    if (binder.get() == nullptr) {
      *error = "unknown binder object id";
      return false;
    }
    parcel->objects().push_back(ParcelObject{wire.offset, std::move(binder)});
  }
  return true;
}

bool Session::StillConnected() const {
  if (closed()) return false;
  struct pollfd watch {
    fd_.get(), POLLRDHUP, 0
  };
  return poll(&watch, 1, 0) == 0;
}

void Session::EndAfterRingFailure(const std::string& error) {
  // A peer that went away ends the connection quietly; one that lied or
  // stalled is named.
  Close(StillConnected() ? error.c_str() : nullptr);
}

void Session::AbortRingsLocked() {
  if (ring_out_.ring() != nullptr) ring_out_.ring()->Abort();
  ring_in_.Abort();
}

void Session::Close(const char* reason) {
  std::shared_ptr<Session> self = shared_from_this();
  std::deque<OutChunk> queued;
  OutChunk ring_rest;  // freed after the lock
  CallRouter::Queues oneway;
  CallRouter::Queues nested;
  {
    MutexLock lock(mutex_);
    if (closed_) return;
    closed_ = true;
    closed_unlocked_.store(true);
    output_.Clear(&queued);
    ring_out_.Clear(&ring_rest);
    calls_.Clear(&oneway, &nested);
    AbortRingsLocked();
    // A frame left half read by the last reader goes now; a reader still
    // holding the seat drops its own when it leaves.
    if (!input_.seat_taken()) partial_ = Partial();
    changed_.notify_all();
  }
  if (reason != nullptr && LogConnectionError(peer_pid_, reason)) Process::Get().WantTick();
  Process::Get().RemoveSession(key_, fd_.get());
  // Wakes every thread blocked reading or polling this socket.
  shutdown(fd_.get(), SHUT_RDWR);
  ObjectTable::Drained drained = table_.Clear();
  DeathNotices notices;
  for (ndk::SpAIBinder& proxy : drained.proxies) {
    static_cast<RemoteBinder*>(proxy.get())->MarkDead(&notices);
  }
  drained.proxies.clear();
  drained.exports.clear();
  // Never inline: this thread may hold its caller's locks, which a handler
  // commonly takes.
  if (!notices.empty()) Process::Get().PostDeathNotices(std::move(notices));
}

}  // namespace vesk::binder
