/*
 * Drives the roaster wizard and the site settings dialog through their widgets and checks which
 * profile comes out. Flow builds a wizard over its own store folder; a typical test picks a
 * catalog entry, types the endpoint, goes to the test page, runs the read test, saves, and reads
 * the profile back. The devices are the simulator, helper processes or plain TCP servers on this
 * machine. Catalog folder, language and support mode are process-wide, so they are put back after
 * use. The dialog tests call apply() directly and look at the resulting profile.
 */
#include "support/fixtures/catalog_fixtures.h"
#include "devices/line_peer.h"
#include "devices/peer_process.h"
#include "support/test_main.h"
#include "ui/kit/box_answerer.h"
#include "support/fixtures/wizard_fixtures.h"

#include "core/atomic_file.h"
#include "core/i18n.h"
#include "core/paths.h"
#include "core/text_util.h"
#include "roasters/profile_store.h"
#include "catalog/startup_hooks.h"
#include "ui/setup/connection_fields.h"
#include "ui/setup/connection_guide.h"
#include "ui/setup/roaster_wizard.h"
#include "ui/setup/site_settings_editor.h"
#include "ui/setup/site_settings_dialog.h"
#include "ui/kit/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include "ui/kit/input_rules.h"
#include <QtTest/qtestspontaneevent.h>
#include <QWindow>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest/QTest>

using namespace kt;
using namespace kt::test;

namespace {

// One wizard over a temporary store, driven through its widgets, on a virtual clock.
struct Flow {
    // Members are built in this order and destroyed in reverse. The wizard uses the store and the
    // clock, so both come before it, and the spy on the wizard's signal comes last.
    std::filesystem::path dir;
    ProfileStore store;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(5000.0);
    RoasterWizard wizard;
    QSignalSpy saved;

    explicit Flow(const std::filesystem::path& d)
        : dir(d), store(d), wizard(store, nullptr, clock), saved(&wizard, &RoasterWizard::saved)
    {
        wizard.show();
    }

    // Searches as an operator would but selects by catalog id, so a query that matches several
    // entries still gets the right one. It leaves the wizard on the page after the list, where
    // type_endpoint() finds its fields.
    void choose(const QString& query, const std::string& id)
    {
        QTest::keyClicks(wizard.search, query);
        QTreeWidgetItem* item = model_item(wizard, id);
        QVERIFY(item);
        wizard.catalog_list->setCurrentItem(item);
        QVERIFY(wizard.button(QWizard::NextButton)->isEnabled());
        wizard.button(QWizard::NextButton)->click();
    }
    void type_endpoint(const QString& host, int port)
    {
        // The form keeps its fields by name as general widgets, hence the casts; at() throws when
        // the chosen entry has no such field.
        auto* h = qobject_cast<QLineEdit*>(wizard.fields->fields.at("host"));
        QVERIFY(h);
        // Typing adds to the text already there, so the field is emptied first.
        h->clear();
        QTest::keyClicks(h, host);
        qobject_cast<QSpinBox*>(wizard.fields->fields.at("port"))->setValue(port);
    }
    // Runs the read test and waits for its report.
    void test()
    {
        // The spy exists before the click, so no report can slip past it. wait() counts only
        // signals sent after it starts, so the report has to come in later through the event loop,
        // within 20 s.
        QSignalSpy done(wizard.runner, &ProbeRunner::finished);
        QVERIFY(wizard.test_button->isEnabled());
        wizard.test_button->click();
        // The button is off while a test runs and on again after the report, which keeps a second
        // run from starting on top of the first.
        QVERIFY(!wizard.test_button->isEnabled());
        QVERIFY(done.wait(20000));
        QVERIFY(wizard.test_button->isEnabled());
    }
    void to_page(int index)
    {
        // Moves forward only, and does nothing when the wizard is already at or past the page. The
        // index is a position in pageIds(), not an id. The check inside also ends the loop when
        // Next is disabled; clicking a disabled button would repeat without end.
        while (wizard.currentId() < wizard.pageIds().at(index)) {
            QVERIFY2(wizard.button(QWizard::NextButton)->isEnabled(), "the page does not let the wizard go on");
            wizard.button(QWizard::NextButton)->click();
        }
    }
    std::optional<RoasterProfile> save()
    {
        // Finish is on the page at index 3. The profile is read back from the store, so the result
        // is empty when nothing was written, and callers check it before they use it.
        to_page(3);
        wizard.button(QWizard::FinishButton)->click();
        return store.get(wizard.instance_id());
    }
};

// Counts regular files directly in the folder, not in subfolders. The iterator throws when the
// folder is missing, so a count of 0 also means that the store folder exists.
int count_files(const std::filesystem::path& dir)
{
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
    return n;
}

} // namespace

