// The bytes of a redraw (Ctrl-L) of the value screen: the whole screen, written in one
// flush, for a short value and for one of 440 bytes that takes every spare row.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "customizer/screen.h"
#include "customizer/text_screens.h"
#include "settings/list_file.h"
#include "terminal/console.h"
#include "terminal/encoding.h"

namespace {

// Runs edit_value on `value` with the console on two pipes and the keys typed ahead; the
// bytes it wrote.
std::size_t screen_bytes(const std::string& value, std::string_view keys) {
    int input[2];
    int output[2];
    if (::pipe(input) != 0 || ::pipe2(output, O_NONBLOCK) != 0)
        return 0;
    (void)!::write(input[1], keys.data(), keys.size());
    std::size_t bytes = 0;
    {
        zk::Console console({input[0], output[1]}, zk::TerminalEncoding("UTF-8"));
        zk::Screen screen(console, "/opt/zk/ZK.DEF");
        zk::ListNode item{nullptr, nullptr, "Title", value, std::nullopt};
        zk::edit_value(screen, item, zk::sjis("文字列"), "Menu");
    }
    char buffer[4096];
    for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) > 0;)
        bytes += static_cast<std::size_t>(n);
    for (int fd : {input[0], input[1], output[0], output[1]})
        ::close(fd);
    return bytes;
}

std::string value_of(std::int64_t length) {
    if (length == 0)
        return zk::sjis("ＺＫ メニュー");
    std::string value;
    for (std::int64_t i = 0; i < length; ++i)
        value += static_cast<char>('0' + i % 10);
    return value;
}

// Arg: the value's length in ASCII bytes (0: a short Japanese title).
void BM_RedrawValueScreen(benchmark::State& state) {
    const std::string value = value_of(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(screen_bytes(value, "\x0c\r"));
    const std::size_t once = screen_bytes(value, "\r");
    const std::size_t twice = screen_bytes(value, "\x0c\r");
    state.counters["bytes_per_redraw"] = static_cast<double>(twice - once);
}
BENCHMARK(BM_RedrawValueScreen)->Arg(0)->Arg(440)->Unit(benchmark::kMicrosecond);

}  // namespace

// main() is in zkcustom_bench.cpp, which runs these after its own measurements.
