// Flat tables with open addressing, for both programs' work on large files: the group names
// met so far, and (in ZKSETUP) the items of a large group. A slot keeps an entry's hash beside
// the number its owner gave the entry, so that an entry not yet met costs a look at the table
// and none at the entries themselves; the owner keeps the entries and tells whether a
// number's entry is the one looked for. Sized from the expected count, at most 4/5 full,
// doubled when that is passed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace zk {

// A hash of bytes, eight at a time; seed chains the hash of one text into the next.
inline std::uint32_t hash_bytes(std::string_view bytes, std::uint64_t seed = 0) {
    constexpr std::uint64_t k1 = 0x9e3779b97f4a7c15ull;
    constexpr std::uint64_t k2 = 0xbf58476d1ce4e5b9ull;
    std::uint64_t h = (seed ^ k1) + bytes.size() * k2;
    const char* p = bytes.data();
    std::size_t n = bytes.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        h = (h ^ word) * k2;
        h ^= h >> 31;
    }
    std::uint64_t word = 0;
    std::memcpy(&word, p, n);
    h = (h ^ word) * k1;
    h ^= h >> 29;
    h *= k2;
    return static_cast<std::uint32_t>(h >> 32);
}

template <class Number = std::uint32_t>
class FlatIndex {
  public:
    explicit FlatIndex(std::size_t expected) : slots_(slots_for(expected)) {}

    // The number (1 and up) whose entry matches(number) says is the one, or 0.
    template <class Matches>
    Number find(std::uint32_t hash, Matches&& matches) const {
        for (std::size_t i = home(hash, slots_.size()); slots_[i].number != 0;) {
            if (slots_[i].hash == hash && matches(slots_[i].number))
                return slots_[i].number;
            if (++i == slots_.size())
                i = 0;
        }
        return 0;
    }

    // An entry that is not in the index yet, under its number (1 and up).
    void insert(Number number, std::uint32_t hash) {
        if ((count_ + 1) * 5 > slots_.size() * 4)
            grow();
        place(slots_, Slot{hash, number});
        ++count_;
    }

    // Reads the slot of a hash ahead of its lookup, so that the memory waits of many
    // lookups overlap instead of coming one after the other.
    Number touch(std::uint32_t hash) const { return slots_[home(hash, slots_.size())].number; }

  private:
    struct Slot {
        std::uint32_t hash = 0;
        Number number = 0;  // 0 for a free slot
    };

    static std::size_t slots_for(std::size_t expected) {
        return std::max<std::size_t>(16, expected + expected / 4 + 1);
    }
    // The hash's first slot, from its high bits: any table size will do.
    static std::size_t home(std::uint32_t hash, std::size_t size) {
        return static_cast<std::size_t>((std::uint64_t{hash} * size) >> 32);
    }

    static void place(std::vector<Slot>& slots, Slot slot) {
        std::size_t i = home(slot.hash, slots.size());
        while (slots[i].number != 0) {
            if (++i == slots.size())
                i = 0;
        }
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

// The group names met so far: the owner keeps the names, name_of(number) gives one back.
class NameIndex {
  public:
    explicit NameIndex(std::size_t expected) : index_(expected) {}

    static std::uint32_t hash(std::string_view name) { return hash_bytes(name); }

    // The number of the name (1 and up), or 0 when it is not in the index.
    template <class NameOf>
    std::uint32_t find(std::string_view name, std::uint32_t hash, NameOf&& name_of) const {
        return index_.find(hash, [&](std::uint32_t number) { return name_of(number) == name; });
    }

    // A name that is not in the index yet, under its number (1 and up).
    void insert(std::uint32_t number, std::uint32_t hash) { index_.insert(number, hash); }

    std::uint32_t touch(std::uint32_t hash) const { return index_.touch(hash); }

  private:
    FlatIndex<std::uint32_t> index_;
};

}  // namespace zk
