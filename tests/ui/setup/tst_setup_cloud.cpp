// The cloud steps of the device settings page and the registration wizard, with a real cloud service
// against the HTTPS fake cloud and a temporary store: saving registers, deleting asks and retires, a
// passed read test stamps the connection, an imported machine prefills the wizard, and the panel
// follows the machine service.

#include "support/fixtures/catalog_fixtures.h"
#include "setup_fixtures.h"
#include "support/fixtures/wizard_fixtures.h"
#include "support/test_main.h"

#include "cloud/cloud_service.h"
#include "cloud/fake_cloud_peer.h"
#include "cloud/machine_status.h"
#include "cloud/machines.h"
#include "core/atomic_file.h"
#include "core/i18n.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "catalog/catalog.h"
#include "roasters/profile_store.h"
#include "catalog/startup_hooks.h"
#include "ui/cloud/cloud_machines.h"
#include "ui/setup/connection_fields.h"
#include "ui/setup/device_settings.h"
#include "ui/setup/roaster_wizard.h"
#include "ui/kit/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <set>
#include <QtTest/QTest>

using namespace kt;
using namespace kt::test;
namespace fs = std::filesystem;

namespace {

// The seeded user of the fake cloud and the rig's token store must hold the same value, or
// requests would not belong to a logged-in user.
const std::string TOKEN = "tok-setup-41c9";
// The account in the rig's settings. init() seeds the server's user with different capitals, so
// the tests also rely on addresses matching regardless of case.
const char* const EMAIL = "op@example.com";
// An id that only seeded server records carry. Finding it in a local profile shows that the
// profile was linked to the existing machine and not given a new one.
const char* const STORED_MACHINE = "55555555555555555555555555555555";

// A listed Modbus TCP roaster of the test catalog; the address travels only when `share`.
RoasterProfile tcp_roaster(const std::string& id, const QString& name, bool registered = true, bool share = false,
                           const char* host = "127.0.0.1")
{
    // Looks the model up in the catalog that initTestCase installs, so it cannot be called before
    // that. The cloud flags are set on the plain data, and create() then builds the profile from
    // it.
    ProfileData d = catalog_entry("test-modbus")->to_profile(id, name, 3000.0, Method::DIRECT, Json{{"host", host}}).data();
    d.cloud_registered = registered;
    d.cloud_share_connection = share;
    return RoasterProfile::create(std::move(d));
}

// A record as another computer registered it.
Json record_of(const RoasterProfile& p, const char* machine_id, int revision)
{
    // Starts from the body the app itself would upload, then adds the fields of a record already
    // on the server: its id, its revision and whether it is retired.
    Json r = machine_body(p);
    r["machine_id"] = machine_id;
    r["revision"] = revision;
    r["retired"] = false;
    return r;
}

// Runs `act` on the first visible top-level widget of type W once a nested event loop (a modal
// dialog's exec) is running; gives up after a bounded number of event-loop turns.
template <class W>
void when_shown(std::function<void(W&)> act, int turns = 2000)
{
    // Must be called before the dialog opens, because exec blocks the caller and only its event
    // loop runs this timer. Each look that finds nothing queues the next with one turn less, so
    // the default of 2000 gives at most 2001 looks. The action is copied into the timer, but
    // whatever it refers to must live until then.
    QTimer::singleShot(0, qApp, [act, turns] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* found = qobject_cast<W*>(w); found && found->isVisible()) {
                act(*found);
                // Stops after one widget: the action usually closes it, and must not be run a
                // second time.
                return;
            }
        if (turns > 0) when_shown<W>(act, turns - 1);
    });
}

// Chooses the row whose text begins with `name` in the import dialog and imports it.
void import_row(const QString& name)
{
    // Only queues the work; the caller opens the dialog afterwards. The separator is part of the
    // comparison, so a name that merely begins with the wanted one is not taken.
    when_shown<MachineImportDialog>([name](MachineImportDialog& d) {
        for (int i = 0; i < d.list->count(); ++i)
            if (d.list->item(i)->text().startsWith(name + QStringLiteral(" · "))) d.list->setCurrentRow(i);
        d.import_selected();
        // A dialog left open would keep its exec running, and the test would hang instead of
        // failing.
        if (d.isVisible()) d.reject(); // the import failed: the test sees no wizard
    });
}

// Optional screenshots: KT_SHOTS=<folder> saves the widget in the three palettes.
void shot(QWidget* w, const QString& name)
{
    const QString folder = qEnvironmentVariable("KT_SHOTS");
    if (folder.isEmpty()) return;
    // Applies each palette to the whole application, and the last one stays in force afterwards.
    for (const auto& palette : theme::palettes()) {
        theme::apply(palette.name(), qobject_cast<QApplication*>(QCoreApplication::instance()));
        w->show();
        // Lets the pending style and layout events run, so the picture shows the palette just
        // applied.
        QCoreApplication::processEvents();
        w->grab().save(folder + QLatin1Char('/') + name + QLatin1Char('-') + palette.name() + QStringLiteral(".png"));
    }
}

