#pragma once
#include <chrono>
#include <functional>
#include <string>

namespace routersim {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The simulator's report of what it did: one line per event, stamped with the seconds
// since the simulator started.
class Diag {
public:
    using Sink = std::function<void(const std::string& line)>;
    explicit Diag(Sink sink);

    void Log(const char* format, ...) const __attribute__((format(printf, 2, 3)));

private:
    Sink sink;
    std::chrono::steady_clock::time_point start;
};

// A point in time a number of milliseconds ahead.
class Deadline {
public:
    explicit Deadline(int ms);
    int RemainingMs() const;  // 0 once passed
    bool Passed() const;

private:
    std::chrono::steady_clock::time_point at;
};

}  // namespace routersim
