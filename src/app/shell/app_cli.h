#pragma once
// The application's command line: options, checks, help and the errors that end the process.

#include <QString>
#include <QStringList>
#include <optional>
#include <stdexcept>

namespace kt {

struct CommandLine {
    std::optional<QString> roaster;
    std::optional<QString> level;   // "light", "medium" or "dark"
    std::optional<double> load_pct; // positive and finite
    std::optional<QString> reference;
    double speed = 1.0;             // positive and finite
    std::optional<QString> lang;    // "ko" or "en"
    std::optional<double> quit_after_s;
};

// The parser ends the process: help (status 0, text for stdout) or an invalid list (status 2, text for stderr).
class CommandLineExit : public std::runtime_error {
public:
    CommandLineExit(int status, QString text) : std::runtime_error("command line"), _status(status), _text(std::move(text)) {}
    int status() const { return _status; }
    const QString& text() const { return _text; }

private:
    int _status;
    QString _text;
};

// Parses the arguments without the program path. Long options take "--name value" or "--name=value" and may be
// shortened to any unambiguous prefix; the last of repeated options wins. Throws CommandLineExit.
CommandLine parse_args(const QStringList& args);

// The value check of --load and --speed; throws std::invalid_argument with the message.
double positive_float(const QString& text);

// The language a valid --lang among the arguments asks for (the last one), so that the help and the errors of
// the same command line are in it; nothing without one.
[[nodiscard]] std::optional<QString> requested_language(const QStringList& args);

// The help text of the parser, in the current language (Korean unless --lang chose another).
QString command_line_help();

} // namespace kt
