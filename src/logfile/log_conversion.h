#pragma once
// The conversion of a file's top level (a whole mapping, or a LogTop read the short way) into a
// roast log: the top-level keys the reader looks up, and the steps of the conversion. Only the
// reader's own code includes this.

#include "logfile/alog_parser.h"
#include "logfile/artisan_import.h"
#include "logfile/canonical_text.h"
#include "logfile/ktlog_writer.h"
#include "logfile/log_values.h"
#include "logfile/product_key.h"
#include "logfile/roast_log.h"

#include <QString>
#include <QStringList>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt::conversion {

using namespace log_values;
using ktlog_form::EXTRA_KEYS;

// Top-level keys the reader looks up. Those before K_FIRST_CARRIED it understands (the product
// block among them); everything else, the extra-device keys included, is carried as unknown.
enum TopKey : std::uint8_t {
    K_recording_version, K_version, K_mode, K_title, K_roastertype, K_samplinginterval, K_timex, K_temp1,
    K_temp2, K_timeindex, K_specialevents, K_specialeventstype, K_specialeventsvalue, K_specialeventsStrings,
    K_etypes, K_default_etypes, K_default_etypes_set, K_weight, K_roastUUID, K_roastepoch, K_roasttzoffset,
    K_roastisodate, K_roasttime, K_roastbatchnr, K_roastbatchprefix, K_roastbatchpos, K_batch_prefix,
    K_batch_number, K_batch_pos, K_roastingnotes, K_computed, K_plus_coffee, K_plus_coffee_label, K_plus_store,
    K_plus_store_label, K_scheduleID, K_whole_color, K_ground_color, K_product,
    K_FIRST_CARRIED,
    K_extradevices = K_FIRST_CARRIED, K_extraname1, K_extraname2, K_extratimex, K_extratemp1, K_extratemp2,
    K_extraLCDvisibility1, K_extraLCDvisibility2, K_extraCurveVisibility1, K_extraCurveVisibility2,
    K_extraNoneTempHint1, K_extraNoneTempHint2,
    K_COUNT,
    K_NONE = K_COUNT
};

constexpr std::array<std::string_view, K_COUNT> TOP_NAMES = {
    "recording_version", "version", "mode", "title", "roastertype", "samplinginterval", "timex", "temp1",
    "temp2", "timeindex", "specialevents", "specialeventstype", "specialeventsvalue", "specialeventsStrings",
    "etypes", "default_etypes", "default_etypes_set", "weight", "roastUUID", "roastepoch", "roasttzoffset",
    "roastisodate", "roasttime", "roastbatchnr", "roastbatchprefix", "roastbatchpos", "batch_prefix",
    "batch_number", "batch_pos", "roastingnotes", "computed", "plus_coffee", "plus_coffee_label", "plus_store",
    "plus_store_label", "scheduleID", "whole_color", "ground_color", TVL_KEY,
    "extradevices", "extraname1", "extraname2", "extratimex", "extratemp1", "extratemp2",
    "extraLCDvisibility1", "extraLCDvisibility2", "extraCurveVisibility1", "extraCurveVisibility2",
    "extraNoneTempHint1", "extraNoneTempHint2"};
static_assert(TOP_NAMES[K_extradevices] == EXTRA_KEYS[0] && TOP_NAMES[K_extraCurveVisibility2] == EXTRA_KEYS[9]);

TopKey top_key(std::string_view key);

// Every carried key the reader looks up begins so.
inline constexpr std::string_view CARRIED_PREFIX = "extra";
static_assert([] {
    for (std::size_t k = K_FIRST_CARRIED; k < K_COUNT; ++k)
        if (!TOP_NAMES[k].starts_with(CARRIED_PREFIX)) return false;
    return true;
}());

