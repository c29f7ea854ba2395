// Python-compatible number texts, JSON layouts and format templates, checked against /usr/bin/python3.
#include "core/errors.h"
#include "core/json_text.h"
#include "core/pyformat.h"
#include "core/strformat.h"
#include "core/text_util.h"
#include "support/test_main.h"
#include "support/test_support.h"

#include <QtTest/QTest>
#include <bit>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <random>

using kt::Json;

namespace {

// Exact transport of doubles to Python: float.fromhex reads these ("nan", "inf" included).
std::string hex(double x) { return fmt::format("{:a}", x); }

// Runs the oracle on a JSON array in, reads a JSON array out.
Json python_map(const std::string& script, const Json& input)
{
    // The script must read one JSON value from stdin and print one to stdout, as anything else
    // makes Json::parse throw. dump() writes NaN and infinities as null and throws on invalid
    // UTF-8, so callers send doubles as hex texts and broken bytes in hex or not at all.
    const std::string out = kt::test::run_python(script, input.dump());
    return Json::parse(out);
}

// Returns a fixed list of awkward values followed by random_count random ones. The seed is
// constant, so a failure shows up again on the next run.
std::vector<double> sample_doubles(std::size_t random_count)
{
    const double inf = std::numeric_limits<double>::infinity();
    // The list holds signed zeros, the smallest subnormal, both sides of the border between
    // subnormal and normal numbers, and the largest finite values. It also holds the points where
    // Python's repr changes style: 1e15 and 1e-4 are written out, 1e16 and 1e-5 get an exponent.
    std::vector<double> v = {0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 2.225073858507201e-308,
                             std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                             1e16, 1e16 - 2, 9999999999999998.0, 1e15, 123456789012345680.0, 1e-5, 1e-4,
                             0.0001234, 0.1 + 0.2, 0.1, 1.0 / 3, 2.0 / 3, 1.5e-7, 3.0, -1.25, 2.675, 1e22, 1e23,
                             std::nan(""), inf, -inf, 100.0, 1e-310, 4.35, 0.5, 1.5, 2.5, -0.5};
    std::mt19937_64 rng(20240611);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> exp10(-30, 30);
    for (std::size_t i = 0; i < random_count; ++i) {
        switch (i % 3) {
        case 0: { // any bit pattern: subnormals, huge values, NaN payloads
            // A pattern that happens to be NaN is swapped for a finite number, for example 0.25 at
            // i = 3. NaN itself is covered by the fixed list.
            const double d = std::bit_cast<double>(rng());
            v.push_back(std::isnan(d) ? 1.0 / double(i + 1) : d);
            break;
        }
        case 1: v.push_back(unit(rng) * 1000.0); break;
        // Drawing the decimal exponent separately spreads the values evenly over about sixty
        // orders of magnitude; a plain uniform draw would almost never give a tiny number.
        default: v.push_back(unit(rng) * std::pow(10.0, exp10(rng))); break;
        }
    }
    return v;
}

// Mismatches in full (the first 40), so a failure says what differs.
void compare_lists(const std::vector<std::string>& ours, const Json& theirs, const std::vector<std::string>& inputs)
{
    // The sizes must agree before the loop indexes theirs by the positions of ours. A failure here
    // returns from this helper only, so the caller goes on with its next line although the test is
    // already marked as failed. The length of inputs is not checked: callers must push one label
    // per result.
    QCOMPARE(theirs.size(), ours.size());
    int mismatches = 0;
    std::string shown;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        // The Python scripts report an exception as null, and the callers here store "<error>" for
        // a FormatError, so a refusal on both sides counts as agreement.
        const std::string expected = theirs[i].is_null() ? "<error>" : theirs[i].get<std::string>();
        if (ours[i] != expected) {
            // Every mismatch is counted but only the first 40 are spelled out: with 50 of them the
            // message says 50 and lists 40.
            if (mismatches++ < 40) shown += "\n  " + inputs[i] + ": ours " + ours[i] + " python " + expected;
        }
    }
    if (mismatches) QFAIL(qPrintable(QString::fromStdString(std::to_string(mismatches) + " mismatches:" + shown)));
}

} // namespace

class PyNumberTextTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs this before the other slots, and a skip here skips the whole class, including
    // slots such as round_to_int that never call Python.
    void initTestCase()
    {
        if (!kt::test::python_available()) QSKIP("/usr/bin/python3 is missing");
    }

    void repr_matches_python()
    {
        const auto values = sample_doubles(10000);
        Json in = Json::array();
        std::vector<std::string> ours, labels;
        // One hex text serves as both input and label. It carries the exact bits, so Python
        // formats the very same double and a failing value can be pasted back unchanged.
        for (double x : values) {
            in.push_back(hex(x));
            ours.push_back(kt::py_repr(x));
            labels.push_back(hex(x));
        }
        const Json out = python_map("import sys, json\n"
                                    "print(json.dumps([repr(float.fromhex(h)) for h in json.load(sys.stdin)]))",
                                    in);
        compare_lists(ours, out, labels);
    }

    void g_and_fixed_match_python()
    {
        const auto values = sample_doubles(1500);
        Json in = Json::array();
        std::vector<std::string> ours, labels;
        for (std::size_t i = 0; i < values.size(); ++i) {
            const double x = values[i];
            // The precisions cycle with the index instead of being crossed with every value, which
            // keeps the run short. Index 20, for example, gets 2 significant digits for g and 8
            // decimals for fixed.
            const int gp = int(i % 18);     // 0 behaves as 1, as in printf
            const int fp = int(i % 12);
            in.push_back({hex(x), gp, fp});
            // Each value yields two results, g first and fixed second. The script below appends in
            // the same order, and compare_lists pairs purely by position.
            ours.push_back(kt::py_g(x, gp));
            labels.push_back(hex(x) + " g" + std::to_string(gp));
            // py_fixed of huge values is long but exact; Python agrees digit for digit.
            ours.push_back(kt::py_fixed(x, fp));
            labels.push_back(hex(x) + " f" + std::to_string(fp));
        }
        const Json out = python_map("import sys, json\n"
                                    "r = []\n"
                                    "for h, g, f in json.load(sys.stdin):\n"
                                    "    x = float.fromhex(h)\n"
                                    "    r.append('%.*g' % (g, x)); r.append(format(x, '.%df' % f))\n"
                                    "print(json.dumps(r))",
                                    in);
        compare_lists(ours, out, labels);
        // Without a precision, six significant digits apply. The exponent of 0.0001234 is -4, the
        // lowest that %g still writes out, while that of 1234567 is 6, which is not below the
        // precision and so switches to exponent form.
        QCOMPARE(kt::py_g(0.0001234), std::string("0.0001234"));
        QCOMPARE(kt::py_g(1234567.0), std::string("1.23457e+06"));
    }

    void round_half_even_matches_python()
    {
        std::vector<double> values = sample_doubles(600);
        // Exact and near ties at several decimal places.
        for (int k = -400; k <= 400; ++k) {
            // Each line aims at one digit count: ties for n = 0, near ties for n = 1 and n = 2,
            // ties for n = -1, and values a hair above a tie for n = -2. With k = 5 they give 5.5,
            // 0.25, 0.025, 25 and 250.0001; the last must round to 300, although 250 itself would
            // go to the even 200.
            values.push_back(k + 0.5);
            values.push_back(k / 20.0);
            values.push_back(k / 200.0);
            values.push_back(k * 5.0);
            values.push_back(k * 50.0 + 0.0001);
        }
        values.push_back(2.675);
        values.push_back(1e300);
        values.push_back(-1e-300);
        Json in = Json::array();
        std::vector<std::string> ours, labels;
        for (double x : values) {
            // A negative n rounds to tens and hundreds, as Python's round() does.
            for (int n = -2; n <= 6; ++n) {
                // On an array these braces append the pair [hex, n]. Had the target been a JSON
                // object, the same call would add a member instead.
                in.push_back({hex(x), n});
                std::string r;
                try {
                    // The results are compared as repr texts, not as doubles, so -0.0 differs from
                    // 0.0 and NaN matches NaN.
                    r = kt::py_repr(kt::round_half_even(x, n));
                } catch (const kt::FormatError&) {
                    r = "<error>";
                }
                ours.push_back(r);
                labels.push_back(hex(x) + " n=" + std::to_string(n));
            }
        }
        const Json out = python_map("import sys, json\n"
                                    "r = []\n"
                                    "for h, n in json.load(sys.stdin):\n"
                                    "    try: r.append(repr(round(float.fromhex(h), n)))\n"
                                    "    except OverflowError: r.append(None)\n"
                                    "print(json.dumps(r))",
                                    in);
        compare_lists(ours, out, labels);
    }

    void round_to_int_data()
    {
        QTest::addColumn<double>("x");
        QTest::addColumn<qint64>("expected");
        QTest::addColumn<bool>("throws");
        // Ties go to the even neighbour: 2.5 falls to 2, 3.5 rises to 4 and -2.5 rises to -2.
        QTest::newRow("tie down") << 2.5 << qint64(2) << false;
        QTest::newRow("tie up") << 3.5 << qint64(4) << false;
        QTest::newRow("negative tie") << -2.5 << qint64(-2) << false;
        // This is the largest double below 0.5. Adding 0.5 and taking the floor would give 1,
        // because the sum itself rounds up to 1.0.
        QTest::newRow("just below half") << 0.49999999999999994 << qint64(0) << false;
        // The limits are not symmetric: -2^63 is a valid 64-bit integer, while 2^63 in the next
        // row is one past the largest and must throw. In the throwing rows the expected number is
        // a filler that is never read.
        QTest::newRow("lowest") << -9223372036854775808.0 << std::numeric_limits<qint64>::min() << false;
        QTest::newRow("2^63") << 9223372036854775808.0 << qint64(0) << true;
        QTest::newRow("nan") << std::nan("") << qint64(0) << true;
        QTest::newRow("inf") << std::numeric_limits<double>::infinity() << qint64(0) << true;
    }
    void round_to_int()
    {
        QFETCH(double, x);
        QFETCH(qint64, expected);
        QFETCH(bool, throws);
        if (throws) {
            QVERIFY_THROWS_EXCEPTION(kt::FormatError, kt::round_to_int(x));
        } else {
            QCOMPARE(qint64(kt::round_to_int(x)), expected);
        }
    }

    void non_finite_and_signed_zero_pass_through()
    {
        QVERIFY(std::isnan(kt::round_half_even(std::nan(""), 2)));
        QCOMPARE(kt::round_half_even(-std::numeric_limits<double>::infinity(), 1),
                 -std::numeric_limits<double>::infinity());
        // The operator == takes -0.0 and 0.0 as equal, so the sign bit is what shows that the
        // minus survived rounding to zero.
        QVERIFY(std::signbit(kt::round_half_even(-0.4)));
    }

    void repr_text_matches_python()
    {
        // The quote style depends on the content: a text with only an apostrophe is put in double
        // quotes, one with both kinds in single quotes with the apostrophe escaped. The later
        // entries mix printable characters, which repr keeps, with invisible or unassigned ones,
        // which it escapes. The explicit length 5 keeps the NUL and the x after it; a plain
        // literal would end at the NUL.
        const std::vector<std::string> texts = {
            "", "plain", "it's", "say \"hi\"", "both ' and \"", "back\\slash", "tab\there", "line\nbreak\r",
            std::string("nul\0x", 5), "\x01\x1f\x7f", "원두 로스팅", "caf\xc3\xa9", "\xc2\xa0nbsp", "\xc2\x85nel",
            "zero\xe2\x80\x8bwidth", "emoji \xf0\x9f\x98\x80", "\xf3\xa0\x80\x81tag", "\xe2\x80\xa8ls",
            "private \xee\x80\x80", "\xef\xbf\xbe"};
        Json in = Json::array();
        std::vector<std::string> ours;
        for (const auto& t : texts) {
            in.push_back(t);
            ours.push_back(kt::py_repr_text(t));
        }
        const Json out = python_map("import sys, json\nprint(json.dumps([repr(t) for t in json.load(sys.stdin)]))", in);
        compare_lists(ours, out, texts);
        // Bytes that are not UTF-8 still give a readable, quoted text.
        QCOMPARE(kt::py_repr_text("a\xff"), std::string("'a\\xff'"));
    }

    void has_hangul()
    {
        QVERIFY(kt::has_hangul(QStringLiteral("Roast 원두")));
        QVERIFY(!kt::has_hangul(QStringLiteral("ㄱ jamo only, café")));
        // U+D7A3 is the last Hangul syllable and U+D7A4 lies just past the block, so this pair
        // pins the upper bound. The single letter ㄱ above sits in another block and does not
        // count.
        QVERIFY(kt::has_hangul(QString(QChar(0xD7A3))));
        QVERIFY(!kt::has_hangul(QString(QChar(0xD7A4))));
    }
};
KT_TEST_CLASS(PyNumberTextTest)

class JsonTextTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        if (!kt::test::python_available()) QSKIP("/usr/bin/python3 is missing");
    }

    void layouts_match_python()
    {
        // Each row: the text Python reads with json.loads, and our value (parsed from the same text unless given).
        std::vector<std::pair<std::string, Json>> rows;
        // The object with the emoji key checks the sort order. Python sorts by code point, which
        // puts U+FFFF before U+1F600, whereas sorting by UTF-16 units would put the emoji first,
        // since its first unit is D83D.
        const std::vector<std::string> texts = {
            "null", "true", "0", "-0.0", "3.0", "1e16", "1e-05", "0.30000000000000004", "5e-324",
            "1.7976931348623157e308", "18446744073709551615", "-9223372036854775808", "\"\"",
            "[]", "{}", "[[], {}, [[]]]", "{\"b\": 1, \"a\": 2.5, \"A\": [1, 2.0, \"x\"]}",
            "\"\\u0000\\u001f\\u007f \\\" \\\\ / \\b\\f\\n\\r\\t\"",
            "\"원두 café \\ud83d\\ude00 \\u2028 \\ufeff\"",
            "{\"\\ud83d\\ude00\": 1, \"\\uffff\": 2, \"\\u00e9\": 3, \"z\": 4, \"\": 5}",
            "{\"profile\": {\"name\": \"예열\", \"temps\": [180.5, 200, -1.25e-7], \"on\": false, \"x\": null},"
            " \"empty\": {\"l\": [], \"d\": {}}, \"n\": [1, [2, [3, {\"k\": [4]}]]]}",
        };
        for (const auto& t : texts) rows.emplace_back(t, kt::json_parse(t));
        const double inf = std::numeric_limits<double>::infinity();
        // The value is built by hand because parse_json refuses NaN, while Python's json.loads
        // accepts it. The double braces make an object, as their single element is a pair that
        // starts with a string.
        rows.emplace_back("[NaN, Infinity, -Infinity, {\"v\": NaN}]", Json::array({std::nan(""), inf, -inf, {{"v", std::nan("")}}}));

        Json in = Json::array();
        std::vector<std::string> ours, labels;
        // This list, the calls below and the seven appends in the script must keep the same order.
        // A new layout has to be added to all three at the same position.
        const char* names[] = {"pretty", "canonical", "compact_ascii", "default", "indent0", "indent4_sorted_ascii",
                               "compact_indent1"};
        for (const auto& [text, value] : rows) {
            in.push_back(text);
            // Read against the Python calls, the first four options are the indent, sorted keys,
            // ASCII-only output and compact separators. The lambdas refer to the current row, so
            // they must run within this iteration.
            std::vector<std::function<std::string()>> calls = {
                [&] { return kt::json_pretty(value); },
                [&] { return kt::json_canonical(value); },
                [&] { return kt::json_compact_ascii(value); },
                [&] { return kt::json_dumps(value); },
                [&] { return kt::json_dumps(value, {0, false, false, false, true}); },
                [&] { return kt::json_dumps(value, {4, true, true, false, true}); },
                [&] { return kt::json_dumps(value, {1, false, false, true, true}); },
            };
            for (std::size_t k = 0; k < calls.size(); ++k) {
                try {
                    ours.push_back(calls[k]());
                } catch (const kt::FormatError&) {
                    ours.push_back("<error>");
                }
                labels.push_back(text + " " + names[k]);
            }
        }
        // Only the canonical layout passes allow_nan=False, so on the row with NaN it alone raises
        // ValueError and becomes null, while the others write NaN and Infinity as words.
        const Json out = python_map(
            "import sys, json\n"
            "def call(f):\n"
            "    try: return f()\n"
            "    except ValueError: return None\n"
            "r = []\n"
            "for t in json.load(sys.stdin):\n"
            "    v = json.loads(t)\n"
            "    r.append(call(lambda: json.dumps(v, indent=2, ensure_ascii=False)))\n"
            "    r.append(call(lambda: json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=True, allow_nan=False)))\n"
            "    r.append(call(lambda: json.dumps(v, separators=(',', ':'), ensure_ascii=True)))\n"
            "    r.append(call(lambda: json.dumps(v, ensure_ascii=False)))\n"
            "    r.append(call(lambda: json.dumps(v, indent=0, ensure_ascii=False)))\n"
            "    r.append(call(lambda: json.dumps(v, indent=4, sort_keys=True, ensure_ascii=True)))\n"
            "    r.append(call(lambda: json.dumps(v, indent=1, separators=(',', ':'), ensure_ascii=False)))\n"
            "print(json.dumps(r))",
            in);
        compare_lists(ours, out, labels);
    }

    void invalid_utf8_is_a_format_error()
    {
        // The text ends in a lead byte with no continuation byte. Python is left out here, since
        // the dump() in python_map would itself throw on such a string.
        const Json bad_value = Json::array({std::string("ok\xc3"), 1});
        QVERIFY_THROWS_EXCEPTION(kt::FormatError, kt::json_pretty(bad_value));
        // The broken bytes, a surrogate encoded as UTF-8, stand in a key this time, so keys need
        // the same check as values.
        QVERIFY_THROWS_EXCEPTION(kt::FormatError, kt::json_canonical(Json::object({{std::string("\xed\xa0\x80"), 1}})));
    }

    void parse_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("ok");
        // A leading byte order mark is skipped, but it does not make a text: on its own, two rows
        // below, it is an error just like empty input.
        QTest::newRow("bom") << QByteArray("\xEF\xBB\xBF{\"a\": 1}") << true;
        QTest::newRow("empty") << QByteArray("") << false;
        QTest::newRow("bom only") << QByteArray("\xEF\xBB\xBF") << false;
        QTest::newRow("truncated") << QByteArray("{\"a\": [1, 2") << false;
        QTest::newRow("trailing garbage") << QByteArray("{} x") << false;
        QTest::newRow("bad utf-8 in string") << QByteArray("[\"\xff\"]") << false;
        QTest::newRow("bare word") << QByteArray("nope") << false;
        // Python's json.loads would accept this escape. Here it is refused, since a lone surrogate
        // has no valid UTF-8 form.
        QTest::newRow("lone surrogate escape") << QByteArray("\"\\ud800\"") << false;
    }
    void parse()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, ok);
        const std::string_view sv(text.constData(), std::size_t(text.size()));
        if (!ok) {
            QVERIFY_THROWS_EXCEPTION(kt::FormatError, kt::json_parse(sv));
            return;
        }
        // The expected tree is fixed, so another accepted row in the table would have to parse to
        // the same object or bring its own expected value.
        QCOMPARE(kt::json_parse(sv).dump(), std::string("{\"a\":1}"));
    }

    void parse_keeps_order_and_number_kinds()
    {
        // The number under "m" is 2^64 - 1, which fits only an unsigned 64-bit integer. Read as a
        // double it would lose its last digits and fail the round trip below.
        const Json v = kt::json_parse("{\"z\": 3, \"a\": 3.0, \"m\": 18446744073709551615}");
        QCOMPARE(v.begin().key(), std::string("z"));
        QVERIFY(v["z"].is_number_integer());
        QVERIFY(v["a"].is_number_float());
        QCOMPARE(kt::json_dumps(v), std::string("{\"z\": 3, \"a\": 3.0, \"m\": 18446744073709551615}"));
    }

    // The reader builds its tree itself and leaves what it is unsure of to the library: a text must get what the
    // library makes of it, the same tree with the same number kinds, or an error where the library has one.
    static std::string typed(const Json& v)
    {
        // Writes a tree as text with the kind of each number in front, because Json's own ==
        // treats 1 and 1.0 as equal. For example {"a": [1, 2.5]} becomes {"a":[u1,f0x1.4p+1,],}.
        // Members appear in stored order, so a different key order is a difference too.
        switch (v.type()) {
        case Json::value_t::object: {
            std::string s = "{";
            for (auto it = v.begin(); it != v.end(); ++it) s += Json(it.key()).dump() + ":" + typed(it.value()) + ",";
            return s + "}";
        }
        case Json::value_t::array: {
            std::string s = "[";
            for (const Json& x : v) s += typed(x) + ",";
            return s + "]";
        }
        case Json::value_t::number_float: {
            char buf[64];
            // The hexadecimal form is exact, so a parse that is off by the last bit shows, and so
            // does the sign of -0.0.
            std::snprintf(buf, sizeof buf, "f%a", v.get<double>());
            return buf;
        }
        // The library stores a parsed integer without a minus sign as unsigned and one with it as
        // signed: 3 gives u3 and -3 gives i-3.
        case Json::value_t::number_unsigned: return "u" + v.dump();
        case Json::value_t::number_integer: return "i" + v.dump();
        default: return v.dump();
        }
    }
    // What the library makes of a text: its typed tree, or "error".
    static std::string library_reading(const std::string& t)
    {
        try {
            return typed(Json::parse(t));
        } catch (const Json::exception&) {
            return "error";
        }
    }
    // Only FormatError counts as a refusal. Another exception type would escape and fail the test.
    // The wording of errors is not compared, just the fact that both sides refuse.
    static std::string our_reading(const std::string& t)
    {
        try {
            return typed(kt::json_parse(t));
        } catch (const kt::FormatError&) {
            return "error";
        }
    }

    void parse_gives_the_library_reading_data()
    {
        QTest::addColumn<QByteArray>("text");
        std::string many = "{";
        // The keys run through i % 29, so the members 29 to 39 repeat k0 to k10: k0 first holds
        // [0] and later [29]. Which value wins, and at which position, must match the library in a
        // large object as well as in the small ones below.
        for (int i = 0; i < 40; ++i) many += (i ? ", \"k" : "\"k") + std::to_string(i % 29) + "\": [" + std::to_string(i) + "]";
        many += "}";
        // No row states an outcome, as the library decides it at run time. Integers beyond 64
        // bits, such as 18446744073709551616 (2^64), become floats there, while 1e400 is an error.
        // The UTF-8 rows sit on both sides of the limits: U+D7FF and U+10FFFF are fine, the code
        // points right after them are not.
        const std::pair<const char*, std::string> rows[] = {
            {"scalars", "[null, true, false, -3, 0, -0, 18446744073709551615, 2.5, -0.0, 1E3, 1e-7, \"x\", [], {}]"},
            {"integers past 64 bits", "[18446744073709551616, -9223372036854775809, 9223372036854775808]"},
            {"reals out of range", "[1e400, -1e400, 1e-400, 4.9e-324, 2.2250738585072014e-308]"},
            {"nested", "{\"a\": {\"b\": [1, {\"c\": [[], [{}]]}]}, \"d\": \"e\"}"},
            {"top-level scalar", " \r\n\t \"only\" \n"},
            {"escapes", "\"\\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u0000 \\u00e9 \\u20AC \\ud83d\\ude00\""},
            {"lone high surrogate", "\"\\ud83d x\""},
            {"lone low surrogate", "\"\\ude00\""},
            {"high surrogate then a non-surrogate", "\"\\ud83d\\u0041\""},
            {"utf-8 of every length", "\"a \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xed\x9f\xbf \xf4\x8f\xbf\xbf\""},
            {"overlong utf-8", "\"\xc0\xaf\""},
            {"encoded surrogate", "\"\xed\xa0\x80\""},
            {"past U+10FFFF", "\"\xf4\x90\x80\x80\""},
            {"truncated utf-8", "\"\xe2\x82\""},
            {"control character in a string", "\"a\tb\""},
            {"DEL in a string", "\"a\x7f\""},
            {"bad escape", "\"\\x\""},
            {"leading zero", "[01]"},
            {"bare minus", "[-]"},
            {"dot without digits", "[1.]"},
            {"exponent without digits", "[1e+]"},
            {"plus sign", "[+1]"},
            {"trailing comma", "[1, 2,]"},
            {"trailing comma in an object", "{\"a\": 1,}"},
            {"missing colon", "{\"a\" 1}"},
            {"key not a string", "{1: 2}"},
            {"truncated literal", "[tru]"},
            {"literal with a tail", "[nullx]"},
            {"two values", "1 2"},
            {"empty", ""},
            {"only space", "  "},
            {"small object, repeated key", "{\"a\": 1, \"b\": 2, \"a\": {\"x\": 3}}"},
            {"repeated key holding an object", "{\"a\": {\"x\": 1, \"y\": 2}, \"a\": {\"z\": 3}}"},
            {"large object, repeated keys", many},
            {"large object inside an array", "[" + many + ", " + many + "]"},
            {"deep nesting", std::string(60, '[') + "1" + std::string(60, ']')},
        };
        for (const auto& [name, text] : rows) QTest::newRow(name) << QByteArray::fromStdString(text);
    }
    void parse_gives_the_library_reading()
    {
        QFETCH(QByteArray, text);
        const std::string t = text.toStdString();
        QCOMPARE(our_reading(t), library_reading(t));
    }

    // Texts one edit away from valid ones: each reads as the library reads it.
    void parse_agrees_with_the_library_on_edited_texts()
    {
        const std::string seeds[] = {
            "{\"name\": \"예열 \\u00e9\", \"temps\": [180.5, 200, -1.25e-7, 0, -0], \"on\": false, \"x\": null, \"n\": {}}",
            "[18446744073709551615, -9223372036854775808, 1e308, \"\\ud83d\\ude00\", [[]], {\"a\": [true]}]",
        };
        // The pool holds JSON punctuation, letters and digits from literals and numbers, control
        // characters and stray UTF-8 bytes, so that an edit often lands close to a grammar rule.
        const std::string alphabet = "{}[]\":,.-+eE0179tfnul\\ \n\t\x01\x7f\xc3\xa9\xed\xa0\xf4\x90";
        std::mt19937 rng(41);
        for (const std::string& seed : seeds)
            for (int n = 0; n < 1500; ++n) {
                // Each round starts again from the seed, so a text is never more than one edit
                // away from a valid one.
                std::string t = seed;
                const std::size_t at = rng() % t.size();
                const char c = alphabet[rng() % alphabet.size()];
                switch (rng() % 4) {
                case 0: t[at] = c; break;
                case 1: t.insert(t.begin() + std::ptrdiff_t(at), c); break;
                case 2: t.erase(at, 1); break;
                // Cuts the text off at a random place; at position 0 this leaves the empty text,
                // which must be refused by both sides too.
                default: t.resize(at); break;
                }
                QCOMPARE(our_reading(t), library_reading(t));
            }
    }

    void parse_error_names_the_reason()
    {
        try {
            (void)kt::json_parse("{\"a\": }");
            QFAIL("no error");
        } catch (const kt::FormatError& e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains(QStringLiteral("line 1")), e.what());
        }
    }
};
KT_TEST_CLASS(JsonTextTest)

