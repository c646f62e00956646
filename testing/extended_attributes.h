// A file's extended attributes as the tests set and read them, through the system calls
// (no setfacl needed), and the POSIX access list in the form the file system keeps it
// (system.posix_acl_access, system.posix_acl_default).
#pragma once

#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace zk {

struct AclEntry {
    std::uint16_t tag;
    std::uint16_t permissions;
    std::uint32_t id;
};
inline constexpr std::uint16_t acl_user_obj = 0x01, acl_user = 0x02, acl_group_obj = 0x04,
                               acl_group = 0x08, acl_mask = 0x10, acl_other = 0x20;
inline constexpr std::uint32_t no_id = 0xffffffff;

inline std::string acl_bytes(const std::vector<AclEntry>& entries) {
    std::string bytes;
    auto put = [&](auto value) {
        bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    };
    put(std::uint32_t{2});
    for (const AclEntry& e : entries) {
        put(e.tag);
        put(e.permissions);
        put(e.id);
    }
    return bytes;
}

// The attribute's value; empty when the file has none.
inline std::string attribute(const std::filesystem::path& file, const char* name) {
    std::string value(256, '\0');
    const ssize_t n = ::getxattr(file.c_str(), name, value.data(), value.size());
    value.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return value;
}

inline void set_attribute(const std::filesystem::path& file, const char* name,
                          const std::string& value) {
    ASSERT_EQ(::setxattr(file.c_str(), name, value.data(), value.size(), 0), 0)
        << name << ": " << std::strerror(errno);
}

}  // namespace zk
