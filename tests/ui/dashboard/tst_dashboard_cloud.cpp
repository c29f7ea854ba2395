// The dashboard's cloud references with a real cloud service on the HTTPS fake cloud: roast lists,
// the automatic reference of a coffee without preset and its plan, stale answers, logout and the pin.
#include "support/fixtures/choice_fixtures.h"
#include "support/fixtures/catalog_fixtures.h"
#include "support/test_main.h"

#include "cloud/cloud_service.h"
#include "cloud/fake_cloud_peer.h"
#include "core/i18n.h"
#include "core/settings.h"
#include "engine/auto_plan.h"
#include "engine/roast_library.h"
#include "logfile/ktlog.h"
#include "catalog/catalog.h"
#include "ui/dashboard/control_screen.h"
#include "ui/dashboard/level_load_inputs.h"
#include "ui/dashboard/batch_summary.h"
#include "ui/dashboard/coffee_picker.h"
#include "ui/dashboard/preset_panel.h"
#include "ui/dashboard/reference_picker.h"
#include "ui/kit/theme.h"

#include <QApplication>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <fstream>
#include <sstream>

using namespace kt;
using namespace kt::test;
namespace fs = std::filesystem;

namespace {

// The same token goes into the service's token store and into the server's user, so the service
// can ask for lists without a login first.
const std::string TOKEN = "tok-5c1d7e90aa31";
// In most tests A is a roast of coffee C1 and B one of C2; B also serves as the operator's last
// batch in the pin tests. B2 is a second roast for the same coffee as A in the logout test.
const char* ROAST_A = "0b5a7c1e-1111-4a00-8000-00000000000a";
const char* ROAST_B = "0b5a7c1e-2222-4b00-8000-00000000000b";
const char* ROAST_B2 = "0b5a7c1e-3333-4b00-8000-00000000000c";
// Two different cloud machine ids, for the cases where the id and the roaster's name disagree
// about whose reference it is.
const char* MACHINE_1 = "0123456789abcdef0123456789abcdef";
const char* MACHINE_2 = "fedcba98765432100123456789abcdef";

// Two coffees and a blend of both. Tests choose by label (Guji, Huila, House), while the server's
// lists are kept by code, so C1 stands behind Guji and C2 behind Huila.
const char* INVENTORY = R"({"coffees": [
    {"hr_id": "C1", "label": "Guji", "stock": [{"location_hr_id": "W1", "location_label": "Main", "amount": 40}]},
    {"hr_id": "C2", "label": "Huila", "stock": [{"location_hr_id": "W1", "location_label": "Main", "amount": 40}]}],
  "blends": [{"hr_id": "B1", "label": "House", "ingredients": [{"coffee": "C1", "ratio": 0.5}, {"coffee": "C2", "ratio": 0.5}]}]})";

// One row of a coffee's roast list. With curve false the roast is listed but has no log to fetch,
// so it cannot serve as an automatic reference. An empty label is allowed and makes the screen
// fall back to other texts.
CoffeeProfile listed(const QString& roast_id, const QString& label, bool curve = true)
{
    CoffeeProfile p;
    p.roast_id = roast_id;
    p.label = label;
    p.date = QStringLiteral("2026-12-01T08:00:00");
    p.has_curve = curve;
    p.uploaded_at = QStringLiteral("2026-12-01T09:00:00Z");
    return p;
}

// Builds the server's answer for one coffee with the program's own serialiser, so the tests do not
// spell out the wire format. An empty reference means that the coffee has roasts but none is
// marked as its reference.
Json list_json(const QString& code, std::optional<QString> reference, std::vector<CoffeeProfile> profiles)
{
    CoffeeProfiles l;
    l.coffee_code = code;
    l.coffee_label = code;
    l.reference_roast_id = std::move(reference);
    l.profiles = std::move(profiles);
    return coffee_profiles_json(l);
}

