// InputState: who reads a connection's socket, and what the pool's watch
// holds of it. One per Session, guarded by the session's mutex; every change
// of it is one of the functions below.
//
//   state      who reads the socket           what ends it                    input waits at most
//   ---------  -----------------------------  ------------------------------  --------------------
//   watched    a pool thread the watch wakes   the watch fires; a caller      a pool thread's
//              (the watch is armed for input)  takes the seat                 wake-up
//   reading    the seat's holder: a caller     the socket is empty, or the    nothing: it reads
//              waiting for its reply, or a     holder has a call to run or
//              pool thread                     its reply
//   staying    the serving thread, once its    its call ends and it reads on  Session::kStayRescue
//              call has run (the socket is     for kStaySpell, or goes back   (the rescue tick
//              out of the watch)               to the pool; the rescue tick   arms the watch)
//   parked     nobody: a client's caller read  the next call takes the seat;  Session::kStayRescue
//              its reply while calls come      the rescue tick arms the       (one tick)
//              back to back (out of the watch) watch
//   paused     nobody: one-way calls wait to   they run down, or the peer     until the peer reads;
//              run in numbers, or too much     takes the output; a hang-up    its hang-up is seen
//              output waits for the peer; the  closes the connection at once  at once
//              watch holds only a hang-up
//   ended      nobody: the peer ended its      the calls in flight are        - (nothing comes)
//              writes                          answered: the session closes
//
// "reading" may overlap "staying" or "parked": a caller takes the seat of
// parked input, and another reader the seat while a staying thread's call
// runs; the stay then ends when its call does. "paused" is computed from the
// session's queues; the rest is held here. The rescue tick
// (Process::WatchLongCalls) runs while any session stays on or is parked,
// whatever else the process does.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>

namespace vesk::binder {

class InputState {
 public:
  using Clock = std::chrono::steady_clock;
  // Who has the input while no thread holds the seat.
  enum class Holder { kWatch, kStay, kPark };
  static constexpr uint32_t kInputEvents = EPOLLIN | EPOLLRDHUP;

  // The read seat: at most one thread reads at a time.
  bool seat_taken() const { return seat_; }
  void TakeSeat() { seat_ = true; }
  void LeaveSeat() { seat_ = false; }

  Holder holder() const { return holder_; }
  bool staying() const { return holder_ == Holder::kStay; }
  bool parked() const { return holder_ == Holder::kPark; }

  // A serving thread keeps the input for its call: the stay's ticket.
  uint64_t Stay(Clock::time_point call_start) {
    holder_ = Holder::kStay;
    stay_call_start_ = call_start;
    return ++stay_ticket_;
  }
  // The stay's call has ended: true (the thread reads on) while `ticket` is
  // still the stay, neither rescued nor followed by another.
  bool StayGoesOn(uint64_t ticket) {
    if (holder_ != Holder::kStay || ticket != stay_ticket_) return false;
    stay_call_start_ = {};
    return true;
  }
  // A stay's call that has run kStayRescue or longer, at `now`.
  bool StayCallOverdue(Clock::time_point now, Clock::duration limit) const {
    return holder_ == Holder::kStay && stay_call_start_ != Clock::time_point{} &&
           now - stay_call_start_ >= limit;
  }
  void Park() { holder_ = Holder::kPark; }
  // Stay or park ends: the watch has the input again.
  void ToWatch() { holder_ = Holder::kWatch; }

  // A client's caller read its reply at `now`: whether it came less than
  // `pace` after the one before (calls back to back).
  bool BackToBack(Clock::time_point now, Clock::duration pace) {
    bool back_to_back = now - last_reply_ < pace;
    last_reply_ = now;
    return back_to_back;
  }

  // The rescue tick knows this session; it forgets it once neither a stay
  // nor parked input is left. True when the tick must be told.
  bool TellTimer() {
    if (timer_knows_) return false;
    timer_knows_ = true;
    return true;
  }
  void TimerForgets() { timer_knows_ = false; }

  // The peer ended its writes: nothing more is read.
  bool ended() const { return ended_; }
  void End() { ended_ = true; }
  // While reading is paused: the peer shut its writes (its end of input is
  // behind input not yet read); the watch then holds nothing more for input,
  // as a shut socket reports itself again and again.
  void PeerShutWrites() { shut_seen_ = true; }

  // The watch should hold the input now: kInputEvents, or while reading is
  // paused, PausedEvents.
  bool WatchHasInput() const { return !seat_ && holder_ == Holder::kWatch && !ended_; }
  // A hang-up alone, until the peer shut its writes.
  uint32_t PausedEvents() const { return shut_seen_ ? 0 : static_cast<uint32_t>(EPOLLRDHUP); }

  // The pool's watch of the socket, as this side last set it.
  uint32_t armed() const { return armed_; }
  bool in_watch() const { return in_watch_; }
  // Armed for `events`; true when the socket must be added to the watch
  // (it was out of it).
  bool Arm(uint32_t events) {
    armed_ = events;
    bool add = !in_watch_;
    in_watch_ = true;
    return add;
  }
  // The one-shot watch fired: unarmed until armed again.
  void Fired() { armed_ = 0; }
  void Unwatched() {
    armed_ = 0;
    in_watch_ = false;
  }

 private:
  bool seat_ = false;
  Holder holder_ = Holder::kWatch;
  uint64_t stay_ticket_ = 0;
  Clock::time_point stay_call_start_{};  // {} while the staying thread reads
  Clock::time_point last_reply_{};
  bool timer_knows_ = false;
  bool ended_ = false;
  bool shut_seen_ = false;
  uint32_t armed_ = 0;
  bool in_watch_ = false;
};

}  // namespace vesk::binder
