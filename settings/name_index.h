// Group names met so far, for both programs' readers of large files: a flat table with open
// addressing, sized from the expected count and doubled when half full. Each slot keeps the
// name's hash beside the number its owner gave the name, so that a name not yet met costs
// one look at the table and none at the names. The owner keeps the names; name_of(number)
// gives one back.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace zk {

class NameIndex {
  public:
    explicit NameIndex(std::size_t expected)
        : slots_(std::bit_ceil(std::max<std::size_t>(expected * 2, 16))) {}

    static std::uint32_t hash(std::string_view name) {
        return static_cast<std::uint32_t>(std::hash<std::string_view>{}(name));
    }

    // The number of the name (1 and up), or 0 when it is not in the index.
    template <class NameOf>
    std::uint32_t find(std::string_view name, std::uint32_t hash, NameOf&& name_of) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask; slots_[i].number != 0; i = (i + 1) & mask) {
            if (slots_[i].hash == hash && name_of(slots_[i].number) == name)
                return slots_[i].number;
        }
        return 0;
    }

    // A name that is not in the index yet, under its number (1 and up).
    void insert(std::uint32_t number, std::uint32_t hash) {
        if ((count_ + 1) * 2 > slots_.size())
            grow();
        place(slots_, Slot{hash, number});
        ++count_;
    }

    // Reads the slot of a hash ahead of its lookup, so that the memory waits of many
    // lookups overlap instead of coming one after the other.
    std::uint32_t touch(std::uint32_t hash) const {
        return slots_[hash & (slots_.size() - 1)].number;
    }

  private:
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t number = 0;  // 0 for a free slot
    };

    static void place(std::vector<Slot>& slots, Slot slot) {
        const std::size_t mask = slots.size() - 1;
        std::size_t i = slot.hash & mask;
        while (slots[i].number != 0)
            i = (i + 1) & mask;
        slots[i] = slot;
    }

    void grow() {
        std::vector<Slot> larger(slots_.size() * 2);
        for (const Slot& slot : slots_) {
            if (slot.number != 0)
                place(larger, slot);
        }
        slots_.swap(larger);
    }

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

}  // namespace zk
