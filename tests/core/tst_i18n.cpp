/*
 * Checks the translation layer: lookup of Korean source texts in an English catalogue, matching of
 * finished texts against templates, plural forms, fallbacks and use from several threads. The
 * first class loads small catalogues from temporary folders and compares what _() and its
 * relatives return. The second scans the program's source files for literals passed to translation
 * calls and looks each one up in the shipped catalogue. The chosen language is shared by the whole
 * process, so tests select it before they translate, and several put it back to Korean.
 */
#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/i18n.h"
#include "core/text_util.h"
#include "support/test_main.h"
#include "support/test_support.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

using namespace kt;
namespace fs = std::filesystem;

// Lets FmtArgs be used as the type of a column in the QtTest table of english_data().
Q_DECLARE_METATYPE(kt::FmtArgs)

namespace {

// Keys in an order where catalogue order alone would pick the wrong pattern.
const char* const CATALOGUE = R"({
  "안녕": "Hello",
  "배치 {n}개 완료": "{n} batches done",
  "온도 {temp:.1f}도": "Temperature {temp:.1f} degrees",
  "{a} 중 {b}": "{b} of {a}",
  "로스터 {name} {state}": "Roaster {name} is {state}",
  "로스터 {name} 연결됨": "Roaster {name} connected",
  "단계 {x}끝": "Stage end {x}",
  "단계 {x} {y}": "Stage {x} then {y}",
  "반복 {x} {x}": "Repeat {x}",
  "위치 {0}": "Position {0}",
  "속성 {a.b}": "Attribute {a}",
  "줄 {a}\n끝": "Line {a}\nend",
  "필드 {missing}": "Field {other}",
  "중괄호 {{그대로}}": "Braces {{as is}}",
  "공백": "  ",
  "배치 {count}개": "{count} batch",
  "배치 {count}개들": "{count} batches",
  "옮긴 이벤트 목록: {events}": "Events moved: {events}",
  "{e} 시간 없음 → {t}": "{e} (no time) → {t}"
})";

// The returned path is good only as long as dir lives, since the folder is deleted with it.
fs::path write_catalogue(const QTemporaryDir& dir, std::string_view text, const char* name = "en.json")
{
    const fs::path p = fs::path(dir.path().toStdString()) / name;
    write_file_atomic(p, text);
    return p;
}

} // namespace

// Most tests share the catalogue above through _catalogue; those that need a broken or smaller one
// write their own.
class Translation : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;
    fs::path _catalogue;

