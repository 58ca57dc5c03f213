// Serves one text file over FUSE from a thread of its own and makes poll on it behave as on a
// sysfs attribute. The constructor makes the directory, mounts, then starts Serve(), which hands
// requests to the callbacks in Operations; they find their object through the session's user data.
// Other threads change the text with Change() or Show(). Both sides meet under mutex_: a change
// raises event_, and a descriptor whose `seen` lags behind it has a change pending. Poll handles
// are taken out under the lock and notified after it is released.
#define FUSE_USE_VERSION 314

#include <display_sim/fuse_state_file.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

namespace vesk::host {
namespace {

constexpr fuse_ino_t kStateInode = 2;
constexpr char kStateName[] = "state";
// What sysfs reports for every attribute; reads are not bounded by it.
constexpr off_t kStateSize = 4096;
// sysfs' answer to a poll with a pending change (DEFAULT_POLLMASK | POLLERR |
// POLLPRI); without one, DEFAULT_POLLMASK alone, which a POLLPRI wait ignores.
constexpr unsigned kIdleEvents = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
constexpr unsigned kChangedEvents = kIdleEvents | POLLERR | POLLPRI;

// Any inode but the root is described as the state file. The size is fixed: a text of 3 bytes
// still reports 4096, and reads end where the text does.
struct stat Attributes(fuse_ino_t inode, bool writable) {
  struct stat attributes = {};
  attributes.st_ino = inode;
  if (inode == FUSE_ROOT_ID) {
    attributes.st_mode = S_IFDIR | 0755;
    attributes.st_nlink = 2;
  } else {
    attributes.st_mode = S_IFREG | (writable ? 0644 : 0444);
    attributes.st_nlink = 1;
    attributes.st_size = kStateSize;
  }
  return attributes;
}

FuseStateFile* Self(fuse_req_t request) {
  return static_cast<FuseStateFile*>(fuse_req_userdata(request));
}

}  // namespace

struct FuseStateFile::Operations {
  static void Lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
    if (parent != FUSE_ROOT_ID || strcmp(name, kStateName) != 0) {
      fuse_reply_err(request, ENOENT);
      return;
    }
    // The zeroed time-outs keep the kernel from caching the name and its attributes.
    fuse_entry_param entry = {};
    entry.ino = kStateInode;
    entry.attr = Attributes(kStateInode, Self(request)->writable_);
    fuse_reply_entry(request, &entry);
  }

  static void GetAttr(fuse_req_t request, fuse_ino_t inode, fuse_file_info* /*file*/) {
    const struct stat attributes = Attributes(inode, Self(request)->writable_);
    fuse_reply_attr(request, &attributes, 0);
  }

  // A shell's `>` truncates before it writes; the write that follows replaces
  // the text, so a truncation alone changes nothing a reader could see.
  static void SetAttr(fuse_req_t request, fuse_ino_t inode, struct stat* /*wanted*/, int /*to_set*/,
                      fuse_file_info* /*file*/) {
    if (!Self(request)->writable_) {
      fuse_reply_err(request, EACCES);
      return;
    }
    const struct stat attributes = Attributes(inode, true);
    fuse_reply_attr(request, &attributes, 0);
  }

  static void Write(fuse_req_t request, fuse_ino_t /*inode*/, const char* bytes, size_t size,
                    off_t offset, fuse_file_info* /*file*/) {
    // A state is a short text; a page bounds what a writer can make it hold.
    if (offset < 0 || offset > kStateSize || size > static_cast<size_t>(kStateSize - offset)) {
      // At offset 4000 at most 96 bytes fit: 100 are refused whole and the text stays as it was.
      fuse_reply_err(request, EFBIG);
      return;
    }
    Self(request)->Write(static_cast<size_t>(offset), std::string(bytes, size));
    fuse_reply_write(request, size);
  }

  static void Open(fuse_req_t request, fuse_ino_t inode, fuse_file_info* file) {
    if (inode != kStateInode) {
      fuse_reply_err(request, EISDIR);
      return;
    }
    FuseStateFile* self = Self(request);
    // The mount does not ask for default_permissions, so the mode bits alone would not stop a
    // writer; this check does.
    if ((file->flags & O_ACCMODE) != O_RDONLY && !self->writable_) {
      fuse_reply_err(request, EACCES);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      file->fh = self->next_handle_++;
      // A new descriptor has seen the current text, as in sysfs.
      self->open_files_[file->fh].seen = self->event_;
    }
    file->direct_io = 1;  // every read reaches Read()
    fuse_reply_open(request, file);
  }

