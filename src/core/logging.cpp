#include "core/logging.h"

#include "core/i18n.h"
#include "core/text_util.h"

#include <QRegularExpression>
#include <QtGlobal>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fmt/format.h>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_set>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kt {

namespace {

constexpr std::uintmax_t MAX_LOG_BYTES = 2'000'000;
constexpr int LOG_BACKUPS = 5;
const char* const MASK = "[가림]";

const Logger& setup_log()
{
    static const Logger log{"kt.core.logging"};
    return log;
}

// Writes formatted records to standard error.
class StderrHandler final : public LogHandler {
public:
    void emit(const LogRecord& record) override
    {
        const std::string line = format_log_record(record) + "\n";
        std::lock_guard lock(_mutex);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }

private:
    std::mutex _mutex; // serialises writes to stderr
};

std::FILE* open_append(const std::filesystem::path& path)
{
#ifdef _WIN32
    return ::_wfopen(path.c_str(), L"ab");
#else
    // A FIFO or device in the log's place would hold the open (and the start) until a reader came: only a
    // regular file is written to; anything else falls back as an unopenable file does.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, "ab");
    if (!f) ::close(fd);
    return f;
#endif
}

// Python's RotatingFileHandler: before writing a record that would bring the file to the limit,
// the file moves to .1, .1 to .2, ... and the oldest generation is dropped.
class RotatingFileHandler final : public LogHandler {
public:
    RotatingFileHandler(std::filesystem::path path, std::FILE* file) : _path(std::move(path)), _file(file) {}
    ~RotatingFileHandler() override { close(); }

    void emit(const LogRecord& record) override
    {
        const std::string line = format_log_record(record) + "\n";
        std::lock_guard lock(_mutex);
        if (_closed) return;
        if (!_file) _file = open_append(_path);
        if (!_file) return;
        const long size = file_size();
        if (size >= 0 && std::uintmax_t(size) + line.size() >= MAX_LOG_BYTES) rollover();
        if (!_file) return;
        write_whole(line);
    }

    void close()
    {
        std::lock_guard lock(_mutex);
        _closed = true;
        if (_file) std::fclose(_file);
        _file = nullptr;
    }

private:
    long file_size()
    {
#ifndef _WIN32
        struct stat st {};
        return ::fstat(::fileno(_file), &st) == 0 ? long(st.st_size) : -1;
#else
        std::fseek(_file, 0, SEEK_END);
        return std::ftell(_file);
#endif
    }

    // A full disk takes part of a record: what went in is taken back, so the file holds whole records only;
    // when that fails too, the next record begins on a line of its own.
    void write_whole(const std::string& line)
    {
#ifndef _WIN32
        const int fd = ::fileno(_file);
        const long before = file_size();
        const std::string out = _cut ? "\n" + line : line;
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += std::size_t(n);
        }
        if (done == out.size()) {
            _cut = false;
        } else if (done > 0 && !(before >= 0 && ::ftruncate(fd, off_t(before)) == 0)) {
            _cut = true;
        }
#else
        std::fwrite(line.data(), 1, line.size(), _file);
        std::fflush(_file);
#endif
    }

    std::filesystem::path generation(int n) const
    {
        auto p = _path;
        p += "." + std::to_string(n);
        return p;
    }

    void rollover()
    {
        std::fclose(_file);
        _file = nullptr;
        std::error_code ec;
        for (int i = LOG_BACKUPS - 1; i > 0; --i) {
            const auto src = generation(i);
            if (std::filesystem::exists(src, ec)) {
                const auto dst = generation(i + 1);
                std::filesystem::remove(dst, ec);
                std::filesystem::rename(src, dst, ec);
            }
        }
        const auto first = generation(1);
        std::filesystem::remove(first, ec);
        std::filesystem::rename(_path, first, ec);
        _file = open_append(_path);
        _cut = false;
    }

    std::filesystem::path _path;
    std::mutex _mutex; // guards _file, _closed and _cut
    std::FILE* _file = nullptr;
    bool _closed = false;
    bool _cut = false;   // the file ends inside a record that could not be taken back
};