class StrFormatTest : public QObject {
    Q_OBJECT

    // Our FmtValue and the Python expression that builds the same value.
    static std::pair<kt::FmtValue, Json> arg(const kt::FmtValue& v)
    {
        // Tags each value with its kind, for example ["float", "0x1.8p+0"] for 1.5, so that val()
        // in the script can rebuild it exactly. Plain JSON could not carry NaN or the infinities.
        struct V {
            Json operator()(std::monostate) const { return {"none", nullptr}; }
            Json operator()(bool b) const { return {"bool", b}; }
            Json operator()(std::int64_t i) const { return {"int", i}; }
            Json operator()(double d) const { return {"float", hex(d)}; }
            Json operator()(const std::string& s) const { return {"str", s}; }
        };
        return {v, std::visit(V{}, v.value())};
    }

    // The table holds lambdas so that only the chosen conversion runs. With plain values,
    // float.fromhex(v) would be evaluated for integers and None as well and raise.
    static constexpr const char* PY_VALUE = "def val(kind, v):\n"
                                            "    return {'none': lambda: None, 'bool': lambda: v, 'int': lambda: v,\n"
                                            "            'float': lambda: float.fromhex(v), 'str': lambda: v}[kind]()\n";

private Q_SLOTS:
    void initTestCase()
    {
        if (!kt::test::python_available()) QSKIP("/usr/bin/python3 is missing");
    }

