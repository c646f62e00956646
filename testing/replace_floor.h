// What replacing a settings file costs at the least, for the benchmarks to set the programs
// against: read the input files whole, write a result of the given size to a temporary
// file beside the output, sync it, rename it over the output and sync the folder. No
// parsing, no checks beyond the system calls' results. The inputs are read into buffers
// that are never zero-filled first, or mapped (read-only, MADV_SEQUENTIAL) and written
// from the mapping.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zk::bench {

enum class FloorRead { into_buffer, mapped };

namespace floor_detail {

// Syncs and closes fd, the temporary file, renames it over output and syncs the folder.
inline bool sync_and_rename(int fd, const std::string& temporary, const std::string& output) {
    const bool written = ::fsync(fd) == 0;
    if (::close(fd) != 0 || !written)
        return false;
    if (std::rename(temporary.c_str(), output.c_str()) != 0)
        return false;
    const auto slash = output.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : output.substr(0, slash + 1);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    const bool synced = ::fsync(dir) == 0;
    ::close(dir);
    return synced;
}

// The output written, synced and renamed over `output`, its folder synced.
inline bool write_and_replace(const std::vector<std::string_view>& contents,
                              const std::string& output, std::size_t size) {
    const std::string temporary = output + ".floor";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // The result is made of the inputs' bytes, as a merge's is, in pieces of 256 KiB.
    constexpr std::size_t piece = std::size_t{1} << 18;
    std::size_t left = size;
    while (left > 0) {
        const std::size_t before = left;
        for (std::string_view from : contents) {
            while (left > 0 && !from.empty()) {
                const std::size_t n = std::min({piece, left, from.size()});
                if (::write(fd, from.data(), n) != static_cast<ssize_t>(n))
                    return false;
                from.remove_prefix(n);
                left -= n;
            }
        }
        if (left == before)  // empty inputs: nothing to make the result of
            return false;
    }
    return sync_and_rename(fd, temporary, output);
}

}  // namespace floor_detail

// False when a system call failed.
inline bool replace_floor(const std::vector<std::string>& inputs, const std::string& output,
                          std::size_t size, FloorRead how = FloorRead::into_buffer) {
    std::vector<std::unique_ptr<char[]>> buffers;
    std::vector<std::string_view> contents;
    struct Mapping {
        void* at = MAP_FAILED;
        std::size_t size = 0;
        ~Mapping() {
            if (at != MAP_FAILED)
                ::munmap(at, size);
        }
    };
    std::vector<Mapping> mappings(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const int fd = ::open(inputs[i].c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0)
            return false;
        const auto file_size = static_cast<std::size_t>(st.st_size);
        if (how == FloorRead::mapped && file_size > 0) {
            mappings[i].at = ::mmap(nullptr, file_size, PROT_READ, MAP_PRIVATE, fd, 0);
            ::close(fd);
            if (mappings[i].at == MAP_FAILED)
                return false;
            mappings[i].size = file_size;
            ::madvise(mappings[i].at, file_size, MADV_SEQUENTIAL);
            contents.emplace_back(static_cast<const char*>(mappings[i].at), file_size);
            continue;
        }
        auto& content = buffers.emplace_back(std::make_unique_for_overwrite<char[]>(file_size));
        std::size_t used = 0;
        while (used < file_size) {
            const ssize_t n = ::read(fd, content.get() + used, file_size - used);
            if (n <= 0)
                break;
            used += static_cast<std::size_t>(n);
        }
        ::close(fd);
        contents.emplace_back(content.get(), used);
    }
    return floor_detail::write_and_replace(contents, output, size);
}

// A streamed copy of input over output: read and written in pieces of 256 KiB, synced,
// renamed over it, the folder synced; what saving one group of a file costs at the least.
inline bool streamed_copy_floor(const std::string& input, const std::string& output) {
    const int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    const std::string temporary = output + ".floor";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        ::close(in);
        return false;
    }
    constexpr std::size_t piece = std::size_t{1} << 18;
    auto buffer = std::make_unique_for_overwrite<char[]>(piece);
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buffer.get(), piece);
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        if (::write(fd, buffer.get(), static_cast<std::size_t>(n)) != n) {
            ok = false;
            break;
        }
    }
    ::close(in);
    if (!ok) {
        ::close(fd);
        return false;
    }
    return floor_detail::sync_and_rename(fd, temporary, output);
}

}  // namespace zk::bench
