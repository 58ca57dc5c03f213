// Watches the APEX info list and reports changes to one package's entries.
//
//   auto listener = android::apex::ApexUpdateListener::Make(
//       "com.example.apex",
//       [](const ApexUpdateListener::Infos& previous, const ApexUpdateListener::Infos& now) {
//         ...  // runs on the listener's thread
//       },
//       /*notify_initial=*/false, "/apex/apex-info-list.xml");
//   if (listener == nullptr) ...  // already logged
//   listener.reset();             // stops and joins the thread
//
// Make runs on the caller's thread; after it returns, the listener's own thread
// waits for inotify events on the file and on its directory, re-reads the
// package's entries after each relevant one, and calls the callback with
// (previous, new) when they differ. The watch follows the path, not the file:
// when the list is deleted and created again, or replaced by a rename, the
// listener watches the new file and compares it with the entries it knows.
// Where the directory cannot be watched (a denial), the listener watches the
// file alone, after one WARN line: it still sees every change of the list
// and follows a rename over it, but not a list deleted and written again.
// When the first read finds a file that cannot be read or parsed as a list
// (missing while it is replaced, caught half written), the listener still
// watches and takes its first good read as the entries it compares against;
// a well-formed list without the package is a device without it: no listener
// (or, found by that waiting listener, the end of its thread).
// The callback must not destroy the listener (the destructor joins the
// thread it runs on); it may end the process. The destructor may be called
// from any thread but the listener's. TrySlurpInfo is stateless and may be
// called from any thread. Everything logs under the tag "apex_update_listener".
#pragma once

#include <android-base/unique_fd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

struct inotify_event;

namespace android::apex {

class ApexUpdateListener {
 public:
  // One "apex-info" entry of the watched package.
  struct Info {
    std::string module_name;
    std::string module_path;
    std::string preinstalled_module_path;
    int64_t version_code = 0;
    std::string version_name;
    bool is_factory = false;
    bool is_active = false;

    // Flags first, then version, paths and name last; equivalence means all
    // seven fields are equal.
    bool operator<(const Info& other) const;
  };
  using Infos = std::set<Info>;
  // Called with (previous set, new set); both are valid only during the call.
  using Callback = std::function<void(const Infos& previous, const Infos& now)>;

  // Only Make creates one, so listeners exist only as Make built them.
  class Sigil {
   private:
    explicit Sigil() = default;
    friend class ApexUpdateListener;
  };

  // Reads every "apex-info" entry of `package` from the info list `file`.
  // Returns a non-empty set, or no value after logging an ERROR line (file
  // missing or not well-formed, no "apex-info-list", no entry for `package`;
  // not a regular file, larger than 1 MiB, or a tag with more attributes
  // than any real list has). Never blocks on the file; linear in its size.
  static std::optional<Infos> TrySlurpInfo(const std::string& package, const std::string& file);

  // The descriptors a listener owns.
  struct Descriptors {
    android::base::unique_fd inotify_fd;
    int file_watch = -1;               // the file, within inotify_fd
    int directory_watch = -1;          // its directory, for the file's return; -1 if denied
    android::base::unique_fd wake_fd;  // eventfd that wakes the thread
  };

  // Sets up the watches on `file` (which must exist) and, where it may be
  // watched, its directory, reads the initial set and starts the thread. With
  // `notify_initial`, calls `callback` with ({}, initial set) before
  // returning, on the caller's thread; if the file could not be read or parsed
  // as a list (logged), that call comes from the listener's thread with its
  // first good read. Returns null after logging an ERROR line when inotify or
  // the file's watch cannot be set up, `callback` is empty, or the file is a
  // well-formed list without an entry for `package`.
  static std::unique_ptr<ApexUpdateListener> Make(const std::string& package, Callback callback,
                                                  bool notify_initial, const std::string& file);

  // Takes ownership of the descriptors and starts the thread (last). An empty
  // `infos` means that no read has succeeded yet.
  ApexUpdateListener(Sigil, const std::string& package, const std::string& file,
                     const Callback& callback, bool notify_initial, Descriptors descriptors,
                     const Infos& infos);
  // Stops and joins the thread, then closes the descriptors.
  ~ApexUpdateListener();

  ApexUpdateListener(const ApexUpdateListener&) = delete;
  ApexUpdateListener& operator=(const ApexUpdateListener&) = delete;

 private:
  // A read of the list; `lacks_package` tells a well-formed list without the
  // package's entries from a file that could not be read or parsed as a list.
  struct Slurp {
    std::optional<Infos> infos;
    bool lacks_package = false;
  };
  static Slurp SlurpInfo(const std::string& package, const std::string& file);

  void ThreadFunction();
  // Waits until the inotify descriptor is readable or the destructor wakes the
  // thread; false when the thread should end.
  bool WaitForEvents();
  void HandleEvent(const inotify_event& event, std::string_view name);
  bool FromDirectory(const inotify_event& event) const;
  bool CallsForNewWatch(const inotify_event& event) const;
  void WatchFile();
  void ReactTo(uint32_t mask);
  void ReReadAndCompare();

  // Written by the constructor only, before the thread starts.
  const std::string package_;
  const std::string file_;
  // file_'s last component, as the directory's events name it.
  const std::string name_;
  const Callback callback_;
  // Make's notify_initial, for a first read that Make could not notify.
  const bool notify_initial_;
  // Cleared by the destructor; the thread keeps going only while it is set.
  std::atomic<bool> watching_;
  android::base::unique_fd inotify_fd_;
  // The watch on the file now at file_, or -1 while there is none; renewed
  // when the file returns. Touched only by the thread once it runs.
  int file_watch_;
  // -1 where the directory could not be watched.
  const int directory_watch_;
  // eventfd written by the destructor to wake the thread.
  android::base::unique_fd wake_fd_;
  // Last accepted entries; empty until a read succeeds. Touched only by the
  // thread once it runs.
  Infos infos_;
  // Set by the thread when the first list it could read lacks the package:
  // it ends, as Make would have given no listener.
  bool gave_up_ = false;
  std::thread thread_;
};

}  // namespace android::apex
