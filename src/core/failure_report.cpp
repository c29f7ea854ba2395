/*
 * Turns an exception into a readable report and hands it to a replaceable process-wide handler.
 * Outside sanitizer builds, the __cxa_throw hook at the end stores the raw stack of a throw in a
 * per-thread record; throw_site_trace later uses it if the failure's type matches, otherwise the
 * catching stack is taken. format_failure joins that trace with the type and message. The two
 * handler slots share one mutex, which is released before a handler runs.
 */
#include "core/failure_report.h"

#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <mutex>
#include <pthread.h>
#include <typeinfo>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KT_NO_THROW_HOOK 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KT_NO_THROW_HOOK 1
#endif
#endif

namespace kt {

namespace {

constexpr int MAX_FRAMES = 64;

// The latest throw of this thread: raw frames, symbolised only if it is ever reported.
struct ThrowSite {
    // Null until the thread's first recorded throw; throw_site_trace then finds no site.
    const std::type_info* type = nullptr;
    void* frames[MAX_FRAMES];
    int count = 0;
};
thread_local ThrowSite t_lastThrow;

std::string demangle(const char* name)
{
    int status = 0;
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    // A failed demangling falls back to the raw name. The result is malloc'd, so it is freed here,
    // and free accepts null.
    std::string text = status == 0 && out ? out : name;
    std::free(out);
    return text;
}

// "module(mangled+0x1f) [0xaddr]" -> "module(demangled+0x1f) [0xaddr]"
std::string demangle_frame(const std::string& frame)
{
    const auto open = frame.find('(');
    const auto plus = frame.find('+', open == std::string::npos ? 0 : open);
    // A frame without a symbol name stays as it is: in "app(+0x1f)" open is 3 and plus is 4, so
    // nothing lies between them.
    if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return frame;
    const std::string mangled = frame.substr(open + 1, plus - open - 1);
    return frame.substr(0, open + 1) + demangle(mangled.c_str()) + frame.substr(plus);
}

std::string symbolise(void* const* frames, int count, int skip)
{
    // Frames are return addresses; one byte back lies inside the call, which matters after a call to a
    // noreturn function (a throw), whose return address is already the next function's first byte.
    void* calls[MAX_FRAMES];
    for (int i = 0; i < count; ++i) calls[i] = static_cast<char*>(frames[i]) - 1;
    char** symbols = backtrace_symbols(calls, count);
    std::string out;
    // Frame 0 is the newest, so counting down prints the most recent call last, and skip drops the
    // newest ones: count 5 and skip 2 print frames 4, 3, 2.
    for (int i = count - 1; i >= skip; --i) {
        out += "  ";
        out += symbols ? demangle_frame(symbols[i]) : std::string("?");
        out += '\n';
    }
    std::free(symbols);
    return out;
}

void write_stderr(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
}

// Guards the two handler slots: read from any failing thread, replaced from the main thread.
std::mutex g_handlersMutex;
MainFailureHandlerRef g_main = std::make_shared<const MainFailureHandler>(
    [](std::exception_ptr e, const std::string& trace) { write_stderr(format_failure(e, trace)); });
ThreadFailureHandlerRef g_thread = std::make_shared<const ThreadFailureHandler>(
    [](std::exception_ptr e, const std::string& trace, const std::optional<std::string>& name) {
        write_stderr("Exception in thread " + name.value_or("?") + ":\n" + format_failure(e, trace));
    });

// Rethrows the failure just to ask the runtime for its type. rethrow_exception does not pass
// through __cxa_throw, so the recorded site survives, and the type_info outlives the catch block.
// A null failure gives null.
const std::type_info* dynamic_type(std::exception_ptr failure)
{
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (...) {
        return abi::__cxa_current_exception_type();
    }
    return nullptr;
}

std::string trace_for(std::exception_ptr failure, int skip)
{
    if (auto site = throw_site_trace(failure)) return *site;
    // One more frame is skipped for trace_for itself: skip 1 becomes 2, dropping
    // capture_stack_trace and trace_for when neither is inlined.
    return capture_stack_trace(skip + 1);
}

} // namespace

bool throw_sites_recorded()
{
#ifdef KT_NO_THROW_HOOK
    return false;
#else
    return true;
#endif
}

std::string capture_stack_trace(int skip)
{
    void* frames[MAX_FRAMES];
    const int count = backtrace(frames, MAX_FRAMES);
    return symbolise(frames, count, skip);
}

std::optional<std::string> throw_site_trace(std::exception_ptr failure)
{
    const ThrowSite& site = t_lastThrow;
    if (!site.type || site.count == 0) return std::nullopt;
    const std::type_info* type = dynamic_type(failure);
    // A different type means the record belongs to another throw, so callers fall back to their
    // own stack.
    if (!type || *type != *site.type) return std::nullopt;
    // Frame 0 is the throw hook itself.
    return symbolise(site.frames, site.count, 1);
}

std::string current_failure_text()
{
    const std::exception_ptr failure = std::current_exception();
    // The 2 drops capture_stack_trace and this function, so the fallback stack starts at the
    // caller.
    return format_failure(failure, throw_site_trace(failure).value_or(capture_stack_trace(2)));
}

std::string format_failure(std::exception_ptr failure, const std::string& trace)
{
    std::string kind = "unknown exception";
    std::string what;
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        kind = demangle(typeid(e).name());
        what = e.what();
    } catch (...) {
        if (const std::type_info* t = abi::__cxa_current_exception_type()) kind = demangle(t->name());
    }
    // The type name follows directly, so a non-empty trace must end in a newline, as symbolise's
    // output does.
    std::string out = "Traceback (most recent call last):\n" + trace;
    out += kind;
    if (!what.empty()) out += ": " + what;
    return out;
}