private Q_SLOTS:
    // QtTest calls this once before the first test, so the file is there for each of them.
    void initTestCase() { _catalogue = write_catalogue(_dir, CATALOGUE); }
    // Several tests leave the language at en; this puts the process back to Korean.
    void cleanupTestCase() { set_language(QStringLiteral("ko")); }

    void korean_fills_the_source()
    {
        set_language(QStringLiteral("ko"));
        QCOMPARE(language(), QStringLiteral("ko"));
        // 21.25 is exact in binary, so .1f meets a tie and rounds it to the even digit: 21.2, not
        // 21.3.
        QCOMPARE(_("온도 {temp:.1f}도", {{"temp", 21.25}}), QStringLiteral("온도 21.2도"));
        QCOMPARE(_("안녕"), QStringLiteral("안녕"));
        // In Korean the first argument is shown as it is and the English fallback is ignored.
        QCOMPARE(kt::error_message(QStringLiteral("파일 오류"), QStringLiteral("File error")), QStringLiteral("파일 오류"));
    }

    // A row without args passes a finished text. Unless that text is itself a key, it has to be
    // matched back to a template, and the captured parts go into the English one.
    void english_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<FmtArgs>("args");
        QTest::addColumn<QString>("expected");
        QTest::newRow("exact") << "안녕" << FmtArgs{} << "Hello";
        QTest::newRow("exact template, spec applies") << "온도 {temp:.1f}도" << FmtArgs{{"temp", 21.25}}
                                                       << "Temperature 21.2 degrees";
        // The capture is the text 21.25 and not a number, so the .1f of the target does not apply
        // to it; the row above passes a number and gets 21.2.
        QTest::newRow("captured number keeps its text") << "온도 21.25도" << FmtArgs{} << "Temperature 21.25 degrees";
        QTest::newRow("captured") << "배치 3개 완료" << FmtArgs{} << "3 batches done";
        // The pattern captures n = 3, but the caller's n = 7 is used.
        QTest::newRow("explicit overrides captured") << "배치 3개 완료" << FmtArgs{{"n", 7}} << "7 batches done";
        // Captures are filled in by name, so the target may turn their order round.
        QTest::newRow("fields reordered") << "가 중 나" << FmtArgs{} << "나 of 가";
        // Two entries match. The fixed text of "로스터 {name} {state}" has 5 characters, spaces
        // included, that of "로스터 {name} 연결됨" has 8, so the second is used although it stands later
        // in the catalogue.
        QTest::newRow("longer literal wins") << "로스터 R1 연결됨" << FmtArgs{} << "Roaster R1 connected";
        // Two entries match with 4 fixed characters each. "단계 {x}끝" would take x = "1 2"; "단계 {x}
        // {y}" takes x = 1 and y = 2끝, and its two fields beat one.
        QTest::newRow("more fields win at equal literal") << "단계 1 2끝" << FmtArgs{} << "Stage 1 then 2끝";
        // A field may hold line breaks: a takes 가, the newline and 나.
        QTest::newRow("field spans lines") << "줄 가\n나\n끝" << FmtArgs{} << "Line 가\n나\nend";
        // "배치 {n}개 완료" fits inside this text but has to cover it from start to end; the next row
        // has the extra text at the other end.
        QTest::newRow("whole text only") << "앞 배치 3개 완료" << FmtArgs{} << "앞 배치 3개 완료";
        QTest::newRow("whole text only, tail") << "배치 3개 완료 뒤" << FmtArgs{} << "배치 3개 완료 뒤";
        // The fixed parts, 단계 with its space and 끝, use up the four characters and leave nothing
        // for x. An empty field is no match.
        QTest::newRow("head and tail overlap") << "단계 끝" << FmtArgs{} << "단계 끝";
        // Repeated, numbered and attribute fields are not used for matching, so this text and
        // those of the next two rows stay Korean.
        QTest::newRow("repeated field is no pattern") << "반복 가 가" << FmtArgs{} << "반복 가 가";
        QTest::newRow("positional field is no pattern") << "위치 5" << FmtArgs{} << "위치 5";
        QTest::newRow("attribute field is no pattern") << "속성 5" << FmtArgs{} << "속성 5";
        // n could capture {k}, but a text that has a field itself is a template, not a finished
        // text.
        QTest::newRow("template is never matched") << "배치 {k}개 완료" << FmtArgs{} << "배치 {k}개 완료";
        // Without values the entry comes back as written. With values, as in the next row, it is
        // formatted, and doubled braces become single ones.
        QTest::newRow("no values: braces untouched") << "중괄호 {{그대로}}" << FmtArgs{} << "Braces {{as is}}";
        QTest::newRow("values: braces unescaped") << "중괄호 {{그대로}}" << FmtArgs{{"x", 1}} << "Braces {as is}";
        QTest::newRow("unknown text") << "모르는 문장" << FmtArgs{} << "모르는 문장";
        // "{e} 시간 없음 → {t}" covers one arrow and the captured text has two, so the expected result
        // needs that entry applied twice.
        QTest::newRow("captured Korean is translated in its turn")
            << "옮긴 이벤트 목록: A 시간 없음 → 0:01, B 시간 없음 → 0:02" << FmtArgs{}
            << "Events moved: A (no time) → 0:01, B (no time) → 0:02";
        QTest::newRow("captured Korean without an entry stays") << "옮긴 이벤트 목록: 가나" << FmtArgs{}
                                                                << "Events moved: 가나";
        // A capture that is itself a key gets its English text as well.
        QTest::newRow("captured exact key") << "옮긴 이벤트 목록: 안녕" << FmtArgs{} << "Events moved: Hello";
    }

    void english()
    {
        QFETCH(QString, message);
        QFETCH(FmtArgs, args);
        QFETCH(QString, expected);
        set_language(QStringLiteral("en"), _catalogue);
        QCOMPARE(language(), QStringLiteral("en"));
        QCOMPARE(_(message, args), expected);
        // The memoised lookup gives the same answer the second time.
        QCOMPARE(_(message, args), expected);
    }

    void bad_target_falls_back_to_the_source()
    {
        set_language(QStringLiteral("en"), _catalogue);
        test::LogCapture log;
        // The English text names other, for which there is no value. The error is logged and the
        // Korean source is filled in instead.
        QCOMPARE(_("필드 {missing}", {{"missing", "x"}}), QStringLiteral("필드 x"));
        QVERIFY(log.contains(LogLevel::ERROR, "Invalid placeholders for translation key '필드 {missing}'"));
        log.clear();
        // Here the entry is found by pattern, with missing = 가. The log names the finished text,
        // and that text comes back unchanged.
        QCOMPARE(_("필드 가"), QStringLiteral("필드 가"));
        QVERIFY(log.contains(LogLevel::ERROR, "Invalid placeholders for translation key '필드 가'"));
        log.clear();
        // Korean: a missing value leaves the source as it is.
        set_language(QStringLiteral("ko"));
        // b has no value, so the text is left whole rather than half filled with a = 1.
        QCOMPARE(_("값 {a} {b}", {{"a", 1}}), QStringLiteral("값 {a} {b}"));
    }

    void error_message_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("expected");
        QTest::newRow("translated") << "안녕" << "Hello";
        // No entry fits and the text has Hangul, so an English reader gets the fallback sentence.
        QTest::newRow("Korean without entry") << "번역 없는 오류" << "Fallback sentence.";
        // Text without Hangul, such as a library's own message, passes through although it has no
        // entry.
        QTest::newRow("library text") << "connection refused" << "connection refused";
        // The pattern gives "다섯 batches done", which still has Hangul, so the mixed sentence is
        // dropped for the fallback.
        QTest::newRow("captured Korean stays Korean") << "배치 다섯개 완료" << "Fallback sentence.";
    }

    void error_message()
    {
        QFETCH(QString, message);
        QFETCH(QString, expected);
        set_language(QStringLiteral("en"), _catalogue);
        QCOMPARE(kt::error_message(message, QStringLiteral("Fallback sentence.")), expected);
    }

    void plural()
    {
        set_language(QStringLiteral("ko"));
        // The number picks the form and also fills {count}: 1 takes the first text, 3 takes the
        // second.
        QCOMPARE(_n(QStringLiteral("배치 {count}개"), QStringLiteral("배치 {count}개들"), 1), QStringLiteral("배치 1개"));
        QCOMPARE(_n(QStringLiteral("배치 {count}개"), QStringLiteral("배치 {count}개들"), 3), QStringLiteral("배치 3개들"));
        set_language(QStringLiteral("en"), _catalogue);
        QCOMPARE(_n(QStringLiteral("배치 {count}개"), QStringLiteral("배치 {count}개들"), 1), QStringLiteral("1 batch"));
        // Zero takes the plural form.
        QCOMPARE(_n(QStringLiteral("배치 {count}개"), QStringLiteral("배치 {count}개들"), 0), QStringLiteral("0 batches"));
        // A given count wins over the number that chose the form.
        QCOMPARE(_n(QStringLiteral("배치 {count}개"), QStringLiteral("배치 {count}개들"), 2, {{"count", "두"}}),
                 QStringLiteral("두 batches"));
    }

    void missing_translations()
    {
        set_language(QStringLiteral("en"), _catalogue);
        const QStringList keys{QStringLiteral("없음"), QStringLiteral("안녕"), QStringLiteral("공백"), QStringLiteral("없음")};
        // 공백 has an entry, but a blank one, which counts as missing. 없음 is listed once though it
        // was asked for twice, and the result is sorted.
        QCOMPARE(kt::missing_translations(keys), (QStringList{QStringLiteral("공백"), QStringLiteral("없음")}));
    }

    void language_codes()
    {
        // An unknown code selects Korean, even with a usable catalogue given.
        set_language(QStringLiteral("fr"), _catalogue);
        QCOMPARE(language(), QStringLiteral("ko"));
        QCOMPARE(_("안녕"), QStringLiteral("안녕"));

        test::LogCapture log;
        // English stays selected although its file is missing: the failure is logged and texts
        // come back in Korean.
        set_language(QStringLiteral("en"), fs::path(_dir.path().toStdString()) / "missing.json");
        QCOMPARE(language(), QStringLiteral("en"));
        QCOMPARE(_("안녕"), QStringLiteral("안녕"));
        QVERIFY(log.contains(LogLevel::ERROR, "Unable to load English language catalog: "));
        // With no entry loaded 안녕 stays Hangul, so the fallback is shown.
        QCOMPARE(kt::error_message(QStringLiteral("안녕"), QStringLiteral("Hi")), QStringLiteral("Hi"));
    }

    void refuses_a_catalogue_that_is_no_mapping()
    {
        QTemporaryDir dir;
        const auto p = write_catalogue(dir, R"(["안녕"])");
        // load_catalogue throws to its caller, while set_language logs the same message and goes
        // on without entries.
        try {
            load_catalogue(p);
            QFAIL("accepted a catalogue that is a list");
        } catch (const FormatError& e) {
            QCOMPARE(e.message(), QStringLiteral("translation catalog must map strings to strings"));
        }
        test::LogCapture log;
        set_language(QStringLiteral("en"), p);
        QVERIFY(log.contains(LogLevel::ERROR,
                             "Unable to load English language catalog: translation catalog must map strings to strings"));
        QCOMPARE(_("안녕"), QStringLiteral("안녕"));
    }

    // Workers translate finished texts by pattern while the main thread does: every thread matches
    // with its own compiled patterns and sees the same results.
    void patterns_from_several_threads()
    {
        QTemporaryDir dir;
        // One entry has fixed text only at its end, the other only between its fields, so each
        // loop below uses two different patterns.
        set_language(QStringLiteral("en"), write_catalogue(dir, R"({"{n}개 남음": "{n} left", "{a}와 {b}": "{a} and {b}"})"));
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 300; ++i) {
                    // t * 1000 + i keeps the texts of the threads apart: 0 to 299, 1000 to 1299
                    // and so on. No thread asks for a text that another has already had
                    // translated.
                    const QString n = QString::fromStdString(std::to_string(t * 1000 + i));
                    // The threads only count mismatches; the comparison waits until they have been
                    // joined.
                    if (_(n + QStringLiteral("개 남음")) != n + QStringLiteral(" left")) ++wrong;
                    if (_(n + QStringLiteral("와 ") + n) != n + QStringLiteral(" and ") + n) ++wrong;
                }
            });
        for (auto& th : threads) th.join();
        QCOMPARE(wrong.load(), 0);
        set_language(QStringLiteral("ko"));
    }

    // One bad entry costs its own text: the rest of English stays, and the log names the key.
    void skips_a_bad_entry_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("key");
        // The rows put the bad entry in the middle, at the start and at the end, so loading has to
        // go on past it wherever it stands.
        QTest::newRow("number value") << R"({"안녕": "Hello", "숫자": 1, "{n}개": "{n} items"})" << "숫자";
        QTest::newRow("null value") << R"({"빈값": null, "안녕": "Hello", "{n}개": "{n} items"})" << "빈값";
        QTest::newRow("object value") << R"({"안녕": "Hello", "{n}개": "{n} items", "겹침": {"en": "x"}})" << "겹침";
    }

    void skips_a_bad_entry()
    {
        QFETCH(QString, text);
        QFETCH(QString, key);
        QTemporaryDir dir;
        const auto p = write_catalogue(dir, text.toStdString());
        test::LogCapture log;
        set_language(QStringLiteral("en"), p);
        QVERIFY(log.contains(LogLevel::WARNING, "Skipping translation entry '" + key.toStdString() + "'"));
        // A single bad entry is a warning; the error is for a catalogue that cannot be loaded as a
        // whole.
        QVERIFY(!log.contains(LogLevel::ERROR, "Unable to load"));
        QCOMPARE(_("안녕"), QStringLiteral("Hello"));
        // The template after or before the bad entry still works as a pattern, here with n = 3.
        QCOMPARE(_("3개"), QStringLiteral("3 items"));
        // The skipped key has no English text and comes back as it is.
        QCOMPARE(_(key), key);
        set_language(QStringLiteral("ko"));
    }

    void resolve_language_data()
    {
        QTest::addColumn<QString>("preference"); // "<none>" for absent
        QTest::addColumn<bool>("existed");
        QTest::addColumn<QString>("system");
        QTest::addColumn<QString>("expected");
        QTest::newRow("ko") << "ko" << true << "en" << "ko";
        QTest::newRow("en") << "en" << true << "ko" << "en";
        QTest::newRow("system ko") << "system" << true << "ko" << "ko";
        QTest::newRow("system en") << "system" << true << "en" << "en";
        QTest::newRow("none, new settings, en") << "<none>" << false << "en" << "en";
        QTest::newRow("none, new settings, ko") << "<none>" << false << "ko" << "ko";
        // Settings that already existed without a language keep Korean, even on an English system.
        // Only new settings follow the system.
        QTest::newRow("none, existing settings") << "<none>" << true << "en" << "ko";
        // A value other than ko, en and system means Korean and does not fall through to the
        // system language, which is en here.
        QTest::newRow("other value") << "fr" << false << "en" << "ko";
    }

    void resolve_language()
    {
        QFETCH(QString, preference);
        QFETCH(bool, existed);
        QFETCH(QString, system);
        QFETCH(QString, expected);
        const auto pref = preference == QStringLiteral("<none>") ? std::nullopt : std::optional<QString>(preference);
        QCOMPARE(kt::resolve_language(pref, existed, system), expected);
    }

    // Workers translate finished texts while the memo fills and is cleared.
    void translates_from_two_threads()
    {
        set_language(QStringLiteral("en"), _catalogue);
        std::atomic<int> wrong{0};
        // Each round asks for a new text, 3000 per thread. The offsets 0 and 100000 keep the two
        // ranges apart, so both threads add to the memo throughout.
        auto work = [&](int offset) {
            for (int i = 0; i < 3000; ++i) {
                const int n = offset + i;
                const QString num = QString::fromStdString(std::to_string(n));
                const QString got = _(QStringLiteral("배치 ") + num + QStringLiteral("개 완료"));
                if (got != num + QStringLiteral(" batches done")) ++wrong;
            }
        };
        std::thread a(work, 0), b(work, 100000);
        a.join();
        b.join();
        // wrong is read after both joins, so no thread can still change it.
        QCOMPARE(wrong.load(), 0);
    }
};
KT_TEST_CLASS(Translation)

