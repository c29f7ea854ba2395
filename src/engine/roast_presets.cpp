/*
 * Turns roast presets into JSON and back, and keeps them one file per preset in a single folder.
 * Data from disk goes through from_dict, which checks field types and ends in create; save and
 * mark_used also end there, so the name, roaster and load rules hold on both paths. The store
 * holds no cache: listings, lookups and name checks read the folder again. Reading skips a bad
 * file with a logged warning, while a refused save throws.
 */
#include "engine/roast_presets.h"

#include "core/atomic_file.h"
#include "core/logging.h"
#include "core/pyformat.h"
#include "core/strformat.h"
#include "core/text_util.h"
#include "engine/capped_json.h"
#include "logfile/ktlog.h"

#include <QUuid>
#include <algorithm>
#include <cmath>

namespace kt {

namespace fs = std::filesystem;

namespace {

const Logger PRESETS_LOG{"kt.engine.presets"};
// 1 shifted left by 20 is 1,048,576 bytes, or 1 MiB, the cap for one preset file.
constexpr std::size_t PRESET_MAX_BYTES = std::size_t(1) << 20;

// Does not return, so code after a call may rely on the checked condition; from_dict dereferences
// iterators and optionals on that ground.
[[noreturn]] void fail(const QString& message) { throw PresetError(message); }

// Composing to NFC makes a Hangul syllable entered as separate jamo equal to the ready-made one:
// U+1100 U+1161 becomes the single U+AC00, which also counts as one character in the length limit.
QString normalized_name(const QString& s) { return s.trimmed().normalized(QString::NormalizationForm_C); }

// The one read of a preset file; the integrator may switch it to the core JSON reader.
Json read_preset_json(const fs::path& path) { return read_json_capped(path, PRESET_MAX_BYTES); }

// Spells values in error texts as Python does: true gives True and null gives None. Numbers,
// arrays and objects fall through to their JSON text.
QString python_repr(const Json& v)
{
    if (v.is_boolean()) return v.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    if (v.is_null()) return QStringLiteral("None");
    if (v.is_string()) return qs(py_repr_text(v.get_ref<const std::string&>()));
    return qs(json_dumps(v));
}

// Checks only: the parsed value is dropped and the caller stores the text as it was read.
void check_timestamp(const QString& text)
{
    QDateTime dt = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!dt.isValid()) fail(QStringLiteral("Invalid isoformat string: ") + qs(py_repr_text(u8(text))));
}

// A missing key and a null both mean absent, while an empty string is a value. Another type throws
// the caller's message.
std::optional<QString> optional_text(const Json& o, const char* key, const QString& message)
{
    const auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) fail(message);
    return qs(it->get_ref<const std::string&>());
}

} // namespace

// Cuts to whole seconds without rounding, so 09:30:15.742 becomes 09:30:15. Since the result is
// UTC in one fixed layout, comparing two such texts as strings orders them by time, which the sort
// in list relies on.
QString preset_timestamp(const QDateTime& utc)
{
    QDateTime t = utc.toUTC();
    t.setTime(QTime(t.time().hour(), t.time().minute(), t.time().second()));
    return t.toString(Qt::ISODate);
}

// 32 lowercase hex digits are 128 bits at 4 bits each, the form create generates. Separators and
// dots are refused, so an id can serve as a file name without leading out of the folder.
bool is_preset_id(const QString& id)
{
    if (id.size() != 32) return false;
    return std::all_of(id.begin(), id.end(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
    });
}

// For comparison, not for storage: " House Blend" and "house blend" give the same key. Coffee
// labels are matched through it too.
QString preset_name_key(const QString& name) { return normalized_name(name).toCaseFolded(); }

