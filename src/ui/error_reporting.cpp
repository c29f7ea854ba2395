/*
 * Routes failures from guarded event delivery, thread bodies, Qt messages and std::terminate into
 * the log and, where a user should know, to the ErrorNotifier. The report functions turn a caught
 * exception into text and pass it to a replaceable handler, which writes to stderr until
 * ErrorHooks puts its own in place. ErrorHooks remembers what it replaced and gives it back in
 * restore(). Failures can come from any thread, so the handler slots and the active hooks are
 * guarded by mutexes, and the two C-style callbacks reach their state through atomic pointers.
 */
#include "ui/error_reporting.h"

#include "core/i18n.h"
#include "core/logging.h"

#include <QPointer>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <execinfo.h>
#include <mutex>
#include <pthread.h>
#include <typeinfo>

namespace kt {

namespace {

const char* const LOGGER = "kt.ui.error_reporting";

std::string demangle(const char* name)
{
    int status = 0;
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    // A name that cannot be demangled is returned unchanged. The result is malloc'ed, so it is
    // copied before being freed; freeing null is harmless.
    std::string text = status == 0 && out ? out : name;
    std::free(out);
    return text;
}

// "module(mangled+0x1f) [0xaddr]" -> "module(demangled+0x1f) [0xaddr]"
std::string demangle_frame(const std::string& frame)
{
    const auto open = frame.find('(');
    // Searching from the parenthesis skips any plus sign in the module path, as in
    // "libstdc++.so(".
    const auto plus = frame.find('+', open == std::string::npos ? 0 : open);
    // Frames without a symbol, such as "app(+0x1f)", have the plus right after the parenthesis (4
    // <= 3 + 1) and are returned as they are.
    if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return frame;
    const std::string mangled = frame.substr(open + 1, plus - open - 1);
    return frame.substr(0, open + 1) + demangle(mangled.c_str()) + frame.substr(plus);
}

void write_stderr(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
}

// Fills the "%s" markers of a translated log template in order.
QString fill(QString tmpl, std::initializer_list<QString> values)
{
    qsizetype from = 0;
    for (const QString& v : values) {
        const qsizetype at = tmpl.indexOf(QLatin1String("%s"), from);
        if (at < 0) break;
        tmpl.replace(at, 2, v);
        // Continues behind the inserted value, so a "%s" inside an exception message is not taken
        // for the next marker: "a %s b %s" with "%s" and "x" gives "a %s b x". Surplus values are
        // dropped and surplus markers stay.
        from = at + v.size();
    }
    return tmpl;
}

// Prefers the Qt object name, then the system's thread name; empty when neither is set.
std::string current_thread_name()
{
    if (QThread* t = QThread::currentThread(); t && !t->objectName().isEmpty()) return t->objectName().toStdString();
    char name[64] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0]) return name;
    return {};
}

// Guards the two handler slots: read from any failing thread, replaced from the main thread.
std::mutex g_handlersMutex;
// Handlers are held by shared pointer so that a reporter can copy the reference under the lock and
// call it afterwards; replacing the slot meanwhile does not destroy a running handler.
MainFailureHandlerRef g_main = std::make_shared<const MainFailureHandler>(
    [](std::exception_ptr e, const std::string& trace) { write_stderr(format_failure(e, trace)); });
ThreadFailureHandlerRef g_thread = std::make_shared<const ThreadFailureHandler>(
    [](std::exception_ptr e, const std::string& trace, const std::optional<std::string>& name) {
        write_stderr("Exception in thread " + name.value_or("?") + ":\n" + format_failure(e, trace));
    });

std::mutex g_activeMutex;  // guards g_active
std::shared_ptr<ErrorHooks> g_active;

} // namespace

std::string capture_stack_trace(int skip)
{
    void* frames[64];
    const int count = backtrace(frames, 64);
    char** symbols = backtrace_symbols(frames, count);
    std::string out;
    // backtrace() lists the innermost frame first; going backwards puts the latest call last, as
    // the heading in format_failure() promises. Of 10 frames with skip 2, frames 9 down to 2 are
    // printed. Stacks deeper than 64 frames lose their outermost part.
    for (int i = count - 1; i >= skip; --i) {
        out += "  ";
        out += symbols ? demangle_frame(symbols[i]) : std::string("?");
        out += '\n';
    }
    // The symbol strings live in the same block as the array, so one free releases them all.
    std::free(symbols);
    return out;
}

