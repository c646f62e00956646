/*
 * Opens the process's controlling terminal and asks a terminal for its window size in character
 * cells.
 */
#include "terminal/controlling_terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>

namespace zk {

ControllingTerminal::ControllingTerminal()
    : fd_(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)), error_(fd_.valid() ? 0 : errno) {}

std::optional<WindowSize> window_size(int fd) {
    winsize size{};
    // A size of 0 in either direction counts as unknown.
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0)
        return std::nullopt;
    return WindowSize{size.ws_col, size.ws_row};
}

}  // namespace zk