// The stored text of a log, as an upload would have put it on the server.
std::string log_text(const RoastLog& log)
{
    // The log goes through write_log and is read back as bytes, so the server hands out what a
    // real log file contains. The folder goes away with the function; only the text is returned.
    QTemporaryDir dir;
    const fs::path p = fs::path(dir.path().toStdString()) / "curve.ktlog";
    write_log(p, log);
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A cloud batch of the dashboard's roaster with its plan block.
RoastLog cloud_log(const QString& roast_id, const QString& roaster_name, const Json& plan, bool with_charge = true)
{
    // The roaster name decides later whether the plan's values may be taken over, so callers pass
    // the dashboard roaster's name or a different one on purpose. With with_charge false the log
    // arrives but has to be refused as a reference.
    RoastLog log = finished_log(QStringLiteral("Cloud batch"), 600.0, with_charge);
    log.roast_id = roast_id;
    log.roaster_name = roaster_name;
    log.plan = plan;
    return log;
}

// A complete dashboard on the shared fake cloud: temporary folders, settings, a running service
// and the screen. The order of the members matters, as each is built from those above it, and in
// reverse the folders are removed last, after the service that keeps its outbox in them.
struct Env {
    FakeCloud& cloud;
    ChoiceFolders folders;
    fs::path root = folders.root();
    Settings settings{root / "settings.json"};
    std::unique_ptr<CloudService> service;
    std::unique_ptr<ControlScreen> s;

    // The service is started before the screen exists, and the screen is bound to it before the
    // inventory comes in. With bind false the service runs all the same, but the screen knows
    // nothing of it.
    explicit Env(FakeCloud& c, const RoasterProfile& roaster = sim_profile("simulator", 1000.0), bool bind = true) : cloud(c)
    {
        CloudServiceDeps deps;
        deps.token_store = std::make_shared<MemoryTokenStore>(TOKEN);
        const QString base = c.base();
        // Captures the base address by value, because the service may call the factory long after
        // this constructor has returned. The client uses the real curl transport, so requests
        // travel over the network stack to the fake server.
        deps.client_factory = [base](const std::optional<std::string>& t, CloudClient::TokenCallback cb) {
            return std::make_unique<CloudClient>(base, std::make_shared<CurlTransport>(), t, std::move(cb), 5.0);
        };
        settings.set("cloud_email", "op@example.com");
        service = std::make_unique<CloudService>(settings, root / "outbox", deps, roaster.name());
        service->start();
        s = std::make_unique<ControlScreen>(std::vector<RoasterProfile>{roaster}, folders.roasts(), nullptr,
                                            std::make_shared<ProfileLibrary>(folders.profiles()),
                                            std::make_shared<PresetStore>(folders.presets()));
        if (bind) s->bind_cloud_service(service.get());
        s->set_inventory(inventory_json(INVENTORY));
        // The recent logs arrive from their own thread; in first, they move no item under the cloud's answers.
        if (!QTest::qWaitFor([&] { return !s->references->recent->loading(); }, 10000)) qFatal("the recent logs never arrived");
    }
    ~Env()
    {
        // The screen was given a plain pointer to the service, so it has to go first; the service
        // is stopped only after that.
        s.reset();
        (void)service->stop(3.0);   // a worker past the bound is the destructor's to report and wait for
    }
    // Chooses a coffee as an operator would. Items are matched by the start of their text, since
    // they may show more than the label. QFAIL returns from this helper, not from the test that
    // called it.
    void choose(const QString& label)
    {
        for (int i = 0; i < s->coffee->coffee_combo->count(); ++i)
            if (s->coffee->coffee_combo->itemText(i).startsWith(label)) {
                s->coffee->coffee_combo->setCurrentIndex(i);
                // Qt emits activated only for a user's own choice, not for setCurrentIndex, so the
                // signal is sent by hand.
                Q_EMIT s->coffee->coffee_combo->activated(i);
                return;
            }
        QFAIL("no such coffee");
    }
    QStringList ref_items() const
    {
        QStringList out;
        for (int i = 0; i < s->references->ref_combo->count(); ++i) out << s->references->ref_combo->itemText(i);
        return out;
    }
    // The keys run parallel to the rows of the box, so the index found here can be passed to
    // ref_combo->activated as it stands. Rows without a key are skipped, and -1 means that the
    // roast is not offered.
    int cloud_item(const QString& roast_id) const
    {
        const auto& keys = s->references->keys();
        for (int i = 0; i < int(keys.size()); ++i)
            if (keys[i] && keys[i]->kind == RefKey::CLOUD && keys[i]->roast_id == roast_id) return i;
        return -1;
    }
    // Counts the log requests that reached the server, by their exact path. An answer the service
    // takes from its own store leaves no entry, which lets tests tell a download from a stored
    // log.
    int log_downloads(const char* roast_id)
    {
        int n = 0;
        for (const Json& e : cloud.journal())
            if (e["path"].get<std::string>() == std::string("/kroast/") + roast_id + "/profile") ++n;
        return n;
    }
    // Most tests never show the window, so isVisible would be false for everything in it.
    // isVisibleTo asks whether the label would appear if the screen were shown; a hidden notice
    // reads as an empty string, whatever text it still holds.
    QString cloud_notice() const { return s->references->cloud_ref_notice->isVisibleTo(s.get()) ? s->references->cloud_ref_notice->text() : QString(); }
    QString preset_notice() const { return s->presets->preset_notice->isVisibleTo(s.get()) ? s->presets->preset_notice->text() : QString(); }
};

// Waits, with the event loop running, until `count` answers of the signal have arrived.
[[nodiscard]] bool answers(QSignalSpy& spy, int count, int ms = 15000)
{
    // The count is the total since the spy was made, not the number of further answers: a second
    // wait in a test asks for 2. Failed requests are answered by the same signals and count too.
    return QTest::qWaitFor([&] { return spy.count() >= count; }, ms);
}

// Optional screenshots: KT_SHOTS=<folder> saves the screen in each palette.
void shot(QWidget* w, const QString& name, QWidget* in_view = nullptr)
{
    const QString folder = qEnvironmentVariable("KT_SHOTS");
    if (folder.isEmpty()) return;
    w->resize(1600, 1000);
    w->show();
    for (const auto& palette : theme::palettes()) {
        theme::apply(palette.name(), qobject_cast<QApplication*>(QCoreApplication::instance()));
        // A palette change sets off new layout and paint events, which can cause more of their
        // own; several rounds let the widgets settle before the picture is taken.
        for (int settle = 0; settle < 5; ++settle) QCoreApplication::processEvents();
        // Scrolls only the areas that contain the widget, so that a notice below the visible part
        // still gets into the picture.
        if (in_view)
            for (QScrollArea* area : w->findChildren<QScrollArea*>())
                if (area->isAncestorOf(in_view)) area->ensureWidgetVisible(in_view);
        QCoreApplication::processEvents();
        // The name carries the language and the palette, so the Korean and the English run of one
        // test do not overwrite each other's pictures.
        w->grab().save(folder + QLatin1Char('/') + name + QLatin1Char('-') + language() + QLatin1Char('-') + palette.name() +
                       QStringLiteral(".png"));
    }
}

// Waits until the answer to the screen's newest roast-list request has arrived.
[[nodiscard]] bool newest_list(QSignalSpy& spy, const ControlScreen& s, int ms = 15000)
{
    // One choice can ask for the list more than once, so counting answers may stop at an outdated
    // one. The signal's second argument is the request id, and the screen's current id is read
    // again at every poll, so a request made meanwhile moves the target.
    return QTest::qWaitFor(
        [&] {
            for (const auto& args : spy)
                if (args.at(1).toLongLong() == s.references->cloud_profiles_request_id()) return true;
            return false;
        },
        ms);
}

// Overrides that pass the checks, with the DTR of 21 well inside 5–35. Tests recognise them by the
// charge temperature of 212.
Json valid_effective()
{
    return Json{{"charge_temp", 212.0}, {"drop_bt", 214.0}, {"dtr", 21.0}, {"maillard_bt", 158.0}, {"fc_bt", 196.0},
                {"fc_bt_source", "adjust"}};
}

} // namespace

// All tests share one fake server, while the service and the screen are built anew by an Env in
// each. A test seeds the server first, then queues its faults, then builds the Env, and creates
// its signal spies before the choice whose answers they count.
class DashboardCloudTest : public QObject {
    Q_OBJECT
    std::unique_ptr<FakeCloud> _cloud;

    // Wipes the server and fills it again: one user with the shared token, roast lists by coffee
    // code and log texts by roast id. A roast may be listed without having a log text, which is
    // how a missing curve is played. Permissions matter to the pin tests, which can pass an empty
    // list.
    void seed(const Json& profiles, const Json& curves, const Json& permissions = Json::array({"reference_profile"}))
    {
        _cloud->control("reset");
        _cloud->seed({{"users", {{{"email", "op@example.com"}, {"password", "pw"}, {"token", TOKEN}, {"permissions", permissions}}}},
                      {"profiles", profiles},
                      {"curves", curves}});
    }

private Q_SLOTS:
    void initTestCase()
    {
        isolate_app_data();
        install_catalog_hooks();
        set_catalog_dir(std::nullopt);
        QString skip;
        // If the fake cloud cannot start, the reason lands in skip. QSKIP inside initTestCase
        // skips every test of the class, so none of them has to check the pointer.
        _cloud = start_fake_cloud(skip);
        if (!_cloud) QSKIP(qPrintable(skip));
    }

