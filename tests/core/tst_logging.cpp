/*
 * Tests that secrets are masked in log text and that the application log file is written, rotated
 * and recovered as expected. One class passes strings to redact and format_log_record and compares
 * the results. The other installs a real handler with configure_app_logging on a temporary folder,
 * logs through Logger or Qt's message functions, and reads the output back. Registered secrets and
 * the installed handler live outside the test objects, so the logging class calls
 * reset_app_logging after each test.
 */
#include "core/atomic_file.h"
#include "core/logging.h"
#include "core/settings.h"
#include "support/test_main.h"
#include "support/test_support.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace kt;
namespace fs = std::filesystem;

namespace {

// Blank lines are dropped, so the newline that ends the last record adds no extra entry. The
// counts checked below therefore say nothing about empty lines in a log.
QStringList lines_of(const fs::path& p)
{
    return QString::fromStdString(read_file(p)).split(u'\n', Qt::SkipEmptyParts);
}

// Sends file descriptor 2 to a file while alive.
class StderrToFile {
public:
    // Flushes first so that text buffered earlier still goes to the real stderr. The duplicate
    // kept in _saved is the one way back to it once descriptor 2 has been replaced.
    explicit StderrToFile(const fs::path& p) : _path(p)
    {
        std::fflush(stderr);
        _saved = ::dup(2);
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrToFile() { restore(); }
    // Puts stderr back before reading, so buffered output is flushed into the file and what the
    // test prints afterwards goes to the real stderr. Output written after this call is no longer
    // collected.
    std::string text()
    {
        restore();
        return read_file(_path);
    }

private:
    // Runs from both text() and the destructor. Setting _saved to -1 makes the second run do
    // nothing, which keeps it from closing a descriptor number that may have been reused.
    void restore()
    {
        if (_saved < 0) return;
        // The flush has to come while descriptor 2 is still the file, or buffered text would end
        // up on the real stderr.
        std::fflush(stderr);
        ::dup2(_saved, 2);
        ::close(_saved);
        _saved = -1;
    }
    fs::path _path;
    int _saved = -1;
};

} // namespace

class LogMasking : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void masks_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // The rows fix where a value ends as well as which keys count. In a URL it stops at & or
        // #, so token=abc123&page=2 loses abc123 and keeps the next parameter.
        QTest::newRow("url token keeps next param") << "GET https://h/x?token=abc123&page=2 done"
                                                    << "GET https://h/x?token=[가림]&page=2 done";
        QTest::newRow("url access_token before fragment") << "/a?x=1&Access_Token =zz#frag"
                                                          << "/a?x=1&Access_Token =[가림]#frag";
        // The Authorization value has spaces in it, so the mask runs to the end of the line, while
        // the newline and the next line survive.
        QTest::newRow("authorization header to end of line") << "headers Authorization: Bearer abc.def ghi\nnext line"
                                                             << "headers Authorization: [가림]\nnext line";
        QTest::newRow("quoted authorization keeps quotes") << "{\"authorization\": \"Basic xyz\", \"a\": 1}"
                                                           << "{\"authorization\": \"[가림]\", \"a\": 1}";
        QTest::newRow("json password keeps quotes") << "{\"email\": \"a@b\", \"password\": \"hunter2\"}"
                                                    << "{\"email\": \"a@b\", \"password\": \"[가림]\"}";
        QTest::newRow("single-quoted secret") << "{'secret': 's3', 'x': 1}" << "{'secret': '[가림]', 'x': 1}";
        // An escaped quote belongs to the value. Stopping at it would leave cd in the output.
        QTest::newRow("escaped quote inside quoted secret") << "{\"password\": \"ab\\\"cd\", \"next\": 1}"
                                                            << "{\"password\": \"[가림]\", \"next\": 1}";
        // The word Bearer and the credential after it are replaced together. Ending the value at
        // the first space would mask Bearer and show abc.def.
        QTest::newRow("bare bearer") << "token=Bearer abc.def; rest" << "token=[가림]; rest";
        QTest::newRow("bare key at end of longer word") << "cloud_token=xyz,other=1" << "cloud_token=[가림],other=1";
        QTest::newRow("bare value stops at brace") << "{api_key: k1}" << "{api_key: [가림]}";
        QTest::newRow("case-insensitive key") << "PassWd = p4ss end" << "PassWd = [가림] end";
        QTest::newRow("already masked") << "token=[가림] \"password\": \"[가림]\" Authorization: [가림]"
                                        << "token=[가림] \"password\": \"[가림]\" Authorization: [가림]";
        // Key words have to end where the word ends: tokens and secretary merely begin with one,
        // so the text is left alone.
        QTest::newRow("no secret") << "tokens were 5, secretary: Kim" << "tokens were 5, secretary: Kim";
    }

    void masks()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(redact(text.toStdString())), expected);
        // Masking twice changes nothing more.
        QCOMPARE(QString::fromStdString(redact(redact(text.toStdString()))), expected);
    }

    void masks_registered_secrets()
    {
        register_secret(std::string_view("s3cr3tTOKEN"));
        // The first secret is a prefix of this one. Replacing the shorter one first would leave
        // "-long-form" behind the mask, so the longer match has to win.
        register_secret(std::string_view("s3cr3tTOKEN-long-form"));
        // An empty secret would match at every position of a text. Registering one has to have no
        // effect, which the "nothing here" check below confirms.
        register_secret(std::string_view(""));
        register_secret(QString());
        QCOMPARE(redact("prefixs3cr3tTOKENsuffix"), std::string("prefix[가림]suffix"));
        QCOMPARE(redact("x s3cr3tTOKEN-long-form y"), std::string("x [가림] y"));
        QCOMPARE(redact("nothing here"), std::string("nothing here"));
        // The fourth field carries a traceback, which has to be masked just like the message.
        const LogRecord r{LogLevel::ERROR, "kt.test", "failed",
                          "Traceback (most recent call last):\n  File \"x\", line 1\nValueError: bad s3cr3tTOKEN\n", 0};
        const std::string text = format_log_record(r);
        QVERIFY(text.find("s3cr3tTOKEN") == std::string::npos);
        QVERIFY(text.find("ValueError: bad [가림]") != std::string::npos);
    }

    // A secret echoed back whole, in short pieces or under a short key: a registered token of 16 characters,
    // and a 6-character password that the registry does not take (masked everywhere it would blot out words)
    // but whose sender knows it. A lone short word that happens to occur in a secret gives nothing away and
    // stays.
    void echoed_secrets_data()
    {
        QTest::addColumn<QString>("secret");
        QTest::addColumn<bool>("known");  // passed to redact by the caller that sent it, else registered
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        const QString token = QStringLiteral("Tk9vQ2xR7mPz4wLs"), pw = QStringLiteral("hx7Q2p");
        QTest::newRow("16, whole") << token << false << "refused Tk9vQ2xR7mPz4wLs here" << "refused [가림] here";
        // Cuts of 7, 7 and 2 characters add up to the 16 of the token. Even the two-letter rest is
        // masked here, because the pieces together spell the secret.
        QTest::newRow("16, pieces of 7") << token << false << R"({"echo": ["Tk9vQ2x", "R7mPz4w", "Ls"]})"
                                         << R"({"echo": ["[가림]", "[가림]", "[가림]"]})";
        QTest::newRow("16, pieces of 4") << token << false << "bad Tk9v-Q2xR-7mPz-4wLs!" << "bad [가림]-[가림]-[가림]-[가림]!";
        QTest::newRow("16, pw= key") << token << false << "pw=Tk9vQ2xR7mPz4wLs&x=1" << "pw=[가림]&x=1";
        QTest::newRow("16, one short piece alone") << token << false << "Tk9v at 10:15" << "Tk9v at 10:15";
        QTest::newRow("6, whole") << pw << true << "no user for hx7Q2p." << "no user for [가림].";
        QTest::newRow("6, in one piece of 7 or less") << pw << true << R"(["hx7Q2p"])" << R"(["[가림]"])";
        // The 6 characters arrive as 4 and 2, and both are masked because the caller handed the
        // password to redact.
        QTest::newRow("6, pieces of 4") << pw << true << "got hx7Q 2p" << "got [가림] [가림]";
        QTest::newRow("6, pw= key") << pw << true << "pw=hx7Q2p" << "pw=[가림]";
        // Here the caller does not supply the password, so the mask comes from the key names pass
        // and Passcode.
        QTest::newRow("6, pass key, unknown") << pw << false << R"({"pass": "hx7Q2p", "Passcode": "hx7Q2p"})"
                                              << R"({"pass": "[가림]", "Passcode": "[가림]"})";
        // Short keys have to stand as words of their own: bypass and compass end in pass but mask
        // nothing.
        QTest::newRow("short keys only as words") << pw << false << "bypass=on compass: north" << "bypass=on compass: north";
    }
    void echoed_secrets()
    {
        QFETCH(QString, secret);
        QFETCH(bool, known);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        std::vector<std::string> sent;
        // A secret marked as known goes to redact as an argument for that one call and is not
        // registered, so such a row tests the argument alone.
        if (known) sent.push_back(secret.toStdString());
        else register_secret(secret);
        QCOMPARE(QString::fromStdString(redact(text.toStdString(), sent)), expected);
    }

    // Secrets as the program meets them, against lines of the logger whose name ends in a key word.
    void registered_secrets_against_token_logger_data()
    {
        QTest::addColumn<QString>("how");        // "text": register_secret; "settings": a stored settings value
        QTest::addColumn<QByteArray>("stored");  // the secret's text, or the settings file's JSON value
        QTest::addColumn<QString>("secret");     // the text a line carries
        QTest::addColumn<bool>("masked");
        // Masking e or 1 wherever it occurs would ruin ordinary lines. Seven letters are still too
        // few to be masked, while the eight-letter row at the end is masked.
        QTest::newRow("one letter") << "text" << QByteArray("e") << "e" << false;
        QTest::newRow("a digit") << "text" << QByteArray("1") << "1" << false;
        QTest::newRow("seven letters") << "text" << QByteArray("passwd7") << "passwd7" << false;
        // Eleven digits would be long enough, but the JSON value is a number and not a string, so
        // it is not treated as a secret.
        QTest::newRow("non-text value") << "settings" << QByteArray("12345678901") << "12345678901" << false;
        QTest::newRow("real token") << "text" << QByteArray("eyJ0eXAiOiJKV1Qi.e1.sig") << "eyJ0eXAiOiJKV1Qi.e1.sig" << true;
        QTest::newRow("token from settings") << "settings" << QByteArray("\"tok-41d3-e1e1-stored\"")
                                             << "tok-41d3-e1e1-stored" << true;
        QTest::newRow("eight Korean letters") << "text" << QByteArray("비밀번호비밀번호") << "비밀번호비밀번호" << true;
    }
    void registered_secrets_against_token_logger()
    {
        QFETCH(QString, how);
        QFETCH(QByteArray, stored);
        QFETCH(QString, secret);
        QFETCH(bool, masked);
        if (how == QLatin1String("text")) {
            register_secret(stored.toStdString());
        } else {
            QTemporaryDir dir;
            const fs::path path = fs::path(dir.path().toStdString()) / "settings.json";
            // The stored bytes are pasted in as a JSON literal, which is why the text row brings
            // its own quotes and the number row has none.
            write_file_atomic(path, "{\"cloud_password\": " + stored.toStdString() + "}");
            // Constructing Settings is the whole step: it loads the file, and the secret has to
            // stay masked after this object is gone.
            Settings settings(path);
        }
        const std::string s = secret.toStdString();
        // The logger name ends in "token" and is followed by a colon, which looks like a key with
        // a value. Masking the finished line as one string could take the first word of the
        // message for a secret.
        auto line = [](const std::string& message) {
            return format_log_record(LogRecord{LogLevel::WARNING, "kt.cloud.token", message, {}, 0});
        };
        // Ordinary words and numbers, and the logger's own name, are never masked.
        const std::string ordinary = "자격 증명 저장소를 쓸 수 없어 클라우드 로그인은 이번 실행 동안만 유지됩니다: "
                                     "secret service error 1, retry e1 at 10:15";
        const QString shown = QString::fromStdString(line(ordinary));
        QVERIFY2(shown.endsWith(QString::fromStdString(" WARNING kt.cloud.token: " + ordinary)), qPrintable(shown));
        const std::string carrying = "응답에 " + s + " 포함";
        const std::string expected = masked ? "응답에 [가림] 포함" : carrying;
        // Takes what follows the logger name, so the changing time stamp stays out of the
        // comparison.
        QCOMPARE(QString::fromStdString(line(carrying)).section(QStringLiteral("kt.cloud.token: "), 1),
                 QString::fromStdString(expected));
    }
};
KT_TEST_CLASS(LogMasking)

