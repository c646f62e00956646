#include "testing/process_memory.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace zk::harness {

namespace {

constexpr std::size_t largest_mapping = std::size_t{1} << 30;
constexpr std::size_t longest_stride = 64;

// The bytes of [start, end) that can be read, page by page where a whole read fails; what
// cannot be read stays zero.
std::string read_range(int mem_fd, std::uintptr_t start, std::uintptr_t end) {
    std::string bytes(end - start, '\0');
    const auto whole = ::pread(mem_fd, bytes.data(), bytes.size(), static_cast<off_t>(start));
    if (whole == static_cast<ssize_t>(bytes.size()))
        return bytes;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (std::uintptr_t at = start; at < end; at += page) {
        // A page that cannot be read stays zero.
        [[maybe_unused]] const ssize_t got =
            ::pread(mem_fd, bytes.data() + (at - start), page, static_cast<off_t>(at));
    }
    return bytes;
}

// The stride (1 for the whole secret) at which the secret starts at `at`, or 0.
std::size_t stride_at(std::string_view bytes, std::size_t at, std::string_view secret) {
    for (std::size_t stride = 1; stride <= longest_stride; ++stride) {
        // The secret's last byte must still lie inside the copy: 4 bytes at stride 8 need at + 24
        // below its size. Larger strides only reach further, so the loop can end here.
        if (at + (secret.size() - 1) * stride >= bytes.size())
            break;
        std::size_t i = 1;
        while (i < secret.size() && bytes[at + i * stride] == secret[i])
            ++i;
        if (i == secret.size())
            return stride;
    }
    return 0;
}

}  // namespace

namespace {

struct Mapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::string name;
    bool locked = false;
};

// The readable mappings that `maps` lists, as /proc/PID/maps or smaps does (smaps marks a
// locked one with "lo" among its VmFlags).
std::vector<Mapping> readable_mappings(std::istream& maps) {
    std::vector<Mapping> mappings;
    std::string line;
    bool readable = false;
    while (std::getline(maps, line)) {
        if (line.starts_with("VmFlags:")) {
            if (readable)
                mappings.back().locked = (line + " ").find(" lo ") != std::string::npos;
            continue;
        }
        std::istringstream fields(line);
        std::string range;
        std::string permissions;
        std::string offset;
        std::string device;
        std::string inode;
        std::string name;
        fields >> range >> permissions >> offset >> device >> inode;
        std::getline(fields >> std::ws, name);
        Mapping mapping;
        if (std::sscanf(range.c_str(), "%lx-%lx", &mapping.start, &mapping.end) != 2 ||
            permissions.size() != 4)
            continue;  // a field of smaps
        readable = permissions[0] == 'r' && name != "[vvar]" && name != "[vvar_vclock]" &&
                   name != "[vsyscall]" && mapping.end - mapping.start <= largest_mapping;
        if (readable) {
            mapping.name = name.empty() ? "an anonymous mapping" : name;
            mappings.push_back(std::move(mapping));
        }
    }
    return mappings;
}

// Every place where the secret lies in the mappings, or (first_only) the first one.
std::vector<SecretPlace> places_in(const std::vector<Mapping>& mappings, int mem_fd,
                                   std::string_view secret, bool first_only) {
    std::vector<SecretPlace> places;
    for (const Mapping& mapping : mappings) {
        const std::string bytes = read_range(mem_fd, mapping.start, mapping.end);
        for (std::size_t at = bytes.find(secret[0]); at != std::string::npos;
             at = bytes.find(secret[0], at + 1)) {
            if (const std::size_t stride = stride_at(bytes, at, secret)) {
                char where[160];
                std::snprintf(where, sizeof where, "at %#lx (stride %zu) in %s",
                              static_cast<unsigned long>(mapping.start + at), stride,
                              mapping.name.c_str());
                places.push_back({where, mapping.locked});
                if (first_only)
                    return places;
            }
        }
    }
    return places;
}

std::string first_place(std::istream& maps, int mem_fd, std::string_view secret) {
    const std::vector<SecretPlace> places =
        places_in(readable_mappings(maps), mem_fd, secret, true);
    return places.empty() ? "" : places.front().where;
}

}  // namespace

std::string find_in_memory(pid_t pid, int mem_fd, std::string_view secret) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    return first_place(maps, mem_fd, secret);
}

std::string find_in_memory_of(int maps_fd, int mem_fd, std::string_view secret) {
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    for (off_t at = 0; (n = ::pread(maps_fd, buffer, sizeof buffer, at)) > 0; at += n)
        text.append(buffer, static_cast<std::size_t>(n));
    std::istringstream maps(text);
    return first_place(maps, mem_fd, secret);
}

std::vector<SecretPlace> secret_places(pid_t pid, int mem_fd, std::string_view secret) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    return places_in(readable_mappings(smaps), mem_fd, secret, false);
}

long locked_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmLck:"))
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

pid_t child_of(pid_t parent) {
    const std::string task = "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent);
    std::ifstream children(task + "/children");
    long child = -1;
    if (children.is_open()) {
        children >> child;
        return static_cast<pid_t>(child);
    }
    // A kernel without that list: the process whose parent it is.
    DIR* proc = ::opendir("/proc");
    while (proc != nullptr && child < 0) {
        const dirent* entry = ::readdir(proc);
        if (entry == nullptr)
            break;
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const std::size_t close = text.rfind(')');
        char state = 0;
        int ppid = 0;
        if (close != std::string::npos &&
            std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
            child = std::atol(entry->d_name);
    }
    if (proc != nullptr)
        ::closedir(proc);
    return static_cast<pid_t>(child);
}

}  // namespace zk::harness