struct AppHandler {
    std::shared_ptr<LogHandler> handler;
    std::filesystem::path path; // resolved path of a file handler
    bool fallback = false;
};

struct Registry {
    std::mutex mutex; // guards handlers, app and previousQtHandler
    std::vector<std::shared_ptr<LogHandler>> handlers;
    std::vector<AppHandler> app;
    bool qtHandlerInstalled = false;
    QtMessageHandler previousQtHandler = nullptr;
};

Registry& registry()
{
    static Registry r;
    return r;
}

// Every run of MIN_SECRET_LENGTH code points of a secret, and of the secret in base64 at each of the three byte
// alignments it can take inside a longer encoded text: a text holding any of them shows a piece of the secret.
using SecretPieces = std::unordered_set<std::string>;

struct Secrets {
    std::mutex mutex; // guards values and pieces
    std::set<std::string> values;
    std::shared_ptr<const SecretPieces> pieces = std::make_shared<SecretPieces>();
};

Secrets& secrets()
{
    static Secrets s;
    return s;
}

void close_handler(const std::shared_ptr<LogHandler>& h)
{
    if (auto* f = dynamic_cast<RotatingFileHandler*>(h.get())) f->close();
}

// Removes and closes this module's handlers; the caller holds the registry lock.
void drop_app_handlers_locked(Registry& r)
{
    for (const auto& a : r.app) {
        r.handlers.erase(std::remove(r.handlers.begin(), r.handlers.end(), a.handler), r.handlers.end());
        close_handler(a.handler);
    }
    r.app.clear();
}

void qt_message_handler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    LogLevel level = LogLevel::WARNING;
    switch (type) {
    case QtDebugMsg: level = LogLevel::DEBUG; break;
    case QtInfoMsg: level = LogLevel::INFO; break;
    case QtWarningMsg: level = LogLevel::WARNING; break;
    case QtCriticalMsg:
    case QtFatalMsg: level = LogLevel::CRITICAL; break;
    }
    log_message(level, "qt", message.toStdString());
}

void install_qt_handler_locked(Registry& r)
{
    if (r.qtHandlerInstalled) return;
    r.previousQtHandler = qInstallMessageHandler(qt_message_handler);
    r.qtHandlerInstalled = true;
}

std::string local_time_text(double created)
{
    const double whole = std::floor(created);
    const std::time_t t = std::time_t(whole);
    int ms = int((created - whole) * 1000.0);
    ms = std::clamp(ms, 0, 999);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d},{:03d}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

const QString KEYS = QStringLiteral("(?:access_token|refresh_token|api_key|token|password|passwd|secret|authorization)");
// Short names of a password field: bare, only as a word of their own (not the end of bypass= or compass:).
const QString SHORT_KEYS = QStringLiteral("(?:passcode|pass|pw)");

struct MaskPatterns {
    QRegularExpression url;
    QRegularExpression authorization;
    QRegularExpression field;
};

// QRegularExpression objects are not shared between threads: every thread compiles its own set once.
const MaskPatterns& mask_patterns()
{
    static thread_local const MaskPatterns p = [] {
        const auto opts = QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption;
        // A quoted value runs to the closing quote of its kind; an escaped quote does not close it.
        const QString quoted = QStringLiteral("(\")(?:[^\"\\\\]|\\\\.)*\"|(')(?:[^'\\\\]|\\\\.)*'");
        const QString sep = QStringLiteral("([ \\t]*[:=][ \\t]*)");
        MaskPatterns m;
        m.url = QRegularExpression(QStringLiteral("([?&](?:") + KEYS + QLatin1Char('|') + SHORT_KEYS
                                       + QStringLiteral(")[ \\t]*=)[^&#\\s]*"), opts);
        // 1 key, 2 key quote, 3 separator, 4/5 value quote; no value quote: rest of line.
        m.authorization = QRegularExpression(
            QStringLiteral("(?<![?&])(([\"']?)authorization\\2)") + sep + QStringLiteral("(?:")
                + quoted + QStringLiteral("|[^\\r\\n]*)"),
            opts);
        // 1 key quote, 2 separator, 3/4 value quote; no value quote: a bare value, Bearer included.
        m.field = QRegularExpression(QStringLiteral("(?:([\"'])(?:") + KEYS + QLatin1Char('|') + SHORT_KEYS
                                         + QStringLiteral(")\\1|") + KEYS + QStringLiteral("|(?<![\\p{L}\\p{N}])")
                                         + SHORT_KEYS + QStringLiteral(")") + sep + QStringLiteral("(?:")
                                         + quoted
                                         + QStringLiteral("|(?:Bearer[ \\t]+)?[^\\s,;&}#\\[\\]]+)"),
                                     opts);
        return m;
    }();
    return p;
}

