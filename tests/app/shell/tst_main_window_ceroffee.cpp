// The main window starts a CEROFFEE batch through the program start on the fake roaster: the choice made
// beforehand (as the batch queue hands it) goes to the roaster, and a roaster that cannot start refuses
// the batch and keeps no START grant.
#include "core/settings.h"
#include "devices/ceroffee_fixtures.h"
#include "devices/device_link.h"
#include "roasters/profile_store.h"
#include "catalog/startup_hooks.h"
#include "support/test_main.h"
#include "ui/operate/ceroffee_start_dialog.h"
#include "ui/dashboard/control_screen.h"
#include "app/shell/batch_runner.h"
#include "app/shell/dashboard_link.h"
#include "app/shell/main_window.h"
#include "ui/operate/operate_screen.h"

#include <QApplication>
#include <QComboBox>
#include <QStatusBar>
#include <QTimer>
#include <QTemporaryDir>
#include <QtTest/QTest>

using namespace kt;
using namespace kt::test;
namespace fs = std::filesystem;

namespace {

// Runs the main window against a Python script that plays the roaster, and checks what a batch
// start sends to it or holds back. The fixture opens a window on a private folder, starts the
// peer, gives it a status and connects the window to its port. Each test waits for connected()
// before it calls start_batch, then looks at the operation, the START grant and the frames the
// peer received. The program choice comes either from next_ceroffee_program or from the start
// dialog.
struct Window {
    QTemporaryDir dir;
    fs::path root{dir.path().toStdString()};
    ProfileStore store{root / "roasters"};
    Settings settings{root / "settings.json"};
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<JsonPeer> peer;
    std::shared_ptr<const RoasterProfile> profile;

    explicit Window(Json status)
    {
        // The variable is shared by the whole process, so each fixture points it at its own folder
        // before building its window.
        qputenv("KALVO_TVL_HOME", dir.path().toLocal8Bit());   // the communication journal stays in here
        MainWindowOptions o;
        o.save_dir = root / "roasts";
        o.recovery_path = root / "recovery";
        o.settings = &settings;
        window = std::make_unique<MainWindow>(store, o);
        peer = std::make_unique<JsonPeer>(peer_script("fake_ceroffee.py"), QStringList{});
        // Set before the window connects, so that the first status it reads already shows the mode
        // under test.
        peer->command(Json{{"cmd", "set"}, {"fields", std::move(status)}});
        profile = make_profile(ceroffee_connection(peer->port()));
        window->connect_roaster(*profile);
    }
    // Members are destroyed in reverse order, which would take the peer away before the window.
    // The reset ends the window first, while the peer, settings and store it works with still
    // exist.
    ~Window() { window.reset(); }
    bool connected() const
    {
        // A connected link is not enough: the tests go straight on to a start that depends on the
        // roaster's mode, so a device status must have arrived too.
        return window->link->current() && window->link->current()->state() == PollerState::CONNECTED && window->link->current()->driver().device_status();
    }
    QString frames()
    {
        QStringList out;
        const Json all = peer->command(Json{{"cmd", "frames"}});
        for (const Json& f : all["frames"]) {
            const QByteArray b = QByteArray::fromHex(QByteArray::fromStdString(f["hex"].get<std::string>()));
            // Drops the first and last byte of the frame and keeps the text between: six bytes
            // around GC00 give "GC00".
            out << QString::fromLatin1(b.mid(1, b.size() - 2));
        }
        // The blank between frames keeps a search from matching text made of the end of one and
        // the start of the next.
        return out.join(QLatin1Char(' '));
    }
};

} // namespace

class MainWindowCeroffeeTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // A skip in initTestCase skips the whole class, not just this function.
        if (!QFile::exists(QStringLiteral(KT_PYTHON))) QSKIP("/usr/bin/python3 is missing; the fake roaster cannot run");
        install_startup_hooks();
    }

    void program_start_goes_to_the_roaster()
    {
        Window w(Json{{"mode", "51"}});
        QTRY_VERIFY_WITH_TIMEOUT(w.connected(), 20000);
        RunSetup s(*w.profile);
        s.load_g = 500.0;
        w.window->batch->next_ceroffee_program = ProgramStart{"01", 180, false, std::nullopt};
        QVERIFY(w.window->start_batch(s, false));
        // The start uses the choice up, so a following batch cannot inherit it.
        QVERIFY(!w.window->batch->next_ceroffee_program);
        QVERIFY(w.window->batch->operation() && w.window->batch->screen());
        // Checked before the event loop runs again: the start is still waiting for the roaster to
        // confirm it.
        QVERIFY(w.window->batch->operation()->start_pending());
        QTRY_VERIFY_WITH_TIMEOUT(w.frames().contains(QStringLiteral("GC00")), 20000);
        // The roaster shows mode 01: the start is confirmed and its grant withdrawn.
        QTRY_VERIFY_WITH_TIMEOUT(!w.window->batch->operation()->start_pending(), 20000);
        QCOMPARE(w.window->batch->operation()->ceroffee_program(), QStringLiteral("01"));
        QVERIFY(!w.window->link->current()->driver().granted_actions().count(DeviceAction::START));
    }

    // The dialog opens on the dashboard's program choice, which the batch's setup also takes.
    void the_dialog_offers_the_dashboards_program()
    {
        Window w(Json{{"mode", "51"}});
        QTRY_VERIFY_WITH_TIMEOUT(w.connected(), 20000);
        w.window->control->ceroffee_program = QStringLiteral("01");
        RunSetup s(*w.profile);
        s.load_g = 500.0;
        QString offered;
        // start_batch blocks in the modal dialog, so the timer is set beforehand and fires inside
        // the dialog's own event loop. Rejecting the dialog there lets start_batch return false.
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<CeroffeeStartDialog*>(QApplication::activeModalWidget());
            if (!dialog) return;
            offered = dialog->program_choice->currentData().toString();
            dialog->reject();
        });
        QVERIFY(!w.window->start_batch(s, true));   // declined: no batch, no message
        QCOMPARE(offered, QStringLiteral("01"));
        QVERIFY(!w.window->batch->operation());
        QVERIFY(!w.frames().contains(QLatin1Char('G')));
    }

    void a_roaster_that_cannot_start_refuses_the_batch()
    {
        Window w(Json{{"mode", "02"}});
        QTRY_VERIFY_WITH_TIMEOUT(w.connected(), 20000);
        RunSetup s(*w.profile);
        s.load_g = 500.0;
        w.window->batch->next_ceroffee_program = ProgramStart{"CS", 180, true, 170};
        QVERIFY(!w.window->start_batch(s, false));
        QVERIFY(!w.window->batch->operation());
        QVERIFY(!w.window->link->current()->driver().granted_actions().count(DeviceAction::START));
        QCOMPARE(w.window->statusBar()->currentMessage(), QStringLiteral("세로피 프로그램 시작 · 세로피 시작 조건을 확인하세요. 명령은 보내지 않았습니다."));
        // Asks the peer itself, so the message's claim that no command was sent is checked at the
        // receiving end; the start frame seen above, GC00, would show up as a G.
        QVERIFY(!w.frames().contains(QLatin1Char('G')));
    }
};

KT_TEST_CLASS(MainWindowCeroffeeTest)
KT_TEST_LABELS(MainWindowCeroffeeTest, peer)

#include "tst_main_window_ceroffee.moc"