// Every Korean text that the sources pass to _(), _n() or error_message() as a literal has an English entry.
class TranslationCoverage : public QObject {
    Q_OBJECT

public:
    // Reads one string literal expression at `pos` (adjacent literals joined; u8/u/L prefixes,
    // QStringLiteral and QString::fromUtf8 wrappers); nullopt when the argument is not a literal.
    static std::optional<std::string> literal_at(const std::string& s, std::size_t& pos)
    {
        // pos is shared with the caller and moves on through the source as parts are read.
        auto skip_ws = [&] {
            while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
        };
        skip_ws();
        // A wrapper is stripped and its argument read by a recursive call: QStringLiteral("던짐")
        // gives 던짐 and leaves pos behind the closing bracket. With no literal inside, the result
        // is nullopt.
        for (const char* wrapper : {"QStringLiteral(", "QString::fromUtf8(", "u8(", "QLatin1String("}) {
            const std::string w = wrapper;
            if (s.compare(pos, w.size(), w) == 0) {
                pos += w.size();
                auto inner = literal_at(s, pos);
                skip_ws();
                // The bracket is stepped over only when it comes right after the literal.
                // Otherwise pos stays before the rest of the argument, and keys_in sees that the
                // literal was not all of it.
                if (inner && pos < s.size() && s[pos] == ')') ++pos;
                return inner;
            }
        }
        // Stays nullopt until a literal has been read, so an empty literal is told apart from
        // none.
        std::optional<std::string> out;
        while (true) {
            skip_ws();
            // p looks ahead, while pos moves only past white space and complete literals. What is
            // no literal is left for the caller to judge.
            std::size_t p = pos;
            for (const char* prefix : {"u8", "u", "U", "L"}) {
                const std::size_t n = std::strlen(prefix);
                // A prefix counts only with a quote right behind it; a name that starts with u or
                // L is no literal.
                if (s.compare(p, n, prefix) == 0 && p + n < s.size() && s[p + n] == '"') {
                    p += n;
                    break;
                }
            }
            if (p >= s.size() || s[p] != '"') break;
            ++p;
            std::string text;
            while (p < s.size() && s[p] != '"') {
                char c = s[p++];
                // Ordinary bytes are copied one by one, which keeps multi-byte UTF-8 characters
                // whole.
                if (c != '\\') {
                    text += c;
                    continue;
                }
                const char e = s[p++];
                switch (e) {
                case 'n': text += '\n'; break;
                case 't': text += '\t'; break;
                case 'r': text += '\r'; break;
                case '0': text += '\0'; break;
                case 'x': {
                    std::size_t used = 0;
                    // Takes up to two hex digits and steps over as many as were used: 21 gives 33,
                    // the character !.
                    text += char(std::stoi(s.substr(p, 2), &used, 16));
                    p += used;
                    break;
                }
                case 'u': {
                    // Four hex digits name a code point, which is stored as UTF-8 like the rest of
                    // the text: ac00 becomes the three bytes of 가.
                    const char32_t cp = char32_t(std::stoul(s.substr(p, 4), nullptr, 16));
                    p += 4;
                    text += QString::fromUcs4(&cp, 1).toStdString();
                    break;
                }
                default: text += e; break; // \" \\ \'
                }
            }
            pos = p + 1;
            // Neighbouring literals are joined as the compiler does it, so a long text split over
            // several lines is still one key.
            out = out.value_or(std::string()) + text;
        }
        return out;
    }

