// The lock of "saver --login": it ends on the login password of the user who runs the saver,
// checked through PAM (the service "saver", /etc/pam.d/saver).
#pragma once

#include <security/pam_appl.h>

#include <memory>
#include <string>

#include "saver/saver_state.h"

namespace zk {

class LoginCheck : public PasswordCheck {
  public:
    // PAM for the user of the real uid (not $USER) on this terminal, and a first look at the
    // account, so that a PAM that cannot work (no service, a module missing, the account
    // closed) is found before the lock begins. Null, with the reason in `error`, when PAM
    // fails.
    static std::unique_ptr<LoginCheck> start(const std::string& terminal_path, std::string& error);
    ~LoginCheck() override;  // pam_end
    LoginCheck(const LoginCheck&) = delete;
    LoginCheck& operator=(const LoginCheck&) = delete;

    // pam_authenticate, then pam_acct_mgmt (an expired password, which a lock cannot renew,
    // still counts as right). The typed text goes to PAM through the conversation alone, and
    // PAM's copy of it is wiped afterwards. PAM's own delay after a failure is left to the
    // lock's pause.
    bool right(const char* typed) override;

  private:
    LoginCheck() = default;

    pam_handle_t* handle_ = nullptr;
    pam_conv conversation_{};
    const char* typed_ = nullptr;  // during right() only
};

}  // namespace zk
