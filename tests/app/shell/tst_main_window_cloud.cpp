// The main window's cloud wiring on a real cloud service that talks HTTPS to the fake cloud: the cloud button's
// redraws, notifications and their roaster prefix, the CLOUD menu, reference pins, and a batch the upload queue
// could not take, handed over again at a later cloud report.
#include "cloud/fake_cloud_peer.h"
#include "cloud/held_backend.h"
#include "support/fixtures/catalog_fixtures.h"
#include "logfile/ktlog.h"
#include "logfile/log_fixtures.h"
#include "roasters/profile_store.h"
#include "catalog/startup_hooks.h"
#include "support/test_main.h"

#include "cloud/cloud_service.h"
#include "core/atomic_file.h"
#include "core/i18n.h"
#include "core/json_text.h"
#include "core/settings.h"
#include "devices/device_link.h"
#include "devices/device_poller.h"
#include "ui/analysis/analysis_screen.h"
#include "ui/analysis/log_detail.h"
#include "ui/dashboard/control_screen.h"
#include "ui/dashboard/batch_summary.h"
#include "ui/dashboard/coffee_picker.h"
#include "ui/dashboard/reference_picker.h"
#include "ui/setup/device_settings.h"
#include "app/shell/batch_runner.h"
#include "app/shell/dashboard_link.h"
#include "app/shell/main_window.h"
#include "app/shell/roasts_sweep.h"
#include "app/shell/upload_handover.h"
#include "core/errors.h"

#include <QAction>
#include <QComboBox>
#include <QDate>
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest/QTest>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>

using namespace kt;
namespace fs = std::filesystem;

namespace {

const char* TOKEN = "tok-main-window";
const char* OTHER_ID = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const char* SECOND_ID = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// An upload promise names the log from the data folder, which holds the roasts folder.
std::string marked(const fs::path& log) { return (fs::path("roasts") / log.filename()).string(); }

Json failed_item(const std::string& id, const std::string& error)
{
    return Json{{"kind", "record"}, {"roast_id", id}, {"last_error", error}, {"error_status", 500}, {"attempts", 3}};
}

// A window over a private folder with a service on the fake cloud. The second roaster "2호기" carries a cloud
// machine id; `failed` items lie in the outbox's failed folder before the service starts.
struct CloudWindow {
    QTemporaryDir dir;
    fs::path root{dir.path().toStdString()};
    ProfileStore store{root / "roasters"};
    Settings settings{root / "settings.json"};
    std::unique_ptr<CloudService> service;
    std::unique_ptr<MainWindow> window;

    std::optional<std::string> token;
    bool connect = false;
    bool without_service = false;   // the run's service did not start
    bool queue_read_first = false;  // the worker has read the queue before the window is built
    std::shared_ptr<TokenStore> tokens; // in place of a store in memory holding `token`

    explicit CloudWindow(std::optional<std::string> token_, const std::vector<Json>& failed = {}, bool connect_ = false,
                         const std::optional<RoastLog>& snapshot = std::nullopt,
                         const std::vector<RoasterProfile>& stored = {}, std::shared_ptr<TokenStore> tokens_ = nullptr)
        : token(std::move(token_)), connect(connect_), tokens(std::move(tokens_))
    {
        for (const RoasterProfile& p : stored) store.save(p);
        if (snapshot) {
            fs::create_directories(root / "recovery");
            write_log(root / "recovery" / (snapshot->roast_id.toStdString() + ".ktlog"), *snapshot);
        }
        store.save(test::sim_profile("second", 1000.0, Json{{"name", "2호기"}, {"cloud_machine_id", SECOND_ID}}));
        settings.set("dashboard_roasters", Json::array({"simulator", "second"}));
        if (token) settings.set("cloud_email", "op@example.com");
        fs::create_directories(outbox() / "failed");
        int n = 0;
        for (const Json& item : failed)
            write_file_atomic(outbox() / "failed" / ("9" + std::to_string(n++) + "-failed.json"), json_dumps(item));
        open();
    }
    // The service and the window, started afresh on the same folders: the next run of the program.
    void open()
    {
        close();
        CloudServiceDeps deps;
        deps.token_store = tokens ? tokens : std::make_shared<MemoryTokenStore>(token);
        service.reset();
        if (!without_service) {
            service = std::make_unique<CloudService>(settings, outbox(), deps);
            service->start();
            if (queue_read_first) QTRY_VERIFY_WITH_TIMEOUT(service->queue_read(), 10000);
        }
        MainWindowOptions o;
        o.speed = 50.0;
        o.save_dir = root / "roasts";
        o.recovery_path = root / "recovery";
        o.settings = &settings;
        o.connect_device = connect;
        o.cloud = without_service ? nullptr : service.get();
        window = std::make_unique<MainWindow>(store, o);
        // The marks of an earlier run are taken over once the worker has read the queue.
        if (service) QTRY_VERIFY_WITH_TIMEOUT(service->queue_read(), 10000);
    }
    // The end of a run: the window goes, then the service's worker.
    void close()
    {
        if (!window) return;
        window.reset();
        if (service) (void)service->stop(2.0);   // a worker past the bound is the destructor's to report and wait for
    }
    ~CloudWindow() { close(); }
    fs::path outbox() const { return root / "outbox"; }
    QString status_text() const { return window->statusBar()->currentMessage(); }
    QString notice() const
    {
        return window->control->summary->notice_label->isVisibleTo(window->control) ? window->control->summary->notice_label->text()
                                                                           : QString();
    }
    // A saved batch with a coffee code, shown on the dashboard.
    fs::path saved_batch(RoastLog log = test::golden_log())
    {
        fs::create_directories(root / "roasts");
        const fs::path path = root / "roasts" / "20250314-093012_7.ktlog";
        write_log(path, log);
        window->last_log = log;
        window->last_path = path;
        return path;
    }
    // A simulator batch started, charged and dropped, waiting for its finish.
    bool dropped_batch()
    {
        if (!QTest::qWaitFor([&] { return window->link->current() && window->link->current()->state() == PollerState::CONNECTED; }, 20000))
            return false;
        RunSetup s(*window->control->profile);
        s.load_g = 500.0;
        if (!window->start_batch(std::move(s), false)) return false;
        if (!QTest::qWaitFor([&] { return window->batch->operation()->session.timex().size() >= 2; }, 20000)) return false;
        if (!window->batch->operation()->press(RoastEvent::CHARGE)) return false;
        // Counted from the charge: on a busy machine the samples may have run past any fixed count.
        const std::size_t at_charge = window->batch->operation()->session.timex().size();
        if (!QTest::qWaitFor([&] { return window->batch->operation()->session.timex().size() >= at_charge + 3; }, 20000))
            return false;
        return window->batch->operation()->press(RoastEvent::DROP);
    }
    // The outbox folder stops taking files (a file stands in its place) until heal().
    void break_outbox()
    {
        fs::rename(outbox(), root / "outbox.away");
        write_file_atomic(outbox(), "not a folder");
    }
    void heal_outbox()
    {
        fs::remove(outbox());
        fs::rename(root / "outbox.away", outbox());
    }
};

// Counts the tooltip changes of a widget: each redraw of the cloud button sets its tooltip once.
class TooltipCounter : public QObject {
public:
    int count = 0;
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::ToolTipChange) ++count;
        return false;
    }
};

