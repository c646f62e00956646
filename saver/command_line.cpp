#include "saver/command_line.h"

#include <string.h>
#include <cstring>

#include "terminal/ascii.h"

namespace zk {

namespace {

bool is_mouse_option(const char* arg) {
    return equal_ignoring_ascii_case(arg + 1, "m");
}

bool is_key_option(const char* arg) {
    // Words that go on after the letter count too, so "-keep" is the password "eep".
    return ascii_upper(arg[1]) == 'K';
}

bool is_login_option(const char* arg) {
    return std::strcmp(arg, "--login") == 0;
}

// A "-k" whose password is the next argument.
bool takes_next_argument(const char* arg) {
    return arg[0] == '-' && is_key_option(arg) && arg[2] == '\0';
}

void overwrite(char* text) {
    explicit_bzero(text, std::strlen(text));
}

// What the words of the command line give, in order.
struct OptionVisitor {
    virtual void mouse() {}
    virtual void password(char* /*text*/) {}
    virtual void ask_password() {}
    virtual void login() {}

  protected:
    ~OptionVisitor() = default;
};

void visit_options(int argc, char** argv, OptionVisitor& visitor) {
    for (int i = 1; i < argc; ++i) {
        char* arg = argv[i];
        if (arg[0] != '-') {
            continue;
        }
        if (is_login_option(arg)) {
            visitor.login();
        }
        if (is_mouse_option(arg)) {
            visitor.mouse();
        }
        if (!is_key_option(arg)) {
            continue;
        }
        if (!takes_next_argument(arg)) {
            visitor.password(arg + 2);
        } else if (i + 1 < argc) {
            ++i;
            visitor.password(argv[i]);
        } else {
            visitor.ask_password();
        }
    }
}

}  // namespace

void take_password(SaverState& state, const char* text) {
    state.password.fill('\0');
    std::size_t length = strnlen(text, password_limit);
    std::memcpy(state.password.data(), text, length);
    // An empty text clears the password but leaves an earlier lock on, so "-kfirst" and then "-k"
    // with "" still lock.
    if (length > 0) {
        state.lock_enabled = true;
    }
}

void drop_password(SaverState& state) {
    explicit_bzero(state.password.data(), state.password.size());
    state.lock_enabled = false;
}

InfoRequest saver_info_request(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (takes_next_argument(argv[i])) {
            ++i;
        } else if (const InfoRequest info = info_option(argv[i]); info != InfoRequest::none) {
            return info;
        }
    }
    return InfoRequest::none;
}

CommandLine read_command_line(SaverState& state, int argc, char** argv) {
    struct Reader final : OptionVisitor {
        SaverState& state;
        CommandLine result;
        explicit Reader(SaverState& s) : state(s) {}
        void mouse() override { state.use_mouse = true; }
        void password(char* text) override {
            take_password(state, text);
            overwrite(text);
        }
        void ask_password() override { result.ask_password = true; }
        void login() override { result.login = true; }
    } reader(state);
    visit_options(argc, argv, reader);
    if (reader.result.login) {
        drop_password(state);
        state.lock_enabled = true;
        reader.result.ask_password = false;
    }
    return reader.result;
}

bool lock_requested(int argc, const char* const* argv) {
    struct Asker final : OptionVisitor {
        bool lock = false;
        void password(char* text) override { lock = lock || text[0] != '\0'; }
        void ask_password() override { lock = true; }
        void login() override { lock = true; }
    } asker;
    // Read only: the visitor changes nothing.
    visit_options(argc, const_cast<char**>(argv), asker);
    return asker.lock;
}

void hide_passwords(int argc, char** argv) {
    struct Hider final : OptionVisitor {
        void password(char* text) override { overwrite(text); }
    } hider;
    visit_options(argc, argv, hider);
}

}  // namespace zk
