// ZKSETUP: merges the standard settings files beside the program into the user's files.
#include <csignal>
#include <exception>
#include <string>
#include <string_view>

#include "settings/naming.h"
#include "setup/setup.h"
#include "terminal/program_info.h"

namespace {

constexpr std::string_view usage = R"(Usage: ZKSETUP
Merge the standard settings files of a release into the user's settings files:
ZK_DEF.STD into ZK.DEF, ZK_PRF.STD into ZK.PRF, ZK_MNU.STD into ZK.MNU.
Every group and item that the user's file lacks is added; nothing that it holds
is changed or removed. A missing user's file becomes a copy of the standard file.
A report of each file goes to standard output. Other arguments are ignored.

The files are found beside the program, by the path it was started as (links are
not resolved), and named after it: /opt/zk/ZKSETUP works on /opt/zk/ZK.DEF and
/opt/zk/ZK_DEF.STD, a copy or link named ABSETUP on AB.DEF and AB_DEF.STD.

Exit status: 0 every file merged, copied or up to date; 1 a file could not be
read or written; 2 the program's name is too short to name its files.

  --help     show this help and exit
  --version  show the version and exit
)";

}  // namespace

int main(int argc, char** argv) {
    return zk::program_main(argc, argv, "ZKSETUP", usage, [&] {
        // A reader of the report that goes away must not stop the merges: the lost report is
        // a write error like any other, and the exit status says so.
        std::signal(SIGPIPE, SIG_IGN);
        // A file-size limit is a failed write like a full disk: the kind is reported, its
        // temporary file goes, and the next kind is still handled.
        std::signal(SIGXFSZ, SIG_IGN);
        zk::StdoutReport report;
        zk::ExitStatus status = zk::ExitStatus::failed;
        try {
            auto program = zk::own_program_path(argv[0]);
            if (!program) {
                report.complain("ZKSETUP: cannot find the program's own path\n");
                status = zk::ExitStatus::usage;
            } else {
                status = zk::run_setup(*program, report);
            }
        } catch (const std::exception& e) {
            // After the report so far, which a message of program_main's would overtake.
            report.complain(std::string("ZKSETUP: ") + e.what() + "\n");
            status = zk::ExitStatus::failed;
        }
        if (!report.finish() && status == zk::ExitStatus::ok)
            status = zk::ExitStatus::failed;
        return status;
    });
}
