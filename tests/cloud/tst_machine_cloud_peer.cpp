// The cloud service's machine sync and downloads over HTTPS against the fake cloud peer, with a
// roaster store and settings in a temporary folder.
#include "cloud/cloud_service.h"
#include "cloud/machine_peer_fixture.h"
#include "cloud/machine_status.h"
#include "cloud/machines.h"
#include "core/settings.h"
#include "logfile/roast_log.h"
#include "catalog/catalog.h"
#include "roasters/profile_file.h"
#include "roasters/profile_store.h"
#include "catalog/startup_hooks.h"
#include "support/test_main.h"
#include "support/test_support.h"

#include <QSignalSpy>
#include <QtTest>

using namespace kt;
using kt::test::FakeCloud;
using kt::test::PEER_ACCOUNT;
using kt::test::peer_record;
using kt::test::peer_serial_profile;
using kt::test::peer_tcp_profile;
using Fixture = kt::test::MachinePeerFixture;
namespace fs = std::filesystem;

namespace {

// Both ids have the valid form of 32 lower-case hex digits, so a record that uses them is refused
// only for what a test changes in it.
const char* OTHER_ID = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const char* BAD_ID = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// The peer is started once per class and shared by its tests. The reset has to come before the
// seeding, or it would remove the account again.
void seed_user(FakeCloud& cloud)
{
    cloud.control("reset");
    cloud.seed({{"users", {{{"email", PEER_ACCOUNT}, {"password", kt::test::PEER_PASSWORD}, {"token", kt::test::PEER_TOKEN}}}}});
}

// Returns a new profile and leaves p and the store alone; the sync sees the edit only after the
// caller saves it.
RoasterProfile edited(const RoasterProfile& p, const std::function<void(ProfileData&)>& edit)
{
    ProfileData d = p.data();
    edit(d);
    return RoasterProfile::create(std::move(d));
}

// A tested roaster: its stamp belongs to its current connection.
RoasterProfile tested(const RoasterProfile& p)
{
    // The fingerprint is taken from p, whose connection the edit does not touch. Any change to the
    // connection must be made before calling this, or the stamp would belong to the old
    // connection.
    return edited(p, [&](ProfileData& d) {
        d.verified = true;
        d.connection_tested_at = "2026-12-14T09:00:00.000Z";
        d.connection_tested_fingerprint = p.fingerprint();
    });
}

// What another computer's upload of a shared Modbus TCP roaster looks like on the server.
Json elsewhere(const std::string& id, const QString& name, int revision, bool retired = false)
{
    return peer_record(id, machine_body(peer_tcp_profile("x", name, true, "10.1.1.9")), revision, retired);
}

// The marker stands for a request without the header, which is how a record is created; an update
// names the revision it is based on.
std::string if_match_of(const Json& entry)
{
    const Json& h = entry["headers"];
    return h.contains("if-match") ? h["if-match"].get<std::string>() : std::string("<none>");
}

// An ETag is sent in double quotes. Without them it can be compared with the plain revision
// number, so "4" becomes 4.
std::string unquoted(std::string s)
{
    s.erase(std::remove(s.begin(), s.end(), '"'), s.end());
    return s;
}

// Looks at member names at any depth, through objects and arrays, and ignores the values. Anything
// that is neither an object nor an array ends the search with false.
bool has_key_anywhere(const Json& v, const std::string& key)
{
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it)
            if (it.key() == key || has_key_anywhere(it.value(), key)) return true;
    } else if (v.is_array()) {
        for (const Json& x : v)
            if (has_key_anywhere(x, key)) return true;
    }
    return false;
}

} // namespace

// Follows machine records both ways between store and server. Most tests seed or change the peer,
// run sync cycles, and then read the peer's journal to see what was really sent, not just how the
// store ended up.
class MachinePeerSyncTest : public QObject {
    Q_OBJECT
    std::unique_ptr<FakeCloud> _cloud;

private Q_SLOTS:
    void initTestCase()
    {
        install_startup_hooks();
        QString skip;
        _cloud = kt::test::start_fake_cloud(skip);
        if (!_cloud) QSKIP(qPrintable(skip));
    }
    // Runs before each test, so no machine, fault or journal entry of an earlier test reaches the
    // next one.
    void init() { seed_user(*_cloud); }

    void registered_elsewhere_becomes_a_cloud_roaster()
    {
        Fixture f(*_cloud);
        _cloud->seed({{"machines", {elsewhere(OTHER_ID, QStringLiteral("2호기"), 4)}}});
        f.start();
        // Attached before the wait for the first list, so the signal caused by the import is
        // counted.
        QSignalSpy saved(f.service.get(), &CloudService::machineProfilesChanged);
        QVERIFY(f.first_list());
        // An imported machine is stored under a local id made of "cloud-" and its machine id,
        // which keeps it the same roaster from one list to the next.
        const std::string id = std::string("cloud-") + OTHER_ID;
        const auto p = f.store->get(id);
        QVERIFY(p);
        QCOMPARE(p->name(), QStringLiteral("2호기"));
        QCOMPARE(p->data().cloud_sync_revision, Json(4));
        QCOMPARE(p->data().cloud_account, Json(PEER_ACCOUNT));
        // import_machine sets this mark; finding it cleared shows that the sync finished storing
        // the profile.
        QVERIFY(!p->data().cloud_import_pending);
        QCOMPARE(p->connection().params.at("host"), Json("10.1.1.9")); // shared by the other computer
        // The new roaster must appear on the dashboard once: zero would hide it, and two would
        // mean that a repeated list adds it again.
        const Json ids = f.settings->get("dashboard_roasters");
        QVERIFY2(std::count(ids.begin(), ids.end(), Json(id)) == 1, ids.dump().c_str());
        QVERIFY(saved.count() >= 1);
        // A further cycle shows that the import is not mistaken for a local edit: nothing is
        // uploaded and the server stays at revision 4.
        QVERIFY(f.cycle());
        QVERIFY(f.puts(OTHER_ID).empty());
        QCOMPARE(f.record(OTHER_ID)->at("revision"), Json(4));
    }

