#pragma once
// A roaster controller speaking JSON over WebSocket: reads are requests answered by the reply with
// the same id, control writes are fire-and-forget messages from a template, and pushed messages
// become roast events for the poller.
//
// Threads: the polling thread connects, requests, writes, drains and closes; the connection's
// "ws-reader" thread fills reply boxes and queues events. _mutex guards the pending replies and the
// event queue.

#include "core/clock.h"
#include "devices/driver.h"
#include "devices/waits.h"
#include "devices/websocket/ws_connection.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace kt {

inline constexpr const char* VALUE_PLACEHOLDER = "{value}";

class WebSocketDriver : public Driver {
public:
    static constexpr const char* DRIVER_NAME = "websocket";

    explicit WebSocketDriver(ConnectionConfig config, WsConnectionFactory factory = open_qt_websocket,
                             Waiter& waiter = default_waiter());
    ~WebSocketDriver() override;

    // Sends the message with the id and machine id set and waits for its reply.
    Json request(Json message);
    std::vector<RoastEvent> drain_events() override;

    // The address as it may appear in texts: without user info, query or fragment.
    static QString display_url(const std::string& url);
    // Helpers of the message format, public for the tests.
    static const Json* lookup(const Json& value, const std::string& dotted);
    static Json substitute(const Json& templ, const Json& value);

protected:
    void _connect() override;
    void _close() override;
    Readings read_raw() override;
    void _write_raw(const ControlSpec& spec, double raw) override;

private:
    struct ReplyBox {
        std::optional<Json> reply;
    };

    static Waiter& default_waiter();
    void on_message(const std::string& text);
    void on_closed();
    void handle_push(const Json& message);
    void send(const Json& message, const SendGate& gate = {});
    std::int64_t next_id() { return _nextId.fetch_add(1); }

    const WsConnectionFactory _factory;
    Waiter& _waiter;
    const std::string _url;
    const std::string _idNode, _machineNode, _commandNode, _dataCommand, _dataNode, _pushNode, _eventMessage,
        _eventNode;
    const Json _machineId;
    const double _requestTimeout, _connectTimeout, _eventMaxAge;
    const Json _pushMessages, _eventNames;

    std::unique_ptr<WsConnection> _connection;   // polling thread only
    std::atomic<bool> _closedFlag{true};
    std::atomic<std::int64_t> _nextId{1};        // runs on across reconnects

    std::mutex _mutex;                           // guards _pending and _events
    std::condition_variable _replyCv;
    std::map<std::int64_t, std::shared_ptr<ReplyBox>> _pending;
    std::deque<std::pair<RoastEvent, double>> _events;   // event, monotonic receive time
};

} // namespace kt
