#pragma once
// Per-account cache of downloaded coffee roast lists and roast log texts, for offline use.
// Cloud worker thread only (after the service's constructor has bound the account).

#include "cloud/cloud_data.h"

#include <QString>
#include <filesystem>
#include <optional>

namespace kt {

class CloudProfileCache {
public:
    // Creates the folder with its lists and logs folders and sweeps the three of interrupted saves.
    explicit CloudProfileCache(std::filesystem::path directory);

    const std::filesystem::path& directory() const { return _dir; }
    // Empties the cache when the account differs (after full case folding), then records it. A damaged
    // account file is kept aside and the cache kept: only a readable other account empties it.
    void bind_account(const QString& email);
    void clear();

    std::optional<CoffeeProfiles> read_list(const QString& code) const;
    void write_list(const CoffeeProfiles& profiles);
    // With a non-empty uploaded_at, null when the cached copy is of another upload.
    std::optional<QString> read_profile(const QString& roast_id, const QString& uploaded_at = {}) const;
    // Throws UserError for an id that cannot name a file.
    void write_profile(const QString& roast_id, const QString& uploaded_at, const QString& text);
    void delete_profile(const QString& roast_id);

    [[nodiscard]] static bool usable_id(const QString& roast_id);

private:
    std::filesystem::path list_path(const QString& code) const;
    std::filesystem::path logs_dir() const { return _dir / "logs"; }
    std::filesystem::path _dir;
};

} // namespace kt
