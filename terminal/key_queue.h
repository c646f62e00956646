// The keys read and not yet handed on, in fixed storage of its own that can be locked and
// wiped: a std::deque moves keys about and frees blocks unwiped.
#pragma once

#include <cstddef>

#include "terminal/key_decoder.h"

namespace zk {

class KeyQueue {
  public:
    explicit KeyQueue(std::size_t capacity);
    ~KeyQueue();  // wipes
    KeyQueue(const KeyQueue&) = delete;
    KeyQueue& operator=(const KeyQueue&) = delete;

    // False when the queue is full: the key is not taken.
    bool push_back(InputEvent event);
    bool push_front(InputEvent event);
    InputEvent& front();  // only when not empty
    void pop_front();
    void clear();

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }

    // Empties the queue and zeroes all of its storage.
    void wipe();
    // Where its keys lie: one block, for mlock.
    const void* storage() const { return slots_; }
    std::size_t storage_bytes() const { return capacity_ * sizeof(InputEvent); }

  private:
    InputEvent* slot(std::size_t index) { return slots_ + (head_ + index) % capacity_; }

    std::size_t capacity_;
    InputEvent* slots_;  // raw storage; a key is alive in it only between push and pop
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace zk