// Fills in the id and dates only where they are empty, so a caller changing a stored preset keeps
// its identity by passing them along.
RoastPreset RoastPreset::create(PresetFields f)
{
    f.name = normalized_name(f.name);
    // UCS-4 counts code points: an emoji that takes two UTF-16 units counts as 1. A name of blanks
    // was trimmed to length 0 and is refused.
    const auto length = f.name.toUcs4().size();
    if (length < 1 || length > 60) fail(QStringLiteral("프리셋 이름은 1–60자여야 합니다"));
    if (f.roaster_id.trimmed().isEmpty() || f.roaster_name.trimmed().isEmpty())
        fail(QStringLiteral("프리셋에 로스터기 정보가 필요합니다"));
    // The finite test is needed for infinity, which would pass the comparison with 0. No load at
    // all is allowed.
    if (f.load_g && !(std::isfinite(*f.load_g) && *f.load_g > 0.0)) fail(QStringLiteral("투입량은 0보다 커야 합니다"));
    if (!f.reference.is_null()) {
        const Json& r = f.reference;
        // The iterator may be dereferenced only once the object and end tests have passed, so the
        // order of the conditions below matters.
        const auto file = r.is_object() ? r.find("file") : r.end();
        if (!r.is_object() || file == r.end() || !file->is_string() || file->get_ref<const std::string&>().empty())
            fail(QStringLiteral("기준 프로파일 파일 이름이 필요합니다"));
        // Keeps just these three keys and fills a missing one with an empty text. It is built
        // apart because r refers to f.reference, which the move then replaces.
        Json copy = Json::object();
        for (const char* k : {"file", "roast_id", "name"}) copy[k] = r.contains(k) ? r.at(k) : Json("");
        f.reference = std::move(copy);
    }
    if (f.id.isEmpty()) f.id = QUuid::createUuid().toString(QUuid::Id128).toLower();
    // One reading of the clock serves both dates, so a new preset starts with equal ones.
    const QString now = preset_timestamp(QDateTime::currentDateTimeUtc());
    if (f.created_at.isEmpty()) f.created_at = now;
    if (f.updated_at.isEmpty()) f.updated_at = now;
    return RoastPreset(std::move(f));
}

// Absent optionals are written as null, which from_dict reads back as absent.
Json RoastPreset::to_dict() const
{
    Json o = Json::object();
    o["schema"] = PRESET_SCHEMA;
    o["id"] = u8(_f.id);
    o["name"] = u8(_f.name);
    o["roaster_id"] = u8(_f.roaster_id);
    o["roaster_name"] = u8(_f.roaster_name);
    o["coffee_code"] = _f.coffee_code ? Json(u8(*_f.coffee_code)) : Json();
    o["coffee_label"] = u8(_f.coffee_label);
    o["level"] = std::string(to_string(_f.level));
    o["load_g"] = _f.load_g ? Json(*_f.load_g) : Json();
    o["adjust"] = _f.adjust.to_dict();
    o["reference"] = _f.reference;
    o["notes"] = u8(_f.notes);
    o["created_at"] = u8(_f.created_at);
    o["updated_at"] = u8(_f.updated_at);
    o["last_used_at"] = _f.last_used_at ? Json(u8(*_f.last_used_at)) : Json();
    return o;
}

