// Throughput of the two conversions every screen and every key goes through.
#include <benchmark/benchmark.h>

#include "terminal/encoding.h"
#include "terminal/key_decoder.h"
#include "testing/decoded_keys.h"

namespace zk {
namespace {

void BM_ToTerminalFullScreen(benchmark::State& state) {
    const TerminalEncoding utf8("UTF-8");
    std::string screen;
    for (int row = 0; row < 25; ++row)
        screen += sjis("項目を選択して下さい ZK.PRF ｱｲｳ 出力の有無 ") + "\n";
    for (auto _ : state)
        benchmark::DoNotOptimize(utf8.to_terminal(screen));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * screen.size()));
}
BENCHMARK(BM_ToTerminalFullScreen);

void BM_DecodeKeysAndMouse(benchmark::State& state) {
    std::string input;
    for (int i = 0; i < 100; ++i)
        input += "\x1b[A\x1b[1;5B\x1b[6~d\x1b[<35;40;12M\x1bOP";
    for (auto _ : state) {
        KeyDecoder decoder;
        benchmark::DoNotOptimize(feed_events(decoder, input, KeyDecoder::Clock::time_point{}));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_DecodeKeysAndMouse);

}  // namespace
}  // namespace zk

BENCHMARK_MAIN();
