#include "core/i18n.h"

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/json_text.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/pyformat.h"
#include "core/text_util.h"

#include <QHash>
#include <QRegularExpression>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

namespace kt {

namespace {

const Logger& i18n_log()
{
    static const Logger log{"kt.core.i18n"};
    return log;
}

struct Pattern {
    QRegularExpression re; // compiled on the thread that loaded the catalogue; others use their own copy
    QString target;
    std::vector<std::string> fields;
    qsizetype literal_length = 0;
    QString head, tail; // the literal text before the first field and after the last: a match starts and ends so
};

struct PatternMatch {
    const Pattern* pattern = nullptr;
    std::vector<std::pair<std::string, std::string>> captured;
};

// Memo entries are kept per message; translated finished texts may carry numbers, so the memo is bounded.
constexpr qsizetype MEMO_LIMIT = 4096;

struct State {
    std::uint64_t generation = 0; // tells threads' compiled patterns of one catalogue from another
    QString language = QStringLiteral("ko");
    QHash<QString, QString> catalogue;
    std::vector<Pattern> patterns;
    mutable std::mutex memoMutex; // guards memo
    mutable QHash<QString, std::shared_ptr<const PatternMatch>> memo;
};

struct StateHolder {
    std::mutex mutex; // guards current (swapped whole by set_language)
    std::shared_ptr<const State> current = std::make_shared<State>();
};

StateHolder& holder()
{
    // Never destroyed: a worker the program no longer waits for (a read test it quit during) may still
    // translate a message while the process exits.
    static StateHolder* const h = new StateHolder;
    return *h;
}

std::shared_ptr<const State> state()
{
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    return h.current;
}

std::string error_text(const std::exception& e)
{
    if (const auto* u = dynamic_cast<const UserError*>(&e)) {
        std::string text = u->message().toStdString();
        if (!u->cause().empty()) text += ": " + u->cause();
        return text;
    }
    return e.what();
}

bool is_identifier(const QString& name)
{
    if (name.isEmpty()) return false;
    const QChar first = name.front();
    if (!(first.isLetter() || first == u'_')) return false;
    return std::all_of(name.begin(), name.end(), [](QChar c) { return c.isLetterOrNumber() || c == u'_'; });
}

std::vector<Pattern> compile_patterns(const std::vector<std::pair<QString, QString>>& entries)
{
    std::vector<Pattern> patterns;
    for (const auto& [key, value] : entries) {
        if (!key.contains(u'{')) continue;
        std::vector<TemplatePiece> pieces;
        try {
            pieces = parse_template(key.toStdString());
        } catch (const std::exception&) {
            continue; // unbalanced braces, positional or indexed fields
        }
        Pattern p;
        p.target = value;
        QString re;
        bool ok = true;
        std::set<std::string> seen;
        for (const auto& piece : pieces) {
            if (!piece.is_field) {
                const QString literal = qs(piece.text);
                re += QRegularExpression::escape(literal);
                p.literal_length += qsizetype(literal.toUcs4().size());
                if (p.fields.empty()) p.head += literal;
                p.tail += literal;
                continue;
            }
            if (!is_identifier(qs(piece.text)) || !seen.insert(piece.text).second) {
                ok = false;
                break;
            }
            p.fields.push_back(piece.text);
            p.tail.clear();
            re += QStringLiteral("(.+?)");
        }
        if (!ok || p.fields.empty()) continue;
        // Not compiled here: each thread compiles its own copy when it first matches (thread_patterns), and a
        // pattern of escaped literals and lazy groups is always valid.
        p.re = QRegularExpression(QRegularExpression::anchoredPattern(re),
                                  QRegularExpression::DotMatchesEverythingOption);
        patterns.push_back(std::move(p));
    }
    std::stable_sort(patterns.begin(), patterns.end(), [](const Pattern& a, const Pattern& b) {
        if (a.literal_length != b.literal_length) return a.literal_length > b.literal_length;
        return a.fields.size() > b.fields.size();
    });
    return patterns;
}

// True when the message is itself a template (holds an unescaped field) rather than a finished text.
bool holds_field(const QString& message)
{
    if (!message.contains(u'{')) return false;
    try {
        const auto pieces = parse_template(message.toStdString());
        return std::any_of(pieces.begin(), pieces.end(), [](const TemplatePiece& p) { return p.is_field; });
    } catch (const std::exception&) {
        return false;
    }
}

// QRegularExpression objects are never shared between threads (copies share their compiled
// form), so each thread compiles its own set from the patterns' texts, once per catalogue.
const std::vector<QRegularExpression>& thread_patterns(const State& st)
{
    struct Compiled {
        std::uint64_t generation = 0;
        std::vector<QRegularExpression> res;
    };
    static thread_local Compiled compiled;
    if (compiled.generation != st.generation || compiled.res.size() != st.patterns.size()) {
        compiled.res.clear();
        compiled.res.reserve(st.patterns.size());
        for (const auto& p : st.patterns) compiled.res.emplace_back(p.re.pattern(), p.re.patternOptions());
        compiled.generation = st.generation;
    }
    return compiled.res;
}

std::shared_ptr<const PatternMatch> match_patterns(const State& st, const QString& message)
{
    {
        std::lock_guard lock(st.memoMutex);
        const auto it = st.memo.constFind(message);
        if (it != st.memo.constEnd()) return it.value();
    }
    auto result = std::make_shared<PatternMatch>();
    const auto& res = thread_patterns(st);
    for (std::size_t i = 0; i < st.patterns.size(); ++i) {
        const Pattern& p = st.patterns[i];
        // The anchored pattern cannot match otherwise; skipping it spares compiling it on this thread.
        if (!message.startsWith(p.head) || !message.endsWith(p.tail)) continue;
        const auto m = res[i].match(message);
        if (!m.hasMatch()) continue;
        result->pattern = &p;
        for (std::size_t f = 0; f < p.fields.size(); ++f)
            result->captured.emplace_back(p.fields[f], m.captured(int(f) + 1).toStdString());
        break;
    }
    std::lock_guard lock(st.memoMutex);
    if (st.memo.size() >= MEMO_LIMIT) st.memo.clear();
    st.memo.insert(message, result);
    return result;
}

// Explicit values take their format spec; captured texts go in as they stand.
QString fill(const QString& text, const FmtArgs& args, const std::vector<std::pair<std::string, std::string>>& captured)
{
    std::string out;
    for (const auto& piece : parse_template(text.toStdString())) {
        if (!piece.is_field) {
            out += piece.text;
            continue;
        }
        const auto given = std::find_if(args.begin(), args.end(), [&](const auto& a) { return a.first == piece.text; });
        if (given != args.end()) {
            out += format_value(given->second, piece.spec, piece.conversion);
            continue;
        }
        const auto cap = std::find_if(captured.begin(), captured.end(), [&](const auto& c) { return c.first == piece.text; });
        if (cap == captured.end())
            throw FormatError(QStringLiteral("missing value"), "no value for field " + piece.text);
        out += cap->second;
    }
    return qs(out);
}

} // namespace

std::vector<std::pair<QString, QString>> load_catalogue(const std::filesystem::path& path)
{
    JsonLimits limits;
    limits.max_bytes = CATALOGUE_MAX_BYTES;
    const Json data = read_json_file(path, limits);
    if (!data.is_object()) throw FormatError(QStringLiteral("translation catalog must map strings to strings"));
    std::vector<std::pair<QString, QString>> entries;
    entries.reserve(data.size());
    for (const auto& [key, value] : data.items()) {
        // One bad entry costs its own text only, not the whole language.
        if (!value.is_string()) {
            i18n_log().warning("Skipping translation entry " + py_repr_text(key) + ": its value is not a text");
            continue;
        }
        entries.emplace_back(qs(key), qs(value.get_ref<const std::string&>()));
    }
    return entries;
}

void set_language(const QString& code, const std::optional<std::filesystem::path>& catalogue)
{
    static std::atomic<std::uint64_t> generations{0};
    auto next = std::make_shared<State>();
    next->generation = ++generations;
    if (code == QStringLiteral("en")) {
        next->language = QStringLiteral("en");
        try {
            const auto entries = load_catalogue(catalogue ? *catalogue : resource_root() / "i18n" / "en.json");
            auto patterns = compile_patterns(entries);
            for (const auto& [k, v] : entries) next->catalogue.insert(k, v);
            next->patterns = std::move(patterns);
        } catch (const std::exception& e) {
            next->catalogue.clear();
            next->patterns.clear();
            i18n_log().error("Unable to load English language catalog: " + error_text(e));
        }
    }
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    h.current = std::move(next);
}

QString language() { return state()->language; }

QString _(const QString& message, const FmtArgs& args)
{
    const auto st = state();
    QString text = message;
    std::vector<std::pair<std::string, std::string>> captured;
    if (st->language == QStringLiteral("en")) {
        const auto exact = st->catalogue.constFind(message);
        if (exact != st->catalogue.constEnd()) {
            text = exact.value();
        } else if (!st->patterns.empty() && !holds_field(message)) {
            const auto m = match_patterns(*st, message);
            if (m->pattern) {
                text = m->pattern->target;
                captured = m->captured;
                // A finished text may quote another (a list of moved events, a reason): Korean left in
                // a captured part is translated in its turn. Each part is shorter than its message.
                for (auto& [field, value] : captured) {
                    const QString part = qs(value);
                    if (has_hangul(part) && part.size() < message.size()) value = _(part).toStdString();
                }
            }
        }
    }
    if (args.empty() && captured.empty()) return text;
    try {
        return fill(text, args, captured);
    } catch (const std::exception&) {
        i18n_log().error("Invalid placeholders for translation key " + py_repr_text(message.toStdString()));
    }
    try {
        return fill(message, args, captured);
    } catch (const std::exception&) {
        return message;
    }
}

QString _n(const QString& singular, const QString& plural, std::int64_t count, FmtArgs args)
{
    const bool given = std::any_of(args.begin(), args.end(), [](const auto& a) { return a.first == "count"; });
    if (!given) args.emplace_back("count", FmtValue(count));
    return _(count == 1 ? singular : plural, args);
}

QString error_message(const QString& message, const QString& fallback)
{
    const QString text = _(message);
    if (language() == QStringLiteral("en") && has_hangul(text)) return fallback;
    return text;
}

QStringList missing_translations(const QStringList& keys)
{
    const auto st = state();
    QStringList missing;
    for (const auto& key : keys) {
        const auto it = st->catalogue.constFind(key);
        if (it == st->catalogue.constEnd() || it.value().trimmed().isEmpty()) missing.append(key);
    }
    missing.sort();
    missing.removeDuplicates();
    return missing;
}

QString resolve_language(const std::optional<QString>& preference, bool settings_existed, const QString& system_language)
{
    const QString system = system_language == QStringLiteral("ko") ? QStringLiteral("ko") : QStringLiteral("en");
    if (!preference) return settings_existed ? QStringLiteral("ko") : system;
    if (*preference == QStringLiteral("ko") || *preference == QStringLiteral("en")) return *preference;
    if (*preference == QStringLiteral("system")) return system;
    return QStringLiteral("ko");
}

} // namespace kt
