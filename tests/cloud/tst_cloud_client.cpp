/*
 * Drives the cloud client against an in-process transport that answers from a script, so no test
 * here opens a connection. A test pushes its answers in the order the client will ask for them,
 * calls the client, then checks the recorded requests or the raised CloudError. A request beyond
 * the script is still recorded before it fails, so the request counts also reveal unexpected
 * traffic. The helpers for Retry-After, machine names, gzip, case folding and JSON are called
 * directly, and a function ending in _data supplies the rows for the test of the same name.
 */
#include "cloud/cloud_api.h"
#include "cloud/cloud_http.h"
#include "core/case_fold.h"
#include "core/i18n.h"
#include "core/json_text.h"
#include "core/logging.h"
#include "support/test_main.h"
#include "cloud/scripted_transport.h"

#include <QProcess>
#include <QtTest>
#include <cmath>

using namespace kt;
using kt::test::ScriptedTransport;

namespace {

// Gives a new transport per call, so scripts and recorded requests do not carry over between
// tests. A test that adds answers after building the client keeps its own pointer to it.
std::shared_ptr<ScriptedTransport> transport() { return std::make_shared<ScriptedTransport>(); }

const std::string LOGIN_OK = R"({"user": {"token": "tok-1", "nickname": "김", "permissions": []}})";

} // namespace

class CloudClientTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void envelope_data()
    {
        // A row fills either "result" or "message": envelope() takes an empty result as the sign
        // that parse() must throw.
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("result");   // JSON of the result, or empty when an error is expected
        QTest::addColumn<QString>("message");
        QTest::newRow("204") << 204 << "" << "null" << "";
        QTest::newRow("null result") << 200 << R"({"success": true, "result": null})" << "null" << "";
        // A missing "result" is refused although an explicit null in the row above is accepted:
        // the key has to be present.
        QTest::newRow("no result") << 200 << R"({"success": true})" << "" << "서버 응답 형식이 명세와 다릅니다 (success·result 없음)";
        // The text "true" does not count as the boolean true.
        QTest::newRow("text success") << 200 << R"({"success": "true", "result": 1})" << "" << "서버 응답 형식이 명세와 다릅니다 (success·result 없음)";
        QTest::newRow("array") << 201 << "[1]" << "" << "서버 응답 형식이 명세와 다릅니다 (success·result 없음)";
        QTest::newRow("html 502") << 502 << "<html>bad gateway</html>" << "" << "서버 오류 (502)";
        // An empty error text falls back to the general sentence with the status. The body holds
        // both "details" and "result" so that the test can tell which of the two ends up in the
        // error's details.
        QTest::newRow("empty error") << 500 << R"({"success": false, "error": "", "details": null, "result": {"x": 1}})" << "" << "서버 오류 (500)";
        QTest::newRow("server text") << 409 << R"({"success": false, "error": "이름 충돌", "code": "name_taken"})" << "" << "이름 충돌";
    }
    void envelope()
    {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, result);
        QFETCH(QString, message);
        // The address is not contacted: parse() gets a finished answer and the transport stays
        // unused.
        CloudClient client(QStringLiteral("https://127.0.0.1:1/api"), transport());
        HttpResponse r{status, {}, body.toStdString()};
        if (!result.isEmpty()) {
            QCOMPARE(QString::fromStdString(json_dumps(client.parse(r))), result);
            return;
        }
        try {
            client.parse(r);
            QFAIL("no error");
        } catch (const CloudError& e) {
            QCOMPARE(e.message(), message);
            QCOMPARE(e.status, status);
            if (status == 500) QVERIFY(e.details.is_null()); // a present "details" wins even when null
            if (status == 409) QCOMPARE(e.code.value_or(""), std::string("name_taken"));
            // Among the error rows 500 and 502 may be retried; 200, 201 and 409 may not, since the
            // same request would meet the same answer.
            QCOMPARE(e.retryable(), status >= 500);
        }
    }

    void notifications_from_error_answer()
    {
        CloudClient client(QStringLiteral("https://127.0.0.1:1"), transport());
        HttpResponse r{503, {}, R"({"success": false, "notifications": {"unqualified": 2}})"};
        QVERIFY_THROWS_EXCEPTION(CloudError, client.parse(r));
        // The counts were taken over even though parse() threw: a 503 still updates the
        // notifications.
        QCOMPARE(client.notifications().unqualified, 2);
        // Unqualified entries name no machine, so they are pending for an arbitrary name too.
        QVERIFY(client.notifications().pending_for(QStringLiteral("아무"), std::nullopt));
        client.parse(HttpResponse{204, {}, R"({"notifications": {"unqualified": 0}})"});
        QCOMPARE(client.notifications().unqualified, 2); // a 204 reads nothing
    }

    void plain_http_base_is_refused()
    {
        auto t = transport();
        CloudClient client(QStringLiteral("http://127.0.0.1:1/api/"), t);
        // The constructor drops the trailing slash but accepts the http address; the refusal comes
        // with the first request.
        QCOMPARE(client.base(), std::string("http://127.0.0.1:1/api"));
        try {
            client.login(QStringLiteral("a@b.c"), QStringLiteral("pw-secret"));
            QFAIL("sent in clear");
        } catch (const CloudError& e) {
            // Status 0 marks a failure without an HTTP answer.
            QCOMPARE(e.status, 0);
            QCOMPARE(e.message(), QStringLiteral("서버에 연결하지 못했습니다: 클라우드 주소는 https://로 시작해야 합니다"));
        }
        // The refusal comes before the transport is reached, so the password did not leave the
        // client.
        QVERIFY(t->requests.empty());
        // The reason inside the sentence is ours too: an English operator reads no Korean and no untranslated part.
        set_language(QStringLiteral("en"));
        // Stays empty if the login does not throw, and the comparison at the end then fails.
        QString english;
        try {
            client.login(QStringLiteral("a@b.c"), QStringLiteral("pw-secret"));
        } catch (const CloudError& e) {
            english = e.message();
        }
        // The language is global. It is put back before the comparison because a failing QCOMPARE
        // returns at once and would leave the later tests in English.
        set_language(QStringLiteral("ko"));
        QCOMPARE(english, QStringLiteral("Could not connect to the server: the cloud address must begin with https://"));
    }

    void relogin_once_after_401()
    {
        auto t = transport();
        // Declared before the client, so the vector outlives the callback that refers to it.
        std::vector<std::optional<std::string>> tokens;
        CloudClient client(QStringLiteral("https://127.0.0.1:1"), t, std::nullopt,
                           [&](const std::optional<std::string>& tok) { tokens.push_back(tok); });
        t->script.push_back(ScriptedTransport::ok(LOGIN_OK));
        client.login(QStringLiteral("a@b.c"), QStringLiteral("pw-secret"));
        // The lock request gets a 401, the client logs in again with the remembered password and
        // receives tok-2, and the repeated lock request gets another 401, which is raised instead
        // of starting a third login.
        t->script.push_back(ScriptedTransport::status(401));
        t->script.push_back(ScriptedTransport::ok(R"({"user": {"token": "tok-2"}})"));
        t->script.push_back(ScriptedTransport::status(401));
        try {
            client.lock_schedule("2026-03-01");
            QFAIL("second 401 not raised");
        } catch (const CloudError& e) {
            QVERIFY(e.auth());
        }
        // Login, lock, second login, repeated lock.
        QCOMPARE(t->requests.size(), std::size_t(4));
        // Index 3 is the repeated lock; with tok-1 here the new token would not have been used.
        QCOMPARE(t->header(3, "Authorization"), std::string("Bearer tok-2"));
        // Two logins give two calls; the 401 answers add none.
        QCOMPARE(tokens.size(), std::size_t(2));
    }

    void refused_relogin_forgets_the_password()
    {
        auto t = transport();
        CloudClient client(QStringLiteral("https://127.0.0.1:1"), t);
        t->script.push_back(ScriptedTransport::ok(LOGIN_OK));
        client.login(QStringLiteral("a@b.c"), QStringLiteral("pw-secret"));
        // The lock request is refused, and so is the login the client tries on its own with the
        // remembered password.
        t->script.push_back(ScriptedTransport::status(401));
        t->script.push_back(ScriptedTransport::status(401, R"({"success": false, "error": "비밀번호가 틀렸습니다"})"));
        QVERIFY_THROWS_EXCEPTION(CloudError, client.lock_schedule("2026-03-01"));
        // The next request gets its 401 back without another login with the rejected password.
        t->script.push_back(ScriptedTransport::status(401));
        QVERIFY_THROWS_EXCEPTION(CloudError, client.lock_schedule("2026-03-01"));
        // Login, lock, refused login, second lock. Another login would find the script empty but
        // still be recorded as a fifth request.
        QCOMPARE(t->requests.size(), std::size_t(4));
        QCOMPARE(t->requests.back().url.find("/authenticate"), std::string::npos);
    }

    void stored_token_401_raises_without_login()
    {
        auto t = transport();
        // The client starts with a token but has not seen a password, so it has nothing to log in
        // with after a 401.
        CloudClient client(QStringLiteral("https://127.0.0.1:1"), t, std::string("old"));
        t->script.push_back(ScriptedTransport::status(401));
        QVERIFY_THROWS_EXCEPTION(CloudError, client.lock_schedule("2026-03-01"));
        QCOMPARE(t->requests.size(), std::size_t(1));
    }

    void post_roast_headers_and_gzip()
    {
        auto t = transport();
        CloudClient client(QStringLiteral("https://127.0.0.1:1"), t, std::string("tok"));
        t->script.push_back(ScriptedTransport::ok(R"({"roast_id": "r1"})"));
        // The key of 100 characters is cut to 64 in the header.
        QCOMPARE(client.post_roast(Json{{"roast_id", "r1"}}, std::string(100, 'k')), std::string("r1"));
        QCOMPARE(t->header(0, "Idempotency-Key"), std::string(64, 'k'));
        // A small body goes out uncompressed; the body with 40000 characters of notes further down
        // is sent as gzip.
        QCOMPARE(t->header(0, "Content-Encoding"), std::string("<none>"));
        t->script.push_back(ScriptedTransport::ok("null"));
        client.post_roast(Json{{"roast_id", "r2"}, {"notes", std::string(40000, 'n')}});
        QCOMPARE(t->header(1, "Idempotency-Key"), std::string("<none>"));
        QCOMPARE(t->header(1, "Content-Encoding"), std::string("gzip"));
        QVERIFY(t->requests[1].body.size() < 2000);
        try {
            // JSON has no NaN, so the record is refused with a 422 made by the client itself; the
            // request count stays at 2.
            client.post_roast(Json{{"roast_id", "r3"}, {"x", std::nan("")}});
            QFAIL("NaN sent");
        } catch (const CloudError& e) {
            QCOMPARE(e.status, 422);
        }
        QCOMPARE(t->requests.size(), std::size_t(2));
    }

    void profile_download_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        const std::string text = "header\r\nline 2\n";
        const std::string gz = gzip_compress(text);
        QTest::newRow("plain") << QByteArray::fromStdString(text) << "";
        QTest::newRow("gzip") << QByteArray::fromStdString(gz) << "";
        QTest::newRow("gzip cut") << QByteArray::fromStdString(gz.substr(0, gz.size() / 2)) << "프로파일 gzip 파일이 끝나기 전에 끊겼습니다";
        std::string corrupt = gz;
        // A gzip header without optional fields takes 10 bytes, so byte 12 lies in the compressed
        // data: the header still reads as gzip and the fault shows up while inflating. The XOR is
        // with a value other than zero, so the byte is sure to change.
        corrupt[12] = char(corrupt[12] ^ 0x55);
        QTest::newRow("gzip corrupt") << QByteArray::fromStdString(corrupt) << "프로파일 gzip 파일이 손상됐습니다";
        // 0xE9 is é in Latin-1, but in UTF-8 it opens a sequence of three bytes that the text does
        // not finish.
        QTest::newRow("latin1") << QByteArray("caf\xe9") << "프로파일 파일이 UTF-8 텍스트가 아닙니다";
    }
    void profile_download()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        auto t = transport();
        CloudClient client(QStringLiteral("https://127.0.0.1:1"), t, std::string("tok"));
        t->script.push_back(ScriptedTransport::status(200, body.toStdString()));
        try {
            const std::string got = client.get_profile("r1");
            // Reaching this line in a row that expects an error is itself the failure.
            QVERIFY2(error.isEmpty(), "no error raised");
            // The carriage return must survive: line ends are not converted.
            QCOMPARE(got, std::string("header\r\nline 2\n"));
        } catch (const CloudProfileContentError& e) {
            QCOMPARE(e.message(), error);
            // Fetching the same damaged file again would not help, so the error must not invite a
            // retry.
            QVERIFY(!e.retryable());
        }
    }

    void inflater_cap()
    {
        const std::string zeros(1 << 20, '\0');
        const std::string gz = gzip_compress(zeros);
        // A cap equal to the size, 1048576 bytes, lets the data through; one byte less below gives
        // TooLarge. The zeros shrink to a small input, so the cap has to act on the output.
        GzipInflater exact(zeros.size());
        QCOMPARE(exact.feed(gz), GzipInflater::Fault::None);
        QVERIFY(exact.finished());
        GzipInflater small(zeros.size() - 1);
        QCOMPARE(small.feed(gz), GzipInflater::Fault::TooLarge);
        QVERIFY(small.output().size() <= zeros.size()); // never more than the cap + 1
    }

    void retry_after_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<double>("expected"); // -1: null
        QTest::newRow("5") << "5" << 5.0;
        QTest::newRow("120 capped") << "120" << 60.0;
        // A negative number is refused as malformed, while a date in the past is valid and gives
        // 0.
        QTest::newRow("negative") << "-1" << -1.0;
        QTest::newRow("nan") << "nan" << -1.0;
        QTest::newRow("word") << "soon" << -1.0;
        QTest::newRow("past date") << "Sun, 01 Mar 2026 08:00:00 GMT" << 0.0;
        QTest::newRow("date ahead") << "Sun, 01 Mar 2026 08:00:30 GMT" << 30.0;
    }
    void retry_after()
    {
        QFETCH(QString, value);
        QFETCH(double, expected);
        const double eight = 1772352000.0; // 2026-03-01T08:00:00Z
        // The past date is ten seconds ago; the other one 30 s ahead.
        const auto got = parse_retry_after(value.toStdString(), value.contains("08:00:00") ? eight + 10 : eight);
        // The expected -1 stands for "no value". Only the row dated 08:00:00 gets a clock ten
        // seconds later, which would give -10 and is raised to 0; the row dated 08:00:30 is
        // compared with 08:00:00 and gives 30.
        if (expected < 0) QVERIFY(!got.has_value());
        else QVERIFY2(got && std::abs(*got - expected) < 1e-6, value.toUtf8().constData());
    }

    void machine_names()
    {
        // A weak tag is reduced to its bare content when that is a number; one with letters and a
        // strong tag stay as they are.
        QCOMPARE(QString::fromStdString(machine_if_match("W/\"42\"")), QStringLiteral("42"));
        QCOMPARE(QString::fromStdString(machine_if_match("W/\"a1\"")), QStringLiteral("W/\"a1\""));
        QCOMPARE(QString::fromStdString(machine_if_match("\"42\"")), QStringLiteral("\"42\""));
        QVERIFY(matches_machine(QStringLiteral(" Roaster A "), std::nullopt, QStringLiteral("roaster a"), std::nullopt));
        // Needs the full case folding, which turns ß into ss; lowering letter by letter would
        // leave the two names different.
        QVERIFY(matches_machine(QStringLiteral("Straße"), std::nullopt, QStringLiteral("STRASSE"), std::nullopt));
        // An id on one side alone rules out a match even though the names are equal.
        QVERIFY(!matches_machine(QStringLiteral("A"), std::nullopt, QStringLiteral("A"), QStringLiteral("id1")));
        QVERIFY(!matches_machine(QString(), std::nullopt, QString(), std::nullopt));
        // Equal ids decide the match, whatever the names say.
        QVERIFY(matches_machine(QStringLiteral("A"), QStringLiteral("id1"), QStringLiteral("B"), QStringLiteral("id1")));
        const QString decomposed = QString::fromUtf8("\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab"); // 한 as jamo
        QCOMPARE(normalize_machine_name(Json(decomposed.toStdString())), QStringLiteral("한"));
        // The first name is empty once trimmed, the second is one character over the limit of 60.
        for (const std::string& bad : {std::string("  "), std::string(61, 'x')}) {
            try {
                normalize_machine_name(Json(bad));
                QFAIL("accepted");
            } catch (const CloudError& e) {
                QCOMPARE(e.status, 422);
                QCOMPARE(QString::fromStdString(e.details.dump()), QString::fromUtf8(R"({"name":"1–60자 필요"})"));
            }
        }
    }

    void full_case_fold_matches_python()
    {
        // Mixes letters whose folding is longer than they are, such as ß to ss and ﬃ to ffi, with
        // 𐐀, which takes two UTF-16 units in a QString.
        const QString sample = QString::fromUtf8("Straße ẞ ŉ ǰ ΐ ﬀ ﬃ İ Σς Ǆ ᾈ ﬆ Ａ ꭰ 𐐀 Kalvo");
        QProcess py;
        py.start(QStringLiteral(KT_PYTHON),
                 {QStringLiteral("-c"), QStringLiteral("import sys; sys.stdout.buffer.write(sys.stdin.buffer.read().decode().casefold().encode())")});
        QVERIFY(py.waitForStarted());
        py.write(sample.toUtf8());
        // The script reads its input to the end; without this close it would go on waiting and not
        // finish.
        py.closeWriteChannel();
        QVERIFY(py.waitForFinished());
        QCOMPARE(full_case_fold(sample), QString::fromUtf8(py.readAllStandardOutput()));
    }

    void outbox_reader_accepts_nan_tokens_only_when_asked()
    {
        // The third value holds the word NaN inside a string, which must stay text while the bare
        // tokens become numbers.
        const std::string text = R"({"a": NaN, "b": [Infinity, -Infinity], "c": "NaN \u0000 text"})";
        QVERIFY_THROWS_EXCEPTION(JsonError, parse_json(text));
        JsonLimits l;
        l.nan_tokens = true;
        const Json v = parse_json(text, l);
        QVERIFY(std::isnan(v["a"].get<double>()));
        QVERIFY(std::isinf(v["b"][0].get<double>()) && v["b"][1].get<double>() < 0);
        // The length is given because the text contains a NUL, at which a plain literal would end:
        // 3 + 1 + 1 + 1 + 4 = 10 characters.
        QCOMPARE(v["c"].get<std::string>(), std::string("NaN \0 text", 10));
    }
};
KT_TEST_CLASS(CloudClientTest)

#include "tst_cloud_client.moc"
