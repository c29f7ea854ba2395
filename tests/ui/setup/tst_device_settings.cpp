// The device settings page driven through its widgets: the first broken rule on "연결 시험", the save
// gate, saving and deleting against a temporary store, the read test's stamps and stale results,
// unreadable files, and the baseline from a log.

#include "setup_fixtures.h"
#include "support/test_main.h"

#include "catalog/catalog.h"
#include "core/i18n.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "logfile/ktlog.h"
#include "roasters/profile_store.h"
#include "devices/ceroffee/ceroffee_journal.h"
#include "ui/setup/device_settings.h"
#include "ui/setup/site_settings_editor.h"
#include "ui/kit/widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <fstream>

using namespace kt;
using namespace kt::test;

namespace {

// A temporary application folder with its store and settings, and the page on them.
struct Rig {
    // The order of these members matters: root comes from dir, and the store and settings come
    // from root. Destruction runs backwards, so the page goes before the store, settings and clock
    // it uses, and the folder is removed last.
    QTemporaryDir dir;
    std::filesystem::path root = to_path(dir.path());
    std::unique_ptr<ProfileStore> store = std::make_unique<ProfileStore>(root / "roasters");
    std::unique_ptr<Settings> settings = std::make_unique<Settings>(root / "settings.json");
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(100.0);
    Script script;
    std::unique_ptr<DeviceSettingsScreen> screen;

    // One reading is enough because the scripted driver repeats its last entry; each read gives BT
    // 150 and ET 200 unless a test replaces this before open().
    Rig() { script.reads = {{{Signal::BT, 150.0}, {Signal::ET, 200.0}}}; }
    // Builds the page on the folder as it stands, so files a test wants listed at the start are
    // saved first. The script is copied into the factory here: later changes to it have no effect,
    // apart from those made through its shared log.
    void open(bool defer = false)
    {
        DeviceSettingsScreen::Options o;
        o.settings = settings.get();
        o.defer_initial_form = defer;
        o.driver_factory = scripted_factory(script);
        o.clock = clock;
        // An empty port list keeps the page independent of the serial ports of the machine running
        // the tests.
        o.ports = [] { return std::vector<SerialPortEntry>{}; };
        screen = std::make_unique<DeviceSettingsScreen>(*store, nullptr, o);
    }
    void select(const std::string& id) { screen->reload(id); }
    QString status() const { return screen->status->text(); }
    // Reads the disk directly instead of asking the store, so a test sees what was really written.
    // A missing or empty file gives a null Json, which the tests take as proof that a roaster's
    // file is gone.
    Json file(const std::string& id) const
    {
        std::ifstream in(root / "roasters" / (id + ".json"));
        std::string text((std::istreambuf_iterator<char>(in)), {});
        return text.empty() ? Json() : json_parse(text);
    }
    // Call it right after starting a test, before events are processed: the spy sees just the
    // signals sent from now on. Each wait ends early when the signal comes, and 100 waits of 100
    // ms give up after about 10 s with false.
    bool wait_test()
    {
        QSignalSpy spy(screen->runner, &ProbeRunner::finished);
        for (int i = 0; i < 100 && spy.isEmpty(); ++i) spy.wait(100);
        return !spy.isEmpty();
    }
};

// Keystrokes for ASCII text; QTest cannot type Hangul, which is set as an input method would commit it.
void type_into(QLineEdit* edit, const QString& text)
{
    // The selection makes the first typed key replace the old text instead of adding to it. Empty
    // text counts as ASCII and types nothing, so this helper cannot clear a field.
    edit->selectAll();
    bool ascii = true;
    for (QChar c : text) ascii = ascii && c.unicode() < 128;
    if (ascii) QTest::keyClicks(edit, text);
    else edit->setText(text);
}

// Holds support mode on for a scope through an environment variable of the whole process. The
// destructor unsets it rather than restoring an earlier value, so two of these must not overlap.
class SupportMode {
public:
    SupportMode() { qputenv("KALVO_SUPPORT_MODE", "1"); }
    ~SupportMode() { qunsetenv("KALVO_SUPPORT_MODE"); }
};

} // namespace

