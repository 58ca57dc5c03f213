// A one-file FUSE file system that serves a state text the way sysfs serves
// an attribute such as the backlight's state. The display monitor's tests
// drive it directly; veskdisplay serves it writable for a host run.
//
//   FuseStateFile file("On\n");
//   if (!file.mounted()) GTEST_SKIP() << file.failure();
//   open(file.path().c_str(), O_RDONLY);       // as the code under test does
//   file.Show("Off\n");                        // change, POLLPRI, wait for the read
//
// As sysfs does, a change raises POLLPRI|POLLERR on every open descriptor of
// the file until that descriptor reads it again; a poll without a pending
// change blocks. Reads are served whole from offset 0 and never cached.
// Mounting needs /dev/fuse and root (or a working fusermount3); failure()
// says what was missing. All members are thread-safe.
#pragma once

#include <android-base/unique_fd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct fuse_session;
struct fuse_pollhandle;

namespace vesk::host {

struct StateFileOptions {
  // Where to mount; empty: a fresh directory under /tmp. A directory that the
  // file system created is removed when it ends.
  std::string mount_dir;
  // Writers may change the text, as a user at a shell would (echo On >state):
  // a write at offset 0 replaces it, one further on extends it, and each write
  // is a change. Otherwise, as for sysfs' read-only state, opening for writing
  // is refused.
  bool writable = false;
  // Called once, on the serving thread, when a reader first waits for a
  // change: from then on a change reaches it.
  std::function<void()> first_poll;
};

class FuseStateFile {
 public:
  explicit FuseStateFile(const std::string& text);
  FuseStateFile(const std::string& text, const StateFileOptions& options);
  ~FuseStateFile();
  FuseStateFile(const FuseStateFile&) = delete;
  FuseStateFile& operator=(const FuseStateFile&) = delete;

  bool mounted() const { return session_ != nullptr; }
  // Why the file system could not be mounted.
  const std::string& failure() const { return failure_; }
  // The state file inside the mount.
  std::string path() const { return mount_dir_ + "/state"; }

  // Replaces the text and raises POLLPRI on every open descriptor.
  void Change(const std::string& text);
  // Change, then wait until a reader has read the file (the next read, failed
  // or not). False if no read came within the time-out.
  bool Show(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // While set, reads fail with EIO (and still count as reads).
  void FailReads(bool fail);
  // Waits until at least `count` polls have waited for a change.
  bool WaitForPollers(uint64_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  uint64_t reads() const;

  // The file system's operations, called on the serving thread.
  struct Operations;

 private:
  bool MakeMountDir(const std::string& wanted);
  bool Mount();
  void Serve();
  // Writes `bytes` at `offset` of the text; a change.
  void Write(size_t offset, const std::string& bytes);
  // Counts a change and takes the pollers to notify; the caller holds mutex_.
  std::vector<fuse_pollhandle*> TakePollersLocked();
  // Raises POLLPRI for each poller (outside mutex_) and releases it.
  static void Notify(const std::vector<fuse_pollhandle*>& pollers);
  bool WaitForReads(uint64_t count, std::chrono::milliseconds timeout);

  std::string mount_dir_;
  bool remove_mount_dir_ = false;  // it was made for this file system
  const bool writable_;
  const std::function<void()> first_poll_;
  std::string failure_;
  fuse_session* session_ = nullptr;
  android::base::unique_fd stop_fd_;  // eventfd: ends Serve()
  std::thread server_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a read or a poll arrived
  std::string text_;                 // guarded by mutex_
  bool fail_reads_ = false;          // guarded by mutex_
  uint64_t event_ = 0;               // changes so far; guarded by mutex_
  struct OpenFile {
    uint64_t seen = 0;                  // the change count it last read
    fuse_pollhandle* poller = nullptr;  // notified at the next change
  };
  std::map<uint64_t, OpenFile> open_files_;  // by FUSE file handle; guarded by mutex_
  uint64_t next_handle_ = 1;                 // guarded by mutex_
  uint64_t reads_ = 0;                       // guarded by mutex_
  uint64_t pollers_ = 0;                     // guarded by mutex_
};

}  // namespace vesk::host
