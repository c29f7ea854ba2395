// The About text and its copy, the licence dialog's tabs over the notice files, and the settings dialog: the
// stored language shown at opening, theme and language choices stored at once, refused when settings.json
// cannot be written, and the previews that paint their own palette whatever theme is active.
#include "core/settings.h"
#include "core/i18n.h"
#include "support/test_main.h"
#include "app/shell/about_dialog.h"
#include "app/shell/app_settings_dialog.h"
#include "ui/kit/theme.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QScopeGuard>
#include <QtTest/QTest>
#include <fstream>
#include <nlohmann/json.hpp>

using namespace kt;
namespace fs = std::filesystem;

namespace {

// Reads the settings file back from disk, so the checks see what was really written and not what a
// Settings object holds in memory. The result is a null value when the file can't be opened, and a
// discarded one when its text is not JSON, because parsing runs with exceptions off. is_object()
// is false for both.
nlohmann::json stored(const fs::path& file)
{
    std::ifstream in(file);
    if (!in) return nullptr;
    return nlohmann::json::parse(in, nullptr, false);
}

// What a notice tab shows, as the reader sees it.
QString shown_text(QWidget* tab)
{
    // QTextBrowser derives from QTextEdit, so this cast takes the formatted notice. QPlainTextEdit
    // is not a QTextEdit and needs the cast of its own below.
    if (auto* rich = qobject_cast<QTextEdit*>(tab)) return rich->toPlainText();
    if (auto* plain = qobject_cast<QPlainTextEdit*>(tab)) return plain->toPlainText();
    // A tab of another kind gives an empty text, which shipped_notices_are_valid_text counts as a
    // failure.
    return {};
}

} // namespace

