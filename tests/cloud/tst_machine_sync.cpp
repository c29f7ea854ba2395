/*
 * Drives a CloudService against an in-process fake cloud and checks what ends up in the profile
 * store, in the cloud's request journal and in the emitted signals. Each test body builds its own
 * fixture, so no roaster, record or cache entry carries over between tests or data rows. State
 * that the first list must see is seeded before start(); first_list() and then cycle() move the
 * sync forward, and only after that are revisions, PUT bodies and If-Match values compared. The
 * tests cover machine sync, local addresses that must survive it, and the download of coffee lists
 * and roast logs with their cache fallback.
 */
#include "cloud/cloud_service.h"
#include "cloud/machine_status.h"
#include "cloud/machines.h"
#include "cloud/fake_machine_cloud.h"
#include "cloud/machine_service_fixture.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "logfile/ktlog.h"
#include "logfile/roast_log.h"
#include "catalog/catalog.h"
#include "roasters/profile_store.h"
#include "catalog/startup_hooks.h"
#include "support/test_main.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace kt;
using kt::test::FakeMachineCloud;
using kt::test::ACCOUNT;
using kt::test::tcp_profile;
using kt::test::serial_profile;
using Fixture = kt::test::MachineServiceFixture;
namespace fs = std::filesystem;

namespace {

// Has the form of a valid machine id: 32 lower-case characters. An import is stored under "cloud-"
// plus this id.
const char* OTHER_ID = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// A tested roaster: its stamp belongs to its current connection.
RoasterProfile tested(const RoasterProfile& p)
{
    ProfileData d = p.data();
    d.verified = true;
    d.connection_tested_at = "2026-12-14T09:00:00.000Z";
    // Taken from p, whose connection is not touched here, so the fingerprint still matches the
    // returned profile. Changing the connection afterwards would leave the stamp pointing at the
    // old one.
    d.connection_tested_fingerprint = p.fingerprint();
    return RoasterProfile::create(std::move(d));
}

// Applies the edit to a copy and builds a new profile from it. The argument stays as it was and
// nothing reaches the store, so the caller has to save the result.
RoasterProfile edited(const RoasterProfile& p, const std::function<void(ProfileData&)>& edit)
{
    ProfileData d = p.data();
    edit(d);
    return RoasterProfile::create(std::move(d));
}

Json elsewhere_record(const char* id, const QString& name, int revision)
{
    // What another computer's upload looks like on the server.
    Json r = machine_body(tcp_profile("x", name, true, "10.1.1.9"));
    // machine_body supplies the shape of a real upload; the id, revision and retired flag are then
    // set by hand, so the local id "x" is just a placeholder.
    r["machine_id"] = id;
    r["revision"] = revision;
    r["retired"] = false;
    return r;
}

} // namespace

class MachineSyncTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { install_startup_hooks(); }

    // A record at revision 4 that this computer has never seen must become a local profile that is
    // already in sync: same revision, no pending import, the current account and a matching hash.
    void registered_elsewhere_is_imported()
    {
        Fixture f;
        f.cloud->put_record(elsewhere_record(OTHER_ID, QStringLiteral("2호기"), 4));
        f.start();
        // A spy records only what is emitted after its construction, so it has to exist before
        // first_list() lets the import happen.
        QSignalSpy saved(f.service.get(), &CloudService::machineProfilesChanged);
        QVERIFY(f.first_list());
        const std::string id = std::string("cloud-") + OTHER_ID;
        const auto p = f.store->get(id);
        QVERIFY(p);
        QCOMPARE(p->name(), QStringLiteral("2호기"));
        QCOMPARE(p->data().cloud_sync_revision, Json(4));
        QVERIFY(!p->data().cloud_import_pending);
        QCOMPARE(p->data().cloud_account, Json(ACCOUNT));
        // The saved hash must equal one computed afresh from the imported profile. A difference
        // would look like a local edit, and the check after the next cycle expects no PUT.
        QCOMPARE(p->data().cloud_sync_hash, Json(machine_sync_hash(*p)));
        // Import also has to put the new roaster on the dashboard, which is kept in the settings
        // and not in the profile store.
        const Json ids = f.settings->get("dashboard_roasters");
        QVERIFY(std::find(ids.begin(), ids.end(), Json(id)) != ids.end());
        QVERIFY(saved.count() >= 1);
        // Nothing of it goes back up.
        QVERIFY(f.cycle());
        QCOMPARE(f.cloud->puts(OTHER_ID).size(), std::size_t(0));
    }

    // Imports revision 4, changes only the notes locally, and expects the edit to win over the
    // listed record: one PUT based on 4, after which the store holds revision 5.
    void local_edit_is_uploaded_not_overwritten()
    {
        Fixture f;
        f.cloud->put_record(elsewhere_record(OTHER_ID, QStringLiteral("2호기"), 4));
        f.start();
        QVERIFY(f.first_list());
        const std::string id = std::string("cloud-") + OTHER_ID;
        f.store->save(edited(f.stored(id), [](ProfileData& d) { d.notes = QStringLiteral("배기 필터 교체"); }));
        // Two cycles, because the second one would reveal a repeated upload or a list that puts
        // the old notes back.
        QVERIFY(f.cycle());
        QVERIFY(f.cycle());
        const auto puts = f.cloud->puts(OTHER_ID);
        QCOMPARE(puts.size(), std::size_t(1));
        QCOMPARE(puts[0].body["notes"], Json("배기 필터 교체"));
        // The condition names the revision the edit was based on, not the one it creates.
        QCOMPARE(puts[0].if_match, std::string("4"));
        QCOMPARE(f.stored(id).data().notes, QStringLiteral("배기 필터 교체"));
        QCOMPARE(f.stored(id).data().cloud_sync_revision, Json(5));
    }

    // The local copy knows revision 3 while the server holds revision 5, marked retired. The newer
    // revision must neither be imported nor answered with an upload; only the status text changes.
    void retired_machine_stays_away()
    {
        Fixture f;
        RoasterProfile local = edited(tcp_profile("r1", QStringLiteral("1호기"), false), [](ProfileData& d) {
            d.cloud_machine_id = OTHER_ID;
            d.cloud_account = ACCOUNT;
            d.cloud_sync_revision = 3;
        });
        // The lambda reads local by reference, but edited() finishes before the assignment, so the
        // hash covers the profile as it stood with its cloud id, account and revision filled in.
        local = edited(local, [&](ProfileData& d) { d.cloud_sync_hash = machine_sync_hash(local); });
        f.store->save(local);
        Json server = machine_body(local);
        // The different name makes an unwanted import visible, since r1 must still carry the old
        // name at the end.
        server["name"] = "1호기 (정리)";
        server["machine_id"] = OTHER_ID;
        server["revision"] = 5;
        server["retired"] = true;
        f.cloud->put_record(server);
        f.start();
        QVERIFY(f.first_list());
        QVERIFY(f.cycle());
        QCOMPARE(f.cloud->puts(OTHER_ID).size(), std::size_t(0));
        QCOMPARE(f.stored("r1").name(), QStringLiteral("1호기"));
        QCOMPARE(f.service->machine_statuses().at(OTHER_ID), QString::fromUtf8(MACHINE_RETIRED));
    }

    // The test saves no roaster itself. After login the built-in simulator must still appear in
    // the store, remember its source id, share its connection and be uploaded exactly once.
    void listed_presets_adopted_after_first_login()
    {
        Fixture f;
        f.start();
        QVERIFY(f.first_list());
        QVERIFY(f.cycle());
        const auto sim = f.store->get("simulator");
        QVERIFY(sim);
        QCOMPARE(sim->data().extra_fields.value("builtin_source_id", Json()), Json("simulator"));
        QVERIFY(sim->data().cloud_share_connection);
        const auto id = f.machine_id("simulator");
        QVERIFY(id);
        QCOMPARE(f.cloud->puts(*id).size(), std::size_t(1));
        QVERIFY(f.cloud->record(*id));
    }

    // One valid record is listed beside three malformed ones. The bad entries must be left out and
    // reported without costing the good one its place in the list or its import.
    void invalid_records_dropped()
    {
        Fixture f;
        f.cloud->put_record(elsewhere_record(OTHER_ID, QStringLiteral("2호기"), 4));
        // Revision 0 is out of range, so a valid revision starts at 1.
        f.cloud->add_raw_list_entry(Json{{"machine_id", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}, {"revision", 0}, {"name", "영"}});
        // A boolean must be refused by its type and not read as the number 1.
        f.cloud->add_raw_list_entry(Json{{"machine_id", "cccccccccccccccccccccccccccccccc"}, {"revision", true}, {"name", "참"}});
        // The length and revision are fine here; the upper-case letters alone make the id invalid.
        f.cloud->add_raw_list_entry(Json{{"machine_id", "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD"}, {"revision", 1}, {"name", "대"}});
        f.start();
        QSignalSpy status(f.service.get(), &CloudService::statusChanged);
        QVERIFY(f.first_list());
        // A later list may also hold the built-in preset adopted at login: look at ids, not the count.
        std::vector<std::string> listed;
        for (const Json& m : f.service->machines()) listed.push_back(m.value("machine_id", std::string()));
        QVERIFY(std::count(listed.begin(), listed.end(), std::string(OTHER_ID)) == 1);
        for (const char* bad : {"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "cccccccccccccccccccccccccccccccc", "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD"})
            QVERIFY2(std::count(listed.begin(), listed.end(), std::string(bad)) == 0, bad);
        // Other status messages may arrive before or after the expected one, so all recorded
        // emissions are searched instead of just the last.
        bool reported = false;
        for (const auto& args : status)
            reported |= args.at(1).toString() == QStringLiteral("클라우드 기기 항목 형식이 잘못됐습니다");
        QVERIFY(reported);
        QVERIFY(f.store->get(std::string("cloud-") + OTHER_ID));
    }

    // Registration makes the first PUT. Two connections on the following day may add only one
    // more, which gives the total of 2.
    void connected_twice_a_day_uploads_once()
    {
        Fixture f;
        f.start();
        QVERIFY(f.first_list());
        RoasterProfile p = tcp_profile("r1", QStringLiteral("1호기"), true);
        f.store->save(p);
        f.service->register_machine(p, *f.store);
        QVERIFY(f.cycle());
        const std::string id = *f.machine_id("r1");
        QCOMPARE(f.cloud->puts(id).size(), std::size_t(1));
        // This moves the fixture's clock, not real time. A full 86400 seconds reaches the next UTC
        // date whatever the starting hour.
        f.clock.advance(24 * 3600.0); // the next UTC day
        f.service->machine_connected(p, *f.store);
        // The second connection falls on the same UTC day only while the clock's starting time is
        // before 23:00 UTC; keep that in mind when changing either step.
        f.clock.advance(3600.0);
        f.service->machine_connected(p, *f.store);
        QVERIFY(f.cycle());
        QCOMPARE(f.cloud->puts(id).size(), std::size_t(2));
        QVERIFY(f.stored("r1").data().last_connected_at.is_string());
        // The stamp must agree in the caller's own object and in the store, so a later save of p
        // does not bring back an older value.
        QCOMPARE(p.data().last_connected_at, f.stored("r1").data().last_connected_at);
    }

    // Once the server has lost a record, an ordinary registration must not silently bring it back.
    // The machine is marked missing, further plain registrations send nothing, and only the call
    // with the extra true argument uploads it again.
    void deleted_on_server_needs_recreate()
    {
        Fixture f;
        f.start();
        QVERIFY(f.first_list());
        RoasterProfile p = tcp_profile("r1", QStringLiteral("1호기"), true);
        f.store->save(p);
        f.service->register_machine(p, *f.store);
        QVERIFY(f.cycle());
        const std::string id = *f.machine_id("r1");
        f.cloud->erase_record(id);
        // Starts from the stored copy, not from p, to keep the cloud fields that the sync has
        // written there.
        p = edited(f.stored("r1"), [](ProfileData& d) { d.notes = QStringLiteral("고쳤음"); });
        f.store->save(p);
        f.service->register_machine(p, *f.store);
        QVERIFY(f.cycle());
        QVERIFY(f.service->outbox().machine_missing(id));
        QVERIFY(f.service->machine_statuses().at(id).contains(QString::fromUtf8(MACHINE_DELETED_MARK)));
        // A baseline is taken here because the number of PUTs spent on finding the record gone
        // does not matter, only that the next plain registration adds none.
        const std::size_t before = f.cloud->puts(id).size();
        f.service->register_machine(p, *f.store);
        QVERIFY(f.cycle());
        QCOMPARE(f.cloud->puts(id).size(), before);
        f.service->register_machine(p, *f.store, true);
        QVERIFY(f.cycle());
        const auto puts = f.cloud->puts(id);
        QCOMPARE(puts.size(), before + 1);
        // The recreating PUT carries no revision to match, as there is no earlier record left for
        // it to be based on.
        QCOMPARE(puts.back().if_match, std::string("<none>"));
        QVERIFY(f.cloud->record(id));
    }

    // Both sides change the same record after its first upload. The merge must keep server fields
    // this client does not know, let the local notes win, and drop the address and the
    // credentials.
    void conflict_merges_once()
    {
        Fixture f;
        f.start();
        QVERIFY(f.first_list());
        RoasterProfile p = tcp_profile("r1", QStringLiteral("1호기"), false);
        f.store->save(p);
        f.service->register_machine(p, *f.store);
        QVERIFY(f.cycle());
        const std::string id = *f.machine_id("r1");
        // The added keys sit at the top level and inside nested objects, some harmless and some
        // secret, so the merge has to work within "connection" and "vendor" and cannot simply take
        // or drop them whole.
        f.cloud->edit_elsewhere(id, Json{{"x_server_note", "keep"},
                                         {"connection", Json{{"host", "10.9.9.9"}, {"extra", 1}, {"accessToken", "t"}}},
                                         {"vendor", Json{{"Authorization", "Bearer x"}, {"ok", 2}}}});
        p = edited(f.stored("r1"), [](ProfileData& d) { d.notes = QStringLiteral("여기서 고침"); });
        f.store->save(p);
        f.service->register_machine(p, *f.store);
        QVERIFY(f.cycle());
        const auto puts = f.cloud->puts(id);
        // At least the registration, an upload based on the outdated revision, and the merged one,
        // which is the last and is examined below.
        QVERIFY(puts.size() >= 3);
        const Json& merged = puts.back().body;
        QCOMPARE(merged["x_server_note"], Json("keep"));
        QCOMPARE(merged["notes"], Json("여기서 고침"));
        QCOMPARE(merged["connection"]["extra"], Json(1));
        // r1 was created without sharing its address, so a host set elsewhere must not be sent on
        // from here either.
        QVERIFY(!merged["connection"].contains("host"));
        QVERIFY(!merged["connection"].contains("accessToken"));
        QVERIFY(!merged["vendor"].contains("Authorization"));
        QCOMPARE(merged["vendor"]["ok"], Json(2));
    }
};
KT_TEST_CLASS(MachineSyncTest)

// A roaster that does not share its address must keep it (and its test) through its own uploads.
class MachineAddressKeptTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { install_startup_hooks(); }

    // Qt Test runs the test of the same name once per row. Kinds 0 and 1 differ only in the
    // sharing flag, kind 2 is addressed by a serial port, and kind 3 is kind 0 stripped of its
    // catalog data.
    void kept_after_two_lists_and_a_restart_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("Modbus TCP, address not shared") << 0;
        QTest::newRow("Modbus TCP, shared") << 1;
        QTest::newRow("serial, not shared") << 2;
        QTest::newRow("custom, no catalog id") << 3;
    }
    // Follows a tested roaster through its own upload, the lists that return it, and a restart.
    // Its endpoint, test stamp and status must come out unchanged, even where the uploaded record
    // has no address.
    void kept_after_two_lists_and_a_restart()
    {
        QFETCH(int, kind);
        Fixture f;
        RoasterProfile p = kind == 2 ? serial_profile("r1", QStringLiteral("1호기"), false)
                                     : tcp_profile("r1", QStringLiteral("1호기"), kind == 1);
        if (kind == 3)
            p = edited(p, [](ProfileData& d) {
                d.catalog_id = nullptr;
                d.catalog_revision = nullptr;
                d.field_defaults = Json::object();
                d.field_overrides = Json::object();
            });
        // Must follow the catalog edit, so that the fingerprint is taken from the final form of
        // the profile.
        p = tested(p);
        f.store->save(p);
        // These are the local parameter names. In the uploaded body a serial port is called
        // "port_name", which is why the last check looks for that key.
        const std::string endpoint_key = kind == 2 ? "port" : "host";
        // Copied before the service starts, to have a value the sync cannot have touched.
        const Json endpoint = p.connection().params.at(endpoint_key);
        f.start();
        QVERIFY(f.first_list()); // the sync registers the roaster by itself
        QVERIFY(f.cycle());
        QVERIFY(f.cycle());
        // From here on the service has to recognise the roaster from saved state; a lost link
        // would show up as a second upload or a pending import.
        f.restart();
        QVERIFY(f.first_list());
        QVERIFY(f.cycle());

        const RoasterProfile now = f.stored("r1");
        QCOMPARE(now.connection().params.at(endpoint_key), endpoint);
        QCOMPARE(now.data().connection_tested_at, p.data().connection_tested_at);
        QVERIFY(now.data().verified);
        QCOMPARE(now.connection_status(), QStringLiteral("연결 확인됨"));
        QVERIFY(!now.data().cloud_import_pending);
        const std::string id = *f.machine_id("r1");
        QCOMPARE(now.data().cloud_sync_revision, f.cloud->record(id)->at("revision"));
        // One PUT across both sessions: neither the service's own record coming back in a list nor
        // the restart may count as a change.
        QCOMPARE(f.cloud->puts(id).size(), std::size_t(1));
        QVERIFY2(f.errors.isEmpty(), qPrintable(f.errors.join(u'|')));
        // The journal: the upload carried the address only when shared.
        const Json sent = f.cloud->puts(id).front().body["connection"];
        // Only kind 1 shares its address, so the two sides must agree in each row; the sent
        // connection is printed if they do not.
        QVERIFY2((sent.contains("host") || sent.contains("port_name")) == (kind == 1), sent.dump().c_str());
    }

    // A re-import of a newer revision from elsewhere keeps the local address when the record has none.
    void reimport_keeps_local_address()
    {
        // The roaster is uploaded without its host, then renamed elsewhere. The next cycle must
        // take over the new name and revision while the host and the passed connection test stay
        // local.
        Fixture f;
        RoasterProfile p = tested(tcp_profile("r1", QStringLiteral("1호기"), false));
        f.store->save(p);
        f.start();
        QVERIFY(f.first_list());
        QVERIFY(f.cycle());
        const std::string id = *f.machine_id("r1");
        f.cloud->edit_elsewhere(id, Json{{"name", "1호기 (창가)"}});
        QVERIFY(f.cycle());
        const RoasterProfile now = f.stored("r1");
        std::string trail;
        // Collects the requests in order, with their If-Match value and any name sent, so that a
        // failed rename shows which exchange went wrong.
        for (const auto& e : f.cloud->journal()) trail += e.method + " " + e.path + " " + e.if_match + (e.body.is_object() ? " " + e.body.value("name", std::string()) : "") + "\n";
        QVERIFY2(now.name() == QStringLiteral("1호기 (창가)"), (trail + f.errors.join(u'|').toStdString()).c_str());
        QCOMPARE(now.connection().params.at("host"), Json("192.168.0.5"));
        QCOMPARE(now.connection_status(), QStringLiteral("연결 확인됨"));
        QCOMPARE(now.data().cloud_sync_revision, f.cloud->record(id)->at("revision"));
    }
};
KT_TEST_CLASS(MachineAddressKeptTest)

