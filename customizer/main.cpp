// ZKCUSTOM [kind]: the full-screen editor of one settings file beside the program.
#include <string_view>

#include "customizer/main_flow.h"
#include "terminal/program_info.h"

namespace {

constexpr std::string_view usage = R"(Usage: ZKCUSTOM [KIND]
Edit one settings file, group by group, on the full terminal screen.
Only the first letter of KIND counts, in either case: M edits ZK.MNU, P edits
ZK.PRF, any other letter or no KIND edits ZK.DEF.

The file is found beside the program, by the path it was started as (links are
not resolved), and named after it: /opt/zk/ZKCUSTOM edits /opt/zk/ZK.DEF, a copy
or link named ABCUSTOM edits AB.DEF.

Keys: Up/Down (or B/F) move, PageUp/PageDown (or P/N) page, Enter opens or
edits, D deletes, I inserts, R renames an item, Escape goes back; Escape in the
group menu ends the program. Ctrl-L draws the screen anew; Ctrl-C ends at once.
A typed line is edited with Left/Right, Home/End, Backspace, Delete, Ctrl-U,
Ctrl-K and Ctrl-W; Up puts the text being edited into the line.

Exit status: 0 all went well; 1 a file could not be read or written; 2 the
program's own path cannot be found or is too short to name its file.

  --help     show this help and exit
  --version  show the version and exit
)";

}  // namespace

int main(int argc, char** argv) {
    return zk::program_main(argc, argv, "ZKCUSTOM", usage,
                            [&] { return zk::run_customizer(argc, argv); });
}
