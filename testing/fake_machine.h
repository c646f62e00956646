// A machine for the saver's unit tests: keys and mouse movements queued by the test, clocks
// that the test sets, and the screen output recorded piece by piece.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "saver/saver_state.h"

namespace zk {

class FakeMachine : public SaverMachine {
  public:
    void mouse_poll() override {
        ++polls;
        moved = !moves.empty() && moves.front();
        if (!moves.empty()) {
            moves.pop_front();
        }
    }
    bool mouse_moved() const override { return moved; }
    bool key_waiting() override { return !keys.empty(); }
    std::uint8_t read_key() override {
        auto c = static_cast<std::uint8_t>(keys.front());
        keys.erase(0, 1);
        return c;
    }
    void drop_keys() override {
        dropped += keys.size();
        keys.clear();
    }
    void beep() override { ++beeps; }
    void write_screen(std::string_view text) override { writes.emplace_back(text); }
    std::int32_t clock_seconds() override { return now; }
    std::chrono::milliseconds clock_milliseconds() override { return now_ms; }

    std::string keys;
    std::deque<bool> moves;  // one entry per poll: whether the mouse moved
    bool moved = false;
    int polls = 0;
    int beeps = 0;
    std::int32_t now = 100;  // clock_seconds
    std::chrono::milliseconds now_ms{100'000};
    std::size_t dropped = 0;  // key bytes dropped
    std::vector<std::string> writes;
};

}  // namespace zk
