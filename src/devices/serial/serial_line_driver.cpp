/*
 * Polls an instrument for one line of text, cuts it at the separator and converts the fields that
 * the channels name; control values go out as filled-in templates. The constructor checks the text
 * settings and channel indexes, _connect opens the port, and read_raw and _write_raw throw without
 * an open one. _pending links the polls when no request is configured: a line may begin in one
 * poll and end in a later one. Errors from the port are rethrown as DeviceError with the original
 * exception attached.
 */
#include "devices/serial/serial_line_driver.h"

#include "core/pyformat.h"
#include "core/strformat.h"
#include "core/text_util.h"

#include <cmath>
#include <fmt/format.h>

namespace kt {

namespace {

[[noreturn]] void raise(const QString& tmpl, const FmtArgs& args = {})
{
    throw DeviceError(format_named(tmpl, args));
}

// A JSON null counts as a missing key. The pointer refers into `obj` and is valid only as long as
// that object is unchanged.
const Json* member(const Json& obj, const char* key)
{
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// Only a missing or null value takes the fallback; an empty string is kept. That matters for
// "request", where empty text means listening without asking.
QString text_param(const Json& params, const char* key, const QString& fallback)
{
    if (!params.is_object() || !params.contains(key) || params.at(key).is_null()) return fallback;
    const Json& v = params.at(key);
    if (!v.is_string())
        raise(QStringLiteral("시리얼 설정 {key} 값이 잘못됐습니다: {value}"), {{"key", key}, {"value", json_dumps(v)}});
    return qs(v.get<std::string>());
}

// The value as Python's str() shows it in the message.
std::string shown(const Json* v)
{
    if (!v) return "None";
    return v->is_string() ? v->get<std::string>() : json_dumps(*v);
}

// ASCII gets its own path because QStringConverter has no such encoding. Case, hyphens and
// underscores are ignored, so "US-ASCII" and "us_ascii" both match.
bool is_ascii_name(const std::string& name)
{
    const QString n = qs(name).toLower().remove(QLatin1Char('-')).remove(QLatin1Char('_'));
    return n == QLatin1String("ascii") || n == QLatin1String("usascii") || n == QLatin1String("646");
}

class PlatformLinePort final : public LinePort {
public:
    // Opening in the constructor makes a failed open throw out of the factory, so no adapter
    // exists around a closed port.
    explicit PlatformLinePort(const SerialSettings& s) { _port.open(s); }
    void write(const QByteArray& data, Deadline deadline, const SendGate& gate) override { _port.write(data, deadline, gate); }
    QByteArray read_available() override { return _port.read_available(); }
    QByteArray read_some(Deadline deadline) override { return _port.read_some(deadline); }
    void discard_input() override { _port.discard_input(); }

private:
    SerialPort _port;
};

} // namespace

SerialLineDriver::SerialLineDriver(ConnectionConfig config, LinePortFactory factory)
    : Driver(DRIVER_NAME, std::move(config)), _factory(std::move(factory))
{
    if (!_factory) _factory = [](const SerialSettings& s) -> std::unique_ptr<LinePort> { return std::make_unique<PlatformLinePort>(s); };
    _request = text_param(params(), "request", QStringLiteral("READ\n"));
    _separator = text_param(params(), "separator", QStringLiteral(","));
    _encoding = u8(text_param(params(), "encoding", QStringLiteral("ascii")));
    for (const ChannelSpec& ch : this->config().channels) {
        const Json* index = member(ch.address, "index");
        const auto signal = signal_from_string(ch.signal);
        // The upper limit is the largest int, the type the index is stored in. A float such as 2.0
        // is refused too.
        if (!signal || !index || !index->is_number_integer() || index->get<std::int64_t>() < 0
            || index->get<std::int64_t>() > 0x7FFFFFFF)
            raise(QStringLiteral("{signal} 채널의 index는 0 이상의 정수여야 합니다: {index}"),
                  {{"signal", ch.signal}, {"index", shown(index)}});
        _fields.emplace_back(*signal, int(index->get<std::int64_t>()));
    }
}

// During destruction a virtual call stays in this class, so this runs the _close below.
SerialLineDriver::~SerialLineDriver() { _close(); }

double SerialLineDriver::timeout() const
{
    const Json* t = member(params(), "timeout");
    if (!t) return 1.0;
    if (!t->is_number() || t->is_boolean() || !std::isfinite(t->get<double>()) || t->get<double>() <= 0)
        raise(QStringLiteral("시리얼 포트를 열지 못했습니다: {error}"), {{"error", "timeout must be a positive number"}});
    return t->get<double>();
}

void SerialLineDriver::_connect()
{
    // Releases the old port first, since the same device usually cannot be opened twice.
    _close();
    const Json* port = member(params(), "port");
    // A port that is not text passes this test and is refused by serial_settings below.
    if (!port || (port->is_string() && qs(port->get<std::string>()).trimmed().isEmpty()))
        raise(QStringLiteral("시리얼 포트를 지정하세요"));
    // Called for its check alone: a bad timeout fails the connect rather than the first poll.
    timeout();
    try {
        _port = _factory(serial_settings(params(), 115200));
    } catch (const std::exception& e) {
        throw DeviceError(format_named(QStringLiteral("시리얼 포트를 열지 못했습니다: {error}"), {{"error", error_text(e)}}),
                          std::current_exception());
    }
    _pending.clear();
}

void SerialLineDriver::_close()
{
    // Moving the port out leaves _port null before the port object is destroyed; on a closed
    // driver this does nothing.
    std::unique_ptr<LinePort> port = std::move(_port);
    _pending.clear();
}

// Throws std::invalid_argument, which both callers turn into a DeviceError inside their try
// blocks.
QByteArray SerialLineDriver::encode(const QString& text) const
{
    if (is_ascii_name(_encoding)) {
        for (QChar c : text)
            if (c.unicode() > 0x7F) throw std::invalid_argument("text is not ASCII");
        return text.toLatin1();
    }
    auto enc = QStringConverter::encodingForName(_encoding.c_str());
    if (!enc) throw std::invalid_argument("unknown encoding " + _encoding);
    QStringEncoder encoder(*enc);
    return encoder.encode(text);
}

Readings SerialLineDriver::read_raw()
{
    if (!_port) raise(QStringLiteral("시리얼 포트가 열리지 않았습니다"));
    // One deadline covers sending and receiving: with a timeout of 1 s, a request that takes 0.3 s
    // to send leaves 0.7 s for the answer.
    const Deadline deadline = deadline_after(timeout());
    QByteArray line;
    bool got_bytes = false;
    try {
        if (!_request.isEmpty()) {
            // A late or unsolicited line must not be taken for the answer.
            _port->discard_input();
            _pending.clear();
            _port->write(encode(_request), deadline, {});
        } else {
            const QByteArray fresh = _port->read_available();
            got_bytes = !fresh.isEmpty();
            _pending += fresh;
        }
        // The newest complete, non-blank line; a line still open at the deadline is never taken.
        for (;;) {
            // With "1,2\n3,4\n5," pending, the last line feed is at 7: the search runs backwards
            // over "1,2" and "3,4", takes "3,4", and "5," stays pending.
            const qsizetype last_lf = _pending.lastIndexOf('\n');
            if (last_lf >= 0) {
                const QList<QByteArray> lines = _pending.left(last_lf).split('\n');
                for (auto it = lines.rbegin(); it != lines.rend(); ++it)
                    if (!it->trimmed().isEmpty()) {
                        line = *it;
                        break;
                    }
                _pending.remove(0, last_lf + 1);
                // Null means that only blank lines were found; they are dropped and reading goes
                // on until the deadline.
                if (!line.isNull()) break;
            }
            const QByteArray more = _port->read_some(deadline);
            // The deadline has passed. An unfinished line stays in _pending, where a listening
            // driver completes it at the next poll and a requesting one clears it.
            if (more.isEmpty()) break;
            got_bytes = true;
            _pending += more;
        }
    } catch (const std::exception& e) {
        throw DeviceError(format_named(QStringLiteral("시리얼 통신 오류: {error}"), {{"error", error_text(e)}}),
                          std::current_exception());
    }
    if (line.isNull()) {
        // Separates a silent instrument from one that sent something but no usable line; a
        // remainder from an earlier poll counts as something.
        if (!got_bytes && _pending.isEmpty()) raise(QStringLiteral("시리얼 계측기 응답이 없습니다"));
        raise(QStringLiteral("시리얼 계측기 응답이 줄 끝 없이 끊겼습니다"));
    }
    QString text;
    if (is_ascii_name(_encoding)) {
        text.reserve(line.size());
        // A byte outside ASCII becomes a replacement character, so it spoils the number in its own
        // field and leaves the other fields readable.
        for (char c : line) text.append(std::uint8_t(c) < 0x80 ? QChar(c) : QChar(0xFFFD));
    } else {
        auto enc = QStringConverter::encodingForName(_encoding.c_str());
        if (!enc)
            raise(QStringLiteral("시리얼 통신 오류: {error}"), {{"error", "unknown encoding " + _encoding}});
        QStringDecoder decoder(*enc);
        text = decoder.decode(line);
    }
    // Trimming also removes the carriage return of a CR LF line end.
    const QStringList fields = text.trimmed().split(_separator);
    Readings out;
    for (const auto& [signal, index] : _fields) {
        // A field that is missing or not a number leaves its signal out of the readings without
        // failing the poll: "1.5,,3" gives values for indexes 0 and 2 only.
        if (index >= fields.size()) continue;
        bool ok = false;
        const double v = fields[index].trimmed().toDouble(&ok);   // C locale: "." decimal point, exponent allowed
        if (ok) out[signal] = v;
    }
    return out;
}

void SerialLineDriver::_write_raw(const ControlSpec& spec, double raw)
{
    if (!_port) raise(QStringLiteral("시리얼 포트가 열리지 않았습니다"));
    const Json& c = spec.command;
    const Json* op = member(c, "op");
    const Json* tmpl = member(c, "template");
    // "op" may be absent, but if present it must be "send"; the template is required.
    if ((op && (!op->is_string() || op->get<std::string>() != "send")) || !tmpl || !tmpl->is_string())
        raise(QStringLiteral("{control} 시리얼 제어 명령이 잘못됐습니다: {command}"),
              {{"control", to_string(spec.control)}, {"command", json_dumps(c)}});
    // Integer controls are cut toward zero: 2.9 is sent as "2" and -2.9 as "-2". A value that is
    // not finite skips the cast, which is undefined for it.
    const std::string value = spec.integer && std::isfinite(raw) ? fmt::format("{}", std::int64_t(std::trunc(raw))) : py_repr(raw);
    QString text = qs(tmpl->get<std::string>());
    // Replaces each occurrence. No line end is added, so the template must contain the one the
    // instrument expects.
    text.replace(QStringLiteral("{value}"), qs(value));
    try {
        // The answer to a command is not read here. With a request configured, the next poll
        // discards what has arrived by then; when listening, it counts as an ordinary line.
        _port->write(encode(text), deadline_after(timeout()), write_gate());
    } catch (const std::exception& e) {
        throw DeviceError(format_named(QStringLiteral("시리얼 쓰기 오류: {error}"), {{"error", error_text(e)}}),
                          std::current_exception());
    }
}

} // namespace kt