QStringList action_texts(QMenu* menu, QStringList* disabled = nullptr)
{
    QStringList out;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator()) continue;
        out << a->text();
        if (disabled && !a->isEnabled()) *disabled << a->text();
    }
    return out;
}

// Runs `body` on the next popup menu or modal dialog the code under test opens.
template <typename F>
void on_next_popup(F body)
{
    auto* timer = new QTimer(qApp);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, body] {
        QWidget* w = QApplication::activePopupWidget();
        if (!w) w = QApplication::activeModalWidget();
        if (!w) return;
        timer->stop();
        timer->deleteLater();
        body(w);
    });
    timer->start();
}

int journal_index(const Json& journal, const std::string& method, const std::string& path, std::size_t from = 0)
{
    for (std::size_t i = from; i < journal.size(); ++i)
        if (journal[i]["method"] == method && journal[i]["path"] == path) return int(i);
    return -1;
}

} // namespace

class MainWindowCloudTest : public QObject {
    Q_OBJECT
    std::unique_ptr<test::FakeCloud> fake;
    std::optional<RoastLog> _snapshot;

    void seed(const Json& user_extra = Json::object())
    {
        fake->control("reset");
        Json user{{"email", "op@example.com"}, {"password", "pw"}, {"token", TOKEN}, {"nickname", "op"}};
        for (auto& [k, v] : user_extra.items()) user[k] = v;
        fake->seed({{"users", Json::array({user})},
                    {"coffees", Json::array({Json{{"code", "C-1"}, {"label", "케냐 AA"}, {"stock_kg", 12.5}}})}});
    }

    // Keeps the service's worker busy for a moment with a slow stock answer: what is queued meanwhile reaches the
    // next upload round whole. (The service reports no result for a pin queued while a round is under way.)
    bool hold_worker(CloudService& service)
    {
        fake->fault({{"path", "/kcoffees"}, {"kind", "delay"}, {"seconds", 2.0}});
        const std::size_t asked = fake->journal().size();
        service.refresh_inventory();
        return QTest::qWaitFor([&] { return journal_index(fake->journal(), "GET", "/kcoffees", asked) >= 0; }, 10000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        install_startup_hooks();
        test::isolate_app_data();
        try {
            fake = std::make_unique<test::FakeCloud>();
        } catch (const std::exception& e) {
            QSKIP(e.what());
        }
        qputenv("KALVO_CLOUD_API", fake->base().toUtf8());
    }
    void init()
    {
        set_language(QStringLiteral("ko"));
        seed();
    }
    void cleanupTestCase() { fake.reset(); }

    void a_new_outbox_revision_redraws_the_button_once()
    {
        CloudWindow f(std::nullopt, {failed_item("r-first", "boom A")});
        QPushButton* button = f.window->control->cloud;
        QVERIFY(button->isVisibleTo(f.window->control));
        // The counts come with the cloud worker's first pass over the queue.
        QTRY_VERIFY_WITH_TIMEOUT(button->text().contains("전송 실패 1"), 10000);
        QVERIFY(button->toolTip().contains("boom A"));
        TooltipCounter counter;
        button->installEventFilter(&counter);

        // Same counts, another reason in the failed item: no redraw without a new revision.
        fs::remove(f.outbox() / "failed" / "90-failed.json");
        write_file_atomic(f.outbox() / "failed" / "91-failed.json", json_dumps(failed_item("r-second", "boom B")));
        f.window->cloud_outbox(0, 1);
        QCOMPARE(counter.count, 0);
        QVERIFY(button->toolTip().contains("boom A"));

        // A retry-like change of the outbox: the revision moves, the counts stay.
        f.service->notify_outbox_changed();
        QCOMPARE(counter.count, 1);
        QVERIFY(button->toolTip().contains("boom B"));
        // The worker's own report of the same counts and revision redraws nothing more.
        QSignalSpy reports(f.service.get(), &CloudService::outboxChanged);
        QVERIFY(reports.wait(10000));
        QCOMPARE(counter.count, 1);
        // New counts redraw.
        f.window->cloud_outbox(2, 1);
        QCOMPARE(counter.count, 2);
        QVERIFY(button->text().contains("보낼 기록 2"));
    }

    void notification_prefix_data()
    {
        QTest::addColumn<QString>("machine");
        QTest::addColumn<QString>("machine_id");
        QTest::addColumn<bool>("other_on_simulator");
        QTest::addColumn<bool>("other_on_second");
        QTest::newRow("another machine by id") << "" << OTHER_ID << true << true;
        QTest::newRow("the second roaster by id") << "" << SECOND_ID << true << false;
        QTest::newRow("the id wins over a matching name") << "시뮬레이터" << SECOND_ID << true << false;
        QTest::newRow("by name, case and blanks aside") << " 2호기 " << "" << true << false;
        QTest::newRow("the simulator by name") << "시뮬레이터" << "" << false << true;
        QTest::newRow("no machine named") << "" << "" << false << false;
    }
    void notification_prefix()
    {
        QFETCH(QString, machine);
        QFETCH(QString, machine_id);
        QFETCH(bool, other_on_simulator);
        QFETCH(bool, other_on_second);
        CloudWindow f{std::string(TOKEN)};
        QCOMPARE(f.window->control->profile->id(), std::string("simulator"));
        QVariantMap item{{"title", "재고 알림"}, {"text", "{name} 입고"}};
        if (!machine.isEmpty()) item["machine"] = machine;
        if (!machine_id.isEmpty()) item["machine_id"] = machine_id;
        f.window->cloud_notifications({QVariantMap{{"title", "older"}, {"text", "x"}}, item});
        const QString plain = QStringLiteral("알림 · 재고 알림 · {name} 입고");
        const QString other = QStringLiteral("알림 · 다른 로스터기 · 재고 알림 · {name} 입고");
        QCOMPARE(f.notice(), other_on_simulator ? other : plain);
        QCOMPARE(f.status_text(), QStringLiteral("알림 · 재고 알림"));
        QCOMPARE(f.window->notifications.size(), 2);
        // The prefix follows the roaster chosen on the dashboard.
        f.window->control->select_roaster("second", true);
        QCOMPARE(f.window->control->profile->id(), std::string("second"));
        QCOMPARE(f.notice(), other_on_second ? other : plain);
        f.window->control->select_roaster("simulator", true);
        QCOMPARE(f.notice(), other_on_simulator ? other : plain);
    }

    void notifications_arrive_from_the_cloud()
    {
        fake->seed({{"notifications", {{"unqualified", 1}}},
                    {"notification_items", Json::array({Json{{"title", "점검"}, {"text", "내일 10시"},
                                                             {"machine_id", OTHER_ID}}})}});
        CloudWindow f{std::string(TOKEN)};
        QTRY_VERIFY_WITH_TIMEOUT(!f.window->notifications.isEmpty(), 15000);
        QCOMPARE(f.notice(), QStringLiteral("알림 · 다른 로스터기 · 점검 · 내일 10시"));
    }

    // The window does not wait for the credential store: it comes up logged out, and the saved login follows
    // when the store answers, the start's downloads included.
    void the_window_shows_before_the_credential_store_answers()
    {
        auto backend = std::make_unique<test::HeldBackend>(QString::fromLatin1(TOKEN));
        const auto answer = backend->answer();
        CloudWindow g(TOKEN, {}, false, std::nullopt, {}, std::make_shared<KeychainTokenStore>(std::move(backend), 60000));
        g.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(g.window.get()));
        QVERIFY(!g.service->logged_in());
        QCOMPARE(g.window->control->cloud->text(), QStringLiteral("● CLOUD 로그인"));
        answer();
        QCOMPARE(g.window->control->cloud->text(), QStringLiteral("● CLOUD 연결됨"));
        QTRY_VERIFY_WITH_TIMEOUT(g.service->inventory() != nullptr, 15000);
        QTRY_VERIFY(g.window->control->coffee->inventory().has_value());
        QCOMPARE(g.window->control->coffee->inventory()->coffees.at(0).label, QStringLiteral("케냐 AA"));
    }

