// What a rewrite carries over of the old file's extended attributes: those that the user may
// set, security.* and trusted.* only where the user may set them, file capabilities never;
// and an access list that cannot be carried over stops the replacement.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "settings/file_replace.h"
#include "testing/extended_attributes.h"
#include "testing/file_call_hook.h"
#include "testing/folder_names.h"
#include "testing/scratch_files.h"

namespace zk {
namespace {

namespace fs = std::filesystem;

// File capabilities (version 2): CAP_NET_BIND_SERVICE permitted and effective.
std::string capability_bytes() {
    const std::uint32_t words[5] = {0x02000000 | 1, 1u << 10, 0, 0, 0};
    return std::string(reinterpret_cast<const char*>(words), sizeof words);
}

// The owner's file that a named user may read.
const std::string access_list = acl_bytes({{acl_user_obj, 6, no_id},
                                           {acl_user, 4, other_user},
                                           {acl_group_obj, 4, no_id},
                                           {acl_mask, 4, no_id},
                                           {acl_other, 0, no_id}});

struct AttributeCase {
    const char* name;
    const char* attribute;
    std::string value;
    int answer;  // what setting it on the new file answers: 0 as the system does, else errno
    bool needs_root;
    bool carried;         // the new file has it (else the rewrite goes on without it)
    std::string refusal;  // the replacement's failure ("" done), after "Can't write FILE: "
};

void PrintTo(const AttributeCase& c, std::ostream* os) {
    *os << c.name;
}

// Written whole before the attributes are carried over, as the kernel takes file
// capabilities away at a later write.
const std::string new_content = "A.x=2\r\n" + std::string(100000, 'p') + ".k=v\r\n";

class CarriedAttributes : public ::testing::TestWithParam<AttributeCase> {
  protected:
    ScratchDirectory scratch{"carried_attributes"};
    fs::path dir = scratch.path();
};

TEST_P(CarriedAttributes, AreThoseTheUserMaySetAndNeverCapabilities) {
    const AttributeCase& c = GetParam();
    if (c.needs_root && ::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the old file " << c.attribute;
    const fs::path file = dir / "ZK.DEF";
    write_file(file, "A.x=1\r\n");
    set_attribute(file, c.attribute, c.value);
    FileResult<> replaced;
    {
        harness::FileCallHook hook([&](const harness::CallSeen& call) {
            return call.call == harness::Call::set_attribute && call.name == c.attribute ? c.answer
                                                                                         : 0;
        });
        replaced = replace_file_content(file.string(), new_content);
    }
    if (c.refusal.empty()) {
        EXPECT_TRUE(replaced) << replaced.error();
        EXPECT_EQ(file_bytes(file), new_content);
        EXPECT_EQ(attribute(file, c.attribute), c.carried ? c.value : "");
    } else {
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error().message(), "Can't write " + file.string() + ": " + c.refusal);
        EXPECT_EQ(file_bytes(file), "A.x=1\r\n");
        EXPECT_EQ(attribute(file, c.attribute), c.value);
    }
    EXPECT_TRUE(holds_only(dir, {"ZK.DEF"}));
}

const std::string not_permitted = std::strerror(EPERM);

INSTANTIATE_TEST_SUITE_P(
    Cases, CarriedAttributes,
    ::testing::Values(
        AttributeCase{"ATrustedAttribute", "trusted.origin", "team", 0, true, true, ""},
        AttributeCase{"ASecurityAttribute", "security.origin", "label", 0, true, true, ""},
        AttributeCase{"FileCapabilities", "security.capability", capability_bytes(), 0, true, false,
                      ""},
        // Only a privileged user may set these: without the right, they are left to the
        // system.
        AttributeCase{"ATrustedAttributeTheUserMayNotSet", "trusted.origin", "team", EPERM, true,
                      false, ""},
        AttributeCase{"ASecurityAttributeTheUserMayNotSet", "security.origin", "label", EACCES,
                      true, false, ""},
        AttributeCase{"AUserAttributeThatCannotBeSet", "user.origin", "team release 7", EPERM,
                      false, false,
                      "cannot carry over its attribute user.origin: " + not_permitted},
        AttributeCase{"AnAccessListThatCannotBeCarried", "system.posix_acl_access", access_list,
                      EIO, false, false,
                      "cannot carry over its access list: " + std::string(std::strerror(EIO))},
        AttributeCase{
            "AnAccessListThatTheFileSystemCannotKeep", "system.posix_acl_access", access_list,
            EOPNOTSUPP, false, false,
            "cannot carry over its access list: " + std::string(std::strerror(EOPNOTSUPP))}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zk
