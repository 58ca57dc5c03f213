/*
 * Keeps one atomic total for the process beside each object's own share, so moving a share changes
 * the object that gives it back, not the total.
 */
#include "peer_memory.h"

#include <atomic>

namespace vesk::binder {
namespace {

std::atomic<size_t> g_in_use{0};

}  // namespace

PeerMemory& PeerMemory::operator=(PeerMemory&& other) noexcept {
  if (this != &other) {
    Reset();
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

bool PeerMemory::Grow(size_t bytes) {
  size_t in_use = g_in_use.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads in_use, so this test runs again on the newer total.
    if (bytes > kMaxPeerMemoryBytes - in_use) return false;
  } while (!g_in_use.compare_exchange_weak(in_use, in_use + bytes, std::memory_order_relaxed));
  bytes_ += bytes;
  return true;
}

void PeerMemory::Force(size_t bytes) {
  g_in_use.fetch_add(bytes, std::memory_order_relaxed);
  bytes_ += bytes;
}

void PeerMemory::Shrink(size_t bytes) {
  // Holding 100, a Shrink(150) gives back 100, leaving other objects' shares counted.
  if (bytes > bytes_) bytes = bytes_;
  bytes_ -= bytes;
  g_in_use.fetch_sub(bytes, std::memory_order_relaxed);
}

size_t PeerMemory::InUse() { return g_in_use.load(std::memory_order_relaxed); }

}  // namespace vesk::binder
