#pragma once
// The modal login to the cloud: e-mail and password go straight to the service's worker; the
// dialog keeps nothing. Sign-up happens on the web through a link the service fetches.

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace kt {

class CloudService;

class LoginDialog : public QDialog {
    Q_OBJECT
public:
    explicit LoginDialog(CloudService& service, QWidget* parent = nullptr);

    QLineEdit* email() const { return _email; }
    QLineEdit* password() const { return _password; }
    QLabel* message() const { return _message; }
    QPushButton* ok() const { return _ok; }
    QPushButton* signup_btn() const { return _signup; }

private:
    void log_in();
    void login_finished(bool ok, const QString& message);
    void sign_up();
    void signup_ready(const QString& url, const QString& error);

    CloudService& _service;
    QLineEdit* _email = nullptr;
    QLineEdit* _password = nullptr;
    QLabel* _message = nullptr;
    QString _sent;  // the password of the last login asked for, masked in what its answer shows
    QPushButton* _ok = nullptr;
    QPushButton* _signup = nullptr;
};

// Only a well-formed https address with a host may be handed to the desktop's browser: anything
// else from the server (file:, a custom scheme) could open a local file or start a program.
bool is_safe_signup_url(const QString& url);

} // namespace kt
