// Preloaded under a built program (LD_PRELOAD) by the tests of a lock on the login password:
// pam_start reads its services from the test's own folder (ZK_TEST_PAM_FOLDER, through
// pam_start_confdir) instead of /etc/pam.d, so that the password is one the test knows.
// Without the variable, PAM's own folders as ever.
#include <security/pam_appl.h>

#include <cstdlib>

extern "C" int pam_start(const char* service_name, const char* user,
                         const pam_conv* pam_conversation, pam_handle_t** pamh) {
    return pam_start_confdir(service_name, user, pam_conversation,
                             std::getenv("ZK_TEST_PAM_FOLDER"), pamh);
}
