#include "terminal/program_info.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace zk {

InfoRequest info_request(int argc, const char* const* argv) {
    if (argc != 2 || argv == nullptr || argv[1] == nullptr)
        return InfoRequest::none;
    const std::string_view argument = argv[1];
    if (argument == "--help")
        return InfoRequest::help;
    if (argument == "--version")
        return InfoRequest::version;
    return InfoRequest::none;
}

ExitStatus answer_info_request(InfoRequest request, std::string_view program_name,
                               std::string_view usage) {
    std::string text;
    if (request == InfoRequest::help)
        text = usage;
    else if (request == InfoRequest::version)
        text = std::string(program_name) + " " + ZK_VERSION + "\n";
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    // A full disk or a closed pipe shows only at the flush; help that never arrived is no
    // success.
    if (std::fflush(stdout) != 0 || !written || std::ferror(stdout)) {
        const int error = errno;
        std::fprintf(stderr, "%.*s: cannot write to standard output: %s\n",
                     static_cast<int>(program_name.size()), program_name.data(),
                     std::strerror(error));
        return ExitStatus::failed;
    }
    return ExitStatus::ok;
}

int program_main(int argc, const char* const* argv, std::string_view program_name,
                 std::string_view usage, const std::function<ExitStatus()>& run) {
    if (const InfoRequest request = info_request(argc, argv); request != InfoRequest::none)
        return exit_code(answer_info_request(request, program_name, usage));
    try {
        return exit_code(run());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program_name.size()),
                     program_name.data(), error.what());
        return exit_code(ExitStatus::failed);
    }
}

}  // namespace zk
