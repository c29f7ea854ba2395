/*
 * Lays the profile's own connection parameters over a set of driver defaults, adds the sampling
 * interval and the names of the overridden fields, and returns what safe_field_settings makes of
 * the result.
 */
#include "roasters/field_settings.h"

#include "logfile/device_metadata.h"

namespace kt {

// The whitelist itself is the log model's (device_metadata): one set of rules for logs and cloud records.
Json field_settings_snapshot(const RoasterProfile& profile) {
    Json conn = connection_dict(profile.connection());
    Json defaults = Json::object();
    const std::string& driver = profile.connection().driver;
    const Json& own = profile.connection().params;
    if (driver == "serial") {
        defaults = Json{{"baudrate", 115200}, {"bytesize", 8}, {"parity", "N"}, {"stopbits", 1}, {"timeout", 1.0}};
    } else if (driver == "modbus") {
        defaults = Json{{"mode", "tcp"}, {"timeout", 1.0}};
        auto mode = own.find("mode");
        // Only the two serial modes bring line settings; with mode "tcp" or no mode at all the
        // defaults stay at mode and timeout.
        if (mode != own.end() && (*mode == "rtu" || *mode == "ascii"))
        {
            const Json serial = {{"baudrate", 9600}, {"bytesize", 8}, {"parity", "N"}, {"stopbits", 1}};
            for (auto it = serial.begin(); it != serial.end(); ++it) defaults[it.key()] = it.value();
        }
    } else if (driver == "s7") {
        defaults = Json{{"rack", 0}, {"slot", 0}};
    } else if (driver == "websocket") {
        defaults = Json{{"machine_id", 0}, {"request_timeout", 0.5}, {"connect_timeout", 4.0}};
    } else if (driver == "phidgets") {
        defaults = Json{{"timeout_ms", 5000}};
    }
    // Own values go in last so that they win: a serial profile holding only baudrate 9600 gives
    // 9600 with bytesize 8, parity N and stopbits 1.
    for (auto it = own.begin(); it != own.end(); ++it) defaults[it.key()] = it.value();
    conn["params"] = std::move(defaults);
    conn["sampling_interval"] = profile.data().sampling_interval;
    Json keys = Json::array();
    const Json& overrides = profile.data().field_overrides;
    // Only the names of the overrides are recorded, not their values.
    for (auto it = overrides.begin(); it != overrides.end(); ++it) keys.push_back(it.key());
    conn["override_keys"] = std::move(keys);
    return safe_field_settings(conn);
}

} // namespace kt
