#include "devices/owned_thread.h"

#include "core/failure_report.h"

#include <chrono>

#if defined(__linux__)
#include <pthread.h>
#elif defined(__APPLE__)
#include <pthread.h>
#endif

namespace kt {

namespace {

void set_thread_name(const std::string& name)
{
#if defined(__linux__)
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#elif defined(__APPLE__)
    pthread_setname_np(name.c_str());
#else
    (void)name;
#endif
}

} // namespace

OwnedThread::~OwnedThread()
{
    if (!join_for(0.0)) release();
}

bool OwnedThread::start(std::string name, std::function<void()> body)
{
    if (running()) return false;
    if (_thread.joinable()) _thread.join();   // the previous body has returned
    auto state = std::make_shared<State>();
    _state = state;
    _thread = std::thread([state, name = std::move(name), body = std::move(body)]() mutable {
        set_thread_name(name);
        struct Done {
            std::shared_ptr<State> s;
            ~Done() {
                std::lock_guard<std::mutex> lock(s->mutex);
                s->done = true;
                s->cv.notify_all();
            }
        } done{state};
        // Nothing may escape a thread; what the body did not handle goes to the failure report.
        run_thread_body(name, body);
        body = nullptr;   // release what the body captured before reporting done
    });
    return true;
}

bool OwnedThread::running() const
{
    if (!_state) return false;
    std::lock_guard<std::mutex> lock(_state->mutex);
    return !_state->done;
}

bool OwnedThread::join_for(double timeout_s)
{
    if (!_thread.joinable()) return true;
    {
        std::unique_lock<std::mutex> lock(_state->mutex);
        if (!_state->done) {
            const auto wait = std::chrono::duration<double>(timeout_s > 0 ? timeout_s : 0.0);
            if (!_state->cv.wait_for(lock, wait, [this] { return _state->done; })) return false;
        }
    }
    _thread.join();   // the body has returned; only the thread's exit remains
    return true;
}

void OwnedThread::release()
{
    if (_thread.joinable()) _thread.detach();
}

} // namespace kt