    // Every spec against every value: the result, or an error on both sides.
    void format_value_matches_python()
    {
        // The smallest 64-bit integer is included because its magnitude does not fit the signed
        // type, so a formatter that simply negates it would overflow.
        const std::vector<kt::FmtValue> values = {
            0, 1, -1, 7, 255, 1234567, -9876543210LL, std::numeric_limits<std::int64_t>::min(),
            0.0, -0.0, 1.5, -1.25, 2.5, 0.125, 1234567.891, -1234.5, 1e16, 1e-5, 123.456, -0.0001, 1e300,
            0.1 + 0.2, 100.0, 10.0, 1.0, std::nan(""), std::numeric_limits<double>::infinity(),
            -std::numeric_limits<double>::infinity(), true, false, "abc", "원두로스팅", "it's", kt::FmtValue()};
        // Valid and invalid specs are mixed on purpose, and many are valid for one kind of value
        // only. In "010," the zero padding is grouped as well: 7 becomes 00,000,007. The spec that
        // starts with three raw bytes uses one Korean character as its fill, which must count as a
        // single character.
        const std::vector<std::string> specs = {
            "", ",.0f", "g", ".1f", ".2f", ">8.2f", "<8", "^9.3g", "+.1e", "010,.2f", "010,", ",", "_", "x",
            "#X", "#b", "_b", "o", "%", ".1%", ".0f", "#.0f", "#.0e", "e", "E", "G", "F", ".3", ".0", ".2",
            "z.1f", "z", " d", "=+8", "*^9", "n", ".10g", "#g", "#.3g", ".12", "d", "s", ">6", ".2s", "*<7.1",
            "0>5", "05", "08.3f", "-", "+", ",d", ",x", ",s", "c", ".1d", "z d", "_,", ",_", "<", "6.1", "x>",
            "\xec\x9b\x90^7", "15,.3f", "a", "1.", "==5", "#", "%x"};
        std::vector<std::string> ours, labels;
        Json in = Json::array();
        for (const auto& v : values) {
            for (const auto& s : specs) {
                auto [value, py] = arg(v);
                in.push_back({py, s});
                try {
                    ours.push_back(kt::format_value(value, s));
                } catch (const kt::FormatError&) {
                    ours.push_back("<error>");
                }
                labels.push_back(repr_label(value) + " spec '" + s + "'");
            }
        }
        // Python signals a bad pairing in several ways: None with ">6" raises TypeError, and -1
        // with "c" raises OverflowError. All of them become null and match our FormatError,
        // whatever the messages say.
        const Json out = python_map(std::string("import sys, json\n") + PY_VALUE +
                                        "r = []\n"
                                        "for (kind, v), spec in json.load(sys.stdin):\n"
                                        "    try: r.append(format(val(kind, v), spec))\n"
                                        "    except (ValueError, TypeError, OverflowError): r.append(None)\n"
                                        "print(json.dumps(r))",
                                    in);
        compare_lists(ours, out, labels);
    }