// How the short read builds a carried value: the colour system whole, of the auxiliary channel's keys
// the first device (all the conversion reads of them), nothing of the others; the log keeps them
// as their text.
[[nodiscard]] inline LogTopSpec::Use carried_use(std::string_view key) {
    if (key == "color_system") return LogTopSpec::Use::keep;
    if (!key.starts_with(CARRIED_PREFIX)) return LogTopSpec::Use::skip;
    const TopKey k = top_key(key);
    const bool aux = k == K_extratemp1 || k == K_extraname1 || k == K_extratimex || k == K_extraNoneTempHint1;
    return aux ? LogTopSpec::Use::first_item : LogTopSpec::Use::skip;
}

// The value of each looked-up key, found in one pass over the mapping, and the name of each entry.
// Or the same of a top level read by loads_log_top: the reader's own keys apart, the carried
// entries in `entries`.
struct TopValues {
    std::array<const Json*, K_COUNT> at{};
    const Json* entries = nullptr;   // the mapping, or the carried entries of a LogTop
    std::vector<TopKey> keys;        // per entry, in order
    std::size_t carried = 0;         // entries that are not the reader's own
    // Of a LogTop: carried entries from this one on stand after "recording_version".
    std::size_t after_from = 0;
    bool lean = false;
    // Of a LogTop whose carried values were not all built: each carried entry's source.
    const LogTop* spans_of = nullptr;
    explicit TopValues(const Json& mapping) : entries(&mapping) {
        const auto& list = mapping.get_ref<const Json::object_t&>();
        keys.resize(list.size());
        TopKey* slot = keys.data();
        for (const auto& [key, value] : list) {
            const TopKey k = top_key(key);
            if (k != K_NONE && !at[k]) at[k] = &value;
            if (k >= K_FIRST_CARRIED) ++carried;
            *slot++ = k;
        }
    }
    explicit TopValues(const LogTop& top)
        : entries(&top.carried), lean(true), spans_of(top.carried_spans.empty() ? nullptr : &top) {
        for (std::size_t k = 0; k < K_FIRST_CARRIED; ++k) {
            if (top.present[k]) at[k] = &top.known[k];
        }
        const auto& list = top.carried.get_ref<const Json::object_t&>();
        // Each entry's key is looked at again only for a native file: a foreign file's carried
        // mapping becomes the log's whole (see convert).
        const bool native = top.present[K_product];
        if (native) keys.resize(list.size());
        TopKey* slot = keys.data();
        for (const auto& [key, value] : list) {
            // Only the extra-device keys among them are looked up by a foreign file's conversion.
            if (!native && !key.starts_with(CARRIED_PREFIX)) continue;
            const TopKey k = top_key(key);
            if (k != K_NONE && !at[k]) at[k] = &value;
            if (native) *slot++ = k;
        }
        carried = list.size();
        after_from = top.present[K_recording_version] ? top.carried_before[K_recording_version] : carried;
    }
    const Json* operator[](TopKey k) const { return at[k]; }
};

// The conversion of a file's top level into a log, one step per part of the file, in the order
// they depend on each other: the time axis and the rows kept of it come first, as every index of
// the file maps through them.
struct Conversion {
    // m: the whole mapping, or null for a LogTop's values.
    Conversion(const TopValues& top, const Json* m, bool owned, const CanonicalText* canonical,
               foreign::ChannelNames& channel_names)
        : top(top), m(m), owned(owned), canonical(canonical), channel_names(channel_names), native(top[K_product] != nullptr),
          P(product_block(top[K_product])), raw_t(list_or_empty(top[K_timex], "timex")),
          raw_bt(list_or_empty(top[K_temp2], "temp2")), raw_times(raw_t.get_ref<const Json::array_t&>()),
          n_raw(raw_t.size()) {}

    RoastLog run() {
        check_time_axis();
        read_unit();
        read_curves();
        read_aux_channel();
        keep_rows();
        map_rows();
        fill_curves();
        read_events();
        read_turning_point();
        read_controls();
        name_moved_rows();
        read_physical_controls();
        read_weights();
        read_auto_events();
        read_roast_id();
        read_device_status();
        read_roast_time();
        read_other_fields();
        note_roast_shape();
        carry_unknown_keys();
        log.validate();
        return std::move(log);
    }

