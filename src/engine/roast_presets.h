#pragma once
// Named batch settings per registered roaster, one JSON file each in a preset folder.

#include "core/errors.h"
#include "core/json_text.h"
#include "engine/plan_model.h"
#include "logfile/roast_log.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace kt {

inline constexpr int PRESET_SCHEMA = 1;

// A preset or preset file that breaks a rule; the message is fit to show.
KT_DECLARE_USER_ERROR(PresetError, UserError, "The preset is not valid.");

struct PresetFields {
    QString name;
    QString roaster_id;
    QString roaster_name;
    QString coffee_label;
    RoastLevel level = RoastLevel::MEDIUM;
    QString id;                               // empty: a new random id
    std::optional<QString> coffee_code;
    std::optional<double> load_g;
    PlanAdjust adjust;
    Json reference;                           // null, or {"file", "roast_id", "name"}
    QString notes;
    QString created_at;                       // empty: now
    QString updated_at;                       // empty: now
    std::optional<QString> last_used_at;
};

// An immutable, validated preset.
class RoastPreset {
public:
    // PresetError at the first broken construction rule.
    static RoastPreset create(PresetFields fields);
    // The strict reader of a parsed file. PresetError.
    static RoastPreset from_dict(const Json& value);
    Json to_dict() const;

    const PresetFields& fields() const { return _f; }
    const QString& id() const { return _f.id; }
    const QString& name() const { return _f.name; }
    const QString& roaster_id() const { return _f.roaster_id; }
    const Json& reference() const { return _f.reference; }

private:
    explicit RoastPreset(PresetFields f) : _f(std::move(f)) {}
    PresetFields _f;
};

// UTC now to the second with a trailing "Z".
QString preset_timestamp(const QDateTime& utc);
// Whether the text is 32 lowercase hexadecimal digits.
bool is_preset_id(const QString& id);
// Trimmed, NFC-normalised, case-folded: the key names are compared by.
QString preset_name_key(const QString& name);

// Main thread only; every listing reads the folder afresh.
class PresetStore {
public:
    using NowFn = std::function<QDateTime()>;
    // Creates the folder and sweeps it of saves a kill cut short (clean_stale_temporaries).
    explicit PresetStore(std::filesystem::path dir, NowFn now = {});

    const std::filesystem::path& dir() const { return _dir; }
    std::vector<RoastPreset> list(const std::optional<QString>& roaster_id = std::nullopt) const;
    std::optional<RoastPreset> get(const QString& id) const;
    RoastPreset save(const RoastPreset& preset, const std::optional<QString>& overwrite = std::nullopt);
    void delete_(const QString& id);
    [[nodiscard]] std::optional<RoastPreset> mark_used(const QString& id);
    std::pair<std::optional<RoastLog>, QStringList> resolve_reference(
        const RoastPreset& preset, const QString& roaster_id,
        const std::optional<std::filesystem::path>& library_dir) const;
    std::vector<RoastPreset> for_coffee(const QString& roaster_id, const std::optional<QString>& coffee_code,
                                        const QString& coffee_label) const;

private:
    std::filesystem::path file_of(const QString& id) const;
    std::optional<RoastPreset> read_file(const std::filesystem::path& path) const;
    void write(const RoastPreset& preset) const;
    QString now_text() const;

    std::filesystem::path _dir;
    NowFn _now;
};

} // namespace kt