class WizardFlowTest : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;
    int _run = 0;
    std::unique_ptr<JsonPeer> _peer;

    // The counter gives each test and each data row an empty folder of its own: store1, store2 and
    // so on. They are removed together with _dir.
    std::filesystem::path fresh_store() { return to_path(_dir.path()) / ("store" + std::to_string(++_run)); }
    void start_peer(int bt, int et)
    {
        if (!python_has(QStringLiteral("pymodbus"))) QSKIP("python3-pymodbus is not installed");
        _peer = std::make_unique<JsonPeer>(peer_script("modbus_peer.py"), QStringList{"tcp"});
        // The two values go to addresses 0 and 1 of unit 1 as raw integers. Scaling is left to the
        // wizard's side, so 2000 is served as 2000.
        const Json r = _peer->command({{"op", "set"}, {"unit", 1}, {"table", "hr"}, {"address", 0}, {"values", {bt, et}}});
        QVERIFY2(r.value("ok", false), r.dump().c_str());
    }

private Q_SLOTS:
    void initTestCase()
    {
        isolate_app_data();
        install_startup_hooks();
        const auto root = to_path(_dir.path()) / "catalog";
        // The simulator entry is the shipped one; with one Modbus entry beside it, the searches
        // below do not depend on what else the shipped catalog holds.
        const Json sim = json_parse(read_file(resource_root() / "catalog" / "entries" / "simulator.json"));
        write_catalog(root, {{"a.json", sim}, {"b.json", modbus_entry("test-modbus")}});
        set_catalog_dir(root);
    }
    // Left in place, the setting would point later classes at a temporary folder that is already
    // deleted.
    void cleanupTestCase() { set_catalog_dir(std::nullopt); }
    // Runs after each test, a failed one included, so no peer outlives the test that started it.
    void cleanup() { _peer.reset(); }

    void simulatorTestConfirms()
    {
        Flow f(fresh_store());
        f.choose(QStringLiteral("simul"), "simulator");
        f.to_page(2);
        f.test();
        QVERIFY2(f.wizard.result->text().startsWith(QStringLiteral("읽기 시험 성공 · 새 응답 2건 · ")),
                 qPrintable(f.wizard.result->text()));
        QVERIFY(f.wizard.result->text().endsWith(QStringLiteral("\n\n원격 쓰기는 허용하지 않았습니다.")));
        QVERIFY(f.wizard.age->text().contains(QStringLiteral("시험 유효")));
        // The passed test is saved with the profile, as status and as time. The single file in the
        // folder also shows that saving leaves nothing else beside the profile.
        const auto stored = f.save();
        QVERIFY(stored);
        QCOMPARE(f.saved.count(), 1);
        QCOMPARE(stored->connection_status(), QStringLiteral("연결 확인됨"));
        QVERIFY(stored->data().catalog_id == Json("simulator"));
        QVERIFY(stored->data().connection_tested_at.is_string());
        QVERIFY(!f.wizard.isVisible());
        QCOMPARE(count_files(f.dir), 1);
    }

    // The read test's report in English, every part of it: the channel lines of a passed test (the drum's own
    // name included) and a refused Modbus connection.
    void readTestReportsInEnglish_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("id");
        // The expected texts are fragments: measured values and the detail after the connection
        // error are left out, since the test does not control them.
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("passed") << "simul" << "simulator"
                                << QStringList{"Read test succeeded · 2 new responses · ", "\nBT: ", " °C · finite response confirmed\n",
                                               "\nDrum temperature: ", "\nRemote writes were not allowed."};
        QTest::newRow("refused") << "acme" << "test-modbus" << QStringList{"Read test failed\nModbus connection failed: "};
    }
    void readTestReportsInEnglish()
    {
        QFETCH(QString, query);
        QFETCH(QString, id);
        QFETCH(QStringList, expected);
        set_language(QStringLiteral("en"));
        // Declared before the wizard, the guard runs after the wizard is destroyed, also when a
        // check fails and returns early.
        const auto korean_again = qScopeGuard([] { set_language(QStringLiteral("ko")); });
        Flow f(fresh_store());
        f.choose(query, id.toStdString());
        if (id == QLatin1String("test-modbus")) {
            // Listening and closing again yields a port that was free a moment ago, so the
            // connection is refused instead of running into a time-out.
            QTcpServer gone;
            QVERIFY(gone.listen(QHostAddress::LocalHost));
            const int port = gone.serverPort();
            gone.close();
            f.type_endpoint(QStringLiteral("127.0.0.1"), port);
        }
        f.to_page(2);
        f.test();
        const QString report = f.wizard.result->text();
        for (const QString& part : expected) QVERIFY2(report.contains(part), qPrintable(part + QStringLiteral(" | ") + report));
        // The range spans the precomposed Hangul syllables, so a single untranslated word in the
        // report or the age line fails the test.
        static const QRegularExpression hangul(QStringLiteral("[\\x{AC00}-\\x{D7A3}]"));
        QVERIFY2(!report.contains(hangul), qPrintable(report));
        QVERIFY2(!f.wizard.age->text().contains(hangul), qPrintable(f.wizard.age->text()));
    }

    void scaleFixedInTheSiteDialogThenConfirmed()
    {
        // The device serves ten times the temperature: 2000 for 200.0 °C and 1800 for 180.0 °C.
        // Taken as they are, the values must fail the test and bring up the hint to divide by 10.
        start_peer(2000, 1800);
        Flow f(fresh_store());
        f.choose(QStringLiteral("acme"), "test-modbus");
        f.type_endpoint(QStringLiteral("127.0.0.1"), _peer->port());
        f.to_page(2);
        f.test();
        QVERIFY2(f.wizard.result->text().startsWith(QStringLiteral("읽기 시험 실패\n")), qPrintable(f.wizard.result->text()));
        QVERIFY2(f.wizard.result->text().contains(QStringLiteral("배율(÷10)·")), qPrintable(f.wizard.result->text()));
        QVERIFY(f.wizard.result->styleSheet().contains(theme::color("ERR_TEXT").text()));

        // The symptom button opens the site settings on the BT factor; ÷10 for both channels, applied.
        bool handled = false;
        // The click below stays inside the modal dialog's own event loop until the dialog closes.
        // The work on the dialog is therefore queued first and runs once that loop turns; applying
        // closes the dialog and lets click() return.
        QTimer::singleShot(0, this, [&] {
            auto* dialog = qobject_cast<SiteSettingsDialog*>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            QCOMPARE(dialog->focus_target, dialog->editor->channel_form("BT")->fields.at("scale"));
            dialog->editor->channel_form("BT")->set_value("scale", 0.1);
            dialog->editor->channel_form("ET")->set_value("scale", 0.1);
            dialog->apply_button->click();
            handled = true;
        });
        f.wizard.troubleshooting->buttons.at(QStringLiteral("scale"))->click();
        // A failed check in the lambda leaves only the lambda, so the flag shows that it ran to
        // its end.
        QVERIFY(handled);
        // New settings void the earlier report: the page shows its opening text again until the
        // next test.
        QCOMPARE(f.wizard.result->text(), QStringLiteral("읽기 연결 시험은 선택입니다. 나중에 시험하고 저장할 수 있습니다."));
        f.test();
        // 2000 × 0.1 = 200.0, so the same raw value now passes.
        QVERIFY2(f.wizard.result->text().contains(QStringLiteral("BT: 200.0 °C · 유한한 응답 확인")),
                 qPrintable(f.wizard.result->text()));
        const auto stored = f.save();
        QVERIFY(stored);
        QCOMPARE(stored->connection_status(), QStringLiteral("연결 확인됨"));
        QCOMPARE(stored->measurement("BT")->scale, 0.1);
        QVERIFY(stored->connection().params.at("host") == Json("127.0.0.1"));
        QVERIFY(stored->connection().params.at("port") == Json(_peer->port()));
    }

    void failedRetestVoidsTheEarlierSuccess()
    {
        start_peer(200, 180);
        Flow f(fresh_store());
        f.choose(QStringLiteral("acme"), "test-modbus");
        f.type_endpoint(QStringLiteral("127.0.0.1"), _peer->port());
        f.to_page(2);
        f.test();
        QVERIFY2(f.wizard.result->text().startsWith(QStringLiteral("읽기 시험 성공")), qPrintable(f.wizard.result->text()));
        _peer.reset(); // the device goes away
        f.test();
        QVERIFY(f.wizard.result->text().startsWith(QStringLiteral("읽기 시험 실패\n")));
        QVERIFY(f.wizard.age->text().isEmpty());
        // A failed test does not block saving, it only costs the confirmed status. The time and
        // fingerprint of the earlier success must not be stored, or the profile would claim a test
        // that no longer holds.
        const auto stored = f.save();
        QVERIFY(stored);
        QCOMPARE(stored->connection_status(), QStringLiteral("연결 시험 전"));
        QVERIFY(stored->data().connection_tested_at.is_null());
        QVERIFY(stored->data().connection_tested_fingerprint.is_null());
    }

    void expiredTestStillSavedConfirmed()
    {
        start_peer(200, 180);
        Flow f(fresh_store());
        f.choose(QStringLiteral("acme"), "test-modbus");
        f.type_endpoint(QStringLiteral("127.0.0.1"), _peer->port());
        f.to_page(2);
        f.test();
        // At exactly 60.0 s the result still counts; one second later, at 61.0, it has expired.
        // The clock is virtual, so the test calls refresh_age() itself after each step.
        f.clock->advance(60.0);
        f.wizard.refresh_age();
        QVERIFY(f.wizard.age->text().contains(QStringLiteral("시험 유효")));
        QCOMPARE(f.wizard.save_status->text(), QString::fromUtf8(SAVE_PERMISSION_NOTE));
        f.clock->advance(1.0);
        f.wizard.refresh_age();
        QVERIFY2(f.wizard.age->text().startsWith(QStringLiteral("마지막 응답 61.0초 전 · 시간 경과: 다시 시험하세요\n")),
                 qPrintable(f.wizard.age->text()));
        QCOMPARE(f.wizard.save_status->text(), QString::fromUtf8(TEST_EXPIRED_MESSAGE));
        // Shown once per result: later refreshes leave whatever the status shows now.
        f.wizard.save_status->setText(QStringLiteral("-"));
        // The result is now 66 s old and still expired, yet the message does not overwrite the
        // dash.
        f.clock->advance(5.0);
        f.wizard.refresh_age();
        QCOMPARE(f.wizard.save_status->text(), QStringLiteral("-"));
        // Expiry asks for a new test but takes nothing away: the profile is still saved as
        // confirmed.
        const auto stored = f.save();
        QVERIFY(stored);
        QCOMPARE(stored->connection_status(), QStringLiteral("연결 확인됨"));
    }

    // The read test started from the keyboard keeps the focus off "test later": a second Space while it runs
    // neither cancels it nor leaves the page, and the focus is back on the test button once it reports.
    void readTestKeepsTheFocusOffTestLater()
    {
        Flow f(fresh_store());
        f.wizard.activateWindow();
        // Keyboard focus needs an active window; without this wait the hasFocus() checks could
        // stay false.
        QVERIFY(QTest::qWaitForWindowActive(&f.wizard));
        f.choose(QStringLiteral("simul"), "simulator");
        f.to_page(2);
        f.wizard.test_button->setFocus();
        QTRY_VERIFY(f.wizard.test_button->hasFocus());
        QSignalSpy done(f.wizard.runner, &ProbeRunner::finished);
        QTest::keyClick(f.wizard.test_button, Qt::Key_Space);
        QVERIFY(!f.wizard.test_button->isEnabled());
        QVERIFY(!f.wizard.later_button->hasFocus());
        // The button that had the focus is disabled now. The second Space goes to whichever widget
        // holds the focus, as a real key press would, so there has to be one.
        QVERIFY(QApplication::focusWidget());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QCOMPARE(f.wizard.currentId(), f.wizard.pageIds().at(2));
        // The report still arrives, which shows that the second Space did not cancel the run.
        QVERIFY(done.wait(20000));
        QVERIFY(f.wizard.result->text().startsWith(QStringLiteral("읽기 시험 성공")));
        QTRY_VERIFY(f.wizard.test_button->hasFocus());
    }

    void noHostNoTest()
    {
        Flow f(fresh_store());
        f.choose(QStringLiteral("acme"), "test-modbus");
        QVERIFY(!f.wizard.later_note->isHidden());
        // Without a host there is nothing to test, so the test button stays off. The pages still
        // let the wizard through, and the profile is saved as one without connection details.
        f.to_page(2);
        QVERIFY(!f.wizard.test_button->isEnabled());
        const auto stored = f.save();
        QVERIFY(stored);
        QCOMPARE(stored->connection_status(), QStringLiteral("연결 정보 없음"));
        QCOMPARE(f.saved.count(), 1);
    }

    // One move of the operator is one page: a double click on Next, or Return held down on the catalog list as a
    // keyboard repeats it, stops on the connection page, which asks to confirm the maximum load; nothing is saved.
    void oneMoveIsOnePage_data()
    {
        QTest::addColumn<QString>("move");
        QTest::newRow("double click on Next") << "double click";
        QTest::newRow("Return held on the list") << "held Return";
    }
    void oneMoveIsOnePage()
    {
        QFETCH(QString, move);
        InputGuard::install();
        Flow f(fresh_store());
        f.wizard.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&f.wizard));
        QTest::keyClicks(f.wizard.search, QStringLiteral("simul"));
        QTreeWidgetItem* item = model_item(f.wizard, "simulator");
        QVERIFY(item);
        f.wizard.catalog_list->setCurrentItem(item);
        QAbstractButton* next = f.wizard.button(QWizard::NextButton);
        QVERIFY(next->isEnabled());
        if (move == QLatin1String("double click")) {
            // As the window system delivers it, with its own times: the second press 100 ms after the first.
            QWindow* window = f.wizard.windowHandle();
            // The point is taken once, in screen coordinates, so the second press lands on the
            // same spot even if the new page moves the buttons.
            const QPointF at = next->mapToGlobal(QPointF(next->width() / 2.0, next->height() / 2.0));
            const quint64 t = 77000000;
            auto send = [&](QEvent::Type type, quint64 stamp) {
                QMouseEvent e(type, window->mapFromGlobal(at), at, Qt::LeftButton,
                              type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
                e.setTimestamp(stamp);
                // Marks the event as one from the window system. It goes to the window and not to
                // the button, so the normal dispatch finds the widget under the point.
                QSpontaneKeyEvent::setSpontaneous(&e);
                QApplication::sendEvent(window, &e);
            };
            // The first click is a press at 0 and a release at 60 ms. The second press, at 100 ms,
            // arrives as a press and a double click with the same time, and its release follows at
            // 160 ms.
            send(QEvent::MouseButtonPress, t);
            send(QEvent::MouseButtonRelease, t + 60);
            send(QEvent::MouseButtonPress, t + 100);
            send(QEvent::MouseButtonDblClick, t + 100);
            send(QEvent::MouseButtonRelease, t + 160);
        } else {
            f.wizard.catalog_list->setFocus();
            QTRY_VERIFY(f.wizard.catalog_list->hasFocus());
            // The focus widget is looked up for each event, so after a page change the repeats
            // reach the new page, as they do with a key held down.
            auto send = [](QEvent::Type type, bool repeat) {
                QKeyEvent e(type, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), repeat);
                QApplication::sendEvent(QApplication::focusWidget(), &e);
            };
            send(QEvent::KeyPress, false);
            // A held key arrives as pairs of release and press marked as repeats. Thirty pairs are
            // far more than the three steps to the last page, so any repeat that counted as a new
            // move would show.
            for (int i = 0; i < 30; ++i) {
                send(QEvent::KeyRelease, true);
                send(QEvent::KeyPress, true);
            }
            send(QEvent::KeyRelease, false);
        }
        // The first press has to work as well: the wizard has left the list but has gone no
        // further than the next page.
        QCOMPARE(f.wizard.currentId(), f.wizard.pageIds().at(1));
        QVERIFY(f.wizard.isVisible());
        QCOMPARE(f.saved.count(), 0);
        QCOMPARE(count_files(f.dir), 0);
    }

    void cancelLeavesTheStoreUntouched()
    {
        Flow f(fresh_store());
        f.choose(QStringLiteral("simul"), "simulator");
        // Cancelling on the last page is the latest point at which the store must still be empty.
        f.to_page(3);
        {
            // Created before the click, because the question box holds the click until it is
            // answered. The list of texts shows that exactly one question was asked.
            BoxAnswerer discard(QStringLiteral("버리고 종료"));   // past the list, leaving asks
            f.wizard.button(QWizard::CancelButton)->click();
            QCOMPARE(discard.texts, QStringList{QStringLiteral("추가 중인 로스터기가 저장되지 않았습니다. 어떻게 할까요?")});
        }
        QVERIFY(!f.wizard.isVisible());
        QCOMPARE(f.saved.count(), 0);
        QCOMPARE(count_files(f.dir), 0);
    }

    void editDuringTestDropsItsReport()
    {
        // A peer that accepts and never answers: the test runs into its time-out while the wizard goes on.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        Flow f(fresh_store());
        f.choose(QStringLiteral("acme"), "test-modbus");
        f.type_endpoint(QStringLiteral("127.0.0.1"), silent.serverPort());
        f.to_page(2);
        QSignalSpy reports(f.wizard.runner, &ProbeRunner::finished);
        f.wizard.test_button->click();
        // Waits until the probe has really connected, so the edit below falls inside a running
        // test and not before it.
        QVERIFY(silent.waitForNewConnection(10000));
        QTcpSocket* client = silent.nextPendingConnection();
        QCOMPARE(f.wizard.result->text(), QStringLiteral("읽기 연결 중… 출력/쓰기 허용 없음"));
        f.wizard.back();
        // A changed port means that the running test belongs to old settings. The button is free
        // again at once, without waiting for that run to end.
        qobject_cast<QSpinBox*>(f.wizard.fields->fields.at("port"))->setValue(silent.serverPort() + 1);
        QVERIFY(f.wizard.test_button->isEnabled());
        // The test closes its connection after its time-out; its report never arrives.
        if (client->state() == QAbstractSocket::ConnectedState)
            QVERIFY(QSignalSpy(client, &QTcpSocket::disconnected).wait(15000));
        // The order gives the zero below its meaning: join() waits for the run to end, then
        // processEvents() delivers a report that may still be queued. Counting earlier would also
        // pass when a report was merely late.
        QVERIFY(f.wizard.runner->join(10.0));
        QCoreApplication::processEvents();
        QCOMPARE(reports.count(), 0);
        QCOMPARE(f.wizard.result->text(), QStringLiteral("읽기 연결 시험은 선택입니다. 나중에 시험하고 저장할 수 있습니다."));
    }

    void cancelDuringTestClosesAtOnce()
    {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        // The server owns the socket and may delete it; the QPointer then turns null, so the check
        // after the block does not touch a dead object.
        QPointer<QTcpSocket> client;
        {
            // The inner block destroys the wizard at its closing brace while the run is still
            // waiting. The server stays outside, so it lives on to see the connection close.
            Flow f(fresh_store());
            f.choose(QStringLiteral("acme"), "test-modbus");
            f.type_endpoint(QStringLiteral("127.0.0.1"), silent.serverPort());
            f.to_page(2);
            f.wizard.test_button->click();
            QVERIFY(silent.waitForNewConnection(10000));
            client = silent.nextPendingConnection();
            BoxAnswerer discard(QStringLiteral("버리고 종료"));
            f.wizard.button(QWizard::CancelButton)->click();
            QCOMPARE(discard.texts.size(), 1);
            QVERIFY(!f.wizard.isVisible());
            QCOMPARE(count_files(f.dir), 0);
        } // the wizard is gone while its test still waits for the device
        // A socket that has already closed would not signal again, and the wait would run out
        // after 15 s, so it is made only while the connection is open.
        if (client && client->state() == QAbstractSocket::ConnectedState)
            QVERIFY(QSignalSpy(client.data(), &QTcpSocket::disconnected).wait(15000));
        // The late report finds no wizard; nothing happens.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
    }
};

