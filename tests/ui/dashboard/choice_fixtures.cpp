/*
 * Builds sample data for the dashboard tests: an inventory parsed from JSON text, a synthetic
 * roast log and a set of folders that exist as soon as the object is constructed.
 */
#include "choice_fixtures.h"

#include "core/json_text.h"

namespace kt::test {

Inventory inventory_json(std::string_view text) { return parse_inventory(parse_json(text)); }

RoastLog finished_log(const QString& title, double weight_in_g, bool with_charge)
{
    RoastLog log;
    // Gives 621 samples with time equal to index, so an event at 490 means the same either way. BT
    // climbs evenly from 100 to 211.6 and is 188.2 there.
    for (int i = 0; i <= 620; ++i) {
        log.timex.push_back(double(i));
        log.bt.push_back(100.0 + i * 0.18);
        log.et.push_back(200.0);
    }
    if (with_charge) {
        log.events[RoastEvent::CHARGE] = 10;
        log.events[RoastEvent::TP] = 60;
        log.events[RoastEvent::FC_START] = 490;
        log.events[RoastEvent::DROP] = 610;
    }
    log.weight_in_g = weight_in_g;
    // A loss of 15 percent: 500 in gives 425 out.
    log.weight_out_g = weight_in_g * 0.85;
    log.roast_epoch = 1.7e9;
    log.title = title;
    log.coffee_label = QStringLiteral("Guji");
    return log;
}

std::filesystem::path ChoiceFolders::root() const { return std::filesystem::path(dir.path().toStdString()); }

ChoiceFolders::ChoiceFolders()
{
    std::filesystem::create_directories(roasts());
    std::filesystem::create_directories(profiles());
    std::filesystem::create_directories(presets());
}

} // namespace kt::test