std::string format_failure(std::exception_ptr failure, const std::string& trace)
{
    std::string kind = "unknown exception";
    std::string what;
    try {
        // Rethrowing is the way to learn the type behind an exception_ptr. A std::runtime_error
        // with "disk full" ends the text with "std::runtime_error: disk full"; a thrown int yields
        // just "int", and a null pointer keeps "unknown exception".
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        kind = demangle(typeid(e).name());
        what = e.what();
    } catch (...) {
        if (const std::type_info* t = abi::__cxa_current_exception_type()) kind = demangle(t->name());
    }
    std::string out = "Traceback (most recent call last):\n" + trace;
    out += kind;
    if (!what.empty()) out += ": " + what;
    return out;
}

MainFailureHandlerRef set_main_failure_handler(MainFailureHandlerRef handler)
{
    std::lock_guard lock(g_handlersMutex);
    // After the swap the parameter holds the former handler, which the caller gets back and can
    // reinstall later.
    std::swap(g_main, handler);
    return handler;
}

MainFailureHandlerRef main_failure_handler()
{
    std::lock_guard lock(g_handlersMutex);
    return g_main;
}

ThreadFailureHandlerRef set_thread_failure_handler(ThreadFailureHandlerRef handler)
{
    std::lock_guard lock(g_handlersMutex);
    std::swap(g_thread, handler);
    return handler;
}

ThreadFailureHandlerRef thread_failure_handler()
{
    std::lock_guard lock(g_handlersMutex);
    return g_thread;
}

void report_main_failure(std::exception_ptr failure)
{
    try {
        // The stack has already unwound to the catch block by now, so the trace shows where the
        // failure was caught, not where it was thrown.
        const std::string trace = capture_stack_trace(2);
        // The handler runs on a copied reference with the mutex released, so it may itself replace
        // handlers without deadlocking. An empty slot means nothing is reported.
        if (auto h = main_failure_handler(); h && *h) (*h)(failure, trace);
    } catch (...) {
        // A reporting edge must never throw into the code that caught the failure.
    }
}

void report_thread_failure(std::exception_ptr failure, std::optional<std::string> thread_name)
{
    try {
        // Call this on the failing thread: both the looked-up name and the trace belong to the
        // calling thread.
        if (!thread_name) {
            std::string n = current_thread_name();
            if (!n.empty()) thread_name = std::move(n);
        }
        const std::string trace = capture_stack_trace(2);
        if (auto h = thread_failure_handler(); h && *h) (*h)(failure, trace, thread_name);
    } catch (...) {
    }
}

// An exception leaving a thread's function would end the process through std::terminate; here it
// is reported and the thread finishes normally.
void run_thread_body(const std::optional<std::string>& thread_name, const std::function<void()>& body)
{
    try {
        body();
    } catch (...) {
        report_thread_failure(std::current_exception(), thread_name);
    }
}

bool deliver_guarded(const std::function<bool()>& deliver)
{
    try {
        return deliver();
    } catch (...) {
        report_main_failure(std::current_exception());
        // A delivery that threw counts as an event not handled.
        return false;
    }
}

bool GuardedApplication::notify(QObject* receiver, QEvent* event)
{
    // Keeps exceptions from handlers and slots from unwinding through Qt's event loop, which Qt
    // does not support.
    return deliver_guarded([&] { return QApplication::notify(receiver, event); });
}

// Kept apart from ErrorHooks so that the handlers can refer to it weakly. The own handlers are
// stored beside the previous ones because restore() must recognise whether a slot still holds
// them.
struct ErrorHooks::State {
    QPointer<ErrorNotifier> notifier;
    MainFailureHandlerRef ownMain, previousMain;
    ThreadFailureHandlerRef ownThread, previousThread;
    QtMessageHandler previousQt = nullptr;
    std::terminate_handler previousTerminate = nullptr;
    bool restored = false;

    void announce() const
    {
        // The signal is emitted on the failing thread; a receiver living in another thread gets it
        // queued under an automatic connection. Nothing is emitted once the notifier has been
        // deleted.
        if (ErrorNotifier* n = notifier.data()) Q_EMIT n->errorRaised(QString::fromUtf8(ERROR_LOGGED_TEXT));
    }
};

namespace {

// Qt's message handler has no user data: it reaches the active hooks through this pointer.
std::atomic<ErrorHooks::State*> g_qtState{nullptr};

} // namespace