    // Korean literal keys of the translation calls in one source text.
    static std::set<std::string> keys_in(const std::string& source)
    {
        // Texts thrown through fail(...) and the error constructors are shown through error_message too.
        static thread_local const QRegularExpression call(
            QStringLiteral("(?<![A-Za-z0-9_])(_n|_|error_message|fail|[A-Z][A-Za-z0-9]*Error)\\s*\\("));
        std::set<std::string> keys;
        // The expression counts UTF-16 units while literal_at counts bytes: 가 is one unit in text
        // and three bytes in source.
        const QString text = QString::fromStdString(source);
        auto it = call.globalMatch(text);
        while (it.hasNext()) {
            const auto m = it.next();
            // Offsets are UTF-16; map back to UTF-8 bytes.
            std::size_t pos = text.left(m.capturedEnd(0)).toStdString().size();
            // _n takes two texts, one for each form, and both are keys; for the other calls only
            // the first argument is read.
            const int count = m.captured(1) == QStringLiteral("_n") ? 2 : 1;
            for (int i = 0; i < count; ++i) {
                // An argument that is not a literal, such as the variable in _(name), ends the
                // search in this call.
                const auto lit = literal_at(source, pos);
                if (!lit) break;
                while (pos < source.size() && std::isspace(static_cast<unsigned char>(source[pos]))) ++pos;
                // A literal that is only the start of a composed text ("... " + n) is matched by pattern at
                // run time; only a literal that is the whole argument is a key.
                const bool whole = pos < source.size() && (source[pos] == ',' || source[pos] == ')');
                // A literal without Hangul needs no English entry and is left out.
                if (whole && has_hangul(QString::fromStdString(*lit))) keys.insert(*lit);
                // Only a comma leads to a second text; the step over it puts pos at the start of
                // that argument.
                if (pos >= source.size() || source[pos] != ',') break;
                ++pos;
            }
        }
        return keys;
    }

private Q_SLOTS:
    void scanner_reads_literals()
    {
        // The sample covers wrappers, escapes, joined literals and both texts of _n. Left out of
        // the expected set are 무시, because my_ is another name, the variable name, and 조합, because
        // it is joined with n at run time.
        const std::string src = "throw ProfileError(QStringLiteral(\"던짐\"), cause); fail(\"실패 {x}\", {{\"x\", 1}});\n"
                                "x = kt::_(u8\"가 {n}\\n\" \"나\", {{\"n\", 1}});\n"
                                "y = _n(QStringLiteral(\"배치 하나\"), \"배치 \\\"{count}\\\"\", n);\n"
                                "z = error_message(\"오류\\x21\", fallback); my_(\"무시\"); _(name);"
                                "w = _(QString::fromUtf8(\"조합 \") + n);";
        const std::set<std::string> expected{"던짐", "실패 {x}", "가 {n}\n나", "배치 하나", "배치 \"{count}\"", "오류!"};
        QCOMPARE(keys_in(src), expected);
    }

