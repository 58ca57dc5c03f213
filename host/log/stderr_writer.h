// The process's one writer of log records to stderr. Like the platform's
// writer to logd it never blocks its caller: a caller waits for stderr at
// most kStderrWait, and once stderr has let that pass without taking
// everything, later callers only try without waiting until it takes records
// again. A FATAL record always gets the whole wait, so that it is out (if
// stderr takes it at all) before the abort that follows it.
//
//   StderrWriter::Get().Write("01-03 02:15:33.891  4242  4250 I tag: text\n", false);
//
// Records wait in a bounded buffer; one that does not fit is dropped and
// counted, and once the buffer has room again a line made by `DroppedLine`
// says how many, where they went missing.
//
// Why a buffer and a turn rather than each caller writing its own record:
// a terminal or a stream socket can take part of a record and then nothing,
// and the rest must follow before any other record does. So one thread at a
// time writes (it holds the turn); it writes every record waiting, its own
// and those handed over meanwhile, and continues a line where the last
// writer stopped. The mutex guards only the buffer and is never held while
// writing or waiting for stderr; a caller waits for the turn or for its
// record only within its own deadline. No thread of the logger's own: a
// forked child logs as its parent does, and nothing needs joining at exit.
//
// Thread-safe and fork-safe (the child starts with an empty buffer and no
// turn held). Never destroyed: threads may log while the process exits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "stderr_output.h"

namespace vesk::host {

inline constexpr std::chrono::milliseconds kStderrWait{100};

class StderrWriter {
 public:
  // The count line for `dropped` records, or empty when it is not shown.
  using DroppedLine = std::string (*)(uint64_t dropped);

  // The first call sets `dropped_line`; later ones return the same writer.
  static StderrWriter& Get(DroppedLine dropped_line = nullptr);

  // Hands one record to stderr: whole lines, each ended by a line feed, at
  // most kMaxRecord bytes (a longer one may be split by another process).
  // Returns once it is out, dropped, or left in the buffer for later.
  void Write(std::string_view record, bool fatal);

  // What one atomic write to a pipe takes (PIPE_BUF): a record that size or
  // shorter is never split by another process's write to the same pipe.
  static constexpr size_t kMaxRecord = 4096;

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kCapacity = 64 * 1024;
  static constexpr size_t kCountLineRoom = 256;  // more than the count line takes

  explicit StderrWriter(DroppedLine dropped_line);
  static void RegisterForkHandlers();

  // The turn: true when taken, false when another thread wrote up to `until`
  // meanwhile or the deadline passed first.
  bool TakeTurn(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, uint64_t until);
  void GiveTurn();
  // With the turn: writes what waits until the buffer is empty, the deadline
  // passes or stderr fails.
  void Drain(std::unique_lock<std::mutex>& lock, Clock::time_point deadline);

  size_t Room() const { return kCapacity - static_cast<size_t>(appended_ - written_); }
  void Append(std::string_view bytes);
  // Whole lines from the front of the buffer, at most kMaxRecord bytes.
  size_t CopyChunk(char* chunk) const;
  // Appends the count line when records were dropped and it fits with `then`
  // more bytes; false when a count is still to be said.
  bool AppendDroppedLine(size_t then);

  const DroppedLine dropped_line_;
  StderrOutput output_;  // used by the turn's holder alone

  std::mutex mutex_;
  std::condition_variable* progress_;  // remade in a forked child
  // The buffer holds the bytes from written_ to appended_, both counted
  // from the start of the process.
  std::unique_ptr<char[]> buffer_;
  uint64_t written_ = 0;
  uint64_t appended_ = 0;
  uint64_t dropped_ = 0;
  bool writing_ = false;  // the turn is taken
  bool stuck_ = false;    // the last writer's deadline passed first
};

}  // namespace vesk::host
