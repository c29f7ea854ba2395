#pragma once
// Catalogs, profiles and widget helpers for the registration wizard tests.

#include "core/json_text.h"
#include "catalog/catalog.h"
#include "roasters/roaster_profile.h"

#include <QString>
#include <filesystem>
#include <string>

class QTreeWidgetItem;

namespace kt {
class RoasterWizard;
}

namespace kt::test {

// A selectable catalog entry on the simulator driver: id, brand, model and support status set, no aliases.
Json sim_entry(const std::string& id, const std::string& brand, const std::string& model,
               const std::string& status = "supported", const Json& patch = Json::object());
// A listed Modbus TCP model reading BT from holding register 0 and ET from 1 (int16, scale 1), with a
// required host field and a port field.
Json modbus_entry(const std::string& id = "test-modbus");

// The model item of an entry id, or nullptr.
QTreeWidgetItem* model_item(RoasterWizard& wizard, const std::string& id);
// Group items' texts and whether each is expanded, in list order: "Brand · 2종:open".
QStringList group_states(RoasterWizard& wizard);

} // namespace kt::test