    void local_edit_is_uploaded_not_overwritten()
    {
        Fixture f(*_cloud);
        _cloud->seed({{"machines", {elsewhere(OTHER_ID, QStringLiteral("2호기"), 4)}}});
        f.start();
        QVERIFY(f.first_list());
        const std::string id = std::string("cloud-") + OTHER_ID;
        // The edit is only saved to the store and not registered with the service, so the sync has
        // to notice it by comparing hashes.
        f.store->save(edited(f.stored(id), [](ProfileData& d) { d.notes = QStringLiteral("배기 필터 교체"); }));
        QVERIFY(f.cycle());
        // The second cycle lists the record again at its new revision. The single upload counted
        // below shows that the answer to our own upload does not trigger another.
        QVERIFY(f.cycle());
        const auto puts = f.puts(OTHER_ID);
        QCOMPARE(puts.size(), std::size_t(1));
        QCOMPARE(puts[0]["json"]["notes"], Json("배기 필터 교체"));
        // The upload names revision 4, the one the edit is based on. The server accepts it and
        // moves to 5, which the store then takes over.
        QCOMPARE(unquoted(if_match_of(puts[0])), std::string("4"));
        QCOMPARE(puts[0]["applied"], Json(true));
        QCOMPARE(f.stored(id).data().notes, QStringLiteral("배기 필터 교체"));
        QCOMPARE(f.record(OTHER_ID)->at("notes"), Json("배기 필터 교체"));
        QCOMPARE(f.stored(id).data().cloud_sync_revision, Json(5));
    }

    void retired_machine_is_neither_imported_nor_uploaded()
    {
        Fixture f(*_cloud);
        // Synced before; retired in the cloud since.
        RoasterProfile local = edited(peer_tcp_profile("r1", QStringLiteral("1호기"), false), [](ProfileData& d) {
            d.cloud_machine_id = OTHER_ID;
            d.cloud_account = PEER_ACCOUNT;
            d.cloud_sync_revision = 3;
        });
        // A second step, because the hash must be that of the finished profile. With it the
        // roaster counts as unchanged since revision 3, so no upload is due for a local edit.
        local = edited(local, [&](ProfileData& d) { d.cloud_sync_hash = machine_sync_hash(local); });
        f.store->save(local);
        Json server = machine_body(local);
        // The server has another name and the newer revision 5. For an active machine this would
        // be imported; here the local name and revision 3 must stay as they are.
        server["name"] = "1호기 (정리)";
        // Retired and never seen here: not imported either.
        _cloud->seed({{"machines", {peer_record(OTHER_ID, server, 5, true), elsewhere(BAD_ID, QStringLiteral("3호기"), 2, true)}}});
        f.start();
        QVERIFY(f.first_list());
        QVERIFY(f.cycle());
        QVERIFY(f.puts(OTHER_ID).empty());
        QVERIFY(f.puts(BAD_ID).empty());
        QCOMPARE(f.stored("r1").name(), QStringLiteral("1호기"));
        QCOMPARE(f.stored("r1").data().cloud_sync_revision, Json(3));
        QVERIFY(!f.store->get(std::string("cloud-") + BAD_ID));
        // The sync leaves the roaster alone but still reports why, through the status kept per
        // machine id.
        QCOMPARE(f.service->machine_statuses().at(OTHER_ID), QString::fromUtf8(MACHINE_RETIRED));
    }

    void listed_presets_adopted_after_the_first_login()
    {
        Fixture f(*_cloud);
        // Starts logged out. The store has to stay empty until the login, which shows that the
        // presets are adopted by the sync and not by the start.
        f.start(false);
        QSignalSpy login(f.service.get(), &CloudService::loginFinished);
        QVERIFY(!f.service->machines_available());
        QVERIFY(f.store->list().profiles.empty());
        f.service->login(QString::fromUtf8(PEER_ACCOUNT), QString::fromUtf8(kt::test::PEER_PASSWORD));
        QVERIFY(login.wait(15000));
        QCOMPARE(login.at(0).at(0).toBool(), true);
        QVERIFY(f.first_list());
        QVERIFY(f.cycle());
        // Presets that are not listed are left out, as the service is expected to adopt the listed
        // ones.
        std::vector<std::string> presets;
        for (const RoasterProfile& p : builtin_presets())
            if (p.listed()) presets.push_back(p.id());
        // Without this check an empty list would skip the loop and the test would pass without
        // testing anything.
        QVERIFY(!presets.empty());
        for (const std::string& preset : presets) {
            const auto p = f.store->get(preset);
            QVERIFY2(p, preset.c_str());
            // The profile remembers the preset it came from, and the same value goes up in the
            // body.
            QCOMPARE(p->data().extra_fields.value("builtin_source_id", Json()), Json(preset));
            QVERIFY(p->data().cloud_share_connection);
            const auto id = f.machine_id(preset);
            QVERIFY(id);
            const auto puts = f.puts(*id);
            QCOMPARE(puts.size(), std::size_t(1));
            QCOMPARE(puts[0]["json"]["builtin_source_id"], Json(preset));
            // The record does not exist on the server yet, so the upload carries no revision
            // condition and creates it as revision 1.
            QCOMPARE(if_match_of(puts[0]), std::string("<none>"));
            QVERIFY(f.record(*id));
            QCOMPARE(p->data().cloud_sync_revision, Json(1));
        }
        // A further cycle sends nothing more.
        const std::size_t before = f.puts().size();
        QVERIFY(f.cycle());
        QCOMPARE(f.puts().size(), before);
    }