RoastPreset RoastPreset::from_dict(const Json& v)
{
    if (!v.is_object()) fail(QStringLiteral("프리셋은 JSON 객체여야 합니다"));
    // A file without a schema is accepted. Where there is one, it must be an integer: a
    // floating-point number is refused whatever its value.
    if (const auto s = v.find("schema"); s != v.end()) {
        if (!s->is_number_integer() || s->get<std::int64_t>() != PRESET_SCHEMA)
            fail(QStringLiteral("지원하지 않는 프리셋 schema: ") + python_repr(*s));
    }
    for (const char* k : {"id", "name", "roaster_id", "roaster_name", "coffee_label", "level"}) {
        const auto it = v.find(k);
        if (it == v.end() || !it->is_string()) fail(QStringLiteral("필수 필드가 문자열이 아닙니다"));
    }
    // Usable only for keys already checked to be strings, since at and get_ref throw on a missing
    // key or another type.
    auto text = [&](const char* k) { return qs(v.at(k).get_ref<const std::string&>()); };
    PresetFields f;
    f.id = text("id");
    if (!is_preset_id(f.id)) fail(QStringLiteral("프리셋 ID 형식이 잘못됐습니다"));
    f.name = text("name");
    f.roaster_id = text("roaster_id");
    f.roaster_name = text("roaster_name");
    f.coffee_label = text("coffee_label");
    f.coffee_code = optional_text(v, "coffee_code", QStringLiteral("coffee_code 형식이 잘못됐습니다"));
    if (const auto it = v.find("load_g"); it != v.end() && !it->is_null()) {
        if (!it->is_number() || !std::isfinite(it->get<double>()) || !(it->get<double>() > 0.0))
            fail(QStringLiteral("load_g 형식이 잘못됐습니다"));
        f.load_g = it->get<double>();
    }
    {
        const auto it = v.find("adjust");
        const Json adjust = it == v.end() || it->is_null() ? Json::object() : *it;
        auto [a, warnings] = PlanAdjust::from_dict(adjust);
        // A single warning refuses the whole preset, so no adjustment is dropped unnoticed.
        if (!warnings.isEmpty()) fail(QStringLiteral("adjust 필드 오류: ") + warnings.join(QStringLiteral("; ")));
        f.adjust = std::move(a);
    }
    if (const auto it = v.find("reference"); it != v.end() && !it->is_null()) {
        bool ok = it->is_object();
        // Once ok is false the remaining tests are short-circuited, which keeps at from running on
        // a non-object or a missing key.
        for (const char* k : {"file", "roast_id", "name"})
            ok = ok && it->contains(k) && it->at(k).is_string();
        if (!ok) fail(QStringLiteral("reference 형식이 잘못됐습니다"));
        f.reference = Json{{"file", it->at("file")}, {"roast_id", it->at("roast_id")}, {"name", it->at("name")}};
    }
    if (const auto it = v.find("notes"); it != v.end()) {
        if (!it->is_string()) fail(QStringLiteral("notes 형식이 잘못됐습니다"));
        f.notes = qs(it->get_ref<const std::string&>());
    }
    for (const char* k : {"created_at", "updated_at"}) {
        const auto it = v.find(k);
        if (it == v.end() || !it->is_string()) fail(QString::fromUtf8(k) + QStringLiteral(" 형식이 잘못됐습니다"));
        check_timestamp(qs(it->get_ref<const std::string&>()));
    }
    f.created_at = text("created_at");
    f.updated_at = text("updated_at");
    f.last_used_at = optional_text(v, "last_used_at", QStringLiteral("last_used_at 형식이 잘못됐습니다"));
    if (f.last_used_at) check_timestamp(*f.last_used_at);
    const auto level = level_from_string(v.at("level").get_ref<const std::string&>());
    if (!level) fail(python_repr(v.at("level")) + QStringLiteral(" is not a valid RoastLevel"));
    f.level = *level;
    // The id and both dates have passed their checks and are not empty, so create keeps them.
    return create(std::move(f));
}

PresetStore::PresetStore(fs::path dir, NowFn now) : _dir(std::move(dir)), _now(std::move(now))
{
    if (!_now) _now = [] { return QDateTime::currentDateTimeUtc(); };
    // A folder that already exists sets no error here.
    std::error_code ec;
    fs::create_directories(_dir, ec);
    if (ec) throw FileError(QStringLiteral("폴더를 만들지 못했습니다"), _dir.string() + ": " + ec.message(), ec.value());
    (void)clean_stale_temporaries(_dir);
}

QString PresetStore::now_text() const { return preset_timestamp(_now()); }

// Reads by id, writes and deletions get their path here, so the id check covers them all.
fs::path PresetStore::file_of(const QString& id) const
{
    if (!is_preset_id(id)) fail(QStringLiteral("프리셋 ID 형식이 잘못됐습니다"));
    return _dir / (u8(id) + ".json");
}

