#include "frontend/call_queue.h"

namespace ostrel {

void CallQueue::RunAndWait(const std::function<void()>& work, const std::function<void()>& wakeWindowThread)
{
    PendingCall call{&work};
    {
        std::lock_guard guard(lock);
        pending.push_back(&call);
    }
    wakeWindowThread();
    std::unique_lock wait(lock);
    done.wait(wait, [&call] { return call.done; });
}

void CallQueue::ServeAll()
{
    for (;;) {
        PendingCall* call = nullptr;
        {
            std::lock_guard guard(lock);
            if (pending.empty())
                return;
            call = pending.front();
            pending.pop_front();
        }
        try {
            (*call->work)();
        } catch (...) {
            // The caller waits for its call to end, however it ends.
        }
        {
            std::lock_guard guard(lock);
            call->done = true;
        }
        done.notify_all();
    }
}

} // namespace ostrel
