#pragma once
// Names of saved roast logs: local time stamp plus batch prefix and number, and the next free batch number.

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kt {

// "%Y%m%d-%H%M%S[_<prefix><number>].ktlog" in local time; the suffix only for a number other than 0.
QString log_filename(const QString& batch_prefix, std::int64_t batch_number,
                     const QDateTime& when = QDateTime::currentDateTime());

// The batch prefix and number at the end of a saved log's name ("_<letters><digits>.ktlog", the last underscore
// deciding), or nothing. A number too large for the batch counter reads as nothing.
struct BatchTag {
    QString prefix;
    std::int64_t number = 0;
};
[[nodiscard]] std::optional<BatchTag> batch_tag(const QString& file_name);

// The largest batch number of each prefix among the names of a folder's saved logs, counted name by name (a folder of
// tens of thousands of logs is counted on the thread that lists it).
class BatchNumbers {
public:
    // The name of a regular file in the folder; anything but a ".ktlog" name counts nothing.
    void count(std::string_view file_name);
    // 0 when no name has this prefix.
    std::int64_t largest(const QString& prefix) const;

private:
    std::map<std::string, std::int64_t, std::less<>> _largest;   // by prefix
};

// 1 + the largest batch number with exactly this prefix among the .ktlog files directly in the folder and, with
// `waiting` (the recovery folder), among the batches whose snapshots wait there; 1 when there is none or the
// folders do not exist.
std::int64_t next_batch_number(const std::filesystem::path& folder, const QString& prefix = {},
                               const std::optional<std::filesystem::path>& waiting = std::nullopt);
// The same with the folder's names counted already.
std::int64_t next_batch_number(const BatchNumbers& folder, const QString& prefix = {},
                               const std::optional<std::filesystem::path>& waiting = std::nullopt);

} // namespace kt
