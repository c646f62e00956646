// A full-screen program draws on its controlling terminal, whatever its standard streams are.
#pragma once

#include <optional>

#include "terminal/file_descriptor.h"

namespace zk {

// /dev/tty, opened for reading and writing.
class ControllingTerminal {
  public:
    ControllingTerminal();  // without one, fd() is -1 and error() the errno of the open

    int fd() const { return fd_.get(); }
    int error() const { return error_; }

  private:
    FileDescriptor fd_;
    int error_ = 0;
};

struct WindowSize {
    int columns = 0;
    int rows = 0;
};

// The window's size (TIOCGWINSZ); nullopt when fd is no terminal or does not know it.
std::optional<WindowSize> window_size(int fd);

}  // namespace zk