// Checks the rules the form applies before a read test or a save, and that loading a profile and
// building it again without edits changes nothing. Each test makes its own Rig, so no stored file
// or setting passes from one to the next.
class DeviceSettingsRulesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { install_setup_hooks(); }

    // support_off_after marks the edits that are possible in support mode but refused outside it.
    // The other rows break a rule that holds in support mode as well.
    void first_broken_rule_data()
    {
        QTest::addColumn<QString>("edit");
        QTest::addColumn<bool>("support_off_after");
        QTest::addColumn<QString>("message");
        QTest::newRow("baseline typed") << "baseline" << true << "기준값은 로그 보정 또는 기종 기본값으로만 변경하세요";
        QTest::newRow("id edited") << "id" << true << "지원 모드 전용 정보는 변경할 수 없습니다";
        QTest::newRow("interval 0.4") << "interval:0.4" << false << "샘플 간격은 0.5–5초여야 합니다";
        QTest::newRow("interval word") << "interval:abc" << false << "샘플 간격은 0.5–5초의 숫자여야 합니다";
        QTest::newRow("interval exponent") << "interval:2e0" << false << "샘플 간격은 0.5–5초의 숫자여야 합니다";
        QTest::newRow("json") << "json" << false << "연결 설정 JSON 오류: ";
    }
    // Makes one forbidden edit, then presses the test button and reads which rule the page names.
    // The page must refuse before the runner starts, so no driver is involved.
    void first_broken_rule()
    {
        QFETCH(QString, edit);
        QFETCH(bool, support_off_after);
        QFETCH(QString, message);
        // Held by pointer so that support mode can end halfway through: the page opens and is
        // edited with it on, and in some rows is judged with it off.
        auto support = std::make_unique<SupportMode>();
        Rig rig;
        rig.open();
        auto* s = rig.screen.get();
        QVERIFY(s->current);
        if (edit == "baseline") {
            s->baseline_toggle->click();
            // Away from the preset's value within the box's range: a baseline heat at the top would not rise.
            const double heat = s->base_heat->value();
            s->base_heat->setValue(heat + 7 <= s->base_heat->maximum() ? heat + 7 : heat - 7);
            QVERIFY(s->base_heat->value() != heat);
        } else if (edit == "id") {
            type_into(s->id_edit, QStringLiteral("other-id"));
        } else if (edit.startsWith("interval:")) {
            // Drops the nine characters of "interval:", so "interval:0.4" enters "0.4" into the
            // box.
            s->interval_box->setEditText(edit.mid(9));
        } else if (edit == "json") {
            s->json_toggle->click();
            // The page is not shown in this test, and a child of an unshown page is never visible;
            // the second half lets the check pass then.
            QVERIFY(s->json_card->isVisible() || !s->isVisible());
            s->json_edit->setPlainText(QStringLiteral("{"));
        }
        // Ending support mode turns an edit that was allowed into a broken rule. In the rows that
        // keep it on, the edit alone must already have shut the save button, before the test
        // button is pressed.
        if (support_off_after) support.reset();
        else QVERIFY(!s->save_btn->isEnabled());
        QTest::mouseClick(s->test_btn, Qt::LeftButton);
        QVERIFY2(rig.status().startsWith(message), qPrintable(rig.status()));
        // The row holds just the start of the message, so a longer status proves that the parser's
        // own detail was added.
        if (edit == "json") QVERIFY(rig.status().size() > message.size()); // the parse position follows
        QCOMPARE(s->status_tone(), DeviceSettingsScreen::Tone::ERROR);
        QVERIFY(!s->runner->busy());
    }

    // Both valid rows mean 2.5 seconds, with and without the unit the box itself appends. "nan" is
    // listed because number parsers commonly accept it, and it would then slip past a plain
    // comparison with the range limits.
    void interval_forms_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("with suffix") << "2.5 초" << true;
        QTest::newRow("plain") << "2.5" << true;
        QTest::newRow("comma") << "2,5" << false;
        QTest::newRow("nan") << "nan" << false;
    }
    void interval_forms()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        Rig rig;
        rig.open();
        rig.screen->interval_box->setEditText(text);
        QCOMPARE(rig.screen->form_valid(), valid);
        if (valid) QCOMPARE(rig.screen->profile_from_form().data().sampling_interval, 2.5);
    }

    void interval_choices()
    {
        Rig rig;
        // 0.7 is within the allowed range but is not one of the usual steps, so the box has to add
        // it for this roaster, in its sorted place between 0.5 and 1, rather than round it to a
        // neighbour.
        rig.store->save(RoasterProfile::from_dict(patched_profile(modbus_profile("iv-1"), Json{{"sampling_interval", 0.7}})));
        rig.open();
        rig.select("iv-1");
        QStringList texts;
        for (int i = 0; i < rig.screen->interval_box->count(); ++i) texts << rig.screen->interval_box->itemText(i);
        QCOMPARE(texts, (QStringList{"0.5 초", "0.7 초", "1 초", "1.5 초", "2 초", "3 초", "4 초", "5 초"}));
        QCOMPARE(rig.screen->interval_box->currentText(), QStringLiteral("0.7 초"));
        QCOMPARE(rig.screen->interval_caption->text(), QStringLiteral("● 샘플 간격 (0.5–5초)"));
    }

    void untouched_load_keeps_fraction()
    {
        Rig rig;
        rig.store->save(RoasterProfile::from_dict(patched_profile(modbus_profile("ml-1"), Json{{"max_load_g", 1234.5}})));
        rig.open();
        rig.select("ml-1");
        // The stored value has half a gram. Building the profile without an edit must return it
        // exactly, even where a field would display or step in whole numbers.
        QCOMPARE(rig.screen->profile_from_form().data().max_load_g, 1234.5);
    }

    void unedited_form_gives_the_stored_profile()
    {
        Rig rig;
        rig.store->save(modbus_profile("same-1"));
        rig.store->save(manual_air_profile("same-2"));
        rig.open();
        for (const char* id : {"same-1", "same-2", "simulator"}) {
            rig.select(id);
            const RoasterProfile p = rig.screen->profile_from_form();
            // Compared as text because Json equality treats 1 and 1.0 as equal, while the written
            // file would differ. "simulator" is in the loop without being saved first, since it is
            // built in.
            QCOMPARE(qs(json_dumps(p.to_dict()["connection"])), qs(json_dumps(rig.screen->current->to_dict()["connection"])));
            QVERIFY(rig.screen->form_valid());
            QVERIFY(rig.screen->save_btn->isEnabled());
        }
    }

    void ceroffee_charge_field()
    {
        Rig rig;
        try {
            rig.store->save(ceroffee_profile("cero-1"));
        } catch (const UserError& e) {
            // Turns a refusal by the store into a failure that carries its message, instead of an
            // exception leaving the test.
            QFAIL(qPrintable(e.message()));
        }
        rig.store->save(ceroffee_profile("cero-1"));
        rig.open();
        rig.select("cero-1");
        auto* s = rig.screen.get();
        QCOMPARE(s->charge_caption->text(), QStringLiteral("기본 투입 온도(PH01)"));
        // This profile declares heat as set on the device, so there is no heat baseline to edit,
        // while the charge temperature remains open with an upper limit of 200.
        QVERIFY(s->base_charge->isEnabled());
        QVERIFY(!s->base_heat->isEnabled());
        QCOMPARE(s->base_charge->maximum(), 200.0);
        // The conversion itself needs the CEROFFEE driver's settings check, which this tree does not
        // register yet; the field rules above are what the page decides.
    }

    // The communication journal's folder and retention are offered for a CEROFFEE roaster only.
    void ceroffee_journal_folder()
    {
        Rig rig;
        rig.store->save(ceroffee_profile("cero-1"));
        std::vector<std::filesystem::path> opened;
        // The options are filled in here instead of through open(), because this test also needs
        // the folder callback.
        DeviceSettingsScreen::Options o;
        o.settings = rig.settings.get();
        o.driver_factory = scripted_factory(rig.script);
        o.clock = rig.clock;
        o.ports = [] { return std::vector<SerialPortEntry>{}; };
        // Records the path instead of starting a file manager, so the test can count the calls and
        // compare the folder.
        o.open_folder = [&](const std::filesystem::path& p) { opened.push_back(p); };
        rig.screen = std::make_unique<DeviceSettingsScreen>(*rig.store, nullptr, o);
        // The checks below use isVisible(), which needs the page itself to be on screen.
        rig.screen->show();
        rig.select("cero-1");
        auto* s = rig.screen.get();
        QVERIFY(s->journal_btn->isVisible());
        QVERIFY(s->journal_hint->isVisible());
        QCOMPARE(s->journal_hint->text(),
                 QStringLiteral("로스터기와 주고받은 통신 기록 · 14일·50MB까지 보관 · 실기 뒤 복사하세요"));
        s->journal_btn->click();
        QCOMPARE(opened.size(), std::size_t(1));
        QCOMPARE(opened.front(), CommunicationJournal::communication_log_dir());
        rig.select("simulator");
        QVERIFY(!s->journal_btn->isVisible());
        QVERIFY(!s->journal_hint->isVisible());
        // click() also works on a hidden button as long as it is enabled, so hiding the button
        // would not by itself keep the folder from opening.
        s->journal_btn->click();   // hidden and not CEROFFEE: nothing opens
        QCOMPARE(opened.size(), std::size_t(1));
        const QList<QLabel*> labels = s->findChildren<QLabel*>();
        QVERIFY(std::any_of(labels.begin(), labels.end(), [](QLabel* l) {
            return l->isVisible() && l->text() == QStringLiteral("기기 표시창의 온도와 같은지 확인하세요");
        }));
    }
};
KT_TEST_CLASS(DeviceSettingsRulesTest)

class DeviceSettingsStoreTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { install_setup_hooks(); }

    void first_dashboard_list()
    {
        Rig rig;
        rig.open();
        // The temporary folder starts without a settings file, so opening the page must itself
        // store the first dashboard list, with the built-in simulator in it.
        QVERIFY(rig.settings->get("dashboard_roasters") == Json::array({"simulator"}));
        QVERIFY(rig.screen->list->item(0)->text().endsWith(QStringLiteral(" · 대시보드 표시")));
    }

    void write_address_needs_confirmation()
    {
        Rig rig;
        rig.open();
        auto* s = rig.screen.get();
        QVERIFY(s->save_btn->isEnabled());
        FieldForm* heat = s->site_editor->control_form("heat");
        // Changes how heat is scaled for writing. That shuts the save button although the form is
        // otherwise valid, until the confirmation box is ticked.
        static_cast<QDoubleSpinBox*>(heat->fields.at("raw_max"))->setValue(80);
        QVERIFY(s->save_controls_changed());
        QVERIFY(!s->save_btn->isEnabled());
        s->site_editor->control_confirm->setChecked(true);
        QVERIFY(s->save_btn->isEnabled());
    }

    // A built-in roaster has no file of its own. Saving an edit writes one under the same id,
    // which then stands in for the built-in; deleting that file brings the shipped profile back
    // instead of leaving a gap in the list.
    void builtin_copy_and_delete_with_question()
    {
        Rig rig;
        rig.open();
        auto* s = rig.screen.get();
        QVERIFY(!s->delete_btn->isEnabled());
        const QString shipped = s->name_edit->text();
        type_into(s->name_edit, QStringLiteral("우리 시뮬레이터"));
        QVERIFY(s->save_btn->isEnabled());
        QTest::mouseClick(s->save_btn, Qt::LeftButton);
        QCOMPARE(rig.status(), QStringLiteral("저장했습니다."));
        QCOMPARE(s->status_tone(), DeviceSettingsScreen::Tone::SUCCESS);
        const Json saved = rig.file("simulator");
        // The copy remembers which built-in it came from, and its id stays the same.
        QVERIFY(saved["builtin_source_id"] == "simulator");
        QVERIFY(saved["name"] == "우리 시뮬레이터");
        QVERIFY(s->delete_btn->isEnabled());
        // "아니요" keeps the file.
        QString asked;
        // The answer to the question decides: false must leave the file alone. The text is kept to
        // check that the question names the roaster about to be deleted.
        s->delete_current([&](const QString& q) {
            asked = q;
            return false;
        });
        QVERIFY(asked.contains(QStringLiteral("우리 시뮬레이터")));
        QVERIFY(!rig.file("simulator").is_null());
        s->delete_current([](const QString&) { return true; });
        QCOMPARE(rig.status(), QStringLiteral("삭제했습니다."));
        QVERIFY(rig.file("simulator").is_null());
        QVERIFY(s->current);
        // The shipped name is back and deletion is closed again, because what is selected now is
        // the built-in and not a file.
        QCOMPARE(s->name_edit->text(), shipped);
        QVERIFY(!s->delete_btn->isEnabled());
    }

    void id_taken_refused()
    {
        // The id can be edited in support mode, so the mode must be on before the page opens and
        // stay on through both saves.
        SupportMode support;
        Rig rig;
        rig.store->save(modbus_profile("a-1"));
        rig.store->save(modbus_profile("b-1"));
        rig.open();
        rig.select("a-1");
        type_into(rig.screen->id_edit, QStringLiteral("b-1"));
        // An id already in use is refused, which protects the file of b-1. The form keeps the
        // edit, so another id can be typed and saved without selecting the roaster again.
        rig.screen->save();
        QCOMPARE(rig.status(), QStringLiteral("저장하지 못했습니다: 이미 존재하는 로스터기 id입니다"));
        type_into(rig.screen->id_edit, QStringLiteral("c-1"));
        rig.screen->save();
        QCOMPARE(rig.status(), QStringLiteral("저장했습니다."));
        // A changed id is a rename: the new file is written and the old one must go, or the
        // roaster would be listed twice.
        QVERIFY(rig.file("a-1").is_null());
        QVERIFY(rig.file("c-1")["id"] == "c-1");
    }

    // A settings file that cannot take the dashboard list leaves the roaster's save whole (the old id goes) and
    // says what was not stored.
    void save_whole_when_settings_cannot_be_saved()
    {
        SupportMode support;
        Rig rig;
        rig.store->save(modbus_profile("a-1"));
        rig.open();
        rig.select("a-1");
        // The file has to go first, since a directory cannot be created where a regular file
        // stands; remove() simply returns false if there was none.
        std::filesystem::remove(rig.root / "settings.json");
        std::filesystem::create_directories(rig.root / "settings.json" / "inside");   // no rename replaces it
        type_into(rig.screen->id_edit, QStringLiteral("c-1"));
        rig.screen->save();
        QVERIFY2(rig.status().startsWith(QStringLiteral("대시보드 표시 설정을 저장하지 못했습니다: ")), qPrintable(rig.status()));
        QCOMPARE(rig.screen->status_tone(), DeviceSettingsScreen::Tone::ERROR);
        // The failure concerns the dashboard list alone. The rename is complete: the old file is
        // gone, the new one is there and the page has moved on to the new id.
        QVERIFY(rig.file("a-1").is_null());
        QVERIFY(rig.file("c-1")["id"] == "c-1");
        QCOMPARE(rig.screen->current->id(), std::string("c-1"));
    }

    void unreadable_file_hides_nothing()
    {
        Rig rig;
        rig.store->save(modbus_profile("good-1"));
        {
            // The inner block closes the stream, so the broken text is on disk before the page
            // lists the folder.
            std::ofstream bad(rig.root / "roasters" / "broken.json");
            bad << "{ not json";
        }
        rig.open();
        QStringList ids;
        for (int i = 0; i < rig.screen->list->count(); ++i) ids << rig.screen->list->item(i)->data(Qt::UserRole).toString();
        // One unreadable file must not stop the listing: the good roaster is still offered, and
        // the status names the file that could not be read.
        QVERIFY2(ids.contains(QStringLiteral("good-1")), qPrintable(ids.join(',')));
        QVERIFY2(rig.status().contains(QStringLiteral("broken.json")), qPrintable(rig.status()));
        QCOMPARE(rig.screen->status_tone(), DeviceSettingsScreen::Tone::ERROR);
    }

    // The form is unedited, so the tested connection is the stored one and the time of the test is
    // written into the file without a save. That change is announced once, for others that show
    // the profile.
    void stored_test_stamps_at_once()
    {
        Rig rig;
        rig.store->save(modbus_profile("t-1"));
        rig.open();
        rig.select("t-1");
        QSignalSpy changed(rig.screen.get(), &DeviceSettingsScreen::profilesChanged);
        QTest::mouseClick(rig.screen->test_btn, Qt::LeftButton);
        // Checked before any event is processed: the button shuts as soon as the test starts,
        // while the reading goes on in the background.
        QVERIFY(!rig.screen->test_btn->isEnabled());
        QCOMPARE(rig.status(), QStringLiteral("연결 시험 중… 출력/원격 쓰기 없음"));
        QVERIFY(rig.wait_test());
        QVERIFY2(rig.status().startsWith(QStringLiteral("연결 성공 · BT 보정 전 150 → 보정 후 150.0°C")), qPrintable(rig.status()));
        const Json f = rig.file("t-1");
        QVERIFY(f["connection_tested_at"].is_string());
        // The closing Z marks the time as UTC.
        QVERIFY(f["connection_tested_at"].get<std::string>().back() == 'Z');
        QCOMPARE(changed.count(), 1);
        QVERIFY(rig.screen->notice->isHidden());
        QCOMPARE(rig.screen->preview_bt->text(), QStringLiteral("보정 전 150.0°C · 보정 후 150.0°C"));
    }

    // The cloud sync writes its keys into the stored file while the form is open: the form's save keeps them,
    // however often the form was validated before.
    void keys_written_behind_the_form_are_kept()
    {
        Rig rig;
        rig.store->save(modbus_profile("t-3"));
        rig.open();
        rig.select("t-3");
        // This first edit makes the form build and check a profile before the file changes, so a
        // copy kept from then would lack the key written next.
        rig.screen->name_edit->setText(QStringLiteral("edited"));
        Json d = rig.file("t-3");
        d["last_connected_at"] = "2026-12-01T08:00:00Z";
        // Saved through the store and without telling the page, as another part of the application
        // would do it. The key has no field in the form, so a save built from the earlier copy
        // alone would lose it.
        rig.store->save(RoasterProfile::from_dict(d));
        rig.screen->name_edit->setText(QStringLiteral("edited again"));
        rig.screen->save();
        const Json f = rig.file("t-3");
        QVERIFY(f["name"] == "edited again");
        QVERIFY2(f["last_connected_at"] == "2026-12-01T08:00:00Z", f["last_connected_at"].dump().c_str());
    }

    void edited_test_stamps_at_save()
    {
        Rig rig;
        rig.store->save(modbus_profile("t-2"));
        rig.open();
        rig.select("t-2");
        // The port now differs from the stored 502, so a successful test says nothing about the
        // connection in the file.
        static_cast<QSpinBox*>(rig.screen->connection_fields->fields.at("port"))->setValue(1502);
        rig.screen->start_test();
        QVERIFY(rig.wait_test());
        QVERIFY(rig.status().startsWith(QStringLiteral("연결 성공")));
        // The file stays without a stamp until the tested port is stored too; the save then writes
        // 1502 and the time of the test together.
        QVERIFY(rig.file("t-2")["connection_tested_at"].is_null());
        rig.screen->save();
        const Json f = rig.file("t-2");
        QVERIFY(f["connection"]["params"]["port"] == 1502);
        QVERIFY(f["connection_tested_at"].is_string());
        QCOMPARE(rig.store->get("t-2")->connection_status(), QStringLiteral("연결 확인됨"));
    }

    // Each row overtakes a running test in a different way: by changing what it tested, by leaving
    // the page, or by starting another.
    void late_result_dropped_data()
    {
        QTest::addColumn<QString>("after");
        QTest::newRow("connection edited") << "edit";
        QTest::newRow("page hidden") << "hide";
        QTest::newRow("second test") << "again";
    }
    void late_result_dropped()
    {
        QFETCH(QString, after);
        Rig rig;
        // Holds the driver at its first read, so the test is certain to be unfinished when the
        // edit, the hiding or the second start happens. The log is shared, so this reaches drivers
        // made later.
        rig.script.log->shut();
        rig.store->save(modbus_profile("t-3"));
        rig.open();
        rig.screen->show();
        rig.select("t-3");
        rig.screen->start_test();
        if (after == "edit") static_cast<QSpinBox*>(rig.screen->connection_fields->fields.at("port"))->setValue(1503);
        else if (after == "hide") rig.screen->hide();
        else rig.screen->start_test();
        // Editing or hiding frees the button at once, although the old read is still held. After a
        // second start a test is really running, so the button may be shut.
        QVERIFY(rig.screen->test_btn->isEnabled() || after == "again");
        rig.script.log->open();
        if (after == "again") {
            // The second test starts once the first has let go of the device; only it reports.
            QVERIFY(rig.wait_test());
            QVERIFY2(rig.status().startsWith(QStringLiteral("연결 성공")), qPrintable(rig.status()));
            // Both tests reached the device, yet the result shown is that of the second.
            QCOMPARE(rig.script.log->connects.load(), 2);
        } else {
            // join() waits for the worker to end and processEvents() then delivers anything it had
            // queued. Without both, the checks below could pass merely because the late result had
            // not arrived yet.
            QVERIFY(rig.screen->runner->join(10.0));
            QCoreApplication::processEvents();
            QVERIFY(!rig.status().startsWith(QStringLiteral("연결 성공")));
            QVERIFY(rig.file("t-3")["connection_tested_at"].is_null());
        }
    }

    void stale_probe_refused()
    {
        Rig rig;
        rig.store->save(modbus_profile("t-4"));
        // Set before open() copies the script. The driver then shares the page's clock, which
        // stands still unless it is advanced.
        rig.script.clock = rig.clock.get();
        rig.script.on_read = nullptr;
        rig.open();
        rig.select("t-4");
        rig.screen->start_test();
        // The order is the point here: the worker finishes while its result still waits for the
        // event loop, the clock then jumps from 100 to 161, and the result is handled after that.
        // Processing events before the jump would make it a fresh result.
        QVERIFY(rig.screen->runner->join(10.0));
        rig.clock->advance(61.0); // the result is handled more than a minute after its responses
        QCoreApplication::processEvents();
        QCOMPARE(rig.status(), QStringLiteral("새 응답 두 건을 확인하지 못했습니다."));
        QVERIFY(rig.file("t-4")["connection_tested_at"].is_null());
    }
};
KT_TEST_CLASS(DeviceSettingsStoreTest)

