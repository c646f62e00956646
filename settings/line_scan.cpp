#include "settings/line_scan.h"

namespace zk {

std::string_view tidied_text(std::string_view raw, std::string& scratch) {
    scratch.clear();
    // Room for it at once: a long line's text never takes twice its size while it grows.
    scratch.reserve(raw.size());
    for (char c : raw) {
        if (c != '\r')
            scratch.push_back(c);
    }
    return scratch;
}

}  // namespace zk
