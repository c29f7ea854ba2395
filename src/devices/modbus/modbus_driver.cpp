/*
 * Turns channel settings into a fixed list of block reads and runs them through a ModbusClient,
 * decoding the answers into readings; control values go the other way, encoded into a write
 * request. The constructor validates the channels and builds _plan, which read_raw walks on each
 * poll. _connect must have succeeded first, because _client stays null until then and both
 * read_raw and _write_raw refuse to run without it. Both go through execute, which turns client
 * errors and exception answers into device errors with a Modbus message.
 */
#include "devices/modbus/modbus_driver.h"

#include "core/i18n.h"
#include "core/pyformat.h"
#include "core/strformat.h"
#include "core/text_util.h"
#include "devices/codecs.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

namespace kt {

namespace {

[[noreturn]] void raise(const QString& tmpl, const FmtArgs& args = {})
{
    throw DeviceError(format_named(tmpl, args));
}

std::string shown(const Json& v) { return json_dumps(v); }

// An integer, an integral real or a text of decimal digits; never a boolean, never a fraction
// (3.7 taken as register 3 would read the wrong register without a word).
std::optional<std::int64_t> as_int(const Json& v)
{
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Below 9e15 a double still holds whole numbers exactly (the limit is 2^53, about
        // 9.007e15), so the cast loses nothing: 40.0 becomes 40.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15) return std::int64_t(d);
        return std::nullopt;
    }
    if (v.is_string()) {
        const QString t = qs(v.get<std::string>()).trimmed();
        bool ok = false;
        // Base 10 after trimming: " 12 " gives 12, while "0x10" and "3.7" fail.
        const qlonglong n = t.toLongLong(&ok, 10);
        if (ok) return n;
    }
    return std::nullopt;
}

// A JSON null counts as absent, so callers use their default for it. The pointer leads into obj
// and must not outlive it.
const Json* member(const Json& obj, const char* key)
{
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// An absent key gives the fallback, but a present value that is no integer gives nullopt, which
// callers must report instead of quietly using the default.
std::optional<std::int64_t> int_member(const Json& obj, const char* key, std::int64_t fallback)
{
    const Json* v = member(obj, key);
    if (!v) return fallback;
    return as_int(*v);
}

// A value that is not text comes back as its JSON text, so a channel's word_order of true becomes
// "true" and fails the later check with a readable message.
std::string text_member(const Json& obj, const char* key, const char* fallback)
{
    const Json* v = member(obj, key);
    if (!v) return fallback;
    return v->is_string() ? v->get<std::string>() : shown(*v);
}


} // namespace

ModbusDriver::ModbusDriver(ConnectionConfig config, ModbusClientFactory factory)
    : Driver(DRIVER_NAME, std::move(config)), _factory(factory ? std::move(factory) : ModbusClientFactory(make_modbus_client))
{
    struct Item {
        ModbusMember m;
        int length;
    };
    // Key (unit, function, aux): auxiliary probes never share a block with BT or ET.
    std::map<std::tuple<int, int, bool>, std::vector<Item>> groups;
    for (const ChannelSpec& ch : this->config().channels) {
        const Json& a = ch.address;
        const auto bad_address = [&] {
            raise(QStringLiteral("{signal} 채널 주소가 잘못됐습니다: {address}"), {{"signal", ch.signal}, {"address", shown(a)}});
        };
        const auto signal = signal_from_string(ch.signal);
        // register has no default: its absence is refused here, so the fallback 0 below is not
        // reached.
        if (!signal || !member(a, "register")) bad_address();
        const auto unit = int_member(a, "unit_id", 1);
        const auto fn = int_member(a, "function", 3);
        const auto reg = int_member(a, "register", 0);
        if (!unit || !fn || !reg || *unit < 0 || *unit > 255 || *reg < 0 || *reg > 0xFFFF) bad_address();
        if (*fn < 1 || *fn > 4)
            raise(QStringLiteral("{signal} 채널 function {fn}은 지원하지 않습니다 (1·2·3·4)"), {{"signal", ch.signal}, {"fn", *fn}});
        // Functions 1 and 2 read single bits, which take one address each whatever format the
        // channel names; 3 and 4 read 16-bit registers.
        const bool bits = *fn <= 2;
        std::string format = bits ? "uint16" : text_member(a, "format", "uint16");
        int length = 1;
        if (!bits) {
            try {
                length = register_count(format);
            } catch (const CodecError& e) {
                throw DeviceError(e.message());
            }
        }
        const std::string order = text_member(a, "word_order", "big");
        if (order != "big" && order != "little")
            raise(QStringLiteral("{signal} 채널 word_order는 big 또는 little: {order}"),
                  {{"signal", ch.signal}, {"order", py_repr_text(order)}});
        // The last register must not pass 65535: register 65535 with length 1 gives 65536 and
        // passes, with length 2 it gives 65537 and is refused.
        if (*reg + length > 0x10000) bad_address();
        groups[{int(*unit), int(*fn), *signal == Signal::AUX_TEMP}].push_back(
            {ModbusMember{*signal, int(*reg), format, order}, length});
    }
    for (auto& [key, items] : groups) {
        const auto& [unit, fn, aux] = key;
        std::vector<Span> spans;
        for (const Item& it : items) spans.push_back({it.m.reg, it.length});
        for (const Span& s : merge_spans(spans, 8, 100)) {
            ModbusBlock block{unit, fn, int(s.start), int(s.length), {}, aux};
            // The test looks at a member's first register, so it relies on merge_spans keeping a
            // span whole within one block; read_raw indexes the answer on the same assumption. A
            // block at 10 with length 5 takes a two-register member at 13, which uses registers 13
            // and 14.
            for (const Item& it : items)
                if (it.m.reg >= s.start && it.m.reg < s.start + s.length) block.members.push_back(it.m);
            _plan.push_back(std::move(block));
        }
    }
    // Within one unit and function the main block comes first; the map already orders aux after it.
}

ModbusDriver::~ModbusDriver() { _close(); }

ModbusClientSettings ModbusDriver::client_settings() const
{
    const Json& p = params();
    std::string mode = "tcp";
    if (const Json* m = member(p, "mode")) {
        if (!m->is_string())
            raise(QStringLiteral("Modbus 클라이언트를 만들지 못했습니다: {error}"), {{"error", "mode must be text"}});
        mode = u8(qs(m->get<std::string>()).toLower());
    }
    ModbusClientSettings s;
    try {
        // Bad values throw invalid_argument so that the one handler below words them alike. The
        // timeout must be a JSON number, whereas retries also takes text such as "3", through
        // as_int.
        if (const Json* t = member(p, "timeout")) {
            if (!t->is_number() || t->is_boolean() || !std::isfinite(t->get<double>()) || t->get<double>() <= 0)
                throw std::invalid_argument("timeout must be a positive number");
            s.timeout = t->get<double>();
        }
        if (const Json* r = member(p, "retries")) {
            const auto n = r->is_boolean() ? std::nullopt : as_int(*r);
            if (!n || *n < 0 || *n > 100) throw std::invalid_argument("retries must be a whole number 0-100");
            s.retries = int(*n);
        }
    } catch (const std::invalid_argument& e) {
        raise(QStringLiteral("Modbus 클라이언트를 만들지 못했습니다: {error}"), {{"error", e.what()}});
    }
    if (mode == "rtu" || mode == "ascii") {
        s.framing = mode == "rtu" ? modbus::Framing::Rtu : modbus::Framing::Ascii;
        const Json* port = member(p, "port");
        // A port that is not text is left to serial_settings; a missing, null or blank one gets
        // its own message here.
        if (!port || (port->is_string() && qs(port->get<std::string>()).trimmed().isEmpty()))
            raise(QStringLiteral("Modbus 시리얼 포트를 지정하세요"));
        try {
            s.serial = serial_settings(p, 9600);
        } catch (const std::invalid_argument& e) {
            raise(QStringLiteral("Modbus 클라이언트를 만들지 못했습니다: {error}"), {{"error", e.what()}});
        }
        return s;
    }
    if (mode == "tcp" || mode == "udp") {
        s.framing = mode == "tcp" ? modbus::Framing::Tcp : modbus::Framing::Udp;
        const Json* host = member(p, "host");
        const std::string h = host && host->is_string() ? u8(qs(host->get<std::string>()).trimmed()) : std::string();
        if (!host || (host->is_string() && h.empty())) raise(QStringLiteral("Modbus 호스트 주소를 지정하세요"));
        if (!host->is_string())
            raise(QStringLiteral("Modbus 클라이언트를 만들지 못했습니다: {error}"), {{"error", "host must be text"}});
        s.host = h;
        const auto port = member(p, "port") && member(p, "port")->is_boolean() ? std::nullopt : int_member(p, "port", 502);
        if (!port || *port < 1 || *port > 65535)
            raise(QStringLiteral("Modbus 클라이언트를 만들지 못했습니다: {error}"), {{"error", "port must be 1-65535"}});
        s.port = int(*port);
        return s;
    }
    raise(QStringLiteral("알 수 없는 Modbus 방식: {mode}"), {{"mode", mode}});
}

void ModbusDriver::_connect()
{
    // The old client is closed before the new one opens, since a serial port or connection it
    // holds could stand in the way. If the settings are refused after this, the driver stays
    // disconnected.
    _close();
    const ModbusClientSettings settings = client_settings();
    std::unique_ptr<ModbusClient> client;
    try {
        client = _factory(settings);
    } catch (const std::exception& e) {
        throw DeviceError(_("Modbus 클라이언트를 만들지 못했습니다: {error}", {{"error", _(error_text(e))}}),
                          std::current_exception(), dynamic_cast<const UserError*>(&e) ? static_cast<const UserError&>(e).os_error() : 0);
    }
    try {
        client->connect();
    } catch (const std::exception& e) {
        // The system's error number stays with the error, for the network hint.
        throw DeviceError(_("Modbus 연결 실패: {error}", {{"error", _(error_text(e))}}),
                          std::current_exception(), dynamic_cast<const UserError*>(&e) ? static_cast<const UserError&>(e).os_error() : 0);
    }
    // The member is set after connect has succeeded, so a failed attempt leaves _client null and
    // the next read or write reports a missing connection.
    _client = std::move(client);
}

void ModbusDriver::_close()
{
    // Moving the client out first leaves _client null, so a second call does nothing.
    std::unique_ptr<ModbusClient> client = std::move(_client);
    if (client) client->close();
}

modbus::Response ModbusDriver::execute(const modbus::Request& request)
{
    modbus::Response r;
    try {
        r = _client->execute(request);
    } catch (const ModbusProtocolError& e) {
        // This handler has to precede the general one, which would otherwise report a malformed
        // answer as a communication error.
        throw DeviceError(_("Modbus 응답 오류: {response}", {{"response", _(e.message())}}),
                          std::current_exception());
    } catch (const std::exception& e) {
        throw DeviceError(_("Modbus 통신 오류: {error}", {{"error", _(error_text(e))}}),
                          std::current_exception(), dynamic_cast<const UserError*>(&e) ? static_cast<const UserError&>(e).os_error() : 0);
    }
    // An exception answer is a well-formed frame in which the device declines the request. Busy
    // gets its own type so that callers can tell it from other refusals.
    if (r.exception) {
        const QString text = format_named(QStringLiteral("Modbus 응답 오류: {response}"), {{"response", r.text()}});
        if (*r.exception == modbus::EXCEPTION_DEVICE_BUSY) throw DeviceBusyError(text);
        throw DeviceError(text);
    }
    return r;
}

Readings ModbusDriver::read_raw()
{
    if (!_client) raise(QStringLiteral("Modbus가 연결되지 않았습니다"));
    Readings out;
    for (const ModbusBlock& block : _plan) {
        try {
            // Values gather here per block and are copied to out after the whole block has
            // decoded, so a block that fails halfway adds nothing.
            Readings values;
            const modbus::Response r = execute(modbus::read_request(block.unit, std::uint8_t(block.function), block.start, block.count));
            if (block.function <= 2) {
                // More bits than asked for are normal, as they come in whole bytes: a count of 10
                // brings 16. Too few would make the index below run past the end.
                if (qsizetype(r.bits.size()) < block.count)
                    raise(QStringLiteral("Modbus 비트 응답이 짧습니다 ({got}/{count})"), {{"got", r.bits.size()}, {"count", block.count}});
                for (const ModbusMember& m : block.members) values[m.signal] = r.bits[std::size_t(m.reg - block.start)] ? 1.0 : 0.0;
            } else {
                if (qsizetype(r.registers.size()) < block.count)
                    raise(QStringLiteral("Modbus 응답이 짧습니다 ({got}/{count})"), {{"got", r.registers.size()}, {"count", block.count}});
                for (const ModbusMember& m : block.members) {
                    // Register numbers become offsets into the answer: a member at 105 in a block
                    // starting at 100 begins at index 5. The size check above keeps the span in
                    // bounds as long as the member lies within its block.
                    const std::span<const std::uint16_t> words(r.registers.data() + (m.reg - block.start),
                                                               std::size_t(register_count(m.format)));
                    try {
                        values[m.signal] = decode_registers(words, m.format, m.word_order);
                    } catch (const CodecError& e) {
                        raise(QStringLiteral("{signal}: {text}"), {{"signal", to_string(m.signal)}, {"text", e.message()}});
                    }
                }
            }
            for (const auto& [sig, v] : values) out[sig] = v;
        } catch (const DeviceError&) {
            // A failed main block ends the poll, and the readings gathered from earlier blocks are
            // lost with it.
            if (!block.aux_only) throw;
            // A missing or broken extra probe: this poll goes on without it.
        }
    }
    return out;
}

void ModbusDriver::_write_raw(const ControlSpec& spec, double raw)
{
    if (!_client) raise(QStringLiteral("Modbus가 연결되지 않았습니다"));
    const Json& c = spec.command;
    const auto bad_command = [&] {
        raise(QStringLiteral("{control} 제어 명령이 잘못됐습니다: {command}"),
              {{"control", to_string(spec.control)}, {"command", shown(c)}});
    };
    const Json* op_json = member(c, "op");
    if (op_json && !op_json->is_string()) bad_command();
    const std::string op = op_json ? op_json->get<std::string>() : "write_register";
    const auto unit = int_member(c, "unit_id", 1);
    const auto reg = int_member(c, "register", 0);
    if (!member(c, "register") || !unit || !reg || *unit < 0 || *unit > 255 || *reg < 0 || *reg > 0xFFFF) bad_command();
    const std::string format = text_member(c, "format", "uint16");
    const std::string order = text_member(c, "word_order", "big");
    std::vector<std::uint16_t> words;
    try {
        words = encode_registers(raw, format, order);
    } catch (const CodecError& e) {
        throw DeviceError(e.message());
    }
    modbus::Request request;
    try {
        // A coil is on for a raw value above 0. A value of several words cannot go out as a
        // single-register write, so write_register switches to the multiple form for it;
        // write_registers uses that form even for one word.
        if (op == "write_coil") request = modbus::write_coil_request(int(*unit), int(*reg), raw > 0);
        else if (op == "write_register" && words.size() == 1) request = modbus::write_register_request(int(*unit), int(*reg), words[0]);
        else if (op == "write_register" || op == "write_registers")
            request = modbus::write_registers_request(int(*unit), int(*reg), words);
        else raise(QStringLiteral("알 수 없는 Modbus 제어 op: {op}"), {{"op", op}});
    } catch (const std::invalid_argument&) {
        bad_command();   // a two-register value at the last register
    }
    // Each attempt goes on the wire only under the grant it was checked under: a revoke stops the retries.
    const ScopedSendGate gate(*_client, write_gate());
    // With the platform master the result needs no further look: parse_response has compared the
    // echoed address and value with the request, and an exception answer throws.
    execute(request);
}

} // namespace kt
