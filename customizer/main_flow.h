// ZKCUSTOM's flow on the terminal: the group menu, the item menu with its editors, the save
// step and the closing screen.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "customizer/screen.h"
#include "settings/file_error.h"
#include "settings/group_layout.h"
#include "settings/list_file.h"
#include "settings/list_node.h"
#include "settings/naming.h"

namespace zk {

// By the first letter of the first plain word: M selects MNU, P PRF, anything else DEF.
SettingsKind settings_kind_from(const std::vector<std::string>& words);

// The editor that Enter in the item menu hands an item to: a choice list, or text editing
// (no choices) with "文字列".
struct EditorChoice {
    const ListNode* choices = nullptr;
    std::string caption_word;
};

EditorChoice choose_editor(SettingsKind kind, std::string_view key, std::string_view group);

// The state of one run, from the first screen to the closing screen, and its steps.
struct MainFlow {
    MainFlow(Console& console, SettingsKind kind, std::string settings_path);

    Screen screen;  // the console drawn on, and settings_path
    SettingsKind settings_kind;
    NodeList group_list;  // lives to the end of the run
    // Where the groups stand in the file as last read, so that a group opens and saves
    // without a whole read while the file is as it was.
    GroupLayout layout;
    NodeList item_list;  // the open group's, from its opening to the end of its save step
    // So that a save keeps what another program added meanwhile and asks before it
    // overwrites another change.
    std::vector<std::string> group_lines_as_read;
    int group_position = 1;
    int item_position = 1;
    bool changed_flag = false;
    // Every failure of the file layer, kept for the lines below the closing screen.
    std::vector<FileError> kept_errors;
    // What the file layer told of the file that is no failure (an edit kept by an earlier
    // run, the old owner's access kept through the access list), once each, for the lines
    // below the closing screen.
    std::vector<std::string> notes;

    // From loading the groups to the closing screen.
    void run();

    void group_menu();
    void delete_group(ListNode& group);
    void insert_group(ListNode& group);
    void open_group(const std::string& group);
    void item_menu(const std::string& group);
    void delete_item(ListNode& item, const std::string& group);
    void insert_item(ListNode& item, const std::string& group);
    bool edit_item(ListNode& item, const std::string& group);
    void save_step(const std::string& group);
    // One save of the open group; false when it failed (the failure has been shown).
    bool save_open_group(const std::string& group);
    void closing_screen();

    // A yes/no question on a choice list whose first entry is highlighted; Escape is no.
    bool confirmed(const ListNode* choices, std::string_view caption);

    // Keeps the failure and shows it until a key is pressed, so the next screen does not
    // wipe it unseen.
    void show_file_failure(const FileError& error);
    // A screen of one note, until a key is pressed.
    void show_note(std::string_view caption, std::string_view note);

    // A save waits for another program's lock with a notice on the screen after a second;
    // the file layer's notes are kept.
    LockWait lock_wait();
    void keep_note(const std::string& note);
};

}  // namespace zk
