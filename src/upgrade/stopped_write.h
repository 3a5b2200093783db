#pragma once
#include <string>

namespace ostrel {

// Flash writes stopped while the boot monitor may still be running them (it finishes a write on
// its own), remembered across runs by port in the data folder's file "stopped-writes". The
// next run on that port then waits for the monitor's prompt without asking for power.
inline constexpr char kMayStillBeWriting[] = "the router may still be writing: waiting for its prompt";

void RememberStoppedWrite(const std::string& port);
// Whether a write stopped on this port within the last hour may still run.
bool StoppedWriteOn(const std::string& port);
// The monitor's prompt came back: the write is over.
void ForgetStoppedWrite(const std::string& port);

} // namespace ostrel
