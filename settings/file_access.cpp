#include "settings/file_access.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "settings/file_calls.h"
#include "settings/file_open.h"
#include "terminal/file_descriptor.h"

namespace zk {

namespace {

FileError read_only(const std::string& path, int error) {
    return FileError{FileError::Kind::read_only, path,
                     error == EACCES || error == EPERM ? "read-only file" : reason_of(error)};
}

FileError not_permitted(const std::string& path, std::string_view why) {
    return FileError{FileError::Kind::cannot_write, path,
                     reason_of(EPERM) + ": " + std::string(why)};
}

// As a DOS read-only file: the user may not write it, as the kernel would answer (an access
// list that denies it counts); root, whom the kernel lets write anything, is held to the
// owner's bit.
FileResult<> check_writable(int fd, int folder_fd, const std::string& name,
                            const struct stat& status, const std::string& path) {
    if (::geteuid() == 0)
        return (status.st_mode & S_IWUSR) != 0 ? FileResult<>{} : read_only(path, EACCES);
    if (::faccessat(fd, "", W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0)
        return {};
    if (errno != EINVAL && errno != ENOSYS)
        return read_only(path, errno);
    // A kernel that cannot ask it of a descriptor: asked of the name in the locked folder.
    if (::faccessat(folder_fd, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0)
        return {};
    return read_only(path, errno);
}

// The file's attribute flags (chattr), or none where the file system keeps none.
unsigned attribute_flags(int fd) {
    int flags = 0;
    return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? static_cast<unsigned>(flags) : 0;
}

}  // namespace

FileResult<> check_replaceable(int fd, int folder_fd, const std::string& name,
                               const struct stat& status, const std::string& path,
                               const std::string& temporary_path) {
    if (auto writable = check_writable(fd, folder_fd, name, status, path); !writable)
        return writable;
    // What the exchange of the names needs, which even root cannot overrule.
    const unsigned file_flags = attribute_flags(fd);
    if ((file_flags & FS_IMMUTABLE_FL) != 0)
        return not_permitted(path, "the file is immutable");
    if ((file_flags & FS_APPEND_FL) != 0)
        return not_permitted(path, "the file is append-only");
    const FileDescriptor folder(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const unsigned folder_flags = folder.valid() ? attribute_flags(folder.get()) : 0;
    if ((folder_flags & FS_IMMUTABLE_FL) != 0)
        return not_permitted(path, "its folder is immutable");
    if ((folder_flags & FS_APPEND_FL) != 0)
        return not_permitted(path, "its folder is append-only");
    struct stat folder_status {};
    if (::fstat(folder_fd, &folder_status) == 0 && (folder_status.st_mode & S_ISVTX) != 0 &&
        ::geteuid() != 0 && status.st_uid != ::geteuid() && folder_status.st_uid != ::geteuid())
        return not_permitted(path, "in a sticky folder only the file's owner may replace it");
    if (::faccessat(folder_fd, ".", W_OK | X_OK, AT_EACCESS) != 0)
        return FileError{FileError::Kind::cannot_create_temporary, temporary_path,
                         "cannot create a file in its folder: " + reason_of(errno)};
    return {};
}

namespace {

// --- the access list, as the file system keeps it in system.posix_acl_access ---

constexpr const char* access_list_name = "system.posix_acl_access";

struct AclEntry {
    std::uint16_t tag;
    std::uint16_t permissions;
    std::uint32_t id;
};
constexpr std::uint16_t acl_user_obj = 0x01, acl_user = 0x02, acl_group_obj = 0x04,
                        acl_group = 0x08, acl_mask = 0x10, acl_other = 0x20;
constexpr std::uint32_t acl_version = 2;
constexpr std::uint32_t no_id = 0xffffffff;

std::optional<std::vector<AclEntry>> parsed_access_list(const std::vector<char>& bytes) {
    constexpr std::size_t entry_size = 8;
    std::uint32_t version = 0;
    if (bytes.size() < sizeof version || (bytes.size() - sizeof version) % entry_size != 0)
        return std::nullopt;
    std::memcpy(&version, bytes.data(), sizeof version);
    if (version != acl_version)
        return std::nullopt;
    std::vector<AclEntry> entries;
    for (std::size_t at = sizeof version; at < bytes.size(); at += entry_size) {
        AclEntry e{};
        std::memcpy(&e.tag, bytes.data() + at, 2);
        std::memcpy(&e.permissions, bytes.data() + at + 2, 2);
        std::memcpy(&e.id, bytes.data() + at + 4, 4);
        entries.push_back(e);
    }
    return entries;
}

// In the order the kernel takes: by tag, and named entries by their id.
std::string access_list_bytes(std::vector<AclEntry> entries) {
    std::sort(entries.begin(), entries.end(), [](const AclEntry& a, const AclEntry& b) {
        return a.tag != b.tag ? a.tag < b.tag : a.id < b.id;
    });
    std::string bytes;
    auto put = [&](auto value) {
        bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    };
    put(acl_version);
    for (const AclEntry& e : entries) {
        put(e.tag);
        put(e.permissions);
        put(e.tag == acl_user || e.tag == acl_group ? e.id : no_id);
    }
    return bytes;
}

std::vector<AclEntry> access_list_of_mode(mode_t mode) {
    return {{acl_user_obj, static_cast<std::uint16_t>((mode >> 6) & 7), no_id},
            {acl_group_obj, static_cast<std::uint16_t>((mode >> 3) & 7), no_id},
            {acl_other, static_cast<std::uint16_t>(mode & 7), no_id}};
}

AclEntry* entry_of(std::vector<AclEntry>& entries, std::uint16_t tag, std::uint32_t id = no_id) {
    for (AclEntry& e : entries) {
        if (e.tag == tag && (id == no_id || e.id == id))
            return &e;
    }
    return nullptr;
}

// The access list of the new file, owned by new_owner:new_group, that gives the old owner and
// the old group what they had, and the others no more: every entry holds what it gave
// (its permissions within the old mask), the old owner and group get entries of their own,
// the new group what its members had, and the mask lets every entry through.
std::vector<AclEntry> keeping_access(std::vector<AclEntry> entries, const struct stat& old,
                                     uid_t new_owner, gid_t new_group) {
    if (const AclEntry* mask = entry_of(entries, acl_mask)) {
        const std::uint16_t through = mask->permissions;
        for (AclEntry& e : entries) {
            if (e.tag == acl_user || e.tag == acl_group_obj || e.tag == acl_group)
                e.permissions &= through;
        }
        std::erase_if(entries, [](const AclEntry& e) { return e.tag == acl_mask; });
    }
    auto set_named = [&](std::uint16_t tag, std::uint32_t id, std::uint16_t permissions) {
        if (AclEntry* named = entry_of(entries, tag, id))
            named->permissions = permissions;
        else
            entries.push_back({tag, permissions, id});
    };
    if (new_owner != old.st_uid)
        set_named(acl_user, old.st_uid, entry_of(entries, acl_user_obj)->permissions);
    if (new_group != old.st_gid) {
        AclEntry* group_obj = entry_of(entries, acl_group_obj);
        const std::uint16_t old_group = group_obj->permissions;
        // The new group's members had their own entry, or else what the others had, but no
        // more than any group entry gave them.
        std::uint16_t theirs = entry_of(entries, acl_other)->permissions;
        if (const AclEntry* own = entry_of(entries, acl_group, new_group)) {
            theirs = own->permissions;
        } else {
            theirs &= old_group;
            for (const AclEntry& e : entries)
                if (e.tag == acl_group)
                    theirs &= e.permissions;
        }
        std::erase_if(entries,
                      [&](const AclEntry& e) { return e.tag == acl_group && e.id == new_group; });
        set_named(acl_group, old.st_gid, old_group);
        entry_of(entries, acl_group_obj)->permissions = theirs;
    }
    std::uint16_t mask = 0;
    bool named = false;
    for (const AclEntry& e : entries) {
        if (e.tag == acl_user || e.tag == acl_group_obj || e.tag == acl_group)
            mask |= e.permissions;
        named = named || e.tag == acl_user || e.tag == acl_group;
    }
    if (named)
        entries.push_back({acl_mask, mask, no_id});
    return entries;
}

// The permission bits that go with the list (the group's from the mask where there is one).
mode_t mode_of_access_list(const std::vector<AclEntry>& entries) {
    const AclEntry* mask = nullptr;
    const AclEntry* group = nullptr;
    mode_t mode = 0;
    for (const AclEntry& e : entries) {
        if (e.tag == acl_user_obj)
            mode |= static_cast<mode_t>(e.permissions) << 6;
        else if (e.tag == acl_other)
            mode |= e.permissions;
        else if (e.tag == acl_mask)
            mask = &e;
        else if (e.tag == acl_group_obj)
            group = &e;
    }
    const AclEntry* group_bits = mask != nullptr ? mask : group;
    if (group_bits != nullptr)
        mode |= static_cast<mode_t>(group_bits->permissions) << 3;
    return mode;
}

// --- extended attributes ---

bool starts_with(std::string_view text, std::string_view start) {
    return text.substr(0, start.size()) == start;
}

// The access lists that the file system keeps as attributes.
bool is_access_list(std::string_view name) {
    return starts_with(name, "system.") && name.find("acl") != std::string_view::npos;
}

// Attributes that are no settings of the file to carry: a folder's default list, and file
// capabilities, which like set-uid are a privilege that a rewrite must not hand on. The
// POSIX access list is made anew.
bool never_carried(std::string_view name) {
    return name == "system.posix_acl_default" || name == access_list_name ||
           name == "security.capability" || (starts_with(name, "system.") && !is_access_list(name));
}

// What an attribute call gives (a list of names, a value): asked first for its size, then
// into a buffer of that size, again while it grows in between. nullopt (errno set) on a
// failure.
template <class Call>
std::optional<std::vector<char>> attribute_bytes(Call&& call) {
    for (int round = 0; round < 8; ++round) {
        const ssize_t size = call(nullptr, 0);
        if (size < 0)
            return std::nullopt;
        std::vector<char> bytes(static_cast<std::size_t>(size));
        const ssize_t got = call(bytes.data(), bytes.size());
        if (got >= 0) {
            bytes.resize(static_cast<std::size_t>(got));
            return bytes;
        }
        if (errno != ERANGE)
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::vector<char>> attribute_names(int fd) {
    return attribute_bytes(
        [fd](char* buffer, std::size_t size) { return ::flistxattr(fd, buffer, size); });
}

std::optional<std::vector<char>> attribute_value(int fd, const char* name) {
    return attribute_bytes(
        [fd, name](char* buffer, std::size_t size) { return ::fgetxattr(fd, name, buffer, size); });
}

FileError carry_failure(const std::string& path, std::string why) {
    return FileError{FileError::Kind::cannot_write, path, std::move(why)};
}

// The extended attributes that the user may set, but for the POSIX access list. A security
// or trusted attribute that only a privileged user may set is left to the system.
FileResult<> carry_attributes(int from, int to, const std::string& path) {
    const auto names = attribute_names(from);
    if (!names) {
        if (errno == ENOTSUP)
            return {};
        return carry_failure(path, "cannot read its extended attributes: " + reason_of(errno));
    }
    FileCalls& calls = file_calls();
    for (std::size_t at = 0; at < names->size();) {
        const char* name = names->data() + at;
        const std::string_view name_text(name);
        at += name_text.size() + 1;
        if (name_text.empty() || never_carried(name_text))
            continue;
        const auto value = attribute_value(from, name);
        if (!value) {
            if (errno == ENODATA)
                continue;
            return carry_failure(path, "cannot read its attribute " + std::string(name_text) +
                                           ": " + reason_of(errno));
        }
        if (calls.set_attribute(to, name, value->data(), value->size()) == 0)
            continue;
        const int error = errno;
        if (is_access_list(name_text))
            return carry_failure(path, "cannot carry over its access list: " + reason_of(error));
        const bool privileged =
            starts_with(name_text, "security.") || starts_with(name_text, "trusted.");
        if (privileged && (error == EPERM || error == EACCES || error == ENOTSUP))
            continue;
        return carry_failure(path, "cannot carry over its attribute " + std::string(name_text) +
                                       ": " + reason_of(error));
    }
    return {};
}

std::string user_name(uid_t uid) {
    std::vector<char> buffer(4096);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_name;
    return std::to_string(uid);
}

std::string group_name(gid_t gid) {
    std::vector<char> buffer(4096);
    struct group entry {};
    struct group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->gr_name;
    return std::to_string(gid);
}

// What became of the owner and group that could not be kept ("belongs to bob"), and whose
// access the list keeps ("alice").
struct OwnerChange {
    std::string now;
    std::string would;  // the same, as what a rewrite would make
    std::string kept;
    bool both = false;
};

OwnerChange owner_change(const struct stat& old, const struct stat& made) {
    OwnerChange change;
    const bool owner = made.st_uid != old.st_uid;
    const bool group = made.st_gid != old.st_gid;
    change.both = owner && group;
    if (owner) {
        change.now = "belongs to " + user_name(made.st_uid);
        change.would = "belong to " + user_name(made.st_uid);
        change.kept = user_name(old.st_uid);
    }
    if (group) {
        const std::string and_ = owner ? " and " : "";
        change.now += and_ + "is in the group " + group_name(made.st_gid);
        change.would += and_ + "be in the group " + group_name(made.st_gid);
        change.kept += and_ + "the group " + group_name(old.st_gid);
    }
    return change;
}

// "PATH now belongs to bob; alice keeps its access through the file's access list".
std::string note_of_new_owner(const std::string& path, const OwnerChange& change) {
    return path + " now " + change.now + "; " + change.kept +
           (change.both ? " keep their" : " keeps its") + " access through the file's access list";
}

}  // namespace

FileResult<std::string> carry_over(int to, int from, const struct stat& old,
                                   const std::string& path) {
    FileCalls& calls = file_calls();
    auto failure = [&](int error) { return carry_failure(path, reason_of(error)); };
    // The owner and the group first, while the file is open to its maker alone.
    if (calls.change_owner(to, old.st_uid, old.st_gid) != 0) {
        if (errno != EPERM)
            return failure(errno);
        if (calls.change_owner(to, static_cast<uid_t>(-1), old.st_gid) != 0 && errno != EPERM)
            return failure(errno);
    }
    struct stat made {};
    if (calls.status(to, &made) != 0)
        return failure(errno);
    const bool kept = made.st_uid == old.st_uid && made.st_gid == old.st_gid;

    // Then the access list, and the attributes, before any permission bit is widened.
    const auto old_list_bytes = attribute_value(from, access_list_name);
    if (!old_list_bytes && errno != ENODATA && errno != ENOTSUP)
        return carry_failure(path, "cannot read its access list: " + reason_of(errno));
    std::optional<std::vector<AclEntry>> old_list;
    if (old_list_bytes) {
        old_list = parsed_access_list(*old_list_bytes);
        if (!old_list)
            return carry_failure(path, "cannot carry over its access list: it is not one");
    }
    mode_t mode = old.st_mode & 01777;
    if (kept && old_list) {
        if (calls.set_attribute(to, access_list_name, old_list_bytes->data(),
                                old_list_bytes->size()) != 0)
            return carry_failure(path, "cannot carry over its access list: " + reason_of(errno));
    } else if (!kept) {
        const auto list = keeping_access(old_list ? *old_list : access_list_of_mode(old.st_mode),
                                         old, made.st_uid, made.st_gid);
        const std::string bytes = access_list_bytes(list);
        if (calls.set_attribute(to, access_list_name, bytes.data(), bytes.size()) != 0) {
            const int error = errno;
            if (error == ENOTSUP || error == EOPNOTSUPP) {
                const OwnerChange change = owner_change(old, made);
                return carry_failure(path, "the new file would " + change.would +
                                               ", and its file system keeps no access list to "
                                               "keep the access of " +
                                               change.kept);
            }
            return carry_failure(path, "cannot give the old owner its access: " + reason_of(error));
        }
        mode = (old.st_mode & S_ISVTX) | mode_of_access_list(list);
    } else {
        // No list: none that the folder's default gave the new file either.
        if (calls.remove_attribute(to, access_list_name) != 0 && errno != ENODATA &&
            errno != ENOTSUP && errno != EOPNOTSUPP)
            return carry_failure(path, "cannot clear its access list: " + reason_of(errno));
    }
    if (auto carried = carry_attributes(from, to, path); !carried)
        return carried.error();
    if (calls.change_mode(to, mode) != 0)
        return failure(errno);
    return kept ? std::string() : note_of_new_owner(path, owner_change(old, made));
}

}  // namespace zk