// A cloud service on the fake cloud with a temporary settings file and roaster store.
struct CloudRig {
    // Holds everything one test needs for a cloud service of its own. Members are initialised in
    // the order written, which matters for root, settings and store, as each builds on the ones
    // before. Destruction runs backwards, so the service goes before the store, the settings and
    // the temporary folder.
    FakeCloud& fake;
    QTemporaryDir dir;
    fs::path root{dir.path().toStdString()};
    Settings settings{root / "settings.json"};
    ProfileStore store{root / "roasters"};
    std::unique_ptr<CloudService> service;
    Script script;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(100.0);
    int lists = 0; // machine-list results received

    // Only prepares the service; nothing is sent until start(). A test can therefore save
    // roasters, set server faults or build screens first.
    CloudRig(FakeCloud& f, bool logged_in = true) : fake(f)
    {
        settings.set("cloud_email", EMAIL);
        // The reading that the scripted driver returns, so a connection test can pass without a
        // device.
        script.reads = {{{Signal::BT, 150.0}, {Signal::ET, 200.0}}};
        CloudServiceDeps deps;
        // Logged out simply means a token store that holds no token.
        deps.token_store = std::make_shared<MemoryTokenStore>(logged_in ? std::optional<std::string>(TOKEN) : std::nullopt);
        // Copied into the factory below, which the service may call long after this constructor
        // has returned.
        const QString base = f.base();
        deps.client_factory = [base](const std::optional<std::string>& t, CloudClient::TokenCallback cb) {
            return std::make_unique<CloudClient>(base, std::make_shared<CurlTransport>(), t, std::move(cb), 3.0);
        };
        service = std::make_unique<CloudService>(settings, root / "outbox", deps);
        // Connected before start(), so no list is missed and the counter can be compared with the
        // server's journal. A null result is not counted.
        QObject::connect(service.get(), &CloudService::machinesChanged, [this](kt::MachineListPtr r) {
            if (r) ++lists;
        });
    }
    ~CloudRig()
    {
        if (service) (void)service->stop(3.0);   // a worker past the bound is the destructor's to report and wait for
    }
    void start(bool bind = true)
    {
        // Binding lets arriving machine lists be synced into the local store. Import tests leave
        // it out, so a server machine stays unknown to this computer.
        if (bind) service->bind_machine_store(store);
        service->start();
    }
    // The first machine list after the start (also one that says the server has no machines).
    [[nodiscard]] bool first_list()
    {
        return QTest::qWaitFor([&] { return lists > 0; }, 15000);
    }
    // Machine lists until the outbox holds nothing pending, then one more: every upload queued before
    // has been sent, and every list the fake answered has been received and synced.
    [[nodiscard]] bool settle()
    {
        // An outbox that is empty from the start needs one round. With an upload pending, the
        // first round fetches a list while it is sent, and a later round that begins and ends
        // empty returns true. Six rounds without that count as failure.
        for (int round = 0; round < 6; ++round) {
            const int asked = answered();
            const bool empty = service->outbox().size() == 0;
            service->refresh_machines();
            // The first condition shows that the new request reached the server, the second that
            // the service has taken in every answer so far. Either alone could end the wait too
            // early.
            if (!QTest::qWaitFor([&] { return answered() > asked && lists == answered(); }, 15000)) return false;
            if (empty && service->outbox().size() == 0) return true;
        }
        return false;
    }
    // Counts only requests for the list itself; those for a single machine have its id in the
    // path.
    int answered() { return count("GET", "/kmachines"); }
    std::unique_ptr<DeviceSettingsScreen> screen()
    {
        DeviceSettingsScreen::Options o;
        o.settings = &settings;
        o.driver_factory = scripted_factory(script);
        o.clock = clock;
        // Reports no serial ports, so the result does not depend on what is plugged into the
        // computer running the test.
        o.ports = [] { return std::vector<SerialPortEntry>{}; };
        // A plain pointer: the rig keeps the service, so a screen must be destroyed before its
        // rig. The tests get this by declaring the rig first.
        o.cloud = service.get();
        return std::make_unique<DeviceSettingsScreen>(store, nullptr, o);
    }
    // Looks through the fake cloud's journal for an exact method and path. It counts attempts,
    // whether or not the server accepted them.
    int count(const std::string& method, const std::string& path)
    {
        int n = 0;
        for (const Json& e : fake.journal())
            if (e.value("method", "") == method && e.value("path", "") == path) ++n;
        return n;
    }
    std::string machine_of(const std::string& id)
    {
        // The field is not a string until the roaster has a machine, which comes back as an empty
        // string. The roaster itself must be in the store.
        const Json m = store.get(id)->data().cloud_machine_id;
        return m.is_string() ? m.get<std::string>() : std::string();
    }
    // The state holds machines under their ids. An unknown id gives a null value, so callers can
    // test for absence.
    Json server_machine(const std::string& machine_id) { return fake.state()["machines"].value(machine_id, Json()); }
    // "mb-1" saved, then registered through the first lists: its machine id, empty when it did not reach the server.
    std::string registered_tcp()
    {
        store.save(tcp_roaster("mb-1", QStringLiteral("1호기")));
        start();
        // The second pass makes sure that an upload queued while the first lists were synced has
        // been sent as well.
        if (!settle() || !settle()) return {};
        const std::string mid = machine_of("mb-1");
        // Asks for both sides: the local profile must know its machine and the server must have
        // it. Callers need only check for an empty string.
        return !mid.empty() && !server_machine(mid).is_null() ? mid : std::string();
    }
};

} // namespace

