#pragma once
// Helpers shared by the tests: the source tree, the Python oracle, temporary folders, log capture.

#include "core/logging.h"

#include <QString>
#include <QStringList>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kt::test {

std::filesystem::path source_root();
std::filesystem::path data_root();

// Runs /usr/bin/python3 with the script text and stdin; returns stdout. QFAIL-friendly: throws std::runtime_error
// with stderr when the interpreter fails.
std::string run_python(const std::string& script, const std::string& stdin_text = {}, int timeout_ms = 60000);
bool python_available();

// Waits on real time (a real binary's screens, a peer's reconnect) are given for an optimised build on a
// quiet machine; a sanitizer build runs several times slower. wait_factor() is the build's factor
// (KT_TEST_WAIT_SCALE, set by the asan and tsan presets); wait_ms(ms) is ms times it. Only deadlines are
// scaled: a span during which something must not happen stays as the test states it.
int wait_factor();
int wait_ms(int ms);

// Records every log record while alive.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<LogRecord> records() const;
    bool contains(LogLevel level, const std::string& needle) const;
    void clear();

private:
    struct Handler;
    std::shared_ptr<Handler> _handler;
};

} // namespace kt::test
