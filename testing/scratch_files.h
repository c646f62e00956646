// Test support for the tests that work on real files: a scratch directory that goes away
// with everything in it, whole files read and written as bytes, and a built program run with
// its output caught in files.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace zk {

// The file's bytes; an empty string when it cannot be read.
inline std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A new directory under the test's temporary directory, removed at the end of the scope even
// when a test took the owner's rights on it away.
class ScratchDirectory {
  public:
    explicit ScratchDirectory(std::string_view prefix) {
        std::string pattern = ::testing::TempDir() + std::string(prefix) + "_XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            ADD_FAILURE() << "cannot make a scratch directory " << pattern;
        else
            path_ = pattern;
    }
    ~ScratchDirectory() {
        if (path_.empty())
            return;
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Every file of a directory (not its subdirectories' files) by name, with its bytes.
inline std::map<std::string, std::string> directory_contents(const std::filesystem::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        files[entry.path().filename().string()] = file_bytes(entry.path());
    return files;
}

// Ids of users and a group that the tests act as; no account needs to exist for them.
inline constexpr uid_t other_user = 54321;
inline constexpr uid_t second_user = 54322;
inline constexpr uid_t third_user = 54323;
inline constexpr gid_t shared_group = 54320;

// Runs fn in a child process that has become the user uid with the primary group gid and
// the supplementary groups; its result is the child's exit status. 126 when the child
// could not change users (only root can; callers skip otherwise).
inline int run_as_user(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                       const std::function<int()>& fn) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(126);
        ::_exit(fn());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Lets every user into the directory and write there, as a shared folder: with the sticky
// bit (mode 1777), or without it (0777, which any user of the folder may rearrange).
inline void share_directory(const std::filesystem::path& dir, bool sticky) {
    std::filesystem::permissions(
        dir, std::filesystem::perms::all |
                 (sticky ? std::filesystem::perms::sticky_bit : std::filesystem::perms::none));
}

struct ProgramOutcome {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

// Runs program as argv0 with args, with no terminal anywhere: standard input from /dev/null,
// standard output into out_path and standard error into err_path, read back at its end
// (standard output only when out_path is a regular file, so /dev/full can stand there).
// The locale is C.UTF-8.
inline ProgramOutcome run_without_terminal(const std::filesystem::path& program,
                                           const std::string& argv0,
                                           const std::vector<std::string>& args,
                                           const std::filesystem::path& out_path,
                                           const std::filesystem::path& err_path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0)
            ::_exit(127);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::setenv("LC_ALL", "C.UTF-8", 1);
        std::vector<char*> argv{const_cast<char*>(argv0.c_str())};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
        ADD_FAILURE() << "cannot run " << program;
        return {};
    }
    ProgramOutcome outcome;
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::filesystem::is_regular_file(out_path))
        outcome.out = file_bytes(out_path);
    outcome.err = file_bytes(err_path);
    return outcome;
}

}  // namespace zk