class DeviceSettingsCalibrationTest : public QObject {
    Q_OBJECT

    static std::filesystem::path write_fixture(const std::filesystem::path& dir, double weight, bool air_after_charge)
    {
        // Ten readings, 10 s apart, with the charge at index 2 (20 s) and the end of drying at
        // index 6 (60 s). BT is 205 at the charge and 150 elsewhere, so a baseline that took its
        // charge temperature from a wrong row would show.
        RoastLog log;
        log.roaster_name = QStringLiteral("시뮬레이터");
        for (int i = 0; i < 10; ++i) {
            log.timex.push_back(10.0 * i);
            log.bt.push_back(i == 2 ? 205.0 : 150.0);
            log.et.push_back(250.0);
        }
        log.events = {{RoastEvent::CHARGE, 2}, {RoastEvent::DRY_END, 6}};
        log.weight_in_g = weight;
        log.level_target = QStringLiteral("medium");
        ControlChange heat;
        heat.control = Control::HEAT;
        heat.value = 60;
        heat.index = 0;
        ControlChange air;
        air.control = Control::AIR;
        air.value = 45;
        // Index 1 puts the air setting before the charge at index 2. Index 4 puts it after, so
        // that no air value is known at the charge itself.
        air.index = air_after_charge ? 4 : 1;
        log.controls = {heat, air};
        const auto path = dir / "good.ktlog";
        write_log(path, log);
        return path;
    }

private Q_SLOTS:
    void initTestCase() { install_setup_hooks(); }

