#include "terminal/line_editor.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "terminal/encoding.h"
#include "terminal/key_decoder.h"
#include "testing/decoded_keys.h"
#include "testing/memory_screen.h"

namespace zk {
namespace {

namespace keys = harness::keys;
using Outcome = LineEditor::Outcome;

// The rows of an 80-column screen as the editor's bytes leave them: cursor moves, erasing
// to the line's end, text (UTF-8) and bells. A character that would pass column 80 is noted,
// as the terminal would wrap it onto the next row.
class RowModel {
  public:
    // Goes on from where the last call left the cursor, because the editor may write plain text
    // with no cursor move before it. A character or escape sequence must be whole within one call;
    // nothing of a split one is carried over to the next.
    void apply(std::string_view bytes) {
        const TerminalEncoding utf8("UTF-8");
        for (std::size_t at = 0; at < bytes.size();) {
            if (bytes[at] == '\a') {
                ++bells;
                ++at;
                continue;
            }
            if (bytes[at] == '\x1b') {
                // Two sequences are understood, the cursor move that ends in H and the erase that
                // ends in K, so the first of these letters closes the sequence. For ESC [16;12H,
                // at + 2 skips the ESC and the bracket, and the sequence is 16;12.
                const std::size_t end = bytes.find_first_of("HK", at);
                const std::string_view sequence = bytes.substr(at + 2, end - at - 2);
                if (bytes[end] == 'H') {
                    // The editor's moves are absolute, row first and column second, both 1-based.
                    // Both numbers must be written out: std::stoi throws on an empty string, which
                    // would fail the test.
                    const std::size_t semi = sequence.find(';');
                    row_ = std::stoi(std::string(sequence.substr(0, semi)));
                    column_ = std::stoi(std::string(sequence.substr(semi + 1)));
                } else {
                    // The erase starts at the cursor's own column and does not move the cursor.
                    // Behind a full row the column is 81, and the loop changes nothing.
                    for (int c = column_; c <= 80; ++c)
                        cells(row_)[c] = " ";
                }
                at = end + 1;
                continue;
            }
            // In UTF-8 the bytes of the form 10xxxxxx continue a character, so 日 (E6 97 A5) is
            // taken as one piece of three bytes. The width must be asked for the whole character,
            // not for its bytes.
            std::size_t length = 1;
            while (at + length < bytes.size() &&
                   (static_cast<unsigned char>(bytes[at + length]) & 0xC0) == 0x80)
                ++length;
            const std::string ch(bytes.substr(at, length));
            const int width = utf8.display_width(ch);
            // The last column that a character needs is column_ + width - 1. At column 80 a
            // character of one column still fits, while one of two columns would reach 81 and sets
            // the flag instead of being stored.
            if (column_ + width - 1 > 80)
                wrapped = true;
            else
                cells(row_)[column_] = ch;
            // The right half of a wide character is an empty string and not a blank, so that
            // text() joins 日 and X to 日X without a gap between them.
            if (width == 2 && column_ + 1 <= 80)
                cells(row_)[column_ + 1] = "";
            // The column also moves on past 80, so the characters that follow without a cursor
            // move are noted as wrapped too and cannot overwrite cells of the row.
            column_ += width;
            at += length;
        }
    }

    // The row from `column` on, trailing blanks trimmed.
    std::string text(int row, int column) {
        std::string out;
        for (int c = column; c <= 80; ++c)
            out += cells(row)[c];
        // On a blank row find_last_not_of returns npos, and npos + 1 is 0, so the whole string
        // goes and the result is empty. Only the ASCII blank is trimmed: a full-width blank at the
        // end stays, as the Ctrl-W case with Japanese words expects.
        out.erase(out.find_last_not_of(' ') + 1);
        return out;
    }

    int bells = 0;
    // Nothing sets this back, so one check after the last byte covers the whole case, even if a
    // later redraw has put the row right.
    bool wrapped = false;

