#include "app/shell/log_naming.h"

#include "core/text_util.h"
#include "logfile/ktlog.h"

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

namespace {

// The tag of a name as "_<letters><digits>.ktlog" at its end has it (a line feed after it allowed, as a pattern's end
// of text allows one), read from its bytes: only ASCII takes part, on which UTF-8 and UTF-16 agree. The prefix's bytes
// and the number, or nothing.
std::optional<std::pair<std::string_view, std::int64_t>> tag_of(std::string_view name)
{
    if (name.ends_with('\n')) name.remove_suffix(1);
    const std::string_view extension = KTLOG_EXTENSION;
    if (!name.ends_with(extension)) return std::nullopt;
    name.remove_suffix(extension.size());
    // No underscore can follow the one that opens the tag.
    const std::size_t under = name.rfind('_');
    if (under == std::string_view::npos) return std::nullopt;
    const std::string_view tag = name.substr(under + 1);
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    std::size_t k = 0;
    while (k < tag.size() && letter(tag[k])) ++k;
    if (k == tag.size()) return std::nullopt;
    std::int64_t number = 0;
    for (std::size_t j = k; j < tag.size(); ++j) {
        if (tag[j] < '0' || tag[j] > '9') return std::nullopt;
        const int d = tag[j] - '0';
        if (number > (MAX_BATCH_NUMBER - d) / 10) return std::nullopt;
        number = number * 10 + d;
    }
    return std::make_pair(tag.substr(0, k), number);
}

} // namespace

std::optional<BatchTag> batch_tag(const QString& file_name)
{
    const QByteArray bytes = file_name.toUtf8();
    const auto tag = tag_of(std::string_view(bytes.constData(), std::size_t(bytes.size())));
    if (!tag) return std::nullopt;
    return BatchTag{QString::fromLatin1(tag->first.data(), qsizetype(tag->first.size())), tag->second};
}

void BatchNumbers::count(std::string_view file_name)
{
    if (!file_name.ends_with(std::string_view(KTLOG_EXTENSION))) return;
    const auto tag = tag_of(file_name);
    if (!tag) return;
    auto it = _largest.find(tag->first);
    if (it == _largest.end()) it = _largest.emplace(std::string(tag->first), 0).first;
    it->second = std::max(it->second, tag->second);
}

std::int64_t BatchNumbers::largest(const QString& prefix) const
{
    const auto it = _largest.find(prefix.toStdString());
    return it == _largest.end() ? 0 : it->second;
}

std::int64_t next_batch_number(const std::filesystem::path& folder, const QString& prefix,
                               const std::optional<std::filesystem::path>& waiting)
{
    BatchNumbers numbers;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (it->is_regular_file(fec)) numbers.count(it->path().filename().native());
    }
    return next_batch_number(numbers, prefix, waiting);
}

std::int64_t next_batch_number(const BatchNumbers& folder, const QString& prefix, const std::optional<std::filesystem::path>& waiting)
{
    std::int64_t largest = folder.largest(prefix);
    // A snapshot is named by its roast id: its number is inside, and its restore will be saved under it.
    if (!waiting) return largest + 1;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(*waiting, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (!it->is_regular_file(fec) || !it->path().filename().native().ends_with(std::string_view(KTLOG_EXTENSION))) continue;
        try {
            const RoastLog log = read_log(it->path());
            if (log.batch_prefix == prefix && log.batch_number > 0 && log.batch_number < MAX_BATCH_NUMBER)
                largest = std::max(largest, log.batch_number);
        } catch (const std::exception&) {
            // an unreadable snapshot is offered for discard only and is never saved under its number
        }
    }
    return largest + 1;
}

} // namespace kt