MainFailureHandlerRef set_main_failure_handler(MainFailureHandlerRef handler)
{
    std::lock_guard lock(g_handlersMutex);
    // The old handler leaves through the parameter, so its reference is not dropped under the
    // lock.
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

void restore_failure_handlers(const MainFailureHandlerRef& own_main, MainFailureHandlerRef previous_main,
                              const ThreadFailureHandlerRef& own_thread, ThreadFailureHandlerRef previous_thread)
{
    std::lock_guard lock(g_handlersMutex);
    // Slots are compared by pointer and judged separately: if only the main handler was replaced
    // since, only the thread slot is restored.
    if (g_main == own_main) g_main = std::move(previous_main);
    if (g_thread == own_thread) g_thread = std::move(previous_thread);
}

std::string current_thread_name()
{
    if (QThread* t = QThread::currentThread(); t && !t->objectName().isEmpty()) return t->objectName().toStdString();
    char name[64] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0]) return name;
    return {};
}

void report_main_failure(std::exception_ptr failure)
{
    try {
        const std::string trace = trace_for(failure, 1);
        // h is a copy of the shared pointer, so the handler stays alive even if it is replaced
        // while running, and no lock is held then. A null slot or an empty function means no
        // report.
        if (auto h = main_failure_handler(); h && *h) (*h)(failure, trace);
    } catch (...) {
        // A reporting edge must never throw into the code that caught the failure.
    }
}

void report_thread_failure(std::exception_ptr failure, std::optional<std::string> thread_name)
{
    try {
        if (!thread_name) {
            std::string n = current_thread_name();
            if (!n.empty()) thread_name = std::move(n);
        }
        const std::string trace = trace_for(failure, 1);
        if (auto h = thread_failure_handler(); h && *h) (*h)(failure, trace, thread_name);
    } catch (...) {
    }
}

void run_thread_body(const std::optional<std::string>& thread_name, const std::function<void()>& body)
{
    try {
        body();
    } catch (...) {
        report_thread_failure(std::current_exception(), thread_name);
    }
}

} // namespace kt

#ifndef KT_NO_THROW_HOOK
// Every throw passes here first: note the stack, then hand over to the runtime's own __cxa_throw.
// (The compiler's own declaration takes the type as void*.)
extern "C" [[noreturn]] void __cxa_throw(void* thrown, void* type, void (*destroy)(void*))
{
    using Real = void (*)(void*, void*, void (*)(void*));
    // RTLD_NEXT finds the runtime's definition behind this one; the static limits the lookup to
    // the first throw.
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "__cxa_throw"));
    kt::ThrowSite& site = kt::t_lastThrow;
    site.type = static_cast<const std::type_info*>(type);
    site.count = backtrace(site.frames, kt::MAX_FRAMES);
    // A throw must not return to its caller, so without the real function the process ends.
    if (!real) std::abort();
    real(thrown, type, destroy);
    __builtin_unreachable();
}
#endif
