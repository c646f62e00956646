// A PAM service "saver" of the test's own for a built program: in a folder of the test's
// (removed with it), which the program's pam_start reads instead of /etc/pam.d through a
// small preloaded library (pam_confdir_preload.cpp, pam_start_confdir: Linux-PAM 1.4 and
// later). The login password is the one given, whoever runs the program: pam_exec hands it
// to a script that compares it; the account is open.
#pragma once

#include <string>

#include "testing/pty_screen.h"
#include "testing/scratch_files.h"

namespace zk::harness {

class PamService {
  public:
    // A service whose login password is `password` (letters and digits).
    explicit PamService(const std::string& password);
    // A service that cannot work: its modules missing, or (no_service) no file for it at all.
    enum class Broken { module_missing, no_service };
    explicit PamService(Broken broken);

    // Empty when the service can be used here; otherwise why not (for GTEST_SKIP).
    static std::string unavailable();

    // What the program's environment needs: the preload and the folder, and for a sanitized
    // program the leave to have a library loaded before the sanitizer's runtime.
    void add_to(Options& options) const;

    const std::filesystem::path& folder() const { return folder_.path(); }

  private:
    ScratchDirectory folder_{"pam_service"};
};

}  // namespace zk::harness
