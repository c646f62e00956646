// The fixed choice lists of ZKCUSTOM (colours, yes/no questions) and the picking of a choice
// into an item. The lists are constant CP932 data, built once on first use and never
// changed or freed.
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

// Shows the choices under "<group> の <key> の <caption_word> を指定して下さい" (caption_word
// and group_name CP932), starting on the first choice whose value equals the item's value
// ignoring the case of ASCII letters (the last choice when none does). True when the item's
// value was replaced by a different text (compared with case), false when unchanged or on
// Escape. The item receives a copy of the chosen value.
bool pick_choice(Screen& screen, ListNode& item, const ListNode* choices,
                 std::string_view caption_word, std::string_view group_name);

}  // namespace zk