  private:
    std::vector<std::string>& cells(int row) {
        // A row comes into being as blanks when it is first touched, so reading a row that was
        // never written gives an empty text. It has 81 cells so that the 1-based columns 1 to 80
        // index it directly; cell 0 is not used.
        auto [it, fresh] = rows_.try_emplace(row, 81, " ");
        return it->second;
    }
    std::map<int, std::vector<std::string>> rows_;
    int row_ = 1;
    int column_ = 1;
};

std::string times(std::string_view piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += piece;
    return out;
}

// The digit at byte n is n modulo 10, so a row that begins at a wrong offset shows a different
// text, unless it is off by a multiple of ten.
const std::string digits = times("0123456789", 10);  // 100 columns

// The text screens' two places: the editing prompt "     >" and the insertion prompt ">".
constexpr LinePlace edit_place{16, 8, 18};
// Here the row holds 78 columns (3 to 80), and at the editing prompt 73 (8 to 80). The expected
// scroll offsets and cut ends in the table follow from these widths and change with them.
constexpr LinePlace insert_place{7, 3, 9};

// One row of the table: the keys and the place go in, the rest is what must come out. An unset
// output or note is not compared, while an empty one is: an empty note demands that the note row
// stays blank.
struct EditorCase {
    const char* name;
    std::vector<std::string> keys;  // each piece arrives on its own, as a terminal sends it
    std::string line;               // CP932
    int cursor_column;
    std::string row;  // what the row shows from its first column (UTF-8)
    std::optional<std::string> output = std::nullopt;  // every byte after the first drawing
    // What the last key gives. The results of the keys before it are overwritten, so a case for
    // Enter or Ctrl-L must have that key at its end.
    Outcome outcome = Outcome::editing;
    std::optional<std::string> fetched = std::nullopt;
    LinePlace place = edit_place;
    std::optional<std::string> note = std::nullopt;  // what the note row shows (UTF-8)
};

// GoogleTest finds this by the type's namespace and prints a failing case by its name instead of
// dumping the bytes of the struct.
void PrintTo(const EditorCase& c, std::ostream* os) {
    *os << c.name;
}

class Editor : public testing::TestWithParam<EditorCase> {};

TEST_P(Editor, KeysGiveTheLineTheCursorAndTheRow) {
    const EditorCase& c = GetParam();
    const TerminalEncoding utf8("UTF-8");
    KeyDecoder decoder(
        KeyDecoder::default_escape_delay,
        {.name_editing_keys = true, .alt_characters = eight_bit_alt_characters(utf8)});
    LineEditor editor(utf8, c.place, c.fetched);
    RowModel screen;
    editor.draw();
    screen.apply(editor.take_output());
    std::string output;
    Outcome outcome = Outcome::editing;
    for (const std::string& piece : c.keys) {
        std::vector<InputEvent> events = feed_events(decoder, piece, {});
        for (InputEvent& late : finish_events(decoder))
            events.push_back(late);
        for (const InputEvent& event : events)
            outcome = editor.take(event);
        output += editor.take_output();
    }
    screen.apply(output);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(editor.line(), c.line);
    EXPECT_EQ(editor.cursor_column(), c.cursor_column);
    EXPECT_EQ(screen.text(c.place.row, c.place.first_column), c.row);
    EXPECT_FALSE(screen.wrapped) << "the row ran past column 80";
    if (c.output) {
        EXPECT_EQ(output, *c.output);
    }
    if (c.note) {
        EXPECT_EQ(screen.text(c.place.note_row, 2), *c.note);
    }
}

// Tells the user that the cut character was removed because it would join with the character
// behind it.
const std::string cut_byte_note = "後ろの文字と結び付くため、切れた文字を取り除きました";
// A hex escape takes in every hex digit that follows, so the b written right behind \x1b would
// become part of the number. Two literals side by side end the escape first; the f and d below
// need the same.
const std::string alt_b =
    "\x1b"
    "b";
const std::string alt_f =
    "\x1b"
    "f";
const std::string alt_d =
    "\x1b"
    "d";
const std::string alt_backspace = "\x1b\x7f";

INSTANTIATE_TEST_SUITE_P(
    Keys, Editor,
    testing::Values(
        // Backspace takes a whole double-byte character, and only what changed is written.
        EditorCase{"BackspaceOverDoubleByteCharacters",
                   {"日本語", "\x7f", "\x08", "X"},
                   sjis("日X"),
                   11,
                   "日X",
                   "日本語\x1b[16;12H\x1b[K\x1b[16;10H\x1b[KX"},
        EditorCase{"HalfWidthKatakanaIsOneColumn",
                   {"ｱｲｳ", std::string(keys::left), std::string(keys::left), "\x7f"},
                   sjis("ｲｳ"),
                   8,
                   "ｲｳ",
                   "ｱｲｳ\x1b[16;10H\x1b[16;9H\x1b[16;8Hｲｳ\x1b[K\x1b[16;8H"},
        EditorCase{"HomeEndAndLeftInsertAtTheCursor",
                   {"abc", std::string(keys::home), "X", std::string(keys::end), "Y",
                    std::string(keys::left), "Z"},
                   "XabcZY",
                   13,
                   "XabcZY",
                   "abc\x1b[16;8HXabc\x1b[16;9H\x1b[16;12HY\x1b[16;12HZY\x1b[16;13H"},
        EditorCase{"RightStepsOverADoubleByteCharacter",
                   {"表a", "\x01", std::string(keys::right), "-"},
                   sjis("表-a"),
                   11,
                   "表-a"},
        EditorCase{"CtrlAAndCtrlE", {"bc", "\x01", "a", "\x05", "d"}, "abcd", 12, "abcd"},
        EditorCase{"CtrlBAndCtrlF", {"ac", "\x02", "b", "\x06", "d"}, "abcd", 12, "abcd"},
        EditorCase{"CtrlUDeletesToTheStart", {"abc", std::string(keys::left), "\x15"}, "c", 8, "c"},
        EditorCase{"CtrlKDeletesToTheEnd",
                   {"abc", std::string(keys::left), std::string(keys::left), "\x0b"},
                   "a",
                   9,
                   "a"},
        EditorCase{
            "CtrlWDeletesTheWordBefore", {"one two  three", "\x17"}, "one two  ", 17, "one two"},
        EditorCase{"CtrlWTakesTheBlanksBeforeTheWord",
                   {"one ", "二　三　", "\x17"},
                   sjis("one 二　"),
                   16,
                   "one 二　"},
        EditorCase{"DeleteAndCtrlDTakeTheCharacterUnderTheCursor",
                   {"abc", std::string(keys::home), std::string(keys::del), "\x04"},
                   "c",
                   8,
                   "c"},
        EditorCase{"CtrlDOnAnEmptyLineEndsIt", {"\x04"}, "", 8, "", "", Outcome::done},
        EditorCase{"EnterEndsTheLine", {"ab", "\r"}, "ab", 10, "ab", "ab", Outcome::done},
        EditorCase{"CtrlLAsksForARedraw", {"ab", "\x0c"}, "ab", 10, "ab", "ab", Outcome::redraw},
        // A lone Escape, a function key, Tab, Down, Insert and Alt-C (ESC c, which would
        // reset the terminal if it were echoed) edit nothing.
        EditorCase{"EscapeAndUnknownKeysDoNothing",
                   {"a", "\x1b", std::string(keys::f5), "\t", std::string(keys::down),
                    std::string(keys::insert),
                    "\x1b"
                    "c",
                    "b"},
                   "ab",
                   10,
                   "ab",
                   "ab"},
        EditorCase{"UpFetchesTheTextBeingEdited",
                   {"x", std::string(keys::up), "!"},
                   sjis("現在!"),
                   13,
                   "現在!",
                   std::nullopt,
                   Outcome::editing,
                   sjis("現在")},
        EditorCase{"CtrlPFetchesToo",
                   {"\x10"},
                   "stored",
                   14,
                   "stored",
                   std::nullopt,
                   Outcome::editing,
                   "stored"},
        EditorCase{"UpFetchesNothingAtTheInsertionPrompt",
                   {"x", std::string(keys::up), std::string(keys::up_ss3)},
                   "x",
                   4,
                   "x",
                   std::nullopt,
                   Outcome::editing,
                   std::nullopt,
                   insert_place},
        // Control bytes from the file show as "?" and keep their bytes, and so does a lead
        // byte cut from its trail.
        EditorCase{"FetchedControlAndBrokenBytesShowAsQuestionMarks",
                   {std::string(keys::up)},
                   "a\x82 b\x1b",
                   13,
                   "a? b?",
                   std::nullopt,
                   Outcome::editing,
                   "a\x82 b\x1b"},
        // A paste is typed text: its line end, tab and arrow key are dropped.
        EditorCase{"PasteDropsItsControlBytes",
                   {"\x1b[200~", "a\tb\r", std::string(keys::up), "c\x1b[201~", "d"},
                   "abcd",
                   12,
                   "abcd",
                   std::nullopt,
                   Outcome::editing,
                   "stored"},
        // The note stays while the cursor moves, and goes with the next change of the line.
        EditorCase{"ACharacterCp932LacksIsRefusedAsItIsTyped",
                   {"x", "😀", std::string(keys::left), std::string(keys::right), "y"},
                   "xy",
                   10,
                   "xy",
                   "x\a\x1b[18;2H「😀」は Shift-JIS にない文字のため入力できません\x1b[K"
                   "\x1b[16;9H\x1b[16;8H\x1b[16;9H\x1b[18;2H\x1b[K\x1b[16;9Hy",
                   Outcome::editing,
                   std::nullopt,
                   edit_place,
                   ""},
        EditorCase{"BytesThatAreNoCharacterAreRefused",
                   {"x", "\xff", "\xe6\x97", "y"},
                   "xy",
                   10,
                   "xy",
                   "x\a\x1b[18;2H読み取れない文字のため入力できません\x1b[K\x1b[16;9H"
                   "\a\x1b[18;2H読み取れない文字のため入力できません\x1b[K\x1b[16;9Hy"},
        // A line wider than its row scrolls by half a row; the cursor stays on the row.
        EditorCase{"ALongLineScrollsWithinTheRow",
                   {digits},
                   digits,
                   64,
                   digits.substr(39),
                   std::nullopt,
                   Outcome::editing,
                   std::nullopt,
                   insert_place},
        EditorCase{"HomeShowsTheStartCutAtTheRowsEnd",
                   {digits, std::string(keys::home)},
                   digits,
                   3,
                   digits.substr(0, 78),
                   std::nullopt,
                   Outcome::editing,
                   std::nullopt,
                   insert_place},
        EditorCase{"EndShowsTheEndAgain",
                   {digits, std::string(keys::home), std::string(keys::end)},
                   digits,
                   42,
                   digits.substr(61),
                   std::nullopt,
                   Outcome::editing,
                   std::nullopt,
                   insert_place},
        // A double-byte character that would cross column 80 is not shown at all.
        EditorCase{"ADoubleByteCharacterIsCutWholeAtTheRowsEnd",
                   {std::string(keys::up), std::string(keys::home)},
                   "a" + sjis(times("日", 40)),
                   3,
                   "a" + times("日", 38),
                   std::nullopt,
                   Outcome::editing,
                   "a" + sjis(times("日", 40)),
                   insert_place},
        // The fetched text takes the row from its own start: the scroll start of the longer
        // typed line would fall inside a character.
        EditorCase{"AfterUpTheRowStartsAtACharacter",
                   {std::string(80, 'x'), std::string(keys::up)},
                   sjis(times("漢", 50)),
                   44,
                   times("漢", 18),
                   std::nullopt,
                   Outcome::editing,
                   sjis(times("漢", 50))},
        // A cut lead byte from the file is one character; one typed behind it that would
        // read as its trail byte takes its place, with a note. A blank joins nothing.
        EditorCase{"ACutByteGoesWhenATrailByteIsTypedBehindIt",
                   {std::string(keys::up), "a"},
                   "abca",
                   12,
                   "abca",
                   std::nullopt,
                   Outcome::editing,
                   "abc\x82",
                   edit_place,
                   cut_byte_note},
        EditorCase{"ACutByteStaysBesideABlank",
                   {std::string(keys::up), " "},
                   "abc\x82 ",
                   13,
                   "abc?",
                   std::nullopt,
                   Outcome::editing,
                   "abc\x82",
                   edit_place,
                   ""},
        EditorCase{"DeleteBesideACutByteLeavesNoJoinedCharacter",
                   {std::string(keys::up), std::string(keys::home), std::string(keys::right),
                    std::string(keys::del)},
                   "b",
                   8,
                   "b",
                   std::nullopt,
                   Outcome::editing,
                   "\x82 b",
                   edit_place,
                   cut_byte_note},
        // Ctrl-T never moves a cut lead byte in front of a byte it would join: at the end of
        // the line or on it, the cut byte goes with the note.
        EditorCase{"CtrlTAtTheEndDropsACutByteInsteadOfJoiningIt",
                   {std::string(keys::up), "\x14"},
                   "ab",
                   10,
                   "ab",
                   std::nullopt,
                   Outcome::editing,
                   "ab\x82",
                   edit_place,
                   cut_byte_note},
        EditorCase{"CtrlTOnACutByteDropsItInsteadOfJoiningIt",
                   {std::string(keys::up), std::string(keys::left), "\x14"},
                   "ab",
                   10,
                   "ab",
                   std::nullopt,
                   Outcome::editing,
                   "ab\x82",
                   edit_place,
                   cut_byte_note},
        EditorCase{"CtrlTMovesACutByteBehindABlank",
                   {std::string(keys::up), "\x14"},
                   "a \x82",
                   11,
                   "a ?",
                   std::nullopt,
                   Outcome::editing,
                   "a\x82 ",
                   edit_place,
                   ""},
        // Readline's keys.
        EditorCase{"CtrlYYanksWhatCtrlWRemoved",
                   {"one two", "\x17", std::string(keys::home), "\x19"},
                   "twoone ",
                   11,
                   "twoone"},
        EditorCase{"CtrlYYanksWhatWasRemovedLast",
                   {"abc", std::string(keys::left), "\x0b", "\x15", "\x19"},
                   "ab",
                   10,
                   "ab"},
        EditorCase{"AltBAndAltFMoveByWord",
                   {"one two三 four", alt_b, alt_b, "X", alt_f, "Y"},
                   sjis("one Xtwo三Y four"),
                   19,
                   "one Xtwo三Y four"},
        // A default xterm sends Alt-B, Alt-F, Alt-D and Alt-Backspace as â, æ, ä and ÿ.
        EditorCase{"XtermsEightBitAltBAndAltFMoveByWord",
                   {"one two三 four", "â", "â", "X", "æ", "Y"},
                   sjis("one Xtwo三Y four"),
                   19,
                   "one Xtwo三Y four"},
        EditorCase{"XtermsEightBitAltBackspaceAndAltDRemoveAWord",
                   {"path/to/file", "ÿ", std::string(keys::home), "ä", "\x19"},
                   "path/to/",
                   12,
                   "path/to/"},
        // ... while the characters of that range that CP932 has are typed.
        EditorCase{"ACharacterCp932HasIsTypedAsItself",
                   {"a", "°", "§"},
                   sjis("a°§"),
                   13,
                   "a° §",
                   std::nullopt,
                   Outcome::editing,
                   std::nullopt,
                   edit_place,
                   ""},
        EditorCase{"CtrlLeftAndCtrlRightMoveByWord",
                   {"ab cd", "\x1b[1;5D", "X", "\x1b[1;5C", "Y"},
                   "ab XcdY",
                   15,
                   "ab XcdY"},
        EditorCase{"AltBackspaceAndAltDRemoveAWord",
                   {"path/to/file", alt_backspace, std::string(keys::home), alt_d, "\x19"},
                   "path/to/",
                   12,
                   "path/to/"},
        EditorCase{"CtrlTSwapsTwoCharacters",
                   {"abc", std::string(keys::home), std::string(keys::right), "\x14",
                    std::string(keys::end), "日", "\x14"},
                   sjis("ba日c"),
                   13,
                   "ba日c"},
        // Ctrl-_ is 1Fh, as Down is for the menus; a run of typed characters is one edit.
        EditorCase{"CtrlUnderscoreUndoes",
                   {"abc", std::string(keys::left), std::string(keys::right), " def", "\x17",
                    "\x1f", "\x1f"},
                   "abc",
                   11,
                   "abc"},
        EditorCase{"DownAfterUpBringsBackTheTypedLine",
                   {"typed", std::string(keys::up), "!", std::string(keys::down)},
                   "typed",
                   13,
                   "typed",
                   std::nullopt,
                   Outcome::editing,
                   "stored"},
        EditorCase{"UndoTakesBackAnUp",
                   {"typed", std::string(keys::up), "\x1f"},
                   "typed",
                   13,
                   "typed",
                   std::nullopt,
                   Outcome::editing,
                   "stored"},
        // PageUp, Ctrl-^ (1Eh, as Up is for the menus) and Shift-Up fetch nothing.
        EditorCase{"PageUpAndCtrlCaretDoNothing",
                   {"x", std::string(keys::page_up), "\x1e", std::string(keys::shift_up)},
                   "x",
                   9,
                   "x",
                   std::nullopt,
                   Outcome::editing,
                   "stored"}),
    [](const testing::TestParamInfo<EditorCase>& info) { return std::string(info.param.name); });

TEST(Editor, EndOfInputIsAnEmptyLine) {
    const TerminalEncoding utf8("UTF-8");
    LineEditor editor(utf8, edit_place);
    // A character is typed first, because a new editor's line is empty anyway and the check below
    // would prove nothing.
    editor.take(KeyByte{'a'});
    editor.end_of_input();
    EXPECT_EQ(editor.line(), "");
}

// A redraw of the screen puts the row back as it was, the cursor where it stood.
TEST(Editor, DrawAfterARedrawShowsTheWholeRow) {
    const TerminalEncoding utf8("UTF-8");
    LineEditor editor(utf8, edit_place);
    for (const char c : std::string("abc"))
        editor.take(KeyByte{static_cast<std::uint8_t>(c)});
    editor.take(KeyByte{key_left, false, true});
    // Drops the bytes of the typing and of the Left key, so that the comparison sees draw() alone.
    editor.take_output();
    editor.draw();
    // The row must begin with an absolute move, since the caller's drawing may have left the
    // cursor elsewhere. The text fills columns 8 to 10, and Left has put the cursor back on the c,
    // so it returns to column 10.
    EXPECT_EQ(editor.take_output(), "\x1b[16;8Habc\x1b[16;10H");
}

// The editor on the console: a line typed, edited, and a LF behind the CR taken with it.
TEST(EditLine, ReadsALineOnTheConsoleAndLeavesTheKeysBehindIt) {
    harness::MemoryScreen display([](ConsoleOptions on_screen) {
        Console console(on_screen, TerminalEncoding("UTF-8"));
        console.write_bytes("\x1b[2J\x1b[3;1H>");
        std::string lines;
        for (int i = 0; i < 2; ++i) {
            LineEditor editor(console.encoding(), LinePlace{3, 2, 5});
            editor.draw();
            while (edit_line(console, editor) != LineEditor::Outcome::done) {
            }
            lines += "[" + console.encoding().to_terminal(editor.line()) + "]";
        }
        console.write_bytes("\x1b[1;1H" + lines + " key " + std::to_string(console.read_key()));
        console.flush();
        return 0;
    });
    ASSERT_TRUE(display.wait_for_text(3, ">"));
    display.send("日本語");
    ASSERT_TRUE(display.wait_for_text(3, ">日本語"));
    display.send(std::string(keys::backspace) + std::string(keys::home) + "x");
    ASSERT_TRUE(display.wait_for_text(3, ">x日本"));
    EXPECT_EQ(display.cursor(), (harness::Position{3, 3}));
    display.send("\r\ntwo\rz");
    ASSERT_TRUE(display.wait_for_text(1, "[x日本][two] key 122"));
    EXPECT_TRUE(display.exits_with(0));
}

// On an input that is no terminal: a CR LF pair is one line end, and the end of the input
// is an empty line, also behind characters that no line end followed.
TEST(EditLine, TheEndOfTheInputIsAnEmptyLine) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int out = ::open("/dev/null", O_WRONLY);
    ConsoleOptions options;
    options.input_fd = fds[0];
    options.output_fd = out;
    Console console(options, TerminalEncoding("UTF-8"));
    // Four bytes fit into the pipe's buffer, so the write does not block though nobody reads yet.
    // The write end must be closed before the loop, or the second round would wait for more input
    // instead of meeting the end.
    ASSERT_EQ(::write(fds[1], "a\r\nb", 4), 4);
    ::close(fds[1]);
    std::vector<std::string> lines;
    for (int i = 0; i < 3; ++i) {
        LineEditor editor(console.encoding(), edit_place);
        EXPECT_EQ(edit_line(console, editor), LineEditor::Outcome::done);
        lines.push_back(editor.line());
    }
    // The first round takes a with its CR LF. The second gets b and then the end of the input,
    // which discards it, and the third meets the end at once.
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "", ""}));
    EXPECT_EQ(console.read_key(), key_escape);
    ::close(fds[0]);
    ::close(out);
}

// Keys typed while the program was busy elsewhere start the line.
TEST(EditLine, KeysTypedAheadStartTheLine) {
    harness::MemoryScreen display([](ConsoleOptions on_screen) {
        Console console(on_screen, TerminalEncoding("UTF-8"));
        console.write_bytes("busy");
        console.flush();
        pollfd p{on_screen.input_fd, POLLIN, 0};
        ::poll(&p, 1, -1);
        console.write_bytes("\x1b[2;1H>");
        LineEditor editor(console.encoding(), LinePlace{2, 2, 4});
        editor.draw();
        edit_line(console, editor);
        console.write_bytes("\x1b[3;1H[" + editor.line() + "]");
        console.flush();
        console.read_key();
        return 0;
    });
    ASSERT_TRUE(display.wait_for_text(1, "busy"));
    display.send("ab");
    ASSERT_TRUE(display.wait_for_text(2, ">ab"));
    display.send("c\r");
    ASSERT_TRUE(display.wait_for_text(3, "[abc]"));
    display.send("q");
    EXPECT_TRUE(display.exits_with(0));
}

}  // namespace
}  // namespace zk
