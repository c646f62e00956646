// What replacing a settings file costs at the least, for the benchmarks to set the programs
// against: read the input files whole, write a result of the given size to a temporary
// file beside the output, sync it, rename it over the output and sync the folder. No
// parsing, no checks beyond the system calls' results.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace zk::bench {

// False when a system call failed.
inline bool replace_floor(const std::vector<std::string>& inputs, const std::string& output,
                          std::size_t size) {
    std::vector<std::string> contents;
    for (const std::string& path : inputs) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0)
            return false;
        std::string& content = contents.emplace_back(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t used = 0;
        while (used < content.size()) {
            const ssize_t n = ::read(fd, content.data() + used, content.size() - used);
            if (n <= 0)
                break;
            used += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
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
    if (::fsync(fd) != 0 || ::close(fd) != 0)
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

}  // namespace zk::bench
