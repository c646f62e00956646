// ZKCUSTOM [kind]: the full-screen editor of one settings file beside the program.
#include <cstdio>
#include <exception>

#include "customizer/main_flow.h"

int main(int argc, char** argv) {
    try {
        return zk::run_customizer(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ZKCUSTOM: %s\n", error.what());
        return 1;
    }
}