    void check_time_axis();
    void read_unit();
    void read_curves();
    void read_aux_channel();
    void keep_rows();
    bool written_ahead(std::size_t i, double t, double base) const;
    void start_maps(std::size_t first_dropped);
    void keep(std::size_t i, double t);
    void drop_rows_ahead(std::size_t i, double next);
    static constexpr std::size_t AHEAD_RUN = 2;
    void map_rows();
    void fill_curves();
    void read_events();
    void read_turning_point();
    void read_controls();
    void name_moved_rows();
    void read_physical_controls();
    void read_weights();
    void read_auto_events();
    void read_roast_id();
    void read_device_status();
    void read_roast_time();
    void read_other_fields();
    void carry_unknown_keys();
    void note_roast_shape();

    // The kept row of a raw index in range, or nullopt.
    std::optional<std::int64_t> map_raw(std::int64_t raw) const {
        if (raw < 0 || raw >= std::int64_t(n_raw)) return std::nullopt;
        return all_kept ? raw : index_map[std::size_t(raw)];
    }
    // The kept row of a raw index in range, or -1.
    std::int64_t kept_row(std::size_t raw) const { return all_kept ? std::int64_t(raw) : new_index_of_kept[raw]; }
    std::vector<double> take(const std::vector<double>& series) const {
        std::vector<double> out(kept.size());
        for (std::size_t j = 0; j < kept.size(); ++j) out[j] = series[kept[j]];
        return out;
    }
    std::vector<double> take_own(std::vector<double>& series) const { return all_kept ? std::move(series) : take(series); }
    // An index whose own row was dropped moved to the next kept row: the operator is told.
    void note_move(std::string what, std::int64_t raw, std::int64_t mapped, bool charge = false) {
        if (all_kept || kept_row(std::size_t(raw)) >= 0) return;
        moved.push_back({std::move(what), raw, mapped, charge});
    }
    void note_control_move(const ControlChange& cc, std::int64_t raw) {
        if (all_kept || kept_row(std::size_t(raw)) >= 0) return;   // named only when it moved
        note_move(format_named(std::string_view("{control}({value:g}%)"),
                               {{"control", u8(control_label_ko(cc.control))}, {"value", cc.value}}),
                  raw, cc.index);
    }
    static const Json& product_block(const Json* tvl) {
        static const Json no_product = Json::object();
        const Json& block = truthy(tvl) ? *tvl : no_product;
        if (!block.is_object()) shape("the product block is not a mapping");
        return block;
    }

    const TopValues& top;
    const Json* m;
    bool owned;
    const CanonicalText* canonical;
    foreign::ChannelNames& channel_names;
    const bool native;
    const Json& P;
    const Json& raw_t;
    const Json& raw_bt;
    const Json::array_t& raw_times;
    const std::size_t n_raw;
    bool fahrenheit = false;
    std::vector<double> bt, et;
    std::optional<std::vector<double>> drum;
    CurveMap extra;
    std::optional<std::vector<double>> aux;
    QString aux_label = foreign::default_aux_label();
    QStringList warnings;
    const Json* aux_marker = nullptr;
    std::vector<double> raw_time;                  // each row's time, NaN where it cannot be used
    std::vector<double> kept_times;
    std::vector<std::size_t> kept;                 // raw index of each kept row, once one is dropped
    std::vector<std::int64_t> new_index_of_kept;   // kept row of each raw index or -1, likewise
    std::size_t count = 0;
    bool all_kept = true;
    std::vector<std::size_t> ahead;                // raw rows dropped as written later than the rows after them
    std::vector<std::int64_t> index_map;
    RoastLog log{RoastLog::Unfilled{}};            // the id and the offset are set below
    QStringList past_end;
    struct Move {
        std::string what;
        std::int64_t raw, mapped;
        bool charge;
    };
    std::vector<Move> moved;
    qsizetype row_warnings_at = 0;
};


// owned: the caller gives up `m` (or the LogTop's carried entries), so carried values are moved
// out of it instead of copied.
RoastLog convert(const TopValues& top, const Json* m, bool owned, const CanonicalText* canonical,
                 foreign::ChannelNames& channel_names);

} // namespace kt::conversion
