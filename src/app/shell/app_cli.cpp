/*
 * Turns the argument list into a CommandLine and composes the help and error texts. The options()
 * table feeds the usage line, the help rows, the prefix matching and the check of choices, while
 * parse_args() maps each name to its field. Help and errors leave parse_args() as a
 * CommandLineExit with a text and a status, 0 for help and 2 for an error; printing is left to the
 * caller. requested_language() is a lenient pass over the same arguments, to be run first so that
 * those texts can appear in the language asked for.
 */
#include "app/shell/app_cli.h"

#include "core/i18n.h"

#include <array>
#include <charconv>
#include <cmath>

namespace kt {

namespace {

const QString PROG = QStringLiteral("kalvo-torvela");

struct OptionDef {
    const char* name;    // without the leading dashes
    const char* metavar; // nullptr: the value is one of `choices`
    QStringList choices;
    const char* help;    // nullptr: hidden from the help
};

// A new option needs a row here and a branch in parse_args(); without the branch its value would
// be accepted and dropped. The table is static, so the pointers that Match keeps into it stay
// valid.
const std::array<OptionDef, 7>& options()
{
    static const std::array<OptionDef, 7> defs{{
        {"roaster", "ROASTER", {}, "처음 고를 로스터기 id (기본: 시뮬레이터)"},
        {"level", nullptr, {QStringLiteral("light"), QStringLiteral("medium"), QStringLiteral("dark")}, ""},
        {"load", "LOAD", {}, "투입량, 최대 대비 %% (20–100)"},
        {"reference", "REFERENCE", {}, "기준 프로파일 .ktlog/.alog"},
        {"speed", "SPEED", {}, "시뮬레이터 배속(개발·시험용)"},
        {"lang", nullptr, {QStringLiteral("ko"), QStringLiteral("en")}, "화면 언어(개발·캡처용)"},
        {"quit-after", "QUIT_AFTER", {}, nullptr},
    }};
    return defs;
}

QString metavar(const OptionDef& o)
{
    return o.metavar ? QString::fromLatin1(o.metavar) : QLatin1Char('{') + o.choices.join(QLatin1Char(',')) + QLatin1Char('}');
}

QString usage()
{
    QString u = QStringLiteral("usage: ") + PROG + QStringLiteral(" [-h]");
    // Tests the pointer, not the text: "level" has an empty help and is listed, "quit-after" has
    // none and is left out.
    for (const auto& o : options())
        if (o.help) u += QStringLiteral(" [--") + QString::fromLatin1(o.name) + QLatin1Char(' ') + metavar(o) + QLatin1Char(']');
    return u;
}

[[noreturn]] void fail(const QString& message)
{
    throw CommandLineExit(2, usage() + QLatin1Char('\n') + PROG + QStringLiteral(": error: ") + message + QLatin1Char('\n'));
}

// Python's float(): surrounding blanks, a sign, inf/infinity/nan in any case, underscores between digits.
std::optional<double> read_decimal(const QString& text)
{
    QString t = text.trimmed();
    if (t.isEmpty()) return std::nullopt;
    bool negative = false;
    QString body = t;
    // The sign comes off first because from_chars() accepts no leading plus and the words below
    // are compared without one.
    if (body.front() == QLatin1Char('+') || body.front() == QLatin1Char('-')) {
        negative = body.front() == QLatin1Char('-');
        body = body.mid(1);
    }
    const QString lower = body.toLower();
    if (lower == QLatin1String("inf") || lower == QLatin1String("infinity"))
        return negative ? -INFINITY : INFINITY;
    if (lower == QLatin1String("nan")) return NAN;
    std::string ascii;
    for (qsizetype i = 0; i < body.size(); ++i) {
        const QChar c = body[i];
        if (c == QLatin1Char('_')) {
            // "1_000" reads as 1000, while "_1", "1_" and "1__0" are refused.
            if (i == 0 || i + 1 >= body.size() || !body[i - 1].isDigit() || !body[i + 1].isDigit()) return std::nullopt;
            continue;
        }
        if (c.unicode() > 127) return std::nullopt;
        ascii += char(c.unicode());
    }
    if (ascii.empty() || ascii.find_first_of("0123456789") == std::string::npos) return std::nullopt;
    if (ascii.find_first_not_of("0123456789.eE+-") != std::string::npos) return std::nullopt;
    double value = 0;
    const auto r = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value, std::chars_format::general);
    // The whole text must be used up: "1.5.2" stops after 1.5 and "1e" after 1, so both are
    // refused.
    if (r.ptr != ascii.data() + ascii.size()) return std::nullopt;
    if (r.ec == std::errc::result_out_of_range) {
        // Python gives inf for an overflow and 0 for an underflow.
        const auto e = ascii.find_first_of("eE");
        // from_chars() reports both ends of the range with the same error and leaves the value
        // unset, so the exponent's sign decides: 1e999 becomes infinity, 1e-999 becomes 0.
        value = (e != std::string::npos && e + 1 < ascii.size() && ascii[e + 1] == '-') ? 0.0 : INFINITY;
    } else if (r.ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

bool looks_negative_number(const QString& arg)
{
    return arg.size() > 1 && arg[0] == QLatin1Char('-') && arg[1] != QLatin1Char('-') && read_decimal(arg).has_value();
}

// The option a long argument names: its own name, else the options it is a prefix of ("help" among them).
struct Match {
    const OptionDef* option = nullptr;
    bool help = false;
    // None means an unknown option, more than one an ambiguous prefix. `option` then holds just
    // the last match, so callers check the count before they use it.
    QStringList candidates;
};
Match match_option(const QString& given)
{
    Match m;
    // Every string starts with the empty one, so without the first test "--=x" would match all the
    // options.
    if (!given.isEmpty() && QStringLiteral("help").startsWith(given)) {
        m.help = true;
        m.candidates << QStringLiteral("--help");
    }
    for (const auto& o : options()) {
        const QString name = QString::fromLatin1(o.name);
        // An exact name drops the prefix matches found so far, so an option stays reachable even
        // if its name begins another's. Otherwise "--le" finds level, while "--l" is ambiguous
        // between level, load and lang.
        if (name == given) return Match{&o, false, {name}};
        if (!given.isEmpty() && name.startsWith(given)) {
            m.option = &o;
            m.candidates << QStringLiteral("--") + name;
        }
    }
    return m;
}

// A value follows its option: joined by "=", else the next argument unless that is another option.
bool takes_next(const QStringList& args, qsizetype i)
{
    // "--speed -2" takes the -2, so the error can speak of its range; in "--speed --lang ko" the
    // speed has no value.
    return i + 1 < args.size() && (!args[i + 1].startsWith(QLatin1Char('-')) || looks_negative_number(args[i + 1]));
}

} // namespace

// Reads the whole list, so "-h --lang en" prints English help although parse_args() stops at -h.
// Arguments it cannot use are passed over here and left for parse_args() to report.
std::optional<QString> requested_language(const QStringList& args)
{
    std::optional<QString> lang;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (!arg.startsWith(QLatin1String("--")) || arg == QLatin1String("--")) continue;
        const qsizetype eq = arg.indexOf(QLatin1Char('='));
        const Match m = match_option(arg.mid(2, eq < 0 ? -1 : eq - 2));
        if (m.candidates.size() != 1 || !m.option) continue;
        QString value;
        if (eq >= 0) value = arg.mid(eq + 1);
        else if (takes_next(args, i)) value = args[++i];
        // The last valid choice wins: "--lang en --lang fr" gives en, and parse_args() then
        // refuses fr in English. A missing value is in no list of choices and is ignored.
        if (qstrcmp(m.option->name, "lang") == 0 && m.option->choices.contains(value)) lang = value;
    }
    return lang;
}

double positive_float(const QString& text)
{
    const auto value = read_decimal(text);
    if (!value) throw std::invalid_argument(_("숫자가 아닙니다: {text}", {{"text", text}}).toStdString());
    // NaN compares false with 0, so the finite test is what refuses it.
    if (!std::isfinite(*value) || *value <= 0)
        throw std::invalid_argument(_("0보다 큰 유한한 수여야 합니다: {text}", {{"text", text}}).toStdString());
    return *value;
}

QString command_line_help()
{
    QString h = usage() + QStringLiteral("\n\nKalvo Torvela\n\noptions:\n");
    auto row = [&h](const QString& left, const QString& help) {
        QString line = QStringLiteral("  ") + left;
        if (help.isEmpty()) {
            h += line + QLatin1Char('\n');
            return;
        }
        // At 24 characters the option would touch its help, which then starts on the next line.
        // "--reference REFERENCE" with its indent is 23 wide and still fits.
        if (line.size() >= 24) {
            h += line + QLatin1Char('\n');
            line = QString(24, QLatin1Char(' '));
        } else {
            line = line.leftJustified(24, QLatin1Char(' '));
        }
        h += line + help + QLatin1Char('\n');
    };
    row(QStringLiteral("-h, --help"), QStringLiteral("show this help message and exit"));
    for (const auto& o : options()) {
        if (!o.help) continue;
        // Help texts are format strings to the parser: a doubled percent sign prints as one.
        QString help = _(o.help);
        help.replace(QStringLiteral("%%"), QStringLiteral("%"));
        row(QStringLiteral("--") + QString::fromLatin1(o.name) + QLatin1Char(' ') + metavar(o), help);
    }
    return h;
}

CommandLine parse_args(const QStringList& args)
{
    CommandLine cl;
    // Collected and reported only after the loop, so help or a bad value further on comes first.
    // The value after an unknown option lands here too: "--foo 3" is reported whole.
    QStringList unknown;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString arg = args[i];
        if (arg == QLatin1String("-h") || arg == QLatin1String("--help")) throw CommandLineExit(0, command_line_help());
        if (!arg.startsWith(QLatin1String("--")) || arg == QLatin1String("--")) {
            unknown << arg;
            continue;
        }
        const qsizetype eq = arg.indexOf(QLatin1Char('='));
        const QString given = arg.mid(2, eq < 0 ? -1 : eq - 2);
        // "help" takes part in prefix matching like any other long option.
        const Match m = match_option(given);
        const OptionDef* match = m.option;
        if (m.candidates.size() > 1)
            fail(QStringLiteral("ambiguous option: --") + given + QStringLiteral(" could match ") + m.candidates.join(QStringLiteral(", ")));
        if (m.help) throw CommandLineExit(0, command_line_help());
        if (!match) {
            unknown << arg;
            continue;
        }
        const QString label = QStringLiteral("argument --") + QString::fromLatin1(match->name);
        QString value;
        if (eq >= 0) {
            // Only the first "=" splits, so a path may contain more of them, and a value joined
            // this way may begin with a dash. "--reference=" gives an empty string, which run()
            // treats as no reference.
            value = arg.mid(eq + 1);
        } else if (takes_next(args, i)) {
            value = args[++i];
        } else {
            fail(label + QStringLiteral(": expected one argument"));
        }
        if (!match->choices.isEmpty() && !match->choices.contains(value)) {
            QStringList quoted;
            for (const QString& c : match->choices) quoted << QLatin1Char('\'') + c + QLatin1Char('\'');
            fail(label + QStringLiteral(": invalid choice: '") + value + QStringLiteral("' (choose from ") +
                 quoted.join(QStringLiteral(", ")) + QLatin1Char(')'));
        }
        const std::string name = match->name;
        try {
            if (name == "roaster") cl.roaster = value;
            else if (name == "level") cl.level = value;
            else if (name == "load") cl.load_pct = positive_float(value);
            else if (name == "reference") cl.reference = value;
            else if (name == "speed") cl.speed = positive_float(value);
            else if (name == "lang") cl.lang = value;
            else if (name == "quit-after") {
                // Unlike load and speed this may be negative, infinite or NaN: run() raises a
                // negative time to 0 and sets no timer for one that is not finite.
                const auto v = read_decimal(value);
                if (!v) fail(label + QStringLiteral(": invalid float value: '") + value + QLatin1Char('\''));
                cl.quit_after_s = *v;
            }
        } catch (const std::invalid_argument& e) {
            fail(label + QStringLiteral(": ") + QString::fromUtf8(e.what()));
        }
    }
    if (!unknown.isEmpty()) fail(QStringLiteral("unrecognized arguments: ") + unknown.join(QLatin1Char(' ')));
    return cl;
}

} // namespace kt
