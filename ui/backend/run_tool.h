// Runs a command-line tool directly (no shell) and collects its standard output.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace run_tool {

struct Output {
  int exit_status = -1;  // the exit status, or -1 when the tool ended on a signal
  std::string stdout_text;
};

// Runs `program` (a path, or a name looked up through PATH) with `args`, standard input from
// /dev/null and standard error discarded, and waits for it. Fails only when it cannot be started.
base::Result<Output> run(const std::string& program, const std::vector<std::string>& args);

}  // namespace run_tool