  static void Read(fuse_req_t request, fuse_ino_t /*inode*/, size_t size, off_t offset,
                   fuse_file_info* file) {
    FuseStateFile* self = Self(request);
    std::string bytes;
    bool fail = false;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      // A read settles the pending change even when it fails or starts past the end. The text is
      // copied under the same lock, so `seen` matches the text that was taken.
      self->open_files_[file->fh].seen = self->event_;
      fail = self->fail_reads_;
      if (static_cast<size_t>(offset) < self->text_.size())
        bytes = self->text_.substr(offset, size);
    }
    if (fail) {
      fuse_reply_err(request, EIO);
    } else {
      fuse_reply_buf(request, bytes.data(), bytes.size());
    }
    // Counted once replied: a reader has its bytes when a waiter sees it.
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      ++self->reads_;
    }
    self->changed_.notify_all();
  }

  // Answers at once; a non-null `poller` means the kernel wants to hear of a later change. That
  // handle is then owned here until a change takes it, or a newer poll, Release() or the
  // destructor frees it.
  static void Poll(fuse_req_t request, fuse_ino_t /*inode*/, fuse_file_info* file,
                   fuse_pollhandle* poller) {
    FuseStateFile* self = Self(request);
    bool pending = false;
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      OpenFile& open_file = self->open_files_[file->fh];
      // Several changes show as one: with seen 1 and event_ 3 the poll reports a change, and a
      // single read settles both.
      pending = open_file.seen != self->event_;
      if (poller != nullptr) {
        // One notification serves every poll of the file: keep the newest.
        if (open_file.poller != nullptr) fuse_pollhandle_destroy(open_file.poller);
        open_file.poller = poller;
        first = ++self->pollers_ == 1;
      }
    }
    fuse_reply_poll(request, pending ? kChangedEvents : kIdleEvents);
    self->changed_.notify_all();
    // Runs without mutex_ and after the handle is stored, so a change made from here on finds it.
    if (first && self->first_poll_) self->first_poll_();
  }

  static void Release(fuse_req_t request, fuse_ino_t /*inode*/, fuse_file_info* file) {
    FuseStateFile* self = Self(request);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      auto it = self->open_files_.find(file->fh);
      if (it != self->open_files_.end()) {
        // If a change already took the handle, it is null here and Notify() frees it instead.
        if (it->second.poller != nullptr) fuse_pollhandle_destroy(it->second.poller);
        self->open_files_.erase(it);
      }
    }
    fuse_reply_err(request, 0);
  }
};

FuseStateFile::FuseStateFile(const std::string& text) : FuseStateFile(text, StateFileOptions()) {}

// Stops at the first step that fails, leaving session_ null and the reason in failure_. The thread
// starts last because Serve() uses session_ and stop_fd_ without a lock.
FuseStateFile::FuseStateFile(const std::string& text, const StateFileOptions& options)
    : writable_(options.writable), first_poll_(options.first_poll), text_(text) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    failure_ = std::string("no usable /dev/fuse: ") + strerror(errno);
    return;
  }
  if (!MakeMountDir(options.mount_dir)) return;
  stop_fd_.reset(eventfd(0, EFD_CLOEXEC));
  if (!stop_fd_.ok()) {
    failure_ = std::string("eventfd: ") + strerror(errno);
    return;
  }
  if (!Mount()) return;
  server_ = std::thread(&FuseStateFile::Serve, this);
}

// Only a directory made here is marked for removal; one that existed is used and left in place.
// mkdir makes just the last part of `wanted`, so its parent must exist.
bool FuseStateFile::MakeMountDir(const std::string& wanted) {
  if (wanted.empty()) {
    char dir[] = "/tmp/vesk-fuse-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      failure_ = std::string("mkdtemp: ") + strerror(errno);
      return false;
    }
    mount_dir_ = dir;
    remove_mount_dir_ = true;
    return true;
  }
  if (mkdir(wanted.c_str(), 0755) == 0) {
    remove_mount_dir_ = true;
  } else if (errno != EEXIST) {
    failure_ = "cannot make " + wanted + ": " + strerror(errno);
    return false;
  }
  mount_dir_ = wanted;
  return true;
}

