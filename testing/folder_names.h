// What a folder holds by name, for the tests that must show that a writer left nothing
// behind: no temporary file of any name, no copy, nothing but the files that should be there.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace zk {

// The names in the folder (its subfolders' names too, not what they hold).
inline std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error))
        names.insert(entry.path().filename().string());
    return names;
}

// Whether the folder holds these names and no other.
inline ::testing::AssertionResult holds_only(const std::filesystem::path& dir,
                                             const std::set<std::string>& names) {
    const std::set<std::string> there = names_in(dir);
    if (there == names)
        return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << dir.string() << ":";
    for (const std::string& name : there) {
        if (!names.contains(name))
            failure << " left behind: " << name << ";";
    }
    for (const std::string& name : names) {
        if (!there.contains(name))
            failure << " missing: " << name << ";";
    }
    return failure;
}

}  // namespace zk