    void cloud_menu_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<int>("failed");
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<bool>("with_curves");   // each failed record has its failed curve beside it
        QTest::newRow("online") << "online" << 0
                                << QStringList{"계정: op@example.com", "재고·스케줄 새로고침", "로그아웃"} << false;
        QTest::newRow("online with failures") << "online" << 2
                                              << QStringList{"계정: op@example.com", "전송 실패 2건 보기…",
                                                             "재고·스케줄 새로고침", "로그아웃"} << false;
        QTest::newRow("batches failed with their curves")
            << "online" << 2 << QStringList{"계정: op@example.com", "전송 실패 2건 보기…", "재고·스케줄 새로고침", "로그아웃"}
            << true;
        QTest::newRow("login refused") << "need_login" << 1
                                       << QStringList{"계정: op@example.com", "CLOUD 다시 로그인", "전송 실패 1건 보기…",
                                                      "재고·스케줄 새로고침", "로그아웃"} << false;
        QTest::newRow("server error") << "error" << 0
                                      << QStringList{"계정: op@example.com", "재고·스케줄 새로고침", "로그아웃"} << false;
        QTest::newRow("logged out") << "offline" << 1 << QStringList{} << false;
    }
    void cloud_menu()
    {
        QFETCH(QString, situation);
        QFETCH(int, failed);
        QFETCH(QStringList, entries);
        QFETCH(bool, with_curves);
        if (situation == "error") fake->fault({{"path", "/kcoffees"}, {"kind", 500}, {"count", 100}});
        std::optional<std::string> token;
        if (situation == "online" || situation == "error") token = TOKEN;
        if (situation == "need_login") token = "stale-token";
        std::vector<Json> items;
        for (int i = 0; i < failed; ++i) {
            items.push_back(failed_item("r" + std::to_string(i), "boom"));
            if (with_curves) {
                Json curve = failed_item("r" + std::to_string(i), "boom");
                curve["kind"] = "profile";
                items.push_back(curve);
            }
        }
        CloudWindow g(token, items);
        QTRY_COMPARE_WITH_TIMEOUT(g.service->status(), situation, 15000);
        if (situation == "online") QTRY_VERIFY_WITH_TIMEOUT(g.service->inventory() != nullptr, 15000);

        QStringList shown, disabled;
        QString opened;
        on_next_popup([&](QWidget* w) {
            opened = w->objectName();
            if (auto* menu = qobject_cast<QMenu*>(w)) shown = action_texts(menu, &disabled);
            w->close();
        });
        g.window->cloud_menu();
        if (situation == "offline") {
            QCOMPARE(opened, QStringLiteral("login_dialog"));
            return;
        }
        QCOMPARE(opened, QStringLiteral("cloudMenu"));
        QCOMPARE(shown, entries);
        QCOMPARE(disabled, QStringList{entries.front()});
    }

    void logout_clears_the_inventory()
    {
        CloudWindow f{std::string(TOKEN)};
        QTRY_VERIFY_WITH_TIMEOUT(f.window->control->coffee->inventory().has_value(), 15000);
        on_next_popup([](QWidget* w) {
            auto* menu = qobject_cast<QMenu*>(w);
            if (!menu) {
                w->close();
                return;
            }
            for (QAction* a : menu->actions())
                if (a->text() == QStringLiteral("로그아웃"))
                    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(a).center());
        });
        f.window->cloud_menu();
        QVERIFY(!f.window->control->coffee->inventory().has_value());
        QCOMPARE(f.service->status(), QStringLiteral("offline"));
        QVERIFY(f.window->control->cloud->text().contains("CLOUD 로그인"));
        // The pin action follows: logged out, nothing can be pinned.
        QVERIFY(!f.service->can_set_reference());
        // Logged out, the button opens the login dialog.
        QString opened;
        on_next_popup([&](QWidget* w) {
            opened = w->objectName();
            w->close();
        });
        Q_EMIT f.window->control->cloudRequested();
        QCOMPARE(opened, QStringLiteral("login_dialog"));
    }

    void the_failures_entry_opens_the_failed_uploads()
    {
        CloudWindow f{std::string(TOKEN), {failed_item("r-1", "boom"), failed_item("r-2", "boom")}};
        QString opened;
        on_next_popup([&](QWidget* w) {
            auto* menu = qobject_cast<QMenu*>(w);
            if (!menu) {
                w->close();
                return;
            }
            on_next_popup([&](QWidget* dialog) {
                opened = dialog->objectName();
                dialog->close();
            });
            for (QAction* a : menu->actions())
                if (a->text() == QStringLiteral("전송 실패 2건 보기…"))
                    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(a).center());
        });
        f.window->cloud_menu();
        QCOMPARE(opened, QStringLiteral("cloud_failures"));
    }

    void pin_refusals_data()
    {
        QTest::addColumn<QString>("case_");
        QTest::addColumn<QString>("text");
        QTest::newRow("no coffee code") << "no code" << "생두 코드가 기록된 배치만 기준으로 지정할 수 있습니다.";
        QTest::newRow("logged out") << "logged out" << "클라우드에 로그인해야 생두 기준으로 지정할 수 있습니다.";
        QTest::newRow("permission not granted") << "no permission" << "reference_profile 권한이 없습니다.";
        QTest::newRow("not the dashboard's batch, no path") << "no file" << "기준으로 지정할 로스트 파일을 찾지 못했습니다.";
    }
    void pin_refusals()
    {
        QFETCH(QString, case_);
        QFETCH(QString, text);
        if (case_ == "no permission") seed({{"permissions", Json::array({"upload"})}});
        CloudWindow f(case_ == "logged out" || case_ == "no permission" ? std::nullopt : std::optional<std::string>(TOKEN));
        if (case_ == "no permission") {
            f.service->login(QStringLiteral("op@example.com"), QStringLiteral("pw"));
            QTRY_COMPARE_WITH_TIMEOUT(f.service->status(), QStringLiteral("online"), 15000);
            QVERIFY(f.service->logged_in());
        }
        RoastLog log = test::golden_log();
        if (case_ == "no code") log.coffee_code.reset();
        if (case_ != "no file") f.saved_batch(log);
        const auto before = fake->journal().size();
        Q_EMIT f.window->control->pinReferenceRequested(log, QVariant());
        QCOMPARE(f.status_text(), text);
        QCOMPARE(f.service->outbox().size(), std::size_t(0));
        // Nothing went out either: a flush that would carry a pin finds nothing to send.
        f.service->notify_outbox_changed();
        QSignalSpy reports(f.service.get(), &CloudService::outboxChanged);
        QVERIFY(reports.wait(10000));
        for (std::size_t i = before; i < fake->journal().size(); ++i)
            QVERIFY(fake->journal()[i]["path"] != "/kprofiles/reference");
    }

    void the_log_detail_pin_follows_the_permission()
    {
        CloudWindow f{std::string(TOKEN)};
        const fs::path path = f.saved_batch();
        LogDetail* detail = f.window->analysis_screen()->detail;
        detail->open_log(path, test::golden_log());
        QTRY_VERIFY_WITH_TIMEOUT(f.service->inventory() != nullptr, 15000);
        QVERIFY(f.service->can_set_reference());
        QVERIFY(detail->cloud_reference_btn->isEnabled());
        f.service->logout();
        QVERIFY(!detail->cloud_reference_btn->isEnabled());
        // The reason follows the worker's report that the token is gone.
        QTRY_COMPARE_WITH_TIMEOUT(detail->cloud_reference_btn->toolTip(),
                                  QStringLiteral("클라우드에 로그인해야 생두 기준으로 지정할 수 있습니다."), 10000);
        QVERIFY(!detail->cloud_reference_btn->isEnabled());
    }

    void pin_goes_after_the_record_and_its_curve()
    {
        CloudWindow f{std::string(TOKEN)};
        QTRY_VERIFY_WITH_TIMEOUT(f.service->inventory() != nullptr, 15000);
        const RoastLog log = test::golden_log();
        const fs::path path = f.saved_batch(log);
        // Record and pin reach one upload round together.
        const std::size_t asked = fake->journal().size();
        QVERIFY(hold_worker(*f.service));
        f.service->enqueue_roast(log, path, QStringLiteral("시뮬레이터"));
        Q_EMIT f.window->control->pinReferenceRequested(log, QVariant());
        QCOMPARE(f.status_text(), QStringLiteral("생두 기준 지정 대기 중 · 배치 기록과 곡선을 먼저 보냅니다."));
        QTRY_COMPARE_WITH_TIMEOUT(f.status_text(), QStringLiteral("생두 기준으로 지정했습니다 · 01234567"), 20000);
        const Json journal = fake->journal();
        const std::string id = log.roast_id.toStdString();
        const int record = journal_index(journal, "POST", "/kroast", asked);
        const int curve = journal_index(journal, "PUT", "/kroast/" + id + "/profile", asked);
        const int pin = journal_index(journal, "PUT", "/kprofiles/reference", asked);
        QVERIFY2(record >= 0 && curve > record && pin > curve, journal.dump().c_str());
        QCOMPARE(fake->state()["references"]["C-1"].get<std::string>(), id);

        // A path given by the log detail names the file itself.
        QVERIFY(hold_worker(*f.service));
        f.window->last_log.reset();
        Q_EMIT f.window->analysis_screen()->detail->cloudReferenceRequested(log, QString::fromStdString(path.string()));
        QCOMPARE(f.status_text(), QStringLiteral("생두 기준 지정 대기 중 · 배치 기록과 곡선을 먼저 보냅니다."));
        QTRY_COMPARE_WITH_TIMEOUT(f.status_text(), QStringLiteral("생두 기준으로 지정했습니다 · 01234567"), 20000);
    }

    void a_failed_pin_is_told_with_the_server_text()
    {
        CloudWindow f{std::string(TOKEN)};
        QTRY_VERIFY_WITH_TIMEOUT(f.service->inventory() != nullptr, 15000);
        f.saved_batch();
        fake->fault({{"path", "/kprofiles/reference"}, {"kind", 403}});
        QVERIFY(hold_worker(*f.service));
        Q_EMIT f.window->control->pinReferenceRequested(test::golden_log(), QVariant());
        QTRY_VERIFY_WITH_TIMEOUT(f.status_text().startsWith("생두 기준 지정 실패 · "), 20000);
        QVERIFY2(f.status_text().contains("fault 403"), qPrintable(f.status_text()));
        // Refused by the server: the log detail's action is withdrawn with the service's reason.
        QVERIFY(!f.service->can_set_reference());
        LogDetail* detail = f.window->analysis_screen()->detail;
        detail->open_log(*f.window->last_path, test::golden_log());
        QVERIFY(!detail->cloud_reference_btn->isEnabled());
        QCOMPARE(detail->cloud_reference_btn->toolTip(), QStringLiteral("reference_profile 권한이 없습니다."));
    }

    void a_scheduled_queue_locks_the_schedule_and_the_reference()
    {
        CloudWindow f{std::string(TOKEN), {}, true};
        QTRY_VERIFY_WITH_TIMEOUT(f.service->inventory() != nullptr, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(f.window->link->current() && f.window->link->current()->state() == PollerState::CONNECTED, 20000);
        BatchValues v = f.window->control->batch_values();
        v.total_kg = 1.0;
        v.batches = 2;
        v.pin = true;
        v.comp = false;
        v.schedule_id = QStringLiteral("S-7");
        QVERIFY(f.window->start_queue(v));
        QVERIFY(f.window->control->reference_locked());
        // Today's local date, taken at once.
        const std::string today = QDate::currentDate().toString(Qt::ISODate).toStdString();
        QTRY_VERIFY_WITH_TIMEOUT(fake->state()["locks"].size() == 1, 15000);
        QCOMPARE(fake->state()["locks"][0].get<std::string>(), today);
        // The queue ends: the reference choice is free again.
        QVERIFY(f.window->cancel_before_charge(false, false));
        QVERIFY(!f.window->queue_active());
        QVERIFY(!f.window->control->reference_locked());
        QVERIFY(f.window->control->references->ref_combo->isEnabled());
    }

    void a_batch_the_queue_refused_is_handed_over_at_a_later_report_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("finish of a batch") << "finish";
        QTest::newRow("edit of a saved batch") << "edit";
        QTest::newRow("restore of a recovery snapshot") << "restore";
    }
    void a_batch_the_queue_refused_is_handed_over_at_a_later_report()
    {
        QFETCH(QString, how);
        const bool finish = how == "finish";
        if (how == "restore") {
            // A snapshot left by an earlier run, offered at this start.
            _snapshot = test::golden_log();
        }
        CloudWindow f{std::string(TOKEN), {}, finish, how == "restore" ? std::optional(*_snapshot) : std::nullopt};
        QTRY_VERIFY_WITH_TIMEOUT(f.service->inventory() != nullptr, 15000);
        std::string id;
        fs::path path;
        if (finish) {
            QVERIFY(f.dropped_batch());
            f.break_outbox();
            const auto saved = f.window->finish_batch(false, true);
            // The finish went through: file written, dashboard shown, batch on it.
            QVERIFY(saved && fs::exists(*saved));
            path = *saved;
            QVERIFY(f.window->stack->currentWidget() == f.window->control);
            QVERIFY(f.window->last_log && f.window->last_path == saved);
            QVERIFY(!f.window->batch->pending_save());
            id = f.window->last_log->roast_id.toStdString();
            QVERIFY2(f.status_text().contains("업로드 대기열에 넣지 못했습니다"), qPrintable(f.status_text()));
            QVERIFY(f.status_text().startsWith("저장됨 · "));
        } else if (how == "restore") {
            f.break_outbox();
            const auto target = f.window->restore_recovery();
            QVERIFY(target && fs::exists(*target));
            path = *target;
            id = _snapshot->roast_id.toStdString();
            QCOMPARE(f.status_text(), QStringLiteral("복구해 저장했습니다 · 업로드 큐 등록에 실패했습니다"));
            QVERIFY(!fs::exists(f.root / "recovery" / (id + ".ktlog")));
        } else {
            path = f.saved_batch();
            id = f.window->last_log->roast_id.toStdString();
            f.service->enqueue_roast(*f.window->last_log, path, QStringLiteral("시뮬레이터"));
            QTRY_COMPARE_WITH_TIMEOUT(fake->state()["roast_posts"].value(id, 0), 1, 20000);
            f.break_outbox();
            RoastLog edited = *f.window->last_log;
            edited.weight_out_g = 801.0;
            QVERIFY(f.window->persist_log_edit(edited, path));
            QCOMPARE(read_log(path).weight_out_g, 801.0);
            QVERIFY2(f.status_text().startsWith("업로드 대기열에 넣지 못했습니다"), qPrintable(f.status_text()));
        }
        const int posts = fake->state()["roast_posts"].value(id, 0);
        QCOMPARE(f.window->uploads->waiting(), std::size_t(1));

        // A report while the queue still refuses keeps the batch waiting.
        QSignalSpy statuses(f.service.get(), &CloudService::statusChanged);
        f.service->refresh_inventory();
        QVERIFY(statuses.wait(15000));
        QCOMPARE(f.window->uploads->waiting(), std::size_t(1));
        QCOMPARE(f.service->outbox().size(), std::size_t(0));

        // The next report after the queue takes files again hands it over; the server gets it.
        f.heal_outbox();
        f.service->refresh_inventory();
        QVERIFY(statuses.wait(15000));
        QCOMPARE(f.window->uploads->waiting(), std::size_t(0));
        QTRY_COMPARE_WITH_TIMEOUT(fake->state()["roast_posts"].value(id, 0), posts + 1, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(fake->state()["curves"].contains(id), 20000);
        if (how == "edit") QCOMPARE(fake->state()["roasts"][id]["end_weight"].get<double>(), 0.801);
    }

    // The status bar promised to try again: the promise holds across a restart, and only once.
    void a_batch_the_queue_refused_is_uploaded_once_after_a_restart()
    {
        CloudWindow f{std::string(TOKEN), {}, true};
        QTRY_VERIFY_WITH_TIMEOUT(f.service->inventory() != nullptr, 15000);
        QVERIFY(f.dropped_batch());
        f.break_outbox();
        const auto saved = f.window->finish_batch(false, true);
        QVERIFY(saved && fs::exists(*saved));
        const std::string id = f.window->last_log->roast_id.toStdString();
        QVERIFY2(f.status_text().contains("자동으로 다시 시도합니다"), qPrintable(f.status_text()));

        // Quit while the queue still refuses; the next start finds it working.
        f.close();
        QCOMPARE(fake->state()["roast_posts"].value(id, 0), 0);
        f.heal_outbox();
        f.connect = false;
        f.open();
        QTRY_COMPARE_WITH_TIMEOUT(fake->state()["roast_posts"].value(id, 0), 1, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(fake->state()["curves"].contains(id), 20000);
        QVERIFY((f.window->uploads->waiting() == 0));

        // A third start hands nothing over again.
        f.close();
        f.open();
        QCOMPARE(f.service->outbox().size(), std::size_t(0));
        QVERIFY((f.window->uploads->waiting() == 0));
        QCOMPARE(fake->state()["roast_posts"].value(id, 0), 1);
    }

    // The upload is promised on disk before the log is renamed into place, so a kill between the rename and the
    // hand-over to the queue cannot lose it; the hand-over takes the promise back. Logged out, the batch is queued
    // as always and waits for a login.
    void the_upload_is_promised_before_the_log_is_in_place()
    {
        CloudWindow f{std::nullopt, {}, true};
        QVERIFY(f.dropped_batch());
        const fs::path roasts = f.root / "roasts";
        std::optional<bool> promised;
        set_before_rename_hook([&](const fs::path&, const fs::path& target) {
            if (target.parent_path() != roasts) return;
            const Json stored = parse_json(read_file(f.root / "settings.json"));
            const Json marks = stored.value("cloud_unqueued_roasts", Json::array());
            promised = std::any_of(marks.begin(), marks.end(), [&](const Json& m) {
                return m.is_object() && m.value("path", Json()) == marked(target) && m.value("key", Json()).is_string();
            });
        });
        const auto saved = f.window->finish_batch(false, true);
        set_before_rename_hook(nullptr);
        QVERIFY(saved);
        QVERIFY(promised.has_value());
        QVERIFY(*promised);
        QTRY_VERIFY_WITH_TIMEOUT(f.settings.get("cloud_unqueued_roasts", Json::array()).empty(), 10000);
        const Json id(f.window->last_log->roast_id.toStdString());
        std::size_t queued = 0;   // the record and its curve
        for (const auto& [file, item] : f.service->outbox().items()) queued += item.value("roast_id", Json()) == id ? 1 : 0;
        QCOMPARE(queued, std::size_t(2));
    }

    // An edit of a saved batch killed after its promise and before its rename leaves the edit whole under its
    // temporary name: the next start puts it in place and queues the edited record under the promised key, also when
    // the queue was read before the sweep of the roasts folder could report.
    void an_edit_killed_before_its_rename_is_taken_over_data()
    {
        QTest::addColumn<bool>("queue_read_first");
        QTest::newRow("the queue read after the window is up") << false;
        QTest::newRow("the queue read before") << true;
    }
    void an_edit_killed_before_its_rename_is_taken_over()
    {
        QFETCH(bool, queue_read_first);
        CloudWindow f{std::nullopt};
        const fs::path path = f.saved_batch();
        const std::string id = f.window->last_log->roast_id.toStdString();
        f.service->enqueue_roast(*f.window->last_log, path, QStringLiteral("시뮬레이터"));
        RoastLog edited = *f.window->last_log;
        edited.weight_out_g = 777.0;
        set_before_rename_hook([&](const fs::path&, const fs::path& target) {
            if (target.filename() == path.filename()) throw std::runtime_error("killed");   // leaves the temporary as a kill would
        });
        const bool written = f.window->persist_log_edit(edited, path);
        set_before_rename_hook(nullptr);
        QVERIFY(!written);
        QCOMPARE(read_log(path).weight_out_g, test::golden_log().weight_out_g);
        const auto marks = f.window->uploads->marks();
        QCOMPARE(marks.size(), std::size_t(1));
        const std::string key = marks.begin()->second.idempotency_key;
        QVERIFY(!key.empty());
        f.close();

        f.queue_read_first = queue_read_first;
        f.open();
        // Put in place by the sweep of the roasts folder, which ends after the window is up.
        QTRY_VERIFY_WITH_TIMEOUT(f.window->roasts_sweep().settled(), 10000);
        QCOMPARE(read_log(path).weight_out_g, 777.0);
        std::map<std::string, int> kinds;
        for (const auto& [file, item] : f.service->outbox().items()) {
            if (item.value("roast_id", Json()) != id) continue;
            ++kinds[item["kind"].get<std::string>()];
            if (item["kind"] != "record") continue;
            QCOMPARE(item["idempotency_key"], Json(key));
            QCOMPARE(item["payload"]["end_weight"].get<double>(), 0.777);
        }
        QVERIFY((kinds == std::map<std::string, int>{{"profile", 1}, {"record", 1}}));
        QTRY_VERIFY_WITH_TIMEOUT(f.window->uploads->marks().empty(), 10000);
    }

    // An edit killed before its temporary was whole is lost, and the batch's upload stays as it was: the record
    // the server holds already is not posted again under the edit's key, and a batch still promised is posted
    // once, under its own promise's key.
    void an_edit_killed_before_its_log_was_whole_posts_the_batch_once_data()
    {
        QTest::addColumn<bool>("sent");       // the server held the batch's record before the edit
        QTest::addColumn<bool>("promised");   // the batch's own promise was kept when the edit began
        QTest::newRow("sent, its promise ended") << true << false;
        QTest::newRow("sent, its promise still kept") << true << true;
        QTest::newRow("promised, never queued") << false << true;
    }
    void an_edit_killed_before_its_log_was_whole_posts_the_batch_once()
    {
        QFETCH(bool, sent);
        QFETCH(bool, promised);
        CloudWindow f{std::string(TOKEN)};
        QTRY_VERIFY_WITH_TIMEOUT(f.service->inventory() != nullptr, 15000);
        const fs::path path = f.saved_batch();
        const std::string id = f.window->last_log->roast_id.toStdString();
        RoastHandover first{"k-first"};
        if (sent) {
            f.service->enqueue_roast(*f.window->last_log, path, QStringLiteral("시뮬레이터"), &first);
            QTRY_COMPARE_WITH_TIMEOUT(fake->state()["roast_posts"].value(id, 0), 1, 20000);
            QTRY_VERIFY_WITH_TIMEOUT(fake->state()["curves"].contains(id), 20000);
        }
        // What a kill before the batch's items were synced leaves.
        if (promised)
            f.settings.set("cloud_unqueued_roasts",
                           Json::array({Json{{"path", marked(path)}, {"key", first.idempotency_key}, {"record_queued", false}}}));
        const std::string unedited = read_file(path);
        RoastLog edited = *f.window->last_log;
        edited.weight_out_g = 777.0;
        set_before_rename_hook([&](const fs::path& temp, const fs::path& target) {
            if (target.filename() != path.filename()) return;
            fs::resize_file(temp, fs::file_size(temp) / 2);   // the kill came while the temporary was written
            throw std::runtime_error("killed");
        });
        const bool written = f.window->persist_log_edit(edited, path);
        set_before_rename_hook(nullptr);
        QVERIFY(!written);
        f.close();

        f.open();
        QCOMPARE(read_file(path), unedited);
        QTRY_VERIFY_WITH_TIMEOUT(f.window->uploads->marks().empty(), 20000);
        const auto holds_batch = [&] {
            const auto items = f.service->outbox().items();
            return std::any_of(items.begin(), items.end(), [&](const auto& i) { return i.second.value("roast_id", Json()) == Json(id); });
        };
        QTRY_VERIFY_WITH_TIMEOUT(!holds_batch(), 20000);
        const Json state = fake->state();
        QCOMPARE(state["roast_posts"].value(id, 0), 1);
        QCOMPARE(state["keys"].value("k-first", Json()), Json(id));
        QCOMPARE(state["roasts"][id]["end_weight"], Json(test::golden_log().weight_out_g / 1000.0));
        QVERIFY(state["curves"].contains(id));
    }

    // A promise moves with the data folder: a folder moved or copied elsewhere keeps its batches promised, as marked
    // now (relative to the folder) and as an older run marked them (the folder's former absolute path).
    void a_promise_moves_with_the_data_folder_data()
    {
        QTest::addColumn<bool>("absolute");
        QTest::newRow("marked relative to the folder") << false;
        QTest::newRow("marked at the folder's former place") << true;
    }
    void a_promise_moves_with_the_data_folder()
    {
        QFETCH(bool, absolute);
        CloudWindow f{std::nullopt};
        const fs::path path = f.saved_batch();
        const std::string id = f.window->last_log->roast_id.toStdString();
        f.close();
        const fs::path former = fs::path("/nonexistent/former-data") / "roasts" / path.filename();
        const std::string mark = absolute ? former.string() : marked(path);
        f.settings.set("cloud_unqueued_roasts", Json::array({Json{{"path", mark}, {"key", "k-moved"}, {"record_queued", false}}}));
        f.open();
        std::map<std::string, int> kinds;
        for (const auto& [file, item] : f.service->outbox().items())
            if (item.value("roast_id", Json()) == id) {
                ++kinds[item["kind"].get<std::string>()];
                if (item["kind"] == "record") QCOMPARE(item["idempotency_key"], Json("k-moved"));
            }
        QVERIFY((kinds == std::map<std::string, int>{{"profile", 1}, {"record", 1}}));
        QTRY_VERIFY_WITH_TIMEOUT(f.settings.get("cloud_unqueued_roasts", Json::array()).empty(), 10000);
    }

    // What a kill leaves between the log's rename and the end of the hand-over: at the next start the promised
    // batch is queued, once, whatever part of it the queue already holds.
    void a_promised_batch_is_queued_once_at_the_next_start_data()
    {
        QTest::addColumn<QStringList>("held");   // the outbox items the killed run had written
        QTest::newRow("killed after the log's rename") << QStringList{};
        QTest::newRow("killed after the record was queued") << QStringList{"record"};
        QTest::newRow("killed after the curve was queued") << QStringList{"record", "profile"};
    }
    void a_promised_batch_is_queued_once_at_the_next_start()
    {
        QFETCH(QStringList, held);
        CloudWindow f{std::nullopt};
        const fs::path path = f.saved_batch();
        const std::string id = f.window->last_log->roast_id.toStdString();
        f.service->enqueue_roast(*f.window->last_log, path, QStringLiteral("시뮬레이터"));
        f.close();
        std::map<std::string, std::string> before;   // kind -> the item's bytes
        for (const auto& [file, item] : f.service->outbox().items()) {
            if (item.value("roast_id", Json()) != id) continue;
            const std::string kind = item["kind"].get<std::string>();
            if (held.contains(QString::fromStdString(kind))) before[kind] = read_file(file);
            else fs::remove(file);
        }
        f.settings.set("cloud_unqueued_roasts", Json::array({path.string()}));

        f.open();
        std::map<std::string, int> kinds;
        for (const auto& [file, item] : f.service->outbox().items())
            if (item.value("roast_id", Json()) == id) ++kinds[item["kind"].get<std::string>()];
        QVERIFY((kinds == std::map<std::string, int>{{"profile", 1}, {"record", 1}}));
        QTRY_VERIFY_WITH_TIMEOUT(f.settings.get("cloud_unqueued_roasts", Json::array()).empty(), 10000);
        QVERIFY((f.window->uploads->waiting() == 0));
        // A batch wholly queued is left as it is, not queued again.
        if (before.size() == 2)
            for (const auto& [file, item] : f.service->outbox().items())
                if (item.value("roast_id", Json()) == id) QCOMPARE(read_file(file), before[item["kind"].get<std::string>()]);
    }

    // What a power cut may leave of a hand-over on a file system that does not order a rename after its data: files
    // renamed into place and never synced come back empty. The batch is uploaded once at the next start, under its
    // promised key where a promise was kept; nothing is left failed and nothing is retried for ever.
    void a_power_cut_loses_no_upload_data()
    {
        QTest::addColumn<bool>("promised");      // the promise in the settings survived
        QTest::addColumn<QStringList>("emptied"); // the batch's items left empty
        QTest::newRow("the items") << true << QStringList{"record", "profile"};
        QTest::newRow("a retry's rewrite of the record") << false << QStringList{"record"};
    }
    void a_power_cut_loses_no_upload()
    {
        QFETCH(bool, promised);
        QFETCH(QStringList, emptied);
        CloudWindow f{std::nullopt};
        const fs::path path = f.saved_batch();
        const std::string id = f.window->last_log->roast_id.toStdString();
        f.service->enqueue_roast(*f.window->last_log, path, QStringLiteral("시뮬레이터"));
        f.close();
        for (const auto& [file, item] : f.service->outbox().items())
            if (item.value("roast_id", Json()) == id && emptied.contains(QString::fromStdString(item["kind"].get<std::string>())))
                fs::resize_file(file, 0);
        if (promised)
            f.settings.set("cloud_unqueued_roasts",
                           Json::array({Json{{"path", marked(path)}, {"key", "k-power"}, {"record_queued", false}}}));

        f.token = std::string(TOKEN);
        f.settings.set("cloud_email", "op@example.com");
        f.open();
        QTRY_VERIFY_WITH_TIMEOUT(fake->state()["curves"].contains(id), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(f.service->outbox().size(), std::size_t(0), 20000);
        QCOMPARE(fake->state()["roast_posts"].value(id, 0), 1);
        if (promised) QVERIFY(fake->state()["keys"].contains("k-power"));
        // Nothing kept as failed for good, not even as a file no listing shows.
        QVERIFY(fs::is_empty(f.outbox() / "failed"));
        QVERIFY(f.settings.get("cloud_unqueued_roasts", Json::array()).empty());
        QVERIFY((f.window->uploads->waiting() == 0));
    }

    // The upload hand-over over each of its paths. A path that writes a log must have promised the upload before
    // the rename; the first curve item of the hand-over meets a full disk (its record is written and sent) and a
    // later cloud report completes what is missing. Each batch then reaches the server once: its record applied
    // once under one idempotency key, its curve there, nothing left queued or promised.
    void every_path_hands_the_batch_over_once_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("final save") << "save";
        QTest::newRow("restore") << "restore";
        QTest::newRow("edit") << "edit";
        QTest::newRow("start-up re-queue") << "restart";
        QTest::newRow("no service at start") << "no service";
    }
    void every_path_hands_the_batch_over_once()
    {
        QFETCH(QString, path);
        const bool restore = path == "restore";
        if (restore) _snapshot = test::golden_log();
        CloudWindow f{std::string(TOKEN), {}, path == "save" || path == "no service",
                      restore ? std::optional(*_snapshot) : std::nullopt};
        if (path == "no service") {
            f.without_service = true;
            f.open();
        }
        const fs::path roasts = f.root / "roasts";
        const auto promised_key = [&](const fs::path& log) {
            const Json stored = parse_json(read_file(f.root / "settings.json"));
            for (const Json& m : stored.value("cloud_unqueued_roasts", Json::array()))
                if (m.is_object() && m.value("path", Json()) == marked(log) && m.value("key", Json()).is_string())
                    return m["key"].get<std::string>();
            return std::string();
        };
        // What the rename of the log into the roasts folder found promised; the first curve item fails.
        std::optional<std::string> key_at_rename;
        std::atomic<bool> curve_failed{false};
        const auto arm = [&] {
            set_before_rename_hook([&](const fs::path& tmp, const fs::path& target) {
                if (target.parent_path() == roasts) key_at_rename = promised_key(target);
                if (target.parent_path() != f.outbox() || curve_failed) return;
                if (parse_json(read_file(tmp)).value("kind", Json()) != "profile") return;
                curve_failed = true;
                fs::remove(tmp);
                throw FileError(QStringLiteral("파일을 쓰지 못했습니다"), target.string() + ": No space left on device", ENOSPC);
            });
        };
        struct Disarm {
            ~Disarm() { set_before_rename_hook(nullptr); }
        } disarm;
        std::string id;
        int posts_before = 0;   // the edited batch's first upload
        if (path == "save" || path == "no service") {
            if (f.service) QTRY_VERIFY_WITH_TIMEOUT(f.service->inventory() != nullptr, 15000);
            QVERIFY(f.dropped_batch());
            arm();
            const auto saved = f.window->finish_batch(false, true);
            QVERIFY(saved && fs::exists(*saved));
            id = f.window->last_log->roast_id.toStdString();
        } else if (restore) {
            QTRY_VERIFY_WITH_TIMEOUT(f.service->inventory() != nullptr, 15000);
            arm();
            QVERIFY(f.window->restore_recovery());
            id = _snapshot->roast_id.toStdString();
        } else if (path == "edit") {
            const fs::path log = f.saved_batch();
            id = f.window->last_log->roast_id.toStdString();
            f.service->enqueue_roast(*f.window->last_log, log, QStringLiteral("시뮬레이터"));
            QTRY_VERIFY_WITH_TIMEOUT(fake->state()["curves"].contains(id), 20000);
            posts_before = 1;
            arm();
            RoastLog edited = *f.window->last_log;
            edited.weight_out_g = 801.0;
            QVERIFY(f.window->persist_log_edit(edited, log));
        } else {
            // A killed run: the log in place, promised under a key its record was sent with, no curve queued.
            const fs::path log = f.saved_batch();
            id = f.window->last_log->roast_id.toStdString();
            RoastHandover sent;
            f.service->enqueue_roast(*f.window->last_log, {}, QStringLiteral("시뮬레이터"), &sent);
            QTRY_COMPARE_WITH_TIMEOUT(fake->state()["roast_posts"].value(id, 0), 1, 20000);
            QTRY_COMPARE_WITH_TIMEOUT(f.service->outbox().size(), std::size_t(0), 20000);
            f.close();
            f.settings.set("cloud_unqueued_roasts",
                           Json::array({Json{{"path", log.string()}, {"key", sent.idempotency_key}, {"record_queued", false}}}));
            f.open();
            key_at_rename = sent.idempotency_key;
        }
        QVERIFY2(key_at_rename && !key_at_rename->empty(), "the log was renamed into place before its upload was promised");
        if (path == "no service") {
            QVERIFY(!f.status_text().contains("업로드 대기열"));
            // The promise waits for a run with the service.
            QCOMPARE(promised_key(*f.window->last_path), *key_at_rename);
            set_before_rename_hook(nullptr);
            f.without_service = false;
            f.open();
        } else if (path != "restart") {
            QVERIFY(curve_failed);
            // The lone record goes out meanwhile; a later report adds only the curve.
            QTRY_COMPARE_WITH_TIMEOUT(fake->state()["roast_posts"].value(id, 0), posts_before + 1, 20000);
            set_before_rename_hook(nullptr);
            f.service->refresh_inventory();
        }
        QTRY_VERIFY_WITH_TIMEOUT(f.window->uploads->waiting() == 0 && f.service->outbox().size() == 0, 20000);
        int curves = 0;
        for (const Json& e : fake->journal())
            curves += e["method"] == "PUT" && e["path"] == "/kroast/" + id + "/profile" && e["applied"] == true ? 1 : 0;
        QCOMPARE(curves, posts_before + 1);
        const Json state = fake->state();
        QCOMPARE(state["roast_posts"].value(id, 0), posts_before + 1);
        int keys = 0;
        for (const auto& [k, roast] : state["keys"].items()) keys += roast == id && k == *key_at_rename ? 1 : 0;
        QCOMPARE(keys, 1);
        if (path == "edit") QCOMPARE(state["roasts"][id]["end_weight"].get<double>(), 0.801);
        QCOMPARE(f.window->uploads->waiting(), std::size_t(0));
        QTRY_VERIFY_WITH_TIMEOUT(f.window->uploads->marks().empty(), 10000);
    }

    // An imported copy keeps its batch's roast id; editing it changes neither the dashboard's batch nor the upload
    // queue, while a weight saved for the own batch queues that batch's file.
    void only_the_own_batch_goes_to_the_upload_queue()
    {
        CloudWindow f{std::nullopt};
        const fs::path own = f.saved_batch();
        const RoastLog mine = *f.window->last_log;
        fs::create_directories(f.root / "imported");
        const fs::path copy = f.root / "imported" / "copy.ktlog";
        write_log(copy, mine);
        RoastLog edited = read_log(copy);
        edited.title = QStringLiteral("Copy edited");
        f.window->save_detail_edits(edited, copy);
        QCOMPARE(read_log(copy).title, QStringLiteral("Copy edited"));
        QCOMPARE(f.window->last_log->title, mine.title);
        QCOMPARE(f.service->outbox().size(), std::size_t(0));

        RoastLog weighed = *f.window->last_log;
        weighed.weight_out_g = 801.0;
        QVERIFY(f.window->persist_log_edit(weighed, own));
        const auto items = f.service->outbox().items();
        QCOMPARE(items.size(), std::size_t(2));   // the record and its curve
        for (const auto& [file, item] : items) {
            QCOMPARE(item["roast_id"].get<std::string>(), mine.roast_id.toStdString());
            if (item["kind"] == "profile") QCOMPARE(item["profile_path"].get<std::string>(), own.string());
        }
        QCOMPARE(read_log(own).title, mine.title);
        QCOMPARE(read_log(copy).weight_out_g, mine.weight_out_g);
    }

    // The dashboard's first list and the device settings screen hide the same roasters of another cloud account.
    void the_first_list_is_filtered_like_device_settings_data()
    {
        QTest::addColumn<bool>("logged_in");
        QTest::addColumn<QString>("account");   // of the stored roaster
        QTest::addColumn<bool>("listed");
        QTest::newRow("no account") << true << "" << true;
        QTest::newRow("this account, other case") << true << "OP@Example.COM" << true;
        QTest::newRow("another account") << true << "other@example.com" << false;
        QTest::newRow("an account, logged out") << false << "op@example.com" << false;
        QTest::newRow("no account, logged out") << false << "" << true;
    }
    void the_first_list_is_filtered_like_device_settings()
    {
        QFETCH(bool, logged_in);
        QFETCH(QString, account);
        QFETCH(bool, listed);
        Json patch{{"name", "3호기"}};
        if (!account.isEmpty()) patch["cloud_account"] = account.toStdString();
        CloudWindow f{logged_in ? std::optional<std::string>(TOKEN) : std::nullopt, {}, false, std::nullopt,
                      {test::sim_profile("third", 1000.0, patch)}};
        const auto ids = [](const std::vector<RoasterProfile>& list) {
            std::vector<std::string> out;
            for (const RoasterProfile& p : list) out.push_back(p.id());
            return out;
        };
        const std::vector<std::string> shown = ids(f.window->control->profiles);
        QCOMPARE(std::count(shown.begin(), shown.end(), std::string("third")) == 1, listed);
        QVERIFY(std::count(shown.begin(), shown.end(), std::string("second")) == 1);
        QCOMPARE(shown, ids(f.window->devices->profiles()));
    }
};

KT_TEST_CLASS(MainWindowCloudTest)
KT_TEST_LABELS(MainWindowCloudTest, peer)
#include "tst_main_window_cloud.moc"