    // A list answered after another coffee was chosen is kept but changes nothing on screen.
    void coffeeChangedBeforeListArrived()
    {
        const RoasterProfile roaster = sim_profile("simulator", 1000.0);
        // Dark and 700 g both differ from the screen's starting values, medium and 500 g, so the
        // checks below can tell whether the plan was applied and whether the undo took it back.
        const Json plan{{"level", "dark"}, {"load_g", 700.0}, {"effective", valid_effective()}};
        seed({{"C1", list_json("C1", QString::fromLatin1(ROAST_A), {listed(ROAST_A, QStringLiteral("Guji best"))})},
              {"C2", list_json("C2", QString::fromLatin1(ROAST_B), {listed(ROAST_B, QStringLiteral("Huila best"))})}},
             {{ROAST_A, log_text(cloud_log(ROAST_A, roaster.name(), plan))},
              {ROAST_B, log_text(cloud_log(ROAST_B, roaster.name(), plan))}});
        // Holds the answer to Guji's list for a second, long enough for Huila to be chosen before
        // it arrives.
        _cloud->fault({{"path", "/kprofiles"}, {"method", "GET"}, {"kind", "delay"}, {"seconds", 1.0}});
        Env e(*_cloud, roaster);
        QSignalSpy lists(e.service.get(), &CloudService::coffeeProfilesReady);
        QSignalSpy logs(e.service.get(), &CloudService::cloudProfileReady);
        e.choose(QStringLiteral("Guji"));
        e.choose(QStringLiteral("Huila"));
        QCOMPARE(lists.count(), 0);   // A's answer is still held by the server
        QVERIFY(answers(lists, 2));
        // The answers come in the order of the requests, so the outdated one really is handled
        // while Huila is the chosen coffee.
        QCOMPARE(lists.at(0).at(0).toString(), QStringLiteral("C1"));
        // A's list is stored, B's fills the box.
        QVERIFY(e.s->references->cloud_profiles().count(QStringLiteral("C1")));
        QVERIFY(e.cloud_item(QString::fromLatin1(ROAST_B)) >= 0);
        QCOMPARE(e.cloud_item(QString::fromLatin1(ROAST_A)), -1);
        // Only B's reference goes on to its log and is applied.
        QVERIFY(answers(logs, 1));
        QCOMPARE(logs.at(0).at(1).toString(), QString::fromLatin1(ROAST_B));
        // Guji's list names a reference too, but it must not even be downloaded: the outdated
        // answer is stopped at the list and not only when its log comes in.
        QCOMPARE(e.log_downloads(ROAST_A), 0);
        QVERIFY(e.s->reference);
        QCOMPARE(e.s->reference->roast_id, QString::fromLatin1(ROAST_B));
        // The key holds the coffee's code as well as the roast, so the choice can be traced to the
        // list it came from.
        QCOMPARE(*e.s->ref_key, RefKey::cloud(QStringLiteral("C2"), QString::fromLatin1(ROAST_B)));
        QCOMPARE(e.s->level, RoastLevel::DARK);
        QCOMPARE(e.s->load_g(), 700.0);
        QVERIFY(e.preset_notice().startsWith(QStringLiteral("클라우드 생두 기준 'Huila best'을 적용했습니다")));
        QVERIFY(e.s->presets->preset_undo_btn->isVisibleTo(e.s.get()));
        QCOMPARE(e.cloud_notice(), QString());
        // The undo returns to the state before the automatic reference.
        e.s->presets->preset_undo_btn->click();
        QVERIFY(!e.s->reference);
        QCOMPARE(e.s->level, RoastLevel::MEDIUM);
        // The starting load: 500 g, half of the 1000 g roaster's capacity.
        QCOMPARE(e.s->load_g(), 500.0);
        QVERIFY(e.s->adjust.is_empty());
    }

    // The ways in which the automatic reference can come to nothing. The number of downloads
    // separates the rows settled by the list alone (0) from those in which the log had to be asked
    // for (1).
    void automaticReferenceMissing_data()
    {
        QTest::addColumn<QString>("list");     // how the coffee's list looks on the server
        QTest::addColumn<QString>("notice");   // the preset notice's start
        QTest::addColumn<QString>("cloud");    // the cloud notice afterwards
        QTest::addColumn<int>("downloads");
        const QString none = QStringLiteral("생두 클라우드 기준이 없습니다 · 기준 프로파일을 골라 설정할 수 있습니다");
        QTest::newRow("no reference roast") << "no reference" << none << QString() << 0;
        QTest::newRow("reference without curve") << "no curve" << none << QString() << 0;
        QTest::newRow("coffee unknown to the server") << "absent" << none << QString() << 0;
        // The notice ends in the separator because the server's own text follows; the test
        // compares only the start.
        QTest::newRow("server error") << "500" << QStringLiteral("클라우드 기준을 확인하지 못했습니다 · ") << QString() << 0;
        QTest::newRow("curve missing") << "no log" << QStringLiteral("클라우드 기준을 받지 못했습니다 · ") << QString() << 1;
        // Here the log does arrive and is refused. The reason is given by the cloud notice, while
        // the preset notice keeps the text it had during the check.
        QTest::newRow("log without charge") << "no charge" << QStringLiteral("생두 프리셋이 없습니다 · 클라우드 기준 확인 중…")
                                            << QStringLiteral("클라우드 기준에 투입 이벤트가 없어 기존 기준을 유지합니다.") << 1;
    }
    // Builds the server's state from the row's name, sets a reference of the operator's own, then
    // chooses the coffee. Whatever goes wrong, the title, key kind and level must stay as they
    // were, and the automatic reference must no longer be pending.
    void automaticReferenceMissing()
    {
        QFETCH(QString, list);
        QFETCH(QString, notice);
        QFETCH(QString, cloud);
        QFETCH(int, downloads);
        const RoasterProfile roaster = sim_profile("simulator", 1000.0);
        const QString id = QString::fromLatin1(ROAST_A);
        Json profiles = Json::object();
        Json curves = Json::object();
        // Only "absent" leaves the coffee out. The rows "500", "no log" and "no charge" share a
        // complete list with a marked reference and go wrong later or for another reason.
        if (list == "no reference") profiles["C1"] = list_json("C1", std::nullopt, {listed(id, QStringLiteral("A"))});
        else if (list == "no curve") profiles["C1"] = list_json("C1", id, {listed(id, QStringLiteral("A"), false)});
        else if (list != "absent") profiles["C1"] = list_json("C1", id, {listed(id, QStringLiteral("A"))});
        // These rows have a usable log on the server although it should not be fetched, so 0
        // downloads is the screen's decision and not the effect of a missing file. "no log" gets
        // no curve at all.
        if (list == "no reference" || list == "no curve" || list == "500")
            curves[ROAST_A] = log_text(cloud_log(ROAST_A, roaster.name(), Json{{"level", "dark"}}));
        if (list == "no charge") curves[ROAST_A] = log_text(cloud_log(ROAST_A, roaster.name(), Json{{"level", "dark"}}, false));
        seed(profiles, curves);
        if (list == "500") _cloud->fault({{"path", "/kprofiles"}, {"method", "GET"}, {"kind", "500"}});
        Env e(*_cloud, roaster);
        // The operator's reference stays whatever the cloud answers.
        const RoastLog mine = finished_log(QStringLiteral("Mine"));
        // The log is handed over directly; the path serves as its key, and the test creates no
        // such file.
        QVERIFY(e.s->set_reference(mine, QStringLiteral("Mine"), RefKey::of_path(QStringLiteral("/x/mine.ktlog"))));
        QSignalSpy lists(e.service.get(), &CloudService::coffeeProfilesReady);
        QSignalSpy logs(e.service.get(), &CloudService::cloudProfileReady);
        e.choose(QStringLiteral("Guji"));
        // Checked before the event loop runs again: the notice appears with the choice itself, not
        // with the first answer.
        QCOMPARE(e.preset_notice(), QStringLiteral("생두 프리셋이 없습니다 · 클라우드 기준 확인 중…"));
        QVERIFY(answers(lists, 1));
        // Rows without a download have no log answer to wait for; the list's answer already
        // settles them.
        if (downloads) QVERIFY(answers(logs, downloads));
        QVERIFY2(e.preset_notice().startsWith(notice), qPrintable(e.preset_notice()));
        QCOMPARE(e.cloud_notice(), cloud);
        QVERIFY(e.s->reference);
        QCOMPARE(e.s->reference->title, QStringLiteral("Mine"));
        QCOMPARE(e.s->ref_key->kind, RefKey::PATH);
        // The logs that exist carry a plan with the level dark, so medium shows that nothing of it
        // was taken over.
        QCOMPARE(e.s->level, RoastLevel::MEDIUM);
        QCOMPARE(e.log_downloads(ROAST_A), downloads);
        QVERIFY(!e.s->references->auto_reference_pending());
    }

