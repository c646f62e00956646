// ZKCUSTOM [--folder DIR] [KIND]: the full-screen editor of one settings file.
#include <string_view>

#include "customizer/main_flow.h"
#include "terminal/program_info.h"

namespace {

constexpr std::string_view usage = R"(Usage: ZKCUSTOM [--folder DIR] [KIND]
Edit one settings file, group by group, on the full terminal screen.
Only the first letter of KIND counts, in either case: M edits ZK.MNU, P edits
ZK.PRF, any other letter or no KIND edits ZK.DEF.

  --folder DIR   the folder of the settings file (also ZK_FOLDER)
  -h, --help     show this help and exit
  --version      show the version and exit

Without --folder or ZK_FOLDER the file is found beside the program, by the path
it was started as (links are not resolved). Its name comes from the program's
own name either way: /opt/zk/ZKCUSTOM edits /opt/zk/ZK.DEF, a copy or link
named ABCUSTOM edits AB.DEF.

The screens are drawn on the controlling terminal (/dev/tty), which must be
able to move its cursor (not TERM=dumb) and have at least 80 columns and 24
rows. Keys: Up/Down (or B/F) move, PageUp/PageDown (or P/N) page, Enter opens
or edits, D deletes, I inserts, R renames an item, Escape goes back; Escape in
the group menu ends the program. Ctrl-L draws the screen anew; Ctrl-C ends at
once. A typed line is edited with Left/Right, Home/End, Backspace, Delete,
Ctrl-U, Ctrl-K and Ctrl-W; Up puts the text being edited into the line.

Exit status: 0 all went well; 1 a file could not be read or written, or there
is no terminal to draw on; 2 a wrong option, or a program path that cannot be
found or is too short to name its file.
)";

}  // namespace

int main(int argc, char** argv) {
    const zk::ProgramOptions options = zk::read_program_options(argc, argv);
    return zk::program_main({"ZKCUSTOM", usage}, options.info, options.usage_error,
                            [&] { return zk::run_customizer(argv[0], options); });
}
