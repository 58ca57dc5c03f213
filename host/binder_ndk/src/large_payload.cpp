// ArrivingArray: the thread's large array in the making.
#include "large_payload.h"

namespace vesk::binder {
namespace {

thread_local ArrivingArray* current_arriving = nullptr;

}  // namespace

ArrivingArray::ArrivingArray(LargePayloadSource* source)
    : source_(source), outer_(current_arriving) {
  current_arriving = this;
}

ArrivingArray::~ArrivingArray() { current_arriving = outer_; }

ArrivingArray* ArrivingArray::Current() { return current_arriving; }

void ArrivingArray::Grown(uint8_t* data, size_t ready) {
  if (destination_ == nullptr) destination_ = data;
  // Another allocation than the first one grown is not this array's.
  if (data == destination_) source_->TakeArrived(data, ready);
}

}  // namespace vesk::binder
