// Throughput of the two conversions every screen and every key goes through, and of the
// conversion of ZKSETUP's report lines beside appending them as they are.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "terminal/encoding.h"
#include "terminal/key_decoder.h"
#include "testing/decoded_keys.h"

namespace zk {
namespace {

// The encoding is built outside the timed loop, and the rate counts bytes of the screen before
// conversion.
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

// ZKSETUP's report: lines of a settings file (ASCII, as most are) appended for a UTF-8
// terminal, and the same lines appended as the bytes they are, the floor.
std::vector<std::string> report_texts() {
    std::vector<std::string> texts;
    for (int g = 0; g < 1000; ++g)
        texts.push_back("Group" + std::to_string(g) + ".Key5=standard value 5 of the group " +
                        std::to_string(g));
    return texts;
}

void BM_ReportLinesToUtf8(benchmark::State& state) {
    const TerminalEncoding utf8("UTF-8");
    const std::vector<std::string> texts = report_texts();
    std::string report;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        report.clear();
        for (const std::string& text : texts)
            utf8.append_to_terminal(report, text);
        bytes += static_cast<std::int64_t>(report.size());
        benchmark::DoNotOptimize(report.data());
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ReportLinesToUtf8);

void BM_ReportLinesAsBytes(benchmark::State& state) {
    const std::vector<std::string> texts = report_texts();
    std::string report;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        report.clear();
        for (const std::string& text : texts)
            report += text;
        bytes += static_cast<std::int64_t>(report.size());
        benchmark::DoNotOptimize(report.data());
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ReportLinesAsBytes);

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
