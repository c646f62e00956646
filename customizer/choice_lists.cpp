/*
 * Offers fixed lists of label and value pairs and lets the user pick one of them into an item.
 * Each list is written as UTF-8 text, turned into CP932 nodes on the first call of its function
 * and held in a local static, so later calls return the same pointer. pick_choice finds the
 * starting position in such a list, lets select_node run the dialogue and copies the chosen value
 * into the item.
 */
#include "customizer/choice_lists.h"

#include <string>
#include <utility>
#include <vector>

#include "customizer/selector.h"
#include "terminal/ascii.h"
#include "terminal/encoding.h"

namespace zk {

namespace {

// The label is only a view, so its text must outlive the building of the list; literals do. The
// value owns its text because normal_colours joins it from a prefix.
struct Choice {
    std::string_view label;  // UTF-8 source text
    std::string value;
};

// Nodes in CP932, linked in the given order. Built once and kept to the end of the program.
NodeList choice_list(const std::vector<Choice>& choices) {
    NodeList list;
    // Null puts the first node into the empty list. Each later node goes behind the one just
    // returned, which keeps the order of the vector.
    ListNode* last = nullptr;
    for (const Choice& c : choices)
        last = list.insert_behind(last, sjis(c.label), sjis(c.value));
    return list;
}

// The eight colours in normal video, their values behind value_prefix.
std::vector<Choice> normal_colours(const std::string& value_prefix) {
    // The spaces after the first reset pad each name to seven columns, so the brackets line up:
    // RED gets four, MAGENTA none.
    return {
        {"BLACK\x1b[0m  （\x1b[30m黒\x1b[0m）", value_prefix + "BLACK"},
        {"BLUE\x1b[0m   （\x1b[34m青\x1b[0m）", value_prefix + "BLUE"},
        {"RED\x1b[0m    （\x1b[31m赤\x1b[0m）", value_prefix + "RED"},
        {"MAGENTA\x1b[0m（\x1b[35m紫\x1b[0m）", value_prefix + "MAGENTA"},
        {"GREEN\x1b[0m  （\x1b[32m緑\x1b[0m）", value_prefix + "GREEN"},
        {"CYAN\x1b[0m   （\x1b[36m水\x1b[0m）", value_prefix + "CYAN"},
        {"YELLOW\x1b[0m （\x1b[33m黄\x1b[0m）", value_prefix + "YELLOW"},
        {"WHITE\x1b[0m  （\x1b[37m白\x1b[0m）", value_prefix + "WHITE"},
    };
}

// A node without a value reads as empty text. The view points into the node and must not be used
// once its value is replaced.
std::string_view value_of(const ListNode& node) {
    return node.value ? std::string_view(*node.value) : std::string_view();
}

}  // namespace

const ListNode* colour_list() {
    static const NodeList list = choice_list(normal_colours(""));
    return list.first();
}

const ListNode* pf_colour_list() {
    static const NodeList list = choice_list([] {
        std::vector<Choice> choices{
            {"BLACK\x1b[0m  （\x1b[7m黒,ﾘﾊﾞｰｽ\x1b[0m）", "BLACK"},
            {"BLUE\x1b[0m   （\x1b[7;34m青,ﾘﾊﾞｰｽ\x1b[0m）", "BLUE"},
            {"RED\x1b[0m    （\x1b[7;31m赤,ﾘﾊﾞｰｽ\x1b[0m）", "RED"},
            {"MAGENTA\x1b[0m（\x1b[7;35m紫,ﾘﾊﾞｰｽ\x1b[0m）", "MAGENTA"},
            {"GREEN\x1b[0m  （\x1b[7;32m緑,ﾘﾊﾞｰｽ\x1b[0m）", "GREEN"},
            {"CYAN\x1b[0m   （\x1b[7;36m水,ﾘﾊﾞｰｽ\x1b[0m）", "CYAN"},
            {"YELLOW\x1b[0m （\x1b[7;33m黄,ﾘﾊﾞｰｽ\x1b[0m）", "YELLOW"},
            {"WHITE\x1b[0m  （\x1b[7;37m白,ﾘﾊﾞｰｽ\x1b[0m）", "WHITE"},
        };
        // The prefix keeps the two halves apart: "RED" is choice 3 in reverse video, "~RED" is
        // choice 11 in normal video.
        for (Choice& c : normal_colours("~"))
            choices.push_back(std::move(c));
        return choices;
    }());
    return list.first();
}

const ListNode* use_list() {
    static const NodeList list = choice_list({{"利用する", "YES"}, {"利用しない", "NO"}});
    return list.first();
}

const ListNode* show_list() {
    static const NodeList list = choice_list({{"表示する", "YES"}, {"表示しない", "NO"}});
    return list.first();
}

const ListNode* output_list() {
    static const NodeList list = choice_list({{"出す", "YES"}, {"出さない", "NO"}});
    return list.first();
}

const ListNode* mouse_list() {
    static const NodeList list =
        choice_list({{"利用する", "YES"}, {"利用する,ﾘﾊﾞｰｽ", "YES-R"}, {"利用しない", "NO"}});
    return list.first();
}

const ListNode* delete_list() {
    // The refusal comes first because MainFlow::confirmed highlights the first entry, so Enter
    // alone deletes nothing.
    static const NodeList list = choice_list({{"削除しない", "NO"}, {"削除する", "YES"}});
    return list.first();
}

const ListNode* overwrite_list() {
    static const NodeList list =
        choice_list({{"上書きしない", "NO"}, {"上書きして保存する", "YES"}});
    return list.first();
}

const ListNode* save_list(SettingsKind kind) {
    static const NodeList def = choice_list({{"ZK.DEFに保存する", "YES"}, {"保存しない", "NO"}});
    static const NodeList mnu = choice_list({{"ZK.MNUに保存する", "YES"}, {"保存しない", "NO"}});
    static const NodeList prf = choice_list({{"ZK.PRFに保存する", "YES"}, {"保存しない", "NO"}});
    switch (kind) {
        case SettingsKind::MNU:
            return mnu.first();
        case SettingsKind::PRF:
            return prf.first();
        case SettingsKind::DEF:
            break;
    }
    return def.first();
}

bool pick_choice(Screen& screen, ListNode& item, const ListNode* choices,
                 std::string_view caption_word, std::string_view group_name) {
    const std::string_view current = value_of(item);
    int start = 0;
    int count = 0;
    for (const ListNode* node = choices; node; node = node->next.get()) {
        ++count;
        // Testing start for 0 keeps the first match, while count runs on to the length of the
        // list.
        if (start == 0 && equal_ignoring_ascii_case(value_of(*node), current))
            start = count;
    }
    if (start == 0)
        start = count;

    static const std::string of = sjis(" の ");
    static const std::string please = sjis(" を指定して下さい");
    std::string caption;
    caption.append(group_name).append(of).append(item.name).append(of);
    caption.append(caption_word).append(please);

    const auto chosen = select_node(screen, start, choices, caption, SelectMode::choice);
    // The comparison minds case: "blue" starts on BLUE, and Enter then stores "BLUE" and returns
    // true.
    if (!chosen || value_of(*chosen.node) == current)
        return false;
    // `current` views the old text, so it must not be read after this assignment.
    item.value = std::string(value_of(*chosen.node));
    return true;
}

}  // namespace zk