// One fake cloud serves the whole class and is reset before each data row, while each test makes
// its own CloudRig with fresh settings, store and service. Tests act through the page or wizard,
// let the rig settle, then compare the local store with the server's state and journal.
class SetupCloudTest : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;
    std::unique_ptr<FakeCloud> _fake;

private Q_SLOTS:
    void initTestCase()
    {
        isolate_app_data();
        install_startup_hooks();
        set_language(QStringLiteral("ko"));
        const auto root = to_path(_dir.path()) / "catalog";
        // The simulator entry is the app's own, because one test needs the built-in simulator
        // roaster.
        const Json sim = json_parse(read_file(resource_root() / "catalog" / "entries" / "simulator.json"));
        // A model that exists in the catalog but has status "ready", which the wizard does not
        // offer in normal mode. The import test uses it as the refused case.
        Json ready = modbus_entry("test-ready");
        ready["support"] = Json{{"status", "ready"}};
        ready["model"] = "MB-R";
        write_catalog(root, {{"a.json", sim}, {"b.json", modbus_entry("test-modbus")}, {"c.json", ready}});
        set_catalog_dir(root);
        QString skip;
        // Gives null when the fake cloud cannot be started here, with the reason in the argument.
        // Skipping in initTestCase skips all tests of the class, so none of them meets a null
        // _fake.
        _fake = start_fake_cloud(skip);
        if (!_fake) QSKIP(qPrintable(skip));
    }
    void cleanupTestCase() { set_catalog_dir(std::nullopt); }
    void init()
    {
        // The reset has to come first, since it would also wipe the user seeded on the next line.
        _fake->control("reset");
        _fake->seed({{"users", {{{"email", "Op@Example.com"}, {"password", "pw"}, {"token", TOKEN}}}}});
    }
    // One test switches to English halfway; if a check fails there, its own switch back is never
    // reached.
    void cleanup() { set_language(QStringLiteral("ko")); }

    void panel_follows_machine_service_data()
    {
        QTest::addColumn<bool>("logged_in");
        QTest::addColumn<bool>("machine_service");
        QTest::addColumn<bool>("shown");
        QTest::newRow("logged in") << true << true << true;
        QTest::newRow("logged out") << false << true << false;
        QTest::newRow("server without machines") << true << false << false;
    }
    void panel_follows_machine_service()
    {
        QFETCH(bool, logged_in);
        QFETCH(bool, machine_service);
        QFETCH(bool, shown);
        // Set before the service starts, so that even the first list request meets the fault.
        if (!machine_service) _fake->fault({{"path", "/kmachines"}, {"kind", "no_machines"}});
        CloudRig rig(*_fake, logged_in);
        rig.store.save(tcp_roaster("mb-1", QStringLiteral("1호기")));
        // Built before the first list: everything starts hidden and comes back on machinesChanged.
        auto screen = rig.screen();
        RoasterWizard wizard(rig.store, nullptr, {}, default_driver_factory(), rig.service.get());
        screen->reload("mb-1");
        // isHidden is used because neither window is shown: isVisible would be false for every
        // child, whatever the panel had decided.
        QVERIFY(screen->registration->isHidden());
        QVERIFY(screen->import_btn->isHidden());
        QVERIFY(wizard.registration->isHidden());
        QVERIFY(wizard.import_button->isHidden());
        rig.start();
        // Without a login no list can arrive, so there is nothing to wait for and the panels must
        // still be hidden.
        if (logged_in) QVERIFY(rig.first_list());
        QCOMPARE(!screen->registration->isHidden(), shown);
        QCOMPARE(!screen->import_btn->isHidden(), shown);
        QCOMPARE(!wizard.registration->isHidden(), shown);
        QCOMPARE(!wizard.import_button->isHidden(), shown);
    }

    void saving_registers_data()
    {
        QTest::addColumn<bool>("tick");
        QTest::newRow("register ticked") << true;
        QTest::newRow("register unticked") << false;
    }
    void saving_registers()
    {
        QFETCH(bool, tick);
        CloudRig rig(*_fake);
        // Stored as not registered, so that ticking the box is the only thing that can cause an
        // upload.
        rig.store.save(tcp_roaster("mb-1", QStringLiteral("1호기"), false));
        rig.start();
        QVERIFY(rig.settle());
        auto screen = rig.screen();
        screen->reload("mb-1");
        QCOMPARE(screen->registration->status_text(), QString::fromUtf8(MACHINE_NOT_REGISTERED));
        QVERIFY(!screen->registration->register_->isChecked());
        screen->registration->register_->setChecked(tick);
        // The spaces around the name must be gone once it is saved; the server check below expects
        // it without them.
        screen->name_edit->setText(QStringLiteral("  창고 1호기 "));
        QVERIFY(screen->save_btn->isEnabled());
        screen->save_btn->click();
        QCOMPARE(screen->status->text(), QStringLiteral("저장했습니다."));
        QVERIFY(rig.settle());
        const std::string mid = rig.machine_of("mb-1");
        QCOMPARE(rig.store.get("mb-1")->data().cloud_registered, tick);
        // Without the tick the profile gets no machine id, and no record on the server may carry
        // the new name either.
        if (!tick) {
            QVERIFY(mid.empty());
            const Json machines = rig.fake.state()["machines"];
            for (const auto& [id, m] : machines.items())
                QVERIFY(m.value("name", "") != "창고 1호기");
            return;
        }
        QVERIFY(is_machine_id(Json(mid)));
        // Exactly one upload, even though several lists were fetched while settling.
        QCOMPARE(rig.count("PUT", "/kmachines/" + mid), 1);
        const Json server = rig.server_machine(mid);
        QCOMPARE(server.value("name", ""), std::string("창고 1호기"));
        QVERIFY(!server.contains("host")); // the address was not to be shared
        QVERIFY(rig.store.get("mb-1")->data().cloud_account == Json(EMAIL));
        // The status follows the list; compared untranslated, shown translated.
        QCOMPARE(screen->registration->status_text(), QString::fromUtf8(MACHINE_REGISTERED));
        QCOMPARE(screen->registration->status->text(), QStringLiteral("등록됨"));
        set_language(QStringLiteral("en"));
        // The label keeps its old language until refresh() is called, while status_text stays the
        // untranslated key.
        screen->registration->refresh();
        QCOMPARE(screen->registration->status->text(), QStringLiteral("Registered"));
        set_language(QStringLiteral("ko"));
        screen->registration->refresh();
        // Two more list cycles: the roaster keeps the address it did not share, and is not uploaded again.
        QVERIFY(rig.settle());
        QVERIFY(rig.settle());
        QCOMPARE(rig.store.get("mb-1")->connection().params.value("host", ""), std::string("127.0.0.1"));
        QCOMPARE(rig.count("PUT", "/kmachines/" + mid), 1);
        screen->resize(1100, 900);
        screen->scroll->ensureWidgetVisible(screen->registration);
        shot(screen.get(), QStringLiteral("device-settings-registered"));
    }

    void deleting_asks_and_retires_data()
    {
        QTest::addColumn<bool>("retire");
        QTest::newRow("retire too") << true;
        QTest::newRow("local only") << false;
    }
    void deleting_asks_and_retires()
    {
        QFETCH(bool, retire);
        CloudRig rig(*_fake);
        const std::string mid = rig.registered_tcp();
        QVERIFY(!mid.empty());
        auto screen = rig.screen();
        screen->reload("mb-1");
        QStringList asked;
        // The callback takes the place of the question boxes. It agrees to the deletion itself and
        // answers only the cloud question with the row's value.
        screen->delete_current([&](const QString& question) {
            asked << question;
            return question == QStringLiteral("클라우드에서도 사용 중지할까요?") ? retire : true;
        });
        QCOMPARE(asked.size(), 2);
        QCOMPARE(asked.last(), QStringLiteral("클라우드에서도 사용 중지할까요?"));
        QCOMPARE(screen->status->text(), QStringLiteral("삭제했습니다."));
        // The local roaster is gone in both rows; the second answer decides only about the server.
        QVERIFY(!rig.store.get("mb-1"));
        QVERIFY(rig.settle());
        QCOMPARE(rig.count("DELETE", "/kmachines/" + mid), retire ? 1 : 0);
        // Retiring marks the record and keeps it on the server, so it can still be read here with
        // its flag.
        QCOMPARE(rig.server_machine(mid).value("retired", false), retire);
    }

    void passed_test_stamps_connection_data()
    {
        QTest::addColumn<bool>("uploaded_today");
        QTest::newRow("uploaded today") << true;
        QTest::newRow("uploaded on an earlier day") << false;
    }
    // A passed connection test stamps the local profile in any case. It uploads the machine again
    // only if the last upload was on an earlier day.
    void passed_test_stamps_connection()
    {
        QFETCH(bool, uploaded_today);
        CloudRig rig(*_fake);
        const std::string mid = rig.registered_tcp();
        QVERIFY(!mid.empty());
        // Registration has just uploaded the machine, so the row for an earlier day has to move
        // the stored upload time back by hand.
        if (!uploaded_today) {
            ProfileData d = rig.store.get("mb-1")->data();
            d.cloud_last_put_at = "2020-01-02T03:04:05.000Z";
            rig.store.save(RoasterProfile::create(std::move(d)));
        }
        // Taken as the baseline because registering has already sent an upload; only the
        // difference matters.
        const int puts = rig.count("PUT", "/kmachines/" + mid);
        auto screen = rig.screen();
        screen->reload("mb-1");
        // Created before the test starts, so a quick finish cannot slip past the wait.
        QSignalSpy done(screen->runner, &ProbeRunner::finished);
        screen->start_test();
        QVERIFY(done.wait(10000));
        QCOMPARE(screen->status_tone(), DeviceSettingsScreen::Tone::SUCCESS);
        QVERIFY(rig.settle());
        const ProfileData stored = rig.store.get("mb-1")->data();
        QVERIFY(stored.connection_tested_at.is_string());
        // The stamps are written in UTC, so the day has to be taken in UTC too; a local date would
        // differ for some hours of the day.
        const QString today = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd"));
        QVERIFY(stored.last_connected_at.is_string());
        QVERIFY(qs(stored.last_connected_at.get<std::string>()).startsWith(today));
        QCOMPARE(rig.count("PUT", "/kmachines/" + mid), puts + (uploaded_today ? 0 : 1));
    }

    void register_again_data()
    {
        QTest::addColumn<bool>("yes");
        QTest::newRow("yes") << true;
        QTest::newRow("no") << false;
    }
    // After its machine was deleted on the server, a roaster is registered again only when the
    // operator confirms it.
    void register_again()
    {
        QFETCH(bool, yes);
        CloudRig rig(*_fake);
        const std::string mid = rig.registered_tcp();
        QVERIFY(!mid.empty());
        // Seeding replaces the whole machine list, so an empty array removes the registered
        // machine behind the client's back.
        _fake->seed({{"machines", Json::array()}}); // deleted on the server
        auto screen = rig.screen();
        screen->reload("mb-1");
        // A change to save makes the client try an upload, and that is how it learns that the
        // machine is gone.
        screen->notes_edit->setPlainText(QStringLiteral("필터 교체"));
        screen->save();
        QVERIFY(rig.settle());
        QVERIFY(screen->registration->status_text().contains(QString::fromUtf8(MACHINE_DELETED_MARK)));
        QVERIFY(!screen->registration->recreate->isHidden());
        screen->resize(1100, 900);
        screen->scroll->ensureWidgetVisible(screen->registration);
        shot(screen.get(), QStringLiteral("device-settings-deleted-on-server"));
        // Attempts to update the deleted machine are in the journal as well, so the count starts
        // from here.
        const int puts = rig.count("PUT", "/kmachines/" + mid);
        // The callback answers in place of the confirmation box.
        screen->registration->confirm_recreate([yes](const QString&, const QString&) { return yes; });
        QVERIFY(rig.settle());
        QCOMPARE(rig.count("PUT", "/kmachines/" + mid), puts + (yes ? 1 : 0));
        QCOMPARE(rig.server_machine(mid).is_null(), !yes);
        if (!yes) return;
        const Json last = [&] {
            Json found;
            // Each match overwrites the one before, which leaves the latest upload: the one that
            // recreated the machine.
            for (const Json& e : rig.fake.journal())
                if (e.value("method", "") == "PUT" && e.value("path", "") == "/kmachines/" + mid) found = e;
            return found;
        }();
        QVERIFY(!last["headers"].contains("if-match")); // a new machine, not a conditional update
        // The count starts again at 1, which shows that the server made a new record under the old
        // id.
        QCOMPARE(rig.server_machine(mid).value("revision", 0), 1);
        QCOMPARE(screen->registration->status_text(), QString::fromUtf8(MACHINE_REGISTERED));
    }

    // A re-added roaster is a machine of its own: the old profile keeps its machine and its file, so the
    // server's edits of that machine land on the old profile alone, whether it is still on the server or not.
    void readd_registers_a_machine_of_its_own_data()
    {
        QTest::addColumn<bool>("gone");
        QTest::newRow("old machine on the server") << false;
        QTest::newRow("old machine deleted on the server") << true;
    }
    void readd_registers_a_machine_of_its_own()
    {
        QFETCH(bool, gone);
        CloudRig rig(*_fake);
        rig.store.save(tcp_roaster("old", QStringLiteral("3호기")));
        rig.start();
        QVERIFY(rig.settle());
        QVERIFY(rig.settle());
        const std::string mid = rig.machine_of("old");
        QVERIFY(is_machine_id(Json(mid)));
        if (gone) {
            // Removes the machine on the server and then uploads an edit of it, until the outbox
            // has noted the machine as missing. The new roaster must not inherit that condition.
            _fake->seed({{"machines", Json::array()}});
            RoasterProfile old = *rig.store.get("old");
            ProfileData d = old.data();
            d.notes = QStringLiteral("고친 메모");
            old = RoasterProfile::create(std::move(d));
            rig.store.save(old);
            rig.service->register_machine(old, rig.store);
            QVERIFY(rig.settle());
            QVERIFY(rig.service->outbox().machine_missing(mid));
        }
        const fs::path old_file = rig.root / "roasters" / "old.json";
        // Read only now, because the steps above rewrite the file. From here on it must not change
        // by a single byte.
        const std::string old_bytes = read_file(old_file);

        RoasterWizard wizard(rig.store, nullptr, rig.clock, scripted_factory(rig.script), rig.service.get());
        wizard.prefill(*rig.store.get("old"));
        // The prefilled profile is a copy of the old one without its machine id; keeping it would
        // tie two roasters to one machine.
        QVERIFY(!wizard.registration->profile->data().cloud_machine_id.is_string());
        QVERIFY(wizard.registration->recreate->isHidden()); // nothing of the old machine to bring back
        QVERIFY(wizard.registration->register_->isChecked());
        QSignalSpy saved(&wizard, &RoasterWizard::saved);
        wizard.accept();
        QCOMPARE(saved.count(), 1);
        // The id is there as soon as the wizard has saved, before any exchange with the server.
        const std::string fresh = rig.machine_of(wizard.instance_id());
        QVERIFY(is_machine_id(Json(fresh)));
        QVERIFY(fresh != mid);
        QCOMPARE(read_file(old_file), old_bytes);
        QVERIFY(rig.settle());
        const Json made = rig.server_machine(fresh);
        QCOMPARE(made.value("revision", 0), 1);
        QCOMPARE(made.value("name", ""), std::string("3호기"));
        // Adding the new roaster neither brings a deleted machine back nor removes an existing
        // one.
        QCOMPARE(rig.server_machine(mid).is_null(), gone);
        if (gone) return;

        Json edited = rig.server_machine(mid);
        edited["name"] = "옛 3호기";
        // The higher revision marks the record as newer than the one the client last saw, so the
        // next list carries a real change.
        edited["revision"] = edited.value("revision", 0) + 1;
        // Both machines are given because seeding replaces the list; leaving one out would delete
        // it.
        _fake->seed({{"machines", {edited, made}}});
        QVERIFY(rig.settle());
        // The renamed record reaches only the profile linked to its id. The new roaster began with
        // the same name and keeps it.
        QCOMPARE(rig.store.get("old")->name(), QStringLiteral("옛 3호기"));
        QCOMPARE(rig.store.get(wizard.instance_id())->name(), QStringLiteral("3호기"));
        QCOMPARE(rig.machine_of("old"), mid);
    }

    void sync_keeps_unsaved_edits_while_shown_data()
    {
        QTest::addColumn<bool>("shown");
        QTest::newRow("page shown") << true;
        QTest::newRow("page hidden") << false;
    }
    void sync_keeps_unsaved_edits_while_shown()
    {
        QFETCH(bool, shown);
        // Logged out and never started: the sync is imitated by emitting the service's signal
        // below, so no server answer can interfere.
        CloudRig rig(*_fake, false);
        rig.store.save(tcp_roaster("mb-1", QStringLiteral("1호기")));
        auto screen = rig.screen();
        screen->reload("mb-1");
        if (shown) screen->show();
        screen->name_edit->setText(QStringLiteral("고친 이름"));
        QSignalSpy lists(screen.get(), &DeviceSettingsScreen::profilesChanged);
        Q_EMIT rig.service->machineProfilesChanged();
        // The list of roasters is announced as changed in both rows; only the treatment of the
        // form differs.
        QCOMPARE(lists.count(), 1);
        // A visible page keeps what the operator is typing, while a hidden one loads the stored
        // name again and drops the edit.
        QCOMPARE(screen->name_edit->text(), shown ? QStringLiteral("고친 이름") : QStringLiteral("1호기"));
    }

    // Roasters saved under another account stay in the store but are not offered here, and their
    // files are not overwritten.
    void another_accounts_roasters_stay_apart()
    {
        CloudRig rig(*_fake, false);
        ProfileData theirs = tcp_roaster("mb-9", QStringLiteral("남의 로스터")).data();
        theirs.cloud_account = "someone@example.com";
        rig.store.save(RoasterProfile::create(theirs));
        // Takes the same id as the built-in simulator, so the two compete for one file name. The
        // note tells them apart later.
        ProfileData their_sim = simulator_preset().data();
        their_sim.cloud_account = "someone@example.com";
        their_sim.notes = QStringLiteral("다른 계정");
        rig.store.save(RoasterProfile::create(their_sim));
        ProfileData mine = tcp_roaster("mb-1", QStringLiteral("1호기")).data();
        // Differs from the account in the settings only in its capitals and must count as the same
        // account.
        mine.cloud_account = "OP@example.com";
        rig.store.save(RoasterProfile::create(mine));
        auto screen = rig.screen();
        std::set<std::string> ids;
        for (const RoasterProfile& p : screen->profiles()) ids.insert(p.id());
        QVERIFY(ids.count("mb-1"));
        QVERIFY(!ids.count("mb-9"));
        // The other account's copy does not hide the built-in, and saving the built-in keeps that file.
        screen->reload("simulator");
        // What is loaded is the built-in and not the other account's file of the same id, and a
        // built-in cannot be deleted.
        QVERIFY(!screen->delete_btn->isEnabled());
        QVERIFY(screen->registration->share->isChecked());
        screen->save();
        QCOMPARE(screen->status->text(), QStringLiteral("저장했습니다."));
        // The id "simulator" is taken by the other account's file, so saving chooses a new one:
        // "cloud-" followed by a machine id. That prefix has six characters, hence the substr(6)
        // below.
        const std::string id = screen->current->id();
        QVERIFY(qs(id).startsWith(QStringLiteral("cloud-")));
        QVERIFY(is_machine_id(Json(id.substr(6))));
        // Remembers which built-in the saved copy came from, now that its id no longer tells.
        QVERIFY(rig.store.get(id)->data().extra_fields.value("builtin_source_id", "") == "simulator");
        QCOMPARE(rig.store.get("simulator")->data().notes, QStringLiteral("다른 계정"));
    }

    void import_prefills_wizard_and_finish_registers()
    {
        CloudRig rig(*_fake);
        // Registered with its address shared; otherwise the record would hold no host for the
        // wizard to fill in.
        const RoasterProfile elsewhere = tcp_roaster("far", QStringLiteral("창고 로스터"), true, true, "10.0.0.7");
        _fake->seed({{"machines", {record_of(elsewhere, STORED_MACHINE, 3)}}});
        rig.start(false); // no sync: the machine stays one this computer does not have
        QVERIFY(rig.settle());
        auto screen = rig.screen();
        QVERIFY(!screen->import_btn->isHidden());
        // Queued first, because import_from_cloud runs the dialog and returns only once it has
        // closed.
        import_row(QStringLiteral("창고 로스터"));
        RoasterWizard* wizard = screen->import_from_cloud();
        QVERIFY(wizard);
        QCOMPARE(wizard->cloud(), rig.service.get());
        QCOMPARE(wizard->entry()->id(), std::string("test-modbus"));
        // Model and connection are known from the record, so the wizard is already past its first
        // page.
        QCOMPARE(wizard->currentId(), 1);
        QCOMPARE(wizard->name->text(), QStringLiteral("창고 로스터"));
        QCOMPARE(wizard->fields->params(true).value("host", ""), std::string("10.0.0.7"));
        QVERIFY(wizard->registration->profile);
        // The wizard takes over the server's machine id, so finishing updates that machine and
        // does not create a second one.
        QVERIFY(wizard->registration->profile->data().cloud_machine_id == Json(STORED_MACHINE));
        QVERIFY(wizard->registration->share->isChecked());
        QVERIFY(rig.store.list().profiles.empty()); // nothing before Save

        QSignalSpy saved(wizard, &RoasterWizard::saved);
        wizard->accept();
        QCOMPARE(saved.count(), 1);
        const std::string id = wizard->instance_id();
        QCOMPARE(rig.machine_of(id), std::string(STORED_MACHINE));
        // Saving in the wizard also puts the roaster on the dashboard and makes it the current one
        // on the page.
        QVERIFY(screen->dashboard_ids().count(id));
        QCOMPARE(screen->current->id(), id);
        QVERIFY(rig.settle());
        QCOMPARE(rig.count("PUT", std::string("/kmachines/") + STORED_MACHINE), 1);
        const Json server = rig.server_machine(STORED_MACHINE);
        // One accepted update takes revision 3 to 4; a newly created machine would have started at
        // 1.
        QCOMPARE(server.value("revision", 0), 4); // updated over revision 3, not a new machine
        QCOMPARE(server.value("name", ""), std::string("창고 로스터"));
    }

    void wizard_finish_registers_with_test_time()
    {
        CloudRig rig(*_fake);
        rig.start();
        // Until a first list has arrived the registration panel stays hidden, so the wizard is
        // made afterwards.
        QVERIFY(rig.settle());
        RoasterWizard wizard(rig.store, nullptr, rig.clock, scripted_factory(rig.script), rig.service.get());
        wizard.prefill(tcp_roaster("old", QStringLiteral("2호기")));
        QVERIFY(!wizard.registration->isHidden());
        // The name page lies two steps ahead. Going back the same two steps leaves the wizard
        // where the rest of the test expects it.
        if (!qEnvironmentVariable("KT_SHOTS").isEmpty()) {
            wizard.next();
            wizard.next();
            shot(&wizard, QStringLiteral("wizard-name-page"));
            wizard.back();
            wizard.back();
        }
        QSignalSpy done(wizard.runner, &ProbeRunner::finished);
        wizard.test_button->click();
        QVERIFY(done.wait(10000));
        QSignalSpy saved(&wizard, &RoasterWizard::saved);
        wizard.accept();
        QCOMPARE(saved.count(), 1);
        const std::string id = wizard.instance_id();
        const ProfileData stored = rig.store.get(id)->data();
        QVERIFY(stored.connection_tested_at.is_string());
        // The profile given to prefill was never tested, so equal stamps can only come from the
        // test run in this wizard.
        QVERIFY(stored.last_connected_at == stored.connection_tested_at); // the wizard's own test
        const std::string mid = rig.machine_of(id);
        QVERIFY(is_machine_id(Json(mid)));
        QVERIFY(rig.settle());
        // Test time and registration travel in one upload; the test does not cause a second.
        QCOMPARE(rig.count("PUT", "/kmachines/" + mid), 1);
        QCOMPARE(rig.server_machine(mid).value("name", ""), std::string("2호기"));
    }

    void wizard_import_data()
    {
        QTest::addColumn<QString>("machine");
        QTest::addColumn<QString>("warning"); // empty: prefilled
        QTest::newRow("listed model") << "창고 로스터" << "";
        QTest::newRow("model not listed") << "준비 중 기종" << "같은 기종의 지원 사양을 찾을 수 없습니다";
    }
    // Imports a server machine from inside the wizard. A listed model fills the pages, while an
    // unlisted one brings a warning and leaves the wizard as it was.
    void wizard_import()
    {
        QFETCH(QString, machine);
        QFETCH(QString, warning);
        CloudRig rig(*_fake);
        Json listed = record_of(tcp_roaster("a", QStringLiteral("창고 로스터"), true, true, "10.0.0.7"), STORED_MACHINE, 2);
        ProfileData ready = catalog_entry("test-ready")->to_profile("b", QStringLiteral("준비 중 기종"), 3000.0, Method::DIRECT,
                                                                    Json{{"host", "10.0.0.8"}}).data();
        Json unlisted = record_of(RoasterProfile::create(ready), "66666666666666666666666666666666", 1);
        _fake->seed({{"machines", {listed, unlisted}}});
        // Unbound, so that the seeded machines are not synced into the store and remain available
        // for import.
        rig.start(false);
        QVERIFY(rig.settle());
        RoasterWizard wizard(rig.store, nullptr, {}, default_driver_factory(), rig.service.get());
        QVERIFY(!wizard.import_button->isHidden());
        QString shown;
        if (!warning.isEmpty()) {
            // The warning box opens once the import dialog has closed.
            when_shown<QMessageBox>([&shown](QMessageBox& box) {
                // Title and text are joined into one string, so a single comparison checks both.
                shown = box.windowTitle() + QLatin1Char('|') + box.text();
                box.accept();
            }, 100000);
        }
        // Remembered before the import, to show below that a refusal changes neither page nor
        // name.
        const int page = wizard.currentId();
        const QString name = wizard.name->text();
        // Has to be queued before the click, which does not return until the import dialog has
        // closed.
        import_row(machine);
        wizard.import_button->click();
        if (warning.isEmpty()) {
            QCOMPARE(wizard.entry()->id(), std::string("test-modbus"));
            QCOMPARE(wizard.name->text(), machine);
            QVERIFY(wizard.registration->profile->data().cloud_machine_id == Json(STORED_MACHINE));
            QCOMPARE(wizard.currentId(), 1);
        } else {
            QCOMPARE(shown, QStringLiteral("로스터기를 추가할 수 없습니다|") + warning);
            QVERIFY(!wizard.entry());
            QCOMPARE(wizard.currentId(), page);
            QCOMPARE(wizard.name->text(), name);
            // No profile may be left on the registration panel, or a roaster added later could be
            // linked to the refused machine.
            QVERIFY(!wizard.registration->profile);
        }
    }
};
KT_TEST_CLASS(SetupCloudTest)
KT_TEST_LABELS(SetupCloudTest, peer)

#include "tst_setup_cloud.moc"
