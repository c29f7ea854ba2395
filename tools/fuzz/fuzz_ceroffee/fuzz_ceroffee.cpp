// Feeds arbitrary bytes as a roaster's answer through the CEROFFEE frame stream in pieces whose sizes
// the input chooses, then cuts every frame the way the driver would. A crash, a sanitizer report, a
// frame outside the accepted shapes, bytes that vanish, or frames that depend on how the bytes were
// split (the same input fed whole gives other frames) is a finding.
#include "devices/ceroffee/ceroffee_protocol.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace kt::ceroffee;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const std::size_t step = 1 + data[0] % 64;
    const QByteArray input(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    qsizetype rejected = 0;
    FrameStream fs([&](const QByteArray& b, const QString&) { rejected += b.size(); });
    std::vector<QByteArray> pieces;
    qsizetype framed = 0;
    for (qsizetype at = 0; at < input.size(); at += static_cast<qsizetype>(step)) {
        for (const QByteArray& f : fs.feed(input.mid(at, static_cast<qsizetype>(step)))) {
            pieces.push_back(f);
            framed += f.size();
            if (f.size() < 3 || f[0] != STX || f[f.size() - 1] != ETX) std::abort();
            const char letter = f[1];
            if (letter == 'O') {
                if (f.size() != STATUS_FRAME_LEN) std::abort();
                if (const auto fields = cut_status(f)) {
                    for (bool fahrenheit : {false, true}) {
                        const StatusValues v = status_values(*fields, fahrenheit);
                        for (const auto& [name, value] : v.values)
                            if (value != value) std::abort();   // a NaN reading never leaves the cut
                    }
                }
            } else if (letter == 'u') {
                if (f.size() != INFO_FRAME_LEN) std::abort();
            } else if (letter == 'R') {
                if (f.size() > R_MAX) std::abort();
                if (f.size() >= R_FRAME_MIN) (void)validate_record(f.mid(2, RECORD_LEN), 'B');
            } else if (letter != 'A' && letter != 'B' && letter != 'W') {
                std::abort();
            }
            (void)permitted_frame(f, f);
            (void)spaced_hex(f, 64);
        }
    }
    // Every byte is framed, rejected or still buffered.
    if (framed + rejected + fs.buffered().size() != input.size()) std::abort();
    // The same bytes in one piece give the same frames and leave the same bytes waiting.
    FrameStream whole;
    const std::vector<QByteArray> at_once = whole.feed(input);
    if (at_once != pieces || whole.buffered() != fs.buffered()) std::abort();
    for (const auto& fld : status_fields()) (void)parse_integer(input.mid(0, fld.length).toStdString());
    return 0;
}
