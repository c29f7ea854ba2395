/*
 * Sends failures that nothing else caught to the log and announces them through a notifier.
 * Creating the hooks replaces four process-wide handlers (main failure, thread failure, Qt
 * messages, terminate) and keeps the previous ones for the restore. The two failure handlers refer
 * to the hooks' state weakly; the Qt and terminate handlers carry no user data and reach it
 * through raw atomic pointers, which have to be cleared before the state dies. A mutex guards the
 * weak reference to the active hooks.
 */
#include "ui/kit/error_reporting.h"

#include "core/i18n.h"
#include "core/logging.h"

#include <QPointer>
#include <QThread>
#include <cstdio>
#include <mutex>

namespace kt {

namespace {

const char* const LOGGER = "kt.ui.error_reporting";

// Fills the "%s" markers of a translated log template in order.
QString fill(QString tmpl, std::initializer_list<QString> values)
{
    qsizetype from = 0;
    for (const QString& v : values) {
        const qsizetype at = tmpl.indexOf(QLatin1String("%s"), from);
        // Surplus values are dropped; markers left without a value stay in the text.
        if (at < 0) break;
        tmpl.replace(at, 2, v);
        // Searching on behind the inserted value keeps a "%s" inside an exception's text from
        // being taken for the next marker.
        from = at + v.size();
    }
    return tmpl;
}

std::mutex g_activeMutex;  // guards g_active
std::weak_ptr<ErrorHooks> g_active;

} // namespace

bool deliver_guarded(const std::function<bool()>& deliver)
{
    try {
        return deliver();
    } catch (...) {
        report_main_failure(std::current_exception());
        return false;
    }
}

bool GuardedApplication::notify(QObject* receiver, QEvent* event)
{
    // Events nest: one sent from within a handler passes through here again, so the innermost
    // delivery reports the failure and the outer ones carry on.
    return deliver_guarded([&] { return QApplication::notify(receiver, event); });
}

struct ErrorHooks::State {
    // A notifier with a parent can be deleted before the hooks; the pointer is then null and
    // announce() does nothing.
    QPointer<ErrorNotifier> notifier;
    // The slots own the installed handlers; these only recognise them when restoring.
    std::weak_ptr<const MainFailureHandler> ownMain;
    std::weak_ptr<const ThreadFailureHandler> ownThread;
    MainFailureHandlerRef previousMain;
    ThreadFailureHandlerRef previousThread;
    QtMessageHandler previousQt = nullptr;
    std::terminate_handler previousTerminate = nullptr;
    bool restored = false;

    void announce() const
    {
        if (ErrorNotifier* n = notifier.data()) Q_EMIT n->errorRaised(QString::fromUtf8(ERROR_LOGGED_TEXT));
    }
};

namespace {

// Qt's message handler has no user data: it reaches the active hooks through this pointer.
std::atomic<ErrorHooks::State*> g_qtState{nullptr};

} // namespace

// Critical and fatal messages are announced as well as logged, the others only logged. A type not
// listed is logged as a warning, with its number as the name.
static void qt_message_handler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    LogLevel level = LogLevel::WARNING;
    std::string name;
    bool notice = false;
    switch (type) {
    case QtDebugMsg: level = LogLevel::DEBUG, name = "debug"; break;
    case QtInfoMsg: level = LogLevel::INFO, name = "info"; break;
    case QtWarningMsg: level = LogLevel::WARNING, name = "warning"; break;
    case QtCriticalMsg: level = LogLevel::ERROR, name = "critical", notice = true; break;
    case QtFatalMsg: level = LogLevel::CRITICAL, name = "fatal", notice = true; break;
    default: name = std::to_string(int(type)); break;
    }
    log_message(level, LOGGER, "Qt " + name + ": " + message.toStdString());
    if (notice) {
        if (ErrorHooks::State* s = g_qtState.load()) s->announce();
    }
}

namespace {

std::atomic<ErrorHooks::State*> g_terminateState{nullptr};

[[noreturn]] void terminate_handler()
{
    ErrorHooks::State* s = g_terminateState.load();
    // Empty when terminate was called without an exception in flight, for example by destroying a
    // thread that is still joinable; nothing is logged then.
    if (std::exception_ptr e = std::current_exception()) {
        const std::string name = current_thread_name();
        log_message(LogLevel::CRITICAL, LOGGER,
                    fill(_("처리되지 않은 스레드 예외 (%s)\n%s"),
                         {name.empty() ? _("이름 없음") : QString::fromStdString(name),
                          QString::fromStdString(format_failure(e, capture_stack_trace(1)))})
                        .toStdString());
    }
    if (s && s->previousTerminate) s->previousTerminate();
    // A terminate handler must not return, so this covers both a missing previous handler and one
    // that comes back.
    std::abort();
}

} // namespace

