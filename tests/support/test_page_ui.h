#pragma once
#include "frontend/page_ui.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrel {

// A page for tests: records the log, the messages, the Start button; boxes close at once.
class TestPageUi : public PageUi {
public:
    void AppendToLog(const std::string& text) override
    {
        std::lock_guard guard(mutex);
        log += text;
    }
    void ShowMessage(const std::string& text) override
    {
        std::lock_guard guard(mutex);
        messages.push_back(text);
    }
    void EnableStart(bool enabled) override
    {
        std::lock_guard guard(mutex);
        startEnabled = enabled;
        // Sticky: enabling the button again does not reset this, so a test can still see
        // afterwards that it was disabled at some point.
        if (!enabled)
            startWasDisabled = true;
    }
    void SetStartCaption(const std::string& caption) override
    {
        std::lock_guard guard(mutex);
        startCaption = caption;
    }
    std::optional<std::string> SelectedAddress() override
    {
        std::lock_guard guard(mutex);
        return address;
    }

    std::string Log()
    {
        std::lock_guard guard(mutex);
        return log;
    }
    std::vector<std::string> Messages()
    {
        std::lock_guard guard(mutex);
        return messages;
    }
    // Waits until a box was shown; returns its text, or "" after timeoutMs.
    std::string WaitForMessage(int timeoutMs)
    {
        // A timeout of 0 returns "" without looking, even if a message is already there.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            {
                // The lock ends before the sleep; otherwise ShowMessage would be held up while
                // this waits for it.
                std::lock_guard guard(mutex);
                if (!messages.empty())
                    return messages.front();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return "";
    }
    bool WaitForLog(const std::string& text, int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            // Log() takes the mutex itself and std::mutex is not recursive, so it must not be held
            // here.
            if (Log().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    bool StartEnabled()
    {
        std::lock_guard guard(mutex);
        return startEnabled;
    }
    std::string StartCaption()
    {
        std::lock_guard guard(mutex);
        return startCaption;
    }
    bool StartWasDisabled()
    {
        std::lock_guard guard(mutex);
        return startWasDisabled;
    }
    // A fresh page state for the next run in the same test.
    void ClearMessages()
    {
        std::lock_guard guard(mutex);
        messages.clear();
        log.clear();
    }
    void SetAddress(std::optional<std::string> value)
    {
        std::lock_guard guard(mutex);
        address = std::move(value);
    }

private:
    std::mutex mutex;
    std::string log;
    std::vector<std::string> messages;
    bool startEnabled = true;
    bool startWasDisabled = false;
    std::string startCaption = "Start";
    std::optional<std::string> address;
};

} // namespace ostrel
