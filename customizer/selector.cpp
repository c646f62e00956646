#include "customizer/selector.h"

#include <string>

#include "customizer/screen.h"
#include "terminal/encoding.h"
#include "terminal/key_codes.h"

namespace zk {

namespace {

constexpr int page_rows = 20;
// With 20 rows to a page the nodes take screen rows 4 to 23.
constexpr int first_row = 4;
constexpr int name_column = 2;
constexpr int value_column = 29;
constexpr int hints_column = 55;
// Columns 2 to 80 inclusive, which makes 79.
constexpr int name_columns = 80 - name_column + 1;
constexpr std::size_t preview_bytes = 50;

// Positions count from 1 over the whole list: 1 and 21 both give row 4, 20 gives row 23.
int row_of(int position) {
    return (position - 1) % page_rows + first_row;
}

// Only capitals are compared here, so read_command() has to deliver letters in that form.
bool returns_node(std::uint8_t command, SelectMode mode) {
    switch (command) {
        case key_enter:
            return true;
        case 'D':
        case 'I':
            return mode != SelectMode::choice;
        case 'R':
            return mode == SelectMode::items;
        default:
            return false;
    }
}

class Selector {
  public:
    Selector(Screen& screen, int start_position, const ListNode* first, std::string_view caption,
             SelectMode mode)
        : screen_(screen),
          first_(first),
          caption_(caption),
          mode_(mode),
          count_(list_length(first)) {
        // The upper limit is applied only to a list that has nodes; for an empty one the position
        // keeps the start value, so it can be greater than count_.
        position_ = start_position < 1 ? 1 : start_position;
        if (count_ > 0 && position_ > count_)
            position_ = count_;
        // Position 45 lies on the page that starts at 41, so this takes 40 steps from the head.
        page_first_ = first_;
        for (int at = 1; page_first_ && at < page_start(position_); ++at)
            page_first_ = page_first_->next.get();
    }

    Selection<const ListNode> run() {
        const MenuMouse mouse(screen_);
        draw_page();
        for (;;) {
            const MenuInput input = screen_.read_menu_input();
            if (input.mouse) {
                if (clicked_highlight(*input.mouse))
                    return {highlighted_, position_, key_enter};
                continue;
            }
            const std::uint8_t command = input.command;
            if (command == key_escape)
                return {};
            if (returns_node(command, mode_)) {
                if (!highlighted_)
                    return {};
                return {highlighted_, position_, command};
            }
            switch (command) {
                case 'N':
                    next_page();
                    break;
                case 'P':
                    previous_page();
                    break;
                case 'B':
                    up_one_row();
                    break;
                case 'F':
                    down_one_row();
                    break;
                case key_redraw:
                    screen_.put_terminal_right();
                    draw_page(TypedAhead::kept);
                    break;
                default:
                    break;
            }
        }
    }

  private:
    // A redraw of the same page keeps the keys typed ahead; a new page drops them.
    enum class TypedAhead { dropped, kept };

    // Expects position_ and page_first_ to belong to the same page, and sets highlighted_ anew
    // while it writes the rows.
    void draw_page(TypedAhead keys = TypedAhead::dropped) {
        static const std::string page_indicator = sjis(" N:↓ P:↑ Page ");
        static const std::string move_hints = sjis(" F:↓ B:↑");
        static const std::string group_hints = sjis(" D)el I)ns");
        static const std::string item_hints = sjis(" D)el I)ns R)en");

        const int page = (position_ - 1) / page_rows;
        screen_.draw_header(caption_);
        // Exactly 20 nodes still go without the indicator. For 41 nodes the page count is (41 - 1)
        // / 20 + 1 = 3.
        if (count_ > page_rows) {
            screen_.move_cursor(hints_column, 1);
            screen_.write_text(page_indicator + std::to_string(page + 1) + "/" +
                               std::to_string((count_ - 1) / page_rows + 1) + " -");
        }
        screen_.move_cursor(hints_column, 2);
        screen_.write_text(move_hints);
        if (mode_ == SelectMode::groups)
            screen_.write_text(group_hints);
        if (mode_ == SelectMode::items)
            screen_.write_text(item_hints);
        if (keys == TypedAhead::dropped)
            screen_.flush_keys();

        const ListNode* node = page_first_;
        highlighted_ = nullptr;
        // j is a position in the whole list, 21 to 40 on the second page, so it can be compared
        // with position_ directly.
        for (int j = page_rows * page + 1; node && j <= page_rows * page + page_rows; ++j) {
            if (j == position_)
                highlighted_ = node;
            screen_.move_cursor(name_column, row_of(j));
            write_name(*node);
            // Written after the name, so the preview covers what a long name has put in column 29
            // and beyond; highlight() and unhighlight() write the name again and bring that part
            // back on top.
            screen_.move_cursor(value_column, row_of(j));
            screen_.write_text(without_controls(value_preview(*node)));
            // Should the list end before position_ is reached, its last node takes the highlight
            // and position_ follows, so that the two still agree.
            if (!node->next && !highlighted_) {
                highlighted_ = node;
                position_ = j;
            }
            node = node->next.get();
        }
        highlight();
    }