    void connected_twice_a_day_uploads_once()
    {
        Fixture f(*_cloud);
        f.start();
        QVERIFY(f.first_list());
        RoasterProfile p = peer_tcp_profile("r1", QStringLiteral("1호기"), true);
        f.store->save(p);
        // The profile is passed by reference and gets its machine id here, which the last check of
        // this test relies on.
        f.service->register_machine(p, *f.store);
        QVERIFY(f.cycle());
        const std::string id = *f.machine_id("r1");
        QCOMPARE(f.puts(id).size(), std::size_t(1));
        f.clock.advance(3600.0); // the same UTC day as the registration
        f.service->machine_connected(p, *f.store);
        QVERIFY(f.cycle());
        QCOMPARE(f.puts(id).size(), std::size_t(1));
        // The three advances add up to 26 hours. Counted back from the final 06:26:40 on 14
        // December, the start is 04:26:40 on the 13th, the first connection 05:26:40 that same
        // day, and the next one 05:26:40 on the 14th.
        f.clock.advance(24 * 3600.0); // the next UTC day
        f.service->machine_connected(p, *f.store);
        f.clock.advance(3600.0);
        // A second connection on the new day, before any cycle has run. It moves the time in the
        // store but must not replace the time already waiting for upload.
        f.service->machine_connected(p, *f.store);
        QVERIFY(f.cycle());
        const auto puts = f.puts(id);
        QCOMPARE(puts.size(), std::size_t(2));
        // The upload carries the first connection of the new day; the store keeps the last one.
        QCOMPARE(puts[1]["json"]["last_connected_at"], Json("2025-12-14T05:26:40.000Z"));
        QCOMPARE(f.stored("r1").data().last_connected_at, Json("2025-12-14T06:26:40.000Z"));
        // The caller's profile is kept in step with the stored one, so saving it later does not
        // bring back an older time.
        QCOMPARE(p.data().last_connected_at, f.stored("r1").data().last_connected_at);
        QCOMPARE(p.data().cloud_machine_id, Json(id));
    }

    void deleted_on_server_registered_again_only_with_recreate()
    {
        Fixture f(*_cloud);
        f.start();
        QVERIFY(f.first_list());
        RoasterProfile p = peer_tcp_profile("r1", QStringLiteral("1호기"), true);
        f.store->save(p);
        f.service->register_machine(p, *f.store);
        QVERIFY(f.cycle());
        const std::string id = *f.machine_id("r1");
        // Erases the record on the server without the client's knowledge, so the client still
        // believes in revision 1.
        _cloud->control("machine", {{"machine_id", id}, {"erase", true}});
        // Edits the stored profile, not the older p, because the sync has since written the
        // revision and hash there.
        p = edited(f.stored("r1"), [](ProfileData& d) { d.notes = QStringLiteral("고쳤음"); });
        f.store->save(p);
        f.service->register_machine(p, *f.store);
        QVERIFY(f.cycle());
        QVERIFY(f.service->outbox().machine_missing(id));
        QVERIFY(f.service->machine_statuses().at(id).contains(QString::fromUtf8(MACHINE_DELETED_MARK)));
        QVERIFY(!f.record(id));
        const std::size_t before = f.puts(id).size();
        // The first upload created the record; the second was the update based on revision 1,
        // which found nothing to update.
        QCOMPARE(before, std::size_t(2));
        QCOMPARE(unquoted(if_match_of(f.puts(id).back())), std::string("1"));
        // A plain registration must not send anything while the machine is marked as missing, so a
        // record deleted on purpose does not come back by itself.
        f.service->register_machine(p, *f.store);
        QVERIFY(f.cycle());
        QCOMPARE(f.puts(id).size(), before);
        // The last argument asks for the record to be created again. The upload then drops the
        // revision condition, and the server starts over at revision 1.
        f.service->register_machine(p, *f.store, true);
        QVERIFY(f.cycle());
        const auto puts = f.puts(id);
        QCOMPARE(puts.size(), before + 1);
        QCOMPARE(if_match_of(puts.back()), std::string("<none>"));
        QCOMPARE(puts.back()["json"]["notes"], Json("고쳤음"));
        QVERIFY(f.record(id));
        QCOMPARE(f.record(id)->at("revision"), Json(1));
        // The mark has to go once the record exists again, or later edits would be held back.
        QVERIFY(!f.service->outbox().machine_missing(id));
    }