namespace {
// Python-style literal text with single quotes, not JSON. It holds three samples, the size
// roast_log() expects of timex after parsing.
const char* LOG_TEXT = "{'version': '1', 'roastisodate': '2026-12-01', 'timex': [0.0, 1.0, 2.0], 'temp1': [150.0, 151.0, 152.0], "
                       "'temp2': [140.0, 141.0, 142.0], 'timeindex': [0, -1, -1, -1, -1, -1, -1, 0]}";
}

class CloudDownloadTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { install_startup_hooks(); }

    // "answered" means a list object is delivered at all. A 404 counts as an answer, since a
    // coffee without roasts is no error, whereas 503 falls back to the cache or, without one,
    // passes on the server's error text.
    void coffee_list_data()
    {
        QTest::addColumn<bool>("logged_in");
        QTest::addColumn<bool>("cached");
        QTest::addColumn<int>("server"); // 200, 404 or an error status
        QTest::addColumn<bool>("answered");
        QTest::addColumn<bool>("from_cache");
        QTest::addColumn<QString>("message");
        QTest::newRow("logged out, no cache") << false << false << 200 << false << false
                                              << QStringLiteral("클라우드 로그인 후 생두 목록을 받을 수 있습니다.");
        QTest::newRow("logged out, cached") << false << true << 200 << true << true << QString();
        QTest::newRow("busy server, cached") << true << true << 503 << true << true << QStringLiteral("오프라인 · 저장된 기준");
        QTest::newRow("busy server, no cache") << true << false << 503 << false << false << QStringLiteral("busy");
        QTest::newRow("no roasts") << true << false << 404 << true << false << QString();
        QTest::newRow("listed") << true << false << 200 << true << false << QString();
    }
    void coffee_list()
    {
        QFETCH(bool, logged_in);
        QFETCH(bool, cached);
        QFETCH(int, server);
        QFETCH(bool, answered);
        QFETCH(bool, from_cache);
        QFETCH(QString, message);
        Fixture f;
        {
            // The inner scope ends this cache object before the service starts working with the
            // same folder. The account is bound before writing, so the entry belongs to the
            // account used for login.
            CloudProfileCache cache(f.root / "cloud_profiles");
            cache.bind_account(QString::fromUtf8(ACCOUNT));
            if (cached) cache.write_list(CoffeeProfiles{QStringLiteral("C1"), QStringLiteral("에티오피아"), std::nullopt, {}});
        }
        const Json listed{{"coffee", "C1"}, {"label", "에티오피아"}, {"profiles", Json::array()}};
        // For 404 nothing is set up, and the fake's own reply for an unknown coffee is used.
        if (server == 200) f.cloud->set_coffee_list("C1", listed);
        else if (server != 404) f.cloud->set_coffee_list("C1", std::nullopt, server);
        f.start(logged_in);
        QSignalSpy ready(f.service.get(), &CloudService::coffeeProfilesReady);
        // The 7 is a caller's request number that must come back in the signal, letting a receiver
        // match answers to requests.
        f.service->request_coffee_profiles(QStringLiteral("C1"), 7);
        // wait() notices only signals emitted while it runs, so the answer has to arrive through
        // the event loop and not from within the request call. It returns on arrival; ten seconds
        // is just the limit.
        QVERIFY(ready.wait(10000));
        const auto args = ready.takeFirst();
        QCOMPARE(args.at(0).toString(), QStringLiteral("C1"));
        QCOMPARE(args.at(1).toLongLong(), qint64(7));
        const auto list = args.at(2).value<kt::CoffeeProfilesPtr>();
        QCOMPARE(bool(list), answered);
        QCOMPARE(args.at(3).toBool(), from_cache);
        QCOMPARE(args.at(4).toString(), message);
        if (list) QCOMPARE(list->coffee_code, QStringLiteral("C1"));
    }

    // "from_cache" marks the offline fallback, not each use of the cache: a current copy used
    // while logged in reports false with 0 downloads. "downloads" counts requests, so failed ones
    // are included.
    void roast_log_data()
    {
        QTest::addColumn<QString>("cache");     // "", "current", "other-time", "broken"
        QTest::addColumn<bool>("logged_in");
        QTest::addColumn<QString>("server");    // "log", "bom", "broken", "404"
        QTest::addColumn<bool>("answered");
        QTest::addColumn<bool>("from_cache");
        QTest::addColumn<QString>("message");   // prefix
        QTest::addColumn<int>("downloads");
        // The server copy is unreadable on purpose; success here can only come from the cache.
        QTest::newRow("current in the cache") << "current" << true << "broken" << true << false << "" << 0;
        QTest::newRow("cache of another upload") << "other-time" << true << "log" << true << false << "" << 1;
        QTest::newRow("unparsable cache") << "broken" << true << "log" << true << false << "" << 1;
        QTest::newRow("offline, cached") << "current" << false << "log" << true << true << "오프라인 · 저장된 기준" << 0;
        QTest::newRow("offline, broken cache") << "broken" << false << "log" << false << false << "저장된 기준 파일을 읽을 수 없습니다 · " << 0;
        QTest::newRow("offline, nothing") << "" << false << "log" << false << false << "클라우드에 로그인해야 합니다." << 0;
        QTest::newRow("byte-order mark") << "" << true << "bom" << true << false << "" << 1;
        QTest::newRow("download unparsable") << "" << true << "broken" << false << false << "기준 파일을 읽을 수 없습니다 · " << 1;
        // The byte E9 followed by a quote is not valid UTF-8, and it must be refused with the same
        // message as a log that cannot be parsed.
        QTest::newRow("not UTF-8") << "" << true << "latin1" << false << false << "기준 파일을 읽을 수 없습니다 · " << 1;
        QTest::newRow("missing") << "" << true << "404" << false << false << "no such roast" << 1;
    }
    void roast_log()
    {
        QFETCH(QString, cache);
        QFETCH(bool, logged_in);
        QFETCH(QString, server);
        QFETCH(bool, answered);
        QFETCH(bool, from_cache);
        QFETCH(QString, message);
        QFETCH(int, downloads);
        Fixture f;
        {
            // As in coffee_list(), the cache is filled and released before the service starts.
            CloudProfileCache c(f.root / "cloud_profiles");
            c.bind_account(QString::fromUtf8(ACCOUNT));
            // The request below asks for 2026-12-01. The "other-time" row stores the log under
            // 2026-11-01, so the roast id matches but the copy is out of date and a download is
            // due.
            if (!cache.isEmpty())
                c.write_profile(QStringLiteral("roast1"), cache == "other-time" ? QStringLiteral("2026-11-01") : QStringLiteral("2026-12-01"),
                                cache == "broken" ? QStringLiteral("{'timex': [") : QString::fromUtf8(LOG_TEXT));
        }
        // "404" matches no branch and leaves the roast unknown to the fake cloud.
        if (server == "log") f.cloud->set_log("roast1", LOG_TEXT);
        else if (server == "bom") f.cloud->set_log("roast1", std::string("\xEF\xBB\xBF") + LOG_TEXT);
        else if (server == "broken") f.cloud->set_log("roast1", "{'timex': [1.0,");
        else if (server == "latin1") f.cloud->set_log("roast1", "{'title': '\xE9'}");
        f.start(logged_in);
        QSignalSpy ready(f.service.get(), &CloudService::cloudProfileReady);
        f.service->request_cloud_profile(QStringLiteral("roast1"), QStringLiteral("2026-12-01"), 3);
        QVERIFY(ready.wait(10000));
        const auto args = ready.takeFirst();
        QCOMPARE(args.at(0).toLongLong(), qint64(3));
        QCOMPARE(args.at(1).toString(), QStringLiteral("roast1"));
        const auto log = args.at(2).value<kt::RoastLogPtr>();
        QCOMPARE(bool(log), answered);
        QCOMPARE(args.at(3).toBool(), from_cache);
        // An empty prefix would match any text, so rows without a message need their own check
        // that none was given.
        if (message.isEmpty()) QVERIFY2(args.at(4).toString().isEmpty(), qPrintable(args.at(4).toString()));
        else QVERIFY2(args.at(4).toString().startsWith(message), qPrintable(args.at(4).toString()));
        if (log) QCOMPARE(log->timex.size(), std::size_t(3));
        QCOMPARE(f.cloud->count("GET", "/kroast/"), downloads);
        // True for the outdated cache, the unparsable cache and the byte-order mark rows. The
        // service is stopped first so that it no longer works on the folder when the cache is
        // opened again.
        if (answered && downloads == 1) {
            // The good download replaced the cached copy.
            f.stop();
            CloudProfileCache c(f.root / "cloud_profiles");
            c.bind_account(QString::fromUtf8(ACCOUNT));
            QVERIFY(c.read_profile(QStringLiteral("roast1"), QStringLiteral("2026-12-01")));
        }
    }
};
KT_TEST_CLASS(CloudDownloadTest)

#include "tst_machine_sync.moc"
