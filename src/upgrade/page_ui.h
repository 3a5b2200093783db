#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace ostrel {

// Where console text and progress lines go. AppendToLog returns once the text is shown.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void AppendToLog(const std::string& text) = 0;
    // Called again and again while the window thread waits for a worker (closing the
    // console, leaving), so that requests the worker already handed over are carried out.
    virtual void ServePending() {}
};

// Bytes handed to the line so far, of total; for whoever draws a progress bar.
class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual void Progress(std::uint64_t done, std::uint64_t total) = 0;
};

// What a flashing sequence needs from its page. Every call returns once the page has done it;
// ShowMessage returns when the technician has closed the box (OK button, no icon).
class PageUi : public LogSink {
public:
    virtual void ShowMessage(const std::string& text) = 0;
    virtual void EnableStart(bool enabled) = 0;
    virtual void SetStartCaption(const std::string& caption) = 0;
    // The entry selected in the PC address list, if any (network page only).
    virtual std::optional<std::string> SelectedAddress() { return std::nullopt; }
};

} // namespace ostrel