    void conflict_sends_the_merged_body_data()
    {
        QTest::addColumn<bool>("details"); // the 412 carries the current record, else only its ETag
        QTest::newRow("record in the refusal") << true;
        QTest::newRow("ETag only: fetched") << false;
    }
    void conflict_sends_the_merged_body()
    {
        QFETCH(bool, details);
        // Seeded before the service starts. The refusal then carries just the ETag, which forces
        // the client to fetch the record before it can merge.
        if (!details) _cloud->seed({{"conflict_details", false}});
        Fixture f(*_cloud);
        f.start();
        QVERIFY(f.first_list());
        RoasterProfile p = peer_tcp_profile("r1", QStringLiteral("1호기"), false);
        f.store->save(p);
        f.service->register_machine(p, *f.store);
        QVERIFY(f.cycle());
        const std::string id = *f.machine_id("r1");
        // Another computer changes the record meanwhile.
        _cloud->control("machine",
                        {{"machine_id", id},
                         {"changes",
                          {{"x_server_note", "keep"},
                           {"connection", {{"host", "10.9.9.9"}, {"port_name", "COM3"}, {"extra", 1}, {"accessToken", "t"}}},
                           {"vendor", {{"Authorization", "Bearer x"}, {"ok", 2},
                                       {"list", Json::array({Json{{"db_password", "p"}, {"keep", 1}}})}}}}}});
        // This edit still rests on revision 1, so its upload must collide with the change made on
        // the server.
        p = edited(f.stored("r1"), [](ProfileData& d) { d.notes = QStringLiteral("여기서 고침"); });
        f.store->save(p);
        f.service->register_machine(p, *f.store);
        QVERIFY(f.cycle());
        const auto puts = f.puts(id);
        // Three uploads: the creation, the edit refused for naming revision 1, and the merged body
        // that names revision 2 and becomes revision 3.
        QCOMPARE(puts.size(), std::size_t(3));
        int fetched = 0;
        // Counts reads of this one record, not of the list. If the refusal already holds the
        // record there must be none, otherwise exactly one.
        for (const Json& e : _cloud->journal()) fetched += e["method"] == "GET" && e["path"] == "/kmachines/" + id;
        QCOMPARE(fetched, details ? 0 : 1);
        QCOMPARE(unquoted(if_match_of(puts[1])), std::string("1"));
        QCOMPARE(puts[1]["applied"], Json(nullptr)); // refused with 412
        QCOMPARE(unquoted(if_match_of(puts[2])), std::string("2"));
        QCOMPARE(puts[2]["applied"], Json(true));
        const Json& merged = puts[2]["json"];
        QCOMPARE(merged["x_server_note"], Json("keep"));
        QCOMPARE(merged["notes"], Json("여기서 고침"));
        QCOMPARE(merged["connection"]["extra"], Json(1));
        QCOMPARE(merged["connection"]["port"], Json(502));
        // The roaster is not shared, so the merge has to remove the address put there by the other
        // computer, while the unknown "extra" beside it survives.
        QVERIFY2(!merged["connection"].contains("host") && !merged["connection"].contains("port_name"), merged.dump().c_str());
        QCOMPARE(merged["vendor"]["ok"], Json(2));
        QCOMPARE(merged["vendor"]["list"][0]["keep"], Json(1));
        // Names that look like secrets are removed at any depth, while their neighbours "ok" and
        // "keep" stay.
        for (const char* secret : {"accessToken", "Authorization", "db_password"})
            QVERIFY2(!has_key_anywhere(merged, secret), secret);
        // These members belong to the server, which adds them to its records; sending them back
        // would mix them into the body.
        for (const char* server_field : {"machine_id", "revision", "updated_at", "retired"})
            QVERIFY2(!merged.contains(server_field), server_field);
        QCOMPARE(f.record(id)->at("revision"), Json(3));
        QCOMPARE(f.stored("r1").data().cloud_sync_revision, Json(3));
        QVERIFY2(f.errors.isEmpty(), qPrintable(f.errors.join(u'|')));
    }

    // A roaster must keep its address and its test through its own uploads and the lists after.
    void address_kept_through_lists_and_a_restart_data()
    {
        // The number selects the profile. Kind 1 is the only one that shares its address, and kind
        // 3 is the Modbus TCP roaster with its catalog link removed.
        QTest::addColumn<int>("kind");
        QTest::newRow("Modbus TCP, address not shared") << 0;
        QTest::newRow("Modbus TCP, shared") << 1;
        QTest::newRow("serial, not shared") << 2;
        QTest::newRow("custom, no catalog id") << 3;
    }
    void address_kept_through_lists_and_a_restart()
    {
        QFETCH(int, kind);
        Fixture f(*_cloud);
        RoasterProfile p = kind == 2 ? peer_serial_profile("r1", QStringLiteral("1호기"), false)
                                     : peer_tcp_profile("r1", QStringLiteral("1호기"), kind == 1);
        // A record without a catalog id cannot be imported, as bad_records shows. This roaster
        // therefore passes only if the sync recognises the listed record as its own upload.
        if (kind == 3)
            p = edited(p, [](ProfileData& d) {
                d.catalog_id = nullptr;
                d.catalog_revision = nullptr;
                d.field_defaults = Json::object();
                d.field_overrides = Json::object();
            });
        // Stamped after the catalog fields are removed, so that the fingerprint belongs to the
        // profile that is really saved.
        p = tested(p);
        f.store->save(p);
        const std::string endpoint_key = kind == 2 ? "port" : "host";
        const Json endpoint = p.connection().params.at(endpoint_key);
        f.start();
        QVERIFY(f.first_list()); // the sync registers the roaster by itself
        // The upload and the lists after it are spread over these cycles. Any of them could
        // wrongly import the roaster's own record and wipe the address that is missing from it.
        QVERIFY(f.cycle());
        QVERIFY(f.cycle());
        f.restart();
        QVERIFY(f.first_list());
        QVERIFY(f.cycle());
        // The service is stopped first, so the check reads the file as it was finally written and
        // not a state held in memory.
        f.stop();

        // The profile file as the next run reads it.
        const RoasterProfile now = *ProfileStore(f.root / "roasters").get("r1");
        QCOMPARE(now.connection().params.at(endpoint_key), endpoint);
        QCOMPARE(now.data().connection_tested_at, p.data().connection_tested_at);
        QCOMPARE(now.data().connection_tested_fingerprint, p.data().connection_tested_fingerprint);
        QVERIFY(now.data().verified);
        QCOMPARE(now.connection_status(), QStringLiteral("연결 확인됨"));
        QVERIFY(!now.data().cloud_import_pending);
        const std::string id = now.data().cloud_machine_id.get<std::string>();
        QCOMPARE(now.data().cloud_sync_revision, f.record(id)->at("revision"));
        // The stored hash equals one computed afresh, which means that no upload is due.
        QCOMPARE(now.data().cloud_sync_hash, Json(machine_sync_hash(now)));
        QVERIFY2(f.errors.isEmpty(), qPrintable(f.errors.join(u'|')));
        // The journal: one upload, the address in it only when shared, and three lists.
        const auto puts = f.puts(id);
        QCOMPARE(puts.size(), std::size_t(1));
        const Json sent = puts[0]["json"]["connection"];
        // Both sides are compared as booleans, so this fails if the address leaks and also if a
        // shared address is missing.
        QVERIFY2((sent.contains("host") || sent.contains("port_name")) == (kind == 1), sent.dump().c_str());
        // Searches the whole connection text as well, in case the address travels under a
        // different member name.
        QCOMPARE(sent.dump().find("192.168.0.5") != std::string::npos, kind == 1);
        QVERIFY(sent.dump().find("ttyUSB3") == std::string::npos);
    }

