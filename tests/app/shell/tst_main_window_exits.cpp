// The ways out of a form with typed edits: leaving the device settings page, picking another roaster in its
// list, opening another log from the analysis listing, closing the program and Escape in the registration
// wizard once a model was chosen and named. Each asks exactly when
// something was typed; discard leaves the stored file as it was, save writes the edit, keep editing stays.

#include "support/test_main.h"

#include "catalog/startup_hooks.h"
#include "core/text_util.h"
#include "logfile/ktlog.h"
#include "shell_ii_fixture.h"
#include "ui/analysis/analysis_screen.h"
#include "ui/analysis/log_detail.h"
#include "ui/setup/device_settings.h"
#include "ui/setup/roaster_wizard.h"

#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QtTest/QTest>

using namespace kt;
using namespace kt::test;
namespace fs = std::filesystem;

namespace {

// Runs a main window against real files in a fixture, leaves a form in several ways and checks
// three things: how many questions came up, where the window ended, and what the stored file
// holds. The helpers build a short log, read a file's raw bytes and select a list row by its user
// data. The table test crosses each exit with each answer; the second test clicks real list rows
// and checks which one stays marked. In both, the edit is typed first, the box answerer is set up
// next, and only then is the exit taken.
RoastLog small_roast(double epoch, const QString& title)
{
    RoastLog log;
    // 121 samples one second apart, with the bean curve rising one degree per sample: charge at
    // index 5 reads 105, drop at index 115 reads 215.
    for (int i = 0; i <= 120; ++i) {
        log.timex.push_back(double(i));
        log.bt.push_back(100.0 + i);
        log.et.push_back(220.0);
    }
    log.events[RoastEvent::CHARGE] = 5;
    log.events[RoastEvent::DROP] = 115;
    log.roast_epoch = epoch;
    log.title = title;
    log.coffee_label = QStringLiteral("Guji");
    return log;
}

// Gives an empty array when the file can't be opened, so a caller that compares two reads must
// first check that one isn't empty.
QByteArray bytes(const fs::path& path)
{
    QFile file(path_text(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Selects the first row whose user data satisfies the predicate, as a program change of the
// current row and not a mouse click. QFAIL returns from this helper only: the test is marked
// failed, but the caller's next lines still run.
void pick(QListWidget* list, const std::function<bool(const QString&)>& wanted)
{
    for (int i = 0; i < list->count(); ++i)
        if (wanted(list->item(i)->data(Qt::UserRole).toString())) {
            list->setCurrentRow(i);
            return;
        }
    QFAIL("no such row");
}

} // namespace

class MainWindowExitsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { install_startup_hooks(); }

    void an_exit_asks_exactly_when_edited_data()
    {
        QTest::addColumn<QString>("exit");
        QTest::addColumn<QString>("answer");   // empty: nothing typed
        // Eight exits times four answers make 32 rows; the empty answer is the control case, in
        // which no question may appear.
        for (const char* exit : {"leave page", "another roaster", "another log", "close", "dashboard box", "wizard's save",
                                 "same log again", "wizard escape"})
            for (const char* answer : {"", "저장 후 전환", "버리고 전환", "계속 편집"})
                QTest::addRow("%s, %s", exit, *answer ? answer : "not edited") << exit << answer;
    }
    void an_exit_asks_exactly_when_edited()
    {
        QFETCH(QString, exit);
        QFETCH(QString, answer);
        const bool edited = !answer.isEmpty();
        // The flags are taken from the table's own labels, so they must be set before the answer
        // is reworded for the closing exits below. With an empty answer all of save, keep and
        // discard are false.
        const bool save = answer == QStringLiteral("저장 후 전환");
        const bool keep = answer == QStringLiteral("계속 편집");
        const bool discard = edited && !save && !keep;
        const bool log_exit = exit == QLatin1String("another log") || exit == QLatin1String("same log again");
        // The program's end and the wizard's switch to nothing: their questions say so.
        const bool closes = exit == QLatin1String("close") || exit == QLatin1String("wizard escape");
        if (closes && save) answer = QStringLiteral("저장 후 종료");
        if (closes && discard) answer = QStringLiteral("버리고 종료");
        ShellFixture f;
        MainWindow& w = *f.window;
        w.show();
        const QString typed = QStringLiteral("typed here");

        // The wizard's escape is checked completely in this block and returns, because its edit is
        // a roaster not yet stored: there is no file to compare before and after.
        if (exit == QLatin1String("wizard escape")) {
            w.show_devices();
            QTest::mouseClick(w.devices->add_btn, Qt::LeftButton);
            // A guarded pointer, because the wizard may be deleted once it closes; the visibility
            // check after Escape then sees null instead of a dangling pointer.
            QPointer<RoasterWizard> wizard = w.findChild<RoasterWizard*>();
            QVERIFY(wizard && wizard->isVisible());
            if (edited) {
                // The model is chosen by its catalog id rather than by row, so the order of the
                // catalog doesn't matter.
                for (QTreeWidgetItem* item : wizard->model_items)
                    if (item->data(0, CATALOG_ID_ROLE).toString() == QLatin1String("simulator")) wizard->catalog_list->setCurrentItem(item);
                QVERIFY(wizard->entry());
                while (wizard->currentId() < 3) wizard->next();
                // The name field is filled only once the wizard has really reached this page; the
                // loop above relies on each next() moving on, which needs the model chosen first.
                QCOMPARE(wizard->currentId(), 3);
                wizard->name->setText(typed);
            }
            // Read before Escape, since the wizard may be gone afterwards and the id is still
            // needed to look in the store.
            const std::string id = wizard->instance_id();
            // Must exist before the key press that can raise the question. Unedited rows get an
            // answerer too: its empty list of texts is the proof that nothing was asked.
            BoxAnswerer answerer(edited ? answer : QStringLiteral("계속 편집"));
            QTest::keyClick(wizard, Qt::Key_Escape);
            QCOMPARE(answerer.texts.size(), edited ? 1 : 0);
            QCOMPARE(wizard && wizard->isVisible(), keep);
            if (keep) QCOMPARE(wizard->name->text(), typed);
            // Only the save answer may leave a roaster under this id; keep, discard and the
            // untouched wizard must all leave the store without one.
            QCOMPARE(bool(f.store.get(id)), save);
            if (save) QCOMPARE(f.store.get(id)->name(), typed);
            return;
        }

        fs::path stored;
        // Log exits work on the first of two logs stamped an hour apart; the other exits work on a
        // stored roaster. Both branches leave the path of the edited file in stored.
        if (log_exit) {
            fs::create_directories(f.roasts());
            write_log(f.roasts() / "first.ktlog", small_roast(1.7e9, QStringLiteral("first")));
            write_log(f.roasts() / "second.ktlog", small_roast(1.7e9 + 3600.0, QStringLiteral("second")));
            stored = f.roasts() / "first.ktlog";
            w.show_analysis();
            AnalysisScreen* page = w.analysis_screen();
            // The listing is filled asynchronously, so the test waits until the page is idle and
            // knows both logs before it picks a row.
            QTRY_VERIFY_WITH_TIMEOUT(!page->busy() && page->metadata.size() == 2, 20000);
            pick(page->listing, [](const QString& p) { return p.endsWith("first.ktlog"); });
            page->detail_btn->click();
            QVERIFY(page->detail->path && page->detail->path->filename() == "first.ktlog");
            QCOMPARE(page->detail->save_status->text(), QString());
            if (edited) {
                page->detail->title_edit->setText(typed);
                // The fields differ from the log: the detail says so, as the device settings do.
                QCOMPARE(page->detail->save_status->text(), QStringLiteral("저장 안 됨"));
            }
        } else {
            // A copy of the dashboard's profile under its own id gives the form a roaster with a
            // file of its own, mine.json, whose bytes can be compared later.
            ProfileData d = w.control->profile->data();
            d.id = "mine";
            d.name = QStringLiteral("Mine");
            f.store.save(RoasterProfile::create(d));
            stored = f.store.directory() / "mine.json";
            QVERIFY(fs::exists(stored));
            w.show_devices();
            w.devices->reload("mine");
            QCOMPARE(w.devices->current->id(), std::string("mine"));
            // The baseline: loading the form must not by itself count as an edit, or the unedited
            // rows would be asked as well.
            QVERIFY(!w.devices->has_unsaved_edits());
            if (edited) {
                w.devices->name_edit->setText(typed);
                QVERIFY(w.devices->has_unsaved_edits());
                QCOMPARE(w.devices->status->text(), QStringLiteral("저장하지 않은 변경이 있습니다"));
            }
        }
        // Taken just before the exit, so a later difference comes from the exit itself. The empty
        // check matters because two failed reads would compare equal.
        const QByteArray before = bytes(stored);
        QVERIFY(!before.isEmpty());

        BoxAnswerer answerer(edited ? answer : QStringLiteral("계속 편집"));
        // Connected before the exit, so a signal sent during close() itself is counted too.
        QSignalSpy closed(&w, &MainWindow::closed);
        if (exit == QLatin1String("leave page")) {
            w.devices->back_btn->click();
        } else if (exit == QLatin1String("another roaster")) {
            pick(w.devices->list, [](const QString& id) { return id != QLatin1String("mine"); });
        } else if (log_exit) {
            AnalysisScreen* page = w.analysis_screen();
            const char* next = exit == QLatin1String("another log") ? "second.ktlog" : "first.ktlog";
            // For "same log again" this picks the row already opened, so the button reopens the
            // same file; for "another log" it moves to the second one.
            pick(page->listing, [next](const QString& p) { return p.endsWith(QLatin1String(next)); });
            page->detail_btn->click();
        } else if (exit == QLatin1String("dashboard box")) {
            w.devices->dashboard_check->click();
        } else if (exit == QLatin1String("wizard's save")) {
            // Stands in for a finished wizard without walking its pages: the new roaster is stored
            // first, then saved is emitted by hand with the profile read back from the store.
            RoasterWizard* wizard = w.open_roaster_wizard();
            QVERIFY(wizard);
            ProfileData d = w.control->profile->data();
            d.id = "added";
            d.name = QStringLiteral("Added");
            f.store.save(RoasterProfile::create(d));
            Q_EMIT wizard->saved(*f.store.get("added"));
            wizard->close();
        } else {
            w.close();
        }
        // Exactly one question for an edited form, none otherwise; a second question for the same
        // edits would fail here.
        QCOMPARE(answerer.texts.size(), edited ? 1 : 0);
        // The question names the roaster whose edits it means (over a wizard's new one, not that one).
        if (edited && !log_exit) QVERIFY2(answerer.texts.value(0).contains(QStringLiteral("Mine")), qPrintable(answerer.texts.value(0)));
        // Discarded edits leave the form: what it shows is what is stored.
        if (discard && !log_exit) {
            QVERIFY(!w.devices->has_unsaved_edits());
            QVERIFY(w.devices->name_edit->text() != typed);
        }

        // What the exit did: it happened unless the operator kept editing, with the typed text still there.
        if (exit == QLatin1String("leave page")) {
            QCOMPARE(w.stack->currentWidget(), keep ? static_cast<QWidget*>(w.devices) : static_cast<QWidget*>(w.control));
        } else if (exit == QLatin1String("another roaster")) {
            // Comparing with keep checks both directions: "mine" must stay when editing goes on,
            // and must be gone for save, discard and the unedited case. The list is checked apart
            // from the form, as the two could disagree.
            QCOMPARE(w.devices->current->id() == "mine", keep);
            QCOMPARE(w.devices->list->currentItem()->data(Qt::UserRole).toString() == QLatin1String("mine"), keep);
        } else if (exit == QLatin1String("another log")) {
            LogDetail* detail = w.analysis_screen()->detail;
            QCOMPARE(detail->path->filename() == "first.ktlog", keep);
        } else if (exit == QLatin1String("same log again")) {
            // Opened again after a save, the detail shows the log as saved, not the copy read before.
            LogDetail* detail = w.analysis_screen()->detail;
            QCOMPARE(detail->path->filename(), fs::path("first.ktlog"));
            // The typed title is expected for two reasons: after keep it is still in the field,
            // after save it comes from the file. Discard and the unedited case show "first".
            QCOMPARE(detail->title_edit->text(), keep || save ? typed : QStringLiteral("first"));
        } else if (exit == QLatin1String("dashboard box")) {
            // The tick applies in any case; the form is reloaded unless the edits are kept.
            QVERIFY(w.devices->dashboard_ids().count("mine") != 0);
            QCOMPARE(w.devices->current->id(), std::string("mine"));
            QCOMPARE(w.devices->name_edit->text(), keep || save ? typed : QStringLiteral("Mine"));
        } else if (exit == QLatin1String("wizard's save")) {
            QCOMPARE(w.devices->current->id() == "mine", keep);
            QCOMPARE(w.devices->list->currentItem()->data(Qt::UserRole).toString() == QLatin1String("mine"), keep);
            if (!keep) QCOMPARE(w.devices->name_edit->text(), QStringLiteral("Added"));
        } else {
            // The window may finish closing after close() has returned, so the signal is awaited
            // for up to 20 seconds; it must come exactly once.
            if (keep) QCOMPARE(closed.count(), 0);
            else QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 20000);
        }
        if (keep) {
            QCOMPARE(log_exit ? w.analysis_screen()->detail->title_edit->text() : w.devices->name_edit->text(), typed);
        }

        // What reached the file: only a save writes, and it writes what was typed.
        if (save) {
            // Changed bytes alone would not show what was written, so the file or store is read
            // back and its name or title compared as well. In the else branch, keep, discard and
            // unedited must leave the file identical byte for byte.
            QVERIFY(bytes(stored) != before);
            if (log_exit) QCOMPARE(read_log(stored).title, typed);
            else QCOMPARE(f.store.get("mine")->name(), typed);
        } else {
            QCOMPARE(bytes(stored), before);
        }
        if (exit == QLatin1String("close") && keep) QVERIFY(w.isVisible());
    }

    // "Keep editing" after a click on another row: the list marks the row whose edits the form still holds,
    // not the one clicked (the click selects its row after the question).
    void keep_editing_marks_the_form_row_data()
    {
        QTest::addColumn<QString>("list");
        QTest::newRow("device settings") << QStringLiteral("roasters");
        QTest::newRow("log detail") << QStringLiteral("logs");
    }
    void keep_editing_marks_the_form_row()
    {
        QFETCH(QString, list);
        ShellFixture f;
        MainWindow& w = *f.window;
        w.show();
        // The test sends a mouse click to a row's position, so the window has to be on screen and
        // laid out first.
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QListWidget* view = nullptr;
        QString kept;
        if (list == QLatin1String("logs")) {
            fs::create_directories(f.roasts());
            write_log(f.roasts() / "first.ktlog", small_roast(1.7e9, QStringLiteral("first")));
            write_log(f.roasts() / "second.ktlog", small_roast(1.7e9 + 3600.0, QStringLiteral("second")));
            w.show_analysis();
            AnalysisScreen* page = w.analysis_screen();
            QTRY_VERIFY_WITH_TIMEOUT(!page->busy() && page->metadata.size() == 2, 20000);
            pick(page->listing, [](const QString& p) { return p.endsWith("first.ktlog"); });
            page->detail_btn->click();
            page->detail->title_edit->setText(QStringLiteral("typed here"));
            // Returns to the first tab after the detail was edited, as the click below goes to the
            // listing.
            page->tabs->setCurrentIndex(0);
            view = page->listing;
        } else {
            ProfileData d = w.control->profile->data();
            d.id = "mine";
            d.name = QStringLiteral("Mine");
            f.store.save(RoasterProfile::create(d));
            w.show_devices();
            w.devices->reload("mine");
            w.devices->name_edit->setText(QStringLiteral("typed here"));
            view = w.devices->list;
        }
        // Kept as the row's id, not as an item pointer, so the check at the end still holds if the
        // list rebuilds its rows.
        kept = view->currentItem()->data(Qt::UserRole).toString();
        QListWidgetItem* other = nullptr;
        for (int i = 0; i < view->count() && !other; ++i)
            if (const QString id = view->item(i)->data(Qt::UserRole).toString(); !id.isEmpty() && id != kept)
                other = view->item(i);   // not a section heading
        QVERIFY(other);
        // Scrolled to before its rectangle is taken: the position is relative to the viewport, and
        // a row outside it could not be hit.
        view->scrollToItem(other);
        BoxAnswerer answerer(QStringLiteral("계속 편집"));
        const QPoint at = view->visualItemRect(other).center();
        // A row of the roaster list asks at its click; a log clicked asks when it is opened in the detail.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
        if (list == QLatin1String("logs")) {
            QCOMPARE(view->currentItem(), other);
            w.analysis_screen()->detail_btn->click();
        }
        // Awaited, since the question need not have come up by the time the click returns.
        QTRY_COMPARE(answerer.texts.size(), 1);
        // A list keeps its selection and its current item separately, so both must point to the
        // kept row, with nothing else selected.
        auto marked = [&] {
            const QList<QListWidgetItem*> selected = view->selectedItems();
            return selected.size() == 1 && selected.front()->data(Qt::UserRole).toString() == kept
                   && view->currentItem()->data(Qt::UserRole).toString() == kept;
        };
        QTRY_VERIFY(marked());
        // Putting the mark back changes the current row again; that must not raise a second
        // question.
        QCOMPARE(answerer.texts.size(), 1);
    }
};
KT_TEST_CLASS(MainWindowExitsTest)

#include "tst_main_window_exits.moc"
