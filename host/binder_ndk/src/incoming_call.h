// The incoming call a thread is running, so that a call it makes back on
// the same connection is marked as nested in it.
#pragma once

#include <cstdint>

namespace vesk::binder {

class Session;

struct IncomingCall {
  const Session* session = nullptr;
  uint64_t call_id = 0;
};
inline thread_local IncomingCall t_incoming;

class IncomingCallScope {
 public:
  IncomingCallScope(const Session* session, uint64_t call_id) : saved_(t_incoming) {
    t_incoming = IncomingCall{session, call_id};
  }
  ~IncomingCallScope() { t_incoming = saved_; }
  IncomingCallScope(const IncomingCallScope&) = delete;
  IncomingCallScope& operator=(const IncomingCallScope&) = delete;

 private:
  IncomingCall saved_;
};

}  // namespace vesk::binder