    // The program closes after its upload went out but before the next machine list: the list
    // after the restart shows our own upload, which must not come back as an import.
    void upload_then_restart_before_the_list_data()
    {
        // The numbers match those of the previous test: 0 has a catalog model, 3 has none.
        QTest::addColumn<int>("kind");
        QTest::newRow("Modbus TCP, address not shared") << 0;
        QTest::newRow("custom, no catalog id") << 3;
    }
    void upload_then_restart_before_the_list()
    {
        QFETCH(int, kind);
        Fixture f(*_cloud);
        RoasterProfile p = peer_tcp_profile("r1", QStringLiteral("1호기"), false);
        if (kind == 3)
            p = edited(p, [](ProfileData& d) {
                d.catalog_id = nullptr;
                d.catalog_revision = nullptr;
                d.field_defaults = Json::object();
                d.field_overrides = Json::object();
            });
        p = tested(p);
        f.store->save(p);
        // Every list after the first is refused: the ones that follow the uploads never reach the sync.
        _cloud->fault({{"path", "/kmachines"}, {"method", "GET"}, {"kind", "500"}, {"after", 1}, {"count", 1000}});
        f.start();
        QVERIFY(f.first_list()); // registers the roaster
        // An empty outbox tells that the upload was accepted, while the refused lists leave the
        // client without its confirmation.
        QVERIFY(QTest::qWaitFor([&] { return f.service->outbox().size() == 0; }, 15000));
        f.stop();
        // Only the first list was answered. Otherwise the sync would already have seen the upload,
        // and the restart would test nothing.
        QCOMPARE(f.answered(), 1);
        QVERIFY(!f.puts().empty());
        // Clears the fault before the restart, so that the next list gets through.
        _cloud->fault({{"replace", true}, {"count", 0}});
        f.restart();
        f.errors.clear(); // the refused lists
        QVERIFY(f.first_list());
        QVERIFY(f.cycle());
        const RoasterProfile now = f.stored("r1");
        const std::string id = *f.machine_id("r1");
        QVERIFY2(f.errors.isEmpty(), qPrintable(f.errors.join(u'|')));
        // The revision has to be taken over from the list, since the first run ended before it saw
        // its own upload there.
        QCOMPARE(now.data().cloud_sync_revision, f.record(id)->at("revision"));
        QVERIFY(!now.data().cloud_import_pending);
        // The record carries no address because it is not shared. An import over the local profile
        // would have emptied this one.
        QCOMPARE(now.connection().params.at("host"), Json("192.168.0.5"));
        QVERIFY(now.data().verified);
        QCOMPARE(now.data().catalog_id, p.data().catalog_id);
        // The restart must not send the roaster a second time either.
        QCOMPARE(f.puts(id).size(), std::size_t(1));
    }

    // Another computer edits the record: the new revision is imported over the local profile,
    // which keeps its own address when the record carries none, and its test with it.
    void edited_elsewhere_is_imported_data()
    {
        // Uses the same numbers as before: 0 and 2 do not share their address, 1 does.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("host");   // the address the other computer shares, if any
        QTest::addColumn<bool>("verified");
        QTest::newRow("Modbus TCP, not shared") << 0 << QString() << true;
        QTest::newRow("serial, not shared") << 2 << QString() << true;
        QTest::newRow("Modbus TCP, shared, moved elsewhere") << 1 << QStringLiteral("10.7.7.7") << false;
    }
    void edited_elsewhere_is_imported()
    {
        QFETCH(int, kind);
        QFETCH(QString, host);
        QFETCH(bool, verified);
        Fixture f(*_cloud);
        const RoasterProfile p = tested(kind == 2 ? peer_serial_profile("r1", QStringLiteral("1호기"), false)
                                                  : peer_tcp_profile("r1", QStringLiteral("1호기"), kind == 1));
        f.store->save(p);
        f.start();
        QVERIFY(f.first_list());
        QVERIFY(f.cycle());
        const std::string id = *f.machine_id("r1");
        Json changes{{"name", "1호기 (창가)"}};
        // The connection is copied from the record and only the host is replaced, so its other
        // members stay as they were uploaded.
        if (!host.isEmpty()) {
            Json connection = f.record(id)->at("connection");
            connection["host"] = host.toStdString();
            changes["connection"] = connection;
        }
        _cloud->control("machine", {{"machine_id", id}, {"changes", changes}});
        // The first cycle brings in the new revision; the second would reveal an import that is
        // sent back.
        QVERIFY(f.cycle());
        QVERIFY(f.cycle());
        const RoasterProfile now = f.stored("r1");
        QCOMPARE(now.name(), QStringLiteral("1호기 (창가)"));
        const std::string key = kind == 2 ? "port" : "host";
        // Without an address in the record the local one must survive; with one, the record wins.
        QCOMPARE(now.connection().params.at(key), host.isEmpty() ? p.connection().params.at(key) : Json(host.toStdString()));
        QCOMPARE(now.data().verified, verified);
        QCOMPARE(now.data().connection_tested_at, verified ? p.data().connection_tested_at : Json());
        QCOMPARE(now.data().cloud_sync_revision, Json(2));
        QCOMPARE(now.data().cloud_sync_hash, Json(machine_sync_hash(now)));
        QCOMPARE(f.puts(id).size(), std::size_t(1)); // the import is not sent back
        QVERIFY2(f.errors.isEmpty(), qPrintable(f.errors.join(u'|')));
    }

