/*
 * Builds catalog entries as JSON for tests and reads back what the wizard's catalog list shows.
 * Both entry builders go through entry_json: sim_entry finishes its patch before that call, while
 * modbus_entry passes only identity fields and overwrites whole sections of the result. The two
 * helpers at the end inspect a wizard without changing it, one finding a model's row by catalog id
 * and the other summarising the groups.
 */
#include "wizard_fixtures.h"

#include "ui/dashboard/dashboard_fixtures.h"
#include "ui/setup/roaster_wizard.h"

#include <QTreeWidget>

namespace kt::test {

Json sim_entry(const std::string& id, const std::string& brand, const std::string& model, const std::string& status,
               const Json& patch)
{
    // Works on a copy, so the caller's patch stays untouched. Keys assigned below win over the
    // same keys in the patch, while others, such as measurements, pass through.
    Json p = patch;
    p["catalog_id"] = id;
    p["brand"] = brand;
    p["brand_ko"] = nullptr;
    p["model"] = model;
    p["aliases"] = Json::array();
    p["support"] = Json{{"status", status}};
    // For "ready" verified becomes true, for any other status here false. With "supported" both
    // keys stay as the patch had them.
    if (status != "supported") {
        p["verified"] = status == "ready";
        p["hardware_verified"] = nullptr;
    }
    if (status == "unsupported")
        p["controls"] = json_parse(R"({"heat": {"capability": "device_manual"}, "air": {"capability": "device_manual"},
                                       "drum": {"capability": "unavailable"}})");
    // Explicit nulls replace any connection settings from the patch; the keys remain present.
    if (status == "unsupported") {
        p["connection_defaults"] = nullptr;
        p["connection_fields"] = nullptr;
    }
    return entry_json(p);
}

Json modbus_entry(const std::string& id)
{
    Json e = entry_json(Json{{"catalog_id", id}, {"brand", "Acme"}, {"brand_ko", nullptr}, {"model", "MB-2"},
                             {"aliases", Json::array()}, {"kind", "generic"}, {"roasting_method", "direct"}});
    e["controls"] = json_parse(R"({"heat": {"capability": "device_manual"}, "air": {"capability": "device_manual"},
                                   "drum": {"capability": "unavailable"}})");
    // BT and ET read neighbouring registers, 0 and 1, of the same unit. Scale 1.0 and offset 0.0
    // leave values unchanged, so a raw 200 means 200 C.
    e["measurements"] = json_parse(R"({
      "BT": {"available": true, "channel": {"address": {"unit_id": 1, "register": 0, "function": 3, "format": "int16"},
             "scale": 1.0, "offset": 0.0, "unit": "C"}},
      "ET": {"available": true, "channel": {"address": {"unit_id": 1, "register": 1, "function": 3, "format": "int16"},
             "scale": 1.0, "offset": 0.0, "unit": "C"}},
      "DRUM_TEMP": {"available": false}, "AUX_TEMP": {"available": false}})");
    e["transport"] = Json{{"driver", "modbus"}, {"mode", "tcp"}};
    e["connection_defaults"] = json_parse(R"({"mode": "tcp", "host": "", "port": 502, "timeout": 1.0, "retries": 0})");
    e["connection_fields"] = json_parse(R"([{"name": "host", "type": "hostname", "required": true},
                                            {"name": "port", "type": "integer", "default": 502}])");
    e["capacity"] = Json{{"nominal_g", 5000}, {"max_load_g", 6000}};
    return e;
}

// Returns the first match, or nullptr when no item carries the id, so callers must check before
// using it.
QTreeWidgetItem* model_item(RoasterWizard& wizard, const std::string& id)
{
    for (QTreeWidgetItem* item : wizard.model_items)
        if (item->data(0, CATALOG_ID_ROLE).toString() == QString::fromStdString(id)) return item;
    return nullptr;
}

// Gives one string per top-level item, in list order: a collapsed group labelled Acme becomes
// "Acme:closed". An empty list gives an empty result.
QStringList group_states(RoasterWizard& wizard)
{
    QStringList out;
    for (int i = 0; i < wizard.catalog_list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* g = wizard.catalog_list->topLevelItem(i);
        out << g->text(0) + (g->isExpanded() ? QStringLiteral(":open") : QStringLiteral(":closed"));
    }
    return out;
}

} // namespace kt::test