    void shipped_catalogue_loads()
    {
        const auto entries = load_catalogue(test::data_root() / "i18n" / "en.json");
        QVERIFY(!entries.empty());
        for (const auto& [key, value] : entries) {
            QVERIFY2(!value.trimmed().isEmpty(), qPrintable(QStringLiteral("blank entry for ") + key));
            // The English text may only name fields the source has.
            std::set<std::string> source_fields, target_fields;
            try {
                // A text that parse_template refuses has no fields to compare, so its entry is
                // passed over.
                for (const auto& p : parse_template(key.toStdString()))
                    if (p.is_field) source_fields.insert(p.text);
                for (const auto& p : parse_template(value.toStdString()))
                    if (p.is_field) target_fields.insert(p.text);
            } catch (const FormatError&) {
                continue;
            }
            // Checked in one direction only: an extra field in the English text could not be
            // filled, while the English may leave out a field of the source.
            for (const auto& f : target_fields)
                QVERIFY2(source_fields.count(f), qPrintable(key + QStringLiteral(" names a field the source lacks: ")
                                                                + QString::fromStdString(f)));
        }
        test::LogCapture log;
        // No path is given here, so this loads the catalogue the way the application's default
        // does, not through the path used above.
        set_language(QStringLiteral("en"));
        QVERIFY(!log.contains(LogLevel::ERROR, "Unable to load English language catalog"));
        set_language(QStringLiteral("ko"));
    }

