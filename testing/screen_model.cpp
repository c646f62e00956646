#include "testing/screen_model.h"

#include <vterm.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "terminal/ascii.h"

namespace zk::harness {

namespace keys {

std::string ctrl(char c) {
    return std::string(1, static_cast<char>(ascii_upper(c) & 0x1f));
}

std::string mouse_sgr(int button, int column, int row, bool press) {
    return "\x1b[<" + std::to_string(button) + ";" + std::to_string(column) + ";" +
           std::to_string(row) + (press ? "M" : "m");
}

}  // namespace keys

namespace {

std::string utf8_of(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xc0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xe0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        s += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        s += static_cast<char>(0xf0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        s += static_cast<char>(0x80 | (cp & 0x3f));
    }
    return s;
}

int colour_index(const VTermColor& c, bool background) {
    if (background ? VTERM_COLOR_IS_DEFAULT_BG(&c) : VTERM_COLOR_IS_DEFAULT_FG(&c)) {
        return -1;
    }
    if (VTERM_COLOR_IS_INDEXED(&c)) {
        return c.indexed.idx;
    }
    return -2;
}

std::string rtrim(std::string s) {
    while (!s.empty() && s.back() == ' ') {
        s.pop_back();
    }
    return s;
}

Cell to_cell(const VTermScreenCell& c) {
    Cell cell;
    if (c.chars[0] == static_cast<uint32_t>(-1)) {
        cell.width = 0;
    } else if (c.chars[0] == 0) {
        cell.text = " ";
        cell.width = 1;
    } else {
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0; ++i) {
            cell.text += utf8_of(c.chars[i]);
        }
        cell.width = c.width;
    }
    cell.fg = colour_index(c.fg, false);
    cell.bg = colour_index(c.bg, true);
    cell.bold = c.attrs.bold;
    cell.underline = c.attrs.underline != 0;
    cell.blink = c.attrs.blink;
    cell.reverse = c.attrs.reverse;
    return cell;
}

void check_size(int columns, int rows) {
    if (columns < 1 || rows < 1) {
        throw std::invalid_argument("screen size must be at least 1x1");
    }
}

}  // namespace

struct ScreenModel::Callbacks {
    static ScreenModel& model(void* user) { return *static_cast<ScreenModel*>(user); }

    static void on_output(const char* s, size_t length, void* user) {
        model(user).replies_.append(s, length);
    }
    static int on_movecursor(VTermPos pos, VTermPos, int, void* user) {
        model(user).cursor_ = {pos.col + 1, pos.row + 1};
        return 1;
    }
    static int on_settermprop(VTermProp prop, VTermValue* val, void* user) {
        ScreenModel& m = model(user);
        switch (prop) {
            case VTERM_PROP_CURSORVISIBLE:
                m.cursor_visible_ = val->boolean != 0;
                break;
            case VTERM_PROP_ALTSCREEN:
                m.alternate_screen_ = val->boolean != 0;
                break;
            case VTERM_PROP_MOUSE:
                m.mouse_reporting_ = val->number != VTERM_PROP_MOUSE_NONE;
                break;
            case VTERM_PROP_TITLE:
                m.title_ = val->string ? val->string : "";
                break;
            default:
                break;
        }
        return 1;
    }
    static int on_bell(void* user) {
        ++model(user).bells_;
        return 1;
    }
};

ScreenModel::ScreenModel(int columns, int rows, bool utf8) : columns_(columns), rows_(rows) {
    check_size(columns, rows);
    vt_ = vterm_new(rows, columns);
    if (!vt_) {
        throw std::runtime_error("vterm_new failed");
    }
    vterm_set_utf8(vt_, utf8 ? 1 : 0);
    vterm_output_set_callback(vt_, &Callbacks::on_output, this);
    screen_ = vterm_obtain_screen(vt_);
    static const VTermScreenCallbacks callbacks = {
        nullptr,  // damage
        nullptr,  // moverect
        &Callbacks::on_movecursor,
        &Callbacks::on_settermprop,
        &Callbacks::on_bell,
        nullptr,  // resize
        nullptr,  // sb_pushline
        nullptr,  // sb_popline
    };
    vterm_screen_set_callbacks(screen_, &callbacks, this);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
}

ScreenModel::~ScreenModel() {
    vterm_free(vt_);
}

