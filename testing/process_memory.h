// Test support: another process's memory searched for a secret, as an attacker who may read
// it would (through /proc/PID/mem), and what of it is locked in memory.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace zk::harness {

// Where `secret` lies in the readable memory of process `pid`, read through `mem_fd` (its
// /proc/PID/mem, open): whole, or its bytes a fixed stride of up to 64 bytes apart (the keys
// of an array of records). Empty when it is nowhere; otherwise where and how. Mappings of
// more than 1 GiB (a sanitizer's shadow) are not read.
std::string find_in_memory(pid_t pid, int mem_fd, std::string_view secret);
// The same with the process's /proc/PID/maps open as maps_fd (read again from its start),
// for a watcher that opened both while it still could.
std::string find_in_memory_of(int maps_fd, int mem_fd, std::string_view secret);

// Every place where `secret` lies in the memory of `pid` (as find_in_memory finds it), each
// with whether its mapping is locked in memory (mlock: "lo" among its flags in
// /proc/PID/smaps, which needs the same right to read as its memory).
struct SecretPlace {
    std::string where;
    bool locked = false;
};
std::vector<SecretPlace> secret_places(pid_t pid, int mem_fd, std::string_view secret);

// The memory that `pid` has locked (VmLck of /proc/PID/status, which anyone may read), in
// KiB; -1 when there is no such process.
long locked_kib(pid_t pid);

// The child process of `parent` (the first one /proc names); -1 when it has none.
pid_t child_of(pid_t parent);

}  // namespace zk::harness
