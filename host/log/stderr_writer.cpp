#include "stderr_writer.h"

#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <new>

namespace vesk::host {
namespace {

constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

StderrWriter* g_writer = nullptr;
// A forked child abandons the condition variable it inherited: it counts
// the parent's waiters, so it is never destroyed, and it stays reachable here
// so that a leak check at the child's exit does not report it. The child's
// own is made in static storage, which a child of the child makes anew.
std::condition_variable* g_parents_progress = nullptr;
alignas(std::condition_variable) unsigned char g_child_progress[sizeof(std::condition_variable)];

}  // namespace

StderrWriter& StderrWriter::Get(DroppedLine dropped_line) {
  static StderrWriter* writer = [&] {
    g_writer = new StderrWriter(dropped_line);
    RegisterForkHandlers();
    return g_writer;
  }();
  return *writer;
}

StderrWriter::StderrWriter(DroppedLine dropped_line)
    : dropped_line_(dropped_line),
      progress_(new std::condition_variable),
      buffer_(new char[kCapacity]) {
  // At once rather than at the first record: a process's descriptors are then
  // the same from its start on (tests count them to find leaks).
  output_.Refresh();
}

// The mutex is held across fork, so the child's buffer is in one piece. In the
// child no other thread exists: a turn its parent's thread held is free, and
// the waiting records are the parent's to write.
void StderrWriter::RegisterForkHandlers() {
  pthread_atfork([] { g_writer->mutex_.lock(); }, [] { g_writer->mutex_.unlock(); },
                 [] {
                   StderrWriter& writer = *g_writer;
                   writer.writing_ = false;
                   writer.written_ = writer.appended_;
                   writer.dropped_ = 0;
                   // The parent's waiters are not in the child; a condition
                   // variable that counts them would wait for them.
                   void* const storage = g_child_progress;
                   if (writer.progress_ != storage) g_parents_progress = writer.progress_;
                   writer.progress_ = new (storage) std::condition_variable;
                   writer.mutex_.unlock();
                 });
}

void StderrWriter::Write(std::string_view record, bool fatal) {
  std::unique_lock<std::mutex> lock(mutex_);
  // While stderr takes nothing, only a FATAL record waits for it; the others
  // get one try each, so that logging costs no time until stderr drains.
  const Clock::time_point deadline =
      Clock::now() + (fatal || !stuck_ ? Clock::duration(kStderrWait) : Clock::duration::zero());
  // The count of records dropped before this one goes first.
  const size_t needed = record.size() + (dropped_ > 0 ? kCountLineRoom : 0);
  if (Room() < needed && TakeTurn(lock, deadline, kNever)) {
    Drain(lock, deadline);
    GiveTurn();
  }
  if (!AppendDroppedLine(record.size()) || Room() < record.size()) {
    ++dropped_;
    return;
  }
  Append(record);
  if (TakeTurn(lock, deadline, appended_)) {
    Drain(lock, deadline);
    GiveTurn();
  }
}

bool StderrWriter::TakeTurn(std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
                            uint64_t until) {
  progress_->wait_until(lock, deadline, [&] { return !writing_ || written_ >= until; });
  if (writing_ || written_ >= until) return false;
  writing_ = true;
  return true;
}

void StderrWriter::GiveTurn() {
  writing_ = false;
  progress_->notify_all();
}

void StderrWriter::Drain(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
  lock.unlock();
  const bool writable = output_.Refresh();
  lock.lock();
  char chunk[kMaxRecord];
  while (writable) {
    if (written_ == appended_) {
      AppendDroppedLine(0);
      if (written_ == appended_) return;
    }
    const size_t size = CopyChunk(chunk);
    lock.unlock();
    const ssize_t written = output_.Write(chunk, size, deadline);
    lock.lock();
    if (written < 0) break;
    written_ += static_cast<uint64_t>(written);
    stuck_ = static_cast<size_t>(written) < size;
    progress_->notify_all();
    if (stuck_) return;
  }
  // Descriptor 2 is closed or broken: nothing could read these, nor a count.
  written_ = appended_;
  dropped_ = 0;
  progress_->notify_all();
}

void StderrWriter::Append(std::string_view bytes) {
  const size_t start = static_cast<size_t>(appended_ % kCapacity);
  const size_t first = std::min(bytes.size(), kCapacity - start);
  memcpy(buffer_.get() + start, bytes.data(), first);
  memcpy(buffer_.get(), bytes.data() + first, bytes.size() - first);
  appended_ += bytes.size();
}

size_t StderrWriter::CopyChunk(char* chunk) const {
  size_t size = std::min(kMaxRecord, static_cast<size_t>(appended_ - written_));
  const size_t start = static_cast<size_t>(written_ % kCapacity);
  const size_t first = std::min(size, kCapacity - start);
  memcpy(chunk, buffer_.get() + start, first);
  memcpy(chunk + first, buffer_.get(), size - first);
  // Whole lines: what follows the last line feed goes with the next chunk.
  // A front without one is the rest of a line a writer left unfinished.
  const char* last = static_cast<const char*>(memrchr(chunk, '\n', size));
  if (last != nullptr) size = static_cast<size_t>(last - chunk) + 1;
  return size;
}

bool StderrWriter::AppendDroppedLine(size_t then) {
  if (dropped_ == 0) return true;
  const std::string line = dropped_line_ != nullptr ? dropped_line_(dropped_) : std::string();
  if (Room() < line.size() + then) return false;
  Append(line);
  dropped_ = 0;
  return true;
}

}  // namespace vesk::host
