// What the line editor writes for each typed key: a character typed at the end of the line,
// also while a long line scrolls within its row, one typed in the middle of a full row, a
// long paste, and a redraw of a full row.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "terminal/encoding.h"
#include "terminal/key_decoder.h"
#include "terminal/line_editor.h"
#include "testing/decoded_keys.h"

namespace zk {
namespace {

// The editing prompt of the value screen: the typed text from column 8 to 80.
constexpr LinePlace value_prompt{16, 8, 18};

std::vector<InputEvent> keys_of(std::string_view typed) {
    KeyDecoder decoder(KeyDecoder::default_escape_delay, {.name_editing_keys = true});
    return feed_events(decoder, typed, {});
}

// Types `characters` characters of `piece` (one character in the terminal's UTF-8) at the
// end of the line; the figure is the bytes written per typed character.
void typing(benchmark::State& state, std::string_view piece) {
    const TerminalEncoding utf8("UTF-8");
    const int characters = static_cast<int>(state.range(0));
    std::string typed;
    for (int i = 0; i < characters; ++i)
        typed += piece;
    const std::vector<InputEvent> keys = keys_of(typed);
    std::size_t bytes = 0;
    for (auto _ : state) {
        LineEditor editor(utf8, value_prompt);
        editor.draw();
        editor.take_output();
        bytes = 0;
        for (const InputEvent& key : keys) {
            editor.take(key);
            bytes += editor.take_output().size();
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes_per_char"] = static_cast<double>(bytes) / characters;
    state.SetItemsProcessed(state.iterations() * characters);
}

void BM_TypingAscii(benchmark::State& state) {
    typing(state, "a");
}
BENCHMARK(BM_TypingAscii)->Arg(60)->Arg(500);

void BM_TypingJapanese(benchmark::State& state) {
    typing(state, "語");
}
BENCHMARK(BM_TypingJapanese)->Arg(30)->Arg(500);

// A paste of 10,000 characters, with the terminal's paste marks (the row is drawn once at the
// end) and without them (as fast typing).
void BM_Paste(benchmark::State& state) {
    const TerminalEncoding utf8("UTF-8");
    const bool marked = state.range(0) != 0;
    std::string typed;
    for (int i = 0; i < 10000; ++i)
        typed += i % 2 ? "a" : "語";
    const std::vector<InputEvent> keys =
        keys_of(marked ? "\x1b[200~" + typed + "\x1b[201~" : typed);
    std::size_t bytes = 0;
    for (auto _ : state) {
        LineEditor editor(utf8, value_prompt);
        editor.draw();
        bytes = 0;
        for (const InputEvent& key : keys) {
            editor.take(key);
            bytes += editor.take_output().size();
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Paste)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// A character typed in the middle of a full row rewrites the rest of the row.
void BM_TypingInTheMiddleOfAFullRow(benchmark::State& state) {
    const TerminalEncoding utf8("UTF-8");
    const std::string row(72, 'a');
    const std::vector<InputEvent> keys = keys_of("\x01\x1b[C\x1b[C\x1b[Cx");
    std::size_t bytes = 0;
    for (auto _ : state) {
        LineEditor editor(utf8, value_prompt, sjis(row));
        editor.take(KeyByte{key_up, false, true});
        editor.take_output();
        for (std::size_t i = 0; i + 1 < keys.size(); ++i)
            editor.take(keys[i]);
        editor.take_output();
        editor.take(keys.back());
        bytes = editor.take_output().size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes_per_char"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TypingInTheMiddleOfAFullRow);

// The row anew after the screen was drawn again: a full row of Japanese text.
void BM_RedrawAFullRow(benchmark::State& state) {
    const TerminalEncoding utf8("UTF-8");
    std::string row;
    for (int i = 0; i < 36; ++i)
        row += "語";
    LineEditor editor(utf8, value_prompt, sjis(row));
    editor.take(KeyByte{key_up, false, true});
    editor.take_output();
    std::size_t bytes = 0;
    for (auto _ : state) {
        editor.draw();
        bytes = editor.take_output().size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes_per_redraw"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RedrawAFullRow);

}  // namespace
}  // namespace zk
