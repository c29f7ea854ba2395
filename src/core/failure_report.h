#pragma once
// Where failures that nothing else caught go, from any thread: process-wide handler slots, the report
// entry points every thread owner calls, and stack traces of where a failure was thrown.
//
// Throw sites: in normal builds every throw records the throwing thread's stack (raw frames, symbolised only
// when reported), so a report shows where the failure arose rather than where it was caught. Sanitizer builds
// intercept throws themselves; there the report shows the catching stack.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kt {

// The stack of the calling thread, most recent call last, one frame a line (demangled where symbols exist).
std::string capture_stack_trace(int skip = 1);
// "Traceback (most recent call last):\n<frames>\n<type>: <what>" for the failure, with the given stack text.
std::string format_failure(std::exception_ptr failure, const std::string& trace);
// The stack where `failure` was thrown on this thread, when it is this thread's latest throw; else nullopt.
[[nodiscard]] std::optional<std::string> throw_site_trace(std::exception_ptr failure);
// The report of the failure being handled (call inside a catch block): its throw site when known, else here.
std::string current_failure_text();

// Whether this build records throw sites (not under sanitizers).
[[nodiscard]] bool throw_sites_recorded();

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
// Puts `previous` back only while the slot still holds `own`.
void restore_failure_handlers(const MainFailureHandlerRef& own_main, MainFailureHandlerRef previous_main,
                              const ThreadFailureHandlerRef& own_thread, ThreadFailureHandlerRef previous_thread);

// Hands a caught failure to the current handler, with the stack where it was thrown (else the calling code's).
// Never throws.
void report_main_failure(std::exception_ptr failure);
// As above for a worker thread; without a name the thread's QThread object name or OS name is used.
void report_thread_failure(std::exception_ptr failure, std::optional<std::string> thread_name = std::nullopt);

// Runs a worker thread's body; a failure escaping it is reported and the thread ends normally.
void run_thread_body(const std::optional<std::string>& thread_name, const std::function<void()>& body);

// The QThread object name of the calling thread, else its OS name, else empty.
std::string current_thread_name();

} // namespace kt
