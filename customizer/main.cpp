// ZKCUSTOM [--folder DIR] [KIND]: the full-screen editor of one settings file, and its
// requests for scripts.
#include <string_view>

#include "customizer/main_flow.h"
#include "customizer/scripted.h"
#include "terminal/program_info.h"

namespace {

constexpr std::string_view usage = R"(Usage: ZKCUSTOM [--folder DIR] [KIND]
       ZKCUSTOM [--folder DIR] [KIND] --get GROUP.KEY | --list [GROUP]
       ZKCUSTOM [--folder DIR] [KIND] --set GROUP.KEY=VALUE... --unset GROUP.KEY...
Edit one settings file, group by group, on the full terminal screen; or, with
--get, --list, --set or --unset, read or change single items from a script.
Only the first letter of KIND counts, in either case: M edits ZK.MNU, P edits
ZK.PRF, any other letter or no KIND edits ZK.DEF.

  --folder DIR         the folder of the settings file (also ZK_FOLDER)
  --get GROUP.KEY      print each value of the key in the group, one a line
  --list [GROUP]       print the group names, or the group's lines as KEY=VALUE
  --set GROUP.KEY=VAL  change the key's first line, or add it behind the group
                       (or the group at the end); a key that starts with "."
                       is added unless the same key and value are there
  --unset GROUP.KEY    remove every line of the key in the group
  -h, --help           show this help and exit
  --version            show the version and exit

Several --set and --unset are applied together, in order, in one save: when
one of them cannot be made, none is written, and changes that leave the file as
it was write nothing; every other byte of the file stays as it was. Names and
values are taken and printed in the locale's character set (as bytes under the
C locale); a control character in them is refused. A GROUP that starts with "-"
is given behind "=" or behind "--": --set=-x.y=1, --list -- -x. These never
touch the terminal.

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

Example: one colour for every user's folder:
  for d in /home/*/zk; do ZKCUSTOM P --folder "$d" --set Hi.Color=CYAN; done

Exit status: 0 all went well; 1 a file could not be read or written, a group
or key is missing, a name cannot be stored, or there is no terminal to draw
on; 2 a wrong option, or a program path that cannot be found or is too short
to name its file.
)";

}  // namespace

int main(int argc, char** argv) {
    zk::ProgramOptions options = zk::read_program_options(argc, argv, zk::script_options());
    if (options.usage_error.empty())
        (void)zk::script_request_of(options.given, options.usage_error);
    return zk::program_main({"ZKCUSTOM", usage}, options.info, options.usage_error,
                            [&] { return zk::run_customizer(argv[0], options); });
}