    void format_named_matches_python()
    {
        struct Row {
            std::string tmpl;
            kt::FmtArgs args;
        };
        // Every row has to format successfully on both sides, since neither the script nor the
        // loop below catches errors; faulty templates belong in template_errors_data. Fields
        // inside a spec are filled in first: with w = 9 and p = 2, "{w}.{p}f" becomes "9.2f" and
        // 3.14159 prints as 3.14 behind five spaces. Width counts characters, not bytes, so "원두"
        // in a width of 10 gets 8 spaces.
        const std::vector<Row> rows = {
            {"부하 {load:,.0f} W", {{"load", 1234567.5}}},
            {"x={x:g} y={y:g}", {{"x", 0.0001}, {"y", 1e20}}},
            {"{temp:.1f}°C", {{"temp", -1.25}}},
            {"{temp:.1f}", {{"temp", 2.25}}},
            {"{n:.1f} {n:5d} {n}", {{"n", 42}}},
            {"{name!r} / {name!s} / {name}", {{"name", "it's \"x\""}}},
            {"{v!r} {f!r} {b!r} {z!r}", {{"v", 3}, {"f", 0.1}, {"b", true}, {"z", kt::FmtValue()}}},
            {"[{name:>10}] [{name:<10}] [{name:^10}] [{name:.2}]", {{"name", "원두"}}},
            {"{{literal}} {a}{{", {{"a", -7}}},
            {"{flag} {flag:d} {flag:>6}", {{"flag", false}}},
            {"{x:{w}.{p}f}", {{"x", 3.14159}, {"w", 9}, {"p", 2}}},
            {"{t:>{w}}|", {{"t", "ab"}, {"w", 5}}},
            {"{ratio:.1%} {big:,} {neg:,.2f}", {{"ratio", 0.1234}, {"big", 1234567890}, {"neg", -9876.545}}},
            {"", {}},
            {"no fields", {{"unused", 1}}},
        };
        Json in = Json::array();
        std::vector<std::string> ours;
        for (const auto& row : rows) {
            Json args = Json::object();
            // Only the tagged Python form is needed here; the script unpacks it with val(*a) and
            // passes the results as keyword arguments.
            for (const auto& [name, v] : row.args) args[name] = arg(v).second;
            in.push_back({row.tmpl, args});
            ours.push_back(kt::format_named(row.tmpl, row.args));
        }
        std::vector<std::string> labels;
        for (const auto& row : rows) labels.push_back(row.tmpl);
        const Json out = python_map(std::string("import sys, json\n") + PY_VALUE +
                                        "print(json.dumps([t.format(**{k: val(*a) for k, a in args.items()})"
                                        " for t, args in json.load(sys.stdin)]))",
                                    in);
        compare_lists(ours, out, labels);
        // This case takes and returns QString and is not sent to Python. The double nearest to
        // 200.05 lies slightly above it, so one decimal gives 200.1.
        QCOMPARE(kt::format_named(QStringLiteral("{t:.1f}도"), {{"t", 200.05}}), QStringLiteral("200.1도"));
    }

