// The program ZKSETUP: the banner, then the merge of each kind, in the order DEF, PRF, MNU.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "setup/merge.h"
#include "terminal/encoding.h"
#include "terminal/exit_status.h"

namespace zk {

// Runs every merge for the program at program_path and gives the exit status: failed when a
// file could not be read or written, usage when the settings names cannot be made from the
// path.
ExitStatus run_setup(std::string_view program_path, Report& report);

// The report on standard output, buffered; a complaint flushes what came before it. On a
// terminal, texts from the files are shown in the terminal's character set with their
// control bytes made harmless; into a file or pipe they go as the bytes they are.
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
    std::optional<TerminalEncoding> terminal_;
};

}  // namespace zk
