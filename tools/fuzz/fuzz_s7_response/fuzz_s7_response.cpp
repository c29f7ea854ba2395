// Feeds arbitrary bytes, cut into arbitrary pieces, to the TPKT reader and every S7 answer parser.
// Protocol errors are the expected outcome of garbage; anything else (a crash, a sanitizer report,
// another exception type) is a finding.

#include "devices/s7/s7_protocol.h"

#include <cstddef>
#include <cstdint>

using namespace kt::s7;

namespace {

void parse_frame(const QByteArray& frame, std::uint16_t ref, int expected)
{
    try {
        check_connection_confirm(frame);
    } catch (const S7ProtocolError&) {
    }
    try {
        const CotpData data = parse_data_frame(frame);
        try {
            parse_setup_response(data.payload, ref);
        } catch (const S7ProtocolError&) {
        }
        try {
            const QByteArray got = parse_read_response(data.payload, ref, expected);
            if (got.size() != expected) __builtin_trap();
        } catch (const S7ProtocolError&) {
        }
        try {
            parse_write_response(data.payload, ref);
        } catch (const S7ProtocolError&) {
        }
    } catch (const S7ProtocolError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4) return 0;
    const std::uint16_t ref = std::uint16_t((data[0] << 8) | data[1]);
    const int expected = data[2];
    const std::size_t chunk = std::size_t(data[3] % 16) + 1;
    const QByteArray bytes(reinterpret_cast<const char*>(data + 4), qsizetype(size - 4));

    // The answer parsers on the bytes as one PDU, without framing.
    parse_frame(tpkt(QByteArray::fromHex("02f080") + bytes), ref, expected);

    // The same bytes as a stream, fed in pieces.
    TpktReader reader;
    try {
        for (qsizetype at = 0; at < bytes.size(); at += qsizetype(chunk)) {
            reader.feed(bytes.mid(at, qsizetype(chunk)));
            while (auto frame = reader.next()) parse_frame(*frame, ref, expected);
        }
    } catch (const S7ProtocolError&) {
    }
    return 0;
}
