// The program ZKSETUP: the banner, then the merge of each kind, in the order DEF, PRF, MNU.
#pragma once

#include <string_view>

#include "setup/merge.h"

namespace zk {

constexpr int exit_ok = 0;
constexpr int exit_file_failed = 1;
constexpr int exit_usage = 2;

// Runs every merge for the program at program_path and gives the exit status: 1 when a
// file could not be read or written, 2 when the settings names cannot be made from the path.
int run_setup(std::string_view program_path, Report& report);

// The report on standard output, buffered; a complaint flushes what came before it.
class StdoutReport : public Report {
  public:
    void print(std::string_view text) override;
    void complain(std::string_view text) override;
    // Flushes standard output; false when anything written there was lost.
    bool finish();
};

}  // namespace zk
