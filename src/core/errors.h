#pragma once
// The family of errors whose text is shown to the user.

#include <QString>
#include <exception>
#include <string>

namespace kt {

// One user-facing Korean sentence, an optional technical cause and an optional
// OS error number. Subclasses give their English fallback sentence.
class UserError : public std::exception {
public:
    explicit UserError(QString message, std::string cause = {}, int os_error = 0);
    ~UserError() override;

    const QString& message() const noexcept { return _message; }
    const std::string& cause() const noexcept { return _cause; }
    int os_error() const noexcept { return _osError; }

    // English sentence used when no translation exists (see error_message).
    virtual QString fallback() const;
    // The text to show: the translated message, else the fallback in English.
    QString display_text() const;

    const char* what() const noexcept override { return _what.c_str(); }

private:
    QString _message;
    std::string _cause;
    int _osError;
    std::string _what;
};

// A file could not be read, written, created or renamed.
class FileError : public UserError {
public:
    using UserError::UserError;
    QString fallback() const override;
};

// A template or format specification that cannot be applied.
class FormatError : public UserError {
public:
    using UserError::UserError;
    QString fallback() const override;
};

} // namespace kt

// Declares a UserError subclass with its English fallback sentence.
#define KT_DECLARE_USER_ERROR(Name, Base, FallbackText)                         \
    class Name : public Base {                                                  \
    public:                                                                     \
        using Base::Base;                                                       \
        QString fallback() const override { return QStringLiteral(FallbackText); } \
    }
