/*
 * Formats printf-style text, stamps it with the time since the Diag was built and hands it to the
 * sink as one line. Deadline measures on the same steady clock, so setting the system time affects
 * neither.
 */
#include "sim/diag.h"

#include <cstdarg>
#include <cstdio>

namespace routersim {
namespace {

std::string FormatList(const char* format, va_list args)
{
    va_list copy;
    // Measuring uses up an argument list, so it works on a copy and leaves args for the second
    // pass.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0)
        return {};
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.pop_back();
    return text;
}

}  // namespace

std::string Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = FormatList(format, args);
    va_end(args);
    return text;
}

Diag::Diag(Sink sink) : sink(std::move(sink)), start(std::chrono::steady_clock::now()) {}

void Diag::Log(const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    const std::string event = FormatList(format, args);
    va_end(args);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    // 12345 ms comes out as "[  12.345] ".
    sink(Format("[%4lld.%03lld] ", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000)) +
         event + "\n");
}

Deadline::Deadline(int ms) : at(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}

int Deadline::RemainingMs() const
{
    // Rounds up: with 0.4 ms left it returns 1, so 0 means that the deadline has really passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool Deadline::Passed() const
{
    return std::chrono::steady_clock::now() >= at;
}

}  // namespace routersim