    void bad_records_data()
    {
        QTest::addColumn<QString>("change"); // the record's change, a JSON object; "erase" removes keys
        QTest::addColumn<QString>("message");
        // Two stages can refuse a record. One that fails this format check is left out of the
        // machine list; one that passes but cannot be imported is reported with the sync prefix
        // and stays listed.
        const QString format = QStringLiteral("클라우드 기기 항목 형식이 잘못됐습니다");
        const QString sync = QStringLiteral("기기 동기화 실패: ");
        QTest::newRow("revision 0") << R"({"revision": 0})" << format;
        QTest::newRow("boolean revision") << R"({"revision": true})" << format;
        QTest::newRow("upper-case id") << R"({"machine_id": "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"})" << format;
        QTest::newRow("short id") << R"({"machine_id": "bbbb"})" << format;
        QTest::newRow("not an object") << R"({"whole": "a machine"})" << format;
        QTest::newRow("no catalog_id") << R"({"erase": ["catalog_id"]})"
                                       << sync + "이 장비의 카탈로그 기종을 찾을 수 없습니다. 지원 기종을 먼저 확인하세요.";
        QTest::newRow("no name") << R"({"erase": ["name"]})" << sync + "'name'";
        QTest::newRow("site_overrides a list") << R"({"site_overrides": [1, 2]})" << sync + "클라우드 기기 설정 형식이 잘못됐습니다";
        QTest::newRow("s7 on a Modbus model") << R"({"transport": {"driver": "s7"}})"
                                              << sync + "카탈로그 기종과 클라우드의 통신 방식이 다릅니다. 장비 설정을 확인하세요.";
    }
    void bad_records()
    {
        QFETCH(QString, change);
        QFETCH(QString, message);
        Json bad = elsewhere(BAD_ID, QStringLiteral("3호기"), 2);
        const Json c = parse_json(change.toStdString());
        // Two keys are instructions and not members: "erase" names the members to remove, and
        // "whole" replaces the entire record, here with a text instead of an object. Any other key
        // overwrites the member of that name.
        for (auto it = c.begin(); it != c.end(); ++it) {
            if (it.key() == "erase")
                for (const Json& k : it.value()) bad.erase(k.get<std::string>());
            else if (it.key() == "whole")
                bad = it.value();
            else
                bad[it.key()] = it.value();
        }
        Fixture f(*_cloud);
        // The good record goes in beside the bad one, so the test also shows that one bad entry
        // does not stop the rest of the list.
        _cloud->seed({{"machines", {elsewhere(OTHER_ID, QStringLiteral("2호기"), 4)}}, {"machine_extras", {bad}}});
        f.start();
        QVERIFY(f.first_list());
        QVERIFY(f.cycle());
        QVERIFY2(f.errors.contains(message), qPrintable(f.errors.join(u'|')));
        // The good record is still imported, the bad one never becomes a roaster nor goes back up.
        QVERIFY(f.store->get(std::string("cloud-") + OTHER_ID));
        for (const RoasterProfile& p : f.store->list().profiles)
            QVERIFY2(p.name() != QStringLiteral("3호기"), p.id().c_str());
        // By the whole path: the local roaster's own upload carries a random id that can hold "bbbb".
        const Json bad_id = bad.is_object() ? bad.value("machine_id", Json(BAD_ID)) : Json(BAD_ID);
        // Asks for uploads under the id the record claims, which some rows have changed, and falls
        // back to the original id for the record that is not an object.
        QVERIFY(f.puts(bad_id.get<std::string>()).empty());
        const bool listed = std::any_of(f.service->machines().begin(), f.service->machines().end(),
                                        [](const Json& m) { return m.value("name", std::string()) == "3호기"; });
        // The row with the s7 driver is expected in the list, because it fails only at the import.
        // The one with revision 0 is not, nor the one without a name, as the search goes by name.
        QCOMPARE(listed, !message.startsWith(QStringLiteral("클라우드 기기 항목")) && bad.is_object() && bad.contains("name"));
    }
};
KT_TEST_CLASS(MachinePeerSyncTest)
KT_TEST_LABELS(MachinePeerSyncTest, peer)

namespace {
// The text is a Python dict literal, not JSON. The two temperature rows end in different values,
// 152.0 and 142.0, so later checks can tell which row was read and whether the text was kept.
const char* LOG_TEXT = "{'version': '1', 'roastisodate': '2026-12-01', 'timex': [0.0, 1.0, 2.0], 'temp1': [150.0, 151.0, 152.0], "
                       "'temp2': [140.0, 141.0, 142.0], 'timeindex': [0, -1, -1, -1, -1, -1, -1, 0]}";

// Hex lets a test hand the peer any bytes, including ones that are not valid UTF-8 and could not
// travel in a JSON string.
QString hex_of(const std::string& bytes) { return QString::fromLatin1(QByteArray::fromStdString(bytes).toHex()); }
} // namespace

// Covers the downloads that have a cache behind them. Each row sets up cache, login and server
// answer, and then checks the reply, the number of requests and what the cache holds afterwards.
class CloudDownloadPeerTest : public QObject {
    Q_OBJECT
    std::unique_ptr<FakeCloud> _cloud;

    // Counts requests, not successes, so a refused or unreadable download counts too. The rfind
    // call with position 0 tests whether the path starts with the prefix.
    int downloaded()
    {
        int n = 0;
        for (const Json& e : _cloud->journal())
            if (e["method"] == "GET" && e["path"].get<std::string>().rfind("/kroast/", 0) == 0) ++n;
        return n;
    }

private Q_SLOTS:
    void initTestCase()
    {
        install_startup_hooks();
        QString skip;
        _cloud = kt::test::start_fake_cloud(skip);
        if (!_cloud) QSKIP(qPrintable(skip));
    }
    void init() { seed_user(*_cloud); }

