// The failed-upload texts and dialog, and the login dialog, on a real cloud service whose client
// talks to a scripted in-process peer, and the login dialog again over HTTPS to the fake cloud.
#include "support/test_main.h"
#include "support/test_support.h"
#include "cloud/scripted_transport.h"
#include "cloud/fake_cloud_peer.h"

#include "cloud/cloud_service.h"
#include "core/atomic_file.h"
#include "core/i18n.h"
#include "core/logging.h"
#include "core/settings.h"
#include "ui/cloud/cloud_failures.h"
#include "ui/cloud/login_dialog.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <memory>

using namespace kt;
namespace fs = std::filesystem;

namespace {

// Records the URLs the desktop would have opened.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public Q_SLOTS:
    // QDesktopServices looks this slot up by the name "open" that the tests pass to setUrlHandler,
    // so its name, its QUrl parameter and its place under Q_SLOTS must stay as they are.
    void open(const QUrl& url) { opened << url; }
};

// Answers the next modal message box by the text of one of its buttons.
void answer_next_box(const QString& button_text, QString* seen_text = nullptr)
{
    // Call this before the click that raises the box: the click blocks in the box's own event
    // loop, and the zero timer fires inside that loop. With no message box up the lambda returns
    // and seen_text stays untouched. The pointer is captured by value, so the QString behind it
    // must outlive the timer.
    QTimer::singleShot(0, [=] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        if (seen_text) *seen_text = box->text();
        // The match is on the exact translated text, so callers pass the Korean labels that belong
        // to the language set in init(). A label that matches no button clicks nothing and leaves
        // the box open.
        for (QAbstractButton* b : box->buttons())
            if (b->text() == button_text) b->click();
    });
}

// Member order matters: members are destroyed in reverse, so the service goes first, while the
// settings it was given and the temporary folder holding its outbox still exist. The constructor
// does not start the service; a test that needs answers from the transport calls start() itself.
struct Rig {
    QTemporaryDir dir;
    std::unique_ptr<Settings> settings;
    // The test and the client share this object. Tests push the scripted answers before start()
    // and read requests only after stop().
    std::shared_ptr<test::ScriptedTransport> transport = std::make_shared<test::ScriptedTransport>();
    std::unique_ptr<CloudService> service;

    Rig()
    {
        settings = std::make_unique<Settings>(fs::path(dir.path().toStdString()) / "settings.json");
        CloudServiceDeps deps;
        // The factory captures this local copy of the shared pointer rather than the rig's this,
        // so the transport stays alive for as long as the factory does.
        auto shared = transport;
        deps.client_factory = [shared](const std::optional<std::string>& token, CloudClient::TokenCallback cb) {
            return std::make_unique<CloudClient>(QStringLiteral("https://127.0.0.1:9"), shared, token, cb);
        };
        deps.token_store = std::make_shared<MemoryTokenStore>();
        service = std::make_unique<CloudService>(*settings, outbox(), deps);
    }
    ~Rig()
    {
        if (service) (void)service->stop(2.0);   // a worker past the bound is the destructor's to report and wait for
    }
    fs::path outbox() const { return fs::path(dir.path().toStdString()) / "outbox"; }
    // Writes straight into the failed folder instead of going through the service, which lets a
    // test put a file there in any state, including one from an earlier format. A dialog that is
    // already open does not show the new file until reload().
    void add_failed(const std::string& name, const Json& item)
    {
        fs::create_directories(outbox() / "failed");
        write_file_atomic(outbox() / "failed" / name, json_dumps(item));
    }
};

Json item(const std::string& kind, const std::string& id, Json extra = Json::object())
{
    Json d{{"kind", kind}, {"roast_id", id}};
    // Extra keys are written last, so an extra "kind" or "roast_id" would replace the one given as
    // an argument.
    for (auto& [k, v] : extra.items()) d[k] = v;
    return d;
}

} // namespace

