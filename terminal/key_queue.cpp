/*
 * A ring over raw storage: the event at index i lies in slot (head_ + i) % capacity_, so pushing
 * or popping at either end moves no other event. Events are constructed on push and destroyed on
 * pop, and head_ and size_ alone tell which slots hold one.
 */
#include "terminal/key_queue.h"

#include <string.h>

#include <memory>
#include <utility>

namespace zk {

KeyQueue::KeyQueue(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity),
      slots_(std::allocator<InputEvent>().allocate(capacity_)) {
    explicit_bzero(slots_, storage_bytes());
}

KeyQueue::~KeyQueue() {
    wipe();
    std::allocator<InputEvent>().deallocate(slots_, capacity_);
}

bool KeyQueue::push_back(InputEvent event) {
    if (size_ == capacity_)
        return false;
    std::construct_at(slot(size_), std::move(event));
    ++size_;
    return true;
}

bool KeyQueue::push_front(InputEvent event) {
    if (size_ == capacity_)
        return false;
    // Adding capacity_ first keeps the unsigned sum from wrapping: with capacity 4, head_ 0
    // becomes 3.
    head_ = (head_ + capacity_ - 1) % capacity_;
    std::construct_at(slot(0), std::move(event));
    ++size_;
    return true;
}

InputEvent& KeyQueue::front() {
    return *slot(0);
}

void KeyQueue::pop_front() {
    InputEvent* first = slot(0);
    std::destroy_at(first);
    explicit_bzero(static_cast<void*>(first), sizeof(InputEvent));
    head_ = (head_ + 1) % capacity_;
    --size_;
}

void KeyQueue::clear() {
    while (size_ > 0)
        pop_front();
    head_ = 0;
}

void KeyQueue::wipe() {
    clear();
    explicit_bzero(static_cast<void*>(slots_), storage_bytes());
}

}  // namespace zk
