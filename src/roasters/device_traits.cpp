/*
 * Builds and checks the nested trait tree that describes a roasting device, in which each leaf is
 * an object with a "value" and a "source". Class defaults are read from a JSON file and kept under
 * a mutex. resolve_traits lays a heating method's section and the caller's overrides over the
 * common tree, while from_stored takes a complete saved tree. Both end in from_dict, which
 * upgrades a copy, compares its leaf paths with the template and checks types and ranges. Two
 * mutex-guarded caches spare repeated checks, and replacing the defaults path empties them both.
 */
#include "roasters/device_traits.h"

#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/strformat.h"
#include "core/text_util.h"

#include <QCryptographicHash>

#include <algorithm>
#include <bit>
#include <cmath>
#include <list>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

namespace kt {

namespace {

// Tree refusals end here as a TraitError, with named placeholders such as {path} filled from args.
// Being noreturn, it lets callers go on without a return or an else branch.
[[noreturn]] void traits_fail(const char* tmpl, const FmtArgs& args = {}) {
    throw TraitError(qs(format_named(std::string_view(tmpl), args)));
}

bool is_number(const Json& v) { return v.is_number(); } // nlohmann keeps booleans apart

// Throws for null and text leaves instead of inventing a number, so an optional capacity that is
// null has to be read through value().
double as_real(const Json& v) {
    if (!v.is_number()) throw std::out_of_range("trait leaf is not a number");
    return v.get<double>();
}

// Lets a rule apply to a member name wherever it occurs: "a.b.step_pct" gives "step_pct", and a
// path without a dot is returned whole. The result views the caller's string.
std::string_view last_name(std::string_view path) {
    auto dot = path.rfind('.');
    return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

// These leaves have to be JSON integers: 3 passes, 3.0 is refused even though it is numerically
// the same. integer() relies on this.
const std::set<std::string, std::less<>> INTEGER_LEAVES = {
    "comms.retries", "ror.min_points", "signals.bridge_samples", "comms.failure_tolerance",
    "preheat.alarm_default_min"};
// The two numeric leaves that may be null. The range checks in from_dict read them apart from the
// others, because get<double>() throws on null.
const std::set<std::string, std::less<>> OPTIONAL_LEAVES = {"capacity.nominal_g", "capacity.max_load_g"};

using LeafList = std::vector<std::pair<std::string, const Json*>>;

// Depth-first walk that collects dotted paths with pointers to the leaf nodes. An object holding
// "value" is a leaf, any other object is a group to descend into, and anything that is not an
// object is refused. The pointers lead into the walked tree, so it must neither move nor change
// while they are in use.
void walk_leaves(const Json& node, const std::string& prefix, LeafList& out) {
    for (auto it = node.begin(); it != node.end(); ++it) {
        std::string path = prefix.empty() ? it.key() : prefix + "." + it.key();
        const Json& child = it.value();
        if (!child.is_object()) traits_fail("특성은 value/source 구조여야 합니다: {path}", {{"path", path}});
        if (child.contains("value")) {
            bool shape_ok = true;
            for (auto m = child.begin(); m != child.end(); ++m)
                if (m.key() != "value" && m.key() != "source") shape_ok = false;
            // A source is mandatory and must be a string listed in TRAIT_SOURCES. The is_string
            // test comes first because get_ref throws on another type.
            const Json* src = child.contains("source") ? &child["source"] : nullptr;
            bool source_ok = src && src->is_string() &&
                             std::find(TRAIT_SOURCES.begin(), TRAIT_SOURCES.end(), src->get_ref<const std::string&>()) !=
                                 TRAIT_SOURCES.end();
            if (!shape_ok || !source_ok) traits_fail("특성 출처 오류: {path}", {{"path", path}});
            out.emplace_back(path, &child);
        } else {
            walk_leaves(child, path, out);
        }
    }
}

// Adds the members of `from` that `into` lacks.
void add_missing(Json& into, const Json& from) {
    for (auto it = from.begin(); it != from.end(); ++it)
        if (!into.contains(it.key())) into[it.key()] = it.value();
}

// Returns null for a missing or wrongly typed member, so upgrade can pass over malformed parts and
// leave their refusal to the later walk. The pointer leads into node and may dangle once a member
// is added to node itself.
Json* object_member(Json& node, const char* key) {
    if (!node.is_object()) return nullptr;
    auto it = node.find(key);
    if (it == node.end() || !it->is_object()) return nullptr;
    return &*it;
}

// Stands in for operator[] on a const object, which must not be used with a missing key. The
// shared empty object makes loops over an absent table run zero times.
const Json& member_or_empty(const Json& node, const char* key) {
    static const Json EMPTY = Json::object();
    if (!node.is_object()) return EMPTY;
    auto it = node.find(key);
    return it == node.end() ? EMPTY : *it;
}

// Brings an older tree up to the template's shape before it is checked. It adds what is missing
// and refreshes some defaults, but reports no malformed part of the tree. It must run before
// walk_leaves, both so that the added leaves are counted and because adding members can move the
// nodes that leaf pointers refer to.
void upgrade(Json& tree, const Json& tmpl) {
    if (Json* controls = object_member(tree, "controls"); controls && !controls->contains("default_allow"))
        (*controls)["default_allow"] = tmpl["controls"]["default_allow"];
    if (Json* signals = object_member(tree, "signals"); signals && !signals->contains("AUX_TEMP"))
        (*signals)["AUX_TEMP"] = tmpl["signals"]["AUX_TEMP"];
    if (Json* preheat = object_member(tree, "preheat")) add_missing(*preheat, tmpl["preheat"]);
    Json* plan = object_member(tree, "plan");
    if (!plan) return;
    const Json& tplan = tmpl["plan"];
    if (Json* deltas = object_member(*plan, "level_deltas")) {
        const Json& tdeltas = member_or_empty(tplan, "level_deltas");
        for (auto lv = tdeltas.begin(); lv != tdeltas.end(); ++lv) {
            Json* node = object_member(*deltas, lv.key().c_str());
            // A level that is absent is not created here, so its leaves stay missing and the path
            // comparison in from_dict refuses the tree.
            if (!node) continue;
            if (!node->contains("drop_rise_c") && lv->contains("drop_rise_c"))
                (*node)["drop_rise_c"] = (*lv)["drop_rise_c"];
            // Leaves still marked "class_default" follow the template, others keep their value.
            // With a template dtr of 20, a stored 18 from "class_default" becomes 20 together with
            // the template's source, while an 18 from "app_default" stays 18.
            for (const char* key : {"dtr", "drop_bt"}) {
                Json* leaf = object_member(*node, key);
                if (leaf && leaf->contains("source") && (*leaf)["source"] == "class_default" && lv->contains(key))
                    *leaf = (*lv)[key];
            }
        }
    }
    // Tables added later: fill missing levels (and bands) and their members from the template.
    auto fill = [](Json& node, const Json& tnode, int depth, auto& self) -> void {
        // depth counts the object layers above the members to copy. With depth 1, a missing level
        // is created empty and the call for it, at depth 0, copies each absent leaf whole. Depth 2
        // puts one more layer between. Leaves already present are never overwritten, and a child
        // that is not an object is left for the walk to refuse.
        for (auto it = tnode.begin(); it != tnode.end(); ++it) {
            if (depth == 0) {
                if (!node.contains(it.key())) node[it.key()] = it.value();
                continue;
            }
            if (!node.contains(it.key())) node[it.key()] = Json::object();
            Json& child = node[it.key()];
            if (child.is_object()) self(child, it.value(), depth - 1, self);
        }
    };
    for (auto [key, depth] : {std::pair{"level_phase_deltas", 1}, std::pair{"level_phase_load_deltas", 2}}) {
        if (!plan->contains(key)) (*plan)[key] = Json::object();
        Json& table = (*plan)[key];
        if (table.is_object()) fill(table, member_or_empty(tplan, key), depth, fill);
    }
}

// fromRawData does not copy, so bytes has to stay alive until the hash is done, which it does
// within this one expression. The result is 64 lowercase hex digits.
std::string sha256_hex(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size())),
                                    QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// ---- class defaults ----

struct DefaultsState {
    std::mutex mutex; // guards path and defaults
    // Empty means the class_defaults.json under the resource root's catalog directory.
    std::optional<std::filesystem::path> path;
    // Null until the first successful load, and again after the path is replaced.
    std::shared_ptr<const Json> defaults;
};
DefaultsState& defaults_state() {
    static DefaultsState s;
    return s;
}

// Reads the defaults once and hands out shared ownership, so a caller's tree survives a later
// change of path. The lock is held during the read, which makes other callers wait instead of
// reading the file again. A failure throws before anything is stored, so the next call tries
// afresh.
std::shared_ptr<const Json> load_defaults() {
    DefaultsState& s = defaults_state();
    std::lock_guard lock(s.mutex);
    if (s.defaults) return s.defaults;
    std::filesystem::path path = s.path ? *s.path : resource_root() / "catalog" / "class_defaults.json";
    Json data;
    JsonLimits limits;
    // 4 << 20 is 4,194,304 bytes, the largest defaults file accepted.
    limits.max_bytes = std::size_t(4) << 20;
    try {
        data = read_json_file(path, limits);
    } catch (const JsonError& e) {
        throw ClassDefaultsError(e.message(), e.reason());
    } catch (const UserError& e) {
        throw ClassDefaultsError(e.message(), e.cause(), e.os_error());
    }
    // Only the outer frame is checked here: integer version 1 and the two objects the other
    // functions index without asking. The order matters, since each test relies on the ones before
    // it. Leaf shapes are checked later, when the trees are walked.
    if (!data.is_object() || !data.contains("schema_version") || !data["schema_version"].is_number_integer() ||
        data["schema_version"].get<std::int64_t>() != 1 || !data.contains("common") || !data["common"].is_object() ||
        !data.contains("methods") || !data["methods"].is_object())
        throw ClassDefaultsError(QStringLiteral("기본 특성 schema 오류"), u8(path_text(path)));
    s.defaults = std::make_shared<const Json>(std::move(data));
    return s.defaults;
}

// The template's leaf paths, walked once per class-default tree (every tree is checked against them).
using PathSet = std::set<std::string, std::less<>>;
std::shared_ptr<const PathSet> template_paths(const std::shared_ptr<const Json>& defaults) {
    static std::mutex mutex; // guards owner and paths
    static std::shared_ptr<const Json> owner; // held, so a replaced tree's address is never taken for it
    static std::shared_ptr<const PathSet> paths;
    std::lock_guard lock(mutex);
    // Comparing pointers is enough, because load_defaults returns the same object until the path
    // is replaced. Only "common" supplies the paths, so a method section can change leaves but not
    // add new ones.
    if (owner == defaults && paths) return paths;
    LeafList tleaves;
    walk_leaves((*defaults)["common"], "", tleaves);
    auto made = std::make_shared<PathSet>();
    for (auto& [p, v] : tleaves) made->insert(p);
    owner = defaults;
    paths = std::move(made);
    return paths;
}

// ---- resolution cache (LRU, 512 entries) ----

constexpr std::size_t RESOLVE_CACHE_SIZE = 512;

// index holds iterators into order, so the two must change together under the lock. Splicing a
// list node to the front keeps its iterator valid, which is why a hit needs no change to index.
struct ResolveCache {
    std::mutex mutex; // guards order and index
    std::list<std::pair<std::string, DeviceTraits>> order; // most recent first
    std::unordered_map<std::string, std::list<std::pair<std::string, DeviceTraits>>::iterator> index;
};
ResolveCache& resolve_cache() {
    static ResolveCache c;
    return c;
}

// ---- stored trees (LRU, 16 entries) ----

// Equal in everything a check or the kept tree can tell apart: the type (integer, unsigned and real apart),
// the members in their order, reals bit for bit. Walks the containers themselves: the walk is what it costs.
bool identical(const Json& a, const Json& b) {
    // Stricter than json_equivalent: 1 and 1.0 differ here, and so do {"a":1,"b":2} and
    // {"b":2,"a":1}. A cache hit therefore never hands back a tree that would be written
    // differently from the one given.
    if (a.type() != b.type()) return false;
    switch (a.type()) {
    case Json::value_t::object: {
        const auto& x = a.get_ref<const Json::object_t&>();
        const auto& y = b.get_ref<const Json::object_t&>();
        if (x.size() != y.size()) return false;
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
            if (i->first != j->first || !identical(i->second, j->second)) return false;
        return true;
    }
    case Json::value_t::array: {
        const auto& x = a.get_ref<const Json::array_t&>();
        const auto& y = b.get_ref<const Json::array_t&>();
        if (x.size() != y.size()) return false;
        for (std::size_t k = 0; k < x.size(); ++k)
            if (!identical(x[k], y[k])) return false;
        return true;
    }
    case Json::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Json::value_t::number_float:
        // Comparing bits tells 0.0 from -0.0, which == would treat as equal, and matches what
        // tree_hash mixes in.
        return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    default:
        return a == b; // null, boolean, integer, unsigned, binary: of one type here
    }
}

// A hash that identical trees share: of the shape, the texts' lengths and the numbers (where trees of one
// model differ), not of the texts themselves, so that it costs little more than the walk.
std::size_t tree_hash(const Json& j) {
    std::size_t h = std::size_t(j.type()) * 0x9e3779b97f4a7c15ULL;
    // The multiplication after each xor makes the result depend on order, so [1, 2] and [2, 1]
    // generally hash apart. Equal hashes still prove nothing, and from_stored confirms them with
    // identical().
    const auto mix = [&h](std::size_t v) { h = (h ^ v) * 0x100000001b3ULL; };
    switch (j.type()) {
    case Json::value_t::object: {
        const auto& members = j.get_ref<const Json::object_t&>();
        mix(members.size());
        for (const auto& [key, value] : members) {
            mix(key.size());
            mix(tree_hash(value));
        }
        break;
    }
    case Json::value_t::array: {
        const auto& items = j.get_ref<const Json::array_t&>();
        mix(items.size());
        for (const Json& item : items) mix(tree_hash(item));
        break;
    }
    case Json::value_t::string: mix(j.get_ref<const std::string&>().size()); break;
    case Json::value_t::number_float: mix(std::bit_cast<std::uint64_t>(j.get<double>())); break;
    case Json::value_t::number_integer: mix(std::size_t(j.get<std::int64_t>())); break;
    case Json::value_t::number_unsigned: mix(std::size_t(j.get<std::uint64_t>())); break;
    case Json::value_t::boolean: mix(j.get<bool>() ? 1 : 2); break;
    default: break;
    }
    return h;
}

constexpr std::size_t STORED_CACHE_SIZE = 16;

struct StoredTree {
    // Hash of the tree as given, not of the upgraded one, since lookups hash their input before
    // any upgrade.
    std::size_t hash;
    std::optional<Json> input;            // the tree as it was given, where the upgrade changed it
    std::shared_ptr<const Json> defaults; // the class defaults it was checked against, held
    DeviceTraits traits;
    // The tree that a lookup compares with: the separate copy if there is one, else the checked
    // tree, which is then identical to the input.
    const Json& given() const { return input ? *input : traits.tree(); }
};
struct StoredCache {
    std::mutex mutex; // guards order
    std::list<StoredTree> order; // most recent first
};
StoredCache& stored_cache() {
    static StoredCache c;
    return c;
}

// Lays upper over lower in place. Keys that lower lacks are refused, so a misspelt override fails
// instead of being ignored. Groups are merged member by member.
void merge(Json& lower, const Json& upper) {
    for (auto it = upper.begin(); it != upper.end(); ++it) {
        auto low = lower.find(it.key());
        if (low == lower.end()) traits_fail("알 수 없는 특성: {key}", {{"key", it.key()}});
        const Json& up = it.value();
        // A leaf replaces the lower one whole, source included, so an override has to bring its
        // own source. A bare scalar is also copied in here and then refused by walk_leaves, and a
        // leaf put over a group fails the path comparison in from_dict.
        if (up.is_object() && !up.contains("value")) {
            if (!low->is_object() || low->contains("value")) traits_fail("특성 구조 오류: {key}", {{"key", it.key()}});
            merge(*low, up);
        } else {
            *low = up;
        }
    }
}

} // namespace

// Equality by meaning: member order is ignored and numbers compare by value, so 200 equals 200.0.
// Array order still counts, and a boolean never equals a number because their types differ.
bool json_equivalent(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
        return a == b;
    }
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // Equal sizes plus every key of a found in b make the key sets the same, so b need not be
        // walked in turn.
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !json_equivalent(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_equivalent(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

// Shared by the copies of a DeviceTraits and not changed after from_dict has filled it, apart from
// the digest. leaves points into tree, so altering tree afterwards could leave those pointers
// dangling.
struct DeviceTraits::Data {
    Json tree;
    std::unordered_map<std::string, const Json*> leaves; // path -> leaf node inside `tree`
    // Few trees are ever asked for their digest, and the canonical text and its hash cost as much as the
    // checks: made on first use. Validation leaves nothing in the tree that the canonical form refuses.
    mutable std::once_flag digest_once;
    mutable std::string digest;
};

// The single gate through which each instance here is built. It works on its own copy of input,
// and the first broken rule throws, so no partly checked instance gets out. The order is fixed:
// upgrade, walk, path comparison, leaf types, then ranges, each step relying on the one before.
DeviceTraits DeviceTraits::from_dict(const Json& input) {
    if (!input.is_object()) traits_fail("특성은 객체여야 합니다");
    auto defaults = load_defaults();
    const Json& tmpl = (*defaults)["common"];

    auto data = std::make_shared<Data>();
    data->tree = input;
    upgrade(data->tree, tmpl);
    const Json& tree = data->tree;

    LeafList leaves;
    walk_leaves(tree, "", leaves);
    {
        const auto expected = template_paths(defaults);
        std::set<std::string_view> a;
        for (auto& [p, v] : leaves) a.insert(p);
        // Both sets are sorted alike, so one parallel pass finds a missing or an extra path.
        // Comparing with leaves.size() catches two nodes with one path: a key literally named
        // "ror.window_s" beside the group "ror" with its member "window_s" would yield the same
        // text twice.
        if (a.size() != expected->size() || a.size() != leaves.size() ||
            !std::equal(a.begin(), a.end(), expected->begin(), expected->end()))
            traits_fail("특성 필드 누락/추가");
    }

    std::unordered_map<std::string, const Json*> by_path;
    for (auto& [p, node] : leaves) by_path.emplace(p, &node->at("value"));
    static const std::array<std::string_view, 3> ROAST = {"heat", "air", "drum"};
    static const std::array<std::string_view, 4> METHODS = {"direct", "semi_hot_air", "hot_air", "radiant"};
    static const std::array<std::string_view, 6> UNITS = {"%", "Hz", "RPM", "Pa", "mmH₂O", "단계"};
    auto in = [](const auto& list, const Json& v) {
        return v.is_string() &&
               std::find(list.begin(), list.end(), v.template get_ref<const std::string&>()) != list.end();
    };

    for (auto& [path, node] : leaves) {
        const Json* v = &node->at("value");
        // An empty list passes, but a repeated name or one outside heat, air and drum fails.
        if (path == "controls.default_allow") {
            bool ok = v->is_array();
            std::set<std::string> seen;
            if (ok)
                for (const Json& w : *v)
                    if (!in(ROAST, w) || !seen.insert(w.get<std::string>()).second) ok = false;
            if (!ok) traits_fail("권장 허용 제어 목록 오류");
        } else if (path == "phases.maillard_method") {
            if (!(v->is_string() && (*v == "ratio" || *v == "bt"))) traits_fail("마이야르 방식 오류");
        } else if (path == "capacity.heating_method") {
            if (!in(METHODS, *v)) traits_fail("가열 방식 오류");
        } else if (last_name(path) == "display_unit") {
            if (!in(UNITS, *v)) traits_fail("제어 표시 단위 오류");
        } else {
            // Null passes only for the two optional capacities, and the numeric tests are then
            // skipped.
            if (v->is_null() && OPTIONAL_LEAVES.count(path)) continue;
            // Booleans are not numbers here, so true is refused. NaN and infinities stop at this
            // point, which lets the range checks below use plain comparisons.
            if (!is_number(*v) || !std::isfinite(v->get<double>()))
                traits_fail("유한한 특성 숫자가 아닙니다: {path}", {{"path", path}});
            if (INTEGER_LEAVES.count(path) && !v->is_number_integer())
                traits_fail("정수 특성이 아닙니다: {path}", {{"path", path}});
        }
    }

    // Throws std::out_of_range for a path that is not there. The path comparison above has tied
    // the tree to the template, so the names used below must also exist in the "common" section of
    // the class defaults.
    auto num = [&](const std::string& path) { return by_path.at(path)->get<double>(); };
    auto check = [](bool ok, const char* msg) {
        if (!ok) traits_fail(msg);
    };
    for (const char* path :
         {"sampling.interval_s", "sampling.min_interval_s", "sampling.max_interval_s", "ror.window_s",
          "detection.tp.confirm_s", "detection.tp.max_gap_s", "detection.tp.max_wait_s", "detection.tp.rise_c",
          "detection.drop.window_s", "signals.spike_limit_c_per_s", "safety.stale_data_s", "safety.max_bt_c",
          "safety.max_et_c", "detection.drop.arm_bt_c", "comms.timeout_s", "comms.reconnect_backoff_s",
          "comms.max_backoff_s"})
        if (!(num(path) > 0)) traits_fail("양수 특성이 아닙니다: {path}", {{"path", path}});
    double mn = num("sampling.min_interval_s"), iv = num("sampling.interval_s"), mx = num("sampling.max_interval_s");
    // One chain for all three: 0.1 <= min <= interval <= max <= 10. An interval of 3 with a min of
    // 1 and a max of 5 passes, while a max of 2 fails it.
    check(0.1 <= mn && mn <= iv && iv <= mx && mx <= 10, "샘플 간격 특성 범위 오류");
    for (const char* sig : {"BT", "ET", "DRUM_TEMP", "AUX_TEMP"})
        check(num(std::string("signals.") + sig + ".valid_min_c") < num(std::string("signals.") + sig + ".valid_max_c"),
              "센서 유효 범위 오류");
    check(num("detection.tp.min_c") < num("detection.tp.max_c"), "TP 온도 범위 오류");
    double min_points = num("ror.min_points"), tolerance = num("comms.failure_tolerance"),
           bridge = num("signals.bridge_samples");
    check(min_points >= 3 && tolerance >= 1 && bridge >= 0, "최소 샘플/실패 허용 수 오류");
    double alarm = num("preheat.alarm_default_min");
    check(alarm >= 0 && alarm <= 60 && num("preheat.ready_tolerance_c") > 0, "예열 특성 오류");
    // A percentage that must be above 0 and may reach 100. The feedforward value is tested apart
    // because 0 is allowed for it.
    auto pct = [&](const char* p) { return num(p) > 0 && num(p) <= 100; };
    double horizon = num("preheat.prediction_horizon_s"), ff = num("preheat.hold_feedforward_pct");
    check(num("preheat.update_s") > 0 && pct("preheat.max_step_pct") && pct("preheat.max_heat_pct") &&
              pct("preheat.approach_max_heat_pct") && num("preheat.approach_margin_c") > 0 && horizon >= 20 &&
              horizon <= 30 && num("preheat.hold_deadband_c") >= 0 && num("preheat.hold_kp_pct_per_c") >= 0 &&
              num("preheat.hold_ki_pct_per_c_s") >= 0 && ff >= 0 && ff <= 100,
          "예열 제어 특성 오류");
    double dry = num("phases.dry_ratio");
    check(dry > 0 && dry < 1 && num("comms.max_backoff_s") >= num("comms.reconnect_backoff_s"),
          "특성 비율/백오프 오류");
    double sens = num("detection.drop.default_sensitivity");
    // Exact comparison works because 6, 10 and 15 have exact double forms. 10.5 is refused, not
    // rounded.
    check(sens == 6 || sens == 10 || sens == 15, "배출 기본 감도 오류");
    double retries = num("comms.retries");
    check(retries >= 0 && retries <= 10 && bridge >= 0 && bridge <= 100, "재시도/보간 수 오류");
    check(min_points >= 3 && min_points <= 100 && tolerance >= 1 && tolerance <= 100, "최소 점/실패 허용 수 오류");
    for (std::string_view c : ROAST) {
        std::string base = "controls." + std::string(c);
        // Only an empty range is refused. raw_min may be greater than raw_max, which describes a
        // control whose raw scale runs backwards.
        check(num(base + ".raw_min") != num(base + ".raw_max"), "제어 범위가 0입니다");
        double b = num("plan.baseline." + std::string(c));
        check(b >= 0 && b <= 100, "기준 제어값 범위 오류");
    }
    double charge = num("plan.baseline.charge_temp");
    check(charge >= 80 && charge <= 300, "기준 투입 온도 범위 오류");
    for (const char* name : {"heat", "air", "drum", "charge_temp"}) {
        double k = num(std::string("plan.coefficients.") + name);
        check(k >= -100 && k <= 100, "플랜 보정 계수 오류");
    }
    for (const char* p : {"capacity.nominal_g", "capacity.max_load_g"}) {
        // Read straight from the node and not through num, since null is allowed and num would
        // throw on it.
        const Json* v = by_path.at(p);
        check(v->is_null() || v->get<double>() > 0, "용량 특성 오류");
    }
    for (const char* level : {"light", "medium", "dark"}) {
        std::string base = std::string("plan.level_deltas.") + level;
        double dtr = num(base + ".dtr"), rise = num(base + ".drop_rise_c"), total = num(base + ".total_s");
        check(dtr > 0 && dtr < 100 && rise >= 0 && rise <= 50 && total > 0, "배전도 특성 오류");
    }
    // Applies to each leaf named step_pct, whatever its group. "max_step_pct" is a different last
    // name and is checked with the preheat values above.
    for (auto& [path, node] : leaves)
        if (last_name(path) == "step_pct") {
            double s = node->at("value").get<double>();
            check(s > 0 && s <= 100, "제어 조작 간격 오류");
        }

    // `leaves` points into data->tree, which stays in place for the life of the instance.
    for (auto& [p, node] : leaves) data->leaves.emplace(p, node);
    return DeviceTraits(std::move(data));
}

// Same result as from_dict, but a tree seen lately comes back as a copy sharing one checked
// instance. The cache lock is not held during the check, so a slow check does not block other
// lookups.
DeviceTraits DeviceTraits::from_stored(const Json& input) {
    if (!input.is_object()) return from_dict(input); // refused there, before the class defaults are read
    // The class defaults are taken before the check: an entry is never kept under newer defaults than its own.
    auto defaults = load_defaults();
    const std::size_t hash = tree_hash(input);
    StoredCache& cache = stored_cache();
    {
        std::lock_guard lock(cache.mutex);
        // A linear scan over at most 16 entries. The cheap hash and pointer tests come first, so
        // the full comparison runs only for a likely match. Requiring the same defaults object
        // keeps out results checked against a replaced template.
        for (auto it = cache.order.begin(); it != cache.order.end(); ++it)
            if (it->hash == hash && it->defaults == defaults && identical(it->given(), input)) {
                cache.order.splice(cache.order.begin(), cache.order, it);
                return it->traits;
            }
    }
    DeviceTraits traits = from_dict(input); // a refused tree throws here, every time, and is not kept
    // A stored tree is mostly upgraded already: then the checked tree stands for the given one, uncopied.
    std::optional<Json> given;
    if (!identical(traits.tree(), input)) given = input;
    std::lock_guard lock(cache.mutex);
    cache.order.push_front(StoredTree{hash, std::move(given), std::move(defaults), traits});
    if (cache.order.size() > STORED_CACHE_SIZE) cache.order.pop_back();
    return traits;
}

// The reference leads into the shared tree and is valid only while some instance sharing it lives.
// A path that names a group, such as "ror", is not in leaves and throws as an unknown one does.
const Json& DeviceTraits::value_ref(std::string_view path) const {
    auto it = _d->leaves.find(std::string(path));
    if (it == _d->leaves.end()) throw std::out_of_range("no trait leaf " + std::string(path));
    return (*it->second)["value"];
}

Json DeviceTraits::value(std::string_view path) const { return value_ref(path); }
double DeviceTraits::real(std::string_view path) const { return as_real(value_ref(path)); }
std::int64_t DeviceTraits::integer(std::string_view path) const {
    const Json& v = value_ref(path);
    if (!v.is_number_integer()) throw std::out_of_range("trait leaf is not an integer");
    return v.get<std::int64_t>();
}
std::string DeviceTraits::source(std::string_view path) const {
    auto it = _d->leaves.find(std::string(path));
    if (it == _d->leaves.end()) throw std::out_of_range("no trait leaf " + std::string(path));
    return (*it->second)["source"].get<std::string>();
}
// Returns a copy that the caller may edit and pass to from_dict again. tree() gives the shared
// tree without copying.
Json DeviceTraits::to_dict() const { return _d->tree; }
const Json& DeviceTraits::tree() const { return _d->tree; }
const std::string& DeviceTraits::digest() const {
    // call_once makes the first use safe when several threads share the data: one computes while
    // the others wait and then read the finished text.
    std::call_once(_d->digest_once, [this] { _d->digest = sha256_hex(json_canonical(_d->tree)); });
    return _d->digest;
}

bool operator==(const DeviceTraits& a, const DeviceTraits& b) {
    // Copies of one instance share their data, so the pointer test settles the common case without
    // a walk. The sources are part of the tree, so equal values from different sources compare
    // unequal.
    return a._d == b._d || json_equivalent(a._d->tree, b._d->tree);
}

// A missing or non-finite reading is never ready. The limit is inclusive and works both ways: with
// a target of 200 and a tolerance of 5, 195 and 205 are ready but 194.9 is not.
bool DeviceTraits::ready(std::optional<double> bt, double target) const {
    if (!bt || !std::isfinite(*bt) || !std::isfinite(target)) return false;
    return std::fabs(*bt - target) <= real("preheat.ready_tolerance_c");
}

double DeviceTraits::window(std::string_view path, double interval, int min_points) const {
    // Widens the configured window until it spans min_points intervals. With 10 s configured and 3
    // points, an interval of 1 s gives 10 s and one of 5 s gives 15 s.
    return std::max(real(path), double(min_points) * interval);
}

// Reports the windows as they take effect at this interval, not as configured. Interval and
// sensitivity are the caller's values, which may differ from the defaults in the tree. The
// remaining entries are copied from their leaves.
Json DeviceTraits::summary(double interval, double sensitivity) const {
    Json out = Json::object();
    out["sampling_interval_s"] = interval;
    out["ror_window_s"] = window("ror.window_s", interval, int(integer("ror.min_points")));
    out["ror_min_points"] = value_ref("ror.min_points");
    out["drop_window_s"] = window("detection.drop.window_s", interval, 3);
    out["drop_arm_bt_c"] = value_ref("detection.drop.arm_bt_c");
    out["drop_sensitivity_c"] = sensitivity;
    out["max_bt_c"] = value_ref("safety.max_bt_c");
    out["max_et_c"] = value_ref("safety.max_et_c");
    out["bridge_samples"] = value_ref("signals.bridge_samples");
    return out;
}

const Json& class_defaults() {
    // The shared_ptr is never released once published, so the reference stays valid.
    return *load_defaults();
}

// Nothing is read here; the next load_defaults does that. Instances already handed out keep their
// data.
void set_class_defaults_path(const std::optional<std::filesystem::path>& path) {
    {
        DefaultsState& s = defaults_state();
        std::lock_guard lock(s.mutex);
        s.path = path;
        s.defaults.reset();
    }
    {
        // The resolution key holds only method and overrides, not the defaults, so old entries
        // would still match and must be dropped. The locks are taken one after another, never
        // nested, which rules out a deadlock between them.
        ResolveCache& c = resolve_cache();
        std::lock_guard lock(c.mutex);
        c.order.clear();
        c.index.clear();
    }
    StoredCache& c = stored_cache();
    std::lock_guard lock(c.mutex);
    c.order.clear();
}

// Later layers win: common, then the method's section, then the overrides. Refusals throw before
// anything is cached, so an unknown method is looked up again on each call.
DeviceTraits resolve_traits(std::string_view method, const std::optional<Json>& overrides) {
    if (overrides && !overrides->is_object()) traits_fail("특성 override는 객체여야 합니다");
    const Json& over = overrides ? *overrides : Json::object();
    JsonLayout layout;
    layout.sort_keys = true;
    layout.compact_separators = true;
    std::string key = std::string(method);
    // The zero character parts the method from the JSON text. Sorted keys make overrides that
    // differ only in member order share an entry, and no overrides gives the same "{}" as an empty
    // object.
    key.push_back('\0');
    key += json_dumps(over, layout);

    ResolveCache& cache = resolve_cache();
    {
        std::lock_guard lock(cache.mutex);
        if (auto it = cache.index.find(key); it != cache.index.end()) {
            cache.order.splice(cache.order.begin(), cache.order, it->second);
            return it->second->second;
        }
    }

    auto defaults = load_defaults();
    const Json& methods = (*defaults)["methods"];
    auto m = methods.find(std::string(method));
    if (m == methods.end()) traits_fail("특성 가열 방식 오류: {method}", {{"method", std::string(method)}});
    // A copy, because merge writes into its first argument and the defaults are shared.
    Json merged = (*defaults)["common"];
    if (!m->is_object()) traits_fail("특성 구조 오류: {key}", {{"key", std::string(method)}});
    merge(merged, *m);
    merge(merged, over);
    DeviceTraits result = DeviceTraits::from_dict(merged);

    // Publish; a thread that resolved the same key first wins, so every caller shares one instance.
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.index.find(key); it != cache.index.end()) {
        cache.order.splice(cache.order.begin(), cache.order, it->second);
        return it->second->second;
    }
    cache.order.emplace_front(key, result);
    cache.index.emplace(key, cache.order.begin());
    while (cache.order.size() > RESOLVE_CACHE_SIZE) {
        // The index entry goes first, since its key is read from the list node that pop_back
        // destroys.
        cache.index.erase(cache.order.back().first);
        cache.order.pop_back();
    }
    return result;
}

// Lowers the charge temperature from 200 to 170 only while it is the untouched class default; a
// 200 from another source is kept. The new source is "app_default", so a second call returns its
// argument unchanged.
DeviceTraits ceroffee_charge_traits(const DeviceTraits& traits) {
    const Json& v = traits.value_ref("plan.baseline.charge_temp");
    if (traits.source("plan.baseline.charge_temp") != "class_default" || !v.is_number() || v.get<double>() != 200.0)
        return traits;
    Json tree = traits.to_dict();
    tree["plan"]["baseline"]["charge_temp"] = Json{{"value", 170.0}, {"source", "app_default"}};
    // Goes through from_dict again so that the leaf pointers and the digest belong to the edited
    // tree. 170 lies within the 80 to 300 allowed there.
    return DeviceTraits::from_dict(tree);
}

} // namespace kt
