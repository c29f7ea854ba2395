/*
 * Cuts the roaster's TCP byte stream into frames, decides which outgoing frames may be sent, and
 * turns status frames into readings. Received chunks go through FrameStream::feed, which keeps an
 * unfinished tail for its next call. A status frame then passes cut_status, which yields text
 * fields, and status_values, which yields numbers. Apart from the stream's buffer, the functions
 * keep no changing state, and input they refuse shows up as an empty result, a false or a reject
 * callback.
 */
#include "devices/ceroffee/ceroffee_protocol.h"

#include <algorithm>

namespace kt::ceroffee {

QByteArray read_frame(char letter)
{
    // The literals are split after \x02 because a hex escape takes every hex digit that follows:
    // written in one piece, "\x02B00" would read B00 as part of the escape. An unlisted letter
    // gives an empty array.
    switch (letter) {
    case 'B': return QByteArray("\x02" "B00" "\x03");
    case 'A': return QByteArray("\x02" "A" "\x03");
    case 'u': return QByteArray("\x02" "u" "\x03");
    case 'O': return QByteArray("\x02" "O" "\x03");
    default: return {};
    }
}

// Removes the bytes before calling back, so the buffer has already moved on when the callback
// runs.
void FrameStream::reject(qsizetype n, const QString& reason)
{
    const QByteArray bytes = _buf.left(n);
    _buf.remove(0, n);
    if (_reject && !bytes.isEmpty()) _reject(bytes, reason);
}

// Each pass either removes at least one byte or leaves the loop to wait for more, so it ends for
// whatever bytes arrive. Frames come out in arrival order, and one chunk may yield none or
// several.
std::vector<QByteArray> FrameStream::feed(const QByteArray& chunk)
{
    _buf.append(chunk);
    std::vector<QByteArray> out;
    while (!_buf.isEmpty()) {
        if (_buf[0] != STX) {
            const qsizetype next = _buf.indexOf(STX);
            reject(next < 0 ? _buf.size() : next, QStringLiteral("bytes before STX"));
            continue;
        }
        if (_buf.size() < 2) break;
        const char letter = _buf[1];
        if (letter == 'O' || letter == 'u') {
            const qsizetype len = letter == 'O' ? STATUS_FRAME_LEN : INFO_FRAME_LEN;
            // A short fixed frame always waits: its own bytes (the u frame's serial) may hold STX, and
            // deciding before the full length would make the result depend on how TCP split the bytes.
            // A frame cut short is found at full length by its missing ETX and resynchronised below.
            if (_buf.size() < len) break;
            // Without ETX in the last place, the search for a new start begins after the letter.
            // If an STX lies inside the supposed frame, only the bytes before it are dropped, so a
            // good frame following a cut one survives.
            if (_buf[len - 1] != ETX) {
                const qsizetype next = _buf.indexOf(STX, 2);
                reject(next < 0 || next > len ? len : next, QStringLiteral("wrong fixed frame length/ETX"));
                continue;
            }
            out.push_back(_buf.left(len));
            _buf.remove(0, len);
            continue;
        }
        const qsizetype max = letter == 'R' ? R_MAX : VARIABLE_MAX;
        const qsizetype etx = _buf.indexOf(ETX, 2);
        const qsizetype stx = _buf.indexOf(STX, 2);
        // An STX before the ETX means the first frame was cut off. For 02 'B' '0' 02 'B' '0' '0'
        // 03, the first three bytes are rejected and the remaining five are read as a frame of
        // their own.
        if (stx >= 0 && (etx < 0 || stx < etx)) {
            reject(stx, QStringLiteral("nested STX"));
            continue;
        }
        if (etx < 0) {
            // Bounds the buffer when no ETX arrives; up to the maximum, the bytes wait for the
            // next chunk.
            if (_buf.size() > max) {
                reject(_buf.size(), QStringLiteral("oversized variable frame"));
                continue;
            }
            break;
        }
        const qsizetype len = etx + 1;
        // Three bytes is the bare minimum of STX, letter and ETX; an A reply must have nine.
        const qsizetype min = letter == 'A' ? 9 : 3;
        const bool known = letter == 'B' || letter == 'A' || letter == 'R' || letter == 'W';
        if (known && len >= min && len <= max) {
            out.push_back(_buf.left(len));
            _buf.remove(0, len);
        } else {
            reject(len, QStringLiteral("unknown reply or variable length"));
        }
    }
    return out;
}

namespace {

// Strict fixed-width number: a blank, a sign or a field running past the end gives no value, so
// callers need no length check of their own.
std::optional<int> digits(const QByteArray& b, int start, int len)
{
    if (start + len > b.size()) return std::nullopt;
    int v = 0;
    for (int i = start; i < start + len; ++i) {
        const char c = b[i];
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

} // namespace

// Offsets count from 0 within the bare record, without STX and command letter; the last byte must
// name the expected slot. A first value of 180 with a trigger of 150 passes, but a trigger of 180
// fails, as it must lie strictly below.
std::optional<RecordValues> validate_record(const QByteArray& record, char slot)
{
    if (record.size() != RECORD_LEN || record[RECORD_LEN - 1] != slot) return std::nullopt;
    const auto ph01 = digits(record, 7, 3), hold = digits(record, 13, 4), trigger = digits(record, 17, 3),
               extra = digits(record, 20, 2);
    if (!ph01 || !hold || !trigger || !extra) return std::nullopt;
    if (*ph01 < 90 || *ph01 > 200 || *trigger < 80 || *trigger >= *ph01 || *hold > 3600 || *extra > 20)
        return std::nullopt;
    // The record stores hold before trigger, but the result takes trigger first. The fourth field
    // is range-checked and not returned.
    return RecordValues{*ph01, *trigger, *hold};
}

// Whitelist of complete outgoing frames: what matches no rule below is refused.
bool permitted_frame(const QByteArray& f, const QByteArray& armed_w)
{
    static const QByteArray fixed[] = {QByteArray("\x02RB\x03"), QByteArray("\x02RC\x03"), QByteArray("\x02gB\x03"),
                                       read_frame('B'), read_frame('A'), read_frame('u'), read_frame('O'),
                                       QByteArray("\x02Z00\x03")};
    if (std::find(std::begin(fixed), std::end(fixed), f) != std::end(fixed)) return true;
    if (f.size() == W_FRAME_LEN && f[0] == STX && f[1] == 'W' && f[W_FRAME_LEN - 1] == ETX) {
        // A record write passes only as an exact copy of the armed frame, and its record must
        // still validate for slot 'B'. With nothing armed, no W frame passes.
        return !armed_w.isEmpty() && f == armed_w && validate_record(f.mid(2, RECORD_LEN), 'B').has_value();
    }
    // The exact size is checked before the bytes are indexed. Below, 02 "P075" 03 passes and 02
    // "P101" 03 does not, since the value may be at most 100.
    if (f.size() != 6 || f[0] != STX || f[5] != ETX) return false;
    if (f[1] == 'G') return (f[2] == 'B' || f[2] == 'C') && f[3] == '0' && f[4] == '0';
    if (f[1] == 'P') {
        const auto v = digits(f, 2, 3);
        return v && *v <= 100;
    }
    return false;
}

// Start and length count from the STX at 0. The fields follow each other without gaps from byte 2
// to 57, so a changed length shifts every later start.
const std::vector<FieldRange>& status_fields()
{
    static const std::vector<FieldRange> fields = {
        {"programName", 2, 7}, {"mode", 9, 2},          {"count", 11, 5},       {"tempSensor1", 16, 3},
        {"tempSensor2", 19, 3}, {"voltage", 22, 3},      {"currency", 25, 3},    {"power", 28, 4},
        {"heatPower", 32, 3},   {"totalRunTime", 35, 6}, {"modeRunTime", 41, 6}, {"storage", 47, 1},
        {"heater", 48, 1},      {"motor", 49, 1},        {"fan", 50, 1},         {"discharger", 51, 1},
        {"buzzerStatus", 52, 1}, {"profileUpdate", 53, 1}, {"error", 54, 1},     {"position", 55, 1},
        {"tempUnit", 56, 1},    {"adTimeState", 57, 1}};
    return fields;
}

std::optional<std::map<std::string, std::string>> cut_status(const QByteArray& frame, QString* reason)
{
    auto fail = [&](const char* why) {
        if (reason) *reason = QString::fromLatin1(why);
        return std::nullopt;
    };
    // The length must be proven first, since the cuts and indexes below rely on it.
    if (frame.size() != STATUS_FRAME_LEN || frame[0] != STX || frame[1] != 'O' || frame[STATUS_FRAME_LEN - 1] != ETX)
        return fail("wrong O frame");
    std::map<std::string, std::string> out;
    for (const FieldRange& r : status_fields()) {
        const QByteArray b = frame.mid(r.start, r.length);
        for (char c : b)
            if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126)
                return fail("non-printable O field");
        out[r.name] = b.toStdString();
    }
    // Only the mode must be numeric here; other fields stay text, so a blank sensor does not cost
    // the whole frame.
    const auto mode = digits(frame, 9, 2);
    if (!mode || *mode > 52) return fail("unknown mode");
    return out;
}

std::optional<long long> parse_integer(const std::string& text)
{
    const auto b = text.find_first_not_of(' ');
    if (b == std::string::npos) return std::nullopt;
    const auto e = text.find_last_not_of(' ');
    std::string t = text.substr(b, e - b + 1);
    bool neg = false;
    std::size_t i = 0;
    if (t[0] == '+' || t[0] == '-') {
        neg = t[0] == '-';
        i = 1;
    }
    // At most 15 digits, so the sum below cannot overflow a long long. A lone sign is refused too;
    // " -12" gives -12, while "1 2" gives nothing.
    if (i >= t.size() || t.size() - i > 15) return std::nullopt;
    long long v = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
        v = v * 10 + (t[i] - '0');
    }
    return neg ? -v : v;
}

StatusValues status_values(const std::map<std::string, std::string>& fields, bool fahrenheit)
{
    StatusValues out;
    auto text = [&](const char* name) {
        const auto it = fields.find(name);
        return it == fields.end() ? std::string() : it->second;
    };
    // A blank or malformed field is simply absent, while a number outside 0 to maximum is also
    // noted in out_of_range.
    auto ranged = [&](const char* name, long long maximum) -> std::optional<long long> {
        const auto v = parse_integer(text(name));
        if (!v) return std::nullopt;
        if (*v < 0 || *v > maximum) {
            out.out_of_range.push_back({name, *v, maximum});
            return std::nullopt;
        }
        return v;
    };
    // No range check, so negative readings pass. In Fahrenheit mode 392 becomes (392 - 32) * 5 / 9
    // = 200.
    auto temperature = [&](const char* name, const char* signal) {
        if (const auto v = parse_integer(text(name)))
            out.values[signal] = fahrenheit ? (double(*v) - 32.0) * 5.0 / 9.0 : double(*v);
    };
    temperature("tempSensor1", "BT");
    temperature("tempSensor2", "DRUM_TEMP");
    const auto heat = ranged("heatPower", 100);
    if (heat) out.values["HEAT"] = double(*heat);
    // A heater flag of 0 gives an output of 0 even if the heat setting is unreadable; a flag of 1
    // needs that setting, or HEAT_OUT is left out.
    if (const auto heater = ranged("heater", 1)) {
        if (*heater == 0) out.values["HEAT_OUT"] = 0.0;
        else if (heat) out.values["HEAT_OUT"] = double(*heat);
    }
    if (const auto p = ranged("power", 5000)) out.values["POWER_W"] = double(*p);
    // The field counts tenths: 65 becomes 6.5.
    if (const auto a = ranged("currency", 500)) out.values["CURRENT_A"] = double(*a) / 10.0;
    out.voltage = ranged("voltage", 300);
    return out;
}

// Maps to the same slot letters that validate_record compares with a record's last byte.
std::optional<char> program_slot(const std::string& program)
{
    if (program == "CS") return 'B';
    if (program == "01") return 'C';
    return std::nullopt;
}

QString error_name(const std::string& code)
{
    static const std::map<std::string, const char*> names = {
        {"1", "OVER TEMP"}, {"2", "OVER VL"}, {"3", "PWM ER"}, {"4", "MTR ER"}, {"5", "TIME ER"},
        {"6", "COMM ER"},   {"7", "VOLT ER"}, {"8", "HEAT ER"}, {"9", "SEN1 ER"}};
    // An unlisted code gives an empty string, so callers must handle that case.
    const auto it = names.find(code);
    return it == names.end() ? QString() : QString::fromLatin1(it->second);
}

QString mode_caption(const std::optional<std::string>& mode)
{
    const auto m = mode && mode->size() == 2 ? digits(QByteArray::fromStdString(*mode), 0, 2) : std::nullopt;
    if (m) {
        if (*m >= 3 && *m <= 42) {
            // Modes 3 to 42 come in pairs, odd RP and even HD: 3 and 4 give RP01 and HD01, 41 and
            // 42 give RP20 and HD20.
            const int segment = (*m - 1) / 2;
            return QString::fromLatin1(*m % 2 ? "RP" : "HD") + QChar('0' + segment / 10) + QChar('0' + segment % 10);
        }
        switch (*m) {
        case 0: return QStringLiteral("트레이 청소 대기");
        case 1: return QStringLiteral("예열 (기기 프로그램)");
        case 2: return QStringLiteral("투입 대기 · ADD BEAN");
        case 47: return QStringLiteral("배출 확인");
        case 48: return QStringLiteral("냉각");
        case 49: return QStringLiteral("저장");
        case 50: return QStringLiteral("종료");
        case 51: return QStringLiteral("대기");
        case 52: return QStringLiteral("예열 유지");
        default: break;
        }
    }
    // Reached for a missing or non-numeric mode and for numbers without a case, such as 43 to 46.
    // The text is returned with {mode} still literal.
    return QStringLiteral("기기 모드 {mode}");
}

QString spaced_hex(const QByteArray& bytes, int limit)
{
    // A limit of 0 or less means no cut. With limit 2, the bytes 02 4f 30 give "02 4f ...".
    const bool cut = limit > 0 && bytes.size() > limit;
    QString out = QString::fromLatin1((cut ? bytes.left(limit) : bytes).toHex(' '));
    if (cut) out += QStringLiteral(" ...");
    return out;
}

} // namespace kt::ceroffee
