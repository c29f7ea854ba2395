/*
 * Runs the modal message boxes and loads Qt's own Korean texts. Each box is built by make_box,
 * held by a BoxGuard and run with exec, which spins a nested event loop; the box can be destroyed
 * during that time, so the question dialogs check the guard's pointer before reading the answer.
 * Closing a question without choosing counts as the cautious answer.
 */
#include "ui/kit/dialogs.h"

#include "core/i18n.h"
#include "core/logging.h"
#include "core/text_util.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLibraryInfo>
#include <QPointer>
#include <QPushButton>
#include <QTranslator>

namespace kt {

namespace {

const Logger log{"kt.ui.dialogs"};
const char* const TRANSLATOR_NAME = "_torvela_qtbase_ko";

// Releases the box through the event loop however the modal run ends.
struct BoxGuard {
    // A QPointer becomes null when the parent deletes the box during exec, which keeps the
    // destructor from releasing it twice.
    QPointer<QMessageBox> box;
    ~BoxGuard()
    {
        if (box) box->deleteLater();
    }
};

QMessageBox* make_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text)
{
    auto* box = new QMessageBox(parent);
    box->setIcon(icon);
    box->setWindowTitle(title);
    // Texts may quote file titles or device messages: never interpret them as markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    return box;
}

// The negative button is both the default and the escape button, so Enter on the untouched dialog,
// Escape and closing the window all give false. A box destroyed while it ran also gives false.
bool ask(QWidget* parent, const QString& title, const QString& text, const char* positive, const char* negative,
         QMessageBox::ButtonRole positiveRole, QMessageBox::ButtonRole negativeRole)
{
    BoxGuard guard{make_box(parent, QMessageBox::Question, _(title), _(text))};
    QPushButton* yes = guard.box->addButton(_(positive), positiveRole);
    QPushButton* no = guard.box->addButton(_(negative), negativeRole);
    guard.box->setDefaultButton(no);
    guard.box->setEscapeButton(no);
    guard.box->exec();
    return guard.box && guard.box->clickedButton() == yes;
}

// Warnings and errors go through error_message with a general English title and sentence as second
// argument; information texts are only translated.
void show(QWidget* parent, const QString& title, const QString& text, QMessageBox::Icon icon)
{
    QString t, x;
    const QString sentence = QStringLiteral("The operation could not be completed. Check the details and try again.");
    if (icon == QMessageBox::Warning) {
        t = error_message(title, QStringLiteral("Warning"));
        x = error_message(text, sentence);
    } else if (icon == QMessageBox::Critical) {
        t = error_message(title, QStringLiteral("Error"));
        x = error_message(text, sentence);
    } else {
        t = _(title);
        x = _(text);
    }
    BoxGuard guard{make_box(parent, icon, t, x)};
    QPushButton* ok = guard.box->addButton(_("확인"), QMessageBox::AcceptRole);
    guard.box->setDefaultButton(ok);
    guard.box->setEscapeButton(ok);
    guard.box->exec();
}

// Replaces only the first %s, by position, so a path that itself contains %s is not expanded
// again. A translation without the placeholder is returned unchanged.
QString with_path(const char* tmpl, const QString& path)
{
    QString t = _(tmpl);
    const qsizetype at = t.indexOf(QLatin1String("%s"));
    if (at >= 0) t.replace(at, 2, path);
    return t;
}

} // namespace

// Can be called again after a language change: it installs once for Korean, and removes the
// translator for other languages. The translator is found by its object name among the
// application's direct children, so no pointer is kept. While one is installed, a different folder
// has no effect. True means that the Korean texts are in place.
bool install_korean_translation(QCoreApplication* app, const std::optional<std::filesystem::path>& folder)
{
    if (!app) return false;
    auto* held = app->findChild<QTranslator*>(QString::fromLatin1(TRANSLATOR_NAME), Qt::FindDirectChildrenOnly);
    if (language() != QLatin1String("ko")) {
        if (held) {
            QCoreApplication::removeTranslator(held);
            // Deletion waits for the event loop, so the name is cleared at once; otherwise a call
            // in between would find the removed translator and report it as installed.
            held->setObjectName(QString());
            held->deleteLater();
        }
        return false;
    }
    if (held) return true;
    const QString dir = folder ? path_text(*folder) : QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    const QString file = dir + QStringLiteral("/qtbase_ko.qm");
    auto* translator = new QTranslator(app);
    if (!translator->load(QStringLiteral("qtbase_ko"), dir) || !QCoreApplication::installTranslator(translator)) {
        translator->deleteLater();
        log.warning(with_path("Qt 한국어 번역 파일을 읽지 못했습니다: %s", file));
        return false;
    }
    // Named only after it was loaded and installed, so a failed attempt is not found later and the
    // next call tries again.
    translator->setObjectName(QString::fromLatin1(TRANSLATOR_NAME));
    log.info(with_path("Qt 한국어 번역 로드: %s", file));
    return true;
}

bool ask_yes_no(QWidget* parent, const QString& title, const QString& text)
{
    return ask(parent, title, text, "예", "아니요", QMessageBox::YesRole, QMessageBox::NoRole);
}

bool ask_ok_cancel(QWidget* parent, const QString& title, const QString& text)
{
    return ask(parent, title, text, "확인", "취소", QMessageBox::AcceptRole, QMessageBox::RejectRole);
}

// Only a click on the first two buttons gives "save" or "discard"; everything else, a destroyed
// box included, gives "cancel". The closing flag changes the wording alone.
QString ask_save_discard_cancel(QWidget* parent, const QString& title, const QString& text, bool closing)
{
    BoxGuard guard{make_box(parent, QMessageBox::Question, _(title), _(text))};
    QPushButton* save = guard.box->addButton(closing ? _("저장 후 종료") : _("저장 후 전환"), QMessageBox::AcceptRole);
    QPushButton* discard =
        guard.box->addButton(closing ? _("버리고 종료") : _("버리고 전환"), QMessageBox::DestructiveRole);
    QPushButton* keep = guard.box->addButton(_("계속 편집"), QMessageBox::RejectRole);
    guard.box->setDefaultButton(keep);
    guard.box->setEscapeButton(keep);
    guard.box->exec();
    if (!guard.box) return QStringLiteral("cancel");
    QAbstractButton* clicked = guard.box->clickedButton();
    if (clicked == save) return QStringLiteral("save");
    if (clicked == discard) return QStringLiteral("discard");
    return QStringLiteral("cancel");
}

// True means that the caller may go on. After saving, the edits are asked again, so a save that
// left something unsaved holds the caller back. The discard step may be absent, but save and
// unsaved are called untested and must be set.
bool settle_unsaved_edits(QWidget* parent, const QString& title, const QString& text, bool closing,
                          const UnsavedEdits& edits)
{
    const QString answer = ask_save_discard_cancel(parent, title, text, closing);
    if (answer == QLatin1String("save")) {
        edits.save();
        return !edits.unsaved();
    }
    if (answer != QLatin1String("discard")) return false;
    if (edits.discard) edits.discard();
    return true;
}

void show_warning(QWidget* parent, const QString& title, const QString& text)
{
    show(parent, title, text, QMessageBox::Warning);
}

void show_information(QWidget* parent, const QString& title, const QString& text)
{
    show(parent, title, text, QMessageBox::Information);
}

void show_critical(QWidget* parent, const QString& title, const QString& text)
{
    show(parent, title, text, QMessageBox::Critical);
}

} // namespace kt
