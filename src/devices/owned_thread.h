#pragma once
// One named worker thread with a bounded join. A thread still stuck in a call when its owner goes
// away is detached rather than left joinable (which would end the process through std::terminate);
// the body must then hold shared ownership of everything it still touches.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kt {

class OwnedThread {
public:
    OwnedThread() = default;
    ~OwnedThread();
    OwnedThread(const OwnedThread&) = delete;
    OwnedThread& operator=(const OwnedThread&) = delete;

    // Starts the body on a new thread named `name` (at most 15 characters are shown by the system).
    // Returns false, starting nothing, while an earlier thread is still alive.
    [[nodiscard]] bool start(std::string name, std::function<void()> body);
    // Whether a thread exists and its body has not returned.
    bool running() const;
    // Waits up to `timeout_s` real seconds for the body to return; true once the thread is joined
    // (or when there is none).
    [[nodiscard]] bool join_for(double timeout_s);
    // Gives up a thread that is still running: it may finish on its own; nothing waits for it.
    void release();

private:
    struct State {
        std::mutex mutex;               // guards done
        std::condition_variable cv;
        bool done = false;
    };
    std::thread _thread;
    std::shared_ptr<State> _state;
};

} // namespace kt
