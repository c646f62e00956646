// saver: a terminal screen saver that can lock the terminal with a password.
#include <cstdio>
#include <exception>

#include "saver/saver_main.h"

int main(int argc, char** argv) {
    try {
        return zk::run_saver(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "saver: %s\n", error.what());
        return 1;
    }
}
