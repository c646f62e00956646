// A program on a pseudo-terminal, its screen kept by libvterm, for terminal tests.
//
// PtyScreen starts a child (a function in a forked process, or a built program) on a pty of a
// given size and feeds everything the child writes into its screen model (screen_model.h).
// Tests send keys, wait for screen states and read the screen back cell by cell.
//
// There is no background thread: output is read while the test waits (the wait_* calls) or
// calls pump(). Reading the screen never blocks and never reads new output, so what a test
// sees changes only inside a wait or a pump. Because the test process stays single-threaded,
// fork() is safe and the function form may use the C++ library freely in the child.
//
// The function form runs the function in the forked child with the pty slave as stdin,
// stdout and stderr and as controlling terminal (new session). Its return value is the exit
// status; stdio and std::cout/cerr are flushed and the child ends with _exit(), never
// returning into gtest. An exception escaping the function prints its text to stderr and
// exits with 125. Never use gtest assertions inside the child: report through the screen or
// the exit status.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/screen_model.h"

namespace zk::harness {

struct Options {
    int columns = 80;
    int rows = 25;
    // Set in the child's environment; TERM is "xterm-256color" unless given here. Nothing
    // else is changed: set LANG/LC_ALL here when a test depends on the locale (the function
    // form must still call setlocale itself).
    std::vector<std::pair<std::string, std::string>> env{};
    // Removed from the child's environment.
    std::vector<std::string> unset_env{};
    // The child's working directory; empty keeps the test's.
    std::string working_directory{};
    // libvterm decodes the output as UTF-8 (otherwise bytes are single 8-bit characters).
    bool utf8 = true;
    // Replies of the terminal model (cursor position report, device attributes) are written
    // back to the child, as a real terminal does.
    bool answer_queries = true;
};

// A built program: path, arguments after argv[0], and argv[0] (the path when empty).
struct Program {
    std::string path;
    std::vector<std::string> args{};
    std::string argv0{};
};

struct ExitStatus {
    bool exited = false;  // ended through exit/_exit: code is valid
    int code = 0;
    bool signaled = false;  // killed by a signal: signal is valid
    int signal = 0;

    bool exited_with(int c) const { return exited && code == c; }
    bool killed_by(int s) const { return signaled && signal == s; }
    std::string describe() const;  // "exit 0", "signal 15 (Terminated)"
};

class PtyScreen : public ScreenModel {
  public:
    using ChildFunction = std::function<int()>;

    // Start fn in a forked child. Throws std::runtime_error when the pty cannot be had.
    explicit PtyScreen(ChildFunction fn, Options options = {});
    // Start a built program (execv); an exec failure shows on the screen and exits 127.
    explicit PtyScreen(Program program, Options options = {});
    // Kills the child's process group if still alive, reaps it, closes the pty.
    ~PtyScreen();

    PtyScreen(const PtyScreen&) = delete;
    PtyScreen& operator=(const PtyScreen&) = delete;

    pid_t pid() const;

    // --- input ---
    // Write bytes to the child's terminal (keys). Output is read meanwhile, so a child
    // that is busy writing cannot stall the send.
    void send(std::string_view bytes);
    // kill(pid, sig).
    void send_signal(int sig);
    // New size: the pty (the child gets SIGWINCH) and the screen model.
    void resize(int columns, int rows);
    // Close the master side: the child's terminal goes away (SIGHUP, then EIO/end of input).
    // The screen keeps what it showed; wait_for_exit still works.
    void hang_up();

    // --- reading output ---
    // Read whatever output is waiting now, without waiting; also notes a child that ended.
    void pump();
    // Keep reading output for this long (for benchmarks and CPU measurements; tests use the
    // wait_* calls).
    void drain_for(std::chrono::milliseconds duration);

    // Wait until pred(screen) holds, reading output as it arrives. False (with the screen
    // dumped into the message) on timeout, or as soon as the output has ended without it.
    testing::AssertionResult wait_until(const std::function<bool(const PtyScreen&)>& pred,
                                        std::chrono::milliseconds timeout = default_timeout,
                                        std::string_view what = "condition");
    // Row (1-based) contains text (UTF-8).
    testing::AssertionResult wait_for_text(int row, std::string_view text,
                                           std::chrono::milliseconds timeout = default_timeout);
    // Some row contains text.
    testing::AssertionResult wait_for_text(std::string_view text,
                                           std::chrono::milliseconds timeout = default_timeout);
    // The raw output (since the start) contains bytes.
    testing::AssertionResult wait_for_output(std::string_view bytes,
                                             std::chrono::milliseconds timeout = default_timeout);
    // The child has ended and its output has been read to the end. The status is then in
    // exit_status().
    testing::AssertionResult wait_for_exit(std::chrono::milliseconds timeout = default_timeout);
    // wait_for_exit, then the status is exit code / the signal.
    testing::AssertionResult exits_with(int code,
                                        std::chrono::milliseconds timeout = default_timeout);
    testing::AssertionResult killed_by(int sig,
                                       std::chrono::milliseconds timeout = default_timeout);
    // The status once the child has been reaped (by pump or a wait).
    std::optional<ExitStatus> exit_status() const;

    // The screen is as of the last pump or wait; output() holds every byte the child wrote.
    // Rows with their numbers, the cursor, the modes and the child: for failure messages.
    std::string dump() const;

    // --- terminal modes ---
    // The pty's modes as the child has set them (tcgetattr on the master).
    termios terminal_modes() const;
    // The path of the child's side of the pty (/dev/pts/N); empty once hung up.
    std::string terminal_path() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Equal input, output, control and local flags and control characters; the message lists
// the differences.
testing::AssertionResult same_modes(const termios& expected, const termios& actual);
// "iflag=... oflag=... cflag=... lflag=... ECHO ICANON ..." for messages.
std::string describe_modes(const termios& modes);

// The modes of a pty as a program that changes nothing leaves them: what a program under test
// must give back.
termios untouched_modes();

}  // namespace zk::harness
