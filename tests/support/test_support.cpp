/*
 * Gives tests their source paths, scaled deadlines, a blocking Python runner and a log recorder.
 * Paths, interpreter and wait factor are fixed at compile time by macros. LogCapture registers its
 * handler on construction and removes it on destruction, and its readers take the same mutex as
 * emit.
 */
#include "support/test_support.h"

#include <QProcess>
#include <stdexcept>

namespace kt::test {

std::filesystem::path source_root() { return std::filesystem::path(KT_SOURCE_ROOT_DIR); }
std::filesystem::path data_root() { return source_root() / "data"; }

bool python_available() { return std::filesystem::exists(KT_PYTHON); }

int wait_factor() { return KT_WAIT_FACTOR; }
int wait_ms(int ms) { return ms * KT_WAIT_FACTOR; }

std::string run_python(const std::string& script, const std::string& stdin_text, int timeout_ms)
{
    // Starting has its own limit of 10 s; timeout_ms counts only from the end of the input.
    QProcess p;
    p.start(QStringLiteral(KT_PYTHON), {QStringLiteral("-c"), QString::fromStdString(script)});
    if (!p.waitForStarted(10000)) throw std::runtime_error("python3 did not start");
    p.write(stdin_text.data(), qint64(stdin_text.size()));
    // Ends the script's stdin; a script reading to the end of input would otherwise block until
    // the timeout.
    p.closeWriteChannel();
    if (!p.waitForFinished(timeout_ms)) {
        p.kill();
        throw std::runtime_error("python3 timed out");
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        throw std::runtime_error("python3 failed: " + p.readAllStandardError().toStdString());
    return p.readAllStandardOutput().toStdString();
}

struct LogCapture::Handler : LogHandler {
    // Mutable, so that a const handler can still be locked.
    mutable std::mutex mutex; // guards records
    std::vector<LogRecord> records;
    void emit(const LogRecord& r) override {
        std::lock_guard lock(mutex);
        records.push_back(r);
    }
};

LogCapture::LogCapture() : _handler(std::make_shared<Handler>())
{
    _handler->level = LogLevel::DEBUG;
    add_log_handler(_handler);
}
LogCapture::~LogCapture() { remove_log_handler(_handler); }

std::vector<LogRecord> LogCapture::records() const
{
    std::lock_guard lock(_handler->mutex);
    return _handler->records;
}

bool LogCapture::contains(LogLevel level, const std::string& needle) const
{
    // Searches a copy taken under the lock, so logging is not held up during the search.
    for (const auto& r : records())
        if (r.level == level && (r.message.find(needle) != std::string::npos || r.traceback.find(needle) != std::string::npos))
            return true;
    return false;
}

void LogCapture::clear()
{
    std::lock_guard lock(_handler->mutex);
    _handler->records.clear();
}

} // namespace kt::test
