/*
 * Exchanges JSON messages with a roaster over a WebSocket, matching replies to requests by number
 * and turning pushed messages into roast events. A read registers a reply box under a fresh id,
 * sends, and sleeps until on_message fills the box, the connection closes or the timeout passes.
 * Messages that match no waiting request go to handle_push, which queues events with their arrival
 * time for drain_events. One mutex guards the pending requests and the event queue. Control writes
 * do not wait for a reply.
 */
#include "devices/websocket/websocket_driver.h"

#include "core/pyformat.h"
#include "core/strformat.h"

#include <cmath>
#include <stdexcept>

namespace kt {

namespace {

const Json* member(const Json& params, const char* key)
{
    if (!params.is_object()) return nullptr;
    const auto it = params.find(key);
    // An explicit null counts as absent, so callers fall back to their default for both.
    if (it == params.end() || it->is_null()) return nullptr;
    return &*it;
}

// Python's str() of a JSON scalar, the form in which mapping tables are keyed.
std::string text_of(const Json& v)
{
    if (v.is_string()) return v.get<std::string>();
    // Booleans need their own case, since JSON would spell them in lower case and miss a table key
    // such as True.
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_null()) return "None";
    if (v.is_number_integer()) return v.dump();
    if (v.is_number_float()) return py_repr(v.get<double>());
    return v.dump();
}

std::string text_param(const Json& params, const char* key, const char* fallback)
{
    const Json* v = member(params, key);
    if (!v) return fallback;
    if (v->is_object() || v->is_array()) throw std::invalid_argument(std::string("websocket parameter ") + key + " is not a text");
    return text_of(*v);
}

double number_param(const Json& params, const char* key, double fallback)
{
    const Json* v = member(params, key);
    if (!v) return fallback;
    // Booleans are not numbers here and are refused. The finite check keeps a timeout or an age
    // limit usable in the deadline arithmetic.
    if (!v->is_number() || !std::isfinite(v->get<double>()))
        throw std::invalid_argument(std::string("websocket parameter ") + key + " is not a finite number");
    return v->get<double>();
}

Json mapping_param(const Json& params, const char* key)
{
    const Json* v = member(params, key);
    if (!v) return Json::object();
    if (!v->is_object()) throw std::invalid_argument(std::string("websocket parameter ") + key + " is not a mapping");
    return *v;
}

// Deepest nesting of a JSON text, counted without parsing, so a hostile peer cannot make the parser
// build an arbitrarily deep value.
int json_depth(const std::string& text)
{
    // Brackets inside strings do not count, and a backslash shields the next character so that an
    // escaped quote does not end the string. [{"a":"[["}] gives 2. Unbalanced text is not rejected
    // here; the parser does that afterwards.
    int depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

std::optional<std::int64_t> message_id(const Json& message, const std::string& id_node)
{
    const auto it = message.find(id_node);
    if (it == message.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_float()) {
        const double x = it->get<double>();
        // Accepts an id echoed as a float, such as 7.0 for 7, but not 7.5. The bound lies just
        // below 2^53, up to which a double holds every integer exactly, so the conversion cannot
        // hit a neighbouring id.
        if (std::isfinite(x) && x == std::floor(x) && std::fabs(x) < 9e15) return std::int64_t(x);
    }
    return std::nullopt;
}

} // namespace

Waiter& WebSocketDriver::default_waiter()
{
    // Created on first use and shared by the drivers that take it; it lives until the program
    // ends, so the reference they keep stays valid.
    static SystemWaiter waiter;
    return waiter;
}

// The base class takes the config first, so the members are read from its params() and not from
// the moved argument. A parameter of the wrong kind throws std::invalid_argument before any
// connection is tried. The machine id keeps its JSON type, so a text id is sent as text and a
// number as a number.
WebSocketDriver::WebSocketDriver(ConnectionConfig config, WsConnectionFactory factory, Waiter& waiter)
    : Driver(DRIVER_NAME, std::move(config)), _factory(std::move(factory)), _waiter(waiter),
      _url(text_param(params(), "url", "")),
      _idNode(text_param(params(), "id_node", "id")),
      _machineNode(text_param(params(), "machine_node", "roasterID")),
      _commandNode(text_param(params(), "command_node", "command")),
      _dataCommand(text_param(params(), "data_command", "getData")),
      _dataNode(text_param(params(), "data_node", "data")),
      _pushNode(text_param(params(), "push_node", "pushMessage")),
      _eventMessage(text_param(params(), "event_message", "addEvent")),
      _eventNode(text_param(params(), "event_node", "event")),
      _machineId(member(params(), "machine_id") ? *member(params(), "machine_id") : Json(0)),
      _requestTimeout(number_param(params(), "request_timeout", 0.5)),
      _connectTimeout(number_param(params(), "connect_timeout", 4.0)),
      _eventMaxAge(number_param(params(), "event_max_age_s", 30.0)),
      _pushMessages(mapping_param(params(), "push_messages")),
      _eventNames(mapping_param(params(), "event_names"))
{
}

// The connection's handlers capture this driver, so it is closed while the members they use still
// exist.
WebSocketDriver::~WebSocketDriver() { _close(); }

// Makes the address fit for error messages by removing the query, the fragment and any user
// information.
QString WebSocketDriver::display_url(const std::string& url)
{
    std::string s = url;
    const auto cut = s.find_first_of("?#");
    if (cut != std::string::npos) s.erase(cut);
    const auto scheme_end = s.find("://");
    const std::size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    const std::size_t authority_end = std::min(s.find('/', authority), s.size());
    // The search for the last @ starts inside the authority, so one in the path is left alone. The
    // zero case keeps the subtraction from wrapping round.
    const auto at = s.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    if (at != std::string::npos && at >= authority && at < authority_end) s.erase(authority, at + 1 - authority);
    return QString::fromStdString(s);
}

// Walks nested objects one key at a time: a.b reads key a, then key b inside it. Array elements
// cannot be reached, nor keys that contain a dot themselves. The result points into the given
// value and is valid only as long as that value is.
const Json* WebSocketDriver::lookup(const Json& value, const std::string& dotted)
{
    const Json* cur = &value;
    std::size_t pos = 0;
    while (true) {
        const std::size_t dot = dotted.find('.', pos);
        const std::string key = dotted.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        if (!cur->is_object()) return nullptr;
        const auto it = cur->find(key);
        if (it == cur->end()) return nullptr;
        cur = &*it;
        if (dot == std::string::npos) return cur;
        pos = dot + 1;
    }
}

Json WebSocketDriver::substitute(const Json& templ, const Json& value)
{
    // Only a string that equals the placeholder as a whole is replaced, and the value keeps its
    // JSON type, so a number arrives as a number and not as text. A placeholder inside a longer
    // string stays as it is. Object keys are copied unchanged.
    if (templ.is_string() && templ.get<std::string>() == VALUE_PLACEHOLDER) return value;
    if (templ.is_object()) {
        Json out = Json::object();
        for (auto it = templ.begin(); it != templ.end(); ++it) out[it.key()] = substitute(it.value(), value);
        return out;
    }
    if (templ.is_array()) {
        Json out = Json::array();
        for (const Json& item : templ) out.push_back(substitute(item, value));
        return out;
    }
    return templ;
}

// ---- transport ----

void WebSocketDriver::_connect()
{
    // Ends any earlier connection first, so its handlers and pending requests do not mix with the
    // new one.
    _close();
    // An absent url parameter is an empty text, which passes the constructor and is refused here.
    // The prefix test is case-sensitive.
    if (_url.rfind("ws://", 0) != 0 && _url.rfind("wss://", 0) != 0)
        raise_device_error("WebSocket 주소가 잘못됐습니다: {url!r}", {{"url", display_url(_url)}});
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Events are dropped here and not in _close, so those received before a disconnection can
        // still be drained until the next connect.
        _events.clear();
    }
    WsHandlers handlers;
    handlers.message = [this](const std::string& text) { on_message(text); };
    handlers.closed = [this](const QString&) { on_closed(); };
    try {
        _connection = _factory(QString::fromStdString(_url), _connectTimeout, std::move(handlers));
    } catch (const std::exception& e) {
        _connection.reset();
        throw DeviceError(format_named(QStringLiteral("WebSocket 연결 실패 ({url}): {ex}"),
                                       {{"url", display_url(_url)}, {"ex", error_text(e)}}),
                          std::current_exception());
    }
    _closedFlag.store(false);
}

