// Feeds arbitrary bytes as a device's answer through each Modbus framer and the response parser,
// in pieces whose sizes the input chooses. Refusal is allowed only as ModbusProtocolError (or
// CodecError from decoding); any other exception, a crash or a sanitizer report is a finding.
#include "devices/codecs.h"
#include "devices/modbus/modbus_framer.h"
#include "devices/modbus/modbus_pdu.h"

#include <cstdint>
#include <cstdlib>

using namespace kt;
using namespace kt::modbus;

namespace {

Request request_for(std::uint8_t shape, std::uint8_t count)
{
    const int unit = shape & 0x03;   // 0 (broadcast) to 3
    switch ((shape >> 2) % 6) {
    case 0: return read_request(unit, READ_COILS, 0, 1 + count % 64);
    case 1: return read_request(unit, READ_DISCRETE_INPUTS, 10, 1 + count % 64);
    case 2: return read_request(unit, READ_HOLDING_REGISTERS, 0, 1 + count % MAX_READ_REGISTERS);
    case 3: return read_request(unit, READ_INPUT_REGISTERS, 100, 1 + count % MAX_READ_REGISTERS);
    case 4: return write_register_request(unit, count, 0x1234);
    default: {
        const std::uint16_t words[] = {0x4148, 0x0000};
        return write_registers_request(unit, count, words);
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4) return 0;
    const auto framing = static_cast<Framing>(data[0] % 4);
    const Request request = request_for(data[1], data[2]);
    const std::size_t piece = 1 + data[3] % 32;
    data += 4;
    size -= 4;
    auto framer = make_framer(framing);
    std::size_t taken = 0;
    for (std::size_t at = 0; at < size; at += piece) {
        framer->feed(QByteArrayView(reinterpret_cast<const char*>(data + at), qsizetype(std::min(piece, size - at))));
        while (auto adu = framer->take(request)) {
            taken += std::size_t(adu->pdu.size());
            if (taken > size) std::abort();   // a frame can never hold more than was fed
            try {
                const Response r = parse_response(request, adu->pdu);
                if (r.registers.size() > 127 || r.bits.size() > 2040) std::abort();
                for (std::size_t i = 0; i + 1 < r.registers.size(); i += 2) {
                    const std::uint16_t pair[] = {r.registers[i], r.registers[i + 1]};
                    for (const ModbusFormat& f : MODBUS_FORMATS) {
                        try {
                            (void)decode_registers(std::span<const std::uint16_t>(pair), f.name, "little");
                        } catch (const CodecError&) {
                        }
                    }
                }
                (void)r.text();
            } catch (const ModbusProtocolError&) {
            }
        }
    }
    return 0;
}