    void asks_once_and_no_keeps_fields()
    {
        Rig rig;
        rig.open();
        auto* s = rig.screen.get();
        const double heat = s->base_heat->value();
        const auto path = write_fixture(rig.root, 500.0, true);
        int asked = 0;
        // Says no just to the question that ends in these words and yes to others. A count of one
        // then shows that this was the single question, and that refusing it ended the
        // calculation.
        s->calculate_baseline(path, [&](const QString& q) {
            ++asked;
            return !q.endsWith(QStringLiteral("이 값으로 계산할까요?"));
        });
        QCOMPARE(asked, 1);
        QCOMPARE(rig.status(), QStringLiteral("계산을 취소했습니다."));
        // A refused calculation must leave the fields as they were, not half filled.
        QCOMPARE(s->base_heat->value(), heat);
        s->calculate_baseline(path, [&](const QString&) {
            ++asked;
            return true;
        });
        QCOMPARE(asked, 2);
        // Air was first set after the charge, so the status says that this later value was used;
        // the user is not left to assume it was in force at the charge.
        QVERIFY2(rig.status().contains(QStringLiteral(" · 투입 뒤 첫 값 사용: air")), qPrintable(rig.status()));
        QVERIFY(rig.status().endsWith(QStringLiteral("저장을 눌러야 반영됩니다.")));
        QCOMPARE(s->base_heat->value(), 60.0);
        QVERIFY(s->form_valid()); // a calculated baseline passes the rule against typed baselines
        QCOMPARE(s->profile_from_form().data().baseline.heat, 60.0);
    }

