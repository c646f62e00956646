#include "settings/line_scan.h"

namespace zk {

std::string_view line_text(std::string_view bytes, const ScannedLine& line, std::string& scratch) {
    const std::string_view raw = line.raw(bytes);
    if (!line.cr_inside)
        return raw;
    scratch.clear();
    for (char c : raw) {
        if (c != '\r')
            scratch.push_back(c);
    }
    return scratch;
}

}  // namespace zk
