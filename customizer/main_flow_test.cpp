#include "customizer/main_flow.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "customizer/choice_lists.h"
#include "terminal/encoding.h"
#include "terminal/program_info.h"

namespace zk {
namespace {

// A word used up by an option does not count: after "--folder Menu P" the first plain word is "P",
// so the kind is PRF. Behind "--" the word "-p" is plain, but its first letter is "-", which names
// no kind and gives DEF.
TEST(SettingsKindFrom, TakesTheFirstLetterOfTheFirstPlainWord) {
    struct Case {
        std::vector<const char*> argv;
        SettingsKind kind;
    };
    for (const Case& c :
         {Case{{"ZKCUSTOM"}, SettingsKind::DEF}, Case{{"ZKCUSTOM", "M"}, SettingsKind::MNU},
          Case{{"ZKCUSTOM", "mnu"}, SettingsKind::MNU},
          Case{{"ZKCUSTOM", "Menu", "P"}, SettingsKind::MNU},
          Case{{"ZKCUSTOM", "p"}, SettingsKind::PRF}, Case{{"ZKCUSTOM", "x"}, SettingsKind::DEF},
          Case{{"ZKCUSTOM", ""}, SettingsKind::DEF},
          Case{{"ZKCUSTOM", "--folder", "Menu", "P"}, SettingsKind::PRF},
          Case{{"ZKCUSTOM", "--folder=zk", "m"}, SettingsKind::MNU},
          Case{{"ZKCUSTOM", "--", "-p"}, SettingsKind::DEF}}) {
        // These vectors end without a null pointer, so the count passed here is the only bound on
        // the array.
        const ProgramOptions options =
            read_program_options(static_cast<int>(c.argv.size()), c.argv.data());
        EXPECT_EQ(settings_kind_from(options.words), c.kind)
            << testing::PrintToString(std::vector<std::string>(c.argv.begin(), c.argv.end()));
    }
}

struct DispatchCase {
    SettingsKind kind;
    std::string key;
    std::string group;
    // Held as a function, so the list is fetched when the test runs and not while the table is
    // built.
    const ListNode* (*choices)();  // nullptr: text editing
    std::string caption_word;
};

// GoogleTest finds this by argument-dependent lookup and names a failing row "Hi.Beep". The kind
// is not printed, so the DEF and MNU rows for "Color" in "Hi" both read "Hi.Color".
void PrintTo(const DispatchCase& c, std::ostream* os) {
    *os << c.group << "." << c.key;
}

class Dispatch : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(Dispatch, ChoosesTheEditorByKeyAndGroup) {
    const DispatchCase& c = GetParam();
    EditorChoice editor = choose_editor(c.kind, c.key, c.group);
    // Compares addresses, not contents: the list function has to return the same first node on
    // every call.
    EXPECT_EQ(editor.choices, c.choices ? c.choices() : nullptr);
    EXPECT_EQ(editor.caption_word, sjis(c.caption_word));
}

constexpr auto D = SettingsKind::DEF;
constexpr auto P = SettingsKind::PRF;

// Neighbouring rows differ in one field to show what the choice hangs on. "System" picks colours
// in "Direct" but text in "Drive"; "Beep" in "hi" and "color" in "Hi" fall back to text because
// case counts.
INSTANTIATE_TEST_SUITE_P(
    Table, Dispatch,
    ::testing::Values(DispatchCase{P, "Color", "Menu", colour_list, "表示色"},
                      DispatchCase{D, "Color", "Hi", colour_list, "表示色"},
                      DispatchCase{SettingsKind::MNU, "Color", "Hi", nullptr, "文字列"},
                      DispatchCase{SettingsKind::MNU, "Beep", "Hi", nullptr, "文字列"},
                      DispatchCase{P, "System", "Direct", colour_list, "表示色"},
                      DispatchCase{P, "Hidden", "Direct", colour_list, "表示色"},
                      DispatchCase{P, "ReadOnly", "Direct", colour_list, "表示色"},
                      DispatchCase{P, "Direct", "Direct", colour_list, "表示色"},
                      DispatchCase{P, "System", "Drive", nullptr, "文字列"},
                      DispatchCase{P, "Movable", "Drive", colour_list, "表示色"},
                      DispatchCase{P, "Network", "Drive", colour_list, "表示色"},
                      DispatchCase{P, "Movable", "Direct", nullptr, "文字列"},
                      DispatchCase{P, "XMS", "Hi", use_list, "利用の有無"},
                      DispatchCase{P, "EMS", "Hi", use_list, "利用の有無"},
                      DispatchCase{P, "Graph", "Hi", use_list, "利用の有無"},
                      DispatchCase{P, "Mouse", "Hi", mouse_list, "利用の有無"},
                      DispatchCase{P, "Mouse", "Menu", nullptr, "文字列"},
                      DispatchCase{P, "Beep", "Hi", output_list, "出力の有無"},
                      DispatchCase{P, "Time", "Hi", show_list, "表示の有無"},
                      DispatchCase{P, "Logo", "Hi", show_list, "表示の有無"},
                      DispatchCase{P, "PFKey", "Hi", pf_colour_list, "表示色"},
                      DispatchCase{P, "PFKey", "Menu", nullptr, "文字列"},
                      DispatchCase{P, "color", "Hi", nullptr, "文字列"},
                      DispatchCase{P, "Beep", "hi", nullptr, "文字列"},
                      DispatchCase{P, "Title", "Menu", nullptr, "文字列"}));

}  // namespace
}  // namespace zk
