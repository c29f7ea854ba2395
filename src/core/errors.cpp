/*
 * Builds user-facing errors and picks the text to show: display_text hands the message and the
 * virtual fallback to error_message, so a subclass only supplies its own sentence.
 */
#include "core/errors.h"

#include "core/i18n.h"

namespace kt {

// _what keeps its own copy because what() returns a pointer into it.
UserError::UserError(QString message, std::string cause, int os_error)
    : _message(std::move(message)), _cause(std::move(cause)), _osError(os_error), _what(_message.toStdString())
{
}

UserError::~UserError() = default;

QString UserError::fallback() const { return QStringLiteral("An error occurred."); }

QString UserError::display_text() const { return error_message(_message, fallback()); }

QString FileError::fallback() const { return QStringLiteral("A file could not be read or written."); }

QString FormatError::fallback() const { return QStringLiteral("A text could not be formatted."); }

} // namespace kt