class TestCloudDialogs : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs before each test and each data row. The expected texts and the button labels below are
    // Korean, so they hold only with this language set.
    void init() { set_language(QStringLiteral("ko")); }

    void texts_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("reason");
        // A stored reason for holding the item stands alone: the 422 adds no HTTP suffix here. The
        // double blank shrinks to one and the trailing blank goes. With no name in a payload, the
        // target is the first 8 characters of the id, so abcdef0123456789 becomes abcdef01.
        QTest::newRow("curve held behind its record")
            << R"({"kind":"profile","roast_id":"abcdef0123456789","last_error":"기록 실패로 보류:  빈 제목 ","error_status":422})"
            << "로스트 곡선" << "abcdef01" << "기록 실패로 보류: 빈 제목";
        // The payload's name wins over the id as target. The reason joins two parts with a middle
        // dot: the advice for the status first, then the server's own text.
        QTest::newRow("machine 409 with server text")
            << R"({"kind":"machine_put","roast_id":"m-1234567890","payload":{"name":"2호기"},"error_status":409,"last_error":"name taken"})"
            << "로스터기 등록" << "2호기"
            << "클라우드에 같은 이름이 있습니다. 이름을 바꾸고 다시 저장하세요. (HTTP 409) · name taken";
        // The coffee name equals the title, so Kenya appears once in the target, followed by the
        // label and the id cut to 8 characters. There is no last_error, so the reason lists the
        // refused fields instead.
        QTest::newRow("422 with fields")
            << R"({"kind":"record","roast_id":"r1234567xyz","payload":{"title":"Kenya","coffee_label":"AA","coffee_name":"Kenya"},"error_status":422,"error_fields":["title","weight"]})"
            << "배치 기록" << "Kenya · AA · r1234567" << "서버가 요청 형식을 거절했습니다 (HTTP 422) · 필드: title, weight";
        // Without an error_status there is no HTTP part, and an id shorter than 8 characters is
        // shown whole.
        QTest::newRow("missing curve file")
            << R"({"kind":"profile","roast_id":"p-1","last_error":"곡선 파일이 없습니다"})"
            << "로스트 곡선" << "p-1" << "곡선 파일이 없습니다";
        // The server_missing flag selects this text, which sends the user to the machine screen
        // rather than suggesting another upload.
        QTest::newRow("deleted on the server")
            << R"({"kind":"machine_delete","roast_id":"0123456789ab","server_missing":true,"error_status":404})"
            << "로스터기 삭제" << "01234567" << "서버에서 삭제됨 · 장치 화면의 다시 등록에서 처리하세요. (HTTP 404)";
        // The braces must come through unchanged, so stored text may never be treated as a format
        // string.
        QTest::newRow("reference behind a failed batch, braces in the error")
            << R"({"kind":"reference","roast_id":"rid","last_error":"기준 배치 전송 실패: 500 {x}"})"
            << "기준 지정" << "rid" << "기준 배치 전송 실패: 500 {x}";
        // One refusal is not a repeated one: only the conflict that came back after its retry says so.
        QTest::newRow("412 refused once")
            << R"({"kind":"record","roast_id":"r1","error_status":412})"
            << "배치 기록" << "r1" << "다른 곳에서 먼저 수정됐습니다. 내용을 확인하고 다시 저장하세요. (HTTP 412)";
        QTest::newRow("412 again after the retry")
            << R"({"kind":"machine_put","roast_id":"m-1","payload":{"name":"2호기"},"error_status":412,"conflict_retried":true})"
            << "로스터기 등록" << "2호기" << "동시 수정이 반복됐습니다. 내용을 확인하고 다시 저장하세요. (HTTP 412)";
        // Written before stored texts were masked: what the server repeated of the request is masked when shown.
        QTest::newRow("older file with the request's token")
            << R"({"kind":"record","roast_id":"r1","error_status":502,"last_error":"upstream refused: Authorization: Bearer tok-99aa77bb"})"
            << "배치 기록" << "r1" << "서버에 보내지 못했습니다. (HTTP 502) · upstream refused: Authorization: [가림]";
        // A kind without a translation is shown as stored, and a status without advice of its own
        // gets the general text with its number.
        QTest::newRow("unknown kind, other status")
            << R"({"kind":"odd","roast_id":"q","error_status":500,"last_error":"boom"})"
            << "odd" << "q" << "서버에 보내지 못했습니다. (HTTP 500) · boom";
    }
    void texts()
    {
        QFETCH(QString, item);
        QFETCH(QString, kind);
        QFETCH(QString, target);
        QFETCH(QString, reason);
        // failure_target is called here without machine names, so a target can come only from the
        // item itself.
        const Json parsed = parse_json(item.toStdString());
        QCOMPARE(failure_kind(parsed), kind);
        QCOMPARE(failure_target(parsed), target);
        QCOMPARE(failure_reason(parsed), reason);
    }

    void machine_names_only_when_needed()
    {
        // Counts the calls to the source, so the test can tell a lookup that was skipped from one
        // that found nothing.
        int asked = 0;
        const MachineNamesSource source = [&] {
            ++asked;
            return MachineNames{{QStringLiteral("m-abcdefghij"), QStringLiteral("1호기")}};
        };
        const Json named = item("machine_put", "m-abcdefghij", {{"payload", {{"name", "본점"}}}});
        const Json unnamed = item("machine_delete", "m-abcdefghij");
        // One machine item carries its name in the payload and the other item is a record, so no
        // name has to be looked up: the map is empty and the source is not asked.
        QCOMPARE(machine_names_for({named, item("record", "r")}, source).size(), std::size_t(0));
        QCOMPARE(asked, 0);
        // A single machine item without a name is enough to ask the source, and it is asked once
        // for the whole list.
        const MachineNames names = machine_names_for({named, unnamed}, source);
        QCOMPARE(asked, 1);
        QCOMPARE(failure_target(unnamed, names), QStringLiteral("1호기"));
        // An id absent from the map falls back to its first 8 characters, so ten z's become eight.
        QCOMPARE(failure_target(item("machine_delete", "zzzzzzzzzz"), names), QStringLiteral("zzzzzzzz"));
    }

    void summary_of_five()
    {
        Rig rig;
        for (int i = 0; i < 5; ++i)
            rig.add_failed("item-" + std::to_string(i) + ".json",
                           item("record", "roast-" + std::to_string(i), {{"error_status", 400}}));
        const QStringList lines = failure_summary(*rig.service);
        // Five failed items give three item lines plus one line for the rest: 5 - 3 = 2, the count
        // in the last line. The item lines follow the file names, so roast-0 comes first.
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[0], QStringLiteral("배치 기록 · roast-0 · 요청 형식을 확인하고 다시 보내세요. (HTTP 400)"));
        QCOMPARE(lines[3], QStringLiteral("외 2건"));
        // This rig never creates a failed folder, so the summary must also cope with a missing
        // one.
        Rig empty;
        QVERIFY(failure_summary(*empty.service).isEmpty());
    }

    // The cloud button's tooltip lists these lines: a token the refused record's answer echoed in pieces of 4
    // is not in them, whatever the stored file holds.
    void summary_masks_a_token_echoed_in_pieces()
    {
        // The secret is registered whole, as 16 characters. The stored error holds it as four
        // groups of four with hyphens between them, so a plain search for the registered string
        // would not find it.
        register_secret(std::string_view("Tk4wN2wK3bLh2hNk"));
        Rig rig;
        rig.add_failed("item-0.json", item("record", "roast-0", {{"error_status", 400}, {"last_error", "refused Tk9v-Q2xR-7mPz-4wLs"}}));
        const QStringList lines = failure_summary(*rig.service);
        QCOMPARE(lines.size(), 1);
        // Each group is masked separately and the hyphens stay, which gives four masks. The check
        // is on the end of the line because the status advice comes before it.
        QVERIFY2(lines[0].endsWith(QStringLiteral("· refused [가림]-[가림]-[가림]-[가림]")), qPrintable(lines[0]));
    }

    void failure_time_is_local_with_zone()
    {
        // A missing failed_at and one that is not a number both give an empty text instead of an
        // error or a made-up time.
        QVERIFY(failure_time(item("record", "r")).isEmpty());
        QVERIFY(failure_time(item("record", "r", {{"failed_at", "yesterday"}})).isEmpty());
        // The quarter second is dropped, as the shown time ends at whole seconds. The expected
        // text is built from the same instant in the machine's own zone, so the test does not
        // depend on where it runs.
        const QString shown = failure_time(item("record", "r", {{"failed_at", 1765800000.25}}));
        const QDateTime local = QDateTime::fromSecsSinceEpoch(1765800000).toLocalTime();
        QCOMPARE(shown, local.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss ")) + local.timeZoneAbbreviation());
    }

    void dialog_rows_retry_and_delete()
    {
        // The service is not started in this test, so an item put back in the queue stays there to
        // be counted at the end.
        Rig rig;
        rig.add_failed("a.json", item("machine_put", "m-1", {{"server_missing", true}, {"payload", {{"name", "A"}}}}));
        rig.add_failed("b.json", item("machine_delete", "m-2", {{"server_missing", true}, {"payload", {{"name", "B"}}}}));
        auto* dialog = new CloudFailuresDialog(*rig.service);
        QCOMPARE(dialog->table()->rowCount(), 2);
        QCOMPARE(dialog->table()->item(0, 1)->text(), QStringLiteral("A"));
        // Column 0 carries the path of the item's file under Qt::UserRole, which ties a row to its
        // file whatever text the row shows.
        QVERIFY(dialog->table()->item(0, 0)->data(Qt::UserRole).toString().endsWith(QStringLiteral("a.json")));
        QVERIFY2(!dialog->retry_button()->isEnabled(), "every row is a machine deleted on the server");
        QVERIFY(!dialog->delete_button()->isEnabled());

        // Nothing selected: no question, nothing deleted.
        dialog->delete_button()->setEnabled(true);
        // A disabled button ignores click(), hence the forced enabling just before. With no row
        // selected the click must then end without a message box, since no answer is armed here
        // and a box would block the test.
        dialog->delete_button()->click();
        QCOMPARE(rig.service->outbox().failed().size(), std::size_t(2));

        dialog->table()->selectRow(1);
        QVERIFY(dialog->delete_button()->isEnabled());
        QString asked;
        // The answer is armed first because the click on the next line does not return until the
        // box is closed.
        answer_next_box(QStringLiteral("아니요"), &asked);
        dialog->delete_button()->click();
        QVERIFY(asked.startsWith(QStringLiteral("선택한 1건을 지울까요?")));
        // Refusing the question leaves both files in place, so the same selected row can be used
        // for the confirmed deletion below.
        QCOMPARE(rig.service->outbox().failed().size(), std::size_t(2));

        answer_next_box(QStringLiteral("예"));
        dialog->delete_button()->click();
        // The dialog refreshes its own table after a deletion; no reload() is needed here, unlike
        // after the file written behind its back below.
        QCOMPARE(dialog->table()->rowCount(), 1);
        QCOMPARE(dialog->table()->item(0, 1)->text(), QStringLiteral("A"));
        QVERIFY(!fs::exists(rig.outbox() / "failed" / "b.json"));

        rig.add_failed("c.json", item("record", "roast-c", {{"error_status", 500}}));
        dialog->reload();
        // One row that may be sent again is enough to enable the button, even beside a row for a
        // machine deleted on the server.
        QVERIFY(dialog->retry_button()->isEnabled());
        dialog->retry_button()->click();
        const auto left = rig.service->outbox().failed();
        // Retry moves only c.json back to the queue. The machine deleted on the server stays
        // failed, so one failed item is left, m-1, and one is queued: size() counts the queue
        // without the failed items.
        QCOMPARE(left.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(left[0]["roast_id"].get<std::string>()), QStringLiteral("m-1"));
        QCOMPARE(rig.service->outbox().size(), std::size_t(1));
        dialog->close();
    }

    void login_refuses_blank_input_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        // An e-mail of blanks counts as empty, while the password is refused only when it has no
        // characters at all; the peer tests log in with a password that has blanks around it.
        QTest::newRow("blank e-mail") << "   " << "pw";
        QTest::newRow("empty password") << "a@b.c" << "";
    }
    void login_refuses_blank_input()
    {
        QFETCH(QString, email);
        QFETCH(QString, password);
        Rig rig;
        // The worker is running so that a login sent by mistake would reach the transport and show
        // up in its requests.
        rig.service->start();
        LoginDialog dialog(*rig.service);
        dialog.email()->setText(email);
        dialog.password()->setText(password);
        dialog.ok()->click();
        QCOMPARE(dialog.message()->text(), QStringLiteral("이메일과 비밀번호를 입력하세요."));
        QVERIFY(dialog.ok()->isEnabled());
        // Stopping comes before the look at the requests, so the worker is no longer adding to the
        // list while the test reads it.
        QVERIFY(rig.service->stop(2.0));
        QVERIFY(rig.transport->requests.empty());
    }

    void login_sends_password_as_typed_and_shows_refusal()
    {
        Rig rig;
        rig.transport->script.push_back(test::ScriptedTransport::status(401, R"({"success": false, "error": "비밀번호가 틀렸습니다"})"));
        rig.service->start();
        LoginDialog dialog(*rig.service);
        dialog.email()->setText(QStringLiteral("  me@example.com "));
        dialog.password()->setText(QStringLiteral(" pw "));
        // The spy must exist before the click, or a quick answer could be missed and the wait
        // would run out.
        QSignalSpy finished(rig.service.get(), &CloudService::loginFinished);
        dialog.ok()->click();
        // click() returns before the answer is handled, so the busy state can be checked here; the
        // result reaches the dialog while finished.wait() runs the event loop.
        QVERIFY(!dialog.ok()->isEnabled());
        QCOMPARE(dialog.message()->text(), QStringLiteral("로그인 중…"));
        QVERIFY(finished.wait(5000));
        QVERIFY(dialog.ok()->isEnabled());
        // Rejected is also the result a dialog has before it is finished, so this shows that the
        // refused login did not accept it.
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QVERIFY(dialog.message()->text().contains(QStringLiteral("비밀번호가 틀렸습니다")));
        QCOMPARE(dialog.password()->text(), QStringLiteral(" pw "));
        QVERIFY(rig.service->stop(2.0));
        QVERIFY(!rig.transport->requests.empty());
        // The body proves what went out: the e-mail is trimmed, the password keeps the blank on
        // each side.
        const Json body = parse_json(rig.transport->requests.front().body);
        QCOMPARE(QString::fromStdString(body.value("email", "")), QStringLiteral("me@example.com"));
        QCOMPARE(QString::fromStdString(body.value("password", "")), QStringLiteral(" pw "));
    }

    // A refused login whose answer repeats a password too short for the secret registry, bare, under "pw=" and
    // under "pass": neither the dialog, nor the status the service reports, nor a line of the log holds it.
    void refused_login_never_shows_the_password()
    {
        Rig rig;
        // After C++ unescaping, the error is one JSON string that itself contains a small JSON
        // object with escaped quotes. The password thus appears in three shapes, each of which has
        // to be masked.
        rig.transport->script.push_back(test::ScriptedTransport::status(
            401, "{\"success\": false, \"error\": \"틀렸습니다: hx7Q2p · pw=hx7Q2p · {\\\"pass\\\": \\\"hx7Q2p\\\"}\"}"));
        rig.service->start();
        // The capture starts before the login, so the log lines written during the whole exchange
        // are checked.
        test::LogCapture log;
        LoginDialog dialog(*rig.service);
        dialog.email()->setText(QStringLiteral("me@example.com"));
        dialog.password()->setText(QStringLiteral("hx7Q2p"));
        QSignalSpy finished(rig.service.get(), &CloudService::loginFinished);
        QSignalSpy status(rig.service.get(), &CloudService::statusChanged);
        dialog.ok()->click();
        QVERIFY(finished.wait(5000));
        QVERIFY(rig.service->stop(2.0));
        const QString shown = dialog.message()->text();
        // The server's words and the mask must both be present. Without this the next check would
        // also pass for a dialog that showed nothing of the answer.
        QVERIFY2(shown.contains(QStringLiteral("틀렸습니다")) && shown.contains(QStringLiteral("[가림]")), qPrintable(shown));
        QVERIFY2(!shown.contains(QStringLiteral("hx7Q2p")), qPrintable(shown));
        // Argument 0 of loginFinished is the success flag and argument 1 the message, which must
        // be masked in the signal itself and not just in the dialog's label.
        QVERIFY(!finished.at(0).at(1).toString().contains(QStringLiteral("hx7Q2p")));
        for (const auto& s : status) QVERIFY2(!s.at(1).toString().contains(QStringLiteral("hx7Q2p")), qPrintable(s.at(1).toString()));
        // The check is on the formatted line, so it covers whatever the format adds to the bare
        // message.
        for (const LogRecord& r : log.records()) QVERIFY2(format_log_record(r).find("hx7Q2p") == std::string::npos, r.message.c_str());
    }

    void signup_opens_only_https_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("opens");
        QTest::newRow("https") << "https://cloud.example.com/signup?t=1" << true;
        QTest::newRow("local file") << "file:///etc/passwd" << false;
        QTest::newRow("plain http") << "http://cloud.example.com/signup" << false;
        QTest::newRow("other handler") << "mailto:x@y.z" << false;
        // The scheme is https here, yet the link is refused because it carries a user name and
        // password; checking the scheme alone is not enough.
        QTest::newRow("credentials in url") << "https://u:p@cloud.example.com/" << false;
    }
    void signup_opens_only_https()
    {
        QFETCH(QString, url);
        QFETCH(bool, opens);
        Rig rig;
        // json_dumps quotes and escapes the address, so the answer stays valid JSON whatever the
        // row contains.
        rig.transport->script.push_back(test::ScriptedTransport::ok("{\"register_url\": " + json_dumps(Json(url.toStdString())) + "}"));
        rig.service->start();
        UrlCatcher catcher;
        // Catching the refused schemes as well keeps the real desktop out of the test and makes a
        // link that was opened wrongly show up in the count.
        for (const char* scheme : {"https", "http", "file", "mailto"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &catcher, "open");
        LoginDialog dialog(*rig.service);
        QSignalSpy ready(rig.service.get(), &CloudService::signupReady);
        dialog.signup_btn()->click();
        QVERIFY(!dialog.signup_btn()->isEnabled());
        QVERIFY(ready.wait(5000));
        QVERIFY(dialog.signup_btn()->isEnabled());
        // The handler has already run by the time signupReady has been waited for, so the count is
        // final: 1 for the accepted link, 0 for the others.
        QCOMPARE(catcher.opened.size(), opens ? 1 : 0);
        if (opens)
            QCOMPARE(dialog.message()->text(), QStringLiteral("브라우저에서 가입을 마친 뒤 여기서 로그인하세요."));
        else
            QVERIFY(dialog.message()->text().startsWith(QStringLiteral("가입 링크를 받지 못했습니다: ")));
        // The handlers are registered for the whole process while catcher is local to this test,
        // so they must be removed before it goes.
        for (const char* scheme : {"https", "http", "file", "mailto"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        QVERIFY(rig.service->stop(2.0));
    }
};

KT_TEST_CLASS(TestCloudDialogs)

namespace {

const char* PEER_EMAIL = "op@example.com";
const char* PEER_PASSWORD = " pw "; // the blanks belong to it

// A cloud service whose client speaks HTTPS to the fake cloud.
struct PeerRig {
    QTemporaryDir dir;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<CloudService> service;

    explicit PeerRig(const test::FakeCloud& cloud)
    {
        settings = std::make_unique<Settings>(fs::path(dir.path().toStdString()) / "settings.json");
        CloudServiceDeps deps;
        const QString base = cloud.base();
        // The address is copied into the factory, so the factory holds no reference to the fake
        // cloud. Each client gets a new CurlTransport instead of one shared with the test.
        deps.client_factory = [base](const std::optional<std::string>& token, CloudClient::TokenCallback cb) {
            return std::make_unique<CloudClient>(base, std::make_shared<CurlTransport>(), token, std::move(cb), 5.0);
        };
        deps.token_store = std::make_shared<MemoryTokenStore>();
        service = std::make_unique<CloudService>(*settings, fs::path(dir.path().toStdString()) / "outbox", deps);
        service->start();
    }
    ~PeerRig()
    {
        if (service) (void)service->stop(2.0);   // a worker past the bound is the destructor's to report and wait for
    }
};

// Returns copies in journal order, matching the path exactly, so sent[0] is the first request to
// that path and the size shows whether a request was repeated.
std::vector<Json> requests_to(test::FakeCloud& cloud, const std::string& path)
{
    std::vector<Json> out;
    for (const Json& e : cloud.journal())
        if (e["path"] == path) out.push_back(e);
    return out;
}

} // namespace

class TestLoginDialogPeer : public QObject {
    Q_OBJECT
    std::unique_ptr<test::FakeCloud> _cloud;

private Q_SLOTS:
    void initTestCase()
    {
        // QSKIP in initTestCase skips every test of the class, so the later functions may use
        // _cloud without checking it.
        if (!test::python_available()) QSKIP("/usr/bin/python3 is missing");
        try {
            _cloud = std::make_unique<test::FakeCloud>();
        } catch (const std::exception& e) {
            QSKIP(e.what());
        }
    }
    void init()
    {
        set_language(QStringLiteral("ko"));
        // The reset comes before the seed, so each row starts with an empty journal and exactly
        // one user. The tests that count requests rely on that.
        _cloud->control("reset");
        // The nested braces build an object whose "users" is an array holding one user object;
        // dropping a pair would change the shape of the JSON.
        _cloud->seed({{"users", {{{"email", PEER_EMAIL}, {"password", PEER_PASSWORD}, {"token", "tok-login-1"}}}}});
    }
    // One row switches to English, and cleanup runs even after a failed check, so the language is
    // put back either way.
    void cleanup() { set_language(QStringLiteral("ko")); }

    void blank_input_sends_nothing_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::newRow("blank e-mail") << " \t  " << QString::fromUtf8(PEER_PASSWORD);
        QTest::newRow("empty password") << QString::fromUtf8(PEER_EMAIL) << "";
    }
    void blank_input_sends_nothing()
    {
        QFETCH(QString, email);
        QFETCH(QString, password);
        PeerRig rig(*_cloud);
        LoginDialog dialog(*rig.service);
        dialog.email()->setText(email);
        dialog.password()->setText(password);
        dialog.ok()->click();
        QCOMPARE(dialog.message()->text(), QStringLiteral("이메일과 비밀번호를 입력하세요."));
        QVERIFY(dialog.ok()->isEnabled());
        QVERIFY(rig.service->stop(2.0)); // anything queued would have gone out by now
        // The whole journal must be empty, not just the login path, so this also shows that a
        // service started without a token sends nothing on its own.
        QVERIFY2(_cloud->journal().empty(), _cloud->journal().dump().c_str());
    }

    void password_goes_out_with_its_blanks()
    {
        PeerRig rig(*_cloud);
        LoginDialog dialog(*rig.service);
        // The dialog has to be visible first, or the later check that it is hidden would pass
        // without the login having closed it.
        dialog.show();
        // The fake knows the address without blanks and the password with them, so the login
        // succeeds only if the first is trimmed and the second is left alone.
        dialog.email()->setText(QStringLiteral("  op@example.com "));
        dialog.password()->setText(QString::fromUtf8(PEER_PASSWORD));
        QSignalSpy finished(rig.service.get(), &CloudService::loginFinished);
        dialog.ok()->click();
        QVERIFY(!dialog.ok()->isEnabled());
        QVERIFY(finished.wait(15000));
        QCOMPARE(finished.at(0).at(0).toBool(), true);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.isVisible());
        const auto sent = requests_to(*_cloud, "/accounts/users/authenticate");
        QCOMPARE(sent.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(sent[0]["json"].value("email", "")), QString::fromUtf8(PEER_EMAIL));
        QCOMPARE(QString::fromStdString(sent[0]["json"].value("password", "")), QString::fromUtf8(PEER_PASSWORD));
        QVERIFY(rig.service->logged_in());
    }

    void wrong_password_keeps_the_dialog_open_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("message");
        QTest::newRow("Korean: the server's text") << "ko" << QStringLiteral("이메일 또는 비밀번호가 올바르지 않습니다");
        // The server gives the same refusal in both rows. In English its Korean text is not shown,
        // and the general message with the status number takes its place.
        QTest::newRow("English: the fallback") << "en" << QStringLiteral("Cloud request failed (HTTP 401)");
    }
    void wrong_password_keeps_the_dialog_open()
    {
        QFETCH(QString, language);
        QFETCH(QString, message);
        // This replaces the language set in init() and comes before the service and dialog are
        // built, so both work in the row's language from the start.
        set_language(language);
        PeerRig rig(*_cloud);
        LoginDialog dialog(*rig.service);
        dialog.show();
        dialog.email()->setText(QString::fromUtf8(PEER_EMAIL));
        dialog.password()->setText(QStringLiteral("pw")); // the stored one has blanks
        QSignalSpy finished(rig.service.get(), &CloudService::loginFinished);
        dialog.ok()->click();
        QVERIFY(!dialog.ok()->isEnabled());
        QVERIFY(finished.wait(15000));
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        QVERIFY(dialog.isVisible());
        QVERIFY(dialog.ok()->isEnabled());
        QCOMPARE(dialog.message()->text(), message);
        // Both fields keep what was typed, so the user can correct the password without entering
        // everything again.
        QCOMPARE(dialog.email()->text(), QString::fromUtf8(PEER_EMAIL));
        QCOMPARE(dialog.password()->text(), QStringLiteral("pw"));
        QVERIFY(!rig.service->logged_in());
        // A 401 must not be repeated automatically: one click makes exactly one login request.
        QCOMPARE(requests_to(*_cloud, "/accounts/users/authenticate").size(), std::size_t(1));
        dialog.close();
    }

    void signup_link_opens_only_https_data()
    {
        QTest::addColumn<QString>("answer"); // empty: the fake's own https link
        QTest::addColumn<QString>("message");
        QTest::newRow("https link") << "" << QStringLiteral("브라우저에서 가입을 마친 뒤 여기서 로그인하세요.");
        QTest::newRow("local file") << "file:///etc/passwd" << QStringLiteral("가입 링크를 받지 못했습니다: https 주소가 아닙니다");
    }
    void signup_link_opens_only_https()
    {
        QFETCH(QString, answer);
        QFETCH(QString, message);
        // Adds only the signup link to what init() seeded, and does so before the service starts.
        if (!answer.isEmpty()) _cloud->seed({{"signup_url", answer.toStdString()}});
        PeerRig rig(*_cloud);
        UrlCatcher catcher;
        for (const char* scheme : {"https", "file"}) QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &catcher, "open");
        LoginDialog dialog(*rig.service);
        QSignalSpy ready(rig.service.get(), &CloudService::signupReady);
        dialog.signup_btn()->click();
        QVERIFY(!dialog.signup_btn()->isEnabled());
        QVERIFY(ready.wait(15000));
        // A failed check returns from the function at once, so the handlers are removed before the
        // checks on the outcome, while catcher still exists.
        for (const char* scheme : {"https", "file"}) QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        QVERIFY(dialog.signup_btn()->isEnabled());
        QCOMPARE(dialog.message()->text(), message);
        // The ticket is requested once in both rows, so the refused link did arrive and was turned
        // down on this side.
        QCOMPARE(requests_to(*_cloud, "/signup/ticket").size(), std::size_t(1));
        if (answer.isEmpty()) {
            QCOMPARE(catcher.opened.size(), 1);
            // The host comes from the fake's own link, which shows that the address the server
            // sent is the one opened.
            QCOMPARE(catcher.opened[0].host(), QStringLiteral("example.invalid"));
        } else {
            QVERIFY(catcher.opened.isEmpty());
        }
    }
};

KT_TEST_CLASS(TestLoginDialogPeer)
KT_TEST_LABELS(TestLoginDialogPeer, peer)
#include "tst_cloud_dialogs.moc"