class AppLogging : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this after each test function, also when a check has failed and returned
    // early, so a handler left installed does not reach the next test.
    void cleanup() { reset_app_logging(); }

    void line_format()
    {
        QTemporaryDir dir;
        const fs::path file = fs::path(dir.path().toStdString()) / "logs" / "kalvo-torvela.log";
        configure_app_logging(file);
        Logger log{"kt.test.module"};
        log.debug("dropped");
        log.info("hello password=pw1");
        log.error("boom", "Traceback (most recent call last):\n  line two");
        reset_app_logging();
        const QStringList lines = lines_of(file);
        // One line for info, one for error and two for the traceback make four. The debug record
        // is below the level that gets written.
        QCOMPARE(lines.size(), 4);
        const QRegularExpression head(QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2},\\d{3} "));
        QVERIFY2(head.match(lines[0]).hasMatch(), qPrintable(lines[0]));
        QVERIFY(lines[0].endsWith(QStringLiteral(" INFO kt.test.module: hello password=[가림]")));
        QVERIFY(lines[1].endsWith(QStringLiteral(" ERROR kt.test.module: boom")));
        QCOMPARE(lines[2], QStringLiteral("Traceback (most recent call last):"));
        QCOMPARE(lines[3], QStringLiteral("  line two"));
        QVERIFY(fs::is_directory(file.parent_path()));
        // The missing logs folder is created by the logging code and has to be open to its owner
        // alone (0700).
        QCOMPARE(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    }

    void qt_messages_are_logged()
    {
        QTemporaryDir dir;
        const fs::path file = fs::path(dir.path().toStdString()) / "app.log";
        configure_app_logging(file);
        // Qt's own messages arrive under the logger name qt, with the same masking and the same
        // level limit as the program's records.
        qWarning("from qt token=abc");
        qDebug("qt debug dropped");
        reset_app_logging();
        const QStringList lines = lines_of(file);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].endsWith(QStringLiteral(" WARNING qt: from qt token=[가림]")), qPrintable(lines[0]));
    }

    void same_path_twice_one_handler()
    {
        QTemporaryDir dir;
        const fs::path a = fs::path(dir.path().toStdString()) / "a.log";
        const fs::path b = fs::path(dir.path().toStdString()) / "b.log";
        const auto h1 = configure_app_logging(a);
        // The extra "." gives the same file a different spelling. Comparing the paths as plain
        // text would install a second handler and write "once" twice.
        const auto h2 = configure_app_logging(fs::path(dir.path().toStdString()) / "." / "a.log");
        QCOMPARE(h1, h2);
        Logger{"kt.test"}.info("once");
        // Read while the handler is still open, so a record has to reach the file without waiting
        // for a close.
        QCOMPARE(lines_of(a).size(), 1);
        const auto h3 = configure_app_logging(b);
        QVERIFY(h3 != h1);
        Logger{"kt.test"}.info("second file");
        QCOMPARE(lines_of(a).size(), 1);
        QCOMPARE(lines_of(b).size(), 1);
        // The first handler is closed: it writes nothing more.
        h1->emit(LogRecord{LogLevel::INFO, "kt.test", "late", {}, 0});
        QCOMPARE(lines_of(a).size(), 1);
    }

    void fallback_to_stderr_once()
    {
        QTemporaryDir dir;
        // A plain file stands where a folder is needed, so creating logs below it fails whatever
        // rights the user running the test has.
        const fs::path blocker = fs::path(dir.path().toStdString()) / "plain-file";
        write_file_atomic(blocker, "x");
        // The capture and the redirect both have to exist before the first configure call, since
        // that call issues the warning.
        test::LogCapture capture;
        StderrToFile err(fs::path(dir.path().toStdString()) / "stderr.txt");
        const auto h1 = configure_app_logging(blocker / "logs" / "app.log");
        const auto h2 = configure_app_logging(blocker / "logs" / "app.log");
        const auto h3 = configure_app_logging(std::nullopt);
        Logger{"kt.test"}.info("to stderr secret=abc");
        const QStringList lines = QString::fromStdString(err.text()).split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(h1, h2);
        QCOMPARE(h1, h3);
        int warnings = 0;
        for (const auto& r : capture.records())
            if (r.level == LogLevel::WARNING && r.message.rfind("로그 파일을 열지 못해 stderr로 기록합니다: ", 0) == 0)
                ++warnings;
        QCOMPARE(warnings, 1);
        // The three configure calls give one warning and the info call gives one record. A handler
        // added per call would repeat the info line.
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines[0].contains(QStringLiteral(" WARNING kt.core.logging: 로그 파일을 열지 못해 stderr로 기록합니다: ")));
        QVERIFY(lines[1].endsWith(QStringLiteral(" INFO kt.test: to stderr secret=[가림]")));
    }

    void no_path_no_error()
    {
        test::LogCapture capture;
        QTemporaryDir dir;
        StderrToFile err(fs::path(dir.path().toStdString()) / "stderr.txt");
        configure_app_logging(std::nullopt);
        const std::string text = err.text();
        QVERIFY(capture.contains(LogLevel::WARNING, "로그 파일을 열지 못해 stderr로 기록합니다: 로그 파일 경로를 사용할 수 없습니다"));
        QVERIFY(text.find("로그 파일 경로를 사용할 수 없습니다") != std::string::npos);
    }

    void rotation()
    {
        QTemporaryDir dir;
        const fs::path file = fs::path(dir.path().toStdString()) / "r.log";
        configure_app_logging(file);
        Logger log{"kt.test"};
        // With 23 characters of time, 15 of level and name, and the newline, a line takes 9039
        // bytes. 221 of them fit below 2,000,000 (1,997,619 bytes), so 1600 lines fill seven files
        // and start an eighth.
        const std::string chunk(9000, 'x');
        // 2,000,000 bytes per generation: seven generations of writes need six rollovers.
        for (int i = 0; i < 1600; ++i) log.info(chunk);
        reset_app_logging();
        auto gen = [&](int n) { return fs::path(file.string() + "." + std::to_string(n)); };
        QVERIFY(fs::exists(file));
        // Five numbered files are kept beside the current one, and older ones are dropped. The
        // lower size bound catches a rollover that comes too early.
        for (int n = 1; n <= 5; ++n) {
            QVERIFY2(fs::exists(gen(n)), gen(n).c_str());
            QVERIFY(fs::file_size(gen(n)) < 2'000'000);
            QVERIFY(fs::file_size(gen(n)) > 1'900'000);
        }
        QVERIFY(!fs::exists(gen(6)));
        QVERIFY(fs::file_size(file) < 2'000'000);
    }

    // A full disk (a file size limit here) that takes none, part or all but the newline of a record: the record is
    // there whole or not at all, and the next one, once there is room, starts on a line of its own.
    void full_disk_data()
    {
        QTest::addColumn<int>("short_by");   // bytes of the record's line that find no room
        QTest::newRow("no room") << -1;
        // The last letter takes three bytes in UTF-8. Two bytes short means the newline and the
        // final byte of that letter are missing.
        QTest::newRow("cut inside a character") << 2;
        QTest::newRow("all but the newline") << 1;
    }
    void full_disk()
    {
        QFETCH(int, short_by);
        QTemporaryDir dir;
        const fs::path file = fs::path(dir.path().toStdString()) / "full.log";
        configure_app_logging(file);
        Logger log{"kt.test"};
        log.info("before");
        const std::string message = "로그 기록이 잘립니다";
        // "<23-character time> INFO kt.test: <message>\n"
        const std::size_t line_bytes = 23 + std::strlen(" INFO kt.test: ") + message.size() + 1;
        const std::size_t size = fs::file_size(file);
        struct rlimit saved {};
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &saved) == 0);
        // Writing past the limit raises SIGXFSZ, which ends the process by default. With the
        // signal ignored, the write fails with an error, as it would on a full disk.
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = saved;
        // Lowers the soft limit alone, so it can be raised again afterwards. The line here has 68
        // bytes: for short_by 2 there is room for 66, for -1 there is none.
        limit.rlim_cur = rlim_t(size + (short_by < 0 ? 0 : line_bytes - std::size_t(short_by)));
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &limit) == 0);
        log.info(message);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, old_handler);
        // The file is back at its old length, so a part that did get written has to be cut off
        // again.
        QCOMPARE(fs::file_size(file), size);
        log.info("after");
        reset_app_logging();
        const std::string bytes = read_file(file);
        // A broken character would be decoded to a replacement character and encoded back to
        // different bytes, so equality proves the file is valid UTF-8.
        QVERIFY(QString::fromUtf8(bytes.data(), qsizetype(bytes.size())).toUtf8() == QByteArray::fromStdString(bytes));
        const QStringList lines = lines_of(file);
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines[0].endsWith(" INFO kt.test: before"), qPrintable(lines[0]));
        QVERIFY2(lines[1].endsWith(" INFO kt.test: after"), qPrintable(lines[1]));
    }
};
KT_TEST_CLASS(AppLogging)

#include "tst_logging.moc"