    void template_errors_data()
    {
        QTest::addColumn<QString>("tmpl");
        QTest::newRow("single open") << "abc {";
        QTest::newRow("single close") << "abc } def";
        QTest::newRow("unclosed field") << "{temp:.1f";
        // Attribute access, indexes, positional fields and !a are legal in Python's str.format but
        // refused here, so these rows cannot be compared with Python. Only named fields with !r or
        // !s are supported.
        QTest::newRow("attribute") << "{a.b}";
        QTest::newRow("index") << "{a[0]}";
        QTest::newRow("positional") << "{0}";
        QTest::newRow("auto numbered") << "{}";
        QTest::newRow("missing name") << "{nothere}";
        QTest::newRow("bad conversion") << "{a!x}";
        QTest::newRow("ascii conversion") << "{a!a}";
        QTest::newRow("conversion without spec colon") << "{a!r.2}";
        QTest::newRow("open conversion") << "{a!}";
        QTest::newRow("bad spec") << "{a:q}";
        QTest::newRow("text spec on number") << "{a:s}";
        QTest::newRow("float spec on text") << "{s:.1f}";
        QTest::newRow("missing precision") << "{a:.f}";
        // The width is a well-formed number but far too large, and it must be refused instead of
        // being padded out.
        QTest::newRow("huge width") << "{a:999999999999}";
        // A spec may contain fields, as "{x:{w}.{p}f}" shows, but a field inside a spec may not
        // have one in its own spec.
        QTest::newRow("nested too deep") << "{a:{w:{w}}}";
        QTest::newRow("not an identifier") << "{a-b}";
    }
    void template_errors()
    {
        QFETCH(QString, tmpl);
        // The names a, s and w all exist, so a row that uses them fails for the fault it is named
        // after and not for a missing argument.
        const kt::FmtArgs args = {{"a", 1}, {"s", "text"}, {"w", 3}};
        QVERIFY_THROWS_EXCEPTION(kt::FormatError, kt::format_named(tmpl.toStdString(), args));
    }

    void parse_template_pieces()
    {
        // Doubled braces are folded into the literal around them and do not split it, so "a{{b}} "
        // is one piece reading "a{b} ". Two fields and the literal " c" between them make four
        // pieces.
        const auto pieces = kt::parse_template("a{{b}} {x!r:>5} c{y}");
        QCOMPARE(pieces.size(), std::size_t(4));
        QCOMPARE(pieces[0].text, std::string("a{b} "));
        QVERIFY(pieces[1].is_field);
        QCOMPARE(pieces[1].text, std::string("x"));
        QCOMPARE(pieces[1].conversion, 'r');
        QCOMPARE(pieces[1].spec, std::string(">5"));
        QCOMPARE(pieces[2].text, std::string(" c"));
        QCOMPARE(pieces[3].text, std::string("y"));
    }

private:
    static std::string repr_label(const kt::FmtValue& v)
    {
        // Texts are shown quoted, so spaces and odd characters are visible in a label. The
        // is_text() test must come first, because std::get throws when the variant holds something
        // else.
        return v.is_text() ? kt::py_repr_text(std::get<std::string>(v.value())) : v.str();
    }
};
KT_TEST_CLASS(StrFormatTest)

// The one reader's limits, at their edges.
class JsonReaderTest : public QObject {
    Q_OBJECT
    static std::string reason_of(std::string_view text, const kt::JsonLimits& limits = {})
    {
        // Returns the bare reason so that tests can compare the full wording with its position.
        // Accepted input gives a marker text instead, so a test that expects a refusal fails with
        // a readable difference.
        try {
            (void)kt::parse_json(text, limits);
        } catch (const kt::JsonError& e) {
            return e.reason();
        }
        return "<accepted>";
    }

private Q_SLOTS:
    void nesting_cap()
    {
        kt::JsonLimits limits;
        limits.max_depth = 3;
        // Objects and arrays count alike: array, object, array makes exactly three levels.
        QVERIFY(kt::parse_json("[{\"a\": [1]}]", limits).is_array());
        // The position is that of the bracket that goes one level too deep. Here it is the ninth
        // character; in the next check it is the third character of the third line, as columns
        // restart after a newline.
        QCOMPARE(reason_of("[{\"a\": [[1]]}]", limits), std::string("nesting deeper than 3 levels at line 1, column 9"));
        QCOMPARE(reason_of("{\n  \"a\": [\n [[]]]}", limits), std::string("nesting deeper than 3 levels at line 3, column 3"));
        // Brackets inside texts, escaped quotes included, are no nesting.
        QVERIFY(kt::parse_json("[\"[[[[\\\"[[[\"]", limits).is_array());
        // The default cap holds for a hundred thousand levels without touching the stack.
        const std::string deep = std::string(100000, '[') + std::string(100000, ']');
        // rfind with position 0 looks only at the start of the text, so this is a prefix test that
        // leaves the reported position open.
        QVERIFY(reason_of(deep).rfind("nesting deeper than 64 levels", 0) == 0);
        // Exactly at the cap is accepted, one more is refused; a cap past what the reader recurses still reads.
        QVERIFY(kt::parse_json(std::string(64, '[') + std::string(64, ']')).is_array());
        QVERIFY(reason_of(std::string(65, '[') + std::string(65, ']')).rfind("nesting deeper than 64 levels", 0) == 0);
        limits.max_depth = 400;
        // flatten() turns the tree into a single level of path and leaf pairs, so its first entry
        // is the 7 from the innermost array.
        QCOMPARE(kt::parse_json(std::string(300, '[') + "7" + std::string(300, ']'), limits).flatten().begin()->get<int>(), 7);
    }