// Rebuilds `text` with every match replaced by make(match).
template <class F> QString replace_matches(const QString& text, const QRegularExpression& re, F make)
{
    QString out;
    qsizetype pos = 0;
    auto it = re.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        out += QStringView(text).mid(pos, m.capturedStart(0) - pos);
        out += make(m);
        pos = m.capturedEnd(0);
    }
    if (pos == 0) return text;
    out += QStringView(text).mid(pos);
    return out;
}

// Byte offsets of the code points of `text`, and its size at the end.
std::vector<std::size_t> code_point_starts(std::string_view text)
{
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    starts.push_back(text.size());
    return starts;
}

void add_pieces(SecretPieces& pieces, std::string_view form)
{
    const auto starts = code_point_starts(form);
    for (std::size_t i = 0; i + MIN_SECRET_LENGTH < starts.size(); ++i)
        pieces.emplace(form.substr(starts[i], starts[i + MIN_SECRET_LENGTH] - starts[i]));
}

SecretPieces pieces_of(const std::set<std::string>& secrets)
{
    SecretPieces pieces;
    for (const std::string& secret : secrets) {
        add_pieces(pieces, secret);
        for (std::size_t skip = 0; skip < 3 && skip < secret.size(); ++skip) {
            const std::string aligned = secret.substr(skip, (secret.size() - skip) / 3 * 3);
            add_pieces(pieces, QByteArray::fromStdString(aligned).toBase64().toStdString());
        }
    }
    return pieces;
}

bool word_char(char32_t c) { return QChar::isLetterOrNumber(c); }

// A secret echoed in short pieces ("abcdefg hijklmn op", "abcd-efgh-ijkl-mnop", ["ab12", "cd34"]): words of
// the text that continue one another through the secret, each starting and ending at a word's edge, are
// masked once together they give back MIN_SECRET_LENGTH code points of it, or all of a shorter one. A lone
// short word that happens to occur in a secret (a year, a name) stays: it gives nothing of it away.
void cover_chains(const std::u32string& text, const std::u32string& secret, std::vector<bool>& covered)
{
    const std::size_t n = text.size(), m = secret.size();
    if (m == 0) return;
    const std::size_t enough = std::min(MIN_SECRET_LENGTH, m);
    constexpr std::size_t MIN_PIECE = 2;
    constexpr std::size_t MAX_GAP = 16;  // what may stand between two pieces: quotes, commas, blanks
    // The longest stretch at text[i] that equals secret[j...] and ends at a word's edge, or 0.
    const auto piece = [&](std::size_t i, std::size_t j) {
        std::size_t len = 0;
        while (i + len < n && j + len < m && text[i + len] == secret[j + len]) ++len;
        while (len > 0 && i + len < n && word_char(text[i + len]) && word_char(text[i + len - 1])) --len;
        return len >= MIN_PIECE ? len : 0;
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (!word_char(text[i]) || (i > 0 && word_char(text[i - 1]))) continue;
        for (std::size_t j = 0; j < m; ++j) {
            if (secret[j] != text[i]) continue;
            std::vector<std::pair<std::size_t, std::size_t>> pieces;  // (text index, length)
            std::size_t at = i, in_secret = j, total = 0;
            while (true) {
                const std::size_t len = piece(at, in_secret);
                if (len == 0) break;
                pieces.emplace_back(at, len);
                total += len;
                in_secret += len;
                at += len;
                std::size_t gap = 0;
                while (at < n && !word_char(text[at]) && gap <= MAX_GAP) ++at, ++gap;
                if (gap == 0 || gap > MAX_GAP || at >= n || in_secret >= m) break;
            }
            if (total < enough) continue;
            for (const auto& [from, len] : pieces)
                std::fill(covered.begin() + std::ptrdiff_t(from), covered.begin() + std::ptrdiff_t(from + len), true);
        }
    }
}

