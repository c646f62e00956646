// For the test of the clock shift: at each line read, the steady clock in whole seconds, as
// the programs read it; at the end of input it ends.
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main() {
    char line[256];
    while (::read(STDIN_FILENO, line, sizeof line) > 0) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        std::printf("[%lld]\n", static_cast<long long>(
                                    std::chrono::duration_cast<std::chrono::seconds>(now).count()));
        std::fflush(stdout);
    }
    return 0;
}
