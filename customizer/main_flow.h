// The program ZKCUSTOM from start to end: the settings file chosen from the command line,
// the group menu, the item menu with its editors, the save step and the closing screen.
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
#include "terminal/controlling_terminal.h"
#include "terminal/exit_status.h"
#include "terminal/program_info.h"

namespace zk {

// The first letter of the first plain word of the command line, upper-cased: M selects MNU,
// P selects PRF, any other letter (or none) DEF.
SettingsKind settings_kind_from(const std::vector<std::string>& words);

// The editor that CR in the item menu hands an item to: a choice list with its caption
// word, or text editing (choices == nullptr) with "文字列". The caption word is CP932.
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
    // Where the groups' lines stand in the file, from its last whole read: a group is
    // opened and saved from it while the file is as it was.
    GroupLayout layout;
    NodeList item_list;  // the open group's, from its opening to the end of its save step
    // The open group's lines as they were read, so that its save keeps what another program
    // added meanwhile and asks before it overwrites another change.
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

    // Loads the groups of the settings file, runs the group menu until Escape and draws the
    // closing screen.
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

    // How a save waits for another program's lock on the settings folder: a notice on the
    // screen after a second; the file layer's notes are kept.
    LockWait lock_wait();
    void keep_note(const std::string& note);
};

// The one line on a window too small for the screens (CP932): the size needed and the size
// the window has.
std::string small_window_line(WindowSize needed, WindowSize has);

// The whole program: its settings path from its own path (or the folder named by --folder or
// ZK_FOLDER), the controlling terminal set up and given back, the flow run; the kept failures
// are written below the closing screen, and the notes behind them. Without a terminal that
// can move its cursor nothing
// is drawn. The exit status: 0; 1 when a file could not be read or written or there is no
// such terminal; 2 for a program path too short.
ExitStatus run_customizer(const char* argv0, const ProgramOptions& options);

}  // namespace zk
