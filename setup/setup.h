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

// The report on standard output, buffered; a complaint flushes what came before it. On a
// terminal, texts from the files are shown in the terminal's character set with their
// control bytes made harmless. Into a file or pipe they go in the character set that the
// locale names, and as the bytes they are under the C or POSIX locale, which names none.
class StdoutReport : public Report {
  public:
    StdoutReport();
    void print(std::string_view text) override;
    void announce(std::string_view text) override;
    void complain(std::string_view text) override;
    void append_shown(std::string& text, std::string_view cp932) const override;
    // Flushes standard output; false when anything written there was lost.
    bool finish();

  private:
    std::optional<TerminalEncoding> shown_as_;
    bool on_terminal_ = false;
};

}  // namespace zk
