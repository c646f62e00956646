// saver: a terminal screen saver that can lock the terminal with a password.
#include <string_view>

#include "saver/command_line.h"
#include "saver/saver_main.h"
#include "terminal/program_info.h"

namespace {

constexpr std::string_view usage = R"(Usage: saver [-m] [-k PASSWORD | -k | --login]
Clear the terminal and let a star and its wanderers walk about until a key is
pressed.

  -m, -M         a mouse movement ends it too
  -k PASSWORD    lock: only PASSWORD and Enter end it (letters in either case,
                 the first 16 characters count); also -kPASSWORD, -K
  -k             (last) lock with a password asked for twice without echo
  --login        lock at once: only the login password of the user who runs
                 it ends it, checked through PAM (service "saver")
  -h, --help     show this help and exit
  --version      show the version and exit

The word after -k is always the password, even when it begins with "-"; other
words and options are ignored. A password on the command line can be read by
other users in the process list (ps) while the saver starts, and it stays in
the shell's history: prefer a lone final -k or --login. After a wrong password
the prompt takes no keys for a pause that doubles each time (1 s up to 30 s).
The owner can end a lock from another terminal with kill -TERM PID.

The saver draws on and reads from its controlling terminal (/dev/tty),
whatever its standard streams are; the terminal must be able to move its
cursor (not TERM=dumb).

Exit status: 0; 1 when there is no terminal or it cannot move its cursor, when
a lock cannot be had on it (other users can read it, it is another user's, a
tracer holds the saver, PAM cannot check the login password), when no password
was given to a lone -k, or when the animation could not run.
)";

}  // namespace

// Help and version are answered only when they are the sole argument: "saver --help extra" starts
// the saver.
int main(int argc, char** argv) {
    // run_saver gets the process's own argv, not a copy, because reading the command line there
    // also takes a password out of the process list.
    return zk::program_main({"saver", usage}, zk::saver_info_request(argc, argv), {},
                            [&] { return zk::run_saver(argc, argv); });
}