void WebSocketDriver::_close()
{
    // Set before the connection is torn down, so a waiting request sees the closure when it is
    // woken at the end.
    _closedFlag.store(true);
    if (_connection) {
        try {
            // A failure to close is swallowed because the destructor also comes through here, and
            // an exception leaving it would end the program.
            _connection->close(2.0);
        } catch (const std::exception&) {
        }
        _connection.reset();
    }
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // This drops only the map's references; a request still waiting holds its own reference to
        // its box.
        _pending.clear();
    }
    _waiter.notify(_replyCv);
}

void WebSocketDriver::on_closed()
{
    // The flag is set first, then the mutex is taken and released before the notification. A
    // request holds that mutex from checking the flag until it sleeps, so it either sees the flag
    // or is already asleep and gets the wakeup.
    _closedFlag.store(true);
    { std::lock_guard<std::mutex> lock(_mutex); }
    _waiter.notify(_replyCv);   // a request waiting for its reply fails now rather than at its timeout
}

void WebSocketDriver::on_message(const std::string& text)
{
    // Size and depth are checked before parsing; a message over either limit is ignored and the
    // connection stays open.
    if (text.size() > std::size_t(WS_MAX_MESSAGE_BYTES) || json_depth(text) > WS_MAX_JSON_DEPTH) return;
    Json message;
    try {
        message = json_parse(text);
    } catch (const std::exception&) {
        return;
    }
    if (!message.is_object()) return;
    // Replies are recognised before pushes. An id with no waiting request, such as a reply that
    // came after its timeout, falls through to handle_push, which ignores it unless it carries the
    // push node.
    if (const auto id = message_id(message, _idNode)) {
        bool delivered = false;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            const auto it = _pending.find(*id);
            if (it != _pending.end()) {
                if (!it->second->reply) it->second->reply = std::move(message);   // a second reply is dropped
                delivered = true;
            }
        }
        // The return also matters for correctness: the message may have been moved into the box
        // and must not be read again.
        if (delivered) {
            _waiter.notify(_replyCv);
            return;
        }
    }
    handle_push(message);
}