ErrorHooks::ErrorHooks(ErrorNotifier* notifier) : _state(std::make_shared<State>()), _notifier(notifier)
{
    if (notifier && !notifier->parent()) _ownNotifier.reset(notifier);
    _state->notifier = notifier;
    // A handler that someone else kept still logs after the hooks are gone, but finds no state and
    // announces nothing.
    std::weak_ptr<State> weak = _state;
    auto ownMain = std::make_shared<const MainFailureHandler>([weak](std::exception_ptr e, const std::string& trace) {
        log_message(LogLevel::CRITICAL, LOGGER,
                    fill(_("처리되지 않은 예외\n%s"), {QString::fromStdString(format_failure(e, trace))}).toStdString());
        if (auto s = weak.lock()) s->announce();
    });
    auto ownThread = std::make_shared<const ThreadFailureHandler>(
        [weak](std::exception_ptr e, const std::string& trace, const std::optional<std::string>& name) {
            const QString who = name && !name->empty() ? QString::fromStdString(*name) : _("이름 없음");
            log_message(LogLevel::CRITICAL, LOGGER,
                        fill(_("처리되지 않은 스레드 예외 (%s)\n%s"), {who, QString::fromStdString(format_failure(e, trace))})
                            .toStdString());
            if (auto s = weak.lock()) s->announce();
        });
    _state->ownMain = ownMain;
    _state->ownThread = ownThread;
    _state->previousMain = set_main_failure_handler(std::move(ownMain));
    _state->previousThread = set_thread_failure_handler(std::move(ownThread));
    // Stored before the handler is installed, so that the first message already finds the state.
    g_qtState.store(_state.get());
    _state->previousQt = qInstallMessageHandler(qt_message_handler);
    g_terminateState.store(_state.get());
    _state->previousTerminate = std::set_terminate(terminate_handler);
}

ErrorHooks::~ErrorHooks()
{
    // Handlers that are still installed must not point at a dead state.
    restore();
}

void ErrorHooks::restore()
{
    // An explicit restore is followed by the destructor's; a second run would put the old handlers
    // over any installed in between.
    if (_state->restored) {
        return;
    }
    _state->restored = true;
    // A handler no slot holds any more cannot be in a slot: null stands for "not ours".
    const MainFailureHandlerRef ownMain = _state->ownMain.lock();
    const ThreadFailureHandlerRef ownThread = _state->ownThread.lock();
    // Where our own handler is gone, the one now in the slot is passed as the handler to put back,
    // instead of the saved one.
    restore_failure_handlers(ownMain, ownMain ? std::move(_state->previousMain) : main_failure_handler(), ownThread,
                             ownThread ? std::move(_state->previousThread) : thread_failure_handler());
    qInstallMessageHandler(_state->previousQt);
    ErrorHooks::State* expected = _state.get();
    // Cleared only while it still points at this state: hooks created later have stored their own
    // pointer, which must stay.
    g_qtState.compare_exchange_strong(expected, nullptr);
    if (std::get_terminate() == &terminate_handler) std::set_terminate(_state->previousTerminate);
    // Set again because a failed exchange overwrites `expected` with the value it found.
    expected = _state.get();
    g_terminateState.compare_exchange_strong(expected, nullptr);

    std::shared_ptr<ErrorHooks> active;  // released after the lock, in case it is the last reference
    // Declared after `active`, so it unlocks before that reference goes. A last reference would
    // run the destructor, whose restore() may lock this same non-recursive mutex.
    std::lock_guard lock(g_activeMutex);
    // An expired slot may only be these hooks on their way out.
    active = g_active.lock();
    if (!active || active.get() == this) g_active.reset();
}

std::shared_ptr<ErrorHooks> install_error_hooks(QObject* parent)
{
    std::shared_ptr<ErrorHooks> old = active_error_hooks();
    // Done before the new hooks are created, so that they save the handlers from before the old
    // hooks and not the old hooks' own. It happens even while the old owner still holds them.
    if (old) old->restore();
    auto hooks = std::make_shared<ErrorHooks>(new ErrorNotifier(parent));
    // Locked only now, because active_error_hooks() and restore() above take the same mutex.
    std::lock_guard lock(g_activeMutex);
    g_active = hooks;
    return hooks;
}

std::shared_ptr<ErrorHooks> active_error_hooks()
{
    std::lock_guard lock(g_activeMutex);
    // The result shares ownership: while a caller keeps it, the hooks are not destroyed even if
    // their owner lets go.
    return g_active.lock();
}

} // namespace kt
