/*
 * Runs Phidget22 temperature sensors and voltage or digital outputs as one link. Connecting opens
 * a sensor for each channel with a known signal but only checks the controls; an output is opened
 * by the first write to its control and kept in _outputs for later ones. _opened owns the devices,
 * while _enabled, _sensors and _outputs hold plain pointers to them, so _close empties all four
 * together. A write that fails for any reason but a refused send closes the link, and reads then
 * throw until _connect has succeeded again.
 */
#include "devices/phidgets/phidgets_driver.h"

#include "core/strformat.h"

#include <cmath>
#include <limits>

namespace kt {

namespace {

// Gives 5000 when the member is missing. A null member counts as present and is rejected like 0,
// 2.5 or a text.
int timeout_of(const Json& params)
{
    const auto it = params.is_object() ? params.find("timeout_ms") : params.end();
    if (!params.is_object() || it == params.end()) return 5000;
    // Compared as 64 bits before the cast, so 3000000000 is rejected and does not wrap to a
    // negative int.
    if (!it->is_number_integer() || it->get<std::int64_t>() <= 0 || it->get<std::int64_t>() > std::numeric_limits<int>::max())
        throw DeviceError(QStringLiteral("Phidgets timeout_ms는 양의 정수여야 합니다"));
    return int(it->get<std::int64_t>());
}

// Never returns, which integer_of relies on: its n would otherwise stay 0 and pass as a valid
// number.
[[noreturn]] void bad_address(const char* tmpl, const Json& address)
{
    throw DeviceError(format_named(QString::fromUtf8(tmpl), {{"address", json_dumps(address)}}));
}

// An integer member; nullopt when unset. Throws for a value that is no integer or is negative.
std::optional<int> integer_of(const Json& v, const Json& address)
{
    // Kept apart from 0, which is a valid port or channel number.
    if (v.is_null()) return std::nullopt;
    std::int64_t n = 0;
    // Whole reals pass, so 3.0 gives 3, while 2.5, true and "3" are rejected. The 1e15 limit keeps
    // the cast to 64 bits defined.
    if (v.is_number_integer()) n = v.get<std::int64_t>();
    else if (v.is_number_float() && std::isfinite(v.get<double>()) && v.get<double>() == std::floor(v.get<double>())
             && std::fabs(v.get<double>()) < 1e15)
        n = std::int64_t(v.get<double>());
    else bad_address("Phidgets 채널 주소가 잘못됐습니다: {address}", address);
    if (n < 0) bad_address("Phidgets 채널 주소는 0 이상이어야 합니다: {address}", address);
    if (n > std::numeric_limits<int>::max()) bad_address("Phidgets 채널 주소가 잘못됐습니다: {address}", address);
    return int(n);
}

QString control_word(Control c) { return QString::fromUtf8(to_string(c).data(), qsizetype(to_string(c).size())); }

} // namespace

// The base is built before the members, so params() can already be called here. A bad timeout
// throws before any device is made.
PhidgetsDriver::PhidgetsDriver(ConnectionConfig config, PhidgetFactory factory)
    : Driver(DRIVER_NAME, std::move(config)), _factory(std::move(factory)), _timeoutMs(timeout_of(params()))
{
}

// The base destructor can no longer reach this class's _close, so the devices are released here.
PhidgetsDriver::~PhidgetsDriver() { _close(); }

// The channel comes from the address alone and defaults to 0. With the parameter hub_port 2, an
// address without hub_port gets 2, one with 0 gets 0, and one with null stays unset.
PhidgetsDriver::Address PhidgetsDriver::address(const Json& addr) const
{
    const Json a = addr.is_object() ? addr : Json::object();
    const Json& p = params();
    Address out;
    if (const auto it = a.find("channel"); it != a.end()) out.channel = integer_of(*it, a).value_or(0);
    for (const char* key : {"hub_port", "serial_number"}) {
        std::optional<int> v;
        if (const auto it = a.find(key); it != a.end()) v = integer_of(*it, a);   // null: unset, no fallback
        else if (p.is_object() && p.contains(key)) v = integer_of(p.at(key), a);
        (std::string_view(key) == "hub_port" ? out.hub_port : out.serial_number) = v;
    }
    // Numbers other than 0 mean true; a text, even "true", gives false. Missing or null leaves it
    // unset, so open_device does not call the setter.
    if (const auto it = a.find("hub_port_device"); it != a.end() && !it->is_null())
        out.hub_port_device = it->is_boolean() ? it->get<bool>() : (it->is_number() && it->get<double>() != 0);
    return out;
}

// The address must be set before the open call, which uses it to find the device. Unset members
// are not passed on. The returned pointer is valid until _close.
PhidgetDevice* PhidgetsDriver::open_device(PhidgetKind kind, const Address& at)
{
    _opened.push_back(_factory(kind));   // listed first, so close releases it even when opening fails
    PhidgetDevice* device = _opened.back().get();
    if (at.serial_number) device->set_device_serial_number(*at.serial_number);
    if (at.hub_port) device->set_hub_port(*at.hub_port);
    if (at.hub_port_device) device->set_is_hub_port_device(*at.hub_port_device);
    device->set_channel(at.channel);
    device->open_wait_for_attachment(_timeoutMs);
    return device;
}

void PhidgetsDriver::_connect()
{
    _close();
    try {
        // Addresses are all parsed before the first sensor opens, so a bad one is reported without
        // waiting for an attachment.
        std::vector<std::pair<Signal, Address>> channels;
        for (const ChannelSpec& ch : config().channels) {
            const auto sig = signal_from_string(ch.signal);
            if (sig) channels.emplace_back(*sig, address(ch.address));
        }
        for (const auto& [sig, at] : channels) _sensors.emplace_back(sig, open_device(PhidgetKind::TEMPERATURE_SENSOR, at));
        // Outputs are not opened here; a bad type or address still shows at connect time and not
        // at the first write.
        for (const ControlSpec& spec : config().controls) {
            const Json type = spec.command.is_object() && spec.command.contains("type") ? spec.command.at("type") : Json();
            if (!type.is_string() || (type.get<std::string>() != "voltage" && type.get<std::string>() != "digital"))
                throw DeviceError(control_word(spec.control) + QStringLiteral(" Phidgets 제어 type은 voltage 또는 digital이어야 합니다"));
            // Called only for its exceptions; the result is dropped.
            address(spec.command);
        }
    } catch (const DeviceError&) {
        // If the third sensor fails, the two already open are closed too. A DeviceError keeps its
        // text; other errors are wrapped below.
        _close();
        throw;
    } catch (const std::exception& e) {
        _close();
        throw DeviceError(format_named(QStringLiteral("Phidgets 연결 실패: {ex}"), {{"ex", error_text(e)}}),
                          std::current_exception());
    }
    _open = true;
}

// Works newest first and drops errors device by device, so one failing device does not keep the
// others from being closed. Calling it with nothing open does no harm.
void PhidgetsDriver::_close()
{
    _open = false;
    for (auto it = _enabled.rbegin(); it != _enabled.rend(); ++it) {
        try {
            (*it)->set_enabled(false);
        } catch (const std::exception&) {
        }
    }
    for (auto it = _opened.rbegin(); it != _opened.rend(); ++it) {
        try {
            (*it)->close();
        } catch (const std::exception&) {
        }
    }
    _enabled.clear();
    _sensors.clear();
    _outputs.clear();
    while (!_opened.empty()) _opened.pop_back();   // newest released first
}

Readings PhidgetsDriver::read_raw()
{
    // After a failed write closed the devices, a read must fail so the poller reconnects instead of
    // showing a connected link without measurements.
    if (!_open) throw DeviceError(QStringLiteral("Phidgets 장치가 연결되지 않았습니다"));
    Readings out;
    // One failing sensor fails the whole reading. When two channels share a signal, the later
    // one's value stays.
    for (const auto& [sig, device] : _sensors) {
        try {
            out[sig] = device->temperature();
        } catch (const std::exception& e) {
            throw DeviceError(format_named(QStringLiteral("Phidgets 온도 읽기 오류 ({signal}): {ex}"),
                                           {{"signal", to_string(sig)}, {"ex", error_text(e)}}),
                              std::current_exception());
        }
    }
    return out;
}

void PhidgetsDriver::_write_raw(const ControlSpec& spec, double raw)
{
    try {
        if (!_open) throw DeviceError(QStringLiteral("Phidgets 장치가 연결되지 않았습니다"));
        auto found = _outputs.find(spec.control);
        if (found == _outputs.end()) {
            const Json type = spec.command.is_object() && spec.command.contains("type") ? spec.command.at("type") : Json();
            PhidgetKind kind;
            if (type == "voltage") kind = PhidgetKind::VOLTAGE_OUTPUT;
            else if (type == "digital") kind = PhidgetKind::DIGITAL_OUTPUT;
            else throw DeviceError(QStringLiteral("Phidgets 출력 type이 잘못됐습니다"));
            PhidgetDevice* device = open_device(kind, address(spec.command));
            if (kind == PhidgetKind::VOLTAGE_OUTPUT) {
                // Listed only once enabling has worked, so _close switches off just the outputs
                // switched on here.
                device->set_enabled(true);
                _enabled.push_back(device);
            }
            found = _outputs.emplace(spec.control, Output{kind, device}).first;
        }
        // After the wait for attachment, the value goes out only under the grant it was decided under.
        write_gate()([&] {
            // Voltage outputs take raw as volts; digital ones are on for anything above 0, so 0.5
            // is on.
            if (found->second.kind == PhidgetKind::VOLTAGE_OUTPUT) found->second.device->set_voltage(raw);
            else found->second.device->set_state(raw > 0);
        });
    } catch (const SendRefused&) {
        throw;   // nothing was set: the devices stay open
    } catch (const std::exception& e) {
        const QString text = QStringLiteral("Phidgets ") + control_word(spec.control) + QStringLiteral(" 제어 쓰기 오류: ")
            + error_text(e);
        close();
        throw DeviceError(text, std::current_exception());
    }
}

} // namespace kt