    void every_source_text_has_an_entry()
    {
        std::set<QString> catalogue;
        // Only the keys matter here; shipped_catalogue_loads() looks at the values.
        for (const auto& [key, value] : load_catalogue(test::data_root() / "i18n" / "en.json")) catalogue.insert(key);
        QStringList missing;
        int scanned = 0;
        for (const auto& e : fs::recursive_directory_iterator(test::source_root() / "src")) {
            const auto ext = e.path().extension();
            if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
            ++scanned;
            // Keys are collected file by file, so a missing text used in two files is listed once
            // for each, with the file's name.
            for (const auto& key : keys_in(read_file(e.path()))) {
                const QString k = QString::fromStdString(key);
                if (!catalogue.count(k))
                    missing << QString::fromStdString(e.path().filename().string()) + QStringLiteral(": ") + k;
            }
        }
        // A folder without sources would give no missing texts either; this keeps such a run from
        // passing.
        QVERIFY(scanned > 0);
        // QtTest cuts long messages: the full list goes to standard error.
        if (!missing.isEmpty()) std::fputs(qPrintable(missing.join(u'\n') + u'\n'), stderr);
        // The short message carries the number of missing texts and the first of them.
        QVERIFY2(missing.isEmpty(), qPrintable(QString::fromStdString(std::to_string(missing.size()))
                                               + QStringLiteral(" source texts missing in en.json, first: ")
                                               + missing.value(0)));
    }
};
KT_TEST_CLASS(TranslationCoverage)

#include "tst_i18n.moc"
