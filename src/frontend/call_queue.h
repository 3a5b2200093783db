#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace ostrel {

// Calls that other threads hand to a window thread, each caller waiting until its call has run.
// The front end says how to wake its window thread; the window thread runs ServeAll.
class CallQueue {
public:
    // Queues work, wakes the window thread and returns once the work has run there.
    void RunAndWait(const std::function<void()>& work, const std::function<void()>& wakeWindowThread);
    // On the window thread: runs every queued call, in order.
    void ServeAll();

private:
    struct PendingCall {
        const std::function<void()>* work;
        bool done = false;
    };
    std::mutex lock;
    std::condition_variable done;
    std::deque<PendingCall*> pending;
};

} // namespace ostrel
