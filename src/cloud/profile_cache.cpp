/*
 * Keeps roast lists and roast logs on disk in one folder that belongs to one account. A list is a
 * single JSON file under a hashed name; a log is a pair of files, its text and a small metadata
 * file with the upload stamp. Reads turn a missing, damaged or mismatched file into nullopt, while
 * writes let exceptions reach the caller. bind_account has to run before cached content is used
 * for an account, because the read and write methods do not check whose files they touch.
 */
#include "cloud/profile_cache.h"

#include "core/atomic_file.h"
#include "core/case_fold.h"
#include "core/errors.h"
#include "core/json_text.h"
#include "core/logging.h"
#include "core/text_util.h"

#include <QCryptographicHash>
#include <QRegularExpression>

namespace fs = std::filesystem;

namespace kt {

namespace {

// 16 << 20 is 16 MiB for a list and 64 << 20 is 64 MiB for a log. The caps are passed to the
// reads; the writes here do not check them.
constexpr std::size_t MAX_LIST_BYTES = std::size_t(16) << 20;
constexpr std::size_t MAX_LOG_BYTES = std::size_t(64) << 20;

const Logger& cache_log()
{
    static const Logger log{"kt.cloud.profile_cache"};
    return log;
}

std::optional<Json> read_json(const fs::path& path, std::size_t cap)
{
    try {
        JsonLimits limits;
        limits.max_bytes = cap;
        return read_json_file(path, limits);
    } catch (const UserError&) {
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void write_json(const fs::path& path, const Json& value)
{
    JsonLayout layout;
    layout.allow_nan = false;
    write_file_atomic(path, json_dumps(value, layout));
}

} // namespace

CloudProfileCache::CloudProfileCache(fs::path directory) : _dir(std::move(directory))
{
    fs::create_directories(_dir / "lists");
    fs::create_directories(logs_dir());
    for (const fs::path& folder : {_dir, _dir / "lists", logs_dir()}) (void)clean_stale_temporaries(folder);
}

// The id becomes a file name. With no dot or separator in the set, "../x" fails, and so does an
// empty id; "a1-B_2" passes.
bool CloudProfileCache::usable_id(const QString& roast_id)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{1,80}$"));
    return pattern.match(roast_id).hasMatch();
}

void CloudProfileCache::bind_account(const QString& email)
{
    const fs::path file = _dir / "account.json";
    std::error_code ec;
    // symlink_status looks at the entry itself, so a dangling link counts as an existing account
    // file and takes the damaged branch instead of passing for a cache never bound.
    if (!fs::exists(fs::symlink_status(file, ec))) {
        // Never bound: nothing of another account can be here.
        if (!email.isEmpty()) clear();
    } else if (auto j = read_json(file, 1 << 16); j && j->is_object() && j->contains("email") && (*j)["email"].is_string()) {
        if (full_case_fold(QString::fromStdString((*j)["email"].get<std::string>())) != full_case_fold(email)) clear();
    } else {
        // A damaged file tells nothing of whose cache this is: the cache stays with the account being bound,
        // and the next login of another one empties it.
        try {
            const fs::path kept = keep_damaged(file);
            cache_log().warning("Cloud account file " + file.string() + " could not be read; kept as " + kept.string());
        } catch (const std::exception& e) {
            cache_log().error("Cloud account file " + file.string() + " could not be read nor moved aside: " + e.what());
            return; // never written over
        }
    }
    fs::create_directories(_dir);
    // Recorded after any clear(): if that throws, the new email is not written, and a later bind
    // of the same non-empty email empties the cache again.
    write_json(file, Json{{"email", email.toStdString()}});
}

// This removes account.json too, so after a direct call the cache is unbound until the next
// bind_account.
void CloudProfileCache::clear()
{
    std::error_code ec;
    if (fs::exists(_dir, ec)) fs::remove_all(_dir); // failures reach the caller
    fs::create_directories(_dir / "lists");
    fs::create_directories(logs_dir());
}

// Hashing turns a code of any length or alphabet into 64 hex digits that can always name a file.
fs::path CloudProfileCache::list_path(const QString& code) const
{
    const QByteArray digest = QCryptographicHash::hash(code.toUtf8(), QCryptographicHash::Sha256).toHex();
    return _dir / "lists" / (digest.toStdString() + ".json");
}

std::optional<CoffeeProfiles> CloudProfileCache::read_list(const QString& code) const
{
    auto j = read_json(list_path(code), MAX_LIST_BYTES);
    if (!j || !j->is_object()) return std::nullopt;
    const auto coffee = j->find("coffee");
    if (coffee == j->end() || !coffee->is_object()) return std::nullopt;
    const auto id = coffee->find("hr_id");
    // The hashed name cannot be turned back into a code, so the code stored inside the file is
    // compared with the one asked for.
    if (id == coffee->end() || !id->is_string() || QString::fromStdString(id->get<std::string>()) != code)
        return std::nullopt;
    return parse_coffee_profiles(*j);
}

void CloudProfileCache::write_list(const CoffeeProfiles& profiles)
{
    fs::create_directories(_dir / "lists");
    write_json(list_path(profiles.coffee_code), coffee_profiles_json(profiles));
}

std::optional<QString> CloudProfileCache::read_profile(const QString& roast_id, const QString& uploaded_at) const
{
    if (!usable_id(roast_id)) return std::nullopt;
    const std::string stem = roast_id.toStdString();
    auto meta = read_json(logs_dir() / (stem + ".json"), 1 << 16);
    if (!meta) return std::nullopt;
    if (!uploaded_at.isEmpty()) {
        // The object test comes first because operator[] throws on an array or a number. A missing
        // key gives null, which fails the string test.
        if (!meta->is_object() || !(*meta)["uploaded_at"].is_string()
            || QString::fromStdString((*meta)["uploaded_at"].get<std::string>()) != uploaded_at)
            return std::nullopt;
    }
    try {
        const std::string bytes = read_file(logs_dir() / (stem + ".ktlog"), MAX_LOG_BYTES);
        // QString would replace invalid bytes and return altered text, so such a log counts as a
        // miss.
        if (!is_valid_utf8(bytes)) return std::nullopt;
        return QString::fromStdString(bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void CloudProfileCache::write_profile(const QString& roast_id, const QString& uploaded_at, const QString& text)
{
    if (!usable_id(roast_id)) throw UserError(QStringLiteral("Cloud roast_id 형식이 잘못됐습니다"));
    fs::create_directories(logs_dir());
    const std::string stem = roast_id.toStdString();
    // The log before its metadata: a metadata file never describes a log that is not there.
    write_file_atomic(logs_dir() / (stem + ".ktlog"), text.toStdString());
    write_json(logs_dir() / (stem + ".json"), Json{{"uploaded_at", uploaded_at.toStdString()}});
}

// Errors are dropped through ec. Either file left alone still reads as a miss, since read_profile
// needs both.
void CloudProfileCache::delete_profile(const QString& roast_id)
{
    if (!usable_id(roast_id)) return;
    const std::string stem = roast_id.toStdString();
    std::error_code ec;
    fs::remove(logs_dir() / (stem + ".ktlog"), ec);
    fs::remove(logs_dir() / (stem + ".json"), ec);
}

} // namespace kt