    // Any selection change while the list or the reference's log is on its way ends the automatic reference.
    void loadChangedDuringDownload_data()
    {
        QTest::addColumn<QString>("held");     // the request the server holds back
        QTest::addColumn<QString>("change");   // a load change, a queue start, or the slider dragged and held
        // The fault is given the start of the path; the request itself goes on with /profile, as
        // log_downloads shows.
        const QString log = QString::fromStdString(std::string("/kroast/") + ROAST_A);
        QTest::newRow("roast list") << "/kprofiles" << "load";
        QTest::newRow("reference log") << log << "load";
        QTest::newRow("reference log, queue started") << log << "lock";
        QTest::newRow("roast list, slider held") << "/kprofiles" << "slider";
        QTest::newRow("reference log, slider held") << log << "slider";
    }
    // Interrupts the automatic reference at one of its two stages: while the list is on its way,
    // or after the list while the log is. The interruption comes as a new load, a lock or a
    // dragged slider. The late answer must then leave reference, level and load alone.
    void loadChangedDuringDownload()
    {
        QFETCH(QString, held);
        QFETCH(QString, change);
        const bool lock = change == "lock";
        const bool log_held = held.startsWith(QLatin1String("/kroast/"));
        const RoasterProfile roaster = sim_profile("simulator", 1000.0);
        const QString id = QString::fromLatin1(ROAST_A);
        // The plan asks for 800 g, the operator sets 700 g and the screen starts at 500 g, so the
        // final load tells whose value won.
        seed({{"C1", list_json("C1", id, {listed(id, QStringLiteral("A"))})}},
             {{ROAST_A, log_text(cloud_log(ROAST_A, roaster.name(), Json{{"level", "dark"}, {"load_g", 800.0}}))}});
        _cloud->fault({{"path", held.toStdString()}, {"method", "GET"}, {"kind", "delay"}, {"seconds", 1.0}});
        Env e(*_cloud, roaster);
        QSignalSpy lists(e.service.get(), &CloudService::coffeeProfilesReady);
        QSignalSpy logs(e.service.get(), &CloudService::cloudProfileReady);
        e.choose(QStringLiteral("Guji"));
        // The two stages speak through different notices: the preset notice while the list is
        // checked, the cloud notice while the log is received. Checking them proves that the
        // interruption falls into the intended stage.
        if (log_held) {
            QVERIFY(answers(lists, 1));
            QCOMPARE(e.cloud_notice(), QStringLiteral("기준 받는 중…"));
            QCOMPARE(logs.count(), 0);
        } else {
            QCOMPARE(lists.count(), 0);
            QCOMPARE(e.preset_notice(), QStringLiteral("생두 프리셋이 없습니다 · 클라우드 기준 확인 중…"));
        }
        if (lock) {
            // Stands for the start of a queue. It changes no load, which is why this row ends at
            // 500 g and the others at 700 g.
            e.s->set_reference_locked(true);
        } else {
            // The dragged slider announces its change only when let go, after the answer.
            if (change == "slider") {
                e.s->inputs->load_slider->setSliderDown(true);
                e.s->inputs->load_slider->setValue(70);
            } else {
                e.s->set_load_pct(70);
            }
            // Both notices go at once with the change, not when the held answer comes in.
            QCOMPARE(e.cloud_notice(), QString());
            QCOMPARE(e.preset_notice(), QString());
        }
        if (log_held) {
            QVERIFY(answers(logs, 1));
            QVERIFY(logs.at(0).at(2).value<RoastLogPtr>());   // the log did arrive, and was dropped
            QCOMPARE(e.cloud_notice(), QString());
            QCOMPARE(e.preset_notice(), QString());
        } else {
            QVERIFY(answers(lists, 1));
            QVERIFY(e.s->references->cloud_profiles().count(QStringLiteral("C1")));   // the list still fills the box
            // Greater than 0 and not just found, because row 0 of the box is the "no reference"
            // item.
            QVERIFY(e.cloud_item(id) > 0);
            QCOMPARE(e.log_downloads(ROAST_A), 0);
        }
        if (change == "slider") {
            QVERIFY(!e.s->reference);
            // The dragged value, 70 % of 1000 g, already counts while the slider is held, and the
            // late answer has not replaced it.
            QCOMPARE(e.s->load_g(), 700.0);
            // Letting go announces the change a second time, so to speak, after the answer. The
            // checks that follow make sure that this does not bring the dropped reference back.
            e.s->inputs->load_slider->setSliderDown(false);
        }
        QVERIFY(!e.s->reference);
        QCOMPARE(e.s->load_g(), lock ? 500.0 : 700.0);
        QCOMPARE(e.s->level, RoastLevel::MEDIUM);
        QVERIFY(e.s->references->cloud_profile_requests_pending() == false);
        QVERIFY(!e.s->references->auto_reference_pending());
        // Nothing was applied, so there must be nothing to undo.
        QVERIFY(!e.s->presets->preset_undo_btn->isVisibleTo(e.s.get()));
    }

    // A reference arriving while the operator holds the slider still: its load waits for the release.
    void heldSliderTakesTheReferenceLoadOnRelease()
    {
        const RoasterProfile roaster = sim_profile("simulator", 1000.0);
        const QString id = QString::fromLatin1(ROAST_A);
        seed({{"C1", list_json("C1", id, {listed(id, QStringLiteral("A"))})}},
             {{ROAST_A, log_text(cloud_log(ROAST_A, roaster.name(), Json{{"level", "dark"}, {"load_g", 800.0}}))}});
        Env e(*_cloud, roaster);
        QSignalSpy logs(e.service.get(), &CloudService::cloudProfileReady);
        // The slider is pressed but not moved. Without a change of value the automatic reference
        // stays wanted, unlike in the slider rows of the previous test.
        e.s->inputs->load_slider->setSliderDown(true);
        e.choose(QStringLiteral("Guji"));
        QVERIFY(answers(logs, 1));
        QVERIFY(e.s->reference);
        QCOMPARE(e.s->level, RoastLevel::DARK);
        // Reference and level are taken at once; the load stays at 500 g and the handle at 50, so
        // it does not jump under the operator's hand.
        QCOMPARE(e.s->load_g(), 500.0);
        QCOMPARE(e.s->inputs->load_slider->value(), 50);
        // Created after the answer, so that it counts just what the release sets off: one change
        // for the step from 500 g to 800 g.
        QSignalSpy changes(e.s.get(), &ControlScreen::selectionChanged);
        e.s->inputs->load_slider->setSliderDown(false);
        QCOMPARE(e.s->load_g(), 800.0);
        QCOMPARE(e.s->inputs->load_slider->value(), 80);
        QCOMPARE(changes.count(), 1);
    }

    // Blends have no cloud roast list: no question to the cloud, the plain no-preset notice.
    void blendStartsNoCloudCheck()
    {
        seed(Json::object(), Json::object());
        Env e(*_cloud);
        e.choose(QStringLiteral("House"));
        QCOMPARE(e.preset_notice(), QStringLiteral("이 생두에 연결된 프리셋이 없습니다 · 설정 후 저장하면 다음부터 자동으로 불러옵니다"));
        QVERIFY(!e.s->references->auto_reference_pending());
        // A coffee asked afterwards is the first list request the server sees.
        QSignalSpy lists(e.service.get(), &CloudService::coffeeProfilesReady);
        e.choose(QStringLiteral("Guji"));
        QVERIFY(answers(lists, 1));
        // Counts the paths that begin with /kprofiles. Guji's list has been answered by now, so a
        // request made earlier for the blend would be in the journal too and the count would be 2.
        int asked = 0;
        for (const Json& j : _cloud->journal())
            if (j["path"].get<std::string>().rfind("/kprofiles", 0) == 0) ++asked;
        QCOMPARE(asked, 1);
    }

