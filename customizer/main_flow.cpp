#include "customizer/main_flow.h"

#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <initializer_list>
#include <utility>

#include "customizer/choice_lists.h"
#include "customizer/screen.h"
#include "customizer/selector.h"
#include "customizer/text_screens.h"
#include "terminal/ascii.h"
#include "terminal/console.h"
#include "terminal/encoding.h"
#include "terminal/escape_sequences.h"
#include "terminal/key_decoder.h"
#include "terminal/terminal_modes.h"

namespace zk {

namespace {

// The value that a newly inserted item receives.
constexpr std::string_view new_item_value = "?";

bool one_of(std::string_view text, std::initializer_list<std::string_view> candidates) {
    for (std::string_view candidate : candidates) {
        if (text == candidate) {
            return true;
        }
    }
    return false;
}

// A yes/no question on a choice list whose first entry is highlighted; Escape is no.
bool confirmed(const ListNode* choices, std::string_view caption) {
    const ListNode* answer = select_node(1, choices, caption, select_mode_choice);
    return answer != nullptr && answer->value == "YES";
}

}  // namespace

SettingsKind settings_kind_from(int argc, const char* const* argv) {
    if (argc < 2 || argv[1] == nullptr) {
        return SettingsKind::DEF;
    }
    switch (ascii_upper(argv[1][0])) {
        case 'M':
            return SettingsKind::MNU;
        case 'P':
            return SettingsKind::PRF;
        default:
            return SettingsKind::DEF;
    }
}

EditorChoice choose_editor(SettingsKind kind, std::string_view key, std::string_view group) {
    if (kind != SettingsKind::MNU) {
        if (key == "Color" ||
            (group == "Direct" && one_of(key, {"System", "Hidden", "ReadOnly", "Direct"})) ||
            (group == "Drive" && one_of(key, {"Movable", "Network"}))) {
            return {colour_list(), sjis("表示色")};
        }
        if (group == "Hi") {
            if (one_of(key, {"XMS", "EMS", "Graph"})) {
                return {use_list(), sjis("利用の有無")};
            }
            if (key == "Mouse") {
                return {mouse_list(), sjis("利用の有無")};
            }
            if (key == "Beep") {
                return {output_list(), sjis("出力の有無")};
            }
            if (one_of(key, {"Time", "Logo"})) {
                return {show_list(), sjis("表示の有無")};
            }
            if (key == "PFKey") {
                return {pf_colour_list(), sjis("表示色")};
            }
        }
    }
    return {nullptr, sjis("文字列")};
}

void MainFlow::run() {
    auto groups = load_groups(settings_path);
    // A file that cannot be read ends at the closing screen, which shows the message below.
    if (groups)
        group_list = std::move(*groups);
    else
        kept_errors.push_back(groups.error());
    group_menu();
    closing_screen();
}

LockWait MainFlow::lock_wait() const {
    LockWait wait;
    // Another program works on the folder: say so below the question, until it is done.
    wait.announce = [](const std::string& path) {
        Console& console = current_console();
        move_cursor(2, 24);
        console.write_text(sjis("他のプログラムが "));
        console.write_bytes(path.substr(path.find_last_of('/') + 1));
        console.write_text(sjis(" を使用中です，終わるまでお待ち下さい"));
        console.flush();
    };
    return wait;
}

void MainFlow::group_menu() {
    group_position = 1;
    const std::string caption = sjis("カスタマイズするグループを選択して下さい");
    while (!group_list.empty()) {
        ListNode* group =
            select_node(group_position, group_list.first(), caption, select_mode_groups);
        if (group == nullptr) {
            return;
        }
        group_position = selected_position;
        switch (selected_key) {
            case 'D':
                delete_group(*group);
                break;
            case 'I':
                insert_group(*group);
                break;
            default:
                open_group(group->name);
                break;
        }
    }
}

void MainFlow::delete_group(ListNode& group) {
    if (!confirmed(delete_list(), sjis("グループ ") + group.name + sjis(" を削除しますか？"))) {
        return;
    }
    // The group leaves the file at once; when that fails it is still in the file, and so it
    // stays in the menu.
    if (auto saved = save_group(settings_path, group.name, nullptr, lock_wait()); !saved) {
        show_file_failure(saved.error());
        return;
    }
    group_list.unlink(&group);
}

void MainFlow::insert_group(ListNode& group) {
    std::string name;
    if (prompt_insertion(sjis("挿入するグループ名を指定して下さい？"), name) == 0) {
        return;
    }
    group_list.insert_behind(&group, std::move(name));
}

void MainFlow::open_group(const std::string& group) {
    item_position = 1;
    auto loaded = load_items(settings_path, group);
    if (loaded) {
        item_list = std::move(loaded->items);
        changed_flag = loaded->default_item_made;
    } else {
        changed_flag = 0;
        show_file_failure(loaded.error());
    }
    item_menu(group);
    save_step(group);
    item_list = NodeList();
}

void MainFlow::item_menu(const std::string& group) {
    const std::string caption = group + sjis(" の項目を選択して下さい");
    while (!item_list.empty()) {
        ListNode* item = select_node(item_position, item_list.first(), caption, select_mode_items);
        if (item == nullptr) {
            return;
        }
        item_position = selected_position;
        switch (selected_key) {
            case 'D':
                delete_item(*item, group);
                break;
            case 'I':
                insert_item(*item, group);
                break;
            case 'R':
                changed_flag |= rename_item(*item, group);
                break;
            default:
                changed_flag |= edit_item(*item, group);
                break;
        }
    }
}

void MainFlow::delete_item(ListNode& item, const std::string& group) {
    if (!confirmed(delete_list(), group + sjis(" の ") + item.name + sjis(" を削除しますか？"))) {
        return;
    }
    item_list.unlink(&item);
    changed_flag = 1;
}

void MainFlow::insert_item(ListNode& item, const std::string& group) {
    std::string key;
    if (prompt_insertion(group + sjis(" の挿入する項目名を指定して下さい？"), key) == 0) {
        return;
    }
    item_list.insert_behind(&item, std::move(key), std::string(new_item_value));
    changed_flag = 1;
}

int MainFlow::edit_item(ListNode& item, const std::string& group) {
    EditorChoice editor = choose_editor(settings_kind, item.name, group);
    if (editor.choices == nullptr) {
        return edit_value(item, editor.caption_word, group);
    }
    return pick_choice(item, editor.choices, editor.caption_word, group);
}

// A save that fails keeps the group's edits: after the failure the question comes again, so
// that the user can mend the cause (free the disk, fix a permission) and save, or decline.
void MainFlow::save_step(const std::string& group) {
    if (changed_flag == 0) {
        return;
    }
    const std::string caption =
        sjis("グループ ") + group + sjis(" は更新されました，保存しますか？");
    while (confirmed(save_list(settings_kind), caption)) {
        auto saved = save_group(settings_path, group, item_list.first(), lock_wait());
        if (saved) {
            return;
        }
        show_file_failure(saved.error());
    }
}

void MainFlow::closing_screen() {
    draw_header(sjis("終了しました"));
    current_console().write_bytes("\n");
    current_console().flush();
}

void MainFlow::show_file_failure(const FileError& error) {
    Console& console = current_console();
    const auto draw = [&] {
        draw_header(sjis("ファイルの読み書きに失敗しました"));
        move_cursor(2, 5);
        // Paths are file-system bytes: written as they are.
        console.write_bytes(error.message());
        move_cursor(2, 7);
        console.write_text(sjis("何かキーを押して下さい"));
    };
    draw();
    console.flush_keys();
    while (console.read_key() == key_redraw) {
        draw();
    }
    kept_errors.push_back(error);
}

ExitStatus run_customizer(int argc, const char* const* argv) {
    SettingsKind kind = settings_kind_from(argc, argv);
    std::optional<std::string> own_path = own_program_path(argc > 0 ? argv[0] : nullptr);
    if (!own_path) {
        std::fputs("ZKCUSTOM: cannot find the program's own path\n", stderr);
        return ExitStatus::usage;
    }
    std::optional<std::string> stem = settings_stem(*own_path, "CUSTOM");
    if (!stem) {
        std::fprintf(stderr,
                     "ZKCUSTOM: the program path %s is too short to name its settings file\n",
                     own_path->c_str());
        return ExitStatus::usage;
    }
    settings_path = settings_path_for(*stem, kind);
    // A file-size limit is a failed save like a full disk, reported on the screen, instead of
    // a kill that leaves the terminal raw.
    std::signal(SIGXFSZ, SIG_IGN);

    MainFlow flow;
    flow.settings_kind = kind;
    {
        TerminalModes modes(STDIN_FILENO, STDOUT_FILENO);
        modes.enter_raw_mode(true);
        // A paste is marked, so that the line editor takes it as text.
        modes.push_sequence(bracketed_paste_on, bracketed_paste_off);
        // Ended early (Ctrl-C, Ctrl-\, a signal) or stopped, the program leaves the cursor
        // below its 80 x 25 screen, so the shell's lines never land inside a menu.
        modes.set_early_end_sequence(std::string(normal_attributes) + cursor_to(1, 25) + "\n");
        Console console(ConsoleOptions{}, TerminalEncoding::from_locale());
        ConsoleScope scope(console);
        flow.run();
    }
    // The terminal is back in its own modes: the failures stand below the closing screen.
    for (const FileError& error : flow.kept_errors) {
        const std::string line = error.message() + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
    std::fflush(stdout);
    return flow.kept_errors.empty() ? ExitStatus::ok : ExitStatus::failed;
}

}  // namespace zk