void WebSocketDriver::handle_push(const Json& message)
{
    const auto push = message.find(_pushNode);
    if (push == message.end() || push->is_null()) return;
    const std::string push_text = text_of(*push);
    const Json* target = nullptr;
    // A direct entry for the push text wins. Only without one does the event message take the
    // second route, through the event name inside the data node.
    if (const auto it = _pushMessages.find(push_text); it != _pushMessages.end()) target = &*it;
    if (!target && push_text == _eventMessage) {
        const auto data = message.find(_dataNode);
        if (data != message.end()) {
            if (const Json* name = lookup(*data, _eventNode)) {
                if (const auto it = _eventNames.find(text_of(*name)); it != _eventNames.end()) target = &*it;
            }
        }
    }
    // Unknown push texts, unmapped names and names that are no roast event are ignored without an
    // error, as a peer may push messages that mean nothing here.
    if (!target || !target->is_string()) return;
    const auto event = event_from_string(target->get<std::string>());
    if (!event) return;
    std::lock_guard<std::mutex> lock(_mutex);
    // Stamped on arrival with the waiter's clock, the same one drain_events measures age with.
    _events.emplace_back(*event, _waiter.clock().now());
}

void WebSocketDriver::send(const Json& message, const SendGate& gate)
{
    // Catches a known closure early; the connection can still close after this check, which the
    // WsClosedError branch handles with the same message.
    if (!_connection || _closedFlag.load()) raise_device_error("WebSocket 연결이 끊겼습니다");
    try {
        _connection->send(json_dumps(message), gate);
    } catch (const DeviceError&) {
        throw;   // the gate's refusal: nothing was sent
    } catch (const WsClosedError&) {
        _closedFlag.store(true);
        raise_device_error("WebSocket 연결이 끊겼습니다");
    } catch (const std::exception& e) {
        throw DeviceError(format_named(QStringLiteral("WebSocket 전송 실패: {ex}"), {{"ex", error_text(e)}}),
                          std::current_exception());
    }
}

