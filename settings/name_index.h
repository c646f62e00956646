// Flat tables with open addressing, for both programs' work on large files: the group names
// met so far, and (in ZKSETUP) the items of a large group. A slot keeps an entry's hash beside
// the number its owner gave the entry, so that an entry not yet met costs a look at the table
// and none at the entries themselves; the owner keeps the entries and tells whether a
// number's entry is the one looked for. Sized from the expected count, at most 4/5 full,
// doubled when that is passed.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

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

// Zeroed memory for a table's slots. A large one is mapped by itself and asks for huge
// pages, so that lookups all over it do not each wait for a page-table walk.
class TableMemory {
  public:
    explicit TableMemory(std::size_t bytes = 0) : size_(bytes) {
        if (bytes >= large) {
            void* at =
                ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (at != MAP_FAILED) {
                ::madvise(at, bytes, MADV_HUGEPAGE);
                data_ = at;
                mapped_ = true;
                return;
            }
        }
        data_ = bytes == 0 ? nullptr : ::operator new(bytes);
        if (data_ != nullptr)
            std::memset(data_, 0, bytes);
    }
    ~TableMemory() { release(); }
    TableMemory(TableMemory&& other) noexcept { *this = std::move(other); }
    TableMemory& operator=(TableMemory&& other) noexcept {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            mapped_ = std::exchange(other.mapped_, false);
        }
        return *this;
    }
    void* data() const { return data_; }

  private:
    static constexpr std::size_t large = std::size_t{4} << 20;

    void release() {
        if (mapped_)
            ::munmap(data_, size_);
        else
            ::operator delete(data_);
        data_ = nullptr;
    }

    void* data_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;
};

template <class Number = std::uint32_t>
class FlatIndex {
  public:
    explicit FlatIndex(std::size_t expected) : slots_(slots_for(expected)) {}
    FlatIndex(FlatIndex&&) noexcept = default;
    FlatIndex& operator=(FlatIndex&&) noexcept = default;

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
    void prefetch(std::uint32_t hash) const {
        __builtin_prefetch(&slots_[home(hash, slots_.size())]);
    }
    // The number in the hash's first slot when it holds that hash (the entry a lookup
    // most likely compares with), or 0.
    Number likely(std::uint32_t hash) const {
        const Slot& slot = slots_[home(hash, slots_.size())];
        return slot.hash == hash ? slot.number : 0;
    }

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

    // The slots, zeroed (a free slot is all zero).
    class Slots {
      public:
        explicit Slots(std::size_t count) : memory_(count * sizeof(Slot)), size_(count) {}
        Slot& operator[](std::size_t i) { return static_cast<Slot*>(memory_.data())[i]; }
        const Slot& operator[](std::size_t i) const {
            return static_cast<const Slot*>(memory_.data())[i];
        }
        std::size_t size() const { return size_; }

      private:
        TableMemory memory_;
        std::size_t size_;
    };

    static void place(Slots& slots, Slot slot) {
        std::size_t i = home(slot.hash, slots.size());
        while (slots[i].number != 0) {
            if (++i == slots.size())
                i = 0;
        }
        slots[i] = slot;
    }

    void grow() {
        Slots larger(slots_.size() * 2);
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (slots_[i].number != 0)
                place(larger, slots_[i]);
        }
        slots_ = std::move(larger);
    }

    Slots slots_;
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

    void prefetch(std::uint32_t hash) const { index_.prefetch(hash); }

  private:
    FlatIndex<std::uint32_t> index_;
};

}  // namespace zk
