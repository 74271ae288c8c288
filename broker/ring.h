// Ring: a queue of values in one array that wraps around, taken from the front, added at the back
// and indexed from the front; what a session's window of unacknowledged messages and its queue
// behind it are kept in. Taking from the front moves nothing and frees nothing, so a queue that
// fills and drains all the time does no allocation once it has grown to its size (a deque
// allocates and frees a block every few entries, a vector moves everything behind the front).
// An empty ring holds no memory until its first value; release() gives the array back.
// Owned by the broker thread, like everything of the broker's.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace veltrane {

namespace mqtt {

template <class T>
class Ring {
 public:
  Ring() = default;
  Ring(Ring&& other) noexcept
      : slots_(std::move(other.slots_)),
        capacity_(std::exchange(other.capacity_, 0)),
        head_(std::exchange(other.head_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  Ring& operator=(Ring&& other) noexcept {
    slots_ = std::move(other.slots_);
    capacity_ = std::exchange(other.capacity_, 0);
    head_ = std::exchange(other.head_, 0);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

  // The value index places behind the front (index < size()).
  T& operator[](std::size_t index) { return slots_[(head_ + index) & (capacity_ - 1)]; }
  const T& operator[](std::size_t index) const { return slots_[(head_ + index) & (capacity_ - 1)]; }
  T& front() { return slots_[head_]; }
  T& back() { return (*this)[size_ - 1]; }

  void push_back(T value) {
    if (size_ == capacity_) grow();
    slots_[(head_ + size_) & (capacity_ - 1)] = std::move(value);
    ++size_;
  }
  // Takes the front value out; its slot is left empty (a default value).
  T take_front() {
    T value = std::exchange(slots_[head_], T());
    head_ = (head_ + 1) & (capacity_ - 1);
    --size_;
    return value;
  }
  void pop_front() { (void)take_front(); }

  // Empties the ring and frees its array.
  void release() {
    slots_.reset();
    capacity_ = head_ = size_ = 0;
  }

  template <class F>
  void for_each(F&& f) {
    for (std::size_t i = 0; i < size_; ++i) f((*this)[i]);
  }

 private:
  static constexpr std::size_t kFirstCapacity = 8;

  // Doubles the array (a power of two, so that an index wraps with a mask), the front first.
  void grow() {
    const std::size_t capacity = capacity_ ? capacity_ * 2 : kFirstCapacity;
    auto slots = std::make_unique<T[]>(capacity);
    for (std::size_t i = 0; i < size_; ++i) slots[i] = std::move((*this)[i]);
    slots_ = std::move(slots);
    capacity_ = capacity;
    head_ = 0;
  }

  std::unique_ptr<T[]> slots_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace mqtt

}  // namespace veltrane