    // The plan block of the coffee's reference: level and load at its top, overrides in "effective".
    void automaticPlanApplied_data()
    {
        QTest::addColumn<QString>("roaster_id");   // the dashboard roaster's cloud machine id
        QTest::addColumn<QString>("log_name");     // the reference's roaster name
        QTest::addColumn<QString>("log_id");       // the reference's cloud machine id
        QTest::addColumn<QString>("plan");         // the plan block as JSON
        QTest::addColumn<QString>("level");
        QTest::addColumn<double>("load");
        QTest::addColumn<double>("charge");        // the override of the charge temperature; 0: none
        QTest::addColumn<QString>("warning");      // a text the notice must carry; empty: no warning
        const QString same = sim_profile("simulator").name();
        const QString outside = QStringLiteral("기록된 투입량이 이 로스터기 범위 밖이라 현재 값을 유지했습니다.");
        const QString other = QStringLiteral("다른 로스터기 기준입니다 · 기준에서 가져오기로 온도만 가져올 수 있습니다");
        const std::string eff = valid_effective().dump();
        // Puts the given head before a valid "effective" block. The head brings its own trailing
        // comma: "load_g": 190.0, becomes {"load_g": 190.0, "effective": {…}}.
        auto plan = [&](const std::string& head) { return QString::fromStdString("{" + head + "\"effective\": " + eff + "}"); };
        QTest::newRow("level, load and overrides") << "" << same << "" << plan(R"("level": "light", "load_g": 640.0, )")
                                                   << "light" << 640.0 << 212.0 << "";
        // On the 1000 g roaster a load is taken from 20 % to 100 %, both ends included: 190 g and
        // 1000.5 g keep the current 500 g and give a warning, 200 g and 1000 g are applied. The
        // overrides are taken in these rows either way.
        QTest::newRow("load 19 %") << "" << same << "" << plan(R"("load_g": 190.0, )") << "medium" << 500.0 << 212.0 << outside;
        QTest::newRow("load 20 %") << "" << same << "" << plan(R"("load_g": 200.0, )") << "medium" << 200.0 << 212.0 << "";
        QTest::newRow("load 100 %") << "" << same << "" << plan(R"("load_g": 1000.0, )") << "medium" << 1000.0 << 212.0 << "";
        QTest::newRow("load over 100 %") << "" << same << "" << plan(R"("load_g": 1000.5, )") << "medium" << 500.0 << 212.0 << outside;
        // A truth value is not read as the number 1; it counts as no recorded load, so there is no
        // range warning.
        QTest::newRow("load a truth value") << "" << same << "" << plan(R"("load_g": true, )") << "medium" << 500.0 << 212.0 << "";
        // One unreadable value does not spoil the rest: the level stays medium, while the 600 g
        // are still taken.
        QTest::newRow("level unreadable") << "" << same << "" << plan(R"("level": "burnt", "load_g": 600.0, )") << "medium" << 600.0
                                          << 212.0 << QStringLiteral("기록된 배전도를 읽지 못해 현재 배전도를 유지했습니다.");
        // The DTR of 40 lies outside 5–35, and one bad value drops the whole set: the charge
        // temperature of 212, fine by itself, is not applied either. Level and load are outside
        // the block and stay valid.
        QTest::newRow("invalid overrides dropped")
            << "" << same << ""
            << QStringLiteral(R"({"level": "dark", "load_g": 600.0, "effective": {"charge_temp": 212.0, "dtr": 40.0}})")
            << "dark" << 600.0 << 0.0 << QStringLiteral("DTR 조정값은 5–35%이어야 합니다.");
        // The curve of another roaster still becomes the reference, but its level, load and
        // overrides stay out, and the notice points to the way to import the temperatures.
        QTest::newRow("another roaster by name") << "" << "Other roaster" << "" << plan(R"("level": "dark", "load_g": 640.0, )")
                                                 << "medium" << 500.0 << 0.0 << other;
        // This row and the last one show that machine ids outrank names when both sides have one:
        // equal names with different ids count as another roaster, different names with equal ids
        // as the same.
        QTest::newRow("another roaster by machine id")
            << MACHINE_1 << same << MACHINE_2 << plan(R"("level": "dark", "load_g": 640.0, )") << "medium" << 500.0 << 0.0 << other;
        QTest::newRow("same machine id, renamed roaster")
            << MACHINE_1 << "Old name" << MACHINE_1 << plan(R"("level": "dark", "load_g": 640.0, )") << "dark" << 640.0 << 212.0 << "";
    }
    // Runs one plan block through the whole path of list, log and application, then checks the
    // values on the screen, the computed plan and the notice.
    void automaticPlanApplied()
    {
        QFETCH(QString, roaster_id);
        QFETCH(QString, log_name);
        QFETCH(QString, log_id);
        QFETCH(QString, plan);
        QFETCH(QString, level);
        QFETCH(double, load);
        QFETCH(double, charge);
        QFETCH(QString, warning);
        // The id is added only when the row gives one, so an empty cell means a roaster without a
        // cloud id and the comparison has to rest on the names. The log is treated the same way
        // below.
        const RoasterProfile roaster =
            sim_profile("simulator", 1000.0, roaster_id.isEmpty() ? Json::object() : Json{{"cloud_machine_id", roaster_id.toStdString()}});
        RoastLog ref = cloud_log(ROAST_A, log_name, parse_json(plan.toStdString()));
        if (!log_id.isEmpty()) ref.cloud_machine_id = log_id;
        const QString id = QString::fromLatin1(ROAST_A);
        seed({{"C1", list_json("C1", id, {listed(id, QStringLiteral("Guji ref"))})}}, {{ROAST_A, log_text(ref)}});
        Env e(*_cloud, roaster);
        QSignalSpy logs(e.service.get(), &CloudService::cloudProfileReady);
        QSignalSpy changed(e.s.get(), &ControlScreen::selectionChanged);
        e.choose(QStringLiteral("Guji"));
        QVERIFY(answers(logs, 1));
        QVERIFY(e.s->reference);
        QCOMPARE(e.s->reference->roast_id, id);
        QCOMPARE(QString::fromUtf8(to_string(e.s->level)), level);
        QCOMPARE(e.s->load_g(), load);
        // The slider counts in whole percent of the 1000 g capacity: 640 g gives 64. Adding 0.5
        // rounds before the cast cuts off the decimals.
        QCOMPARE(e.s->inputs->load_slider->value(), int(load / 10.0 + 0.5));
        QCOMPARE(e.s->adjust.charge_temp.value_or(0.0), charge);
        // In the table 0 stands for no override; then the whole set has to be empty, not just the
        // charge temperature.
        if (charge == 0.0) QVERIFY(e.s->adjust.is_empty());
        // The plan in force is the one of these values.
        const std::optional<PlanAdjust> adj = e.s->adjust.is_empty() ? std::nullopt : std::optional<PlanAdjust>(e.s->adjust);
        // Computes the plan afresh from the expected values and compares it with the screen's. A
        // screen that took the values over but kept an older plan would fail here.
        QCOMPARE(e.s->plan().charge_temp, make_plan(*e.s->profile, e.s->level, load, 0.0, adj, &*e.s->reference).charge_temp);
        const QString notice = e.preset_notice();
        QVERIFY2(notice.startsWith(QStringLiteral("클라우드 생두 기준 'Guji ref'을 적용했습니다")), qPrintable(notice));
        // Without an expected warning the text must match exactly, so a warning that should not be
        // there fails as well.
        if (warning.isEmpty()) QCOMPARE(notice, QStringLiteral("클라우드 생두 기준 'Guji ref'을 적용했습니다"));
        else QVERIFY2(notice.contains(QStringLiteral(" · ") + warning), qPrintable(notice));
        QVERIFY(changed.count() >= 1);
        // Applying a cloud reference changes the values without turning them into a preset.
        QVERIFY(!e.s->presets->current_preset);
    }

