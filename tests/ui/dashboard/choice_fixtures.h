#pragma once
// Inventories, roast logs and folders for the dashboard's choice tests.

#include "cloud/cloud_data.h"
#include "logfile/roast_log.h"

#include <QTemporaryDir>
#include <filesystem>
#include <string_view>

namespace kt::test {

// parse_inventory of a JSON text.
Inventory inventory_json(std::string_view text);
// A finished batch: charge at sample 10, first crack at 490, drop at 610 (unless without_drop).
RoastLog finished_log(const QString& title, double weight_in_g = 600.0, bool with_charge = true);

struct ChoiceFolders {
    QTemporaryDir dir;
    std::filesystem::path root() const;
    std::filesystem::path roasts() const { return root() / "roasts"; }
    std::filesystem::path profiles() const { return root() / "profiles"; }
    std::filesystem::path presets() const { return root() / "presets"; }
    ChoiceFolders();
};

} // namespace kt::test
