// A console drawing into memory, for the menus and screens where a pseudo-terminal adds
// nothing (PtyScreen stays for the terminal itself: its modes, signals, the built programs).
//
// The body runs on a thread of its own with the console options of the screen: keys come
// through a pipe (a terminal in raw mode passes them on as they are), and each flush goes
// through the output sink into the screen model, with "\n" as "\r\n" as the terminal's output
// processing gives it. As with PtyScreen, what a test sees changes only inside a wait.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "terminal/console.h"
#include "testing/screen_model.h"

namespace zk::harness {

class MemoryScreen : public ScreenModel {
  public:
    // Its return value is the status that exits_with checks; an exception escaping it is
    // reported in the failure message (status 125). The body must end once its input has.
    using Body = std::function<int(ConsoleOptions on_screen)>;

    explicit MemoryScreen(Body body, int columns = 80, int rows = 25);
    // Ends the input and waits for the body; a body that does not end aborts the test.
    ~MemoryScreen();

    // Keys for the console's input.
    void send(std::string_view bytes);
    // The console reads the end of its input.
    void end_input();

    testing::AssertionResult wait_until(const std::function<bool(const MemoryScreen&)>& pred,
                                        std::chrono::milliseconds timeout = default_timeout,
                                        std::string_view what = "condition");
    testing::AssertionResult wait_for_text(int row, std::string_view text,
                                           std::chrono::milliseconds timeout = default_timeout);
    testing::AssertionResult wait_for_text(std::string_view text,
                                           std::chrono::milliseconds timeout = default_timeout);
    testing::AssertionResult wait_for_output(std::string_view bytes,
                                             std::chrono::milliseconds timeout = default_timeout);
    // The body has returned and all it wrote is on the screen.
    testing::AssertionResult wait_for_exit(std::chrono::milliseconds timeout = default_timeout);
    testing::AssertionResult exits_with(int code,
                                        std::chrono::milliseconds timeout = default_timeout);

    // Rows with their numbers, the cursor, the modes and the body: for failure messages.
    std::string dump() const;

  private:
    struct Shared;
    // Feeds what the console wrote since the last look; false when nothing came.
    bool take_output();
    std::optional<int> status() const;

    std::unique_ptr<Shared> shared_;
};

}  // namespace zk::harness