    // With the server busy the service answers from its stores: the notice says so.
    void busyServerUsesStoredReference()
    {
        // The first choice of Guji fills the service's stores while the server still answers. Then
        // the lists are refused: Huila, which was not asked for before, has nothing stored and
        // fails, while Guji can be served again from the store.
        const RoasterProfile roaster = sim_profile("simulator", 1000.0);
        const QString a = QString::fromLatin1(ROAST_A);
        seed({{"C1", list_json("C1", a, {listed(a, QStringLiteral("Guji ref"))})}},
             {{ROAST_A, log_text(cloud_log(ROAST_A, roaster.name(), Json{{"level", "dark"}}))}});
        Env e(*_cloud, roaster);
        QSignalSpy lists(e.service.get(), &CloudService::coffeeProfilesReady);
        QSignalSpy logs(e.service.get(), &CloudService::cloudProfileReady);
        e.choose(QStringLiteral("Guji"));
        QVERIFY(answers(logs, 1));
        QCOMPARE(e.preset_notice(), QStringLiteral("클라우드 생두 기준 'Guji ref'을 적용했습니다"));
        // The count of 10 is more than the two choices need, so the server remains busy for the
        // rest of the test even if a request is repeated.
        _cloud->fault({{"path", "/kprofiles"}, {"method", "GET"}, {"kind", "503"}, {"count", 10}});
        e.choose(QStringLiteral("Huila"));
        QVERIFY(answers(lists, 2));
        QVERIFY2(e.preset_notice().startsWith(QStringLiteral("클라우드 기준을 확인하지 못했습니다 · ")), qPrintable(e.preset_notice()));
        e.choose(QStringLiteral("Guji"));
        QVERIFY(answers(lists, 3));
        // The signal's fourth argument says that the answer came from the store; the log's signal
        // carries the same mark.
        QVERIFY(lists.at(2).at(3).toBool());   // the stored list
        QVERIFY(answers(logs, 2));
        QVERIFY(logs.at(1).at(3).toBool());    // the stored log
        QCOMPARE(e.preset_notice(), QStringLiteral("클라우드 생두 기준 'Guji ref'을 적용했습니다 · 오프라인 · 저장된 기준"));
        QCOMPARE(e.s->reference->roast_id, a);
        // Still the single download from the first choice: the second log answer cost no request.
        QCOMPARE(e.log_downloads(ROAST_A), 1);
    }

    // Logout empties the service's cache: a cloud reference in use goes, any other stays.
    void logoutClearsCloudReference_data()
    {
        QTest::addColumn<bool>("cloud_in_use");
        QTest::newRow("cloud reference in use") << true;
        QTest::newRow("file reference in use") << false;
    }
    void logoutClearsCloudReference()
    {
        QFETCH(bool, cloud_in_use);
        const RoasterProfile roaster = sim_profile("simulator", 1000.0);
        const QString a = QString::fromLatin1(ROAST_A);
        const QString b = QString::fromLatin1(ROAST_B2);
        // The list marks no reference, so choosing the coffee starts no automatic download and the
        // reference in use is the one set by the test. The second roast is merely listed and has
        // no log.
        seed({{"C1", list_json("C1", std::nullopt, {listed(a, QStringLiteral("First")), listed(b, QStringLiteral("Second"))})}},
             {{ROAST_A, log_text(cloud_log(ROAST_A, roaster.name(), Json{{"level", "dark"}}))}});
        Env e(*_cloud, roaster);
        QSignalSpy lists(e.service.get(), &CloudService::coffeeProfilesReady);
        QSignalSpy logs(e.service.get(), &CloudService::cloudProfileReady);
        e.choose(QStringLiteral("Guji"));
        QVERIFY(answers(lists, 1));
        QVERIFY(e.ref_items().contains(QStringLiteral("클라우드 · 이 생두")));
        if (cloud_in_use) {
            // The operator's own choice of a cloud item: the box shows it only once the log is in.
            const int item = e.cloud_item(a);
            QVERIFY(item > 0);
            // Sent without moving the box first, so that the next checks can see the old row kept
            // while the log is on its way.
            Q_EMIT e.s->references->ref_combo->activated(item);
            QCOMPARE(e.cloud_notice(), QStringLiteral("기준 받는 중…"));
            QCOMPARE(e.s->references->ref_combo->currentIndex(), 0);
            QVERIFY(answers(logs, 1));
            QVERIFY(e.s->reference);
            QCOMPARE(e.s->reference_name, QStringLiteral("First"));
            QCOMPARE(e.s->references->ref_combo->currentIndex(), item);
            QCOMPARE(e.s->level, RoastLevel::MEDIUM);   // a manual choice takes no plan
        } else {
            QVERIFY(e.s->set_reference(finished_log(QStringLiteral("Mine")), QStringLiteral("Mine"),
                                       RefKey::of_path(QStringLiteral("/x/mine.ktlog"))));
        }
        // The cache is emptied in the service's own time, so the test waits for its signal before
        // it looks at the screen.
        QSignalSpy cleared(e.service.get(), &CloudService::profileCacheCleared);
        e.service->logout();
        QVERIFY(answers(cleared, 1));
        QVERIFY(e.s->references->cloud_profiles().empty());
        QVERIFY(e.s->references->cloud_choices().empty());
        QVERIFY(!e.ref_items().contains(QStringLiteral("클라우드 · 이 생두")));
        QCOMPARE(e.cloud_item(a), -1);
        QCOMPARE(e.cloud_notice(), QString());
        // Only a reference that came from the cloud goes with the account; the operator's file
        // stays in use.
        QCOMPARE(e.s->reference.has_value(), !cloud_in_use);
        if (cloud_in_use) QCOMPARE(e.s->references->ref_combo->currentText(), QStringLiteral("기준 없음"));
        else QCOMPARE(e.s->reference_name, QStringLiteral("Mine"));
    }

