/*
 * Copies a line without its CRs into scratch, which the returned view shows.
 */
#include "settings/line_scan.h"

namespace zk {

std::string_view tidied_text(std::string_view raw, std::string& scratch) {
    scratch.clear();
    for (char c : raw) {
        if (c != '\r')
            scratch.push_back(c);
    }
    return scratch;
}

}  // namespace zk
