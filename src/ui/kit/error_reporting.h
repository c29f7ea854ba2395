#pragma once
// Process-wide hooks that log every failure nothing else caught, and announce it, without stopping the
// application: exceptions escaping slots and event handlers on the main thread, exceptions escaping the body
// of a worker thread, and Qt's own diagnostic messages.
//
// C++ has no interpreter-wide exception hook, so failures reach the handlers through the catching edges below:
//   - GuardedApplication::notify catches what escapes any event handler or directly connected slot;
//   - guarded(fn) wraps a slot or callable where the application object is not a GuardedApplication;
//   - run_thread_body(name, body) (core) runs a worker thread's body, and OwnedThread reports what its body throws;
//   - a std::terminate handler logs what escaped everything else before the process ends.

#include "core/failure_report.h"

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
[[nodiscard]] bool deliver_guarded(const std::function<bool()>& deliver);

// The application object of the program: every event and directly connected slot runs inside deliver_guarded.
class GuardedApplication : public QApplication {
    Q_OBJECT
public:
    GuardedApplication(int& argc, char** argv) : QApplication(argc, argv) {}
    bool notify(QObject* receiver, QEvent* event) override;
};

// The installed handlers and the ones they replaced. Whoever installs the hooks owns them and decides when
// they are restored (the application: when run() returns, before the application object goes); the active
// slot only refers to them, so nothing is left to a static's destruction after main returns. A notifier
// without a parent belongs to the hooks.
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

    struct State;  // the installed handlers refer to it weakly: a handler kept by someone else outlives it

private:
    std::shared_ptr<State> _state;
    ErrorNotifier* _notifier;
    std::unique_ptr<ErrorNotifier> _ownNotifier;  // set when the notifier has no parent
};

// Restores the active hooks, if any, then installs new ones on a new notifier with the given parent
// (the application object in the program) and makes them the active ones. The caller holds the only
// owning reference: the hooks are restored when it lets go of them.
[[nodiscard]] std::shared_ptr<ErrorHooks> install_error_hooks(QObject* parent = nullptr);
// The active hooks while their owner keeps them, else nothing.
std::shared_ptr<ErrorHooks> active_error_hooks();

} // namespace kt