    // The operator's own cloud choices (a coffee with a linked preset starts no automatic reference):
    // only the cloud notice speaks, and the plan's values stay.
    void manualCloudChoice_data()
    {
        QTest::addColumn<QString>("server");   // "log", "no log", "no charge", "list error"
        QTest::addColumn<bool>("taken");
        QTest::addColumn<QString>("notice");
        QTest::newRow("log received") << "log" << true << QString();
        QTest::newRow("curve missing") << "no log" << false << QStringLiteral("기준을 받지 못했습니다: 없음");
        QTest::newRow("log without charge") << "no charge" << false
                                            << QStringLiteral("클라우드 기준에 투입 이벤트가 없어 기존 기준을 유지합니다.");
        QTest::newRow("list not loaded") << "list error" << false << QStringLiteral("생두 목록을 불러오지 못했습니다: fault 500");
    }
    // A preset linked to the coffee keeps the automatic reference out, so the log is fetched only
    // because the operator picks it. The plan inside it must then be ignored, and a refused or
    // missing log must leave the earlier reference in place.
    void manualCloudChoice()
    {
        QFETCH(QString, server);
        QFETCH(bool, taken);
        QFETCH(QString, notice);
        const RoasterProfile roaster = sim_profile("simulator", 1000.0);
        const QString a = QString::fromLatin1(ROAST_A);
        Json curves = Json::object();
        // Every value here differs from the linked preset's (light, 450 g, no overrides), so any
        // part of the plan that slipped in would show.
        const Json plan{{"level", "dark"}, {"load_g", 800.0}, {"effective", valid_effective()}};
        if (server == "log") curves[ROAST_A] = log_text(cloud_log(ROAST_A, roaster.name(), plan));
        if (server == "no charge") curves[ROAST_A] = log_text(cloud_log(ROAST_A, roaster.name(), plan, false));
        // The roast has no label on purpose: its row then shows the beginning of the roast id
        // after the star, and the reference in use gets a general name.
        seed({{"C1", list_json("C1", a, {listed(a, QString())})}}, curves);
        // The preset's own coffee choice asks for the list a second time: both answers fail.
        if (server == "list error") _cloud->fault({{"path", "/kprofiles"}, {"method", "GET"}, {"kind", "500"}, {"count", 2}});
        Env e(*_cloud, roaster);
        // The link is the coffee code C1. The preset has to be saved before the coffee is chosen,
        // or the choice would find none and start the automatic reference.
        e.s->presets->save_values(QStringLiteral("Linked"), std::nullopt, RoastLevel::LIGHT, 450.0, {}, QStringLiteral("Guji"),
                                 QStringLiteral("C1"), nullptr, false, {}, {});
        QSignalSpy lists(e.service.get(), &CloudService::coffeeProfilesReady);
        QSignalSpy logs(e.service.get(), &CloudService::cloudProfileReady);
        e.choose(QStringLiteral("Guji"));
        // After the preset, which brings no reference of its own.
        QVERIFY(e.s->set_reference(finished_log(QStringLiteral("Mine")), QStringLiteral("Mine"),
                                   RefKey::of_path(QStringLiteral("/x/mine.ktlog"))));
        // The list is asked for twice here, so the test waits for the answer to the newest request
        // and not simply for the first one.
        QVERIFY(newest_list(lists, *e.s));
        QCOMPARE(e.s->presets->current_preset->name(), QStringLiteral("Linked"));
        // Without a list there is no row to choose, so this case ends here, after checking that no
        // empty list was stored for the coffee.
        if (server == "list error") {
            QCOMPARE(e.cloud_notice(), notice);
            QCOMPARE(e.cloud_item(a), -1);
            QVERIFY(!e.s->references->cloud_profiles().count(QStringLiteral("C1")));
            return;
        }
        QCOMPARE(e.cloud_notice(), QString());
        const int item = e.cloud_item(a);
        QVERIFY(item > 0);
        QVERIFY(e.ref_items().at(item).startsWith(QStringLiteral("★ 0b5a7c1e")));
        // Remembered to show that the box returns to, or rather stays on, the row of the reference
        // in force when the log is missing or refused.
        const int before = e.s->references->ref_combo->currentIndex();
        Q_EMIT e.s->references->ref_combo->activated(item);
        QCOMPARE(e.s->references->ref_combo->currentIndex(), before);   // the reference in force until the log is in
        QVERIFY(answers(logs, 1));
        QCOMPARE(e.cloud_notice(), notice);
        QCOMPARE(e.s->level, RoastLevel::LIGHT);
        QCOMPARE(e.s->load_g(), 450.0);
        QVERIFY(e.s->adjust.is_empty());
        if (taken) {
            QCOMPARE(e.s->reference->roast_id, a);
            QCOMPARE(e.s->reference_name, QStringLiteral("클라우드 기준"));
            QCOMPARE(e.s->references->ref_combo->currentIndex(), item);
        } else {
            QCOMPARE(e.s->reference_name, QStringLiteral("Mine"));
            QCOMPARE(e.s->references->ref_combo->currentIndex(), before);
        }
    }

    // The pin as the main window queues it: the answer is the notice, and the roast list is asked again.
    void pinnedBatchAsksForTheListAgain()
    {
        seed({{"C1", list_json("C1", std::nullopt, {})}}, Json::object());
        Env e(*_cloud);
        QSignalSpy login(e.service.get(), &CloudService::loginFinished);
        // The pin needs the reference_profile permission, which the service learns at login and
        // set_cloud_status passes on to the screen.
        e.service->login(QStringLiteral("op@example.com"), QStringLiteral("pw"));
        QVERIFY(answers(login, 1));
        QSignalSpy lists(e.service.get(), &CloudService::coffeeProfilesReady);
        e.choose(QStringLiteral("Guji"));
        QVERIFY(answers(lists, 1));
        // The batch gets the coffee's code and its own id, the two values the pin is made of. Its
        // log is also written to a file, as the service is handed the path along with the log.
        RoastLog last = finished_log(QStringLiteral("Last"));
        last.roast_id = QString::fromLatin1(ROAST_B);
        last.coffee_code = QStringLiteral("C1");
        const fs::path file = e.folders.roasts() / "last.ktlog";
        write_log(file, last);
        QVERIFY(e.s->set_last_log(last));
        e.s->set_cloud_status(e.service->status());
        // The screen sends nothing to the cloud itself: a click only emits this signal, and
        // without the connection no result would come. The code can be read without a check
        // because it was set above.
        QObject::connect(e.s.get(), &ControlScreen::pinReferenceRequested, e.service.get(), [&](const RoastLog& log, const QVariant&) {
            e.service->set_reference_for_roast(*log.coffee_code, log.roast_id, log, file, e.s->profile->name());
        });
        QSignalSpy results(e.service.get(), &CloudService::referenceResult);
        // A click on a disabled button does nothing, so this check tells a locked button from a
        // request that got no answer.
        QVERIFY(e.s->summary->pin_reference_btn->isEnabled());
        e.s->summary->pin_reference_btn->click();
        QVERIFY(answers(results, 1));
        QVERIFY(results.at(0).at(2).toBool());
        QCOMPARE(e.cloud_notice(), QStringLiteral("생두 기준으로 지정했습니다"));
        // Asks the server itself, so the success is not just the service's word.
        QCOMPARE(_cloud->state()["references"]["C1"].get<std::string>(), std::string(ROAST_B));
        QVERIFY(answers(lists, 2));
        // The second answer belongs to the newest request, so the box is filled from the state
        // after the pin.
        QCOMPARE(lists.at(1).at(1).toLongLong(), e.s->references->cloud_profiles_request_id());
    }

