// Device link: queued re-emission on the main thread, order of reports, stale answers dropped,
// permission questions for a roaster profile.

#include "device_fixtures.h"
#include "devices/device_link.h"
#include "support/test_main.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QtTest/QTest>

using namespace kt;
using namespace kt::test;

namespace {

// Members are destroyed in reverse order, so the link goes first, then the driver, then the script
// and the waiter. Keep the link declared last, because it works with all the others.
struct LinkRig {
    std::shared_ptr<VirtualWaiter> waiter = std::make_shared<VirtualWaiter>(0.0);
    std::shared_ptr<FakeScript> script = std::make_shared<FakeScript>();
    ConnectionConfig conn;
    std::shared_ptr<const RoasterProfile> profile;
    std::shared_ptr<FakeDriver> driver;
    std::unique_ptr<DeviceLink> link;

    explicit LinkRig(const std::string& name = "modbus", bool tested = true)
    {
        // The script gets only a raw pointer; the rig's shared pointer keeps the waiter alive for
        // as long as the script is in use here.
        script->waiter = waiter.get();
        conn = make_connection(name, {Control::HEAT, Control::AIR},
                               name == "ceroffee" ? Json{{"host", "127.0.0.1"}} : Json::object());
        profile = make_profile(conn, tested);
        driver = std::make_shared<FakeDriver>(conn, script, waiter->clock());
        // The driver took its clock from this same waiter, so link and driver agree on the time
        // and no test depends on real seconds.
        link = std::make_unique<DeviceLink>(driver, 1.0, nullptr, 1.0, profile, waiter);
    }
    ~LinkRig()
    {
        // A test may end while a scripted call still hangs. Opening the latch first lets stop()
        // finish instead of waiting for that call.
        script->release();
        if (link) (void)link->stop(5.0);
    }
    bool run(double t)
    {
        // Reports reach the receivers through the main thread's event queue, so moving virtual
        // time is not enough: without processEvents() the spies would stay empty. Events are
        // delivered even when run_until() reports failure, and its result is returned for the
        // caller to verify.
        const bool ok = waiter->run_until(t);
        QCoreApplication::processEvents();
        return ok;
    }
};

} // namespace

class DeviceLinkTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void reportsArriveInOrderOnMainThread()
    {
        LinkRig rig;
        QStringList order;
        auto main = QThread::currentThread();
        // The flag is combined with "and", so one report on a wrong thread keeps it false to the
        // end.
        bool all_on_main = true;
        auto note = [&](const QString& what) {
            all_on_main = all_on_main && QThread::currentThread() == main;
            order << what;
        };
        // A failing QCOMPARE in here returns from the lambda only. The state is then not noted, so
        // the order check below fails as well.
        QObject::connect(rig.link.get(), &DeviceLink::stateChanged, [&](const QString& s, const QString&) {
            // The link's own record is already updated for every other receiver.
            QCOMPARE(QString::fromLatin1(to_string(rig.link->state()).data()), s);
            note(s);
        });
        QObject::connect(rig.link.get(), &DeviceLink::permissionsChanged, [&] { note("perm"); });
        QObject::connect(rig.link.get(), &DeviceLink::deviceStatus, [&](const StatusPtr&) { note("status"); });
        QObject::connect(rig.link.get(), &DeviceLink::sampleReceived, [&](const Sample& s) {
            QCOMPARE(*s.bt(), 100.0);
            note("sample");
        });
        rig.link->start();
        // Stopping at 1.5 leaves room for two polls one second apart, which gives the two status
        // and sample pairs in the expected list. Within a pair, the status comes first.
        QVERIFY(rig.run(1.5));
        QCOMPARE(order, (QStringList{"connecting", "perm", "connected", "perm", "status", "sample", "status", "sample"}));
        QVERIFY(all_on_main);
        QCOMPARE(rig.link->state(), PollerState::CONNECTED);
    }

    // Three failed reads give three health reports but a single state change, because the link
    // stays connected until the failures are no longer tolerated.
    void errorRevokesAndReports()
    {
        LinkRig rig;
        rig.link->start();
        QVERIFY(rig.run(0.5));
        rig.link->allow_controls({Control::HEAT});
        QVERIFY(rig.link->can_write_for(*rig.profile, Control::HEAT));
        // The spy and the order list are attached after the connection is up, so the reports of
        // connecting and granting are not counted.
        QSignalSpy states(rig.link.get(), &DeviceLink::stateChanged);
        QStringList order;
        QObject::connect(rig.link.get(), &DeviceLink::stateChanged, [&](const QString& s, const QString&) { order << s; });
        QObject::connect(rig.link.get(), &DeviceLink::permissionsChanged, [&] { order << "perm"; });
        QSignalSpy health(rig.link.get(), &DeviceLink::healthChanged);
        {
            // Polling runs off the main thread and uses the same script, so its fields are changed
            // under the script's mutex.
            std::lock_guard<std::mutex> l(rig.script->mutex);
            rig.script->reads = {QStringLiteral("응답 없음"), QStringLiteral("응답 없음"), QStringLiteral("응답 없음")};
        }
        QVERIFY(rig.run(3.5));
        QCOMPARE(health.count(), 3);
        QCOMPARE(states.count(), 1);
        QCOMPARE(states.at(0).at(0).toString(), QStringLiteral("error"));
        QCOMPARE(states.at(0).at(1).toString(), QStringLiteral("응답 없음"));
        // The error state is reported before the loss of permissions.
        QCOMPARE(order, (QStringList{"error", "perm"}));
        QCOMPARE(rig.link->message(), QStringLiteral("응답 없음"));
        // Every control is asked, not just the HEAT granted above, so a partly kept grant would
        // show.
        for (Control c : ALL_CONTROLS) QVERIFY(!rig.link->can_write_for(*rig.profile, c));
    }

    // Argument 2 of writeResult is the optional error text: set for the refused call, empty for
    // the one that went out. A refusal produces no controlDelivery.
    void writesReportedThroughSignals()
    {
        LinkRig rig;
        rig.link->start();
        QVERIFY(rig.run(0.5));
        QSignalSpy writes(rig.link.get(), &DeviceLink::writeResult);
        QSignalSpy deliveries(rig.link.get(), &DeviceLink::controlDelivery);
        QVERIFY(!rig.link->set_control(Control::HEAT, 40));   // not granted: writeResult only
        rig.link->allow_controls({Control::HEAT});
        QVERIFY(rig.link->set_control(Control::HEAT, 40));
        QVERIFY(rig.run(0.8));
        QCOMPARE(writes.count(), 2);
        QVERIFY(writes.at(0).at(2).value<OptionalText>().has_value());
        QCOMPARE(writes.at(1).at(1).toDouble(), 40.0);
        QVERIFY(!writes.at(1).at(2).value<OptionalText>().has_value());
        QCOMPARE(deliveries.count(), 1);
        // The refused call is not counted here, so it never became a sent write.
        QCOMPARE(rig.link->poller().writes_sent(), 1);
    }

    void staleProgramAnswersDropped()
    {
        LinkRig rig("ceroffee");
        // A tolerance of one makes the first failed read end the connection. The delay of 2.0 then
        // puts the reconnect at 3.0.
        rig.link->poller().set_retry_policy(1, 2.0, 10.0);
        QSignalSpy answers(rig.link.get(), &DeviceLink::profilesRead);
        rig.link->start();
        QVERIFY(rig.run(0.5));
        {
            std::lock_guard<std::mutex> l(rig.script->mutex);
            rig.script->hang_read = true;
            rig.script->reads = {QStringLiteral("끊김")};
        }
        // The read due at 1.0 is going to hang, so the clock is moved directly, and wait_hanging()
        // confirms that the read is inside the script before the question is asked.
        rig.waiter->set_time(1.0);
        QVERIFY(rig.script->wait_hanging());
        rig.link->read_programs(QStringLiteral("old"));   // asked on the connection about to fail
        {
            std::lock_guard<std::mutex> l(rig.script->mutex);
            // Clear the flag before opening the latch; otherwise the reads after the reconnect
            // could hang again.
            rig.script->hang_read = false;
        }
        rig.script->release();
        QVERIFY(rig.run(3.5));   // failure at 1.0, reconnect at 3.0
        // The question belonged to the connection that failed, so it gets no answer on the new
        // one, not even an error.
        QCOMPARE(answers.count(), 0);
        rig.link->read_programs(QStringLiteral("new"));
        QVERIFY(rig.run(3.6));
        QCOMPARE(answers.count(), 1);
        QCOMPARE(answers.at(0).at(0).toString(), QStringLiteral("new"));
        // The answer names the session it came from, which must be the driver's present one.
        QCOMPARE(answers.at(0).at(1).toString().toStdString(), rig.driver->session_id());
    }

    // A grant holds for the bound profile only. A different id, an untested copy, another control
    // or an action that was not granted each get a no.
    void permissionQuestionsForProfiles()
    {
        LinkRig rig;
        rig.link->start();
        QVERIFY(rig.run(0.5));
        QSignalSpy perms(rig.link.get(), &DeviceLink::permissionsChanged);
        rig.link->allow_controls({Control::HEAT});
        QCOMPARE(perms.count(), 1);
        QVERIFY(rig.link->can_write_for(*rig.profile, Control::HEAT));
        QVERIFY(!rig.link->can_write_for(*rig.profile, Control::AIR));
        QVERIFY(!rig.link->can_write_for(*make_profile(rig.conn, true, "other-roaster"), Control::HEAT));
        QVERIFY(!rig.link->can_write_for(*make_profile(rig.conn, false), Control::HEAT));
        QVERIFY(!rig.link->can_action_for(*rig.profile, DeviceAction::START));
        // A second profile does not replace the bound one.
        rig.link->ensure_profile(make_profile(rig.conn, true, "other-roaster"));
        // The first profile stays bound, so the grant given under it keeps its meaning.
        QCOMPARE(rig.link->profile()->id(), std::string("test-roaster"));
        rig.link->revoke_controls();
        QCOMPARE(perms.count(), 2);
        QVERIFY(!rig.link->can_write_for(*rig.profile, Control::HEAT));
    }

    // The refusal is thrown straight to the caller, and because nothing was granted, no permission
    // change is reported.
    void untestedProfileRefusesGrants()
    {
        LinkRig rig("modbus", false);
        rig.link->start();
        QVERIFY(rig.run(0.5));
        QSignalSpy perms(rig.link.get(), &DeviceLink::permissionsChanged);
        try {
            rig.link->allow_controls({Control::HEAT});
            QFAIL("granted");
        } catch (const DeviceError& e) {
            QCOMPARE(e.message(), QStringLiteral("연결 시험 전에는 원격 제어를 허용할 수 없습니다 · 장치 설정에서 연결 시험"));
        }
        QCOMPARE(perms.count(), 0);
    }

    // Expected values are read from the profile's traits instead of being written out, so the test
    // follows a changed default and checks only that it reaches the poller.
    void traitsConfigureThePoller()
    {
        LinkRig rig;
        const DeviceTraits& t = rig.profile->traits();
        QCOMPARE(rig.link->poller().failure_tolerance(), int(t.integer("comms.failure_tolerance")));
        QCOMPARE(rig.link->poller().reconnect_delay(), t.real("comms.reconnect_backoff_s"));
        QCOMPARE(rig.link->poller().max_reconnect_delay(), t.real("comms.max_backoff_s"));
    }
};
KT_TEST_CLASS(DeviceLinkTest)

#include "tst_device_link.moc"
