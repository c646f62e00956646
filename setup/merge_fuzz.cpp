// The standard-file merge on any two files (the user's text, a NUL, the standard text): the
// user's lines all stay, each group's in their order, only lines of the two files appear, and
// never an empty one of the standard file.
#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "settings/line_format.h"
#include "settings/line_reader.h"
#include "setup/merge.h"
#include "testing/fuzz_check.h"

using zk::fuzz::check;

namespace {

class SilentReport : public zk::Report {
  public:
    void print(std::string_view) override {}
    void complain(std::string_view) override {}
};

std::string merge(std::string_view user_text, std::string_view standard_text, bool& any_new) {
    zk::Merge merge{std::string(user_text), std::string(standard_text)};
    SilentReport report;
    any_new = merge.run("ZK.DEF", report);
    return merge.text();
}

// The user's lines as the merged file holds them: gathered group by group, the groups in the
// order of their first lines, each group's lines in their order.
std::vector<std::string> gathered(const std::vector<std::string>& lines) {
    std::unordered_map<std::string_view, std::size_t> first_seen;
    for (const std::string& line : lines)
        first_seen.emplace(zk::group_name_of(line), first_seen.size());
    std::vector<std::string> sorted = lines;
    std::stable_sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) {
        return first_seen.at(zk::group_name_of(a)) < first_seen.at(zk::group_name_of(b));
    });
    return sorted;
}

bool is_subsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
    auto at = whole.begin();
    for (const std::string& line : part) {
        at = std::find(at, whole.end(), line);
        if (at == whole.end())
            return false;
        ++at;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [user_text, standard_text] = zk::fuzz::split_at_nul(zk::fuzz::bytes_of(data, size));
    bool any_new = false;
    std::string merged = merge(user_text, standard_text, any_new);

    zk::SettingsLines result = zk::split_settings_text(merged);
    check(result.last_line_ended, "every merged line ends with its line end");
    std::vector<std::string> user = zk::split_settings_text(user_text).lines;
    std::vector<std::string> standard = zk::split_settings_text(standard_text).lines;
    check(is_subsequence(gathered(user), result.lines), "the user's lines stay in their order");
    check(any_new == (result.lines.size() > user.size()), "something new is told as new");
    std::unordered_set<std::string_view> known(user.begin(), user.end());
    known.insert(standard.begin(), standard.end());
    for (const std::string& line : result.lines)
        check(known.contains(line), "every merged line is a line of one of the files");
    check(std::count(result.lines.begin(), result.lines.end(), "") ==
              std::count(user.begin(), user.end(), ""),
          "no empty line is added");

    bool again = false;
    check(merge(merged, standard_text, again) == merged && !again,
          "merging the merged file again adds nothing");

    // Scanned in parts (as large files are, on threads) and matched on threads, the files
    // merge as they do whole.
    zk::Merge in_parts{std::make_unique<zk::MergeFile>(std::string(user_text), 3),
                       std::make_unique<zk::MergeFile>(std::string(standard_text), 4), 3};
    SilentReport report;
    check(in_parts.run("ZK.DEF", report) == any_new && in_parts.text() == merged,
          "files scanned in parts merge as whole ones");
    return 0;
}