    void load_outside_range()
    {
        Rig rig;
        rig.open();
        // 150 g of the simulator's 1000 g is 15%, below the 20% where usable batches begin, so the
        // log is refused with the figure in the message.
        rig.screen->calculate_baseline(write_fixture(rig.root, 150.0, false));
        QCOMPARE(rig.status(), QStringLiteral("계산하지 못했습니다: 투입량이 최대 대비 15%라 보정할 수 없습니다 (20–100% 배치만 씁니다)."));
        QCOMPARE(rig.screen->status_tone(), DeviceSettingsScreen::Tone::ERROR);
    }

    void sentence_of_success()
    {
        Rig rig;
        rig.open();
        // 500 g of 1000 g gives the 50% in the sentence, and 205 is the BT reading at the charge.
        // Air was set before the charge here, so there is no remark about a value taken after it.
        rig.screen->calculate_baseline(write_fixture(rig.root, 500.0, false));
        QCOMPARE(rig.status(), QStringLiteral("로그(최대 대비 50%, 로그에 적힌 배전도 미디엄)에서 기준값을 계산했습니다 · 읽은 값 "
                                              "heat 60, air 45, charge_bt 205. 저장을 눌러야 반영됩니다."));
    }
};
KT_TEST_CLASS(DeviceSettingsCalibrationTest)

