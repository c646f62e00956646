// The steps that the scripts of ZKCUSTOM's end-to-end tests are made of (screen_script.h):
// its screens say what they ask in their caption on row 2, and its lists show the highlight
// from row 4 on.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "testing/pty_screen.h"
#include "testing/screen_script.h"

namespace zk::harness::zkcustom {

inline const std::string group_caption = "カスタマイズするグループを選択して下さい";
inline const std::string down{keys::down};
inline const std::string enter{keys::enter};
inline const std::string escape{keys::escape};

// The settings file's path as the header shows it on row 3, ending two columns before the
// row's end: a path too long for the row shows its last 76 columns (single-width characters).
inline std::string header_path(const std::string& path) {
    return path.size() <= 76 ? path : path.substr(path.size() - 76);
}

// The failure screen's message (@DIR@ for the folder) from row 5 on, in rows that start at
// column 2 as the program cuts them, with the prompt for a key on the row after the one below
// it: a message of any length, never written over.
inline std::function<testing::AssertionResult(const PtyScreen&, const Folder&)> failure_shows(
    std::string message) {
    return [message = std::move(message)](const PtyScreen& s, const Folder& dir) {
        const std::string expected = in_folder(message, dir);
        std::string shown;
        int row = 5;
        for (; row <= s.rows() && !shown.starts_with(expected); ++row)
            shown += s.text_at(2, row, s.columns() - 1);
        while (shown.ends_with(' '))
            shown.pop_back();
        if (shown != expected)
            return testing::AssertionFailure()
                   << "rows 5 to " << row - 1 << " do not read \"" << expected << "\"\n"
                   << s.dump();
        if (!s.text_at(2, row + 1, s.columns() - 1).starts_with("何かキーを押して下さい"))
            return testing::AssertionFailure() << "no prompt for a key on row " << row + 1 << "\n"
                                               << s.dump();
        return testing::AssertionSuccess();
    };
}

// Keys, then the screen whose caption shows the text.
inline Step to(std::string keys, std::string caption) {
    return {.keys = std::move(keys), .rows = {shows(2, std::move(caption))}};
}

// The highlight one row down, on row.
inline Step down_to(int row) {
    return {.keys = down, .highlight = row};
}

// The group menu, as the program starts.
inline const Step group_menu = to("", group_caption);

// The group Hi opened and an item asked for, to be inserted above the highlighted one.
inline const std::vector<Step> open_hi_to_insert_an_item = {
    group_menu,
    to(enter, "Hi の項目を選択して下さい"),
    to("I", "Hi の挿入する項目名を指定して下さい？"),
};

}  // namespace zk::harness::zkcustom
