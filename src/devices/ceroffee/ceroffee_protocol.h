#pragma once
// The CEROFFEE roaster's wire format: framing of the received byte stream, the whitelist every
// outgoing frame passes, the status frame's fields and the program record's checks.
//
// Threads: a FrameStream belongs to one connection and is used only on its polling thread.

#include <QByteArray>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kt::ceroffee {

inline constexpr char STX = 0x02;
inline constexpr char ETX = 0x03;
inline constexpr int STATUS_FRAME_LEN = 61;
inline constexpr int INFO_FRAME_LEN = 29;
inline constexpr int RECORD_LEN = 289;
inline constexpr int W_FRAME_LEN = RECORD_LEN + 3;
inline constexpr int R_FRAME_MIN = RECORD_LEN + 5;   // STX R record, a tail of two or more, ETX
inline constexpr int VARIABLE_MAX = 64;
inline constexpr int R_MAX = 4096;

// The read requests B00, A, u and O, keyed by their letter.
QByteArray read_frame(char letter);

// The text of every lost connection; also the state caption when no status is known.
inline const char* const DISCONNECT_MESSAGE =
    "세로피 연결 끊김 — 기기는 프로그램을 계속할 수 있습니다. 로스터기 화면을 확인하세요.";

// The Korean source caption of a device mode, given the raw "mode" field (none when absent); the
// segment captions RP01..HD20 are not translated, the others are for `_`.
QString mode_caption(const std::optional<std::string>& mode);

// Splits a byte stream into frames whatever the TCP segment boundaries; rejected bytes go to the callback.
class FrameStream {
public:
    using Reject = std::function<void(const QByteArray& bytes, const QString& reason)>;
    explicit FrameStream(Reject reject = {}) : _reject(std::move(reject)) {}
    // Appends `chunk` and returns the complete frames found, in order.
    std::vector<QByteArray> feed(const QByteArray& chunk);
    const QByteArray& buffered() const { return _buf; }
    void clear_buffer() { _buf.clear(); }

private:
    void reject(qsizetype n, const QString& reason);
    QByteArray _buf;
    Reject _reject;
};

// Record bytes 7-9, 13-16, 17-19 and 20-21 as validated for `slot` ("B" or "C"); none when invalid.
struct RecordValues {
    int ph01 = 0;
    int trigger = 0;
    int hold = 0;
};
[[nodiscard]] std::optional<RecordValues> validate_record(const QByteArray& record, char slot);

// Whether `frame` may be sent; `armed_w` is the one W frame armed for the current transaction (or empty).
[[nodiscard]] bool permitted_frame(const QByteArray& frame, const QByteArray& armed_w);

// The 22 named fields of an O frame, cut as ASCII by byte range, in frame order.
struct FieldRange {
    const char* name;
    int start;
    int length;
};
const std::vector<FieldRange>& status_fields();
// The fields of a 61-byte O frame; none (with `reason`) when a field holds a byte outside 32-126 or
// the mode is not 00-52.
[[nodiscard]] std::optional<std::map<std::string, std::string>> cut_status(const QByteArray& frame, QString* reason = nullptr);

// Trimmed text with an optional sign and one or more ASCII digits; anything else gives none.
[[nodiscard]] std::optional<long long> parse_integer(const std::string& text);

// A ranged status field whose value lay outside 0..maximum and was left out.
struct OutOfRange {
    std::string field;
    long long value = 0;
    long long maximum = 0;
};
// The measurement values of a cut status (Readings keyed by signal word: BT, DRUM_TEMP, HEAT, HEAT_OUT,
// POWER_W, CURRENT_A), temperatures converted to °C when the handshake unit is F. A field without a
// value leaves its signal out; `voltage` is given apart, for the journal only.
struct StatusValues {
    std::map<std::string, double> values;
    std::optional<long long> voltage;
    std::vector<OutOfRange> out_of_range;
};
StatusValues status_values(const std::map<std::string, std::string>& fields, bool fahrenheit);

// "CS" -> 'B', "01" -> 'C'; none for any other program.
[[nodiscard]] std::optional<char> program_slot(const std::string& program);

// Name of a device error code ("1" OVER TEMP ...), empty for an unnamed code.
QString error_name(const std::string& code);

// Lower-case hex pairs separated by blanks; at most `limit` bytes, then " ..." (limit <= 0: all).
QString spaced_hex(const QByteArray& bytes, int limit = 0);

} // namespace kt::ceroffee
