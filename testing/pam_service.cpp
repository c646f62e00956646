#include "testing/pam_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

namespace zk::harness {

namespace {

void set_in(Options& options, const std::string& name, const std::string& value, char separator) {
    const auto given = std::find_if(options.env.begin(), options.env.end(),
                                    [&](const auto& entry) { return entry.first == name; });
    if (given != options.env.end()) {
        given->second += separator + value;
        return;
    }
    const char* inherited = std::getenv(name.c_str());
    options.env.emplace_back(
        name, inherited && *inherited ? std::string(inherited) + separator + value : value);
}

}  // namespace

PamService::PamService(const std::string& password) {
    // Readable by a program that a test runs as another user.
    ::chmod(folder().c_str(), 0755);
    const auto check = folder() / "check-password";
    write_file(check, "#!/bin/sh\nread -r typed\n[ \"$typed\" = '" + password + "' ]\n");
    ::chmod(check.c_str(), 0755);
    // pam_exec fails as a system error when the script says no: the failure is pam_deny's.
    write_file(folder() / "saver",
               "auth [success=1 default=ignore] pam_exec.so quiet expose_authtok " +
                   check.string() +
                   "\n"
                   "auth requisite pam_deny.so\n"
                   "auth required pam_permit.so\n"
                   "account required pam_permit.so\n");
}

PamService::PamService(Broken broken) {
    ::chmod(folder().c_str(), 0755);
    if (broken == Broken::module_missing)
        write_file(folder() / "saver",
                   "auth required pam_zk_no_such_module.so\n"
                   "account required pam_zk_no_such_module.so\n");
}

std::string PamService::unavailable() {
    if (std::string(ZK_PAM_CONFDIR_LIBRARY).empty())
        return "this Linux-PAM has no pam_start_confdir (it came in 1.4)";
    return "";
}

void PamService::add_to(Options& options) const {
    set_in(options, "LD_PRELOAD", ZK_PAM_CONFDIR_LIBRARY, ':');
    set_in(options, "ASAN_OPTIONS", "verify_asan_link_order=0", ':');
    options.env.emplace_back("ZK_TEST_PAM_FOLDER", folder().string());
}

}  // namespace zk::harness