// A reload lists the folder as it is now, however quickly after the last one it changed.
class DeviceSettingsListingTest : public QObject {
    Q_OBJECT
    static QString rows(const DeviceSettingsScreen& s)
    {
        // Joins the rows into one text, so a test can look for a name without knowing its position
        // or the remarks after it.
        QStringList out;
        for (int i = 0; i < s.list->count(); ++i) out << s.list->item(i)->text();
        return out.join(QLatin1Char('|'));
    }
private Q_SLOTS:
    void initTestCase() { install_setup_hooks(); }
    void a_reload_sees_what_changed_data()
    {
        QTest::addColumn<QString>("change");
        // With a name of the same length the file keeps its size, so neither the size nor a coarse
        // file time would reveal the change.
        QTest::newRow("renamed to a name of the same length") << "rename";
        QTest::newRow("removed") << "remove";
        QTest::newRow("added") << "add";
        QTest::newRow("unchanged") << "";
    }
    void a_reload_sees_what_changed()
    {
        QFETCH(QString, change);
        Rig rig;
        rig.store->save(RoasterProfile::from_dict(patched_profile(modbus_profile("mb-1"), Json{{"name", "로스터 A"}})));
        rig.store->save(RoasterProfile::from_dict(patched_profile(modbus_profile("mb-2"), Json{{"name", "로스터 C"}})));
        rig.open();
        QVERIFY(rows(*rig.screen).contains(QStringLiteral("로스터 A")));
        const int before = rig.screen->list->count();
        // Written straight into the folder, within the same tick of the file clock as the listing.
        if (change == "rename")
            rig.store->save(RoasterProfile::from_dict(patched_profile(modbus_profile("mb-1"), Json{{"name", "로스터 B"}})));
        // Removed through the store and not through the page, which learns of it at the reload.
        if (change == "remove") rig.store->delete_("mb-2");
        if (change == "add")
            rig.store->save(RoasterProfile::from_dict(patched_profile(modbus_profile("mb-3"), Json{{"name", "로스터 D"}})));
        rig.screen->reload();
        const QString now = rows(*rig.screen);
        // Each name is expected exactly when its change did or did not happen: A gives way to B on
        // a rename, C goes on a removal and D comes with an addition. The unchanged row expects A
        // and C.
        QCOMPARE(now.contains(QStringLiteral("로스터 A")), change != "rename");
        QCOMPARE(now.contains(QStringLiteral("로스터 B")), change == "rename");
        QCOMPARE(now.contains(QStringLiteral("로스터 C")), change != "remove");
        QCOMPARE(now.contains(QStringLiteral("로스터 D")), change == "add");
        // The comparisons count as 0 or 1: an addition gives one row more, a removal one less, and
        // a rename or no change the same number.
        QCOMPARE(rig.screen->list->count(), before + (change == "add") - (change == "remove"));
    }

    // Roasters of one model hold the same trait snapshot, which is checked once for them all: a file whose
    // snapshot differs from theirs in one text of the same length, or in a whole number written as a real, is
    // still refused by name, and a roaster of the model picked later is shown and judged as any other.
    void roasters_of_one_model_are_each_checked()
    {
        Rig rig;
        // The three share host, port and model and differ in id and name, so their trait snapshots
        // are the same.
        for (const char* id : {"one-1", "one-2", "one-3"})
            rig.store->save(modbus_profile(id, "127.0.0.1", 1502, Json{{"name", std::string("같은 기종 ") + id}}));
        // Takes a good stored file, gives it a new id, spoils its snapshot and writes it straight
        // into the folder, since a save through the store would first need a valid profile. The
        // temporary stream closes at the end of the statement, so the file is complete when the
        // page opens.
        const auto write_copy = [&](const std::string& id, const std::function<void(Json&)>& spoil) {
            Json d = rig.file("one-2");
            d["id"] = id;
            spoil(d["traits_snapshot"]);
            std::ofstream(rig.root / "roasters" / (id + ".json")) << json_dumps(d);
        };
        // Makes sure the text spoilt next is really there. "class_default" and "class_defaulx"
        // both have 13 characters, so a comparison of lengths would not tell them apart.
        QCOMPARE(rig.file("one-2")["traits_snapshot"]["safety"]["max_bt_c"]["source"], Json("class_default"));
        write_copy("one-4", [](Json& t) { t["safety"]["max_bt_c"]["source"] = "class_defaulx"; });
        // Keeps the value and changes just its type: a whole 3 would become 3.0. Json equality
        // takes the two as equal, so a shared check that relied on it would let this file through.
        write_copy("one-5", [](Json& t) { t["comms"]["retries"]["value"] = t["comms"]["retries"]["value"].get<double>(); });
        rig.open();
        const QString listed = rows(*rig.screen);
        for (const char* name : {"같은 기종 one-1", "같은 기종 one-2", "같은 기종 one-3"})
            QVERIFY2(listed.contains(QString::fromUtf8(name)), qPrintable(listed));
        QCOMPARE(rig.screen->list->count(), 4); // the simulator and the three
        QVERIFY2(rig.status().contains(QStringLiteral("one-4.json")), qPrintable(rig.status()));
        QVERIFY2(rig.status().contains(QStringLiteral("one-5.json")), qPrintable(rig.status()));
        QCOMPARE(rig.screen->status_tone(), DeviceSettingsScreen::Tone::ERROR);

        rig.select("one-3");
        QCOMPARE(rig.screen->name_edit->text(), QStringLiteral("같은 기종 one-3"));
        QVERIFY(rig.screen->form_valid());
        QVERIFY(rig.screen->save_btn->isEnabled());
        const Json stored = rig.file("one-3");
        // Parsed afresh from the file, as a measure for the traits the page holds, which may have
        // come from the check shared between roasters of the model.
        const DeviceTraits checked = DeviceTraits::from_dict(stored["traits_snapshot"]);
        QVERIFY(rig.screen->current->traits() == checked);
        // Compared as text too, which also tells a whole number from a real of the same value.
        QCOMPARE(json_dumps(rig.screen->current->traits().tree()), json_dumps(checked.tree()));
        const RoasterProfile built = rig.screen->profile_from_form();
        QCOMPARE(json_dumps(built.to_dict()["traits_snapshot"]), json_dumps(stored["traits_snapshot"]));
        QCOMPARE(json_dumps(built.to_dict()["connection"]), json_dumps(stored["connection"]));
        // The form holds the spoilt copy's snapshot: the form's build refuses it as the listing did.
        Json spoilt = built.to_dict();
        spoilt["traits_snapshot"]["comms"]["retries"]["value"] = 3.0;
        QVERIFY_THROWS_EXCEPTION(ProfileError, (void)RoasterProfile::from_dict(spoilt));
    }
};
KT_TEST_CLASS(DeviceSettingsListingTest)

