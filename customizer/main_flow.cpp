#include "customizer/main_flow.h"

#include <algorithm>
#include <initializer_list>
#include <utility>
#include <vector>

#include "customizer/choice_lists.h"
#include "customizer/screen.h"
#include "customizer/selector.h"
#include "customizer/text_screens.h"
#include "terminal/ascii.h"
#include "terminal/console.h"
#include "terminal/encoding.h"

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

}  // namespace

SettingsKind settings_kind_from(const std::vector<std::string>& words) {
    if (words.empty() || words.front().empty()) {
        return SettingsKind::DEF;
    }
    switch (ascii_upper(words.front().front())) {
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

MainFlow::MainFlow(Console& console, SettingsKind kind, std::string settings_path)
    : screen(console, std::move(settings_path)), settings_kind(kind) {}

void MainFlow::run() {
    // An edit that an earlier run kept after a failed save is said below the closing screen.
    for (const std::string& note : kept_edit_notes(screen.settings_path()))
        keep_note(note);
    auto groups = load_groups(screen.settings_path(), &layout);
    // A file that cannot be read ends at the closing screen, which shows the message below.
    if (groups)
        group_list = std::move(*groups);
    else
        kept_errors.push_back(groups.error());
    group_menu();
    closing_screen();
}

bool MainFlow::confirmed(const ListNode* choices, std::string_view caption) {
    const auto answer = select_node(screen, 1, choices, caption, SelectMode::choice);
    return answer && answer.node->value == "YES";
}

LockWait MainFlow::lock_wait() {
    LockWait wait;
    // Another program works on the folder: say so below the question, until it is done.
    wait.announce = [this](const std::string& path) {
        screen.move_cursor(2, 24);
        screen.write_text(sjis("他のプログラムが "));
        screen.write_bytes(path.substr(path.find_last_of('/') + 1));
        screen.write_text(sjis(" を使用中です，終わるまでお待ち下さい"));
        screen.console().flush();
    };
    wait.note = [this](const std::string& note) { keep_note(note); };
    return wait;
}

void MainFlow::keep_note(const std::string& note) {
    if (std::find(notes.begin(), notes.end(), note) == notes.end())
        notes.push_back(note);
}

void MainFlow::group_menu() {
    group_position = 1;
    const std::string caption = sjis("カスタマイズするグループを選択して下さい");
    while (!group_list.empty()) {
        const auto selection =
            select_node(screen, group_position, group_list.first(), caption, SelectMode::groups);
        if (!selection) {
            return;
        }
        group_position = selection.selected_position;
        switch (selection.selected_key) {
            case 'D':
                delete_group(*selection.node);
                break;
            case 'I':
                insert_group(*selection.node);
                break;
            default:
                open_group(selection.node->name);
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
    auto saved = save_group(screen.settings_path(), group.name, nullptr, lock_wait(), &layout);
    if (!saved) {
        show_file_failure(saved.error());
        // A change in place whose folder could not be synced is a change all the same.
        if (saved.error().kind != FileError::Kind::unsynced)
            return;
    }
    group_list.unlink(&group);
}

void MainFlow::insert_group(ListNode& group) {
    std::string name;
    if (!prompt_insertion(screen, sjis("挿入するグループ名を指定して下さい？"), name)) {
        return;
    }
    group_list.insert_behind(&group, std::move(name));
}

void MainFlow::open_group(const std::string& group) {
    item_position = 1;
    auto loaded = load_items(screen.settings_path(), group, &layout);
    if (loaded) {
        item_list = std::move(loaded->items);
        changed_flag = loaded->default_item_made;
        group_lines_as_read = std::move(loaded->lines_as_read);
    } else {
        changed_flag = false;
        show_file_failure(loaded.error());
    }
    item_menu(group);
    save_step(group);
    item_list = NodeList();
    group_lines_as_read.clear();
}

void MainFlow::item_menu(const std::string& group) {
    const std::string caption = group + sjis(" の項目を選択して下さい");
    while (!item_list.empty()) {
        const auto selection =
            select_node(screen, item_position, item_list.first(), caption, SelectMode::items);
        if (!selection) {
            return;
        }
        item_position = selection.selected_position;
        ListNode& item = *selection.node;
        switch (selection.selected_key) {
            case 'D':
                delete_item(item, group);
                break;
            case 'I':
                insert_item(item, group);
                break;
            case 'R':
                changed_flag |= rename_item(screen, item, group);
                break;
            default:
                changed_flag |= edit_item(item, group);
                break;
        }
    }
}

void MainFlow::delete_item(ListNode& item, const std::string& group) {
    if (!confirmed(delete_list(), group + sjis(" の ") + item.name + sjis(" を削除しますか？"))) {
        return;
    }
    item_list.unlink(&item);
    changed_flag = true;
}

void MainFlow::insert_item(ListNode& item, const std::string& group) {
    std::string key;
    if (!prompt_insertion(screen, group + sjis(" の挿入する項目名を指定して下さい？"), key)) {
        return;
    }
    item_list.insert_behind(&item, std::move(key), std::string(new_item_value));
    changed_flag = true;
}

bool MainFlow::edit_item(ListNode& item, const std::string& group) {
    EditorChoice editor = choose_editor(settings_kind, item.name, group);
    if (editor.choices == nullptr) {
        return edit_value(screen, item, editor.caption_word, group);
    }
    return pick_choice(screen, item, editor.choices, editor.caption_word, group);
}

// A save that fails keeps the group's edits: after the failure the question comes again, so
// that the user can mend the cause (free the disk, fix a permission) and save, or decline.
void MainFlow::save_step(const std::string& group) {
    if (!changed_flag) {
        return;
    }
    const std::string caption =
        sjis("グループ ") + group + sjis(" は更新されました，保存しますか？");
    while (confirmed(save_list(settings_kind), caption)) {
        if (save_open_group(group)) {
            return;
        }
    }
}

// What another program added meanwhile stays behind the items; its changes are overwritten
// only when the user says so, and "no" leaves the file as it made it.
bool MainFlow::save_open_group(const std::string& group) {
    auto saved = save_group(screen.settings_path(), group, item_list.first(), group_lines_as_read,
                            OtherChanges::ask, lock_wait(), &layout);
    if (saved && saved->changed_by_another) {
        if (!confirmed(overwrite_list(), sjis("グループ ") + group +
                                             sjis(" は他で変更されました，上書きしますか？"))) {
            return true;
        }
        saved = save_group(screen.settings_path(), group, item_list.first(), group_lines_as_read,
                           OtherChanges::overwrite, lock_wait(), &layout);
    }
    if (!saved) {
        show_file_failure(saved.error());
        // A change in place whose folder could not be synced is saved all the same.
        return saved.error().kind == FileError::Kind::unsynced;
    }
    if (saved->kept_lines > 0) {
        show_note(sjis("グループ ") + group + sjis(" を保存しました"),
                  sjis("他のプログラムが追加した ") + std::to_string(saved->kept_lines) +
                      sjis(" 行も残しました"));
    }
    return true;
}

void MainFlow::closing_screen() {
    screen.draw_header(sjis("終了しました"));
    screen.write_bytes("\n");
    screen.console().flush();
}

namespace {

// A screen of a message below the header, until a key is pressed; `write_message` writes it
// from row 5 on and gives the row below it.
template <class WriteMessage>
void show_until_a_key(Screen& screen, std::string_view caption, WriteMessage&& write_message) {
    const auto draw = [&] {
        screen.draw_header(caption);
        const int below = write_message();
        screen.move_cursor(2, below + 1);
        screen.write_text(sjis("何かキーを押して下さい"));
    };
    draw();
    screen.flush_keys();
    while (screen.read_key() == key_redraw) {
        screen.put_terminal_right();
        draw();
    }
}

}  // namespace

void MainFlow::show_file_failure(const FileError& error) {
    // Paths are file-system bytes: written as they are, in as many rows as they take (the
    // screen's last rows kept for the prompt; the whole message also stands below the closing
    // screen).
    show_until_a_key(screen, sjis("ファイルの読み書きに失敗しました"),
                     [&] { return screen.write_bytes_in_rows(error.message(), 2, 5, 22); });
    kept_errors.push_back(error);
}

void MainFlow::show_note(std::string_view caption, std::string_view note) {
    show_until_a_key(screen, caption, [&] {
        screen.move_cursor(2, 5);
        screen.write_text(note);
        return 6;
    });
}

}  // namespace zk