    void size_cap_and_messages()
    {
        kt::JsonLimits limits;
        limits.max_bytes = 8;
        // The two trailing spaces bring this text to exactly 8 bytes: the limit counts raw bytes,
        // white space included, and a text of just that size still passes.
        QVERIFY(kt::parse_json("[1, 2]  ", limits).is_array());
        QCOMPARE(reason_of("[1, 2, 3]", limits), std::string("text of 9 bytes is larger than the limit of 8 bytes"));
        try {
            (void)kt::parse_json("{\"a\": NaN}");
            QFAIL("accepted NaN");
        } catch (const kt::JsonError& e) {
            QVERIFY2(e.reason().rfind("parse error at line 1, column ", 0) == 0, e.reason().c_str());
            // message() is the reason with a Korean prefix, while reason() stays without it. The
            // path is empty because the text was passed in directly and not read from a file.
            QCOMPARE(e.message(), QString::fromUtf8("JSON 오류 ") + QString::fromStdString(e.reason()));
            QVERIFY(e.path().empty());
        }
        QVERIFY(reason_of("\"\xff\"").find("UTF-8") != std::string::npos);
        // Code that catches only FormatError must still see a failed parse_json.
        QVERIFY_THROWS_EXCEPTION(kt::FormatError, kt::parse_json("{"));
    }

    void utf16_only_when_asked()
    {
        const QString text = QStringLiteral("{\"이름\": 1}");
        // These are the raw UTF-16 units in the byte order of the machine, two bytes each and
        // without a byte order mark, so the reader has to recognise the encoding from the bytes
        // alone.
        const QByteArray utf16(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
        kt::JsonLimits limits;
        QVERIFY(reason_of(std::string_view(utf16.constData(), std::size_t(utf16.size())), limits) != "<accepted>");
        limits.utf16_utf32 = true;
        // The key comes back as UTF-8, equal to the narrow literal, so the text was converted and
        // not just let through.
        QCOMPARE(kt::parse_json(std::string_view(utf16.constData(), std::size_t(utf16.size())), limits).begin().key(),
                 std::string("이름"));
    }
};
KT_TEST_CLASS(JsonReaderTest)

// The UTF-8 check against Python's strict decoder: the offset of the first sequence it refuses.
class Utf8CheckTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void first_bad_offset_is_pythons() {
        // The first six are valid and sit at the edges of the allowed ranges, such as U+D7FF,
        // U+E000 and U+10FFFF. The others are overlong forms, surrogates, values past U+10FFFF,
        // stray bytes, and sequences that are cut short or interrupted by an x.
        const std::vector<std::string> sequences = {
            "\xc3\xa9", "\xea\xb0\x80", "\xf0\x9f\x98\x80", "\xed\x9f\xbf", "\xee\x80\x80", "\xf4\x8f\xbf\xbf",
            "\xc0\xaf", "\xc1\xbf", "\xf5\x80\x80\x80", "\xff", "\x80", "\xbf", "\xe0\xa0", "\xf0\x90\x80",
            "\xe0\x80\x80", "\xe0\x9f\xbf", "\xf0\x80\x80\x80", "\xf0\x8f\xbf\xbf", "\xed\xa0\x80", "\xed\xbf\xbf",
            "\xf4\x90\x80\x80", "\xc3x", "\xea\xb0x", "\xf0\x9f\x98x"};
        std::vector<std::string> texts;
        // Each sequence is tried at several offsets: with a run of 8 letters before \xff the
        // expected answer is 8. A valid sequence must instead be passed over, giving the full
        // length of the text.
        for (const std::string& seq : sequences) {
            // After ASCII runs on both sides of each width the check skips at once, and after a character.
            for (std::size_t run : {0, 7, 8, 31, 33, 64, 65})
                for (const char* after : {"", "x", "\xea\xb0\x80 a"}) texts.push_back(std::string(run, 'a') + seq + after);
            texts.push_back("\xea\xb0\x80 \xeb\x82\x98" + seq);
        }
        std::mt19937 rng(20261217);
        // Besides lead bytes, the pool has the continuation bytes on both sides of the special
        // limits: 9F and A0 matter after E0 and ED, 8F and 90 after F0 and F4.
        const std::string alphabet = "a \x80\xbf\xc2\xc3\xdf\xe0\xea\xed\xef\xf0\xf4\xf5\x9f\xa0\x90\x8f";
        for (int i = 0; i < 3000; ++i) {
            std::string t(std::size_t(rng() % 12), 'a');
            const std::size_t len = rng() % 10;
            for (std::size_t k = 0; k < len; ++k) t += alphabet[rng() % alphabet.size()];
            texts.push_back(t);
        }
        Json hexes = Json::array();
        // The texts travel as hex because a JSON string cannot hold bytes that are not UTF-8.
        for (const std::string& t : texts) hexes.push_back(QByteArray::fromStdString(t).toHex().toStdString());
        // The start attribute is the offset of the first byte of the refused sequence, not of the
        // byte that broke it: "\xf0\x9f\x98x" gives 0, not 3. For a valid text the script reports
        // the length.
        const Json offsets = python_map("import json, sys\n"
                                        "out = []\n"
                                        "for h in json.load(sys.stdin):\n"
                                        "    b = bytes.fromhex(h)\n"
                                        "    try:\n"
                                        "        b.decode('utf-8'); out.append(len(b))\n"
                                        "    except UnicodeDecodeError as e:\n"
                                        "        out.append(e.start)\n"
                                        "print(json.dumps(out))\n",
                                        hexes);
        QCOMPARE(offsets.size(), texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            // On failure the bytes are shown in hex, separated by spaces, since the text itself
            // may not be printable.
            QVERIFY2(kt::utf8_valid_prefix(texts[i]) == offsets[i].get<std::size_t>(),
                     qPrintable(QString::fromLatin1(QByteArray::fromStdString(texts[i]).toHex(' '))));
        }
    }
};
KT_TEST_CLASS(Utf8CheckTest)

#include "tst_text_forms.moc"