// What the page says of a roaster's sensors: a CEROFFEE has no ET, and its heat reading is a percentage.
class DeviceSettingsSensorTextsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { install_setup_hooks(); }
    // Restores the language even when a check has failed and left the test early.
    void cleanup() { set_language(QStringLiteral("ko")); }

    void sensors_as_the_roaster_has_them_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("roaster");   // "ceroffee" or "modbus"
        QTest::addColumn<bool>("et");           // an ET offset and an ET channel tab are offered
        // Empty means that no heat text is looked for in that row, not that the reading is
        // missing.
        QTest::addColumn<QString>("heat");      // the heat part of the test result; empty: none
        QTest::newRow("ko, CEROFFEE") << "ko" << "ceroffee" << false << QStringLiteral("HEAT 40%");
        QTest::newRow("en, CEROFFEE") << "en" << "ceroffee" << false << QStringLiteral("HEAT 40%");
        QTest::newRow("en, Modbus") << "en" << "modbus" << true << QString();
    }
    void sensors_as_the_roaster_has_them()
    {
        QFETCH(QString, language);
        QFETCH(QString, roaster);
        QFETCH(bool, et);
        QFETCH(QString, heat);
        set_language(language);
        Rig rig;
        // Both roasters get the same four readings, ET and heat included. What the page shows or
        // leaves out must therefore follow from the roaster's profile and not from what the driver
        // happened to return.
        rig.script.reads = {{{Signal::BT, 150.0}, {Signal::ET, 200.0}, {Signal::DRUM_TEMP, 120.0}, {Signal::HEAT, 40.0}}};
        const bool cer = roaster == QLatin1String("ceroffee");
        // The CEROFFEE as registered from its catalog model, which declares no ET.
        rig.store->save(cer ? catalog_entry("ceroffee-crf-800")->to_profile("cero-1", QString::fromUtf8("세로피"), 800.0,
                                                                             Method::DIRECT, Json{{"host", "127.0.0.1"}})
                            : modbus_profile("mb-1"));
        rig.open();
        rig.select(cer ? "cero-1" : "mb-1");
        auto* s = rig.screen.get();
        // The page is never shown here, so the widgets' own hidden flags are read instead of their
        // visibility.
        QCOMPARE(!s->offset_et->isHidden(), et);
        QCOMPARE(!s->preview_et->isHidden(), et);
        QVERIFY(!s->offset_bt->isHidden());
        QStringList tabs;
        for (int i = 0; i < s->site_editor->channel_tabs->count(); ++i) tabs << s->site_editor->channel_tabs->tabText(i);
        QCOMPARE(tabs.contains(QStringLiteral("ET")), et);
        QVERIFY(tabs.contains(QStringLiteral("BT")));
        s->start_test();
        QVERIFY(rig.wait_test());
        const QString shown = rig.status();
        QVERIFY2(shown.startsWith(language == QLatin1String("en") ? QStringLiteral("Connection succeeded")
                                                                   : QString::fromUtf8("연결 성공")),
                 qPrintable(shown));
        // The heat reading of 40 must not be presented as a temperature. This is checked for the
        // Modbus roaster as well, which receives the same reading.
        QVERIFY2(!shown.contains(QStringLiteral("40.0°C")), qPrintable(shown));
        if (!heat.isEmpty()) QVERIFY2(shown.contains(heat), qPrintable(shown));
    }
};
KT_TEST_CLASS(DeviceSettingsSensorTextsTest)

#include "tst_device_settings.moc"
