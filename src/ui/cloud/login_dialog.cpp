/*
 * Asks for an e-mail and password, passes them to the cloud service, and opens the service's
 * sign-up link in the browser. Both actions are a request followed by a signal: log_in and sign_up
 * disable their button and ask the service, and login_finished and signup_ready enable it again
 * and show the outcome. Only a successful login accepts the dialog. A sign-up link has to pass
 * is_safe_signup_url before the desktop sees it.
 */
#include "ui/cloud/login_dialog.h"

#include "cloud/cloud_api.h"
#include "cloud/cloud_service.h"
#include "core/i18n.h"
#include "core/logging.h"
#include "core/text_util.h"
#include "ui/kit/widgets.h"

#include <QDesktopServices>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace kt {

// Strict parsing rejects malformed text that QUrl would otherwise repair. User info is refused
// because a name placed before the @ can be mistaken for the host. An http address or an https one
// with an empty host fails too.
bool is_safe_signup_url(const QString& url)
{
    const QUrl parsed(url.trimmed(), QUrl::StrictMode);
    return parsed.isValid() && parsed.scheme() == QLatin1String("https") && !parsed.host().isEmpty()
           && parsed.userInfo().isEmpty();
}

LoginDialog::LoginDialog(CloudService& service, QWidget* parent) : QDialog(parent), _service(service)
{
    setObjectName(QStringLiteral("login_dialog"));
    setWindowTitle(_("Kalvo Cloud 로그인"));
    setMinimumWidth(420);
    auto* layout = new QVBoxLayout(this);
    const QString host = QUrl(api_base()).host();
    auto* intro = new QLabel(host + QLatin1Char(' ') + _("계정으로 로그인하면 생두 재고를 고르고, 배치 기록을 자동으로 올립니다."), this);
    intro->setObjectName(QStringLiteral("soft"));
    intro->setTextFormat(Qt::PlainText);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    if (!_service.credential_store_available()) {
        auto* note = label("이 컴퓨터에 자격 증명 저장소가 없어 로그인은 프로그램을 닫을 때까지만 유지됩니다.", "soft", true, this);
        note->setObjectName(QStringLiteral("credentialNote"));
        layout->addWidget(note);
    }
    auto* form = new QFormLayout;
    _email = new QLineEdit(_service.email(), this);
    _email->setObjectName(QStringLiteral("email"));
    _email->setPlaceholderText(QStringLiteral("roaster@example.com"));
    _password = new QLineEdit(this);
    _password->setObjectName(QStringLiteral("password"));
    _password->setEchoMode(QLineEdit::Password);
    form->addRow(_("이메일"), _email);
    form->addRow(_("비밀번호"), _password);
    layout->addLayout(form);
    _message = new QLabel(this);
    _message->setObjectName(QStringLiteral("loginMessage"));
    // The label shows text from the server, so plain text keeps any markup in it from being
    // rendered.
    _message->setTextFormat(Qt::PlainText);
    _message->setWordWrap(true);
    layout->addWidget(_message);
    auto* buttons = new QHBoxLayout;
    _signup = new QPushButton(_("가입하기 (웹)"), this);
    _signup->setObjectName(QStringLiteral("signup"));
    auto* close = new QPushButton(_("닫기"), this);
    close->setObjectName(QStringLiteral("close"));
    _ok = new QPushButton(_("로그인"), this);
    _ok->setObjectName(QStringLiteral("primary"));
    // As the default button it also answers the Enter key in the input fields.
    _ok->setDefault(true);
    buttons->addWidget(_signup);
    buttons->addStretch(1);
    buttons->addWidget(close);
    buttons->addWidget(_ok);
    layout->addLayout(buttons);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    connect(_ok, &QPushButton::clicked, this, [this] { log_in(); });
    connect(_signup, &QPushButton::clicked, this, [this] { sign_up(); });
    connect(&_service, &CloudService::loginFinished, this, [this](bool ok, const QString& m) { login_finished(ok, m); });
    connect(&_service, &CloudService::signupReady, this, [this](const QString& u, const QString& e) { signup_ready(u, e); });
}

void LoginDialog::log_in()
{
    // Spaces around the e-mail are dropped, but the password is sent exactly as typed, because
    // spaces may belong to it.
    const QString email = _email->text().trimmed();
    const QString password = _password->text();
    if (email.isEmpty() || password.isEmpty()) {
        _message->setText(_("이메일과 비밀번호를 입력하세요."));
        return;
    }
    // Stays disabled until login_finished runs, so a second click cannot start another login in
    // between.
    _ok->setEnabled(false);
    _message->setText(_("로그인 중…"));
    // Stored before the request, so login_finished masks the right password even if the answer
    // comes at once.
    _sent = password;
    _service.login(email, password);
}

void LoginDialog::login_finished(bool ok, const QString& message)
{
    _ok->setEnabled(true);
    if (ok) {
        accept();
        return;
    }
    // The server's words are shown as they are (a value, never a template), but for the password just sent,
    // masked whatever its length.
    _message->setText(qs(redact(message.toStdString(), {_sent.toStdString()})));
}

void LoginDialog::sign_up()
{
    _signup->setEnabled(false);
    _message->setText(_("가입 링크를 받는 중…"));
    _service.request_signup();
}

// An error from the service takes precedence over the checks on the address. The blank address is
// tested before the https rule, which it would also fail, so that it gets its own message.
void LoginDialog::signup_ready(const QString& url, const QString& error)
{
    _signup->setEnabled(true);
    QString problem = error;
    if (problem.isEmpty() && url.trimmed().isEmpty()) problem = _("빈 주소");
    else if (problem.isEmpty() && !is_safe_signup_url(url)) problem = _("https 주소가 아닙니다");
    if (!problem.isEmpty()) {
        _message->setText(_("가입 링크를 받지 못했습니다: ") + problem);
        return;
    }
    // Trimmed and parsed just as in is_safe_signup_url, so the address opened is the one that was
    // tested. The dialog stays open for the login that follows.
    QDesktopServices::openUrl(QUrl(url.trimmed(), QUrl::StrictMode));
    _message->setText(_("브라우저에서 가입을 마친 뒤 여기서 로그인하세요."));
}

} // namespace kt
