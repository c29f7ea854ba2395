#include "logfile/ktlog.h"

#include "core/strformat.h"
#include "logfile/log_conversion.h"

namespace kt {

using namespace conversion;

namespace {

// What a top level read by loads_log_top builds: the reader's own keys apart from the carried ones,
// and nothing of those it never looks at ("recording_version" only for its place).
int classify_top(std::string_view key) {
    const TopKey k = top_key(key);
    return k < K_FIRST_CARRIED ? int(k) : -1;
}
constexpr std::array<LogTopSpec::Use, K_FIRST_CARRIED> TOP_USES = [] {
    std::array<LogTopSpec::Use, K_FIRST_CARRIED> uses{};
    for (TopKey k : {K_recording_version, K_version, K_specialeventsStrings, K_default_etypes, K_default_etypes_set,
                     K_batch_prefix, K_batch_number, K_batch_pos})
        uses[k] = LogTopSpec::Use::skip;
    uses[K_computed] = LogTopSpec::Use::one_member;   // "TP_idx"
    return uses;
}();
const LogTopSpec TOP_SPEC{classify_top, TOP_USES.data(), TOP_USES.size(), "TP_idx", K_product, nullptr, 0, carried_use};

// A listing's read: the curves that only fill the log's series are checked, not valued. A reading
// stays one (a log with no BT reading is refused); the times are read whole (they decide the rows kept).
constexpr std::array<LogTopSpec::Use, K_FIRST_CARRIED> LISTING_USES = [] {
    std::array<LogTopSpec::Use, K_FIRST_CARRIED> uses = TOP_USES;
    uses[K_temp1] = uses[K_temp2] = LogTopSpec::Use::readings;
    return uses;
}();
constexpr std::string_view PRODUCT_READINGS[] = {"drum_temp", "extra_curves"};
const LogTopSpec LISTING_SPEC{classify_top, LISTING_USES.data(), LISTING_USES.size(), "TP_idx", K_product,
                              PRODUCT_READINGS, std::size(PRODUCT_READINGS), carried_use};

// Every failure of the content as AlogFormatError.
template <class Read>
RoastLog translated(Read&& read) {
    try {
        return read();
    } catch (const AlogFormatError&) {
        throw;
    } catch (const RoastLogError& e) {
        throw AlogFormatError(e.message());
    } catch (const ShapeError& e) {
        throw AlogFormatError(format_named(QStringLiteral("로그 형식 오류: {ex}"), {{"ex", e.message}}), e.message);
    } catch (const UserError& e) {
        throw AlogFormatError(format_named(QStringLiteral("로그 형식 오류: {ex}"), {{"ex", std::string(e.what())}}));
    } catch (const std::exception& e) {
        throw AlogFormatError(format_named(QStringLiteral("로그 형식 오류: {ex}"), {{"ex", std::string(e.what())}}));
    }
}

RoastLog from_alog_as(const Json& mapping, bool owned, const CanonicalText* canonical,
                      foreign::ChannelNames& channel_names) {
    return translated([&] {
        if (!mapping.is_object()) shape("the file is not a mapping");
        const TopValues top(mapping);
        return convert(top, &mapping, owned, canonical, channel_names);
    });
}

// Whether the id of a log whose top level was read apart is at hand without the whole mapping:
// stored in the file, or derived from the traced text.
bool id_at_hand(const LogTop& top, const CanonicalText& canonical) {
    if (canonical.traced) return true;
    const Json& uuid = top.known[K_roastUUID];
    return top.present[K_roastUUID] && !uuid.is_null() && is_valid_roast_id(as_text(uuid));
}

} // namespace

LogReader::LogReader() = default;
LogReader::~LogReader() = default;

// The text read the short way (loads_log_top), else the full way (loads, then the conversion),
// which also gives every error. Both give the same log. A text that loads_log_top cannot read
// costs a second parse only on its way to an error or to a rare shape (a repeated key, a stored
// id that is not one).
RoastLog LogReader::read(std::string_view text, bool utf8_checked, const LogTopSpec& spec) {
    {
        struct Release {
            LogTop& top;
            ~Release() {
                for (Json& v : top.known) discard_tree(v);
                discard_tree(top.carried);
            }
        } release{_top};
        if (_alog.loads_log_top(text, spec, _top, _canonical, Trace::unless_id, utf8_checked) && !_top.carried_repeated
            && id_at_hand(_top, _canonical))
            return translated([&] { return convert(TopValues(_top), nullptr, true, &_canonical, _channel_names); });
    }
    Json mapping = _alog.loads(text, _canonical, Trace::unless_id, utf8_checked);
    RoastLog log = from_alog_as(mapping, true, &_canonical, _channel_names);
    discard_tree(mapping);
    return log;
}

RoastLog LogReader::read_text(std::string_view text) { return read(text, false, TOP_SPEC); }

RoastLog LogReader::read_listing(std::string_view text) { return read(text, false, LISTING_SPEC); }

RoastLog LogReader::read_file(const std::filesystem::path& path) {
    const std::string text = read_log_text(path);
    return read(text, true, TOP_SPEC);
}

RoastLog from_alog(const Json& mapping) {
    foreign::ChannelNames names;
    return from_alog_as(mapping, false, nullptr, names);
}

RoastLog from_alog(const Json& mapping, const CanonicalText& canonical) {
    foreign::ChannelNames names;
    return from_alog_as(mapping, false, &canonical, names);
}

RoastLog log_from_text(std::string_view text) { return LogReader().read_text(text); }

RoastLog read_log(const std::filesystem::path& path) { return LogReader().read_file(path); }

} // namespace kt
