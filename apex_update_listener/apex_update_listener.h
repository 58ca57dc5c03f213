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
// waits for inotify events on the file, re-reads the package's entries after
// each relevant one, and calls the callback with (previous, new) when they
// differ. The callback must not destroy the listener (the destructor joins the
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
#include <thread>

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
  // missing or not well-formed, no "apex-info-list", no entry for `package`).
  static std::optional<Infos> TrySlurpInfo(const std::string& package, const std::string& file);

  // Sets up the watch on `file`, reads the initial set and starts the thread.
  // With `notify_initial`, calls `callback` with ({}, initial set) before
  // returning, on the caller's thread. Returns null after logging an ERROR line
  // when inotify cannot be set up, `callback` is empty or the initial read fails.
  static std::unique_ptr<ApexUpdateListener> Make(const std::string& package, Callback callback,
                                                  bool notify_initial, const std::string& file);

  // Takes ownership of the descriptors and starts the thread (last).
  ApexUpdateListener(Sigil, const std::string& package, const std::string& file,
                     const Callback& callback, android::base::unique_fd inotify_fd,
                     int watch_descriptor, android::base::unique_fd wake_fd, const Infos& infos);
  // Stops and joins the thread, then closes the descriptors.
  ~ApexUpdateListener();

  ApexUpdateListener(const ApexUpdateListener&) = delete;
  ApexUpdateListener& operator=(const ApexUpdateListener&) = delete;

 private:
  void ThreadFunction();
  // Waits until the inotify descriptor is readable or the destructor wakes the
  // thread; false when the thread should end.
  bool WaitForEvents();
  void HandleEvent(uint32_t mask);
  void ReReadAndCompare();

  // Written by the constructor only, before the thread starts.
  const std::string package_;
  const std::string file_;
  const Callback callback_;
  // Cleared by the destructor; the thread keeps going only while it is set.
  std::atomic<bool> watching_;
  android::base::unique_fd inotify_fd_;
  // Removed by the destructor when not negative.
  const int watch_descriptor_;
  // eventfd written by the destructor to wake the thread.
  android::base::unique_fd wake_fd_;
  // Last accepted entries, never empty; touched only by the thread once it runs.
  Infos infos_;
  std::thread thread_;
};

}  // namespace android::apex