// Checks the About text first as a plain function and then through the dialogs that show it. Many
// expected texts are Korean literals, so the class holds only while the program's language is
// Korean. Files and folders the tests create lie in temporary folders; the two tests on the
// shipped notices build LicenseDialog without a root and so read the real ones.
class AboutDialogTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void entries_in_order_data()
    {
        QTest::addColumn<bool>("msix");
        QTest::newRow("plain") << false;
        QTest::newRow("store package") << true;
    }
    // Works out where the OS line must be from the number of lines and then checks the rest
    // relative to it, since both the store line and the length of the build description move it.
    void entries_in_order()
    {
        QFETCH(bool, msix);
        const QStringList lines = information_text("/data/here", "/logs/here", msix).split('\n');
        // Eight lines are fixed: version, OS, runtime, Qt, the two folders, a blank one and the
        // packages. The store line, when present, is the ninth, and what is left over belongs to
        // the build description.
        const int extra = msix ? 1 : 0;
        // The build description may itself hold two lines.
        const int described = lines.size() - 8 - extra;
        // This has to come before the indexing below: with at least one described line, os + 6 is
        // the last valid index, while a shorter text would be read past its end.
        QVERIFY2(described == 1 || described == 2, qPrintable(lines.join(" | ")));
        QVERIFY(lines[0].startsWith("Kalvo Torvela v"));
        if (msix) QCOMPARE(lines[1], QStringLiteral("배포 형식: Microsoft Store판 (MSIX)"));
        // For a store package with a two-line description there are 11 lines: described is 11 - 8
        // - 1 = 2, os is 1 + 1 + 2 = 4, and the packages line has index 10.
        const int os = 1 + extra + described;
        QVERIFY(lines[os].startsWith("OS: "));
        QVERIFY(lines[os + 1].startsWith("Runtime: "));
        QVERIFY2(lines[os + 1].contains("libstdc++") || lines[os + 1].contains("libc++"), qPrintable(lines[os + 1]));
        QCOMPARE(lines[os + 2], "Qt: " + QString::fromLatin1(qVersion()));
        QCOMPARE(lines[os + 3], QStringLiteral("데이터 폴더: /data/here"));
        QCOMPARE(lines[os + 4], QStringLiteral("로그 폴더: /logs/here"));
        QCOMPARE(lines[os + 5], QString());
        QCOMPARE(lines[os + 6], QStringLiteral("외부 패키지: THIRD_PARTY_NOTICES.md · licenses/"));
        QCOMPARE(lines.size(), os + 7);
    }

    void the_application_property_decides_over_a_fresh_query()
    {
        // information_text is called without its third argument here, so the MSIX line has to
        // follow the property. Both values are tried, because on any machine a fresh query could
        // agree with one of them.
        qApp->setProperty("kalvo_msix_packaged", true);
        QVERIFY(_running_as_msix());
        QVERIFY(information_text("/d", "/l").contains("MSIX"));
        qApp->setProperty("kalvo_msix_packaged", false);
        QVERIFY(!_running_as_msix());
        QVERIFY(!information_text("/d", "/l").contains("MSIX"));
        // An invalid QVariant removes a dynamic property, so later tests don't inherit the forced
        // answer.
        qApp->setProperty("kalvo_msix_packaged", QVariant());
    }

    void copy_puts_exactly_the_shown_text_on_the_clipboard()
    {
        QTemporaryDir home;
        // Must be set before the dialog is built; the check for home.path() in the shown text then
        // proves that the dialog took its folders from it.
        qputenv("KALVO_TVL_HOME", home.path().toUtf8());
        AboutDialog dialog;
        QVERIFY(fs::is_directory(dialog.data_path));
        QVERIFY(fs::is_directory(dialog.logs_path));
        // A known other text, so that a button that copies nothing can't pass on what the
        // clipboard held before.
        QGuiApplication::clipboard()->setText("before");
        dialog.copy_button->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), dialog.details->toPlainText());
        // With the equality above, this shows that the copy keeps its line breaks.
        QVERIFY(dialog.details->toPlainText().contains('\n'));
        QVERIFY(dialog.details->toPlainText().contains(home.path()));
        qunsetenv("KALVO_TVL_HOME");
    }

    // Covers a root without any notice, then one with good, foreign and undecodable files. The
    // notices tab is there in both cases, with a message in place of the text when the file is
    // missing.
    void licence_tabs_follow_the_notice_files()
    {
        QTemporaryDir empty;
        {
            LicenseDialog dialog(nullptr, fs::path(empty.path().toStdString()));
            QCOMPARE(dialog.tabs->count(), 1);
            QCOMPARE(dialog.tabs->tabText(0), QStringLiteral("THIRD_PARTY_NOTICES.md"));
            // The message comes in a plain text box, whereas a readable notices file is shown in a
            // QTextBrowser, as notices_show_formatted checks.
            auto* box = qobject_cast<QPlainTextEdit*>(dialog.tabs->widget(0));
            QCOMPARE(box->toPlainText(), QStringLiteral("라이선스 고지 파일을 찾거나 읽을 수 없습니다."));
            QVERIFY(!dialog.findChild<QLabel*>("soft")->text().isEmpty());
        }
        QTemporaryDir full;
        const fs::path root(full.path().toStdString());
        fs::create_directories(root / "licenses");
        std::ofstream(root / "THIRD_PARTY_NOTICES.md") << "# Notices\n";
        // b.txt is written before a.txt, so the tab order expected below can only come from
        // sorting the names, not from the order of creation.
        std::ofstream(root / "licenses" / "b.txt") << "B licence";
        std::ofstream(root / "licenses" / "a.txt") << "A licence ü";
        std::ofstream(root / "licenses" / "notes.md") << "not a licence";
        // The bytes ff and fe never occur in valid UTF-8. The file still gets its tab, at index 3,
        // but with the message in place of its content.
        std::ofstream(root / "licenses" / "broken.txt") << "\xff\xfe bad";
        LicenseDialog dialog(nullptr, root);
        QStringList titles;
        for (int i = 0; i < dialog.tabs->count(); ++i) titles << dialog.tabs->tabText(i);
        // The notices file leads and the .txt files follow by name; notes.md gets no tab although
        // it lies in the same folder.
        QCOMPARE(titles, (QStringList{"THIRD_PARTY_NOTICES.md", "a.txt", "b.txt", "broken.txt"}));
        QCOMPARE(qobject_cast<QPlainTextEdit*>(dialog.tabs->widget(1))->toPlainText(), QString::fromUtf8("A licence ü"));
        QCOMPARE(qobject_cast<QPlainTextEdit*>(dialog.tabs->widget(3))->toPlainText(),
                 QStringLiteral("라이선스 고지 파일을 찾거나 읽을 수 없습니다."));
    }

    void shipped_notices_are_valid_text()
    {
        LicenseDialog dialog;
        // One tab alone would be the notices file without any licence, the same count an empty
        // folder gives.
        QVERIFY(dialog.tabs->count() > 1);
        for (int i = 0; i < dialog.tabs->count(); ++i) {
            const QString text = shown_text(dialog.tabs->widget(i));
            QVERIFY2(!text.isEmpty(), qPrintable(dialog.tabs->tabText(i)));
            QVERIFY2(text != QStringLiteral("라이선스 고지 파일을 찾거나 읽을 수 없습니다."), qPrintable(dialog.tabs->tabText(i)));
        }
    }

    // The notices are Markdown: the reader sees headings, lists and emphasis, not their marks.
    void notices_show_formatted()
    {
        LicenseDialog dialog;
        QCOMPARE(dialog.tabs->tabText(0), QStringLiteral("THIRD_PARTY_NOTICES.md"));
        auto* browser = qobject_cast<QTextBrowser*>(dialog.tabs->widget(0));
        // The cast gives null when the tab is a plain box, so this stops the test before the
        // pointer is used.
        QVERIFY(browser);
        const QString text = browser->toPlainText();
        QVERIFY(text.contains(QStringLiteral("Third-party notices")));
        QVERIFY(text.contains(QStringLiteral("Qt 6 base")));
        for (const QString& mark : {QStringLiteral("## "), QStringLiteral("**"), QStringLiteral("# Third"), QStringLiteral("`")})
            QVERIFY2(!text.contains(mark), qPrintable(mark));
        // Missing marks could also mean that they were merely stripped; an h2 in the HTML proves
        // that the second-level headings were really formatted.
        QVERIFY(browser->document()->toHtml().contains(QStringLiteral("<h2")));
        AboutDialog about;
        QVERIFY(!about.details->toPlainText().contains(QStringLiteral("## ")));
        QVERIFY(!about.details->toPlainText().contains(QStringLiteral("**")));
    }
};