    // The notices in the English interface: our sentences translated, the server's text as a value.
    void noticesInEnglish_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("ko") << "ko";
        QTest::newRow("en") << "en";
    }
    // Goes through an applied reference with a warning, a failed download, a pending one and a
    // refused log, and compares the notice at each step in the row's language. The server's "fault
    // 500" stays the same in both.
    void noticesInEnglish()
    {
        QFETCH(QString, language);
        // Set before the Env, so that the screen is built in the language under test.
        set_language(language);
        const bool en = language == QLatin1String("en");
        const RoasterProfile roaster = sim_profile("simulator", 1000.0);
        const QString a = QString::fromLatin1(ROAST_A), b = QString::fromLatin1(ROAST_B);
        // Guji's reference asks for 190 g, 19 % of the capacity, and so brings the range warning.
        // Huila's has no charge event and cannot become the reference.
        seed({{"C1", list_json("C1", a, {listed(a, QStringLiteral("Guji ref"))})}, {"C2", list_json("C2", b, {listed(b, QString())})}},
             {{ROAST_A, log_text(cloud_log(ROAST_A, roaster.name(), Json{{"load_g", 190.0}}))},
              {ROAST_B, log_text(cloud_log(ROAST_B, roaster.name(), Json::object(), false))}});
        // The automatic download fails; the operator's own choice is held a while, then arrives without charge.
        _cloud->fault({{"path", std::string("/kroast/") + ROAST_B}, {"method", "GET"}, {"kind", "500"}});
        // Two faults on one path are used up in the order in which they were queued: the first
        // request fails, the second is held for a second.
        _cloud->fault({{"path", std::string("/kroast/") + ROAST_B}, {"method", "GET"}, {"kind", "delay"}, {"seconds", 1.0}});
        Env e(*_cloud, roaster);
        QSignalSpy lists(e.service.get(), &CloudService::coffeeProfilesReady);
        QSignalSpy logs(e.service.get(), &CloudService::cloudProfileReady);
        e.choose(QStringLiteral("Guji"));
        QVERIFY(answers(logs, 1));
        QCOMPARE(e.preset_notice(),
                 en ? QStringLiteral("Applied the coffee's cloud reference 'Guji ref' · The recorded load is outside this roaster's "
                                     "range; the current value stays.")
                    : QStringLiteral("클라우드 생두 기준 'Guji ref'을 적용했습니다 · 기록된 투입량이 이 로스터기 범위 밖이라 현재 값을 유지했습니다."));
        shot(e.s.get(), QStringLiteral("cloud-applied"));
        e.choose(QStringLiteral("Huila"));
        // The failed download is answered by the same signal, so it is the second log answer.
        QVERIFY(answers(logs, 2));
        QCOMPARE(e.preset_notice(), en ? QStringLiteral("Could not receive the cloud reference · fault 500")
                                       : QStringLiteral("클라우드 기준을 받지 못했습니다 · fault 500"));
        // The list did arrive although the log failed, so the roast has a row and can be picked by
        // hand.
        Q_EMIT e.s->references->ref_combo->activated(e.cloud_item(b));
        QCOMPARE(e.cloud_notice(), en ? QStringLiteral("Receiving the reference…") : QStringLiteral("기준 받는 중…"));
        shot(e.s.get(), QStringLiteral("cloud-receiving"), e.s->references->cloud_ref_notice);
        QVERIFY(answers(logs, 3));
        QCOMPARE(e.cloud_notice(), en ? QStringLiteral("The cloud reference has no charge event; keeping the current reference.")
                                      : QStringLiteral("클라우드 기준에 투입 이벤트가 없어 기존 기준을 유지합니다."));
        // Two failures later the reference applied for Guji is still in use.
        QCOMPARE(e.s->reference_name, QStringLiteral("Guji ref"));
        // No last batch was set in this test, which gives the same tooltip as a batch without a
        // coffee code.
        QCOMPARE(e.s->summary->pin_reference_btn->toolTip(), en ? QStringLiteral("Only a batch with a recorded coffee code can be made the reference.")
                                                       : QStringLiteral("생두 코드가 기록된 배치만 기준으로 지정할 수 있습니다."));
        shot(e.s.get(), QStringLiteral("cloud-failed"), e.s->references->cloud_ref_notice);
        // The language holds for the whole process, and the other tests compare Korean texts.
        set_language(QStringLiteral("ko"));
    }

    void pinButton_data()
    {
        QTest::addColumn<bool>("bind");
        QTest::addColumn<QString>("code");           // the last batch's coffee code; "-": no last batch
        // An empty code means a last batch that has no coffee code recorded; "-" means that no
        // last batch was set at all. Both end with the same tooltip.
        QTest::addColumn<bool>("permission");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("tooltip");
        const QString queue = QStringLiteral("배치 큐가 끝난 뒤 생두 기준을 지정할 수 있습니다.");
        const QString no_code = QStringLiteral("생두 코드가 기록된 배치만 기준으로 지정할 수 있습니다.");
        QTest::newRow("allowed") << true << "C1" << true << false << true << QStringLiteral("이 배치를 생두의 클라우드 기준으로 지정합니다.");
        // The three queue rows show which reason comes first: while the queue runs its text is
        // shown even if the coffee code or the service is missing too.
        QTest::newRow("queue running") << true << "C1" << true << true << false << queue;
        QTest::newRow("queue running, no coffee code") << true << "" << true << true << false << queue;
        QTest::newRow("queue running, no service") << false << "C1" << true << true << false << queue;
        QTest::newRow("no last batch") << true << "-" << true << false << false << no_code;
        QTest::newRow("no coffee code") << true << "" << true << false << false << no_code;
        QTest::newRow("no service") << false << "C1" << true << false << false << QStringLiteral("클라우드 연결이 필요합니다.");
        QTest::newRow("no permission") << true << "C1" << false << false << false << QStringLiteral("reference_profile 권한이 없습니다.");
    }
    void pinButton()
    {
        QFETCH(bool, bind);
        QFETCH(QString, code);
        QFETCH(bool, permission);
        QFETCH(bool, locked);
        QFETCH(bool, enabled);
        QFETCH(QString, tooltip);
        seed(Json::object(), Json::object(), permission ? Json::array({"reference_profile"}) : Json::array());
        // With bind false the service still runs and the login below succeeds; it is only the
        // screen that has no service to turn to.
        Env e(*_cloud, sim_profile("simulator", 1000.0), bind);
        // The permission is known after a login.
        QSignalSpy login(e.service.get(), &CloudService::loginFinished);
        e.service->login(QStringLiteral("op@example.com"), QStringLiteral("pw"));
        QVERIFY(answers(login, 1));
        QVERIFY(login.at(0).at(0).toBool());
        e.s->set_cloud_status(e.service->status());
        if (code != "-") {
            RoastLog last = finished_log(QStringLiteral("Last"));
            last.roast_id = QString::fromLatin1(ROAST_B);
            if (!code.isEmpty()) last.coffee_code = code;
            QVERIFY(e.s->set_last_log(last));
        }
        e.s->set_reference_locked(locked);
        QCOMPARE(e.s->summary->pin_reference_btn->isEnabled(), enabled);
        QCOMPARE(e.s->summary->pin_reference_btn->toolTip(), tooltip);
        QSignalSpy pins(e.s.get(), &ControlScreen::pinReferenceRequested);
        // Calls the handler directly, since a click on a disabled button would not get that far.
        // The handler has to hold back by itself: no signal in the disabled rows, one in the
        // allowed row.
        e.s->references->pin_reference_clicked();
        QCOMPARE(pins.count(), enabled ? 1 : 0);
        if (enabled) {
            // The signal carries the last batch itself; its second argument is empty here.
            QCOMPARE(pins.at(0).at(0).value<RoastLog>().roast_id, QString::fromLatin1(ROAST_B));
            QVERIFY(!pins.at(0).at(1).isValid());
            // The queue's end unlocks it again.
            e.s->set_reference_locked(true);
            // A lock that comes later has to close the button again, and lifting it must give the
            // button back without a new login or a new batch.
            QVERIFY(!e.s->summary->pin_reference_btn->isEnabled());
            e.s->set_reference_locked(false);
            QVERIFY(e.s->summary->pin_reference_btn->isEnabled());
        }
    }
};
KT_TEST_CLASS(DashboardCloudTest)
KT_TEST_LABELS(DashboardCloudTest, peer)

#include "tst_dashboard_cloud.moc"
