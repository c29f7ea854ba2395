/*
 * Answers real modal message boxes from a timer to check the dialog functions' results, button
 * roles and texts, and also checks the loading of Qt's Korean catalogue. A dialog test first arms
 * when_shown and only then calls the dialog function, which blocks until the armed callback has
 * read the box and closed it. Armed later, the callback would never run, because the call would
 * not return. The interface language is shared by the whole program: tests that need English
 * switch it, and cleanup puts Korean back.
 */
#include "support/test_main.h"
#include "support/test_support.h"
#include "core/i18n.h"
#include "ui/kit/dialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QTranslator>
#include <QtTest/QTest>
#include <functional>

using namespace kt;

namespace {

// Acts on the message box as soon as its modal loop shows it.
void when_shown(std::function<void(QMessageBox*)> act)
{
    // The timer has no parent and frees itself once it has found a box. With interval 0 it fires
    // on each pass of the event loop, including the nested loop that a modal dialog runs.
    auto* timer = new QTimer;
    timer->setInterval(0);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        // Until a message box is the active modal widget the cast gives null, and the timer simply
        // tries again on the next pass.
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            // Stopped before act runs, so that events handled during act cannot fire it a second
            // time on the same box. Deletion is deferred because this code runs inside the timer's
            // own signal.
            timer->stop();
            timer->deleteLater();
            act(box);
        }
    });
    timer->start();
}

// Matches the exact visible text, so the label must be in the language currently set. Gives
// nullptr when no button has it.
QAbstractButton* button(QMessageBox* box, const QString& text)
{
    for (QAbstractButton* b : box->buttons())
        if (b->text() == text) return b;
    return nullptr;
}

// Apart from the three keywords, how must be the exact text of a button in the box. Each way is
// meant to end the box's modal loop and so let the blocked dialog call return.
void act(QMessageBox* box, const QString& how)
{
    if (how == QLatin1String("escape"))
        QTest::keyClick(box, Qt::Key_Escape);
    else if (how == QLatin1String("enter"))
        QTest::keyClick(box, Qt::Key_Return);
    else if (how == QLatin1String("close"))
        box->close();
    else
        button(box, how)->click();
}

} // namespace

class DialogsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this after every test and data row, also after a failed one. The Korean button
    // labels used in the rows depend on it.
    void cleanup() { set_language("ko"); }

    void two_button_questions_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("expected");
        // Each kind gets five rows. Only a click on the positive button may give true; Enter gives
        // false as well, so the negative button has to be the default.
        for (const char* kind : {"yes_no", "ok_cancel"}) {
            const bool yn = QByteArray(kind) == "yes_no";
            const QString positive = QString::fromUtf8(yn ? "예" : "확인");
            const QString negative = QString::fromUtf8(yn ? "아니요" : "취소");
            QTest::addRow("%s positive", kind) << kind << positive << true;
            QTest::addRow("%s negative", kind) << kind << negative << false;
            QTest::addRow("%s escape", kind) << kind << "escape" << false;
            QTest::addRow("%s enter", kind) << kind << "enter" << false;
            QTest::addRow("%s window closed", kind) << kind << "close" << false;
        }
    }
    void two_button_questions()
    {
        QFETCH(QString, kind);
        QFETCH(QString, how);
        QFETCH(bool, expected);
        const bool yn = kind == QLatin1String("yes_no");
        QStringList texts;
        QList<QMessageBox::ButtonRole> roles;
        Qt::TextFormat format = Qt::AutoText;
        // The texts, roles and format are read before act closes the box. Capturing locals by
        // reference works because the dialog call below returns only after this has run.
        when_shown([&](QMessageBox* box) {
            for (QAbstractButton* b : box->buttons()) {
                texts << b->text();
                roles << box->buttonRole(b);
            }
            format = box->textFormat();
            act(box, how);
        });
        // The markup in the text is deliberate input: with PlainText the tags appear literally
        // instead of turning the file name bold.
        const bool answer = yn ? ask_yes_no(nullptr, QStringLiteral("확인"), QStringLiteral("<b>파일.ktlog</b>를 지울까요?"))
                               : ask_ok_cancel(nullptr, QStringLiteral("확인"), QStringLiteral("계속할까요?"));
        QCOMPARE(answer, expected);
        QCOMPARE(format, Qt::PlainText);
        QCOMPARE(texts.size(), 2);
        if (yn) {
            // texts and roles were filled in the same loop, so an index found in one fits the
            // other. The contains check comes first because indexOf gives -1 for a label that is
            // not there.
            QVERIFY(texts.contains(QString::fromUtf8("예")) && texts.contains(QString::fromUtf8("아니요")));
            QCOMPARE(roles[texts.indexOf(QString::fromUtf8("예"))], QMessageBox::YesRole);
            QCOMPARE(roles[texts.indexOf(QString::fromUtf8("아니요"))], QMessageBox::NoRole);
        } else {
            QCOMPARE(roles[texts.indexOf(QString::fromUtf8("확인"))], QMessageBox::AcceptRole);
            QCOMPARE(roles[texts.indexOf(QString::fromUtf8("취소"))], QMessageBox::RejectRole);
        }
    }

    // Escape, Enter and closing the window all count as "cancel", so neither saving nor discarding
    // can happen without a click on its button.
    void save_discard_cancel_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("expected");
        QTest::newRow("save") << QString::fromUtf8("저장 후 전환") << "save";
        QTest::newRow("discard") << QString::fromUtf8("버리고 전환") << "discard";
        QTest::newRow("keep editing") << QString::fromUtf8("계속 편집") << "cancel";
        QTest::newRow("escape") << "escape" << "cancel";
        QTest::newRow("enter") << "enter" << "cancel";
        QTest::newRow("window closed") << "close" << "cancel";
    }
    void save_discard_cancel()
    {
        QFETCH(QString, how);
        QFETCH(QString, expected);
        // Starts as InvalidRole so that the final comparison fails if the callback never read the
        // role.
        QMessageBox::ButtonRole discardRole = QMessageBox::InvalidRole;
        when_shown([&](QMessageBox* box) {
            discardRole = box->buttonRole(button(box, QString::fromUtf8("버리고 전환")));
            act(box, how);
        });
        QCOMPARE(ask_save_discard_cancel(nullptr, QStringLiteral("편집 중"), QStringLiteral("저장할까요?")), expected);
        QCOMPARE(discardRole, QMessageBox::DestructiveRole);
    }

    // The form is left only when its edits are gone: saved for good, or discarded.
    void settle_unsaved_edits_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("save_works");
        QTest::addColumn<bool>("left");
        QTest::addColumn<int>("saves");
        QTest::addColumn<int>("discards");
        QTest::newRow("saved") << QString::fromUtf8("저장 후 전환") << true << true << 1 << 0;
        // The save callback runs once but leaves the edits unsaved, so the form must not be left.
        QTest::newRow("save failed") << QString::fromUtf8("저장 후 전환") << false << false << 1 << 0;
        QTest::newRow("discarded") << QString::fromUtf8("버리고 전환") << true << true << 0 << 1;
        QTest::newRow("keep editing") << QString::fromUtf8("계속 편집") << true << false << 0 << 0;
        QTest::newRow("escape") << "escape" << true << false << 0 << 0;
    }
    void settle_unsaved_edits()
    {
        QFETCH(QString, how);
        QFETCH(bool, save_works);
        QFETCH(bool, left);
        QFETCH(int, saves);
        QFETCH(int, discards);
        bool unsaved = true;
        int saved = 0, discarded = 0;
        when_shown([&](QMessageBox* box) { act(box, how); });
        // The save callback returns nothing; whether it worked is learned by asking the third
        // callback afterwards. The discard callback here leaves unsaved true, yet the "discarded"
        // row expects the form to be left, so a discard is not checked that way.
        const UnsavedEdits edits{[&] {
                                     ++saved;
                                     if (save_works) unsaved = false;
                                 },
                                 [&] { ++discarded; }, [&] { return unsaved; }};
        // The kt:: prefix is needed because this test method has the same name and would hide the
        // function.
        QCOMPARE(kt::settle_unsaved_edits(nullptr, QStringLiteral("편집 중"), QStringLiteral("저장할까요?"), false, edits), left);
        QCOMPARE(saved, saves);
        QCOMPARE(discarded, discards);
    }

    // The input has no English translation. Warning and critical boxes then show a general English
    // title and sentence, while an information box shows the given texts unchanged.
    void english_messages_never_show_untranslated_korean_data()
    {
        QTest::addColumn<int>("which");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        const QString sentence = QStringLiteral("The operation could not be completed. Check the details and try again.");
        QTest::newRow("warning") << 0 << "Warning" << sentence;
        QTest::newRow("critical") << 1 << "Error" << sentence;
        QTest::newRow("information") << 2 << QString::fromUtf8("번역 없는 제목 7") << QString::fromUtf8("번역 없는 안내 7");
    }
    void english_messages_never_show_untranslated_korean()
    {
        QFETCH(int, which);
        QFETCH(QString, title);
        QFETCH(QString, text);
        set_language("en");
        QString shownTitle, shownText, okText;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        when_shown([&](QMessageBox* box) {
            shownTitle = box->windowTitle();
            shownText = box->text();
            icon = box->icon();
            QCOMPARE(box->buttons().size(), 1);
            okText = box->buttons().front()->text();
            // With a single button in the box, Escape is enough to close it.
            QTest::keyClick(box, Qt::Key_Escape);
        });
        const QString t = QString::fromUtf8("번역 없는 제목 7"), x = QString::fromUtf8("번역 없는 안내 7");
        // The order must follow the values of which: 0 warning, 1 critical, 2 information.
        const QMessageBox::Icon icons[] = {QMessageBox::Warning, QMessageBox::Critical, QMessageBox::Information};
        if (which == 0) show_warning(nullptr, t, x);
        if (which == 1) show_critical(nullptr, t, x);
        if (which == 2) show_information(nullptr, t, x);
        QCOMPARE(shownTitle, title);
        QCOMPARE(shownText, text);
        QCOMPARE(icon, icons[which]);
        QCOMPARE(okText, QStringLiteral("OK"));
    }

    void korean_qt_translation()
    {
        auto* app = QCoreApplication::instance();
        // Counts the translators that are direct children of the application under this object
        // name, which shows whether repeated installs pile up.
        auto held = [app] {
            return app->findChildren<QTranslator*>(QStringLiteral("_torvela_qtbase_ko"), Qt::FindDirectChildrenOnly).size();
        };
        set_language("en");
        QVERIFY(!install_korean_translation(app));
        QCOMPARE(held(), 0);

        set_language("ko");
        QVERIFY(install_korean_translation(app));
        // A second call also reports success but must not add another translator, so the count
        // stays at 1.
        QVERIFY(install_korean_translation(app));
        QCOMPARE(held(), 1);
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QString::fromUtf8("취소"));

        // Calling the installer in English takes the Korean translator away again. No event loop
        // runs before the count, so the removal has to be complete when the call returns, and
        // translate then gives back its source text.
        set_language("en");
        QVERIFY(!install_korean_translation(app));
        QCOMPARE(held(), 0);
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
    }

    void missing_catalogue_logs_one_warning()
    {
        QTemporaryDir dir;
        set_language("ko");
        test::LogCapture logs;
        // The temporary directory is empty, so the catalogue cannot be loaded from it. The result
        // is false, one warning with the full path, and no translator left on the application.
        QVERIFY(!install_korean_translation(QCoreApplication::instance(), dir.path().toStdString()));
        int warnings = 0;
        for (const auto& r : logs.records())
            if (r.level == LogLevel::WARNING) {
                ++warnings;
                QVERIFY2(QString::fromStdString(r.message).contains(dir.path() + "/qtbase_ko.qm"), r.message.c_str());
            }
        QCOMPARE(warnings, 1);
        QCOMPARE(QCoreApplication::instance()
                     ->findChildren<QTranslator*>(QStringLiteral("_torvela_qtbase_ko"), Qt::FindDirectChildrenOnly)
                     .size(),
                 0);
    }
};
KT_TEST_CLASS(DialogsTest)

#include "tst_dialogs.moc"
