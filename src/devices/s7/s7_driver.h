#pragma once
// Channels and control values of a Siemens S7 PLC. Reads are planned once, at construction, into
// few block reads of nearby bytes (of nearby 2-byte elements for counters and timers). Used only on
// its link's polling thread; no locking.

#include "devices/driver.h"
#include "devices/s7/s7_client.h"

#include <string>
#include <vector>

namespace kt {

class S7Driver : public Driver {
public:
    static constexpr const char* DRIVER_NAME = "s7";

    // Validates every channel address and control command (DeviceError with the reason).
    explicit S7Driver(ConnectionConfig config, S7ClientFactory factory = make_s7_client);
    ~S7Driver() override;

    // One parsed address. `start` counts bytes, or 2-byte elements in the counter and timer areas.
    struct Address {
        std::string area;   // "DB", "PE", "PA", "MK", "CT", "TM"
        int db = 0;
        int start = 0;
        std::string type;   // a type of S7_TYPES
        int bit = 0;
    };
    struct Member {
        Signal signal;
        int start;
        std::string type;
        int bit;
    };
    struct BlockRead {
        std::string area;
        int db;
        int start;
        int size;   // in the area's units (bytes, or elements for counters and timers)
        std::vector<Member> members;
    };

    // `who` names the channel or control in messages; `fallback_type` applies when "type" is absent.
    static Address parse_address(const Json& address, const QString& who, const std::string& fallback_type = "int");
    const std::vector<BlockRead>& plan() const { return _plan; }

protected:
    void _connect() override;
    void _close() override;
    Readings read_raw() override;
    void _write_raw(const ControlSpec& spec, double raw) override;

private:
    S7ClientFactory _factory;
    std::vector<BlockRead> _plan;
    std::unique_ptr<S7ClientApi> _client;
};

} // namespace kt