void ScreenModel::feed(std::string_view bytes) {
    output_ += bytes;
    vterm_input_write(vt_, bytes.data(), bytes.size());
    vterm_screen_flush_damage(screen_);
}

void ScreenModel::resize_model(int columns, int rows) {
    check_size(columns, rows);
    columns_ = columns;
    rows_ = rows;
    vterm_set_size(vt_, rows, columns);
    vterm_screen_flush_damage(screen_);
}

std::string ScreenModel::take_replies() {
    return std::exchange(replies_, {});
}

Cell ScreenModel::cell(int column, int row) const {
    if (column < 1 || column > columns_ || row < 1 || row > rows_) {
        throw std::out_of_range("cell (" + std::to_string(column) + "," + std::to_string(row) +
                                ") is off the " + std::to_string(columns_) + "x" +
                                std::to_string(rows_) + " screen");
    }
    VTermScreenCell c{};
    vterm_screen_get_cell(screen_, VTermPos{row - 1, column - 1}, &c);
    return to_cell(c);
}

std::string ScreenModel::text_at(int column, int row, int width) const {
    std::string s;
    const int last = std::min(column + width - 1, columns_);
    for (int c = std::max(column, 1); c <= last; ++c) {
        s += cell(c, row).text;
    }
    return s;
}

std::string ScreenModel::row_text(int row) const {
    return rtrim(text_at(1, row, columns_));
}

std::string ScreenModel::screen_text() const {
    std::string s;
    for (int r = 1; r <= rows_; ++r) {
        if (r > 1) {
            s += '\n';
        }
        s += row_text(r);
    }
    return s;
}

bool ScreenModel::shows(int row, std::string_view text) const {
    return row >= 1 && row <= rows_ && row_text(row).find(text) != std::string::npos;
}

bool ScreenModel::shows(std::string_view text) const {
    for (int r = 1; r <= rows_; ++r) {
        if (shows(r, text)) {
            return true;
        }
    }
    return false;
}

std::string ScreenModel::output_since(std::size_t offset) const {
    return offset >= output_.size() ? std::string() : output_.substr(offset);
}

std::string ScreenModel::dump_with(std::string_view program) const {
    std::string s = "screen " + std::to_string(columns_) + "x" + std::to_string(rows_) +
                    ", cursor (" + std::to_string(cursor_.column) + "," +
                    std::to_string(cursor_.row) + ") " + (cursor_visible_ ? "visible" : "hidden") +
                    (alternate_screen_ ? ", alternate screen" : ", normal screen") +
                    (mouse_reporting_ ? ", mouse reported" : "") + ", " + std::string(program) +
                    ", " + std::to_string(output_.size()) + " bytes received\n";
    for (int r = 1; r <= rows_; ++r) {
        char num[16];
        std::snprintf(num, sizeof num, "%2d|", r);
        s += num + row_text(r) + "\n";
    }
    return s;
}

namespace {

// The rows that the line takes from the start of the row on, as the terminal wraps it: 0 when
// they do not read as the line.
int rows_of_line(const ScreenModel& s, int row, std::string_view line) {
    std::string shown;
    for (int r = row; r >= 1 && r <= s.rows(); ++r) {
        shown += s.text_at(1, r, s.columns());
        if (rtrim(shown) == line)
            return r - row + 1;
        // A wide character that does not fit at the end of a row leaves its last cell blank.
        if (!line.starts_with(shown) && shown.ends_with(' '))
            shown.pop_back();
        if (!line.starts_with(shown))
            return 0;
    }
    return 0;
}

}  // namespace

testing::AssertionResult ScreenModel::shows_lines(int row,
                                                  const std::vector<std::string>& lines) const {
    for (const std::string& line : lines) {
        const int taken = rows_of_line(*this, row, line);
        if (taken == 0) {
            return testing::AssertionFailure()
                   << "row " << row << " on does not read \"" << line << "\"\n"
                   << dump_with("");
        }
        row += taken;
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult ScreenModel::shows_line(std::string_view line) const {
    for (int row = 1; row <= rows_; ++row) {
        if (rows_of_line(*this, row, line) != 0)
            return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "no row on reads \"" << line << "\"\n" << dump_with("");
}

}  // namespace zk::harness