// Every stretch of `text` that some piece covers becomes one mask, and so do pieces of a secret echoed in
// short words and, wherever they occur, the secrets the caller knows.
std::string mask_pieces(const std::string& text, const SecretPieces& pieces, const std::set<std::string>& secrets,
                        const std::vector<std::string>& known)
{
    const auto starts = code_point_starts(text);
    const std::size_t count = starts.size() - 1;
    std::vector<bool> covered(count, false);
    for (std::size_t i = 0; !pieces.empty() && i + MIN_SECRET_LENGTH <= count; ++i) {
        if (!pieces.count(text.substr(starts[i], starts[i + MIN_SECRET_LENGTH] - starts[i]))) continue;
        std::fill(covered.begin() + std::ptrdiff_t(i), covered.begin() + std::ptrdiff_t(i + MIN_SECRET_LENGTH), true);
    }
    if (!secrets.empty() || !known.empty()) {
        const std::u32string wide = QString::fromStdString(text).toStdU32String();
        if (wide.size() == count) {
            for (const std::string& secret : secrets) cover_chains(wide, QString::fromStdString(secret).toStdU32String(), covered);
            for (const std::string& secret : known) {
                const std::u32string w = QString::fromStdString(secret).toStdU32String();
                if (w.empty()) continue;
                cover_chains(wide, w, covered);
                for (std::size_t at = wide.find(w); at != std::u32string::npos; at = wide.find(w, at + 1))
                    std::fill(covered.begin() + std::ptrdiff_t(at), covered.begin() + std::ptrdiff_t(at + w.size()), true);
            }
        }
    }
    if (std::find(covered.begin(), covered.end(), true) == covered.end()) return text;
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (!covered[i]) out.append(text, starts[i], starts[i + 1] - starts[i]);
        else if (i == 0 || !covered[i - 1]) out += MASK;
    }
    return out;
}

thread_local bool t_logging = false;

} // namespace

std::string_view level_name(LogLevel level)
{
    switch (level) {
    case LogLevel::DEBUG: return "DEBUG";
    case LogLevel::INFO: return "INFO";
    case LogLevel::WARNING: return "WARNING";
    case LogLevel::ERROR: return "ERROR";
    case LogLevel::CRITICAL: return "CRITICAL";
    }
    return "INFO";
}

std::string redact(std::string_view text, const std::vector<std::string>& known)
{
    const auto& p = mask_patterns();
    const QString mask = QString::fromUtf8(MASK);
    QString s = qs(text);
    s = replace_matches(s, p.url, [&](const QRegularExpressionMatch& m) { return m.captured(1) + mask; });
    s = replace_matches(s, p.authorization, [&](const QRegularExpressionMatch& m) {
        QString q = m.captured(4).isEmpty() ? m.captured(5) : m.captured(4);
        return m.captured(1) + m.captured(3) + q + mask + q;
    });
    s = replace_matches(s, p.field, [&](const QRegularExpressionMatch& m) {
        const QString key = m.captured(0).left(m.capturedStart(2) - m.capturedStart(0));
        QString q = m.captured(3).isEmpty() ? m.captured(4) : m.captured(3);
        return key + m.captured(2) + q + mask + q;
    });
    std::shared_ptr<const SecretPieces> pieces;
    std::set<std::string> values;
    {
        auto& sec = secrets();
        std::lock_guard lock(sec.mutex);
        pieces = sec.pieces;
        values = sec.values;
    }
    return mask_pieces(s.toStdString(), *pieces, values, known);
}

