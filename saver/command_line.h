// The saver's command line: "-m" for the mouse, "-k PASSWORD" and "--login" for the lock.
#pragma once

#include "saver/saver_state.h"
#include "terminal/program_info.h"

namespace zk {

struct CommandLine {
    bool ask_password = false;  // a final "-k" with nothing behind it
    bool login = false;         // "--login": the lock ends on the login password (PAM)
};

// Reads the options into the state in argument order. Every password taken is overwritten
// in argv at once, so that other users see it in the process list for as short a time as
// possible. With "--login" the lock asks no password and takes none from "-k".
CommandLine read_command_line(SaverState& state, int argc, char** argv);

// Whether the command line asks for a lock (a password, a lone final "-k" or "--login"),
// read without copying any password.
bool lock_requested(int argc, const char* const* argv);

// Overwrites the passwords in argv, as read_command_line does, without taking them.
void hide_passwords(int argc, char** argv);

// "-h", "--help" or "--version" where the saver's rule meets it as an option of its own (the
// first one); the word behind a bare "-k" is a password whatever it looks like, so
// "saver -k --help" asks for nothing. Reads argv without changing it.
InfoRequest saver_info_request(int argc, const char* const* argv);

// Takes a password (cut to 16 characters) as a "-k" does.
void take_password(SaverState& state, const char* text);

// No lock after all: an empty answer to a lone final "-k" outweighs every password before it.
void drop_password(SaverState& state);

}  // namespace zk