// Sends one message and blocks until its reply, a closure or the timeout. The id and the machine
// node are written over whatever the caller put there.
Json WebSocketDriver::request(Json message)
{
    const std::int64_t id = next_id();
    message[_idNode] = id;
    message[_machineNode] = _machineId;
    auto box = std::make_shared<ReplyBox>();
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Registered before sending, because the reply can arrive before send returns and would
        // otherwise find no box.
        _pending[id] = box;
    }
    // Removes the entry on every way out, including a failed send. It must be declared before the
    // lock below: locals are destroyed in reverse order, so the mutex is free again when this
    // destructor takes it.
    struct Unregister {
        WebSocketDriver* self;
        std::int64_t id;
        ~Unregister()
        {
            std::lock_guard<std::mutex> lock(self->_mutex);
            self->_pending.erase(id);
        }
    } unregister{this, id};

    send(message);
    std::unique_lock<std::mutex> lock(_mutex);
    // Counted from after the send, so time spent sending does not shorten the wait for the reply.
    const double deadline = _waiter.clock().now() + _requestTimeout;
    _waiter.wait_until(lock, _replyCv, deadline, [&] { return box->reply.has_value() || _closedFlag.load(); });
    // The reply is looked at before the closed flag, so one that arrived just ahead of a closure
    // is still used.
    if (box->reply) return std::move(*box->reply);
    if (_closedFlag.load()) raise_device_error("WebSocket 연결이 끊겼습니다");
    raise_device_error("WebSocket 응답 시간 초과 ({timeout}초)", {{"timeout", py_repr(_requestTimeout)}});
}

Readings WebSocketDriver::read_raw()
{
    Json ask = Json::object();
    ask[_commandNode] = _dataCommand;
    const Json reply = request(std::move(ask));
    const auto data_it = reply.find(_dataNode);
    // A reply without the data node yields no readings instead of an error.
    const Json data = data_it != reply.end() ? *data_it : Json::object();
    Readings out;
    for (const ChannelSpec& ch : config().channels) {
        const auto sig = signal_from_string(ch.signal);
        // Channels with an unknown signal or without a usable node are skipped, and so is a value
        // that is not a number. The signal is then missing from the result, not zero. Two channels
        // for one signal leave the later value.
        if (!sig || !ch.address.is_object()) continue;
        const auto node = ch.address.find("node");
        if (node == ch.address.end() || !node->is_string() || node->get<std::string>().empty()) continue;
        const Json* v = lookup(data, node->get<std::string>());
        if (v && v->is_number()) out[*sig] = v->get<double>();
    }
    return out;
}

void WebSocketDriver::_write_raw(const ControlSpec& spec, double raw)
{
    const Json& cmd = spec.command;
    const Json* op = cmd.is_object() ? member(cmd, "op") : nullptr;
    const Json* templ = cmd.is_object() && cmd.contains("message") ? &cmd.at("message") : nullptr;
    // The op may be left out; if present it must be send. The message must be an object because
    // the id and the machine node are added to it.
    const bool op_ok = !op || (op->is_string() && op->get<std::string>() == "send");
    if (!op_ok || !templ || !templ->is_object())
        throw DeviceError(QString::fromUtf8(to_string(spec.control).data())
                          + QStringLiteral(" WebSocket 제어 명령이 잘못됐습니다: ") + QString::fromStdString(json_dumps(cmd)));
    // Integer controls cut the fraction off and do not round: 54.9 is sent as 54.
    const Json value = spec.integer ? Json(std::int64_t(std::trunc(raw))) : Json(raw);
    Json message = substitute(*templ, value);
    // Set after the substitution so that they replace template entries of the same name. The id is
    // not registered as pending, so an answer to a write wakes no request.
    message[_idNode] = next_id();
    message[_machineNode] = _machineId;
    send(message, write_gate());
}

std::vector<RoastEvent> WebSocketDriver::drain_events()
{
    std::deque<std::pair<RoastEvent, double>> taken;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // The swap empties the queue in one short step under the lock, so the filtering does not
        // hold up on_message.
        taken.swap(_events);
    }
    const double now = _waiter.clock().now();
    std::vector<RoastEvent> out;
    // Events come out in arrival order. With the default limit of 30 s, one exactly 30 s old is
    // still returned and one of 31 s is discarded for good.
    for (const auto& [event, at] : taken)
        if (now - at <= _eventMaxAge) out.push_back(event);
    return out;
}

} // namespace kt
