#pragma once

namespace ostrel {

// Counts Ctrl-C (SIGINT) and SIGTERM while it lives; the previous handlers come back after.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    int Count() const;
};

} // namespace ostrel
