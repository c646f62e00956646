/*
 * Builds a group's line prefix: "Hi" gives "Hi.", which "Hilite.x" does not match.
 */
#include "settings/line_format.h"

namespace zk {

std::string group_prefix(std::string_view group) {
    std::string prefix(group);
    prefix.push_back('.');
    return prefix;
}

}  // namespace zk
