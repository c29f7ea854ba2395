/*
 * Qt Test cases that drive the cloud registration panel and the import dialog through their own
 * widgets, comparing hidden and enabled flags, signals and translated texts. The status case and
 * the import cases fill the fixture's cloud or store where needed, call start(), first_list() and
 * cycle() in that order, and only then build the widget. The cases for the re-registration
 * question and for apply() need no service and give the panel a null pointer. Rows come from the
 * matching _data methods, and shot() can save the states as pictures on the way.
 */
#include "cloud/machine_service_fixture.h"
#include "cloud/machine_status.h"
#include "cloud/machines.h"
#include "core/i18n.h"
#include "core/text_util.h"
#include "catalog/startup_hooks.h"
#include "support/test_main.h"
#include "ui/cloud/cloud_machines.h"
#include "ui/kit/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

using namespace kt;
using Fixture = kt::test::MachineServiceFixture;
using kt::test::ACCOUNT;
using kt::test::tcp_profile;

namespace {

// Builds a cloud record from a normal profile body and then overwrites the catalog id, so a record
// with an unknown model differs from a good one in that field alone. Each record starts at
// revision 1.
Json record(const char* id, const QString& name, const char* catalog = "generic-modbus-tcp", bool retired = false)
{
    Json r = machine_body(tcp_profile("x", name, false));
    r["catalog_id"] = catalog;
    r["machine_id"] = id;
    r["revision"] = 1;
    r["retired"] = retired;
    return r;
}

// A profile is changed by copying its data, editing the copy and creating a new profile from it;
// the one passed in stays as it was.
RoasterProfile with_machine_id(const RoasterProfile& p, const char* id)
{
    ProfileData d = p.data();
    d.cloud_machine_id = id;
    d.cloud_account = ACCOUNT;
    return RoasterProfile::create(std::move(d));
}

// Optional screenshots: KT_SHOTS=<folder> saves each state in the three palettes.
void shot(QWidget* w, const QString& name)
{
    // Without the variable this returns before any widget is shown or any theme is touched. The
    // folder must exist already, since nothing here creates it. A file is named after the state
    // and the palette, as in panel-3-<palette>.png.
    const QString folder = qEnvironmentVariable("KT_SHOTS");
    if (folder.isEmpty()) return;
    for (const auto& palette : theme::palettes()) {
        // The theme is set on the whole application and is not put back, so the last palette in
        // the list stays active for the checks that follow.
        theme::apply(palette.name(), qobject_cast<QApplication*>(QCoreApplication::instance()));
        w->show();
        // Lets the pending show, layout and paint events run before the widget is grabbed.
        QCoreApplication::processEvents();
        w->grab().save(folder + QLatin1Char('/') + name + QLatin1Char('-') + palette.name() + QStringLiteral(".png"));
    }
}

} // namespace

class MachineRegistrationTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        install_startup_hooks();
        set_language(QStringLiteral("ko"));
    }
    // Runs after each test row, even a failed one. statuses() switches to English halfway, and
    // without this reset the next row would compare Korean texts against English labels.
    void cleanup() { set_language(QStringLiteral("ko")); }

    // Goes through the reasons for the panel to stay hidden: no service at all, a service started
    // with false, a cloud without machine support, and a panel that is not editable.
    void hidden_without_registry()
    {
        MachineRegistration none(nullptr);
        QVERIFY(none.isHidden());
        QCOMPARE(none.status_text(), QString::fromUtf8(MACHINE_NOT_REGISTERED));

        Fixture logged_out;
        logged_out.start(false);
        MachineRegistration a(logged_out.service.get());
        QVERIFY(a.isHidden());

        Fixture no_service;
        no_service.cloud->set_machine_service(false);
        no_service.start();
        MachineRegistration b(no_service.service.get());
        QVERIFY(no_service.first_list());
        // The value is optional, so an explicit false differs from an answer that has not arrived;
        // first_list() therefore has to succeed before this is compared.
        QCOMPARE(no_service.service->machines_supported(), std::optional<bool>(false));
        QVERIFY(b.isHidden());

        // Back by itself once the service announces the machine list.
        Fixture f;
        f.start();
        // Built before the list arrives and checked after it without a call to refresh(), which
        // proves that the panel follows the service on its own.
        MachineRegistration c(f.service.get());
        QVERIFY(f.first_list());
        QVERIFY(!c.isHidden());
        // Setting the field alone is not what the test relies on; refresh() is called so that the
        // panel takes the new value into account.
        c.editable = false;
        c.refresh();
        QVERIFY(c.isHidden());
    }

    // The flow number selects the setup steps in statuses(). The status column holds the
    // untranslated constant, while the english column holds the label text expected after the
    // language switch.
    void statuses_data()
    {
        QTest::addColumn<int>("flow");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("english");
        QTest::addColumn<bool>("recreate");
        QTest::addColumn<bool>("conflict");
        QTest::newRow("no machine id") << 0 << QString::fromUtf8(MACHINE_NOT_REGISTERED) << "Not registered yet" << false << false;
        QTest::newRow("id the service does not know") << 1 << QString::fromUtf8(MACHINE_WAITING) << "Waiting" << false << false;
        QTest::newRow("registered") << 2 << QString::fromUtf8(MACHINE_REGISTERED) << "Registered" << false << false;
        QTest::newRow("retired") << 3 << QString::fromUtf8(MACHINE_RETIRED) << "Retired in the cloud" << true << false;
        QTest::newRow("name taken") << 4 << QString::fromUtf8(MACHINE_NAME_CONFLICT) << "Name conflict" << false << true;
        QTest::newRow("deleted on the server") << 5 << QString::fromUtf8(MACHINE_DELETED_ON_SERVER)
                                               << "Deleted on the server · confirm to register it again." << true << false;
    }
    void statuses()
    {
        QFETCH(int, flow);
        QFETCH(QString, status);
        QFETCH(QString, english);
        QFETCH(bool, recreate);
        QFETCH(bool, conflict);
        const char* id = "0123456789abcdef0123456789abcdef";
        Fixture f;
        RoasterProfile p = tcp_profile("r1", QStringLiteral("1호기"), false);
        // Every flow except 0 carries a machine id. In flow 1 no record is put into the cloud for
        // it, which gives the waiting status.
        if (flow >= 1) p = with_machine_id(p, id);
        if (flow == 2 || flow == 3 || flow == 5) {
            Json r = machine_body(p);
            r["machine_id"] = id;
            r["revision"] = 1;
            r["retired"] = flow == 3;
            f.cloud->put_record(r);
            // Makes the local profile look already synced: its revision equals the record's 1, and
            // the hash is taken from the same p that the record body was built from. Flow 3
            // differs from flow 2 only in the record's retired flag.
            ProfileData d = p.data();
            d.cloud_sync_revision = 1;
            d.cloud_sync_hash = machine_sync_hash(p);
            p = RoasterProfile::create(std::move(d));
        }
        if (flow <= 1) {
            ProfileData d = p.data();
            d.cloud_registered = false; // kept out of the sync: nothing is queued for it
            p = RoasterProfile::create(std::move(d));
        }
        f.store->save(p);
        f.start();
        QVERIFY(f.first_list());
        QVERIFY(f.cycle());
        if (flow == 4) {
            // The refusal has to be in place before register_machine(), because the cycle after it
            // is where the 409 comes back and becomes the name conflict.
            f.cloud->refuse_puts(409, "name_taken");
            f.service->register_machine(p, *f.store);
            QVERIFY(f.cycle());
        }
        if (flow == 5) {
            // The record is erased only after the first cycle has seen it, so the profile counts
            // as deleted on the server rather than as never known.
            f.cloud->erase_record(id);
            p = RoasterProfile::create([&] {
                // Starts from the stored copy instead of p, so anything the first cycle saved is
                // kept. The changed notes make the profile differ from its synced state before it
                // is registered again.
                ProfileData d = f.store->get("r1")->data();
                d.notes = QStringLiteral("수정");
                return d;
            }());
            f.store->save(p);
            f.service->register_machine(p, *f.store);
            QVERIFY(f.cycle());
        }
        // Hosted as the setup screens do: the name-conflict label beside the name field.
        QWidget host;
        auto* column = new QVBoxLayout(&host);
        auto* name_row = new QHBoxLayout;
        name_row->addWidget(new QLabel(QStringLiteral("이름")));
        name_row->addWidget(new QLineEdit(QStringLiteral("1호기")));
        column->addLayout(name_row);
        auto* panel_ptr = new MachineRegistration(f.service.get());
        MachineRegistration& panel = *panel_ptr;
        // The label is a member of the panel but is laid out outside it; the layout makes host its
        // parent, and the panel goes on showing and hiding it through its pointer.
        name_row->addWidget(panel.name_conflict);
        column->addWidget(panel_ptr);
        panel.load(*f.store->get("r1"));
        // Flows 0 and 1 were saved with cloud_registered false, so the box is ticked by hand to
        // reach the statuses expected for a machine that is to be registered.
        if (flow <= 1) panel.register_->setChecked(true);
        QVERIFY(!panel.isHidden());
        QCOMPARE(panel.status_text(), status);
        QCOMPARE(panel.status->text(), status);
        // isHidden() reads the widget's own flag, so these checks work although host itself may
        // never be shown; isVisible() would be false for every child then.
        QCOMPARE(!panel.recreate->isHidden(), recreate);
        QCOMPARE(!panel.name_conflict->isHidden(), conflict);
        host.resize(560, host.sizeHint().height());
        shot(&host, QStringLiteral("panel-") + QString::number(flow));
        // Compared untranslated, shown translated.
        set_language(QStringLiteral("en"));
        panel.refresh();
        QCOMPARE(panel.status_text(), status);
        QCOMPARE(panel.status->text(), english);
        QCOMPARE(!panel.recreate->isHidden(), recreate);
        QCOMPARE(!panel.name_conflict->isHidden(), conflict);
        // For the retired and deleted states, clearing the register box has to disable both the
        // re-register button and the sharing box.
        if (recreate) {
            panel.register_->setChecked(false);
            QVERIFY(!panel.recreate->isEnabled());
            QVERIFY(!panel.share->isEnabled());
        }
    }

    void recreate_asks_data()
    {
        QTest::addColumn<bool>("yes");
        QTest::newRow("yes") << true;
        QTest::newRow("no") << false;
    }
    void recreate_asks()
    {
        QFETCH(bool, yes);
        MachineRegistration panel(nullptr);
        QSignalSpy spy(&panel, &MachineRegistration::recreateRequested);
        QString asked;
        // The question is passed in as a callback, so the test can record title and text and give
        // the answer without opening a message box. Only a yes may emit the signal, hence a count
        // of 1 or 0.
        panel.confirm_recreate([&](const QString& title, const QString& text) {
            asked = title + QLatin1Char('|') + text;
            return yes;
        });
        QCOMPARE(asked, QStringLiteral("클라우드 장비 다시 등록|클라우드에서 삭제되었거나 사용 중지된 장비입니다. 새로 등록할까요?"));
        QCOMPARE(spy.count(), yes ? 1 : 0);
    }

    void apply_data()
    {
        QTest::addColumn<bool>("registered");
        QTest::addColumn<bool>("shared");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("result"); // the name written, or the error
        QTest::newRow("registered, trimmed") << true << true << "  1호기 " << "1호기";
        // One character above the limit of 60, so apply() is expected to throw and the result
        // column holds the message.
        QTest::newRow("registered, too long") << true << false << QString(61, QChar(u'가')) << "장비 이름은 1–60자로 입력하세요";
        // With registration off the name is neither trimmed nor checked, and the spaces survive.
        QTest::newRow("not registered, unchanged") << false << true << "  1호기 " << "  1호기 ";
    }
    void apply()
    {
        QFETCH(bool, registered);
        QFETCH(bool, shared);
        QFETCH(QString, name);
        QFETCH(QString, result);
        MachineRegistration panel(nullptr);
        panel.register_->setChecked(registered);
        // Code can still tick a disabled box, so the unregistered row also shows that the sharing
        // choice is written to the profile while the box is greyed out.
        panel.share->setChecked(shared);
        QCOMPARE(panel.share->isEnabled(), registered);
        ProfileData d = tcp_profile("r1", QStringLiteral("x"), false).data();
        d.name = name;
        try {
            panel.apply(d);
            // If apply() failed to throw for the long name, this comparison would catch it,
            // because 61 characters can't equal the error message.
            QCOMPARE(d.name, result);
            QCOMPARE(d.cloud_registered, registered);
            QCOMPARE(d.cloud_share_connection, shared);
        } catch (const ProfileError& e) {
            QCOMPARE(e.message(), result);
        }
    }
};
KT_TEST_CLASS(MachineRegistrationTest)

class MachineImportDialogTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        install_startup_hooks();
        set_language(QStringLiteral("ko"));
    }

    void lists_only_machines_not_here()
    {
        Fixture f;
        // Four records, each with its own fate: one matches a local profile by id, one is retired,
        // one can be imported by the sync, and one names a model that the catalog lacks.
        f.cloud->put_record(record("11111111111111111111111111111111", QStringLiteral("여기 있는 기계")));
        f.cloud->put_record(record("22222222222222222222222222222222", QStringLiteral("정리한 기계"), "generic-modbus-tcp", true));
        f.cloud->put_record(record("33333333333333333333333333333333", QStringLiteral("창고 로스터")));
        f.cloud->put_record(record("44444444444444444444444444444444", QStringLiteral("모르는 기종"), "no-such-model"));
        ProfileData here = tcp_profile("here", QStringLiteral("여기 있는 기계"), false).data();
        here.cloud_machine_id = "11111111111111111111111111111111";
        here.cloud_registered = false;
        f.store->save(RoasterProfile::create(here));
        f.start();
        QVERIFY(f.first_list());
        QVERIFY(f.cycle());
        // Counted after the sync has added its own imports, so the later comparison shows only
        // whether the failed import stored something.
        const std::size_t stored = f.store->list().profiles.size();

        MachineImportDialog dialog(*f.service, *f.store);
        QVERIFY(f.cycle());
        QCOMPARE(dialog.windowTitle(), QStringLiteral("클라우드에서 가져오기"));
        QStringList rows;
        for (int i = 0; i < dialog.list->count(); ++i) rows << dialog.list->item(i)->text();
        // Imported machines get local ids ("cloud-..."), so only the unknown model is still listed.
        QCOMPARE(rows, QStringList{QStringLiteral("모르는 기종 · Generic Modbus TCP temperature reader")});
        QVERIFY(dialog.import_btn->isEnabled());
        shot(&dialog, QStringLiteral("import-list"));

        // A list widget keeps its selection and its current item separately, so both are cleared
        // to get the state with nothing chosen.
        dialog.list->clearSelection();
        dialog.list->setCurrentItem(nullptr);
        dialog.import_selected();
        QCOMPARE(dialog.message->text(), QStringLiteral("장비를 선택하세요."));
        dialog.list->setCurrentRow(0);
        dialog.import_selected();
        QCOMPARE(dialog.message->text(),
                 QStringLiteral("가져올 수 없습니다: 이 장비의 카탈로그 기종을 찾을 수 없습니다. 지원 기종을 먼저 확인하세요."));
        QVERIFY(!dialog.imported_profile);
        // The dialog is never executed and its result starts as Rejected; this proves that the
        // failed import did not accept it.
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(f.store->list().profiles.size(), stored);
        shot(&dialog, QStringLiteral("import-error"));
    }

    void import_fills_profile_without_saving()
    {
        Fixture f;
        f.cloud->put_record(record("55555555555555555555555555555555", QStringLiteral("새 로스터")));
        f.start();
        QVERIFY(f.first_list());
        QVERIFY(f.cycle());
        // Another computer's store: here the machine is not known yet.
        ProfileStore other(f.root / "other-pc");
        MachineImportDialog dialog(*f.service, other);
        QVERIFY(f.cycle());
        // Looked up by the name at the start of the text, as the rest of the row is the model; -1
        // means not found and fails the check below.
        int row = -1;
        for (int i = 0; i < dialog.list->count(); ++i)
            if (dialog.list->item(i)->text().startsWith(QStringLiteral("새 로스터 · "))) row = i;
        QVERIFY(row >= 0);
        dialog.list->setCurrentRow(row);
        dialog.import_selected();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(dialog.imported_profile);
        QCOMPARE(dialog.imported_profile->name(), QStringLiteral("새 로스터"));
        // The id is kept in the imported profile, which ties the new local profile to the existing
        // cloud record.
        QCOMPARE(dialog.imported_profile->data().cloud_machine_id, Json("55555555555555555555555555555555"));
        QCOMPARE(dialog.imported_profile->connection_status(), QStringLiteral("연결 정보 없음"));
        QVERIFY(other.list().profiles.empty()); // the wizard that follows saves it
    }

    void nothing_to_import()
    {
        Fixture f;
        f.start();
        QVERIFY(f.first_list());
        QVERIFY(f.cycle());
        MachineImportDialog dialog(*f.service, *f.store);
        QVERIFY(f.cycle());
        QCOMPARE(dialog.list->count(), 0);
        QCOMPARE(dialog.message->text(), QStringLiteral("이 PC에 없는 등록 장비가 없습니다."));
        QVERIFY(!dialog.import_btn->isEnabled());
        shot(&dialog, QStringLiteral("import-empty"));
    }
};
KT_TEST_CLASS(MachineImportDialogTest)

#include "tst_cloud_machines.moc"
