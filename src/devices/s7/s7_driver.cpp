/*
 * Maps channels and controls to memory areas of an S7 PLC. The constructor parses the channel
 * addresses once and builds _plan, a list of block reads that join members lying close together;
 * read_raw fetches those blocks and decodes each member at its offset. A write parses its
 * command's address every time and sends under the write gate. _client is set only after a
 * successful connect and reset by _close, and reads and writes throw without it. Starts and sizes
 * count in the area's units: bytes, or two-byte elements for counters and timers.
 */
#include "devices/s7/s7_driver.h"

#include "core/pyformat.h"
#include "core/strformat.h"
#include "devices/codecs.h"

#include <QStringList>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

namespace kt {

namespace {

using namespace s7;

// Also the list of valid area names: parse_address rejects any other, so the later at() calls find
// their key.
const std::map<std::string, std::uint8_t>& area_codes()
{
    static const std::map<std::string, std::uint8_t> codes = {{"DB", AREA_DB}, {"PE", AREA_PE}, {"PA", AREA_PA},
                                                              {"MK", AREA_MK}, {"CT", AREA_CT}, {"TM", AREA_TM}};
    return codes;
}

bool element_area(const std::string& area) { return area == "CT" || area == "TM"; }
std::uint8_t word_length(const std::string& area)
{
    return area == "CT" ? WL_COUNTER : area == "TM" ? WL_TIMER : WL_BYTE;
}
// Bytes covered by one address step, used to turn unit offsets into byte offsets.
int unit_bytes(const std::string& area) { return element_area(area) ? 2 : 1; }

// Python's str() of a JSON scalar, the form in which addresses show their words.
std::string text_of(const Json& v)
{
    // Returned without the quotes dump() would add, so that area and type names compare equal.
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_float()) return py_repr(v.get<double>());
    return v.dump();
}

std::string upper(std::string s)
{
    // The cast is needed because toupper is undefined for negative char values.
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
std::string lower(std::string s)
{
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Holds only the reason; the catcher adds whose address it was. It does not derive from
// std::exception, so it must be caught by its own type.
struct AddressError {
    QString reason;
};

// An integer member: integers, whole reals and decimal integer texts convert; booleans do not.
int integer_member(const Json& address, const char* key, std::optional<int> fallback)
{
    const auto it = address.find(key);
    // Null counts as missing. Without a fallback the member is required, as start is.
    if (it == address.end() || it->is_null()) {
        if (fallback) return *fallback;
        throw AddressError{format_named(QStringLiteral("{key}가 없습니다"), {{"key", key}})};
    }
    const Json& v = *it;
    std::int64_t n = 0;
    bool ok = false;
    if (v.is_number_integer()) {
        n = v.get<std::int64_t>();
        ok = true;
    } else if (v.is_number_float()) {
        const double x = v.get<double>();
        // 12.0 passes and 12.5 does not; the size limit keeps the cast to 64 bits defined.
        ok = std::isfinite(x) && x == std::floor(x) && std::fabs(x) < 1e15;
        n = ok ? std::int64_t(x) : 0;
    } else if (v.is_string()) {
        const std::string s = v.get<std::string>();
        const auto r = std::from_chars(s.data(), s.data() + s.size(), n);
        // The whole text must be used up: "12" converts, while "12a", " 12" and "+12" fail.
        ok = !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
    }
    if (!ok || n < -2147483647 || n > 2147483647)
        throw AddressError{format_named(QStringLiteral("{key} 값이 정수가 아닙니다: {value}"), {{"key", key}, {"value", text_of(v)}})};
    return int(n);
}

// Gives for example DB5.12. Outside data blocks the number is 0, as in MK0.4.
QString block_name(const std::string& area, int db, int start)
{
    return QString::fromStdString(area) + QString::fromStdString(std::to_string(db)) + QChar('.')
        + QString::fromStdString(std::to_string(start));
}

} // namespace

// Missing members take defaults: area DB, db 0, bit 0 and the caller's type. So area "db", db "5"
// and start 12.0 give DB, 5 and 12. Conversion errors come first, range errors after them.
S7Driver::Address S7Driver::parse_address(const Json& address, const QString& who, const std::string& fallback_type)
{
    const Json a = address.is_object() ? address : Json::object();
    // Error texts quote the address as it was given, even when it is no object and an empty one is
    // used in its place.
    const std::string written = json_dumps(address);
    Address out;
    out.area = a.contains("area") && !a.at("area").is_null() ? upper(text_of(a.at("area"))) : std::string("DB");
    if (!area_codes().count(out.area))
        throw DeviceError(format_named(QStringLiteral("{signal}: 알 수 없는 S7 영역 {area}"),
                                       {{"signal", who}, {"area", out.area}}));
    try {
        const int db = integer_member(a, "db", 0);
        // The number is converted for every area, so a garbled one is reported, but then set to 0
        // outside DB. Members of such an area thus share one group.
        out.db = out.area == "DB" ? db : 0;
        out.start = integer_member(a, "start", std::nullopt);
        out.type = a.contains("type") && !a.at("type").is_null() ? lower(text_of(a.at("type"))) : fallback_type;
        try {
            // Called only to make an unknown type throw.
            s7_size(out.type);
        } catch (const CodecError& e) {
            throw AddressError{e.message()};
        }
        if (out.type == "bool") out.bit = integer_member(a, "bit", 0);
    } catch (const AddressError& e) {
        throw DeviceError(format_named(QStringLiteral("{signal}: S7 주소가 잘못됐습니다 {address} ({error})"),
                                       {{"signal", who}, {"address", written}, {"error", e.reason}}));
    }
    // A DB address without a db member also ends here, since its default is 0.
    if (out.area == "DB" && out.db < 1)
        throw DeviceError(format_named(QStringLiteral("{signal}: DB 번호는 1 이상이어야 합니다 ({address})"),
                                       {{"signal", who}, {"address", written}}));
    if (out.start < 0)
        throw DeviceError(format_named(QStringLiteral("{signal}: start는 0 이상이어야 합니다 ({address})"),
                                       {{"signal", who}, {"address", written}}));
    if (out.type == "bool" && (out.bit < 0 || out.bit > 7))
        throw DeviceError(format_named(QStringLiteral("{signal}: bit는 0–7이어야 합니다 ({address})"),
                                       {{"signal", who}, {"address", written}}));
    return out;
}

S7Driver::S7Driver(ConnectionConfig config, S7ClientFactory factory)
    : Driver(DRIVER_NAME, std::move(config)), _factory(std::move(factory))
{
    // Groups by (area, data block), in ascending order of both; configuration order inside.
    std::map<std::pair<std::string, int>, std::vector<Member>> groups;
    // The parameter of the same name has been moved from, so this-> is needed to reach the stored
    // configuration.
    for (const ChannelSpec& ch : this->config().channels) {
        const auto sig = signal_from_string(ch.signal);
        // Parsed before the signal is checked, so a bad address throws even for a channel that is
        // then skipped.
        const Address a = parse_address(ch.address, QString::fromStdString(ch.signal));
        if (!sig) continue;
        groups[{a.area, a.db}].push_back({*sig, a.start, a.type, a.bit});
    }
    for (const auto& [key, members] : groups) {
        const std::string& area = key.first;
        // For counters and timers the unit is 2, so the limits below become 8 and 128 elements.
        const int unit = unit_bytes(area);
        std::vector<Span> items;
        // Length is rounded up to whole units: with two-byte elements, a 4-byte value takes (4 +
        // 1) / 2 = 2 and a 1-byte value takes 1.
        for (const Member& m : members) items.push_back({m.start, (s7_size(m.type) + unit - 1) / unit});
        // 16 bytes of gap and 256 of span, counted in the area's units.
        for (const Span& span : merge_spans(items, 16 / unit, 256 / unit)) {
            BlockRead block{area, key.second, int(span.start), int(span.length), {}};
            for (const Member& m : members)
                if (m.start >= span.start && m.start < span.start + span.length) block.members.push_back(m);
            _plan.push_back(std::move(block));
        }
    }
}

S7Driver::~S7Driver() { _close(); }

void S7Driver::_connect()
{
    _close();
    const Json& p = params();
    const std::string host = p.is_object() && p.contains("host") && !p.at("host").is_null() ? text_of(p.at("host")) : "";
    // An empty host and one of only spaces or tabs are both refused before a client is made.
    if (host.find_first_not_of(" \t") == std::string::npos) throw DeviceError(QStringLiteral("S7 PLC 주소를 지정하세요"));
    try {
        const Json q = p.is_object() ? p : Json::object();
        int rack = 0, slot = 0, port = 102;
        try {
            rack = integer_member(q, "rack", 0);
            slot = integer_member(q, "slot", 0);
            port = integer_member(q, "port", 102);
        } catch (const AddressError& e) {
            // Turned into a standard exception so that the handler below catches it and adds the
            // host.
            throw std::invalid_argument(e.reason.toStdString());
        }
        auto client = _factory();
        client->connect_to(host, rack, slot, port);
        // Kept only once connected; if connect_to throws, the local client is destroyed and
        // _client stays null.
        _client = std::move(client);
    } catch (const std::exception& e) {
        _client.reset();
        // The OS error number is passed on when the error carries one; other exceptions give 0.
        const int os_error = dynamic_cast<const UserError*>(&e) ? static_cast<const UserError&>(e).os_error() : 0;
        throw DeviceError(format_named(QStringLiteral("S7 연결 실패 ({host}): {error}"), {{"host", host}, {"error", error_text(e)}}),
                          std::current_exception(), os_error);
    }
}

// An error while disconnecting is dropped, and the client is released either way. Does nothing
// when there is none.
void S7Driver::_close()
{
    if (!_client) return;
    try {
        _client->disconnect();
    } catch (const std::exception&) {
    }
    _client.reset();
}

// One failed block or member fails the whole reading, so no partial set of values is returned.
Readings S7Driver::read_raw()
{
    if (!_client) throw DeviceError(QStringLiteral("S7이 연결되지 않았습니다"));
    Readings out;
    for (const BlockRead& block : _plan) {
        QByteArray bytes;
        try {
            bytes = _client->read_area(area_codes().at(block.area), block.db, block.start, block.size, word_length(block.area));
        } catch (const std::exception& e) {
            throw DeviceError(format_named(QStringLiteral("S7 읽기 오류 ({block}): {error}"),
                                           {{"block", block_name(block.area, block.db, block.start)}, {"error", error_text(e)}}),
                              std::current_exception());
        }
        const int unit = unit_bytes(block.area);
        for (const Member& m : block.members) {
            try {
                // The offset is in bytes: a counter at 12 in a block starting at 10 lies at (12 -
                // 10) * 2 = 4.
                out[m.signal] = decode_s7(bytes, qsizetype(m.start - block.start) * unit, m.type, m.bit);
            } catch (const CodecError& e) {
                throw DeviceError(QString::fromUtf8(to_string(m.signal).data()) + QStringLiteral(": ") + e.message());
            }
        }
    }
    return out;
}

// The op names the type: write_real gives real, and a missing op counts as write_int. A type
// member in the command takes precedence over it.
void S7Driver::_write_raw(const ControlSpec& spec, double raw)
{
    const Json cmd = spec.command.is_object() ? spec.command : Json::object();
    const std::string op = cmd.contains("op") && !cmd.at("op").is_null() ? text_of(cmd.at("op")) : "write_int";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (op.rfind("write_", 0) != 0)
        throw DeviceError(format_named(QStringLiteral("알 수 없는 S7 제어 op: {op}"), {{"op", op}}));
    const QString who = QString::fromUtf8(to_string(spec.control).data());
    // Checked before the connection, so a wrong command is reported even while the link is down.
    const Address a = parse_address(cmd, who, op.substr(6));
    if (!_client) throw DeviceError(QStringLiteral("S7이 연결되지 않았습니다"));
    const std::uint8_t area = area_codes().at(a.area);
    const std::uint8_t wordlen = word_length(a.area);
    const int unit = unit_bytes(a.area);
    QByteArray bytes;
    try {
        // Encoded before anything is sent, so a value that fails to encode leaves the PLC
        // untouched. A bool has no bytes here; its bit is set below.
        bytes = a.type == "bool" ? QByteArray() : encode_s7(raw, a.type);
    } catch (const CodecError& e) {
        throw DeviceError(e.message());
    }
    // Stays set to the end of the method, so the read before a changed byte is written back passes
    // the gate too.
    const ScopedSendGate gate(*_client, write_gate());
    try {
        // Bits are addressed by their number in the area: byte 10, bit 3 is 10 * 8 + 3 = 83.
        // Counters and timers take the path below, as do clients without bit writes.
        if (a.type == "bool" && _client->can_write_bits() && !element_area(a.area)) {
            // Only that bit changes on the PLC.
            _client->write_area(area, a.db, a.start * 8 + a.bit, 1, WL_BIT, QByteArray(1, raw > 0 ? '\x01' : '\x00'));
        } else if (a.type == "bool") {
            // Read, change the bit, write back: a change the PLC makes to another bit of that byte
            // in between is lost, so bool controls are best placed in a byte of their own.
            QByteArray current = _client->read_area(area, a.db, a.start, 1, wordlen);
            // The first byte is changed below, so there must be one.
            if (current.isEmpty()) throw S7ProtocolError("ISO : Short read answer");
            // Bit 3 gives the mask 0x08. In a two-byte element the bit lies in the first byte, and
            // the second is written back as read.
            const char mask = char(1 << a.bit);
            current[0] = raw > 0 ? char(current[0] | mask) : char(current[0] & ~mask);
            _client->write_area(area, a.db, a.start, 1, wordlen, current);
        } else {
            // Matters only for two-byte elements: a 1-byte value gets a zero byte after it and
            // fills one element.
            if (bytes.size() % unit) bytes.append(QByteArray(unit - bytes.size() % unit, '\0'));
            _client->write_area(area, a.db, a.start, int(bytes.size() / unit), wordlen, bytes);
        }
    } catch (const std::exception& e) {
        throw DeviceError(format_named(QStringLiteral("S7 쓰기 오류 ({block}): {error}"),
                                       {{"block", block_name(a.area, a.db, a.start)}, {"error", error_text(e)}}),
                          std::current_exception());
    }
}

} // namespace kt
