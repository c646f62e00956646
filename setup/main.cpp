// ZKSETUP: merges the standard settings files of a release into the user's files.
#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "settings/naming.h"
#include "setup/setup.h"
#include "terminal/program_info.h"

namespace {

constexpr std::string_view usage = R"(Usage: ZKSETUP [--folder DIR] [--dry-run]
Merge the standard settings files of a release into the user's settings files:
ZK_DEF.STD into ZK.DEF, ZK_PRF.STD into ZK.PRF, ZK_MNU.STD into ZK.MNU.
Every group and item that the user's file lacks is added; nothing that it holds
is changed or removed. A missing user's file becomes a copy of the standard file.
A report of each file goes to standard output. Other words are ignored.

  --folder DIR   the folder of the settings and standard files (also ZK_FOLDER)
  -n, --dry-run  report what would be added, copied or updated; write nothing
  -h, --help     show this help and exit
  --version      show the version and exit

Without --folder or ZK_FOLDER the files are found beside the program, by the
path it was started as (links are not resolved). The names come from the
program's own name either way: /opt/zk/ZKSETUP works on /opt/zk/ZK.DEF and
/opt/zk/ZK_DEF.STD, a copy or link named ABSETUP on AB.DEF and AB_DEF.STD.

Example: see what a release would add to every user's files before it does:
  for d in /home/*/zk; do ZKSETUP --dry-run --folder "$d"; done

Exit status: 0 every file merged, copied or up to date; 1 a file could not be
read or written; 2 a wrong option, or a program name too short to name files.
A dry run ends with the status the real run would have had.
)";

}  // namespace

int main(int argc, char** argv) {
    const zk::ProgramOptions options =
        zk::read_program_options(argc, argv, {{"--dry-run", "-n", zk::OwnOption::Takes::nothing}});
    const zk::MergeMode mode =
        options.given.empty() ? zk::MergeMode::write : zk::MergeMode::dry_run;
    return zk::program_main({"ZKSETUP", usage}, options.info, options.usage_error, [&] {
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
                status = zk::run_setup(*program,
                                       zk::named_folder(options.folder, std::getenv("ZK_FOLDER")),
                                       report, mode);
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
