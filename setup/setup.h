// The program ZKSETUP: the banner, then the merge of each kind, in the order DEF, PRF, MNU.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "setup/merge_standard.h"
#include "terminal/encoding.h"
#include "terminal/exit_status.h"

namespace zk {

// Runs every merge for the program at program_path, on the files beside it or in `folder`
// (named_folder), and gives the exit status: failed when a file could not be read or
// written, usage when the settings names cannot be made from the path. When a file beside
// the program is missing and no settings file stands there, the complaints say how to name
// the folder. A dry run writes nothing and says what it would have done.
ExitStatus run_setup(std::string_view program_path, const std::optional<std::string>& folder,
                     Report& report, MergeMode mode = MergeMode::write);

// The report on standard output, buffered; a complaint (on standard error) flushes what came
// before it. On a terminal, texts from the files are shown in the terminal's character set
// with their control bytes made harmless. Into a file or pipe they go in the character set
// that the locale names, and as the bytes they are under the C or POSIX locale, which names
// none. A report that cannot be written (a full disk, /dev/full, a reader gone) is said once
// on standard error, "ZKSETUP: standard output: No space left on device", and the rest of it
// is not written.
class StdoutReport : public Report {
  public:
    StdoutReport();
    void print(std::string_view text) override;
    void announce(std::string_view text) override;
    void complain(std::string_view text) override;
    void append_shown(std::string& text, std::string_view cp932) const override;
    // Writes out what is left; false when anything written to standard output was lost.
    bool finish();

  private:
    static constexpr std::size_t buffer_size = std::size_t{1} << 16;
    void flush();

    std::optional<TerminalEncoding> shown_as_;
    bool on_terminal_ = false;
    std::string buffer_;
    int write_error_ = 0;
};

}  // namespace zk
