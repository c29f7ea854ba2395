/*
 * Checks the text form of roast logs, a Python dict literal, in both directions: dumps writes a
 * Json value, loads reads one from many spellings, and a CanonicalText filled during the load
 * feeds out the writer's text for what was read. Many tests send a text through traced_text and
 * compare the parsed value and the fed text with dumps, so reader, trace and writer check one
 * another. Others take their expected values from std::from_chars, from a Python process or from a
 * second way of reading the same text. Bad input must end in an exception, often with a given
 * message and byte offset. Random tests use fixed seeds, so a failure repeats.
 */
#include "log_fixtures.h"
#include "support/test_main.h"
#include "support/test_support.h"

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/json_text.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "logfile/alog_parser.h"

#include <QTemporaryDir>
#include <QTest>
#include <charconv>
#include <cmath>
#include <random>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

using namespace kt;
using namespace kt::test;

namespace {
// Gives the message loads fails with. A text that is accepted gives a marker that matches no
// expected message, so the caller's comparison fails too. Only AlogFormatError is caught; any
// other exception type escapes to the test.
QString format_failure(const std::string& text) {
    try {
        loads(text);
    } catch (const AlogFormatError& e) {
        return e.message();
    }
    return QStringLiteral("<accepted>");
}

// The canonical text loads traced for `text`, or "<not traced>".
std::string traced_text(const std::string& text, Json* parsed = nullptr, std::size_t* patches = nullptr) {
    CanonicalText canonical;
    // Trace::always asks for the trace whatever the text looks like; loads can also be called
    // without it, as numbers_end_at_every_offset does.
    Json v = loads(text, canonical, Trace::always);
    std::string fed;
    // feed hands the text over in pieces, so they must be appended in order. When it returns false
    // there is no trace, and the marker replaces whatever was collected.
    if (!canonical.feed([&](std::string_view piece) { fed.append(piece); })) fed = "<not traced>";
    if (parsed) *parsed = std::move(v);
    // A patch is a span where the canonical text differs from the source. None means that the
    // source is already the writer's text.
    if (patches) *patches = canonical.patches.size();
    return fed;
}
} // namespace

class AlogCodecTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void writer_forms_data() {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("literal");
        auto row = [](const char* n, const char* j, const char* l) { QTest::newRow(n) << QString::fromUtf8(j) << QString::fromUtf8(l); };
        row("empty", "{}", "{}");
        // 2.0 must not turn into 2, and the sign of -0.0 must survive.
        row("nested", "{\"a\": [1, 2.0, -0.0], \"b\": {}, \"c\": []}", "{'a': [1, 2.0, -0.0], 'b': {}, 'c': []}");
        row("scalars", "{\"t\": true, \"f\": false, \"n\": null}", "{'t': True, 'f': False, 'n': None}");
        // These values sit on both sides of the points where repr changes notation: 0.0001 stays
        // plain and 1e-05 does not, 9999999999999998.0 stays plain and 1e16 does not. Exponents
        // get a sign, so 1.5e16 becomes 1.5e+16.
        row("reals", "{\"x\": [0.1, 1e-05, 0.0001, 1.5e16, 1e16, 9999999999999998.0, 123456.789]}",
            "{'x': [0.1, 1e-05, 0.0001, 1.5e+16, 1e+16, 9999999999999998.0, 123456.789]}");
        // As in Python, single quotes are the rule. Double quotes are used when the text holds a
        // single quote and no double one; with both in the text, single quotes stay outside and
        // the inner ones are escaped.
        row("quotes", "{\"s\": [\"it's\", \"say \\\"hi\\\"\", \"both ' and \\\"\", \"back\\\\slash\"]}",
            "{'s': [\"it's\", 'say \"hi\"', 'both \\' and \"', 'back\\\\slash']}");
        // U+2028 is escaped although it is not ASCII, because repr escapes what is not printable.
        // The Korean text and the emoji in the next row are printable and stand as they are.
        row("controls", "{\"s\": \"a\\nb\\rc\\td\\u0001\\u007f\\u2028\"}", "{'s': 'a\\nb\\rc\\td\\x01\\x7f\\u2028'}");
        row("korean", "{\"제목\": \"한글 ☕ 😀\"}", "{'제목': '한글 ☕ 😀'}");
        // The writer covers the smallest signed and the largest unsigned 64-bit integer. The
        // reader's upper limit is lower, at the signed range; see the rows of refused_data.
        row("big ints", "{\"i\": [-9223372036854775808, 18446744073709551615]}",
            "{'i': [-9223372036854775808, 18446744073709551615]}");
    }
    void writer_forms() {
        QFETCH(QString, json);
        QFETCH(QString, literal);
        QCOMPARE(QString::fromStdString(dumps(Json::parse(json.toStdString()))), literal);
    }

    // A text stands in plain quotes only when every byte is printable ASCII other than a quote or
    // a backslash, wherever the one other byte lies and whatever the text's length (the test reads
    // a text by words); written, or read back from either form and traced, it is repr's text.
    void one_other_byte_anywhere_takes_repr_data() {
        QTest::addColumn<QByteArray>("other");
        QTest::newRow("none") << QByteArray("x");
        QTest::newRow("quote") << QByteArray("'");
        QTest::newRow("backslash") << QByteArray("\\");
        QTest::newRow("control") << QByteArray("\x01");
        QTest::newRow("line break") << QByteArray("\n");
        QTest::newRow("delete") << QByteArray("\x7f");
        QTest::newRow("non-ASCII") << QByteArray("\xc3\xa9");
    }
    void one_other_byte_anywhere_takes_repr() {
        QFETCH(QByteArray, other);
        // Lengths 1 to 20 put the odd byte at every place within the first two eight-byte words
        // and in a remainder after them. The non-ASCII row is two bytes long, so its texts are one
        // byte longer.
        for (std::size_t length = 1; length <= 20; ++length) {
            for (std::size_t at = 0; at < length; ++at) {
                const std::string text = std::string(at, 'a') + other.toStdString() + std::string(length - at - 1, 'b');
                const std::string repr = py_repr_text(text);
                const Json mapping{{"k", text}};
                const std::string written = dumps(mapping);
                QCOMPARE(QString::fromStdString(written), QString::fromStdString("{'k': " + repr + "}"));
                // The same mapping is read from the writer's own text and from JSON, which quotes
                // and escapes differently. Both must lead to the same value and the same canonical
                // text.
                for (const std::string& source : {written, json_dumps(mapping)}) {
                    Json parsed;
                    if (traced_text(source, &parsed) != written || parsed != mapping)
                        QFAIL(qPrintable(QStringLiteral("length %1, at %2: %3").arg(length).arg(at).arg(QString::fromStdString(source))));
                }
            }
        }
    }

    void non_finite_written_as_none() {
        // The literal form has no number for NaN or infinity, so they become None, and the finite
        // 1.0 beside them is kept.
        Json v = {{"a", std::nan("")}, {"b", Json::array({INFINITY, -INFINITY, 1.0})}};
        QCOMPARE(QString::fromStdString(dumps(v)), QStringLiteral("{'a': None, 'b': [None, None, 1.0]}"));
        // Binary data has no place in a log. It must raise an error that names the type, not be
        // dropped or written in some other form.
        Json bin = {{"b", Json::binary({1, 2, 3})}};
        try {
            dumps(bin);
            QFAIL("binary accepted");
        } catch (const AlogTypeError& e) {
            QCOMPARE(e.message(), QStringLiteral("alog에 쓸 수 없는 값: bytes"));
        }
    }

    void reader_forms_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("canonical");
        auto row = [](const char* n, const char* t, const char* c) { QTest::newRow(n) << QString::fromUtf8(t) << QString::fromUtf8(c); };
        // Tuples are read as lists. The comma makes the tuple: (4,) becomes [4], while (5) is only
        // a number in brackets.
        row("tuple and trailing commas", "{'a': (1, 2,), 'b': [3,], 'c': (), 'd': (4,), 'e': (5), }",
            "{'a': [1, 2], 'b': [3], 'c': [], 'd': [4], 'e': 5}");
        // Neighbouring texts join into one, whatever their quotes or prefix. In the raw text the
        // backslash stands for itself, so the writer has to double it.
        row("quotes and prefixes", "{\"a\": u'x', 'b': r'c:\\new', 'c': '''tri'ple''', 'd': \"\"\"d\"q\"\"\", 'e': 'ab' \"cd\" u'ef'}",
            "{'a': 'x', 'b': 'c:\\\\new', 'c': \"tri'ple\", 'd': 'd\"q', 'e': 'abcdef'}");
        // \101 is octal for A and \0 is a zero byte. An unknown escape such as \q keeps its
        // backslash, and a backslash at the end of a line removes the line break.
        row("escapes", "{'a': '\\x41\\u00e9\\U0001F600\\101\\0\\a\\b\\f\\v\\q', 'b': 'line\\\ncont'}",
            "{'a': 'Aé😀A\\x00\\x07\\x08\\x0c\\x0b\\\\q', 'b': 'linecont'}");
        // 1e400 overflows to infinity and so becomes None, while -1e-400 underflows to zero and
        // keeps its sign. Zeros alone, as in 00, are a valid integer; 012 is refused elsewhere in
        // this class.
        row("numbers", "{'a': -5, 'b': +3, 'c': - 2.5, 'd': 1_000, 'e': .5, 'f': 5., 'g': 1E3, 'h': 00, 'i': 1e400, 'j': -1e-400}",
            "{'a': -5, 'b': 3, 'c': -2.5, 'd': 1000, 'e': 0.5, 'f': 5.0, 'g': 1000.0, 'h': 0, 'i': None, 'j': -0.0}");
        row("blank and comments", "\n{ 'a' :\n\t1 , # note\n 'b': [ ] }\n", "{'a': 1, 'b': []}");
        // The last value wins but stays at the place of the first, as in a Python dict. The source
        // order then no longer matches the result, so such a text has no trace.
        row("repeated key", "{'a': 1, 'b': 2, 'a': 3}", "{'a': 3, 'b': 2}");
        // Past 16 keys a mapping finds its keys by hashing.
        row("repeated key of a long mapping",
            "{'k0': 0, 'k1': 1, 'k2': 2, 'k3': 3, 'k4': 4, 'k5': 5, 'k6': 6, 'k7': 7, 'k8': 8, 'k9': 9, 'k10': 10, "
            "'k11': 11, 'k12': 12, 'k13': 13, 'k14': 14, 'k15': 15, 'k16': 16, 'k17': 17, 'k3': 'x', 'k18': {'k3': 1}, "
            "'k17': 'y', 'k19': 19}",
            "{'k0': 0, 'k1': 1, 'k2': 2, 'k3': 'x', 'k4': 4, 'k5': 5, 'k6': 6, 'k7': 7, 'k8': 8, 'k9': 9, 'k10': 10, "
            "'k11': 11, 'k12': 12, 'k13': 13, 'k14': 14, 'k15': 15, 'k16': 16, 'k17': 'y', 'k18': {'k3': 1}, 'k19': 19}");
        {
            // A long mapping inside a long one: its own key table, above the outer one's, which
            // still finds the outer keys repeated after it.
            std::string text = "{", read = "{";
            for (int i = 0; i < 20; ++i) {
                const std::string entry = "'k" + std::to_string(i) + "': " + std::to_string(i) + ", ";
                text += entry;
                // The value given to k4 near the end of the text must appear at the place where k4
                // first stood, so the expected text already holds it here.
                read += i == 4 ? std::string("'k4': 'outer', ") : entry;
            }
            std::string inner = "{", inner_read = "{";
            for (int i = 0; i < 24; ++i) {
                inner += "'i" + std::to_string(i) + "': " + std::to_string(100 + i) + ", ";
                inner_read += "'i" + std::to_string(i) + "': " + (i == 19 ? std::string("'inner'") : std::to_string(100 + i)) + ", ";
            }
            inner += "'i19': 'inner'}";
            // Takes off the trailing comma and blank left by the loop. The repeated i19 adds no
            // entry at the end of the expected text.
            inner_read.resize(inner_read.size() - 2);
            inner_read += "}";
            text += "'n': " + inner + ", 'k20': 20, 'k4': 'outer', 'k21': 21}";
            read += "'n': " + inner_read + ", 'k20': 20, 'k21': 21}";
            QTest::newRow("repeated keys of long mappings, one inside the other") << QString::fromStdString(text) << QString::fromStdString(read);
        }
        // The runs of digits end just below, at and above eight and sixteen digits, where a reader
        // that takes several bytes at once has to change its step.
        row("digit runs", "{'a': [1, 12, 123, 1234, 12345, 123456, 1234567, 12345678, 123456789, 1234567890123456, "
            "123456789012345678, -12345678, 0.12345678, 12345678.5, 1234567.125,1234567812345678.0,-9]}",
            "{'a': [1, 12, 123, 1234, 12345, 123456, 1234567, 12345678, 123456789, 1234567890123456, "
            "123456789012345678, -12345678, 0.12345678, 12345678.5, 1234567.125, 1234567812345678.0, -9]}");
        // Keys that are not text become the text Python would print for them, so None becomes
        // 'None'.
        row("non-text keys", "{1: 'x', 2.5: 'y', None: 'z', True: 't'}", "{'1': 'x', '2.5': 'y', 'None': 'z', 'True': 't'}");
        // The bare words are turned into None only where they stand as values. Inside quotes they
        // are ordinary text.
        row("repairs", "{'a': NaN, 'b': -inf, 'c': 'nan', 'd': [Infinity, -nan, inf], 'e': 'NaN inside'}",
            "{'a': None, 'b': None, 'c': 'nan', 'd': [None, None, None], 'e': 'NaN inside'}");
        // JSON's own words are accepted in this text. The key torvela changes that only at the top
        // level; here it lies inside another mapping and has no effect.
        row("json words", "{\"a\": true, \"b\": [false, null], \"c\": {\"torvela\": null}, \"d\": 'true', \"e\": True}",
            "{'a': True, 'b': [False, None], 'c': {'torvela': None}, 'd': 'true', 'e': True}");
        row("json form", "{\n \"title\": \"\\ucee4\\ud53c \\ud83d\\ude00\",\n \"x\": [\n  1.5,\n  -0.0\n ],\"e\":{}}",
            "{'title': '커피 😀', 'x': [1.5, -0.0], 'e': {}}");
        // Spellings that differ from repr's must be replaced in the trace: 1.50 becomes 1.5 and
        // 0.10000000000000001 becomes 0.1. A leading zero is allowed in a real such as 010.5, and
        // the integer -0 becomes 0.
        row("number spellings", "{'a': [1.50, 0.00001, 0.0001, 100.0, 1e5, -0, +0.5, 010.5, 1234567890123456.0, 1e16, 0.10, "
            "0.10000000000000001, -0.30000000000000004, 1.2345678901234567e+20, 12345678901234567e-16]}",
            "{'a': [1.5, 1e-05, 0.0001, 100.0, 100000.0, 0, 0.5, 10.5, 1234567890123456.0, 1e+16, 0.1, "
            "0.1, -0.30000000000000004, 1.2345678901234567e+20, 1.2345678901234567]}");
        row("nested tuples", "{'a': ((1, (2,)), ((3)), [(4, 5)]), 'b': ('x' 'y', -inf), (1): 2}",
            "{'a': [[1, [2]], 3, [[4, 5]]], 'b': ['xy', None], '1': 2}");
        // JSON as Artisan writes it: compact, and one item a line (with Windows line ends too).
        row("compact json", "{\"a\":[1.5,-2,3.25,0.30000000000000004,1.50,1e5,-0],\"b\":[\"x, y\",\"z,w\"],\"c\":[[1,2],[3,4]]}",
            "{'a': [1.5, -2, 3.25, 0.30000000000000004, 1.5, 100000.0, 0], 'b': ['x, y', 'z,w'], 'c': [[1, 2], [3, 4]]}");
        row("indented json", "{\n  \"a\": [\n    1.5,\n    -2,\n    201.11998778409273\n  ],\n  \"b\": [\n    true,\n    null\n  ]\n}",
            "{'a': [1.5, -2, 201.11998778409273], 'b': [True, None]}");
        row("indented json with windows line ends", "{\r\n \"a\": [\r\n  1.5,\r\n  -2,\r\n  7\r\n ],\r\n \"b\": {}\r\n}",
            "{'a': [1.5, -2, 7], 'b': {}}");
        row("separators of every kind in one list", "{'a': [1, 2,3,\t4,\n 5 ,6, 7,]}", "{'a': [1, 2, 3, 4, 5, 6, 7]}");
    }
    // The value read, in the writer's text; the traced canonical text is that text too, except
    // where a repeated key moved a value.
    void reader_forms() {
        QFETCH(QString, text);
        QFETCH(QString, canonical);
        Json parsed;
        const std::string traced = traced_text(text.toStdString(), &parsed);
        QCOMPARE(QString::fromStdString(dumps(parsed)), canonical);
        // The row's name decides what is expected: a name that starts with "repeated key" expects
        // no trace. Name new rows with this in mind.
        QCOMPARE(QString::fromStdString(traced),
                 QString::fromUtf8(QByteArray(QTest::currentDataTag()).startsWith("repeated key") ? "<not traced>" : canonical.toUtf8()));
    }

    // A listing's read of a curve (LogTopSpec::Use::readings): an item of the reading shape (1 to 7 digits, no
    // leading zero, a point, 1 to 15 digits, 19 in all) reads as 1.0, any other item as it stands, and a list
    // all of 1.0 is kept as its count. Long lists are looked at 64 bytes at a time: random lists, odd items at
    // every place and across every block edge, against the same text read whole.
    void readings_are_told_from_other_items() {
        static constexpr LogTopSpec::Use READINGS[] = {LogTopSpec::Use::readings, LogTopSpec::Use::keep};
        static constexpr LogTopSpec::Use KEEP[] = {LogTopSpec::Use::keep, LogTopSpec::Use::keep};
        // Gives the position in the uses array, and in the result, for a known key, or -1 for
        // other keys. So temp2 is read by entry 0 and pad by entry 1.
        const auto classify = [](std::string_view k) { return k == "temp2" ? 0 : k == "pad" ? 1 : -1; };
        LogTopSpec listing;
        listing.classify = classify;
        listing.uses = READINGS;
        listing.count = 2;
        LogTopSpec whole = listing;
        whole.uses = KEEP;
        // These items lie near the edges of the reading shape or outside it. 1234567.123456789012
        // has 19 digits and still fits, one digit more does not. 1..5 and 1.5.5 are no numbers and
        // make the whole list unreadable.
        const char* const odd[] = {"01.5", "00.5", "12345678.5", "1234567.1234567890123", "1.1234567890123456", "1.", ".5",
                                   "1", "-1.5", "-0.0", "1e5", "1.5e3", "0.0", "1234567.123456789012", "0.000000000000001",
                                   "None", "True", "1..5", "1.5.5", "1.0000000000000000", "123.456 ", "1_0.5"};
        // States the shape a second time in plain code, independent of the block-wise reader. The
        // size less one is the digit count, as exactly one character may be the point.
        const auto reading_shape = [](const std::string& t) {
            const std::size_t point = t.find('.');
            if (point == std::string::npos || point == 0 || point > 7 || t.size() - point - 1 < 1 || t.size() - point - 1 > 15 ||
                t.size() - 1 > 19 || (point > 1 && t[0] == '0'))
                return false;
            return std::count(t.begin(), t.end(), '.') == 1 &&
                   std::all_of(t.begin(), t.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
        };
        std::mt19937_64 random(9);
        const auto digits = [&](int n, bool lead) {
            std::string d;
            // The first digit runs from 1 to 9 when a number starts here, because a leading zero
            // would take the item out of the shape.
            for (int i = 0; i < n; ++i) d += char('0' + (i == 0 && lead ? 1 + random() % 9 : random() % 10));
            return d;
        };
        // The same room is used for every parse of the test, so anything left over from one list
        // would show up in the next.
        ParseRoom room;
        // Counts how often each outcome occurs. The limits at the end make sure that the random
        // lists really reach all three branches.
        int counted = 0, valued = 0, refused = 0;
        for (int round = 0; round < 4000; ++round) {
            const std::size_t n = 1 + random() % 40;
            std::vector<std::string> items;
            std::vector<bool> reading;
            for (std::size_t i = 0; i < n; ++i) {
                // Every third round gets no odd items, which yields 1334 lists made of readings
                // alone. Elsewhere about one item in 25 is odd.
                if (round % 3 && random() % 25 == 0) {
                    items.emplace_back(odd[random() % std::size(odd)]);
                    reading.push_back(reading_shape(items.back()));
                    continue;
                }
                const int int_len = 1 + int(random() % 7);
                // Keeps the total at 19 digits or fewer: with seven digits before the point at
                // most twelve follow.
                const int frac_len = 1 + int(random() % std::min(15, 19 - int_len));
                items.push_back((random() % 8 == 0 ? std::string("0") : digits(int_len, true)) + "." + digits(frac_len, false));
                reading.push_back(true);
            }
            const char* const sep = round % 17 == 0 ? "," : round % 19 == 0 ? ",\n  " : ", ";
            std::string text = "{'temp2': [";
            for (std::size_t i = 0; i < n; ++i) text += (i ? sep : "") + items[i];
            // The pad puts more than 64 bytes of text behind the list, so whole blocks can be
            // looked at up to the list's end.
            text += "], 'pad': '" + std::string(100, 'x') + "'}";
            const auto read = [&](const LogTopSpec& spec) -> std::optional<Json> {
                LogTop top;
                ParseNotes notes;
                try {
                    // A false return and a ParseFailure both count as refused. The test compares
                    // only whether the two ways of reading agree on that.
                    if (!parse_log_top(text, spec, top, room, nullptr, notes)) return std::nullopt;
                } catch (const ParseFailure&) {
                    return std::nullopt;
                }
                return std::move(top.known[0]);
            };
            const std::optional<Json> as_is = read(whole), listed = read(listing);
            QVERIFY2(as_is.has_value() == listed.has_value(), text.c_str());
            if (!as_is) {
                ++refused;
                continue;
            }
            QCOMPARE(as_is->size(), n);
            Json want = Json::array();
            bool ones = true;
            for (std::size_t i = 0; i < n; ++i) {
                // A reading is expected as 1.0 whatever its value, even 0.0. Any other item must
                // equal what the full read gives.
                want.push_back(reading[i] ? Json(1.0) : (*as_is)[i]);
                // An odd item can also be a real 1.0, as with sixteen zeros after the point, and
                // then does not prevent the counted form. The integer 1 does, hence the check of
                // the type.
                ones = ones && want[i].is_number_float() && want[i].get<double>() == 1.0;
            }
            if (ones) {
                ++counted;
                QVERIFY2(is_readings_of_one(*listed), text.c_str());
                QCOMPARE(curve_items(*listed), n);
                continue;
            }
            ++valued;
            QVERIFY2(listed->is_array(), text.c_str());
            QCOMPARE(listed->size(), n);
            for (std::size_t i = 0; i < n; ++i)
                QVERIFY2((*listed)[i].type() == want[i].type() && (*listed)[i] == want[i], (items[i] + " in " + text).c_str());
        }
        // Each kind of list met often.
        QVERIFY(counted > 1000 && valued > 500 && refused > 20);
    }

    // Long reals spelled as repr writes them, with more digits, or one off in the last digit
    // (where that still reads as the same double): the traced text is the writer's text.
    void traced_long_reals_are_the_writers_text() {
        std::mt19937_64 random(3517);
        std::string list = "{'v': [";
        for (int i = 0; i < 20000; ++i) {
            const double magnitude = std::pow(10.0, double(int(random() % 22)) - 5.0);
            // Taking the top 53 of the 64 random bits fills a double's whole mantissa and gives a
            // value from 0 up to but not including 1.
            double x = std::ldexp(double(random() >> 11), -53) * magnitude;
            if (i % 7 == 0) x = std::ldexp(1.0, int(random() % 60) - 12);   // the narrower interval below a power of two
            if (i % 2) x = -x;
            char buf[64];
            const int digits = 16 + int(random() % 3);
            // Chooses the digits after the point so that the number has the wanted count of
            // significant ones. For 123.4 and 16 digits that is 16 - 1 - 2 = 13. Large values may
            // leave no room for a fraction and take repr's text instead.
            const int fraction_digits = digits - 1 - int(std::floor(std::log10(std::fabs(x))));
            std::string spelled = fraction_digits > 0
                                      ? std::string(buf, std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, fraction_digits).ptr)
                                      : py_repr(x);
            if (i % 3 == 0) spelled = py_repr(x);
            // Only a last digit from 1 to 8 is moved, so that adding or taking one never carries
            // into the digit before it.
            if (i % 5 == 1 && spelled.back() > '0' && spelled.back() < '9') {
                std::string near = spelled;
                near.back() = char(near.back() + (i % 2 ? 1 : -1));
                double back = 0.0;
                std::from_chars(near.data(), near.data() + near.size(), back);
                // The changed spelling is used only if it still reads as the same double. The
                // trace must then replace it with repr's text.
                if (back == x) spelled = near;
            }
            if (i) list += ", ";
            list += spelled;
        }
        list += "]}";
        Json parsed;
        const std::string traced = traced_text(list, &parsed);
        const std::string written = dumps(parsed);
        QCOMPARE(traced.size(), written.size());
        QVERIFY(traced == written);
    }

    // Escapes of both text forms: surrogate pairs as JSON writes them, a surrogate without its
    // partner as U+FFFD (it names no character and UTF-8 has no form for it), and JSON's escaped
    // solidus in double quotes.
    void text_escapes_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("value");
        auto row = [](const char* n, const char* t, const char* v) { QTest::newRow(n) << QString::fromUtf8(t) << QString::fromUtf8(v); };
        // The two halves make one character: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The raw
        // strings pass the backslashes to the reader instead of letting C++ interpret them.
        row("json pair", R"("\ud83d\ude00")", "😀");
        row("pair in capitals", R"("\uD83D\uDE00!")", "😀!");
        row("pair in single quotes", R"('a\ud83d\ude00b')", "a😀b");
        row("python long escape", R"('\U0001F600')", "😀");
        row("two pairs", R"("\ud83d\ude00\ud83c\udf75")", "😀🍵");
        row("lone high", R"("x\ud83dy")", "x\uFFFDy");
        row("lone low", R"("\ude00")", "\uFFFD");
        row("high at the end", R"("\ud83d")", "\uFFFD");
        row("high before a plain escape", R"("\ud83d\u0041")", "\uFFFDA");
        // The first high half has no partner and is replaced alone. The second must still be free
        // to pair with the low half after it.
        row("high twice then low", R"("\ud83d\ud83d\ude00")", "\uFFFD😀");
        row("low then high", R"("\ude00\ud83d")", "\uFFFD\uFFFD");
        row("long escape of a surrogate", R"('\U0000d83d')", "\uFFFD");
        row("pair of long escapes", R"('\U0000d83d\U0000de00')", "\uFFFD\uFFFD");
        // Joining neighbouring texts happens after their escapes are read, so halves on either
        // side of the seam do not meet.
        row("pair split over adjacent texts", R"('\ud83d' '\ude00')", "\uFFFD\uFFFD");
        row("json solidus", R"("a\/b")", "a/b");
        // In single quotes \/ is an unknown escape and keeps its backslash, as in Python. Only the
        // double-quoted form, which JSON uses, drops it.
        row("solidus kept in single quotes", R"('a\/b')", "a\\/b");
        row("solidus kept raw", R"(r"a\/b")", "a\\/b");
    }
    void text_escapes() {
        QFETCH(QString, text);
        QFETCH(QString, value);
        Json parsed;
        const std::string traced = traced_text("{'v': " + text.toStdString() + "}", &parsed);
        QCOMPARE(QString::fromStdString(parsed["v"].get<std::string>()), value);
        QCOMPARE(QString::fromStdString(traced), QString::fromStdString(dumps(parsed)));
        // A lone surrogate copied through as bytes would make the written log invalid UTF-8, which
        // the reader refuses.
        QVERIFY(is_valid_utf8(dumps(parsed)));
    }

    // A text is scanned in blocks of eight bytes: a quote, an escape or a line break at every
    // offset of texts of every length up to three blocks still ends the run there, and the item
    // after the text is read whole.
    void texts_end_at_every_offset_data() {
        QTest::addColumn<QString>("piece");   // as written inside '...'
        QTest::addColumn<QString>("value");   // what it reads as
        auto row = [](const char* n, const char* p, const char* v) { QTest::newRow(n) << QString::fromUtf8(p) << QString::fromUtf8(v); };
        row("no piece", "", "");
        row("escaped quote", R"(\')", "'");
        row("escaped backslash", R"(\\)", "\\");
        row("line break escape", R"(\n)", "\n");
        // This is a real backslash followed by a real line break, unlike the row above, where the
        // line break is spelled as an escape. It adds nothing to the value.
        row("escaped line break", "\\\n", "");
        row("other quote", "\"", "\"");
        row("non-ASCII", "é", "é");
        row("delete", R"(\x7f)", "\x7f");
        row("unit separator", R"(\x1f)", "\x1f");
    }
    void texts_end_at_every_offset() {
        QFETCH(QString, piece);
        QFETCH(QString, value);
        for (int length = 0; length <= 24; ++length) {
            for (int at = 0; at <= length; ++at) {
                const std::string before(std::size_t(at), 'a');
                const std::string after(std::size_t(length - at), 'b');
                // The 7 and the second text show that the reader stopped exactly at the closing
                // quote. An end found too early or too late would damage what follows.
                const std::string text = "{'v': ['" + before + piece.toStdString() + after + "', 7, '" + after + "']}";
                Json parsed;
                const std::string traced = traced_text(text, &parsed);
                const std::string expected = before + value.toStdString() + after;
                QCOMPARE(QString::fromStdString(parsed["v"][0].get<std::string>()), QString::fromStdString(expected));
                QCOMPARE(parsed["v"][1].get<int>(), 7);
                QCOMPARE(QString::fromStdString(parsed["v"][2].get<std::string>()), QString::fromStdString(after));
                QCOMPARE(QString::fromStdString(traced), QString::fromStdString(dumps(parsed)));
            }
        }
    }

    // A list's numbers are read from whole words ahead of them where the text has room, one byte
    // at a time near its end. Each spelling, as the first, a middle and the last item and followed
    // by 0 to 40 bytes of text, reads as the careful path reads it alone and traces as dumps
    // writes it; every cut of the text is refused without a read past its last byte (the text
    // sits in a buffer of exactly its size, for the sanitizer).
    void numbers_end_at_every_offset_data() {
        QTest::addColumn<QString>("number");
        for (const char* n : {"7", "-1", "0", "-0", "42", "1234567", "12345678", "123456789012345678", "0.0", "-0.0",
                              "7.0", "123.456", "-123.456", "0.0001", "0.00001", "1.50", "201.11998778409273",
                              "-223.29094640754698", "1234567.123456789012", "0.1234567890123456", "1.234567890123456",
                              "9007199254740993.0", "72057594037927945.0", "4503599627370496.5", "1.5e3", "1_000"})
            QTest::newRow(n) << QString::fromLatin1(n);
    }
    void numbers_end_at_every_offset() {
        QFETCH(QString, number);
        const std::string n = number.toStdString();
        // Read alone, as a mapping's value: the careful path.
        Json alone_parsed;
        const std::string alone = traced_text("{'v': " + n + "}", &alone_parsed);
        const Json expected = alone_parsed["v"];
        // Guards the expected value itself: if the careful path gave something other than a
        // number, the comparisons below would mean little.
        QVERIFY(expected.is_number());
        for (int tail = 0; tail <= 40; ++tail) {
            const std::string text = "{'v': [" + n + ", " + n + ", " + n + "], 'w': '" + std::string(std::size_t(tail), 'x') + "'}";
            // The buffer has no terminating zero and no spare byte, so a word read past the end
            // leaves the allocation, where an address sanitizer reports it.
            const std::unique_ptr<char[]> exact(new char[text.size()]);
            std::memcpy(exact.get(), text.data(), text.size());
            CanonicalText canonical;
            // Here the trace is not forced, yet the feed below must still succeed for these short
            // texts.
            const Json parsed = loads(std::string_view(exact.get(), text.size()), canonical);
            QCOMPARE(parsed["v"].size(), std::size_t(3));
            for (const Json& got : parsed["v"]) {
                QCOMPARE(got.type(), expected.type());
                if (got.is_number_float()) {
                    const double g = got.get<double>(), e = expected.get<double>();
                    // Compares the bits, because 0.0 == -0.0 would hide a lost sign.
                    QVERIFY2(std::memcmp(&g, &e, sizeof g) == 0, (py_repr(g) + " != " + py_repr(e)).c_str());
                } else {
                    QCOMPARE(got.get<std::int64_t>(), expected.get<std::int64_t>());
                }
            }
            std::string fed;
            QVERIFY(canonical.feed([&](std::string_view piece) { fed.append(piece); }));
            QCOMPARE(QString::fromStdString(fed), QString::fromStdString(dumps(parsed)));
            // The cuts are tried once for each number, on the text with an empty tail. Repeating
            // them for all 41 tails would add nothing about the numbers.
            if (tail > 0) continue;
            for (std::size_t cut = 0; cut < text.size(); ++cut) {
                const std::unique_ptr<char[]> part(new char[cut + 1]);   // never empty
                std::memcpy(part.get(), text.data(), cut);
                QVERIFY_THROWS_EXCEPTION(AlogFormatError, loads(std::string_view(part.get(), cut)));
            }
        }
        QCOMPARE(QString::fromStdString(alone), QString::fromStdString(dumps(alone_parsed)));
    }

    // A file the system gives no size for (as for /proc) is still read whole.
    void unsized_file_is_read_whole() {
        const std::filesystem::path status = "/proc/self/status";
        if (!std::filesystem::exists(status)) QSKIP("no /proc here");
        // The test depends on this: a reader that trusted the reported size would return an empty
        // text. The closing line break checked below shows that the end was reached.
        QCOMPARE(std::filesystem::file_size(status), std::uintmax_t(0));
        const std::string text = read_log_text(status);
        QVERIFY(text.find("Name:") == 0);
        QVERIFY(text.find("\nPid:") != std::string::npos);
        QCOMPARE(text.back(), '\n');
    }

    void refused_data() {
        // The texts are bytes because one row is not valid UTF-8, and a QString would replace the
        // bad byte before it reached loads.
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("message");
        auto row = [](const char* n, QByteArray t, const char* m) { QTest::newRow(n) << t << QString::fromUtf8(m); };
        const char* literal = "dict 리터럴로 읽을 수 없습니다: ";
        row("top-level list", "[1, 2]", "파일 최상위가 dict가 아닙니다");
        row("top-level text", "'x'", "파일 최상위가 dict가 아닙니다");
        row("empty", "", literal);
        row("name", "{'a': foo}", literal);
        row("other case of a json word", "{'a': TRUE}", literal);
        // A torvela key at the top level marks the file as native, and native files may use only
        // Python's words. The false at offset 10 comes before that key and must be refused all the
        // same.
        row("json word in a native file", "{'a': [1, false], 'torvela': {'format': 1}}",
            "dict 리터럴로 읽을 수 없습니다: names are not accepted: 'false' at offset 10");
        row("json word in a product block", "{'torvela': {'plan': null}}",
            "dict 리터럴로 읽을 수 없습니다: names are not accepted: 'null' at offset 21");
        row("call", "{'a': f(1)}", literal);
        row("expression", "{'a': 1 + 2}", literal);
        row("set", "{1, 2}", literal);
        row("bytes", "{'a': b'x'}", literal);
        row("plus nan", "{'a': +nan}", literal);
        row("double minus", "{'a': --1}", literal);
        // An integer with a leading zero is refused, as in Python, although 010.5 and 00 are read.
        row("leading zero", "{'a': 012}", literal);
        row("complex", "{'a': 1j}", literal);
        // One above the largest signed 64-bit integer. The next row is one below the smallest.
        // They must be refused, not wrapped or turned into reals.
        row("huge int", "{'a': 9223372036854775808}", literal);
        row("huge negative int", "{'a': -9223372036854775809}", literal);
        row("very long int", "{'a': " + QByteArray(100000, '9') + "}", literal);
        row("unterminated text", "{'a': 'abc", literal);
        row("line break in text", "{'a': 'ab\ncd'}", literal);
        row("pair with a broken low half", "{'a': \"\\ud83d\\ude0g\"}", literal);
        row("pair cut short", "{'a': \"\\ud83d\\ude\"}", literal);
        row("beyond unicode", "{'a': '\\U00110000'}", literal);
        row("short hex escape", "{'a': '\\x4'}", literal);
        row("list key", "{[1]: 2}", literal);
        row("missing colon", "{'a' 1}", literal);
        row("trailing garbage", "{'a': 1} x", literal);
        row("invalid utf-8", "{'a': '\xff'}", literal);
        // A word cut short by the end of the text: the text ends early, as for every other cut.
        const std::string ends = std::string(literal) + "unexpected end of text at offset ";
        // The offset is the length of the cut text, 15 here, and not the 13 where the word begins.
        row("cut inside false", "{'a': [true, fa", (ends + "15").c_str());
        row("cut inside None", "{'a': No", (ends + "8").c_str());
        row("cut inside minus Infinity", "{'a': -Infin", (ends + "12").c_str());
        row("cut after a text prefix", "{'a': u", (ends + "7").c_str());
        // false is not allowed in a native file, but a text that ends inside the word is still
        // reported as cut short, since a longer text could have gone on in another way.
        row("cut word in a native file", "{'torvela': {}, 'a': fals", (ends + "25").c_str());
        // A name that no accepted word begins with stays a name, also at the end of the text.
        const std::string name = std::string(literal) + "names are not accepted: ";
        row("name at the end", "{'a': fa}", (name + "'fa' at offset 6").c_str());
        row("name past a word", "{'a': falsey", (name + "'falsey' at offset 6").c_str());
        row("cut word after a plus", "{'a': +na", (std::string(literal) + "a sign must stand before a number at offset 7").c_str());
    }
    void refused() {
        QFETCH(QByteArray, text);
        QFETCH(QString, message);
        // Only the start of the message is compared, so rows that give the bare prefix accept any
        // detail after it.
        QVERIFY2(format_failure(text.toStdString()).startsWith(message), qPrintable(format_failure(text.toStdString())));
    }

    void deep_nesting_is_refused() {
        for (const char* pair : {"[]", "()", "{}"}) {
            std::string text = "{'a': ";
            // Far deeper than the limit of 200, so a reader that called itself for each level
            // without counting would run out of stack.
            const int depth = 100000;
            for (int i = 0; i < depth; ++i) {
                text += pair[0];
                // A mapping needs a key before its value. The innermost one ends up without a
                // value, but the depth must be refused long before that.
                if (pair[0] == '{') text += "'k': ";
            }
            for (int i = 0; i < depth; ++i) text += pair[1];
            text += "}";
            QVERIFY(format_failure(text).contains(QStringLiteral("nesting deeper than 200 levels")));
        }
        // Depth within the limit still reads.
        std::string ok = "{'a': " + std::string(150, '[') + std::string(150, ']') + "}";
        QVERIFY(loads(ok).is_object());
        // A nested text that never closes must fail on its own, without a closing bracket to
        // trigger the check.
        std::string opened = "{'a': " + std::string(100000, '[');   // never closed
        QVERIFY(format_failure(opened).startsWith(QStringLiteral("dict 리터럴로")));
    }

    // Every cut of a text says that the text ends early and where: at the cut.
    void every_cut_ends_early_at_its_offset() {
        const std::string text = "{\"a\": [true, false, null, 1.5, -2], 'b': NaN, 'c': -Infinity, 'd': u'x', "
                                 "'e': (None, False, True), \"f\": \"t\"}";
        for (std::size_t cut = 0; cut < text.size(); ++cut) {
            const QString message = format_failure(text.substr(0, cut));
            const QString at = QStringLiteral(" at offset %1").arg(cut);
            // A cut inside quotes gives the other message, so both are accepted. The blank before
            // "at" and the match at the end keep offset 11 from passing for offset 1.
            QVERIFY2((message.contains(QLatin1String("unexpected end of text")) || message.contains(QLatin1String("unterminated text")))
                         && message.endsWith(at),
                     qPrintable(QString::number(cut) + ": " + message));
        }
    }

    void every_truncation_is_refused() {
        const std::string text = dumps(to_alog(golden_log()));
        for (std::size_t len = 0; len < text.size(); ++len) {
            try {
                // The view covers part of a longer string, so the missing bytes still lie behind
                // it in memory. A reader that ran past its end would find them and accept the
                // text.
                loads(std::string_view(text.data(), len));
                QFAIL(qPrintable(QStringLiteral("a truncated file of %1 bytes was accepted").arg(len)));
            } catch (const AlogFormatError&) {
            }
        }
    }

    void oversized_file_is_refused_unread() {
        QTemporaryDir dir;
        const auto path = to_path(dir.path()) / "huge.alog";
        {
            // The inner block closes the stream, so the opening text is on disk before the file is
            // stretched.
            std::ofstream f(path, std::ios::binary);
            f << "{'a': [";
        }
        std::filesystem::resize_file(path, std::uintmax_t(2) << 30);   // sparse: claims 2 GiB
        try {
            read_dict(path);
            QFAIL("a 2 GiB file was read");
        } catch (const AlogFormatError& e) {
            QVERIFY2(e.message().startsWith(QStringLiteral("로그 파일이 너무 큽니다")), qPrintable(e.message()));
        }
        // The limit holds for text already in memory too. This one is a single byte over it.
        QVERIFY_THROWS_EXCEPTION(AlogFormatError, loads(std::string(ALOG_MAX_BYTES + 1, ' ')));
    }

    void file_encoding() {
        QTemporaryDir dir;
        const auto bom = to_path(dir.path()) / "bom.alog";
        // The byte-order mark is skipped, so the mapping still starts with its brace.
        write_file_atomic(bom, "\xEF\xBB\xBF{'a': '한'}");
        QCOMPARE(QString::fromStdString(read_dict(bom)["a"].get<std::string>()), QStringLiteral("한"));
        const auto latin = to_path(dir.path()) / "latin.alog";
        write_file_atomic(latin, "{'a': '\xe9'}");
        // read_dict reports a wrong encoding and a missing file with types of their own,
        // TextDecodeError and FileError. For the same bad bytes loads gives AlogFormatError.
        QVERIFY_THROWS_EXCEPTION(TextDecodeError, read_dict(latin));
        QVERIFY_THROWS_EXCEPTION(FileError, read_dict(to_path(dir.path()) / "missing.alog"));
    }

    // Bytes that are not UTF-8 are refused at the first byte that breaks, counted in the file's
    // bytes (a byte-order mark included) and in the text's for loads.
    void invalid_utf8_names_its_offset_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("offset");
        QTest::newRow("first byte a continuation") << QByteArray("\x80{'a': 1}") << 0;
        QTest::newRow("latin-1 letter") << QByteArray("{'a': 'caf\xe9'}") << 10;
        // Offsets count bytes, not characters: the two Korean letters take six bytes, which puts
        // the bad one at 22.
        QTest::newRow("after Korean text") << QByteArray("{'a': '한글', 'b': '\xff'}") << 22;
        // C0 AF spells a slash in two bytes where one is enough. UTF-8 forbids such forms, so the
        // first of them is already the error.
        QTest::newRow("overlong slash") << QByteArray("{'a': '\xc0\xaf'}") << 7;
        QTest::newRow("surrogate half") << QByteArray("{'a': '\xed\xa0\x80'}") << 7;
        // The reported place is where the unfinished character starts, not the end of the text.
        QTest::newRow("cut at the end") << QByteArray("{'a': 1} \xe2\x82") << 9;
        // 7 bytes of opening, 5000 items of three bytes and one digit make 15008, so the fault
        // lies far behind any first block.
        QTest::newRow("deep in a long file") << QByteArray("{'a': [" + QByteArray(5000, '1').replace("1", "1, ") + "2\xfe]}") << 15008;
    }
    void invalid_utf8_names_its_offset() {
        QFETCH(QByteArray, text);
        QFETCH(int, offset);
        QVERIFY(format_failure(text.toStdString()).endsWith(QStringLiteral("not valid UTF-8 at offset %1").arg(offset)));
        QTemporaryDir dir;
        const auto path = to_path(dir.path()) / "bytes.alog";
        // The mark adds three bytes to the file's offset, so 7 becomes 10. Someone who opens the
        // file at the reported place finds the bad byte there.
        for (const QByteArray& bom : {QByteArray(), QByteArray("\xEF\xBB\xBF")}) {
            write_file_atomic(path, (bom + text).toStdString());
            try {
                read_dict(path);
                QFAIL("bytes that are not UTF-8 were read");
            } catch (const TextDecodeError& e) {
                QCOMPARE(e.message(), QStringLiteral("로그 파일이 UTF-8 텍스트가 아닙니다: 오프셋 %1").arg(offset + bom.size()));
            }
        }
    }

    void write_dict_is_atomic_and_private() {
        QTemporaryDir dir;
        // The folder sub does not exist yet, so write_dict has to create it.
        const auto target = to_path(dir.path()) / "sub" / "a.ktlog";
        write_dict(target, Json{{"a", 1}});
        QCOMPARE(QString::fromStdString(read_file(target)), QStringLiteral("{'a': 1}"));
        const auto perms = std::filesystem::status(target).permissions();
        QVERIFY(perms == (std::filesystem::perms::owner_read | std::filesystem::perms::owner_write));
        // A value that cannot be written must leave the earlier file as it was, which the next
        // line checks. The count at the end also covers this failed attempt.
        QVERIFY_THROWS_EXCEPTION(AlogTypeError, write_dict(target, Json{{"b", Json::binary({1})}}));
        QCOMPARE(QString::fromStdString(read_file(target)), QStringLiteral("{'a': 1}"));
        int entries = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(target.parent_path())) ++entries;
        QCOMPARE(entries, 1);   // no temporary file left behind
    }

    // Decimals read exactly as the correctly rounded conversion gives them, on both sides of the
    // short path's limits (15 significant digits, powers of ten up to 22).
    void decimals_read_exactly_data() {
        QTest::addColumn<QString>("text");
        // The row's text is also its name. 9007199254740993.0 lies halfway between two doubles and
        // goes to the even one, ...992, while the same number with .01 must go up to ...994.
        // 5e-324 is the smallest positive double.
        for (const char* t : {"0.1", "0.3", "201.53", "-0.0", "0.0", "1.", ".5", "123456789012345.0", "1234567890123456.0",
                              "0.000123456789012345", "0.0001234567890123456", "9007199254740993.0", "1e22", "1e23",
                              "4.35e-22", "4.35e-23", "17976931348623157e292", "2.2250738585072014e-308", "5e-324",
                              "999999999999999.9", "0.30000000000000004", "1e0", "7E+2", "3.14159265358979",
                              // 16 to 19 digits, rounded from integers: ties to even and just beside them
                              "9007199254740995.0", "9007199254740993.00", "9007199254740993.01", "9007199254740992.99",
                              "18014398509481990.0", "18014398509481986e0", "1.8014398509481985e16", "150.12345678901234",
                              "0.1234567890123456789", "1234567890.123456789", "9999999999999999999.0",
                              "0.00000000001234567890123456789", "12345678901234567e-27", "12345678901234567e-28",
                              "1.234567890123456789e19", "1.234567890123456789e20", "72057594037927945.0",
                              "0.7205759403792794", "99999999999999999e-22", "-273.14999999999998"})
            QTest::newRow(t) << QString::fromLatin1(t);
    }
    void decimals_read_exactly() {
        QFETCH(QString, text);
        const std::string t = text.toStdString();
        const Json v = loads("{'v': " + t + "}")["v"];
        QVERIFY(v.is_number_float());
        const bool minus = t[0] == '-';
        double expected = 0.0;
        std::from_chars(t.data() + (minus ? 1 : 0), t.data() + t.size(), expected);
        if (minus) expected = -expected;
        const double got = v.get<double>();
        // Equality of doubles would let 0.0 pass for -0.0, so the bits are compared.
        QVERIFY2(std::memcmp(&got, &expected, sizeof got) == 0, (py_repr(got) + " != " + py_repr(expected)).c_str());
    }

    // Doubles written with 15 to 19 significant digits, in both notations, read back bit for bit
    // as the library's correctly rounded conversion reads them.
    void generated_decimals_read_exactly() {
        std::mt19937_64 random(35);
        std::string list = "[";
        std::vector<double> expected;
        for (int i = 0; i < 20000; ++i) {
            // Powers from -22 to 21, which spreads the values over both sides of the reader's
            // short path.
            const double magnitude = std::pow(10.0, double(int(random() % 44)) - 22.0);
            const double x = std::ldexp(double(random() >> 11), -53) * magnitude;
            const int digits = 15 + int(random() % 5);
            char buf[64];
            const int fraction_digits = digits - 1 - int(std::floor(std::log10(x)));
            // The fixed form is used only when it has a fraction. Without a point the text would
            // be read as an integer.
            const bool fixed = i % 3 != 0 && fraction_digits > 0;
            const auto format = fixed ? std::chars_format::fixed : std::chars_format::scientific;
            // In scientific form the precision counts the digits after the point, one less than
            // the significant ones.
            const int precision = fixed ? fraction_digits : digits - 1;
            const auto end = std::to_chars(buf, buf + sizeof buf, x, format, precision).ptr;
            if (list.size() > 1) list += ", ";
            list.append(buf, end);
            double back = 0.0;
            // The expected value is the printed text read back, not x itself, because 15 or 16
            // digits do not always bring back the same double.
            std::from_chars(buf, end, back);
            expected.push_back(back);
        }
        const Json got = loads("{'v': " + list + "]}")["v"];
        QCOMPARE(got.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const double g = got[i].get<double>();
            if (std::memcmp(&g, &expected[i], sizeof g) != 0)
                QFAIL((py_repr(g) + " != " + py_repr(expected[i]) + " at " + std::to_string(i)).c_str());
        }
    }

    // Python writes tricky values with repr; we read them and write the very same text back.
    void python_repr_round_trip() {
        if (!python_available()) QSKIP("/usr/bin/python3 is missing");
        // The raw string hands Python's escapes over untouched. Every key ends in its running
        // number and the random characters include no digits, so no key repeats; a repeated one
        // would leave the text without a trace.
        const std::string script = R"PY(
import random
random.seed(7)
chars = ['a', "'", '"', '\\', '\n', '\r', '\t', '\x00', '\x07', '\x7f', '\x85', '\xa0', '\xad', 'é', '한', '☕',
         '\u2028', '\ufeff', '\U0001F600', '\U000E0001', ' ', '{', '}', '#']
def text():
    return ''.join(random.choice(chars) for _ in range(random.randint(0, 12)))
def real():
    k = random.random()
    if k < 0.3: return random.uniform(-1e6, 1e6)
    if k < 0.5: return random.uniform(-1, 1) * 10 ** random.randint(-320, 308)
    if k < 0.7: return round(random.uniform(0, 300), random.randint(0, 4))
    return float(random.randint(-10**6, 10**6))
d = {}
for i in range(3000):
    d[text() + str(i)] = [real(), text(), random.randint(-2**63, 2**63 - 1), [True, False, None], {'k': real()}]
print(repr(d), end='')
)PY";
        const std::string text = run_python(script);
        // Keeps the sample longer than three pieces. If the script is shortened, the seams between
        // the writer's pieces may go untested.
        QVERIFY(text.size() > 3 * 65536);   // the writer hands its text on in 64 KiB pieces
        QCOMPARE(QString::fromStdString(dumps(loads(text))), QString::fromStdString(text));
        // Our own layout is traced as the text itself, without a single replaced span.
        std::size_t patches = 1;
        QCOMPARE(QString::fromStdString(traced_text(text, nullptr, &patches)), QString::fromStdString(text));
        QCOMPARE(patches, std::size_t(0));
    }

    // The fed text is gathered in a room before it is handed on; a consumer that feeds another text while
    // it is handed a piece of the first must still see that piece as it was.
    void a_feed_inside_a_feed_keeps_its_pieces() {
        // Both texts need changes to become canonical, such as the missing blank after a comma and
        // true for True, so feeding them builds pieces and does not just pass on the source.
        const std::string outer_text = "{\"a\": [1,2.5,true], \"b\": \"x\",\"c\": null}";
        const std::string inner_text = "{\"z\":[false,  7],\"y\":\"w\"}";
        CanonicalText outer, inner;
        const Json outer_value = loads(outer_text, outer, Trace::always);
        const Json inner_value = loads(inner_text, inner, Trace::always);
        std::string outer_fed, inner_fed;
        QVERIFY(outer.feed([&](std::string_view piece) {
            // The inner text is fed again for every outer piece, so the earlier result is cleared
            // first.
            inner_fed.clear();
            QVERIFY(inner.feed([&](std::string_view p) { inner_fed.append(p); }));
            // The piece is copied only after the inner feed has run. Moving this up would hide a
            // piece overwritten in the shared room.
            outer_fed.append(piece);
        }));
        QCOMPARE(QString::fromStdString(outer_fed), QString::fromStdString(dumps(outer_value)));
        QCOMPARE(QString::fromStdString(inner_fed), QString::fromStdString(dumps(inner_value)));
    }

    // JSON writers put "," and blanks between the numbers of a list: the trace of such a list is
    // one span whatever its length, and still the writer's text.
    void json_lists_trace_as_one_span_data() {
        QTest::addColumn<QString>("separator");
        QTest::newRow("compact") << QStringLiteral(",");
        QTest::newRow("indented") << QStringLiteral(",\n    ");
        QTest::newRow("windows line ends") << QStringLiteral(",\r\n\t");
        QTest::newRow("ours") << QStringLiteral(", ");
    }
    void json_lists_trace_as_one_span() {
        QFETCH(QString, separator);
        const std::string sep = separator.toStdString();
        const auto spans = [&](int count, std::string* fed, std::string* written) {
            std::string text = "{\"a\": [";
            for (int i = 0; i < count; ++i) {
                if (i) text += sep;
                // Integers and reals are mixed, with some negative ones, so the single span cannot
                // depend on one kind of number.
                text += i % 3 == 0 ? std::to_string(i - 50) : py_repr(i * 1.37 - 20.0);
            }
            // Without its comma the separator is only the blanks that indented JSON puts before a
            // first item. The long reals behind it are already spelled as repr writes them.
            text += "], \"b\": [" + sep.substr(1) + "201.11998778409273" + sep + "-0.30000000000000004" + sep + "1" + "]}";
            std::size_t patches = 0;
            Json parsed;
            *fed = traced_text(text, &parsed, &patches);
            *written = dumps(parsed);
            return patches;
        };
        std::string fed, written;
        const std::size_t few = spans(12, &fed, &written);
        QCOMPARE(QString::fromStdString(fed), QString::fromStdString(written));
        // A thousand times more items must give the same number of spans. Were a span kept for
        // each separator, the trace would grow with the log.
        const std::size_t many = spans(12000, &fed, &written);
        QVERIFY(fed == written);
        QCOMPARE(many, few);
    }

    // The oracle: literal_eval accepts what we write and reads the same values.
    void python_reads_what_we_write() {
        if (!python_available()) QSKIP("/usr/bin/python3 is missing");
        RoastLog log = golden_log();
        // The extra curve gets one value for each sample, to fit the log's other series.
        log.aux_temp = std::vector<double>(log.timex.size(), 99.5);
        // Puts text with a control character, unprintable characters, both quotes and a backslash
        // beside a real below the normal range and the largest finite double, under a key that
        // belongs to no known field.
        log.unknown = Json{{"weird", Json{{"s", "\x01\u00ad\u2028'\"\\"}, {"e", 1e-310}, {"big", 1.7976931348623157e308}}}};
        const Json mapping = to_alog(log);
        const std::string text = dumps(mapping);
        // In Python True is also an int, so mark looks for booleans before integers. Reals travel
        // as their repr, which keeps them exact on the way through JSON.
        const std::string script = R"PY(
import ast, json, sys
value = ast.literal_eval(sys.stdin.read())
def mark(v):
    # keep integers and reals apart in the comparison
    if isinstance(v, bool) or v is None: return v
    if isinstance(v, int): return {'int': str(v)}
    if isinstance(v, float): return {'float': repr(v)}
    if isinstance(v, list): return [mark(x) for x in v]
    if isinstance(v, dict): return {k: mark(x) for k, x in v.items()}
    return v
print(json.dumps(mark(value), ensure_ascii=True))
)PY";
        const Json python = json_parse(run_python(script, text));
        // Wraps the numbers just as the script does. It is a std::function because the lambda has
        // to call itself.
        std::function<Json(const Json&)> mark = [&](const Json& v) -> Json {
            if (v.is_number_integer()) return Json{{"int", std::to_string(v.get<std::int64_t>())}};
            if (v.is_number_float()) return Json{{"float", py_repr(v.get<double>())}};
            if (v.is_array()) { Json a = Json::array(); for (const auto& x : v) a.push_back(mark(x)); return a; }
            if (v.is_object()) { Json o = Json::object(); for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = mark(it.value()); return o; }
            return v;
        };
        // The two sides are compared as text, so the order of the keys counts as well as the
        // values.
        QCOMPARE(QString::fromStdString(json_dumps(python)), QString::fromStdString(json_dumps(mark(mapping))));
    }
};
KT_TEST_CLASS(AlogCodecTest)

#include "tst_alogfmt.moc"
