#include "saver/login_check.h"

#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace zk {

namespace {

// PAM's questions: a prompt without echo gets the typed text (a copy in memory that PAM
// frees, and wipes, itself); messages get no answer; a prompt with echo (a question for a
// name, which the lock does not ask) fails the conversation.
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
    const char* typed = *static_cast<const char**>(data);
    if (count <= 0 || count > PAM_MAX_NUM_MSG || typed == nullptr)
        return PAM_CONV_ERR;
    auto* answers = static_cast<pam_response*>(
        std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (answers == nullptr)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        switch (messages[i]->msg_style) {
            case PAM_PROMPT_ECHO_OFF:
                answers[i].resp = ::strdup(typed);
                if (answers[i].resp != nullptr)
                    break;
                [[fallthrough]];
            case PAM_PROMPT_ECHO_ON:
                for (int j = 0; j < i; ++j) {
                    if (answers[j].resp != nullptr) {
                        explicit_bzero(answers[j].resp, std::strlen(answers[j].resp));
                        std::free(answers[j].resp);
                    }
                }
                std::free(answers);
                return PAM_CONV_ERR;
            default:
                break;
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

// PAM's own pause after a failure would stop the animation; the lock pauses by itself.
void no_delay(int, unsigned, void*) {}

std::string user_of_real_uid() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return "";
    return found->pw_name;
}

bool account_open(int result) {
    return result == PAM_SUCCESS || result == PAM_NEW_AUTHTOK_REQD;
}

}  // namespace

std::unique_ptr<LoginCheck> LoginCheck::start(const std::string& terminal_path,
                                              std::string& error) {
    const std::string user = user_of_real_uid();
    if (user.empty()) {
        error = "no user name for uid " + std::to_string(::getuid());
        return nullptr;
    }
    std::unique_ptr<LoginCheck> check(new LoginCheck);
    check->conversation_ = pam_conv{converse, &check->typed_};
    const int started = ::pam_start("saver", user.c_str(), &check->conversation_, &check->handle_);
    if (started != PAM_SUCCESS) {
        error = ::pam_strerror(check->handle_, started);
        return nullptr;
    }
    ::pam_set_item(check->handle_, PAM_FAIL_DELAY, reinterpret_cast<const void*>(no_delay));
    if (!terminal_path.empty())
        ::pam_set_item(check->handle_, PAM_TTY, terminal_path.c_str());
    const int account = ::pam_acct_mgmt(check->handle_, PAM_SILENT);
    if (!account_open(account)) {
        error = ::pam_strerror(check->handle_, account);
        return nullptr;
    }
    return check;
}

LoginCheck::~LoginCheck() {
    if (handle_ != nullptr)
        ::pam_end(handle_, PAM_SUCCESS);
}

bool LoginCheck::right(const char* typed) {
    typed_ = typed;
    const bool authenticated = ::pam_authenticate(handle_, PAM_SILENT) == PAM_SUCCESS;
    typed_ = nullptr;
    // Setting the item again wipes the copy that PAM kept.
    ::pam_set_item(handle_, PAM_AUTHTOK, nullptr);
    return authenticated && account_open(::pam_acct_mgmt(handle_, PAM_SILENT));
}

}  // namespace zk
