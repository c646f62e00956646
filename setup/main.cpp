#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "settings/naming.h"
#include "setup/setup.h"

int main(int /*argc*/, char** argv) {
    // A reader of the report that goes away must not stop the merges: the lost report is
    // a write error like any other, and the exit status says so.
    std::signal(SIGPIPE, SIG_IGN);
    zk::StdoutReport report;
    int status = zk::exit_file_failed;
    try {
        auto program = zk::own_program_path(argv[0]);
        if (!program) {
            report.complain("ZKSETUP: cannot find the program's own path\n");
            status = zk::exit_usage;
        } else {
            status = zk::run_setup(*program, report);
        }
    } catch (const std::exception& e) {
        report.complain(std::string("ZKSETUP: ") + e.what() + "\n");
        status = zk::exit_file_failed;
    }
    if (!report.finish() && status == zk::exit_ok)
        status = zk::exit_file_failed;
    return status;
}