std::optional<RoastPreset> PresetStore::read_file(const fs::path& path) const
{
    std::error_code ec;
    // A link is not followed: a preset file is only ever one the store wrote into its own folder.
    const auto st = fs::symlink_status(path, ec);
    // A file that does not exist ends here without a log entry; one that is present but invalid is
    // logged below. The caller gets nullopt either way.
    if (ec || !fs::is_regular_file(st)) return std::nullopt;
    try {
        return RoastPreset::from_dict(read_preset_json(path));
    } catch (const UserError& e) {
        PRESETS_LOG.warning(format_named(std::string_view("프리셋 파일을 건너뜁니다: {file} ({error})"),
                                 {{"file", path.filename().string()}, {"error", u8(e.message())}}));
    } catch (const std::exception& e) {
        PRESETS_LOG.warning(format_named(std::string_view("프리셋 파일을 건너뜁니다: {file} ({error})"),
                                 {{"file", path.filename().string()}, {"error", std::string(e.what())}}));
    }
    return std::nullopt;
}

std::vector<RoastPreset> PresetStore::list(const std::optional<QString>& roaster_id) const
{
    std::vector<RoastPreset> out;
    std::error_code ec;
    std::vector<fs::path> files;
    // An error while walking the folder ends the loop, and the files found so far are still
    // listed.
    for (fs::directory_iterator it(_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        const std::string name = p.filename().string();
        // The size test comes first because size() - 5 would wrap around for a shorter name.
        if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0) files.push_back(p);
    }
    // Directory order is unspecified. Sorting by path, then sorting stably below, gives equal keys
    // a repeatable order.
    std::sort(files.begin(), files.end());
    for (const fs::path& p : files)
        if (auto preset = read_file(p); preset && (!roaster_id || preset->roaster_id() == *roaster_id))
            out.push_back(std::move(*preset));
    // A preset never used ranks by its update time: one updated at 11:00 comes before one last
    // used at 10:00. The update time also breaks ties.
    auto key = [](const RoastPreset& p) {
        const PresetFields& f = p.fields();
        return std::make_pair(f.last_used_at.value_or(f.updated_at), f.updated_at);
    };
    std::stable_sort(out.begin(), out.end(), [&](const RoastPreset& a, const RoastPreset& b) { return key(a) > key(b); });
    return out;
}

std::optional<RoastPreset> PresetStore::get(const QString& id) const
{
    const fs::path path = file_of(id);
    auto preset = read_file(path);
    // The id inside the file must match its name, so a copy under another id is not returned.
    if (preset && preset->id() != id) return std::nullopt;
    return preset;
}

void PresetStore::write(const RoastPreset& preset) const
{
    JsonLayout layout;
    layout.indent = 2;
    layout.allow_nan = false;
    AtomicWriteOptions options;
    options.sync = true;
    options.prefix = "." + u8(preset.id()) + ".";
    // The suffix keeps temporaries out of list, which takes only names ending in .json.
    options.suffix = ".tmp";
    write_file_atomic(file_of(preset.id()), json_dumps(preset.to_dict(), layout) + "\n", options);
}

// The id in overwrite replaces the preset's own and must exist already. Without it, a stored
// preset with the same id is updated. Callers should go on with the returned preset, which carries
// the stored id and dates.
RoastPreset PresetStore::save(const RoastPreset& preset, const std::optional<QString>& overwrite)
{
    const QString target = overwrite.value_or(preset.id());
    const auto existing = get(target);
    if (overwrite && !existing) fail(QStringLiteral("덮어쓸 프리셋을 찾을 수 없습니다"));
    PresetFields f = preset.fields();
    f.id = target;
    const QString key = preset_name_key(f.name);
    // Names are unique per roaster, not across the store. Leaving out the target lets a preset
    // keep its own name.
    for (const RoastPreset& other : list(f.roaster_id))
        if (other.id() != target && preset_name_key(other.name()) == key)
            fail(QStringLiteral("같은 로스터기에 같은 이름의 프리셋이 있습니다"));
    // These dates come from the file, not the caller, so saving an older copy cannot undo a
    // mark_used.
    if (existing) {
        f.created_at = existing->fields().created_at;
        f.last_used_at = existing->fields().last_used_at;
    }
    f.updated_at = now_text();
    RoastPreset saved = RoastPreset::create(std::move(f));
    write(saved);
    return saved;
}

