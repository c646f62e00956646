// The helper of tools/bench-setup.sh:
//   bench_run measure OUT PROGRAM ARGS...   runs the program with standard output into OUT and
//                                           prints its wall time in seconds and its peak
//                                           memory (getrusage) in KiB
//   bench_run floor OUTPUT SIZE INPUTS...   the least that a merge does: reads the inputs whole
//                                           into buffers, writes SIZE bytes over OUTPUT
//                                           (temporary file, fsync, rename, fsync of the folder)
//   bench_run floor-mmap OUTPUT SIZE INPUTS...   the same with the inputs mapped
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "testing/replace_floor.h"

namespace {

int measure(const char* out, char** command) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0)
            ::_exit(127);
        ::execvp(command[0], command);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid)
        return 1;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.4f %ld\n", took.count(), usage.ru_maxrss);
    // The programs' own status (ZKSETUP's 1 for a missing kind) is no failure here.
    return WIFEXITED(status) && WEXITSTATUS(status) != 127 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "measure" && argc > 3)
        return measure(argv[2], argv + 3);
    if ((mode == "floor" || mode == "floor-mmap") && argc > 4) {
        std::vector<std::string> inputs(argv + 4, argv + argc);
        const auto how =
            mode == "floor" ? zk::bench::FloorRead::into_buffer : zk::bench::FloorRead::mapped;
        return zk::bench::replace_floor(inputs, argv[2], std::strtoull(argv[3], nullptr, 10), how)
                   ? 0
                   : 1;
    }
    std::fputs(
        "usage: bench_run measure OUT PROGRAM ARGS... | floor|floor-mmap OUTPUT SIZE INPUTS...\n",
        stderr);
    return 2;
}
