/*
 * Fills plain structs from loosely typed JSON by way of small converters that give a default where
 * a member is missing or has the wrong type. Lookups go through member, which answers a shared
 * null, and list_of, which answers a shared empty array, so the two parse functions can chain them
 * without checking for presence. Entries of the main lists that are not objects are skipped rather
 * than failing the whole answer. The remaining methods search or sum the filled structs and change
 * nothing.
 */
#include "cloud/inventory.h"

#include "core/text_util.h"

#include <cmath>
#include <string>

namespace kt {

namespace {

// Returned by reference from member, so it has to outlive the calls; a local null would dangle.
const Json NULL_JSON = nullptr;

// The result refers into obj or to NULL_JSON, so obj must stay alive and unchanged while it is
// used.
const Json& member(const Json& obj, const char* key)
{
    if (!obj.is_object()) return NULL_JSON;
    auto it = obj.find(key);
    return it == obj.end() ? NULL_JSON : *it;
}

// The text of a member: strings as they are, numbers in their JSON form, anything absent empty.
QString text_of(const Json& v)
{
    if (v.is_null()) return {};
    if (v.is_string()) return qs(v.get_ref<const std::string&>());
    // Booleans, arrays and objects also land here and become their JSON text, such as true or
    // [1,2].
    return qs(v.dump());
}

// Keeps absent apart from empty: null gives no value, while "" gives a present, empty text.
std::optional<QString> optional_text(const Json& v)
{
    if (v.is_null()) return std::nullopt;
    return text_of(v);
}

// Texts are trimmed first, so " 12.5 " gives 12.5; booleans, unreadable texts and non-finite
// values give 0.
double real_of(const Json& v)
{
    if (v.is_number() && !v.is_boolean()) {
        const double d = v.get<double>();
        return std::isfinite(d) ? d : 0.0;
    }
    if (v.is_string()) {
        bool ok = false;
        const double d = qs(v.get_ref<const std::string&>()).trimmed().toDouble(&ok);
        return ok && std::isfinite(d) ? d : 0.0;
    }
    return 0.0;
}

// A JSON number 2.9 is cut to 2, but the text "2.9" is not a whole number to toLongLong and gives
// 0.
std::int64_t int_of(const Json& v)
{
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        return std::isfinite(d) ? std::int64_t(d) : 0;
    }
    if (v.is_string()) {
        bool ok = false;
        const qlonglong n = qs(v.get_ref<const std::string&>()).trimmed().toLongLong(&ok);
        return ok ? n : 0;
    }
    return 0;
}

// Null and booleans give nothing; numbers and numeric texts convert; anything else or non-finite: nothing.
std::optional<double> optional_number(const Json& v)
{
    if (v.is_null() || v.is_boolean()) return std::nullopt;
    double d = 0.0;
    if (v.is_number()) {
        d = v.get<double>();
    } else if (v.is_string()) {
        bool ok = false;
        d = qs(v.get_ref<const std::string&>()).trimmed().toDouble(&ok);
        if (!ok) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// Both ends of the range count: 150 is kept, 150.5 gives no value rather than being clamped.
std::optional<double> agtron_value(const Json& v)
{
    auto d = optional_number(v);
    if (d && (*d < 0.0 || *d > 150.0)) return std::nullopt;
    return d;
}

const Json& list_of(const Json& obj, const char* key)
{
    // Static because a reference to it is handed out.
    static const Json EMPTY = Json::array();
    const Json& v = member(obj, key);
    return v.is_array() ? v : EMPTY;
}

} // namespace

double Coffee::total_kg() const
{
    double sum = 0.0;
    for (const auto& s : stock) sum += s.amount_kg;
    return sum;
}

// With count 5 and three roasts 2 remain; with count 2 and three roasts the result is held at 0.
// Roasts that are not an array count as none done.
std::int64_t ScheduleItem::remaining_batches() const
{
    const std::int64_t done = roasts.is_array() ? std::int64_t(roasts.size()) : 0;
    return std::max<std::int64_t>(0, count - done);
}

// Takes the first match by linear search and gives null when there is none. The pointer refers
// into the coffees vector, so changing that vector can invalidate it. An entry sent without
// "hr_id" has an empty code and matches an empty search.
const Coffee* Inventory::coffee(const QString& code) const
{
    for (const auto& c : coffees)
        if (c.code == code) return &c;
    return nullptr;
}

const Blend* Inventory::blend(const QString& code) const
{
    for (const auto& b : blends)
        if (b.code == code) return &b;
    return nullptr;
}

Inventory parse_inventory(const Json& result)
{
    Inventory inv;
    for (const Json& c : list_of(result, "coffees")) {
        if (!c.is_object()) continue;
        Coffee coffee;
        coffee.code = text_of(member(c, "hr_id"));
        coffee.label = text_of(member(c, "label"));
        for (const Json& s : list_of(c, "stock")) {
            if (!s.is_object()) continue;
            coffee.stock.push_back({text_of(member(s, "location_hr_id")), text_of(member(s, "location_label")),
                                    real_of(member(s, "amount"))});
        }
        // The three keys with fields of their own are left out here, so a member newly given a
        // field must be added to this test or it is held twice.
        for (auto it = c.begin(); it != c.end(); ++it)
            if (it.key() != "hr_id" && it.key() != "label" && it.key() != "stock") coffee.extra[it.key()] = it.value();
        inv.coffees.push_back(std::move(coffee));
    }
    for (const Json& b : list_of(result, "blends")) {
        if (!b.is_object()) continue;
        Blend blend;
        blend.code = text_of(member(b, "hr_id"));
        blend.label = text_of(member(b, "label"));
        blend.ingredients = list_of(b, "ingredients");
        inv.blends.push_back(std::move(blend));
    }
    for (const Json& s : list_of(result, "schedule")) {
        if (!s.is_object()) continue;
        ScheduleItem item;
        item.id = text_of(member(s, "_id"));
        item.date = text_of(member(s, "date"));
        item.count = int_of(member(s, "count"));
        item.title = text_of(member(s, "title"));
        item.amount_kg = real_of(member(s, "amount"));
        item.coffee = optional_text(member(s, "coffee"));
        item.blend = optional_text(member(s, "blend"));
        item.location = optional_text(member(s, "location"));
        item.machine = optional_text(member(s, "machine"));
        item.machine_id = optional_text(member(s, "machine_id"));
        item.roasts = list_of(s, "roasts");
        // Keeps the whole entry, including members that have no field here.
        item.raw = s;
        inv.schedule.push_back(std::move(item));
    }
    inv.server_time = int_of(member(result, "serverTime"));
    return inv;
}

CoffeeProfiles parse_coffee_profiles(const Json& result)
{
    CoffeeProfiles out;
    const Json& coffee = member(result, "coffee");
    for (const Json& e : list_of(result, "profiles")) {
        if (!e.is_object()) continue;
        CoffeeProfile p;
// The field name doubles as the JSON key through #name, so renaming one of these fields also
// changes which member is read.
#define KT_NUM(name) p.name = optional_number(member(e, #name));
        KT_NUM(amount) KT_NUM(end_weight) KT_NUM(loss_pct) KT_NUM(totaltime) KT_NUM(tp_time) KT_NUM(dry_time)
        KT_NUM(fcs_time) KT_NUM(fcs_bt) KT_NUM(fce_time) KT_NUM(scs_time) KT_NUM(drop_bt) KT_NUM(dev_time)
        KT_NUM(dev_ratio) KT_NUM(auc) KT_NUM(cupping_score)
#undef KT_NUM
        const Json& tvl = member(e, "tvl");
        // Otherwise tvl stays the default empty object and the lookups below find null.
        if (tvl.is_object()) p.tvl = tvl;
        // Copies, because the branches below reassign them.
        Json whole = member(p.tvl, "agtron");
        Json ground = member(p.tvl, "agtron_ground");
        const Json& mode = member(p.tvl, "agtron_mode");
        // With agtron 62, mode "ground" and no agtron_ground in tvl, 62 becomes the ground reading
        // and the whole-bean one stays empty. If tvl has no agtron either, the entry's own agtron
        // is used, then its agtron_ground.
        if (mode.is_string() && mode.get_ref<const std::string&>() == "ground" && !p.tvl.contains("agtron_ground")) {
            // Older records held the ground reading under the whole-bean key.
            ground = !whole.is_null() ? whole : !member(e, "agtron").is_null() ? member(e, "agtron") : member(e, "agtron_ground");
            whole = nullptr;
        } else {
            if (whole.is_null()) whole = member(e, "agtron");
            if (ground.is_null()) ground = member(e, "agtron_ground");
        }
        p.agtron = agtron_value(whole);
        p.agtron_ground = agtron_value(ground);
        p.roast_id = text_of(member(e, "roast_id"));
        p.label = text_of(member(e, "label"));
        p.date = text_of(member(e, "date"));
        p.machine = text_of(member(e, "machine"));
        p.uploaded_at = text_of(member(e, "uploaded_at"));
        // A flag is set by a JSON true alone; 1 or "true" leaves it false.
        p.has_curve = member(e, "has_curve").is_boolean() && member(e, "has_curve").get<bool>();
        p.is_reference = member(e, "is_reference").is_boolean() && member(e, "is_reference").get<bool>();
        p.mixed_lots = member(e, "mixed_lots").is_boolean() && member(e, "mixed_lots").get<bool>();
        for (const Json& d : list_of(e, "diagnostics"))
            if (d.is_object()) p.diagnostics.push_back(d);
        for (const Json& g : list_of(e, "green_lots")) p.green_lots.push_back(text_of(g));
        out.profiles.push_back(std::move(p));
    }
    out.coffee_code = text_of(member(coffee, "hr_id"));
    out.coffee_label = text_of(member(coffee, "label"));
    // A missing id and an empty one both leave the optional unset.
    const QString ref = text_of(member(coffee, "reference_roast_id"));
    if (!ref.isEmpty()) out.reference_roast_id = ref;
    return out;
}

} // namespace kt