std::size_t code_points(std::string_view text)
{
    return std::size_t(std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void register_secret(std::string_view value)
{
    // A short secret would mask every ordinary occurrence of its letters and show by the masks where it is.
    if (code_points(value) < MIN_SECRET_LENGTH) return;
    auto& sec = secrets();
    std::lock_guard lock(sec.mutex);
    if (!sec.values.insert(std::string(value)).second) return;
    sec.pieces = std::make_shared<const SecretPieces>(pieces_of(sec.values));
}

void register_secret(const QString& value) { register_secret(value.toStdString()); }

std::string format_log_record(const LogRecord& record)
{
    // Only what was logged is masked: a logger name such as kt.cloud.token is no key of the message.
    std::string text = record.message;
    if (!record.traceback.empty()) {
        if (text.empty() || text.back() != '\n') text += '\n';
        std::string_view tb = record.traceback;
        while (!tb.empty() && tb.back() == '\n') tb.remove_suffix(1);
        text += tb;
    }
    std::string line = local_time_text(record.created);
    line += ' ';
    line += level_name(record.level);
    line += ' ';
    line += record.name;
    line += ": ";
    line += redact(text);
    return line;
}

void log_message(LogLevel level, std::string_view name, std::string_view message, std::string_view traceback)
{
    // A handler that logs while emitting (a Qt warning from inside a write) would deadlock on its own lock.
    if (t_logging) return;
    std::vector<std::shared_ptr<LogHandler>> handlers;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        handlers = r.handlers;
    }
    if (handlers.empty()) return;
    LogRecord record{level, std::string(name), std::string(message), std::string(traceback),
                     std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()};
    t_logging = true;
    for (const auto& h : handlers) {
        if (int(level) < int(h->level)) continue;
        try {
            h->emit(record);
        } catch (...) {
            // Logging never stops the program.
        }
    }
    t_logging = false;
}

void add_log_handler(std::shared_ptr<LogHandler> handler)
{
    if (!handler) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (std::find(r.handlers.begin(), r.handlers.end(), handler) == r.handlers.end())
        r.handlers.push_back(std::move(handler));
}

void remove_log_handler(const std::shared_ptr<LogHandler>& handler)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.handlers.erase(std::remove(r.handlers.begin(), r.handlers.end(), handler), r.handlers.end());
}

void reset_app_logging()
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    drop_app_handlers_locked(r);
    if (r.qtHandlerInstalled) {
        qInstallMessageHandler(r.previousQtHandler);
        r.qtHandlerInstalled = false;
        r.previousQtHandler = nullptr;
    }
}

std::shared_ptr<LogHandler> configure_app_logging(const std::optional<std::filesystem::path>& path,
                                                  const std::optional<std::string>& error_in)
{
    std::optional<std::string> error = error_in;
    if (!path && !error) error = _("로그 파일 경로를 사용할 수 없습니다").toStdString();

    std::filesystem::path resolved;
    if (path && !error) {
        try {
            const auto folder = std::filesystem::absolute(*path).parent_path();
            if (!std::filesystem::is_directory(folder)) {
                std::filesystem::create_directories(folder);
                std::error_code ignored;
                std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::replace, ignored);
            }
            resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(*path));
        } catch (const std::filesystem::filesystem_error& e) {
            error = e.what();
        }
    }

    auto& r = registry();
    std::unique_lock lock(r.mutex);
    install_qt_handler_locked(r);
    if (!error) {
        for (const auto& a : r.app)
            if (!a.fallback && a.path == resolved) return a.handler;
    } else {
        for (const auto& a : r.app)
            if (a.fallback) return a.handler;
    }

    std::shared_ptr<LogHandler> handler;
    if (!error) {
        errno = 0;
        std::FILE* f = open_append(resolved);
        if (!f) {
            const int code = errno;
            error = std::error_code(code, std::generic_category()).message() + ": '" + resolved.string() + "'";
        } else {
            handler = std::make_shared<RotatingFileHandler>(resolved, f);
        }
    }

    drop_app_handlers_locked(r);
    if (error) {
        handler = std::make_shared<StderrHandler>();
        handler->level = LogLevel::INFO;
        r.handlers.push_back(handler);
        r.app.push_back({handler, {}, true});
        lock.unlock();
        setup_log().warning("로그 파일을 열지 못해 stderr로 기록합니다: " + *error);
        return handler;
    }
    handler->level = LogLevel::INFO;
    r.handlers.push_back(handler);
    r.app.push_back({handler, resolved, false});
    return handler;
}

} // namespace kt