    void coffee_list_data()
    {
        QTest::addColumn<bool>("logged_in");
        QTest::addColumn<bool>("cached");
        QTest::addColumn<QString>("server"); // "listed", "none" (404) or a fault kind
        QTest::addColumn<QString>("label");  // of the answered list; "-" for no list
        QTest::addColumn<bool>("from_cache");
        QTest::addColumn<QString>("message");
        QTest::newRow("logged out, no cache") << false << false << "listed" << "-" << false
                                              << QStringLiteral("클라우드 로그인 후 생두 목록을 받을 수 있습니다.");
        QTest::newRow("logged out, cached") << false << true << "listed" << "저장된 라벨" << true << QString();
        // A 503 is taken as a passing trouble, so the stored list is answered and marked as coming
        // from the cache.
        QTest::newRow("transient error, cached") << true << true << "503" << "저장된 라벨" << true << QStringLiteral("오프라인 · 저장된 기준");
        QTest::newRow("transient error, no cache") << true << false << "503" << "-" << false << QStringLiteral("fault 503");
        // A 422 is a definite refusal: the cached list must not hide it, although it stays in the
        // cache.
        QTest::newRow("refused, cached") << true << true << "422" << "-" << false << QStringLiteral("fault 422");
        // A 404 means that this coffee has no roasts. It is a valid answer with an empty list, not
        // an error, and it replaces the cached list.
        QTest::newRow("no roasts (404)") << true << true << "none" << "" << false << QString();
        QTest::newRow("listed") << true << false << "listed" << "에티오피아" << false << QString();
    }
    void coffee_list()
    {
        QFETCH(bool, logged_in);
        QFETCH(bool, cached);
        QFETCH(QString, server);
        QFETCH(QString, label);
        QFETCH(bool, from_cache);
        QFETCH(QString, message);
        Fixture f(*_cloud);
        {
            // The cache is filled in a scope of its own, before the service starts on the same
            // folder. The account is bound first, so the entry is written for the account the
            // service will use.
            CloudProfileCache cache(f.root / "cloud_profiles");
            cache.bind_account(QString::fromUtf8(PEER_ACCOUNT));
            if (cached) cache.write_list(CoffeeProfiles{QStringLiteral("C1"), QStringLiteral("저장된 라벨"), std::nullopt, {}});
        }
        if (server != QLatin1String("none"))
            _cloud->seed({{"profiles",
                           {{"C1", {{"coffee", {{"hr_id", "C1"}, {"label", "에티오피아"}, {"reference_roast_id", "roast9"}}},
                                    {"profiles", {{{"roast_id", "roast9"}, {"label", "기준"}, {"uploaded_at", "2026-12-01"}}}}}}}}});
        // Any other word in the server column is the kind of fault itself. The count of 5 leaves
        // room for repeated attempts, so a retry does not reach the seeded list.
        if (server != QLatin1String("none") && server != QLatin1String("listed"))
            _cloud->fault({{"path", "/kprofiles"}, {"kind", server.toStdString()}, {"count", 5}});
        f.start(logged_in);
        QSignalSpy ready(f.service.get(), &CloudService::coffeeProfilesReady);
        // The number 7 is the caller's mark. It comes back unchanged with the answer, so a late
        // reply can be matched to its request.
        f.service->request_coffee_profiles(QStringLiteral("C1"), 7);
        QVERIFY(ready.wait(15000));
        const auto args = ready.takeFirst();
        QCOMPARE(args.at(0).toString(), QStringLiteral("C1"));
        QCOMPARE(args.at(1).toLongLong(), qint64(7));
        const auto list = args.at(2).value<kt::CoffeeProfilesPtr>();
        // A null list shows as "-", which keeps it apart from the empty label of a valid but empty
        // list.
        QCOMPARE(list ? list->coffee_label : QStringLiteral("-"), label);
        if (list) QCOMPARE(list->coffee_code, QStringLiteral("C1"));
        if (list && !from_cache && server == QLatin1String("listed")) {
            QCOMPARE(list->profiles.size(), std::size_t(1));
            QCOMPARE(list->profiles[0].roast_id, QStringLiteral("roast9"));
            QCOMPARE(list->reference_roast_id, std::optional<QString>(QStringLiteral("roast9")));
        }
        if (list && server == QLatin1String("none") && logged_in) {
            QVERIFY(list->profiles.empty());
            QVERIFY(!list->reference_roast_id);
        }
        QCOMPARE(args.at(3).toBool(), from_cache);
        QCOMPARE(args.at(4).toString(), message);
        if (server == QLatin1String("503") && cached) QCOMPARE(f.service->status(), QStringLiteral("error"));
        // Logged out, the service has to answer without sending a request for the list at all.
        if (!logged_in) {
            for (const Json& e : _cloud->journal()) QVERIFY(e["path"] != "/kprofiles");
        }
        // A fresh answer replaced the cache; a failed one left it alone.
        f.stop();
        CloudProfileCache cache(f.root / "cloud_profiles");
        cache.bind_account(QString::fromUtf8(PEER_ACCOUNT));
        const auto now = cache.read_list(QStringLiteral("C1"));
        // Both a list and a 404 count as a fresh answer, and both need a login.
        const bool fresh = logged_in && (server == QLatin1String("listed") || server == QLatin1String("none"));
        if (fresh) QCOMPARE(now ? now->coffee_label : QStringLiteral("-"), label);
        else QCOMPARE(bool(now), cached);
    }

