#pragma once
// Process-wide hooks that log every failure nothing else caught, and announce it, without stopping the
// application: exceptions escaping slots and event handlers on the main thread, exceptions escaping the body
// of a worker thread, and Qt's own diagnostic messages.
//
// C++ has no interpreter-wide exception hook, so failures reach the handlers through the catching edges below:
//   - GuardedApplication::notify catches what escapes any event handler or directly connected slot;
//   - guarded(fn) wraps a slot or callable where the application object is not a GuardedApplication;
//   - run_thread_body(name, body) runs a worker thread's body;
//   - a std::terminate handler logs what escaped everything else before the process ends.

#include <QApplication>
#include <QObject>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace kt {

// Announces logged failures. The text is always the Korean source text "오류가 기록되었습니다"; the receiver
// translates it. Emitted from whichever thread failed: connect receivers on the main thread with the default
// (auto) connection so they run there.
class ErrorNotifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    void errorRaised(const QString& text);
};

inline constexpr const char* ERROR_LOGGED_TEXT = "오류가 기록되었습니다";

// The stack of the calling thread, most recent call last, one frame a line (demangled where symbols exist).
std::string capture_stack_trace(int skip = 1);
// "Traceback (most recent call last):\n<frames>\n<type>: <what>" for the failure, with the given stack text.
std::string format_failure(std::exception_ptr failure, const std::string& trace);

// Handlers of failures, like an interpreter's exception hooks: a process-wide slot each, replaced through
// set_*, which returns the previous one. The default handlers write the report to standard error.
using MainFailureHandler = std::function<void(std::exception_ptr failure, const std::string& trace)>;
using ThreadFailureHandler = std::function<void(std::exception_ptr failure, const std::string& trace,
                                                const std::optional<std::string>& thread_name)>;
using MainFailureHandlerRef = std::shared_ptr<const MainFailureHandler>;
using ThreadFailureHandlerRef = std::shared_ptr<const ThreadFailureHandler>;
MainFailureHandlerRef set_main_failure_handler(MainFailureHandlerRef handler);
MainFailureHandlerRef main_failure_handler();
ThreadFailureHandlerRef set_thread_failure_handler(ThreadFailureHandlerRef handler);
ThreadFailureHandlerRef thread_failure_handler();

// Hands a caught failure to the current handler, with the stack of the calling code. Never throws.
void report_main_failure(std::exception_ptr failure);
// As above for a worker thread; without a name the thread's QThread object name or OS name is used.
void report_thread_failure(std::exception_ptr failure, std::optional<std::string> thread_name = std::nullopt);

// Runs a worker thread's body; a failure escaping it is reported and the thread ends normally.
void run_thread_body(const std::optional<std::string>& thread_name, const std::function<void()>& body);

// Wraps a slot so that a failure escaping it is reported instead of unwinding into Qt. The slot takes
// either all of the signal's arguments or none.
template <class F>
auto guarded(F fn)
{
    return [fn = std::move(fn)](auto&&... args) mutable {
        try {
            if constexpr (std::is_invocable_v<F&, decltype(args)...>)
                fn(std::forward<decltype(args)>(args)...);
            else
                fn();
        } catch (...) {
            report_main_failure(std::current_exception());
        }
    };
}

// Delivers one event through `deliver`, reporting a failure that escapes it (false is then the result).
bool deliver_guarded(const std::function<bool()>& deliver);

// The application object of the program: every event and directly connected slot runs inside deliver_guarded.
class GuardedApplication : public QApplication {
    Q_OBJECT
public:
    GuardedApplication(int& argc, char** argv) : QApplication(argc, argv) {}
    bool notify(QObject* receiver, QEvent* event) override;
};

// The installed handlers and the ones they replaced.
class ErrorHooks {
public:
    explicit ErrorHooks(ErrorNotifier* notifier);
    ~ErrorHooks();
    ErrorHooks(const ErrorHooks&) = delete;
    ErrorHooks& operator=(const ErrorHooks&) = delete;

    ErrorNotifier* notifier() const { return _notifier; }
    // Puts the previous handlers back: the failure handlers only while they are still these hooks' own,
    // the Qt message handler always. Empties the active slot when it holds these hooks.
    void restore();

    struct State;  // shared with the installed handlers, which may outlive a call into them

private:
    std::shared_ptr<State> _state;
    ErrorNotifier* _notifier;
};

// Restores the active hooks, if any, then installs new ones on a new notifier with the given parent
// (the application object in the program) and makes them the active ones.
std::shared_ptr<ErrorHooks> install_error_hooks(QObject* parent = nullptr);
std::shared_ptr<ErrorHooks> active_error_hooks();

} // namespace kt
