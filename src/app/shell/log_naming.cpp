#include "app/shell/log_naming.h"

#include "core/text_util.h"
#include "logfile/ktlog.h"

#include <QRegularExpression>
#include <limits>
#include <system_error>
#include <vector>

namespace kt {

namespace {

// A number this large cannot be followed by another; such names are not counted (and cannot overflow).
constexpr std::int64_t MAX_BATCH_NUMBER = std::numeric_limits<std::int64_t>::max() / 2;

} // namespace

QString log_filename(const QString& batch_prefix, std::int64_t batch_number, const QDateTime& when)
{
    QString name = when.toLocalTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    if (batch_number != 0) name += QLatin1Char('_') + batch_prefix + qs(std::to_string(batch_number));
    return name + qs(KTLOG_EXTENSION);
}

std::optional<BatchTag> batch_tag(const QString& file_name)
{
    thread_local const QRegularExpression re(QStringLiteral("_([A-Za-z]*)([0-9]+)\\.ktlog$"));
    const QRegularExpressionMatch m = re.match(file_name);
    if (!m.hasMatch()) return std::nullopt;
    const QString digits = m.captured(2);
    std::int64_t number = 0;
    for (const QChar c : digits) {
        const int d = c.unicode() - '0';
        if (number > (MAX_BATCH_NUMBER - d) / 10) return std::nullopt;
        number = number * 10 + d;
    }
    return BatchTag{m.captured(1), number};
}

namespace {

// The roast log files directly in the folder.
std::vector<std::filesystem::path> ktlog_files(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return out;
    for (const auto& entry : it) {
        std::error_code fec;
        if (entry.is_regular_file(fec) && path_text(entry.path().filename()).endsWith(qs(KTLOG_EXTENSION)))
            out.push_back(entry.path());
    }
    return out;
}

} // namespace

std::int64_t next_batch_number(const std::filesystem::path& folder, const QString& prefix,
                               const std::optional<std::filesystem::path>& waiting)
{
    std::int64_t largest = 0;
    for (const auto& file : ktlog_files(folder)) {
        const auto tag = batch_tag(path_text(file.filename()));
        if (tag && tag->prefix == prefix) largest = std::max(largest, tag->number);
    }
    // A snapshot is named by its roast id: its number is inside, and its restore will be saved under it.
    if (waiting) {
        for (const auto& file : ktlog_files(*waiting)) {
            try {
                const RoastLog log = read_log(file);
                if (log.batch_prefix == prefix && log.batch_number > 0 && log.batch_number < MAX_BATCH_NUMBER)
                    largest = std::max(largest, log.batch_number);
            } catch (const std::exception&) {
                // an unreadable snapshot is offered for discard only and is never saved under its number
            }
        }
    }
    return largest + 1;
}

} // namespace kt