void PresetStore::delete_(const QString& id)
{
    std::error_code ec;
    // Removing a file that is already gone sets no error, so deleting twice is quiet; a malformed
    // id throws.
    fs::remove(file_of(id), ec);
    if (ec) throw FileError(QStringLiteral("프리셋을 지우지 못했습니다"), ec.message(), ec.value());
}

// Leaves updated_at as it was, so use and editing stay distinguishable.
std::optional<RoastPreset> PresetStore::mark_used(const QString& id)
{
    const auto existing = get(id);
    if (!existing) return std::nullopt;
    PresetFields f = existing->fields();
    f.last_used_at = now_text();
    RoastPreset used = RoastPreset::create(std::move(f));
    write(used);
    return used;
}

// Only a preset of another roaster throws. Trouble with the reference gives no log plus a message,
// so the preset can still be applied; a preset without a reference gives neither.
std::pair<std::optional<RoastLog>, QStringList> PresetStore::resolve_reference(
    const RoastPreset& preset, const QString& roaster_id, const std::optional<fs::path>& library_dir) const
{
    if (preset.roaster_id() != roaster_id) fail(QStringLiteral("다른 로스터기의 프리셋은 적용할 수 없습니다."));
    const Json& ref = preset.reference();
    if (ref.is_null()) return {std::nullopt, {}};
    const QString missing = QStringLiteral("기준 프로파일 파일이 보관함에 없어 기준 없이 적용했습니다.");
    if (!library_dir) return {std::nullopt, {missing}};
    std::error_code ec;
    const fs::path folder = fs::canonical(*library_dir, ec);
    if (ec) return {std::nullopt, {missing}};
    const fs::path file = fs::canonical(*library_dir / to_path(qs(ref.at("file").get_ref<const std::string&>())), ec);
    // Both paths are canonical, with links and ".." resolved, so the parent comparison accepts
    // only files directly in the library: "../x" or a link pointing elsewhere counts as missing.
    if (ec || file.parent_path() != folder || !fs::is_regular_file(file, ec)) return {std::nullopt, {missing}};
    try {
        return {read_log(file), {}};
    } catch (const UserError& e) {
        return {std::nullopt, {QStringLiteral("기준 프로파일을 읽지 못해 기준 없이 적용했습니다: ") + e.message()}};
    } catch (const std::exception& e) {
        return {std::nullopt, {QStringLiteral("기준 프로파일을 읽지 못해 기준 없이 적용했습니다: ") + QString::fromUtf8(e.what())}};
    }
}

std::vector<RoastPreset> PresetStore::for_coffee(const QString& roaster_id, const std::optional<QString>& coffee_code,
                                                 const QString& coffee_label) const
{
    std::vector<RoastPreset> out;
    // An empty code counts as none.
    const bool by_code = coffee_code && !coffee_code->isEmpty();
    const QString label = preset_name_key(coffee_label);
    for (RoastPreset& p : list(roaster_id)) {
        // With a code, the label is ignored. Without one, presets that carry a code are left out
        // even if their label matches. f refers into p, so the match must be settled before p is
        // moved.
        const PresetFields& f = p.fields();
        const bool match = by_code ? f.coffee_code == coffee_code
                                   : !f.coffee_code && preset_name_key(f.coffee_label) == label;
        if (match) out.push_back(std::move(p));
    }
    return out;
}

} // namespace kt