// Each test works on a settings.json in its own temporary folder, but the theme and the language
// belong to the whole program. The theme is therefore reset before each test, and tests that
// switch the language restore Korean through a scope guard.
class AppSettingsDialogTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this before every test function and every data row. Checks that expect "dark"
    // without choosing it rely on this.
    void init() { theme::apply("dark", qobject_cast<QApplication*>(qApp)); }

    void language_shown_at_opening_data()
    {
        QTest::addColumn<QString>("file");      // settings.json content; empty: no file
        QTest::addColumn<QString>("running");   // the language in use (given by --lang, or resolved at start)
        QTest::addColumn<QString>("shown");
        // The rows pin three rules: without a file the choice is "system", whatever language runs;
        // a valid stored value wins over the running language; a file whose value is missing,
        // unknown or not a text shows the running language.
        QTest::newRow("no file") << "" << "ko" << "system";
        QTest::newRow("no file, English given") << "" << "en" << "system";
        QTest::newRow("file without the key") << "{}" << "ko" << "ko";
        QTest::newRow("file without the key, English given") << "{}" << "en" << "en";
        QTest::newRow("english") << R"({"ui_language": "en"})" << "en" << "en";
        QTest::newRow("english stored, Korean given") << R"({"ui_language": "en"})" << "ko" << "en";
        QTest::newRow("system") << R"({"ui_language": "system"})" << "ko" << "system";
        QTest::newRow("unknown value, file exists") << R"({"ui_language": "fr"})" << "ko" << "ko";
        QTest::newRow("unknown value, English given") << R"({"ui_language": "fr"})" << "en" << "en";
        QTest::newRow("not a text") << R"({"ui_language": 3})" << "ko" << "ko";
    }
    void language_shown_at_opening()
    {
        QFETCH(QString, file);
        QFETCH(QString, running);
        QFETCH(QString, shown);
        QTemporaryDir dir;
        const fs::path path = fs::path(dir.path().toStdString()) / "settings.json";
        if (!file.isEmpty()) std::ofstream(path) << file.toStdString();
        Settings settings(path);
        set_language(running);
        // Runs on every way out, including the early return of a failed QCOMPARE, so a row in
        // English can't spoil the Korean texts of later tests.
        const auto back = qScopeGuard([] { set_language(QStringLiteral("ko")); });
        AppSettingsDialog dialog(settings);
        QCOMPARE(dialog.language_selector->currentData().toString(), shown);
        QCOMPARE(dialog.selector->currentData().toString(), QStringLiteral("dark"));
        QVERIFY(!dialog.restart_button->isEnabled());
        // Opening stores nothing.
        QCOMPARE(fs::exists(path), !file.isEmpty());
        // The file must keep even a value the dialog could not use: "fr" is shown as the running
        // language but stays stored as "fr".
        if (!file.isEmpty()) QVERIFY(stored(path) == nlohmann::json::parse(file.toStdString()));
    }

    void choices_are_stored_at_once_and_the_restart_follows_the_language()
    {
        QTemporaryDir dir;
        const fs::path path = fs::path(dir.path().toStdString()) / "settings.json";
        Settings settings(path);
        AppSettingsDialog dialog(settings);
        // Entries are looked up by their data, so the test doesn't depend on translated captions.
        // setCurrentIndex signals directly, which lets the next lines check theme and file without
        // running the event loop.
        dialog.selector->setCurrentIndex(dialog.selector->findData("light"));
        QCOMPARE(theme::current().name(), QStringLiteral("light"));
        QCOMPARE(QString::fromStdString(stored(path).value("ui_theme", "")), QStringLiteral("light"));
        dialog.language_selector->setCurrentIndex(dialog.language_selector->findData("en"));
        QCOMPARE(QString::fromStdString(stored(path).value("ui_language", "")), QStringLiteral("en"));
        // The button follows the language alone; the test's theme change took effect at once.
        QVERIFY(dialog.restart_button->isEnabled());
        QCOMPARE(dialog.language_notice->text(), QStringLiteral("언어를 바꾸면 다시 시작한 뒤 적용됩니다."));
        // Back to the language shown at opening.
        dialog.language_selector->setCurrentIndex(dialog.language_selector->findData("system"));
        // There was no file when the dialog opened, so "system" was the choice shown then. Coming
        // back to it cancels the restart although "en" had been stored in between.
        QVERIFY(!dialog.restart_button->isEnabled());
        QVERIFY(dialog.language_notice->text().isEmpty());
    }

    void an_unwritable_settings_file_refuses_the_choice()
    {
        QTemporaryDir dir;
        const fs::path path = fs::path(dir.path().toStdString()) / "settings.json";
        Settings settings(path);
        AppSettingsDialog dialog(settings);
        // The dialog is built first, while the path is still free, and so opens on "system". A
        // folder that isn't empty can then be neither opened for writing nor replaced by a file,
        // so every save fails, whatever rights the user running the test has.
        fs::create_directories(path / "in-the-way");   // a folder where the file should go
        dialog.selector->setCurrentIndex(dialog.selector->findData("high_contrast"));
        // A refused theme must be undone in both places, the active palette and the selector, or
        // the dialog would show a choice that is gone at the next start.
        QCOMPARE(theme::current().name(), QStringLiteral("dark"));
        QCOMPARE(dialog.selector->currentData().toString(), QStringLiteral("dark"));
        QCOMPARE(dialog.notice->text(), QStringLiteral("테마 선택을 저장하지 못했습니다. 설정 폴더의 쓰기 권한을 확인하세요."));
        dialog.language_selector->setCurrentIndex(dialog.language_selector->findData("en"));
        QCOMPARE(dialog.language_selector->currentData().toString(), QStringLiteral("system"));
        QCOMPARE(dialog.language_notice->text(), QStringLiteral("언어 설정을 저장하지 못했습니다. 설정 폴더의 쓰기 권한을 확인하세요."));
        QVERIFY(!dialog.restart_button->isEnabled());

        // Writable again: a write of another key does not carry the refused choices along.
        fs::remove_all(path);
        // Saving an unrelated key would bring out a refused value that had stayed in the memory of
        // the Settings object.
        settings.set("other", 1);
        const auto saved = stored(path);
        QVERIFY(saved.is_object());
        QVERIFY(!saved.contains("ui_theme"));
        QVERIFY(!saved.contains("ui_language"));
        QVERIFY(saved["other"] == 1);
    }

    // At the smallest size the dialog gives them, in either language, the previews' texts stay inside their
    // card: the margin right of the card keeps the page colour from top to bottom.
    void preview_texts_stay_in_the_card_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("palette");
        for (const char* lang : {"ko", "en"})
            for (const char* palette : {"dark", "light", "high_contrast"})
                QTest::addRow("%s %s", lang, palette) << QString::fromLatin1(lang) << QString::fromLatin1(palette);
    }
    void preview_texts_stay_in_the_card()
    {
        QFETCH(QString, lang);
        QFETCH(QString, palette);
        // Set before the preview is built, so that its texts are in the row's language.
        set_language(lang);
        const auto back = qScopeGuard([] { set_language(QStringLiteral("ko")); });
        const theme::Palette& p = *theme::find_palette(palette);
        ThemePreview preview(p);
        // The minimum is the tightest case: any text that fits here has at least as much room in a
        // larger preview.
        preview.resize(preview.minimumSize());
        const QImage shot = preview.grab().toImage();
        // The page colour comes from the palette the preview was given, not from the active theme,
        // which init() leaves at "dark" for every row.
        const QRgb mist = QColor(p.color_text(QStringLiteral("MIST"))).rgb();
        // Scans the last eight columns over the full height and names the first pixel that
        // differs. At a width of 260 these would be columns 252 to 259.
        for (int x = shot.width() - 8; x < shot.width(); ++x)
            for (int y = 0; y < shot.height(); ++y)
                QVERIFY2(shot.pixel(x, y) == mist, qPrintable(QStringLiteral("painted at %1,%2").arg(x).arg(y)));
    }

    void previews_paint_their_own_palette()
    {
        std::vector<QImage> shots;
        for (const char* active : {"dark", "light", "high_contrast"}) {
            theme::apply(active, qobject_cast<QApplication*>(qApp));
            ThemePreview preview(*theme::find_palette("light"));
            // Images of different sizes never compare equal, so every shot needs the same fixed
            // size.
            preview.resize(260, 230);
            shots.push_back(preview.grab().toImage());
        }
        QCOMPARE(shots[0], shots[1]);
        QCOMPARE(shots[0], shots[2]);
        ThemePreview contrast(*theme::find_palette("high_contrast"));
        QCOMPARE(contrast.curve_widths(), (std::vector<double>{3.0, 3.0, 3.0, 2.25}));
        contrast.resize(260, 230);
        // Guards the comparisons above: a preview that ignored its palette altogether would give
        // equal shots under every theme and pass them.
        QVERIFY(contrast.grab().toImage() != shots[0]);
    }
};

KT_TEST_CLASS(AboutDialogTest)
KT_TEST_CLASS(AppSettingsDialogTest)
#include "tst_about_settings.moc"