static void qt_message_handler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    // An unknown message type is logged as a warning under its number. Only critical and fatal
    // messages also notify the user.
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
    // Without a current exception, as after a direct std::terminate() call, nothing is logged
    // here.
    if (std::exception_ptr e = std::current_exception()) {
        const std::string name = current_thread_name();
        log_message(LogLevel::CRITICAL, LOGGER,
                    fill(_("처리되지 않은 스레드 예외 (%s)\n%s"),
                         {name.empty() ? _("이름 없음") : QString::fromStdString(name),
                          QString::fromStdString(format_failure(e, capture_stack_trace(1)))})
                        .toStdString());
    }
    if (s && s->previousTerminate) s->previousTerminate();
    // A terminate handler must not return, so this covers a missing previous handler or one that
    // comes back.
    std::abort();
}

} // namespace

ErrorHooks::ErrorHooks(ErrorNotifier* notifier) : _state(std::make_shared<State>()), _notifier(notifier)
{
    _state->notifier = notifier;
    // The state owns both handlers, so a strong reference in them would form a cycle and never be
    // freed. If the state is gone, the handler still logs and only the notice is left out.
    std::weak_ptr<State> weak = _state;
    _state->ownMain = std::make_shared<const MainFailureHandler>([weak](std::exception_ptr e, const std::string& trace) {
        log_message(LogLevel::CRITICAL, LOGGER,
                    fill(_("처리되지 않은 예외\n%s"), {QString::fromStdString(format_failure(e, trace))}).toStdString());
        if (auto s = weak.lock()) s->announce();
    });
    _state->ownThread = std::make_shared<const ThreadFailureHandler>(
        [weak](std::exception_ptr e, const std::string& trace, const std::optional<std::string>& name) {
            const QString who = name && !name->empty() ? QString::fromStdString(*name) : _("이름 없음");
            log_message(LogLevel::CRITICAL, LOGGER,
                        fill(_("처리되지 않은 스레드 예외 (%s)\n%s"), {who, QString::fromStdString(format_failure(e, trace))})
                            .toStdString());
            if (auto s = weak.lock()) s->announce();
        });
    _state->previousMain = set_main_failure_handler(_state->ownMain);
    _state->previousThread = set_thread_failure_handler(_state->ownThread);
    // The pointer is set before the callback is installed, so a message arriving at once already
    // finds its state; the terminate handler below follows the same order.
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
    if (_state->restored) {
        return;
    }
    _state->restored = true;
    {
        // Comparing and replacing happen under one lock, and only where our own handler is still
        // in place, so one installed later by someone else survives.
        std::lock_guard lock(g_handlersMutex);
        if (g_main == _state->ownMain) g_main = _state->previousMain;
        if (g_thread == _state->ownThread) g_thread = _state->previousThread;
    }
    qInstallMessageHandler(_state->previousQt);
    ErrorHooks::State* expected = _state.get();
    g_qtState.compare_exchange_strong(expected, nullptr);
    if (std::get_terminate() == &terminate_handler) std::set_terminate(_state->previousTerminate);
    // A failed exchange overwrites expected with the value it found, so it is set again before the
    // second comparison. Pointers that already belong to newer hooks are left alone.
    expected = _state.get();
    g_terminateState.compare_exchange_strong(expected, nullptr);

    std::shared_ptr<ErrorHooks> dropped;  // released after the lock, in case it is the last reference
    std::lock_guard lock(g_activeMutex);
    if (g_active.get() == this) std::swap(dropped, g_active);
}

std::shared_ptr<ErrorHooks> install_error_hooks(QObject* parent)
{
    std::shared_ptr<ErrorHooks> old = active_error_hooks();
    // The old hooks go first, so the new ones record the handlers from before them as previous
    // instead of chaining to the old ones. The local reference keeps the old object alive while
    // restore() removes it from g_active.
    if (old) old->restore();
    auto hooks = std::make_shared<ErrorHooks>(new ErrorNotifier(parent));
    std::lock_guard lock(g_activeMutex);
    g_active = hooks;
    return hooks;
}

// Null before the first installation and after the active hooks were restored; the returned copy
// keeps the hooks alive for the caller.
std::shared_ptr<ErrorHooks> active_error_hooks()
{
    std::lock_guard lock(g_activeMutex);
    return g_active;
}

} // namespace kt