// The shipped catalog's entries registered against real peers: the CEROFFEE models in normal mode, the
// S7 and WebSocket read templates in support mode.
class ShippedEntriesFlowTest : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;
    int _run = 0;

    std::filesystem::path fresh_store() { return to_path(_dir.path()) / ("store" + std::to_string(++_run)); }
    // The tests switch support mode on before they build the wizard. cleanup() removes the
    // variable after each test, also after a skip or a failure, so the next one starts in normal
    // mode.
    static void support(bool on)
    {
        if (on) qputenv("KALVO_SUPPORT_MODE", "1");
        else qunsetenv("KALVO_SUPPORT_MODE");
    }
    static QString s7_dir() { return QDir(QStringLiteral(KT_SOURCE_ROOT_DIR)).filePath(QStringLiteral("tests/peers/s7")); }

private Q_SLOTS:
    void initTestCase()
    {
        isolate_app_data();
        install_startup_hooks();
        // No folder set means the shipped catalog, whose entries this class looks up by id.
        set_catalog_dir(std::nullopt);
    }
    void cleanup() { support(false); }

    // A CRF-800 is registered without support mode; a CRF-1600 answering that entry fails the test.
    void ceroffeeRegistered_data()
    {
        // Both rows register the same entry; what differs is the model the peer reports, 0 for the
        // expected one and 1 for another.
        QTest::addColumn<QString>("device_model");
        QTest::addColumn<QString>("result");
        QTest::newRow("CRF-800") << "0" << "읽기 시험 성공";
        QTest::newRow("CRF-1600 answers") << "1" << "세로피 모델 불일치 · 설정 CRF-800 / 연결 CRF-1600";
    }
    void ceroffeeRegistered()
    {
        QFETCH(QString, device_model);
        QFETCH(QString, result);
        if (!QFile::exists(QStringLiteral(KT_PYTHON))) QSKIP("/usr/bin/python3 is missing; the fake roaster cannot run");
        JsonPeer peer(peer_script("fake_ceroffee.py"), {});
        // Model and readings are set before the wizard connects, so its first read already finds
        // them.
        peer.command(Json{{"cmd", "device"}, {"model", u8(device_model)}});
        peer.command(Json{{"cmd", "set"}, {"fields", {{"mode", "51"}, {"tempSensor1", "168"}}}});
        Flow f(fresh_store());
        f.choose(QStringLiteral("CRF-800"), "ceroffee-crf-800");
        // The catalog names neither capacity nor heating method: the operator enters both.
        QCOMPARE(f.wizard.load->value(), 0);
        QVERIFY(f.wizard.method->isEnabled());
        f.wizard.load->setValue(800);
        f.wizard.method->setCurrentIndex(f.wizard.method->findData(QStringLiteral("direct")));
        f.type_endpoint(QStringLiteral("127.0.0.1"), peer.port());
        f.to_page(2);
        f.test();
        QVERIFY2(f.wizard.result->text().contains(result), qPrintable(f.wizard.result->text()));
        // A model mismatch does not stop the save: the profile is stored as untested, and
        // expected_model keeps the entry's model, not the one that answered.
        const auto stored = f.save();
        QVERIFY(stored);
        QCOMPARE(stored->connection_status(),
                 device_model == "0" ? QStringLiteral("연결 확인됨") : QStringLiteral("연결 시험 전"));
        QVERIFY(stored->listed());
        QCOMPARE(stored->connection().params.value("expected_model", std::string()), std::string("CRF-800"));
    }

    void s7TemplateInSupportMode()
    {
        QProcess probe;
        // With -e, node resolves require() from the working directory, so this looks for the
        // module installed beside the peer script.
        probe.setWorkingDirectory(s7_dir());
        probe.start(QStringLiteral("node"), {QStringLiteral("-e"), QStringLiteral("require('node-snap7')")});
        // Failing to start means that node is absent, and a nonzero exit code that the module does
        // not load. Both skip the test instead of failing it.
        if (!probe.waitForStarted(10000)) QSKIP("node is missing (scripts/setup installs nodejs)");
        if (!probe.waitForFinished(30000) || probe.exitCode() != 0) QSKIP("node-snap7 is missing in tests/peers/s7");
        PeerProcess peer;
        QVERIFY(peer.start(QStringLiteral("node"), {QDir(s7_dir()).filePath(QStringLiteral("s7_peer.js"))}));
        // The port comes from the peer itself. If none arrives, the peer's error output becomes
        // the failure message.
        const auto port = peer.port_line();
        QVERIFY2(port.has_value(), peer.stderr_text().constData());
        QVERIFY(peer.command(Json{{"set", {{"area", "DB"}, {"db", 1}, {"start", 0}, {"hex", "00c800b4"}}}}));
        support(true);
        Flow f(fresh_store());
        f.choose(QStringLiteral("S7"), "siemens-s7-plc");
        f.wizard.load->setValue(500);
        f.wizard.method->setCurrentIndex(f.wizard.method->findData(QStringLiteral("direct")));
        f.type_endpoint(QStringLiteral("127.0.0.1"), port->at("port").get<int>());
        f.to_page(2);
        f.test();
        QVERIFY2(f.wizard.result->text().startsWith(QStringLiteral("읽기 시험 성공")), qPrintable(f.wizard.result->text()));
        const auto stored = f.save();
        QVERIFY(stored);
        QCOMPARE(stored->connection_status(), QStringLiteral("연결 확인됨"));
        // The read test passed and the status is confirmed, yet a profile from this template is
        // not listed, unlike the one in ceroffeeRegistered().
        QVERIFY(!stored->listed());
    }

    void websocketTemplateInSupportMode()
    {
        QProcess probe;
        probe.start(QStringLiteral(KT_PYTHON), {QStringLiteral("-c"), QStringLiteral("import websockets")});
        // waitForFinished() is also false when the program never started, so a missing interpreter
        // skips the test just as a missing module does.
        if (!probe.waitForFinished(20000) || probe.exitCode() != 0) QSKIP("python3-websockets is missing");
        PeerProcess peer;
        QVERIFY(peer.start(QStringLiteral(KT_PYTHON), {QDir(QStringLiteral(KT_SOURCE_ROOT_DIR)).filePath(QStringLiteral("tests/peers/ws_peer.py"))}));
        const auto port = peer.port_line();
        QVERIFY2(port.has_value(), peer.stderr_text().constData());
        // One value is a real number and the other an integer, so both forms of a JSON number pass
        // through the read test.
        QVERIFY(peer.command(Json{{"data", {{"BT", 201.5}, {"ET", 180}}}}));
        support(true);
        Flow f(fresh_store());
        f.choose(QStringLiteral("WebSocket"), "websocket-json-controller");
        f.wizard.load->setValue(500);
        f.wizard.method->setCurrentIndex(f.wizard.method->findData(QStringLiteral("direct")));
        f.type_endpoint(QStringLiteral("127.0.0.1"), port->at("port").get<int>());
        f.to_page(2);
        f.test();
        QVERIFY2(f.wizard.result->text().startsWith(QStringLiteral("읽기 시험 성공")), qPrintable(f.wizard.result->text()));
        const auto stored = f.save();
        QVERIFY(stored);
        QCOMPARE(stored->connection_status(), QStringLiteral("연결 확인됨"));
        // The operator enters host and port as separate fields; the connection stores them joined
        // into one URL that ends in a slash.
        QCOMPARE(stored->connection().params.value("url", std::string()),
                 "ws://127.0.0.1:" + std::to_string(port->at("port").get<int>()) + "/");
    }
};

class SiteSettingsDialogTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        isolate_app_data();
        install_startup_hooks();
        set_catalog_dir(std::nullopt);
    }

    void controlChangesNeedConfirmation()
    {
        const RoasterProfile profile = sim_profile("site-1");
        // The dialog is never opened. apply() either leaves a profile in result_profile or, when
        // it refuses, leaves that empty and explains itself in the status text.
        SiteSettingsDialog dialog(profile, catalog_entry("simulator"));
        FieldForm* heat = dialog.editor->control_form("heat");
        QVERIFY(heat);
        heat->set_value("raw_max", 90.0);
        dialog.apply();
        QCOMPARE(dialog.status->text(), QStringLiteral("제어 주소를 바꿀 때는 제조사 문서 확인에 체크하세요"));
        QVERIFY(!dialog.result_profile);
        // The refused attempt kept the 90 in the form, so ticking the box and applying again is
        // enough.
        dialog.editor->control_confirm->setChecked(true);
        dialog.apply();
        QVERIFY2(dialog.result_profile, qPrintable(dialog.status->text()));
        QCOMPARE(dialog.result_profile->connection().control(Control::HEAT)->raw_max, 90.0);
        QCOMPARE(profile.connection().control(Control::HEAT)->raw_max, 100.0); // the given profile is untouched
    }

    void unchangedDialogGivesTheSameConnection()
    {
        const RoasterProfile profile = sim_profile("site-2");
        SiteSettingsDialog dialog(profile, catalog_entry("simulator"));
        // No control has changed, so no confirmation is asked for. The equal fingerprint shows
        // that a pass through the form and back alters nothing the fingerprint covers.
        dialog.apply();
        QVERIFY2(dialog.result_profile, qPrintable(dialog.status->text()));
        QCOMPARE(dialog.result_profile->fingerprint(), profile.fingerprint());
    }

    void capabilitiesFollowTheControls()
    {
        const RoasterProfile profile = sim_profile("site-3");
        SiteSettingsDialog dialog(profile, catalog_entry("simulator"));
        // Switching heat off is a control change as well, so the box is ticked. The connection
        // then has no heat control and heat becomes hand-operated, while air stays writable by the
        // app.
        dialog.editor->control_form("heat")->set_value("enabled", false);
        dialog.editor->control_confirm->setChecked(true);
        dialog.apply();
        QVERIFY2(dialog.result_profile, qPrintable(dialog.status->text()));
        QCOMPARE(dialog.result_profile->capability(Control::HEAT), Capability::DEVICE_MANUAL);
        QCOMPARE(dialog.result_profile->capability(Control::AIR), Capability::APP_WRITE);
        QVERIFY(!dialog.result_profile->connection().control(Control::HEAT));
    }

    void focusFollowsTheSymptom_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("field");
        QTest::newRow("scale") << "scale" << "scale";
        QTest::newRow("unit") << "unit" << "unit";
    }
    void focusFollowsTheSymptom()
    {
        QFETCH(QString, key);
        QFETCH(QString, field);
        const RoasterProfile profile = sim_profile("site-4");
        // The symptom key given at construction picks the field to focus, in the BT form for both
        // rows. The wizard's scale button leads to the same focus target.
        SiteSettingsDialog dialog(profile, catalog_entry("simulator"), nullptr, key);
        QCOMPARE(dialog.focus_target, dialog.editor->channel_form("BT")->fields.at(u8(field)));
    }
};

// The peer label goes to the two classes that start peer processes or local servers; the dialog
// class uses neither and carries no label.
KT_TEST_CLASS(WizardFlowTest)
KT_TEST_LABELS(WizardFlowTest, peer)
KT_TEST_CLASS(ShippedEntriesFlowTest)
KT_TEST_LABELS(ShippedEntriesFlowTest, peer)
KT_TEST_CLASS(SiteSettingsDialogTest)
#include "tst_wizard_flow.moc"
