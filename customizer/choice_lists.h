// The fixed choice lists (colours, yes/no questions), built once on first use and never freed,
// and the picking of a choice into an item.
#pragma once

#include <string_view>

#include "settings/list_node.h"
#include "settings/naming.h"

namespace zk {

const ListNode* colour_list();     // 8 colours
const ListNode* pf_colour_list();  // 8 colours in reverse video, then 8 normal ("~" values)
const ListNode* use_list();        // 利用する / 利用しない
const ListNode* show_list();       // 表示する / 表示しない
const ListNode* output_list();     // 出す / 出さない
const ListNode* mouse_list();      // 利用する / 利用する,ﾘﾊﾞｰｽ / 利用しない
const ListNode* delete_list();     // 削除しない / 削除する
const ListNode* save_list(SettingsKind kind);  // "ZK.DEFに保存する" (or MNU, PRF) / 保存しない
const ListNode* overwrite_list();              // 上書きしない / 上書きして保存する

class Screen;

// Starts on the choice that matches the item's value but for ASCII case (the last when none
// does), so that "blue" is offered as BLUE; true when the value stored differs, case and all.
bool pick_choice(Screen& screen, ListNode& item, const ListNode* choices,
                 std::string_view caption_word, std::string_view group_name);

}  // namespace zk