    void roast_log_data()
    {
        QTest::addColumn<QString>("cache");  // "", "current", "other-time", "broken"
        QTest::addColumn<bool>("logged_in");
        // "log", "bom", "broken", "404", "down" (the inventory fails first: status "error") or a curve form of the peer
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<bool>("from_cache");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("downloads");
        const QString unreadable = QStringLiteral("기준 파일을 읽을 수 없습니다 · ");
        // The server copy is broken on purpose: if the service asked for it the test would fail,
        // so the answer can only stem from the cache.
        QTest::newRow("current in the cache") << "current" << true << "broken" << true << false << "" << 0;
        // The upload time is part of the cache check. A copy stored for 2026-11-01 does not
        // satisfy a request for 2026-12-01 and is downloaded again.
        QTest::newRow("cache of another upload time") << "other-time" << true << "log" << true << false << "" << 1;
        QTest::newRow("unparsable cache") << "broken" << true << "log" << true << false << "" << 1;
        QTest::newRow("offline, cached") << "current" << false << "log" << true << true << "오프라인 · 저장된 기준" << 0;
        // Once the service is in its error state it does not try the download but answers from the
        // cache and says so.
        QTest::newRow("server in error, cached") << "current" << true << "down" << true << true << "오프라인 · 저장된 기준" << 0;
        // The text ends in a separator because the parser's own detail follows it; the check below
        // then compares only the beginning.
        QTest::newRow("offline, unparsable cache") << "broken" << false << "log" << false << false
                                                   << "저장된 기준 파일을 읽을 수 없습니다 · " << 0;
        QTest::newRow("offline, nothing cached") << "" << false << "log" << false << false << "클라우드에 로그인해야 합니다." << 0;
        QTest::newRow("byte-order mark") << "" << true << "bom" << true << false << "" << 1;
        QTest::newRow("download unparsable") << "" << true << "broken" << false << false << unreadable << 1;
        // The limit applies to the unpacked size. The peer sends 67108864 + 4096 bytes, which is 4
        // KB more than 64 MB.
        QTest::newRow("too large") << "" << true << "bomb" << false << false
                                   << unreadable + QStringLiteral("프로파일 파일이 풀린 뒤 64 MB를 넘습니다") << 1;
        QTest::newRow("truncated") << "" << true << "truncated" << false << false
                                   << unreadable + QStringLiteral("프로파일 gzip 파일이 끝나기 전에 끊겼습니다") << 1;
        QTest::newRow("corrupt") << "" << true << "corrupt" << false << false
                                 << unreadable + QStringLiteral("프로파일 gzip 파일이 손상됐습니다") << 1;
        QTest::newRow("not UTF-8") << "" << true << "latin1" << false << false
                                   << unreadable + QStringLiteral("프로파일 파일이 UTF-8 텍스트가 아닙니다") << 1;
        // The request is made and refused, so it still counts as one download.
        QTest::newRow("not on the server") << "" << true << "404" << false << false << "없음" << 1;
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
        Fixture f(*_cloud);
        {
            CloudProfileCache c(f.root / "cloud_profiles");
            c.bind_account(QString::fromUtf8(PEER_ACCOUNT));
            // The broken entry has the right upload time, so it is found in the cache and fails
            // only when it is parsed.
            if (!cache.isEmpty())
                c.write_profile(QStringLiteral("roast1"), cache == "other-time" ? QStringLiteral("2026-11-01") : QStringLiteral("2026-12-01"),
                                cache == "broken" ? QStringLiteral("{'timex': [") : QString::fromUtf8(LOG_TEXT));
        }
        // Readable text goes in as a plain seed. A lone 0xE9 byte is not valid UTF-8 and is passed
        // as hex. In the last branch the server column itself names the form in which the peer
        // sends the good log.
        if (server == "log") _cloud->seed({{"curves", {{"roast1", LOG_TEXT}}}});
        else if (server == "bom") _cloud->seed({{"curves", {{"roast1", std::string("\xEF\xBB\xBF") + LOG_TEXT}}}});
        else if (server == "broken") _cloud->seed({{"curves", {{"roast1", "{'timex': [1.0,"}}}});
        else if (server == "latin1") _cloud->control("curve", {{"roast_id", "roast1"}, {"hex", hex_of("{'title': '\xE9'}").toStdString()}});
        else if (server == "bomb") _cloud->control("curve", {{"roast_id", "roast1"}, {"form", "bomb"}, {"size", 67108864 + 4096}});
        else if (server == "down") _cloud->fault({{"path", "/kcoffees"}, {"kind", "500"}, {"count", 3}});
        else if (server != "404")
            _cloud->control("curve", {{"roast_id", "roast1"}, {"form", server.toStdString()}, {"hex", hex_of(LOG_TEXT).toStdString()}});
        f.start(logged_in);
        // Waits until the service has noticed the fault. A request made earlier would still find
        // it online and go to the server.
        if (server == "down") QVERIFY(QTest::qWaitFor([&] { return f.service->status() == QStringLiteral("error"); }, 15000));
        QSignalSpy ready(f.service.get(), &CloudService::cloudProfileReady);
        f.service->request_cloud_profile(QStringLiteral("roast1"), QStringLiteral("2026-12-01"), 3);
        QVERIFY(ready.wait(30000));
        const auto args = ready.takeFirst();
        // Here the caller's mark is the first argument, while the coffee list signal carries it
        // second.
        QCOMPARE(args.at(0).toLongLong(), qint64(3));
        QCOMPARE(args.at(1).toString(), QStringLiteral("roast1"));
        const auto log = args.at(2).value<kt::RoastLogPtr>();
        QCOMPARE(bool(log), answered);
        QCOMPARE(args.at(3).toBool(), from_cache);
        const QString got = args.at(4).toString();
        if (message.isEmpty()) {
            QVERIFY2(got.isEmpty(), qPrintable(got));
        } else if (message.endsWith(QStringLiteral(" · "))) {
            // The length check makes sure that a reason really follows the separator.
            QVERIFY2(got.startsWith(message) && got.size() > message.size(), qPrintable(got));
        } else {
            QCOMPARE(got, message);
        }
        if (log) {
            QCOMPARE(log->timex.size(), std::size_t(3));
            QCOMPARE(log->bt.at(2), 142.0); // temp2 is the bean probe
        }
        QCOMPARE(downloaded(), downloads);
        f.stop();
        CloudProfileCache c(f.root / "cloud_profiles");
        c.bind_account(QString::fromUtf8(PEER_ACCOUNT));
        // Read from a newly opened cache after the service has stopped, with the upload time that
        // was asked for.
        const auto kept = c.read_profile(QStringLiteral("roast1"), QStringLiteral("2026-12-01"));
        // A good download replaced the cached copy; a cached text that failed to parse is gone.
        if (answered && downloads == 1) QVERIFY(kept && kept->contains(QStringLiteral("152.0")));
        if (cache == "broken" && !answered) QVERIFY(!c.read_profile(QStringLiteral("roast1"), QString()));
        // A download that cannot be read must not be stored, or the next request would find a
        // broken copy.
        if (!answered && downloads == 1) QVERIFY(!kept);
    }
};
KT_TEST_CLASS(CloudDownloadPeerTest)
KT_TEST_LABELS(CloudDownloadPeerTest, peer)

#include "tst_machine_cloud_peer.moc"
