/*
 * Turns decoded JSON answers of the cloud into plain structs and writes a coffee's list of roasts
 * back to JSON. The small readers in the unnamed namespace decide what a missing or mistyped
 * member becomes (empty text, zero, false, null or an empty array), so the two parsers mainly
 * assemble fields and skip list entries that are not objects. Calls share nothing but one constant
 * empty array. A change to how parse_coffee_profiles reads a key must be matched in
 * coffee_profiles_json, whose output has to parse back to the same values.
 */
#include "cloud/cloud_data.h"

#include "core/text_util.h"

#include <cmath>
#include <string>

namespace kt {

namespace {

// A value that is neither text nor null comes back as its JSON text, so an id sent as the number
// 42 reads as "42"; missing and null both read as empty.
QString text_of(const Json& obj, const char* key)
{
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (it->is_string()) return QString::fromStdString(it->get<std::string>());
    return QString::fromStdString(it->dump());
}

// Takes JSON numbers only: the text "2.5" gives 0.0 here, whereas optional_number would convert
// it.
double real_of(const Json& obj, const char* key)
{
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return 0.0;
    return it->get<double>();
}

std::int64_t int_of(const Json& obj, const char* key)
{
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return 0;
    // A fraction is cut toward zero, so 3.9 gives 3.
    if (it->is_number_float()) {
        const double d = it->get<double>();
        return std::isfinite(d) ? std::int64_t(d) : 0;
    }
    return it->get<std::int64_t>();
}

// The result refers either into obj or to the static empty array, so obj must outlive it; a
// temporary must not be passed.
const Json& list_of(const Json& obj, const char* key)
{
    static const Json empty = Json::array();
    if (!obj.is_object()) return empty;
    auto it = obj.find(key);
    return it != obj.end() && it->is_array() ? *it : empty;
}

// Returns a copy in which an absent member and an explicit null look the same.
Json member_or_null(const Json& obj, const char* key)
{
    auto it = obj.find(key);
    return it == obj.end() ? Json() : *it;
}

// Null and booleans give null; numbers and numeric texts convert; anything else or non-finite: null.
std::optional<double> optional_number(const Json& v)
{
    double d = 0.0;
    if (v.is_number()) d = v.get<double>();
    else if (v.is_string()) {
        bool ok = false;
        // The whole trimmed text must be a number: " 12.5 " gives 12.5, "12.5 g" gives nothing.
        d = QString::fromStdString(v.get<std::string>()).trimmed().toDouble(&ok);
        if (!ok) return std::nullopt;
    } else
        return std::nullopt;
    // Texts such as "nan" and "inf" convert without error, so they are dropped here.
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// A reading outside 0 to 150 counts as absent and is not clamped: 150 stays, 151 gives nullopt.
std::optional<double> agtron_range(const Json& v)
{
    auto d = optional_number(v);
    if (d && (*d < 0.0 || *d > 150.0)) return std::nullopt;
    return d;
}

Json opt_json(const std::optional<double>& v) { return v ? Json(*v) : Json(); }

// Only a JSON true counts; 1 and the text "true" give false.
bool is_true(const Json& obj, const char* key)
{
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

} // namespace

double Coffee::total_kg() const
{
    double sum = 0.0;
    for (const auto& s : stock) sum += s.amount_kg;
    return sum;
}

// Five planned batches with two roasts leave 3; two planned with three roasts would be -1 and give
// 0.
std::int64_t ScheduleItem::remaining_batches() const
{
    const std::int64_t done = roasts.is_array() ? std::int64_t(roasts.size()) : 0;
    return std::max<std::int64_t>(0, count - done);
}

// The first entry with exactly this code wins. The pointer leads into coffees, so it lasts only as
// long as the inventory lives and that vector is unchanged.
const Coffee* Inventory::coffee(const QString& code) const
{
    for (const auto& c : coffees)
        if (c.code == code) return &c;
    return nullptr;
}

// A result that is not an object gives an empty inventory with server time 0, not an error.
Inventory parse_inventory(const Json& result)
{
    Inventory inv;
    if (!result.is_object()) return inv;
    for (const auto& c : list_of(result, "coffees")) {
        if (!c.is_object()) continue;
        Coffee coffee;
        coffee.code = text_of(c, "hr_id");
        coffee.label = text_of(c, "label");
        for (const auto& s : list_of(c, "stock")) {
            if (!s.is_object()) continue;
            coffee.stock.push_back({text_of(s, "location_hr_id"), text_of(s, "location_label"), real_of(s, "amount")});
        }
        for (auto it = c.begin(); it != c.end(); ++it)
            if (it.key() != "hr_id" && it.key() != "label" && it.key() != "stock") coffee.extra[it.key()] = *it;
        inv.coffees.push_back(std::move(coffee));
    }
    for (const auto& b : list_of(result, "blends")) {
        if (!b.is_object()) continue;
        inv.blends.push_back({text_of(b, "hr_id"), text_of(b, "label"), list_of(b, "ingredients")});
    }
    for (const auto& s : list_of(result, "schedule")) {
        if (!s.is_object()) continue;
        ScheduleItem item;
        item.id = text_of(s, "_id");
        item.date = text_of(s, "date");
        item.count = int_of(s, "count");
        item.title = text_of(s, "title");
        item.amount_kg = real_of(s, "amount");
        item.coffee = member_or_null(s, "coffee");
        item.blend = member_or_null(s, "blend");
        item.location = member_or_null(s, "location");
        item.machine = member_or_null(s, "machine");
        item.machine_id = member_or_null(s, "machine_id");
        item.roasts = list_of(s, "roasts");
        // The whole entry is kept beside the parsed fields, so members without a field of their
        // own stay reachable.
        item.raw = s;
        inv.schedule.push_back(std::move(item));
    }
    inv.server_time = int_of(result, "serverTime");
    return inv;
}

CoffeeProfiles parse_coffee_profiles(const Json& result)
{
    CoffeeProfiles out;
    // Falls back to an empty object, so the code, label and reference below read as empty when the
    // coffee is missing.
    const Json coffee = result.is_object() && result.contains("coffee") && result["coffee"].is_object() ? result["coffee"]
                                                                                                         : Json::object();
    for (const auto& e : list_of(result, "profiles")) {
        if (!e.is_object()) continue;
        CoffeeProfile p;
        auto num = [&](const char* k) { return e.contains(k) ? optional_number(e[k]) : std::nullopt; };
        p.amount = num("amount");
        p.end_weight = num("end_weight");
        p.loss_pct = num("loss_pct");
        p.totaltime = num("totaltime");
        p.tp_time = num("tp_time");
        p.dry_time = num("dry_time");
        p.fcs_time = num("fcs_time");
        p.fcs_bt = num("fcs_bt");
        p.fce_time = num("fce_time");
        p.scs_time = num("scs_time");
        p.drop_bt = num("drop_bt");
        p.dev_time = num("dev_time");
        p.dev_ratio = num("dev_ratio");
        p.auc = num("auc");
        p.cupping_score = num("cupping_score");
        p.tvl = e.contains("tvl") && e["tvl"].is_object() ? e["tvl"] : Json::object();
        // Both readings can come from two places: inside tvl, which takes precedence, or from the
        // entry itself.
        const Json top_whole = member_or_null(e, "agtron"), top_ground = member_or_null(e, "agtron_ground");
        Json whole = member_or_null(p.tvl, "agtron"), ground = member_or_null(p.tvl, "agtron_ground");
        const bool ground_mode = p.tvl.contains("agtron_mode") && p.tvl["agtron_mode"] == "ground";
        // With tvl {"agtron_mode": "ground", "agtron": 62} the 62 becomes the ground reading and
        // the whole-bean one stays empty. An agtron_ground key in tvl, even a null one, leads to
        // the other branch.
        if (ground_mode && !p.tvl.contains("agtron_ground")) {
            // Older records kept the ground reading under the whole-bean key.
            ground = !whole.is_null() ? whole : (!top_whole.is_null() ? top_whole : top_ground);
            // Cleared after the copy into ground, otherwise one reading would show up as both.
            whole = nullptr;
        } else {
            // The two readings fall back separately, so one may come from tvl and the other from
            // the entry.
            if (whole.is_null()) whole = top_whole;
            if (ground.is_null()) ground = top_ground;
        }
        // The range is checked after the source is chosen: 200 in tvl gives no reading even if the
        // entry itself holds 60.
        p.agtron = agtron_range(whole);
        p.agtron_ground = agtron_range(ground);
        p.roast_id = text_of(e, "roast_id");
        p.label = text_of(e, "label");
        p.date = text_of(e, "date");
        p.machine = text_of(e, "machine");
        p.uploaded_at = text_of(e, "uploaded_at");
        p.has_curve = is_true(e, "has_curve");
        p.is_reference = is_true(e, "is_reference");
        p.mixed_lots = is_true(e, "mixed_lots");
        for (const auto& d : list_of(e, "diagnostics"))
            if (d.is_object()) p.diagnostics.push_back(d);
        for (const auto& g : list_of(e, "green_lots"))
            if (g.is_string()) p.green_lots.push_back(QString::fromStdString(g.get<std::string>()));
        out.profiles.push_back(std::move(p));
    }
    out.coffee_code = text_of(coffee, "hr_id");
    out.coffee_label = text_of(coffee, "label");
    const QString ref = text_of(coffee, "reference_roast_id");
    // Missing, null and empty references all end as nullopt, so callers have one case to test.
    if (!ref.isEmpty()) out.reference_roast_id = ref;
    return out;
}

Json coffee_profiles_json(const CoffeeProfiles& list)
{
    Json out = Json::object();
    // An absent reference is written as null, which the parser turns back into nullopt.
    out["coffee"] = {{"hr_id", list.coffee_code.toStdString()},
                     {"label", list.coffee_label.toStdString()},
                     {"reference_roast_id", list.reference_roast_id ? Json(list.reference_roast_id->toStdString()) : Json()}};
    Json profiles = Json::array();
    for (const auto& p : list.profiles) {
        Json e = Json::object();
        e["roast_id"] = p.roast_id.toStdString();
        e["label"] = p.label.toStdString();
        e["date"] = p.date.toStdString();
        e["has_curve"] = p.has_curve;
        e["is_reference"] = p.is_reference;
        e["amount"] = opt_json(p.amount);
        e["end_weight"] = opt_json(p.end_weight);
        e["loss_pct"] = opt_json(p.loss_pct);
        e["totaltime"] = opt_json(p.totaltime);
        e["tp_time"] = opt_json(p.tp_time);
        e["dry_time"] = opt_json(p.dry_time);
        e["fcs_time"] = opt_json(p.fcs_time);
        e["fcs_bt"] = opt_json(p.fcs_bt);
        e["fce_time"] = opt_json(p.fce_time);
        e["scs_time"] = opt_json(p.scs_time);
        e["drop_bt"] = opt_json(p.drop_bt);
        e["dev_time"] = opt_json(p.dev_time);
        e["dev_ratio"] = opt_json(p.dev_ratio);
        e["auc"] = opt_json(p.auc);
        e["cupping_score"] = opt_json(p.cupping_score);
        e["agtron"] = opt_json(p.agtron);
        e["agtron_ground"] = opt_json(p.agtron_ground);
        e["machine"] = p.machine.toStdString();
        // Written unchanged beside the resolved readings above. Parsing again repeats the same
        // choice between them: a ground reading of 62 taken from tvl's agtron comes out as 62
        // again, with the whole-bean one still empty.
        e["tvl"] = p.tvl;
        e["diagnostics"] = p.diagnostics;
        Json lots = Json::array();
        for (const auto& g : p.green_lots) lots.push_back(g.toStdString());
        e["green_lots"] = lots;
        e["mixed_lots"] = p.mixed_lots;
        e["uploaded_at"] = p.uploaded_at.toStdString();
        profiles.push_back(std::move(e));
    }
    out["profiles"] = std::move(profiles);
    return out;
}

} // namespace kt
