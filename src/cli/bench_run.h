#pragma once
#include "cli/commands.h"

#include <string>
#include <vector>

namespace ostrel {

// The routers of a run from --port (one image, kind and method for all) and --bench FILE;
// false (the reason in problem) when they cannot be read.
bool BenchJobs(const FlashOptions& options, std::vector<RouterJob>& jobs, std::string& problem);

// Several routers at once, each its own upgrade, all through one TFTP server: a line per
// router on standard error, each console into a log file of its own, a summary at the end.
// Returns 0 when every router succeeded, else the status of the first that failed.
int RunBench(const FlashOptions& options);

} // namespace ostrel
