#pragma once
// The application log: one rotating file (or standard error), secret masking, per-module loggers.
// Thread-safe: every thread logs through the same handlers.

#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt {

enum class LogLevel { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };
std::string_view level_name(LogLevel level);

struct LogRecord {
    LogLevel level;
    std::string name;       // dotted module name, e.g. "kt.core.i18n"
    std::string message;
    std::string traceback;  // empty, or the lines that follow the message
    double created = 0;     // wall-clock seconds
};

class LogHandler {
public:
    virtual ~LogHandler() = default;
    virtual void emit(const LogRecord& record) = 0;
    LogLevel level = LogLevel::INFO;
};

// Installs the application's handler: the rotating file at `path` (2,000,000 bytes, five backups),
// or, with no path or with `error`, standard error after a warning naming the error.
std::shared_ptr<LogHandler> configure_app_logging(const std::optional<std::filesystem::path>& path,
                                                  const std::optional<std::string>& error = std::nullopt);
// Handlers added by others (tests, the error reporter) are never touched by configure_app_logging.
void add_log_handler(std::shared_ptr<LogHandler> handler);
void remove_log_handler(const std::shared_ptr<LogHandler>& handler);
// Removes the handlers configure_app_logging installed (tests and shut-down).
void reset_app_logging();

// "%(asctime)s %(levelname)s %(name)s: %(message)s" with the traceback lines appended, then masked.
std::string format_log_record(const LogRecord& record);

// Texts shorter than this many characters are not registered: masked wherever they occur, they would
// cover ordinary words and numbers and tell by the masks what the secret is. Such a secret must never be
// logged at all; the key rules of redact still mask it where it stands as a key's value.
inline constexpr std::size_t MIN_SECRET_LENGTH = 8;
// Registers a text secret of at least MIN_SECRET_LENGTH characters (code points) for masking.
void register_secret(std::string_view value);
void register_secret(const QString& value);
// The masking of every logged text. Besides the key rules and the registered secrets (whole, in pieces of
// MIN_SECRET_LENGTH inside other text, or echoed in short words that give back that much of one), the
// `known` secrets are masked wherever they occur whatever their length: a caller that holds what it sent
// (the password of a login) masks it in the answer it shows.
std::string redact(std::string_view text, const std::vector<std::string>& known = {});

void log_message(LogLevel level, std::string_view name, std::string_view message, std::string_view traceback = {});

// A module's logger: Logger log{"kt.devices.poller"}; log.warning("...").
class Logger {
public:
    explicit Logger(std::string name) : _name(std::move(name)) {}
    void debug(std::string_view m) const { log_message(LogLevel::DEBUG, _name, m); }
    void info(std::string_view m) const { log_message(LogLevel::INFO, _name, m); }
    void warning(std::string_view m) const { log_message(LogLevel::WARNING, _name, m); }
    void error(std::string_view m, std::string_view tb = {}) const { log_message(LogLevel::ERROR, _name, m, tb); }
    void critical(std::string_view m, std::string_view tb = {}) const { log_message(LogLevel::CRITICAL, _name, m, tb); }
    // Literals would be ambiguous between the std::string_view and QString forms.
    void debug(const char* m) const { debug(std::string_view(m)); }
    void info(const char* m) const { info(std::string_view(m)); }
    void warning(const char* m) const { warning(std::string_view(m)); }
    void error(const char* m, std::string_view tb = {}) const { error(std::string_view(m), tb); }
    void critical(const char* m, std::string_view tb = {}) const { critical(std::string_view(m), tb); }
    void info(const QString& m) const { info(m.toStdString()); }
    void warning(const QString& m) const { warning(m.toStdString()); }
    void error(const QString& m) const { error(m.toStdString()); }
    const std::string& name() const { return _name; }

private:
    std::string _name;
};

} // namespace kt
