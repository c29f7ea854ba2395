/*
 * Holds the small helpers the archive code shares, and the archive's constructor. They read typed
 * fields from stored JSON, format times and error texts, and replace files atomically. The readers
 * report a misfit by returning false, while the file helpers throw. The constructor fills in the
 * default file operations, so later code can call them without checking for empty ones.
 */
#include "engine/log_archive.h"

#include "core/atomic_file.h"
#include "core/strformat.h"
#include "core/text_util.h"
#include "engine/archive_files.h"

#include <QDateTime>
#include <cmath>

namespace kt {

namespace fs = std::filesystem;

const Logger ARCHIVE_LOG{"kt.engine.archive"};

JsonLayout archive_layout()
{
    JsonLayout l;
    l.allow_nan = false;
    return l;
}

// Gives one line for display, "message (cause)", with the brackets left out when there is no
// cause.
QString archive_error_text(const std::exception& e)
{
    if (const auto* u = dynamic_cast<const UserError*>(&e)) {
        if (u->cause().empty()) return u->message();
        return u->message() + QStringLiteral(" (") + qs(u->cause()) + QLatin1Char(')');
    }
    return QString::fromUtf8(e.what());
}

bool archive_int(const Json& o, const char* k, std::int64_t& out)
{
    const auto it = o.find(k);
    // A missing key or a float such as 3.0 is refused, and `out` keeps its old value.
    if (it == o.end() || !it->is_number_integer()) return false;
    // An unsigned value above INT64_MAX, such as 9223372036854775808, would turn negative in the
    // conversion below.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return false;
    out = it->get<std::int64_t>();
    return true;
}

bool archive_text(const Json& o, const char* k, QString& out)
{
    const auto it = o.find(k);
    if (it == o.end() || !it->is_string()) return false;
    out = qs(it->get_ref<const std::string&>());
    return true;
}

QString archive_utc_iso(std::int64_t us)
{
    const std::int64_t secs = us / 1000000;
    const std::int64_t frac = us % 1000000;
    QString s = QDateTime::fromSecsSinceEpoch(secs, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    // The fraction is padded to six digits and left out for whole seconds: 1500000 gives
    // 1970-01-01T00:00:01.500000+00:00.
    if (frac) s += QLatin1Char('.') + qs(format_value(FmtValue(frac), "06d"));
    return s + QStringLiteral("+00:00");
}

namespace {

void default_write(const fs::path& p, std::string_view bytes) { atomic_bytes(p, bytes); }

void default_rename(const fs::path& from, const fs::path& to)
{
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) throw FileError(QStringLiteral("파일을 옮기지 못했습니다"), from.string() + ": " + ec.message(), ec.value());
}

} // namespace

// Keeps message and cause apart, unlike archive_error_text, because only the message is
// translated. For other exceptions the cause stays empty.
ArchiveNotice::ArchiveNotice(const char* text_, QString file_, const std::exception& failure)
    : text(text_), file(std::move(file_))
{
    if (const auto* u = dynamic_cast<const UserError*>(&failure)) {
        error = u->message();
        cause = qs(u->cause());
    } else {
        error = QString::fromUtf8(failure.what());
    }
}

void atomic_bytes(const fs::path& path, std::string_view bytes)
{
    AtomicWriteOptions o;
    o.sync = true;
    o.prefix = "." + path.filename().string() + ".";
    o.suffix = ".tmp";
    write_file_atomic(path, bytes, o);
}

void atomic_json(const fs::path& path, const Json& value) { atomic_bytes(path, json_dumps(value, archive_layout())); }

// `imported` is copied into _roots and only then moved into _imported. This relies on _roots being
// declared before _imported, since members are initialised in declaration order.
LogArchive::LogArchive(fs::path roasts, fs::path references, fs::path imported, fs::path cache_file, ArchiveFileOps ops)
    : _roots{{{"own", std::move(roasts)}, {"imported", imported}, {"reference", std::move(references)}}},
      _imported(std::move(imported)), _cacheFile(std::move(cache_file)), _ops(std::move(ops))
{
    if (!_ops.write_atomic) _ops.write_atomic = default_write;
    if (!_ops.rename) _ops.rename = default_rename;
}

} // namespace kt