    // A file's control bytes must not act on the terminal, nor a wide name run into the next
    // row; the fixed choice labels keep their own colour sequences.
    void write_name(const ListNode& node) {
        if (mode_ == SelectMode::choice)
            screen_.write_text(node.name);
        else
            screen_.write_text(without_controls(sjis_head_within(node.name, name_columns)));
    }

    // Leaves the cursor in column 1 of the highlighted row, as the last step of a drawing or a row
    // move.
    void highlight() {
        if (!highlighted_)
            return;
        screen_.move_cursor_reverse(name_column, row_of(position_));
        write_name(*highlighted_);
        screen_.move_cursor(1, row_of(position_));
    }

    // Reads highlighted_ without a test, so callers check it first.
    void unhighlight() {
        screen_.move_cursor(name_column, row_of(position_));
        write_name(*highlighted_);
    }

    // A click on a row of the page moves the highlight there, and on the highlighted row
    // chooses it (true), as Enter does; the wheel moves the highlight as Up and Down do.
    bool clicked_highlight(const MouseEvent& mouse) {
        constexpr int wheel_up = 4;
        constexpr int wheel_down = 5;
        if (mouse.action != MouseAction::press)
            return false;
        if (mouse.button == wheel_up)
            up_one_row();
        if (mouse.button == wheel_down)
            down_one_row();
        const int row = mouse.y - first_row;
        const int target = page_start(position_) + row;
        if (mouse.button != 0 || !highlighted_ || row < 0 || row >= page_rows || target > count_)
            return false;
        if (target == position_)
            return true;
        unhighlight();
        highlighted_ = page_first_;
        for (int at = page_start(position_); at < target; ++at)
            highlighted_ = highlighted_->next.get();
        position_ = target;
        highlight();
        return false;
    }

    void next_page() {
        // The first position of the next page: from 7 it is 26 / 20 * 20 + 1 = 21, from 21 it is
        // 41. A target behind the end returns without drawing, which also leaves the keys typed
        // ahead in place.
        const int target = (position_ + page_rows - 1) / page_rows * page_rows + 1;
        if (target > count_)
            return;
        turn_page(target);
    }

    void previous_page() {
        // Truncating division: on the first page the target is 1.
        const int target = (position_ - page_rows - 1) / page_rows * page_rows + 1;
        // From 45 the target is 21 and from 7 it is 1, but from 1 it is -19 and nothing happens.
        // The test of count_ is needed because the position of an empty list may be 5, say, which
        // gives the target 1.
        if (target <= 0 || count_ == 0)
            return;
        turn_page(target);
    }

    // A page change walks from the page shown, so deep in a long list it costs one page.
    void turn_page(int target) {
        for (int at = page_start(position_); page_first_ && at < page_start(target); ++at)
            page_first_ = page_first_->next.get();
        for (int at = page_start(position_); page_first_ && at > page_start(target); --at)
            page_first_ = page_first_->previous;
        // Set only after the walks, since both loops start from the page of the old position.
        position_ = target;
        draw_page();
    }

    // 1 to 20 give 1, 21 to 40 give 21.
    static int page_start(int position) { return (position - 1) / page_rows * page_rows + 1; }

    // Stays within the page: at position 21 the remainder is 0, so the highlight does not move
    // although node 20 exists.
    void up_one_row() {
        if (!highlighted_ || !highlighted_->previous || (position_ - 1) % page_rows == 0)
            return;
        // The old row is rewritten first because unhighlight() reads position_ and highlighted_,
        // which change next.
        unhighlight();
        --position_;
        highlighted_ = highlighted_->previous;
        highlight();
    }

    // The counterpart at the lower edge: position 20 gives the remainder 19, so only a page
    // command leads on to 21.
    void down_one_row() {
        if (!highlighted_ || !highlighted_->next || (position_ - 1) % page_rows == page_rows - 1)
            return;
        unhighlight();
        ++position_;
        highlighted_ = highlighted_->next.get();
        highlight();
    }

    Screen& screen_;
    const ListNode* first_;
    // Like the list, the caption's text is borrowed from the caller and must stay alive while the
    // selector runs.
    std::string_view caption_;
    SelectMode mode_;
    int count_;
    int position_;
    const ListNode* page_first_ = nullptr;  // the node in the page's first row
    // The node at position_; null before the first drawing and for an empty list.
    const ListNode* highlighted_ = nullptr;
};

}  // namespace

Selection<const ListNode> select_node(Screen& screen, int start_position, const ListNode* first,
                                      std::string_view caption, SelectMode mode) {
    return Selector(screen, start_position, first, caption, mode).run();
}

// The cast to a const pointer also picks the other overload; without it this function would call
// itself.
Selection<ListNode> select_node(Screen& screen, int start_position, ListNode* first,
                                std::string_view caption, SelectMode mode) {
    // The selector never changes the list; the caller owns it and may.
    const auto selection =
        select_node(screen, start_position, static_cast<const ListNode*>(first), caption, mode);
    // Casting const away is valid here because the nodes came in through a pointer to non-const.
    return {const_cast<ListNode*>(selection.node), selection.selected_position,
            selection.selected_key};
}

std::string_view value_preview(const ListNode& node) {
    if (!node.value)
        return {};
    // A view into the node's own string, so it lasts only while that value is left unchanged. The
    // limit counts bytes and can split a two-byte character.
    return std::string_view(*node.value).substr(0, preview_bytes);
}

}  // namespace zk
