// The CEROFFEE driver's connection side: parameters, framing and deadlines, the handshake, status
// polls, program records and the transaction guards. The sending side lives in ceroffee_actions.cpp.

#include "devices/ceroffee/ceroffee_driver.h"

#include "core/clock.h"
#include "core/i18n.h"
#include "core/logging.h"
#include "core/strformat.h"
#include "core/text_util.h"

#include <QStringList>
#include <cmath>
#include <limits>
#include <thread>

namespace kt {

namespace {

using namespace ceroffee;

const Logger LOG{"kt.devices.ceroffee"};
const char* const SETTINGS_TEXT = "세로피 연결 설정이 잘못됐습니다 · IPv4·포트·timeout·모델을 확인하세요";
const char* const ORDER_TEXT = "PH01 응답 순서가 올바르지 않습니다";
const char* const DRIVER_REVOKED_TEXT = "PH01 시작 권한이 해제되었습니다";
// Age limit in seconds for a poll while no profile is bound; a bound profile supplies its own
// through safety.stale_data_s.
constexpr double NO_PROFILE_STALE_S = 5.0;
const QString TESTED = QStringLiteral("연결 확인됨");

bool ipv4(const std::string& s)
{
    int parts = 0;
    std::size_t i = 0;
    // The loop also runs with i at the very end, so a trailing dot as in "1.2.3.4." yields an
    // empty part and is refused.
    while (i <= s.size()) {
        const std::size_t dot = s.find('.', i);
        const std::string part = s.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        int v = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        if (v > 255) return false;
        ++parts;
        if (dot == std::string::npos) break;
        i = dot + 1;
    }
    return parts == 4;
}

// A missing key gives the fallback, while a wrong type or a value outside 0.05 to 60 seconds gives
// nullopt, so a bad setting is not silently replaced by the default.
std::optional<double> bounded_seconds(const Json& params, const char* key, double fallback)
{
    if (!params.contains(key)) return fallback;
    const Json& v = params.at(key);
    if (!v.is_number() || v.is_boolean()) return std::nullopt;
    const double x = v.get<double>();
    if (!std::isfinite(x) || x < 0.05 || x > 60.0) return std::nullopt;
    return x;
}

// Gives the status field a channel may name for its signal. The null result for other signals
// makes checked_params refuse the channel.
const char* field_of(const std::string& signal)
{
    if (signal == "BT") return "tempSensor1";
    if (signal == "DRUM_TEMP") return "tempSensor2";
    if (signal == "HEAT") return "heatPower";
    return nullptr;
}

// Strips spaces only, at both ends; text made up of spaces alone gives an empty string.
std::string trimmed(const std::string& s)
{
    const auto b = s.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

} // namespace

struct CeroffeeParams {
    std::string host;
    int port = 2500;
    double timeout = 2.0;
    double handshake_timeout = 5.0;
    std::string expected_model;
};

// Validates the whole configuration and raises the same settings error at the first violation. The
// constructor takes its values from the result; _connect calls it again just for the check.
static CeroffeeParams checked_params(const ConnectionConfig& config)
{
    const Json& p = config.params;
    // Must not return: the code after each call relies on the tested condition, for instance when
    // it dereferences the timeouts.
    auto bad = [] { raise_device_error(SETTINGS_TEXT); };
    if (!p.is_object()) bad();
    CeroffeeParams out;
    if (!p.contains("host") || !p.at("host").is_string() || !ipv4(p.at("host").get<std::string>())) bad();
    out.host = p.at("host").get<std::string>();
    if (p.contains("port")) {
        const Json& v = p.at("port");
        if (v.is_boolean() || !v.is_number()) bad();
        const double x = v.get<double>();
        // Whole numbers stored as floating point are accepted, so 2500.0 is a valid port and
        // 2500.5 is not.
        if (!std::isfinite(x) || x != std::floor(x) || x < 1 || x > 65535) bad();
        out.port = int(x);
    }
    const auto timeout = bounded_seconds(p, "timeout", 2.0);
    const auto handshake = bounded_seconds(p, "handshake_timeout", 5.0);
    if (!timeout || !handshake) bad();
    out.timeout = *timeout;
    out.handshake_timeout = *handshake;
    if (!p.contains("expected_model") || !p.at("expected_model").is_string()) bad();
    out.expected_model = p.at("expected_model").get<std::string>();
    if (out.expected_model != "CRF-800" && out.expected_model != "CRF-1600") bad();
    for (const ChannelSpec& ch : config.channels) {
        const char* field = field_of(ch.signal);
        if (!field) bad();
        // A channel may leave its address out or give exactly one "field" entry, which must be the
        // one field_of names for that signal.
        const bool empty = ch.address.is_null() || (ch.address.is_object() && ch.address.empty());
        const bool named = ch.address.is_object() && ch.address.size() == 1 && ch.address.contains("field")
                           && ch.address.at("field") == field;
        if (!empty && !named) bad();
        // Temperatures must be declared in C even for a roaster that reports F, because poll
        // converts by the unit found in the handshake. HEAT carries no unit.
        const QString unit = ch.signal == "HEAT" ? QString() : QStringLiteral("C");
        if (ch.unit != unit) bad();
    }
    for (const ControlSpec& c : config.controls) {
        // With a raw range of 0 to 100, no offset and integer steps, the raw value that reaches
        // _write_raw is the percentage itself.
        if (c.control != Control::HEAT || c.command != Json{{"op", "heat"}} || c.raw_min != 0.0 || c.raw_max != 100.0
            || c.offset != 0.0 || !c.integer)
            bad();
    }
    return out;
}

QString CeroffeeDriver::disconnect_message() { return QString::fromUtf8(DISCONNECT_MESSAGE); }

CeroffeeDriver::CeroffeeDriver(ConnectionConfig config, ClockFn clock, WaitFn wait, JournalOptions journal)
    : Driver(DRIVER_NAME, std::move(config)),
      _clock(clock ? std::move(clock) : ClockFn([] { return SystemClock::instance().now(); })),
      _wait(std::move(wait)),
      _journalOptions(std::move(journal)),
      _lastHeatAt(-std::numeric_limits<double>::infinity())
{
    // Reads the base class's copy through this->config(), because the parameter of the same name
    // has already been moved from.
    const CeroffeeParams p = checked_params(this->config());
    _host = p.host;
    _port = p.port;
    _timeout = p.timeout;
    _handshakeTimeout = p.handshake_timeout;
    _expectedModel = p.expected_model;
    if (!_wait) _wait = [](double s) {
        if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
    };
    // By default the journal is timed by the driver's clock, so a substituted clock governs both.
    if (!_journalOptions.monotonic) _journalOptions.monotonic = _clock;
}

CeroffeeDriver::~CeroffeeDriver()
{
    // The socket closes first, while the journal can still record the event.
    close_socket();
    if (_journal) _journal->close();
}

char CeroffeeDriver::program_slot(const std::string& program)
{
    const auto slot = ceroffee::program_slot(program);
    if (!slot) raise_device_error("확인된 세로피 프로그램은 CS와 PRGM 01뿐입니다");
    return *slot;
}

// ---------------------------------------------------------------- published poll

std::shared_ptr<const CeroffeeDriver::Poll> CeroffeeDriver::published() const
{
    // Hands out a shared reference to one complete poll. A caller keeps a consistent snapshot even
    // when a newer poll is published meanwhile, so each method takes it once and works on that.
    std::lock_guard<std::mutex> lock(_pollMutex);
    return _poll;
}

void CeroffeeDriver::publish(std::shared_ptr<const Poll> poll)
{
    set_device_status(poll ? poll->status : nullptr);
    std::lock_guard<std::mutex> lock(_pollMutex);
    // Swapping leaves the old poll in the parameter, which is destroyed after the lock is
    // released.
    _poll.swap(poll);
}

std::optional<std::string> CeroffeeDriver::model() const
{
    std::lock_guard<std::mutex> lock(_pollMutex);
    return _model;
}

std::optional<std::string> CeroffeeDriver::unit() const
{
    std::lock_guard<std::mutex> lock(_pollMutex);
    return _unit;
}

std::optional<QString> CeroffeeDriver::version_raw() const
{
    std::lock_guard<std::mutex> lock(_pollMutex);
    return _version;
}

// A poll stays usable up to and including the limit: with 5 s, one observed at 100 is fresh at 105
// and stale after that. Without a status it is never fresh.
bool CeroffeeDriver::fresh(const Poll& p) const
{
    if (!p.status) return false;
    const auto bound = profile();
    const double limit = bound ? bound->traits().real("safety.stale_data_s") : NO_PROFILE_STALE_S;
    return _clock() - p.status->observed_at() <= limit;
}

// Stricter than can_start_now: it wants mode 51 alone and a program name that matches the slot
// position. A missing position or name becomes empty text and fails the comparison.
bool CeroffeeDriver::wait_state(const Poll& p) const
{
    if (!fresh(p)) return false;
    const DeviceStatus& s = *p.status;
    if (s.mode() != std::optional<int>(51) || s.field("error") != std::optional<std::string>("0")) return false;
    if (!p.values.count(Signal::BT)) return false;
    const std::string name = trimmed(s.field("programName").value_or(""));
    const std::string position = s.field("position").value_or("");
    return (position == "A" && name == "PRGM FS") || (position == "B" && name == "PRGM CS")
           || (position == "C" && name == "PRGM 01");
}

bool CeroffeeDriver::can_start_now() const
{
    const auto p = published();
    if (!p || !fresh(*p)) return false;
    const auto mode = p->status->mode();
    // Mode 50 is accepted as well as 51, and neither position nor program name matters here; the
    // PH01 transaction adds those tests through check_wait.
    return (mode == 50 || mode == 51) && p->status->field("error") == std::optional<std::string>("0")
           && p->values.count(Signal::BT);
}

// ---------------------------------------------------------------- journal and framing

void CeroffeeDriver::journal(const std::string& event, const Json& extras, const QByteArray* frame)
{
    // Events are dropped silently when there is no journal, as before the first connection or
    // after _close.
    if (_journal) _journal->record(event, extras, frame);
}

void CeroffeeDriver::on_rejected(const QByteArray& bytes, const QString& reason)
{
    const bool tx = transaction_active();
    journal("rejected_rx", Json{{"reason", u8(reason)}, {"ph01_transaction", tx}}, &bytes);
    // During a transaction a rejected frame does more than leave a journal entry: the flag makes
    // the next check_start_token raise, which cancels the start even when the bad bytes came from
    // the stream parser.
    if (tx) {
        _rxInvalid = true;
        _rxInvalidHex = spaced_hex(bytes, 64);
    }
}

void CeroffeeDriver::close_socket()
{
    // Calling it on a closed socket does nothing, so the event is journaled once per connection.
    if (!_socket.is_open()) return;
    _socket.close();
    journal("closed", Json{{"warning", DISCONNECT_MESSAGE}});
}

// Every check runs under the permission lock right where the frame is handed to the socket, and again at
// each further try while the socket takes nothing; the lock is never held while the socket waits for room.
void CeroffeeDriver::send(const QByteArray& frame, const QString& reason)
{
    if (!_socket.is_open()) throw DeviceError(disconnect_message());
    double limit = _timeout;
    {
        std::lock_guard<std::recursive_mutex> lock(_permissionLock);
        // Inside a transaction a frame may not outlast the total deadline: with 0.4 s left and a 2
        // s timeout the limit is 0.4 s. The floor of 1 ms keeps it positive.
        if (transaction_active()) limit = std::max(0.001, std::min(_timeout, _txDeadline - _clock()));
    }
    // The byte after STX names the command and selects which permission the gate below demands.
    const char letter = frame.size() >= 2 ? frame[1] : '\0';
    bool first = true;
    // The socket calls this gate for each try, and the bytes go out only through commit. Raising
    // before that leaves the frame unsent.
    const SendGate gate = [&](const std::function<void()>& commit) {
        std::lock_guard<std::recursive_mutex> lock(_permissionLock);
        // Tested on the first pass only, since that pass clears _armedW and a retry of the same W
        // frame would no longer match it.
        if (first && !permitted_frame(frame, _armedW)) {
            journal("blocked_tx", Json{{"reason", "outside confirmed B scope"}}, &frame);
            raise_device_error("허용되지 않은 세로피 명령입니다");
        }
        // Writing a record and activating it are possible only inside a PH01 transaction, and its
        // token is checked again on every try.
        if (letter == 'W' || letter == 'g') {
            if (!_txToken) {
                journal("blocked_tx", Json{{"reason", "no PH01 transaction token"}}, &frame);
                raise_device_error("허용되지 않은 세로피 명령입니다");
            }
            check_start_token(*_txToken);
        } else if (letter == 'P' || letter == 'G' || letter == 'Z') {
            // A frame that changes the roaster goes out only under the grant it was decided under.
            if (letter == 'G' && transaction_active()) check_start_token(*_txToken);
            else check_send_grant();
        }
        if (first) {
            if (letter == 'W') _armedW.clear();   // at most once
            // Anything received before the request has gone out cannot be its answer. In a
            // transaction such bytes are rejected and the start is cancelled, so they are not
            // mistaken for the reply.
            if (transaction_active() && (!_received.empty() || !_stream->buffered().isEmpty())) {
                while (!_received.empty()) {
                    const QByteArray f = _received.front();
                    _received.pop_front();
                    on_rejected(f, QStringLiteral("premature transaction response"));
                }
                if (!_stream->buffered().isEmpty()) {
                    const QByteArray b = _stream->buffered();
                    _stream->clear_buffer();
                    on_rejected(b, QStringLiteral("unexpected buffered response"));
                }
                raise_device_error(ORDER_TEXT);
            }
            // Journaled on the first pass, so a frame that needs several tries appears once.
            journal("tx", Json{{"reason", u8(reason)}}, &frame);
            first = false;
        }
        commit();
    };
    try {
        _socket.send(frame, deadline_after(limit), gate);
    } catch (const SocketError& e) {
        // After a socket failure it is unknown how much the roaster received, so every write
        // permission is dropped before the error is passed on.
        revoke_writes();
        journal("send_error", Json{{"reason", u8(reason)}, {"error", u8(error_text(e))}});
        throw DeviceError(disconnect_message(), std::current_exception());
    }
}

// Returns the next frame whose command letter matches, taking queued frames first and then reading
// the socket until the deadline. Other frames are rejected; outside a transaction the wait goes
// on, inside one the order error is raised.
QByteArray CeroffeeDriver::receive(char letter, double deadline)
{
    const std::string expected(1, letter);
    bool dropped_late = false;
    auto timed_out = [&]() -> QByteArray {
        journal("timeout", Json{{"expected", expected}});
        // The device may still answer this request; its reply must not answer the next one. A late
        // reply dropped meanwhile may have been this request's own, so nothing more is owed then.
        if (!dropped_late && !transaction_active()) _owed = letter;
        raise_device_error("세로피 {command} 응답 시간 초과", {{"command", expected}});
    };
    for (;;) {
        while (!_received.empty()) {
            const QByteArray f = _received.front();
            _received.pop_front();
            journal("rx", f);
            if (f[1] == letter) {
                // After an O request has timed out, for example, the next O frame is taken as that
                // request's late answer and dropped, and the one after it is returned.
                // Transactions skip this and accept the first match, having drained old replies
                // before they began.
                if (_owed == letter && !transaction_active()) {
                    _owed.reset();
                    dropped_late = true;
                    on_rejected(f, QStringLiteral("late reply of an earlier request"));
                    continue;
                }
                return f;
            }
            on_rejected(f, QStringLiteral("expected ") + QChar::fromLatin1(letter));
            if (transaction_active()) raise_device_error(ORDER_TEXT);
        }
        // Recomputed on each round, so unrelated traffic cannot extend the wait.
        const double left = deadline - _clock();
        if (left <= 0) timed_out();
        QByteArray chunk;
        try {
            chunk = _socket.receive(4096, deadline_after(left));
        } catch (const SocketError& e) {
            if (e.timed_out()) timed_out();
            // An error without a system code is journaled as the end of the stream.
            journal("disconnect", Json{{"expected", expected}, {"error", e.os_error() == 0 ? "EOF" : u8(e.message())}});
            throw DeviceError(disconnect_message(), std::current_exception());
        }
        // One chunk may complete several frames or none; the extra ones stay queued for the next
        // pass or the next call.
        for (QByteArray& f : _stream->feed(chunk)) _received.push_back(std::move(f));
    }
}

// Discards queued frames and then whatever the socket already holds, journaling each one. Dropping
// the reply that was still owed settles the debt, so receive will not discard a genuine answer
// later.
void CeroffeeDriver::drain_stale()
{
    auto drop = [this](const QByteArray& f) {
        journal("rx", f);
        on_rejected(f, QStringLiteral("stale reply"));
        if (_owed && f[1] == *_owed) _owed.reset();
    };
    while (!_received.empty()) {
        const QByteArray f = _received.front();
        _received.pop_front();
        drop(f);
    }
    if (!_socket.is_open() || !_stream) return;
    // Reads without waiting, and at most 16 times (up to 65,536 bytes), so a device that keeps
    // sending cannot hold the caller here.
    for (int reads = 0; reads < 16; ++reads) {
        QByteArray chunk;
        try {
            chunk = _socket.receive(4096, deadline_after(0));
        } catch (const SocketError&) {
            return;   // nothing readable; a closed stream is found by the next receive
        }
        for (const QByteArray& f : _stream->feed(chunk)) drop(f);
    }
}

// Sends one read command and waits for its reply. The overall deadline can only shorten the normal
// timeout, never lengthen it.
QByteArray CeroffeeDriver::request(char letter, std::optional<double> overall)
{
    send(read_frame(letter), letter == 'O' ? QStringLiteral("status polling") : QStringLiteral("handshake"));
    double deadline = _clock() + _timeout;
    if (overall) deadline = std::min(deadline, *overall);
    return receive(letter, deadline);
}

// ---------------------------------------------------------------- connect and close

void CeroffeeDriver::_connect()
{
    // The old socket is closed while the old journal is still open, so its closing entry lands in
    // the session it belongs to.
    close_socket();
    if (_journal) _journal->close();
    _journal = std::make_unique<CommunicationJournal>(session_id(), _journalOptions);
    journal("connect", Json{{"host", _host}, {"port", _port}});
    (void)checked_params(config());

    // One deadline spans the connection and all three handshake requests. With the defaults each
    // step gets up to 2 s, but together they must finish within 5 s.
    const double handshake_deadline = _clock() + _handshakeTimeout;
    // Bytes the stream parser cannot use go through on_rejected, the same route as frames that
    // receive refuses.
    _stream = std::make_unique<FrameStream>([this](const QByteArray& b, const QString& r) { on_rejected(b, r); });
    _received.clear();
    // A reply owed on the old connection cannot arrive on the new one; leaving the mark set would
    // discard a valid answer.
    _owed.reset();
    {
        std::lock_guard<std::mutex> lock(_pollMutex);
        _model.reset();
        _unit.reset();
        _version.reset();
    }
    // Withdraws the previous connection's state, which closes the write and action gates until the
    // first successful poll.
    publish(nullptr);
    _lastHeat.reset();
    _lastHeatAt = -std::numeric_limits<double>::infinity();
    _suppressed = false;
    _pendingActions.clear();
    _observation.reset();
    _unitMismatchJournaled = false;
    try {
        const double left = std::max(0.001, std::min(_timeout, handshake_deadline - _clock()));
        _socket.connect(_host, _port, NetSocket::Transport::Tcp, deadline_after(left));
        (void)request('B', handshake_deadline);
        const QByteArray a = request('A', handshake_deadline);
        QString version;
        // Bytes outside ASCII become U+FFFD, so the version always has six characters.
        for (char c : a.mid(2, 6)) version += static_cast<unsigned char>(c) < 128 ? QChar::fromLatin1(c) : QChar(0xFFFD);
        const QByteArray u = request('u', handshake_deadline);
        // Byte 9 gives the model and byte 25 the unit. Any value but '0' or '1' ends the
        // connection, because the unit decides how every later temperature is converted.
        const char m = u[9], t = u[25];
        if ((m != '0' && m != '1') || (t != '0' && t != '1')) {
            on_rejected(u, QStringLiteral("unknown model/unit"));
            raise_device_error("세로피 모델 또는 온도 단위를 확인할 수 없습니다");
        }
        const std::string model = m == '0' ? "CRF-800" : "CRF-1600";
        // The configured model must match the one reported; a different roaster is refused rather
        // than adopted.
        if (model != _expectedModel)
            raise_device_error("세로피 모델 불일치 · 설정 {expected} / 연결 {actual}", {{"expected", _expectedModel}, {"actual", model}});
        {
            std::lock_guard<std::mutex> lock(_pollMutex);
            _model = model;
            _unit = t == '0' ? "C" : "F";
            _version = version;
        }
        journal("handshake_complete", Json{{"model", model},
                                           {"unit", t == '0' ? "C" : "F"},
                                           {"serial_hex", u8(spaced_hex(u.mid(2, 6)))},
                                           {"version_raw", u8(version)}});
    } catch (const std::exception& e) {
        // Must come before _close, which discards the journal.
        journal("connect_failed", Json{{"error", u8(error_text(e))}});
        _close();
        throw;
    }
}

void CeroffeeDriver::_close()
{
    // Closing the socket comes before the journal is released so that the event is still recorded,
    // and publishing null closes the gates that depend on a poll.
    close_socket();
    publish(nullptr);
    _pendingActions.clear();
    _received.clear();
    if (_journal) {
        _journal->close();
        _journal.reset();
    }
}

// ---------------------------------------------------------------- status poll

Readings CeroffeeDriver::read(bool tolerate_failure)
{
    Readings out = Driver::read(tolerate_failure);
    // checked_params refuses channels for these three signals, so they are copied from the raw
    // readings instead of coming through configured channels.
    for (Signal s : {Signal::HEAT_OUT, Signal::POWER_W, Signal::CURRENT_A}) {
        const auto it = last_raw().find(s);
        if (it != last_raw().end()) out[s] = it->second;
    }
    return out;
}

Readings CeroffeeDriver::read_raw() { return poll(); }

// Always throws. Permissions and the published poll are dropped first, so after one failed poll
// nothing can be written on old data.
void CeroffeeDriver::fail_poll(const QString& reason)
{
    revoke_writes();
    publish(nullptr);
    journal("read_failed", Json{{"error", u8(reason)}, {"warning", DISCONNECT_MESSAGE}});
    throw DeviceError(reason + QStringLiteral(" · ") + _(DISCONNECT_MESSAGE));
}

// Requests one status frame, converts it, publishes the result as a snapshot and follows up
// pending actions and the last heat change. It returns the values by signal; any failure up to
// splitting the frame goes through fail_poll.
Readings CeroffeeDriver::poll(std::optional<double> overall)
{
    std::map<std::string, std::string> fields;
    QByteArray frame;
    try {
        // During a transaction leftovers are not dropped quietly: send must find them and cancel
        // the start.
        if (!transaction_active()) drain_stale();
        frame = request('O', overall);
        QString why;
        auto cut = cut_status(frame, &why);
        if (!cut) raise_device_error(why.toUtf8().constData());
        fields = std::move(*cut);
    } catch (const std::exception& e) {
        // Does not return, so the code below always works on a fully split frame.
        fail_poll(error_text(e));
    }
    // The unit comes from the handshake rather than from this frame's own tempUnit field.
    const std::string unit_now = unit().value_or("");
    const StatusValues sv = status_values(fields, unit_now == "F");
    for (const OutOfRange& o : sv.out_of_range) {
        LOG.warning("CEROFFEE " + o.field + " out of range: " + std::to_string(o.value) + " (0–" + std::to_string(o.maximum)
                    + "); treating as missing");
        journal("measurement_out_of_range",
                Json{{"field", o.field}, {"value", o.value}, {"minimum", 0}, {"maximum", o.maximum}});
    }
    Readings values;
    Json values_c = Json::object();
    for (const auto& [name, v] : sv.values) {
        // Values whose name has no matching signal are still journaled but do not reach the
        // readings.
        if (const auto sig = signal_from_string(name)) values[*sig] = v;
        values_c[name] = v;
    }
    const std::string unit_flag = unit_now == "F" ? "1" : "0";
    // The difference is journaled once per connection; _connect resets the flag.
    if (!_unitMismatchJournaled && !unit_now.empty() && fields["tempUnit"] != unit_flag) {
        _unitMismatchJournaled = true;
        journal("info", Json{{"reason", "O tempUnit mapping is unknown; u unit remains the conversion source"},
                             {"u_unit", unit_now},
                             {"o_temp_unit", fields["tempUnit"]}});
    }
    std::vector<std::string> warnings;
    const std::string code = fields["error"];
    if (code != "0") {
        QString w = format_named(QStringLiteral("세로피 장치 오류(코드 {code})"), {{"code", code}});
        const QString name = error_name(code);
        if (!name.isEmpty()) w += QStringLiteral(" · ") + name;
        warnings.push_back(u8(w));
    }
    const double now = _clock();
    const std::string mode = fields["mode"];
    for (auto it = _pendingActions.begin(); it != _pendingActions.end();) {
        // The mode is compared as the frame's own text, so the leading zero matters: START is
        // confirmed by "01", EJECT by "47" or "48".
        const bool confirmed = it->action == DeviceAction::START ? mode == "01" : (mode == "47" || mode == "48");
        if (confirmed) {
            journal("action_confirmed", Json{{"action", std::string(to_string(it->action))},
                                             {"latency_s", now - it->sent_at},
                                             {"mode", mode}});
            it = _pendingActions.erase(it);
        } else if (now - it->sent_at >= 5.0) {
            // Journaled only: the roast operation's own confirmation deadline tells the operator, once.
            journal("action_unconfirmed",
                    Json{{"action", std::string(to_string(it->action))}, {"elapsed_s", now - it->sent_at}});
            // erase returns the following entry, so the iterator must not also be advanced.
            it = _pendingActions.erase(it);
        } else {
            ++it;
        }
    }
    fields["source_unit"] = unit_now;
    auto status = std::make_shared<const DeviceStatus>(DRIVER_NAME, session_id(), now, fields, warnings);
    auto next = std::make_shared<Poll>();
    next->status = status;
    next->values = values;
    // The status and its values go out together as one object, so a reader never pairs the fields
    // of one poll with the values of another.
    publish(std::move(next));
    if (const auto left = status->remaining_segments(); left && *left <= 2)
        journal("segments_remaining", Json{{"remaining", *left}, {"mode", mode}});
    if (_observation) {
        ++_observation->polls;
        const auto heat = values.find(Signal::HEAT);
        const bool reached = heat != values.end() && heat->second == double(_observation->target);
        journal("heat_observation", Json{{"target_pct", _observation->target},
                                         {"reported_pct", heat == values.end() ? Json(nullptr) : Json(heat->second)},
                                         {"elapsed_s", now - _observation->sent_at},
                                         {"polls", _observation->polls}});
        // Ends once the roaster reports exactly the target, or after ten polls without it. A
        // missing heat value counts as a poll that did not reach it.
        if (reached || _observation->polls >= 10) _observation.reset();
    }
    Json fields_json = Json::object();
    // Only the fields cut from the frame are listed; source_unit was added to the same map above
    // and is journaled separately.
    for (const FieldRange& r : status_fields()) fields_json[r.name] = fields[r.name];
    Json warnings_json = Json::array();
    for (const std::string& w : warnings) warnings_json.push_back(w);
    journal("status", Json{{"fields", fields_json},
                           {"reserved_hex", u8(spaced_hex(frame.mid(58, 2)))},
                           {"values_c", values_c},
                           {"voltage_v_estimated", sv.voltage ? Json(*sv.voltage) : Json(nullptr)},
                           {"source_unit", unit_now},
                           {"warnings", warnings_json}});
    return values;
}

// ---------------------------------------------------------------- program records

QByteArray CeroffeeDriver::read_profile(const std::string& program, std::optional<double> overall)
{
    // PH01, trigger and hold are used without conversion, so a roaster set to F is refused, as is
    // one whose unit is not yet known.
    if (!_socket.is_open() || unit() != std::optional<std::string>("C"))
        raise_device_error("세로피 PH01 읽기는 연결된 섭씨 기기에서만 가능합니다");
    const char slot = program_slot(program);
    send(QByteArray("\x02R") + slot + '\x03', QStringLiteral("PH01 profile read"));
    double deadline = _clock() + _timeout;
    if (overall) deadline = std::min(deadline, *overall);
    const QByteArray frame = receive('R', deadline);
    const QByteArray record = frame.mid(2, RECORD_LEN);
    // The length test comes first, so a short frame is rejected before its bytes are indexed. The
    // slot must match too, which stops another program's record from being accepted.
    const auto values = frame.size() >= R_FRAME_MIN && frame[0] == STX && frame[1] == 'R' && frame.back() == ETX
                            ? validate_record(record, slot)
                            : std::nullopt;
    if (!values) {
        on_rejected(frame, QStringLiteral("invalid PH01 record/slot/range"));
        raise_device_error("세로피 프로파일 응답이 올바르지 않습니다");
    }
    // The tail is what lies between the record and ETX; the 3 subtracted from the frame size
    // stands for STX, the letter and ETX.
    journal("profile_read", Json{{"slot", std::string(1, slot)},
                                 {"ph01", values->ph01},
                                 {"trigger", values->trigger},
                                 {"hold", values->hold},
                                 {"tail_hex", u8(spaced_hex(frame.mid(2 + RECORD_LEN, frame.size() - 3 - RECORD_LEN)))}});
    return record;
}

// Reads both known programs and reports each on its own: a failure becomes an "error" entry for
// that program and the other is still tried.
Json CeroffeeDriver::read_programs()
{
    if (!transaction_active() && _socket.is_open()) drain_stale();
    // Both reads share four seconds, so a slow first reply leaves less time for the second, which
    // fails without sending once the time is up.
    const double overall = _clock() + 4.0;
    Json out = Json::object();
    for (const std::string program : {"CS", "01"}) {
        try {
            if (_clock() >= overall) raise_device_error("세로피 {command} 응답 시간 초과", {{"command", "R"}});
            const QByteArray record = read_profile(program, overall);
            // The dereference holds because read_profile has already accepted this record for the
            // same slot.
            const auto v = validate_record(record, program_slot(program));
            out[program] = Json{{"ph01", v->ph01}, {"trigger", v->trigger}, {"hold", v->hold}};
        } catch (const std::exception& e) {
            journal("profile_read_failed", Json{{"program", program}, {"error", u8(error_text(e))}});
            out[program] = Json{{"error", u8(_(error_text(e)))}};
        }
    }
    return out;
}

// ---------------------------------------------------------------- transaction guards

void CeroffeeDriver::check_start_token(const WriteToken& token)
{
    std::lock_guard<std::recursive_mutex> lock(_permissionLock);
    const auto bound = profile();
    // Asks the base class about START rather than this driver's can_action, so only the grant is
    // judged here; the roaster's state is left to check_wait.
    if (!bound || bound->connection_status() != TESTED || !_txToken || token != *_txToken
        || !Driver::can_action(DeviceAction::START))
        raise_device_error(DRIVER_REVOKED_TEXT);
    WriteToken fresh_token;
    try {
        // If no current token can be had, that counts as a revoked permission instead of surfacing
        // as some other error.
        fresh_token = current_token();
    } catch (const std::exception&) {
        raise_device_error(DRIVER_REVOKED_TEXT);
    }
    if (token != fresh_token) raise_device_error(DRIVER_REVOKED_TEXT);
    if (_rxInvalid) raise_device_error(ORDER_TEXT);
    // Reaching the deadline exactly already counts as too late.
    if (_clock() >= _txDeadline) raise_device_error("PH01 시작 전체 시간 초과");
}

void CeroffeeDriver::check_wait()
{
    // Judges the latest published poll without asking the roaster, so a poll that has gone stale
    // during a long step also fails here.
    const auto p = published();
    if (!p || !wait_state(*p)) raise_device_error("세로피 기기가 정상 WAIT 상태가 아닙니다");
}

void CeroffeeDriver::revoke_writes()
{
    // The armed frame, the transaction token and the base class's permissions fall under one lock,
    // the same one send's gate holds. A frame is therefore either committed before the revocation
    // or refused after it.
    std::lock_guard<std::recursive_mutex> lock(_permissionLock);
    _armedW.clear();
    _txToken.reset();
    Driver::revoke_writes();
}

Json CeroffeeDriver::program_result() const
{
    // Returns a copy taken under the lock, so the caller can keep it while a start goes on
    // updating the original.
    std::lock_guard<std::mutex> lock(_resultMutex);
    return _programResult;
}

} // namespace kt