bool FuseStateFile::Mount() {
  static const fuse_lowlevel_ops operations = [] {
    fuse_lowlevel_ops ops = {};
    ops.lookup = Operations::Lookup;
    ops.getattr = Operations::GetAttr;
    ops.setattr = Operations::SetAttr;
    ops.write = Operations::Write;
    ops.open = Operations::Open;
    ops.read = Operations::Read;
    ops.poll = Operations::Poll;
    ops.release = Operations::Release;
    return ops;
  }();
  std::vector<char*> argv = {const_cast<char*>("vesk-state-fs"), const_cast<char*>("-o"),
                             const_cast<char*>("fsname=vesk-state-fs")};
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  fuse_session* session = fuse_session_new(&args, &operations, sizeof(operations), this);
  fuse_opt_free_args(&args);
  if (session == nullptr) {
    failure_ = "fuse_session_new failed";
    return false;
  }
  if (fuse_session_mount(session, mount_dir_.c_str()) != 0) {
    fuse_session_destroy(session);
    failure_ = "cannot mount a FUSE file system here (needs root or fusermount3)";
    return false;
  }
  // Set only once the mount holds, since mounted() and the destructor take a non-null session as a
  // mounted one.
  session_ = session;
  return true;
}

// Handles one request at a time until the destructor writes to stop_fd_ or the session ends.
// Waiting on both descriptors lets the thread stop even when no request comes.
void FuseStateFile::Serve() {
  fuse_buf buffer = {};
  for (;;) {
    pollfd fds[] = {{fuse_session_fd(session_), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    const int received = fuse_session_receive_buf(session_, &buffer);
    if (received == -EINTR || received == -EAGAIN) continue;
    if (received <= 0) break;
    fuse_session_process_buf(session_, &buffer);
  }
  free(buffer.mem);
}

// The order matters: with the thread joined, open_files_ needs no lock; leftover poll handles go
// while the session still exists; the directory can be removed only once nothing is mounted on it.
FuseStateFile::~FuseStateFile() {
  if (session_ != nullptr) {
    const uint64_t one = 1;
    if (write(stop_fd_.get(), &one, sizeof(one)) != sizeof(one)) abort();
    server_.join();
    for (auto& [handle, open_file] : open_files_) {
      if (open_file.poller != nullptr) fuse_pollhandle_destroy(open_file.poller);
    }
    fuse_session_unmount(session_);
    fuse_session_destroy(session_);
  }
  if (remove_mount_dir_) {
    std::error_code ignored;
    std::filesystem::remove(mount_dir_, ignored);
  }
}

void FuseStateFile::Change(const std::string& text) {
  std::vector<fuse_pollhandle*> pollers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = text;
    pollers = TakePollersLocked();
  }
  Notify(pollers);
}

// Cuts the text at `offset`, or pads it with NULs up to there, then appends. Writing "On\n" at 0
// over "Off\n" leaves exactly "On\n"; without the cut a fourth byte would remain.
void FuseStateFile::Write(size_t offset, const std::string& bytes) {
  std::vector<fuse_pollhandle*> pollers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.resize(offset, '\0');
    text_ += bytes;
    pollers = TakePollersLocked();
  }
  Notify(pollers);
}

// event_ goes up even when nobody polls, so a later poll on an open descriptor still finds the
// change. Exchanging the handles for null passes them to the caller, so Poll() and Release()
// cannot free them as well.
std::vector<fuse_pollhandle*> FuseStateFile::TakePollersLocked() {
  ++event_;
  std::vector<fuse_pollhandle*> pollers;
  for (auto& [handle, open_file] : open_files_) {
    if (open_file.poller != nullptr) pollers.push_back(std::exchange(open_file.poller, nullptr));
  }
  return pollers;
}

void FuseStateFile::Notify(const std::vector<fuse_pollhandle*>& pollers) {
  for (fuse_pollhandle* poller : pollers) {
    fuse_lowlevel_notify_poll(poller);
    fuse_pollhandle_destroy(poller);
  }
}

// The count is taken before the change because a fast reader may finish before the wait starts:
// after 4 reads, the wait is for the 5th.
bool FuseStateFile::Show(const std::string& text, std::chrono::milliseconds timeout) {
  const uint64_t before = reads();
  Change(text);
  return WaitForReads(before + 1, timeout);
}

void FuseStateFile::FailReads(bool fail) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_reads_ = fail;
}

uint64_t FuseStateFile::reads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reads_;
}

// `count` is a total since construction, so a number already reached returns at once.
bool FuseStateFile::WaitForReads(uint64_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return reads_ >= count; });
}

// Counts polls that left a handle, not descriptors: one reader that polls twice counts as two.
bool FuseStateFile::WaitForPollers(uint64_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return pollers_ >= count; });
}

}  // namespace vesk::host
