#pragma once
// One open WebSocket client connection for the WebSocket JSON driver: a QWebSocket living on its
// own "ws-reader" thread with an event loop. Incoming text messages and the loss of the connection
// are handed to plain callables on that thread; sends come from the owner's thread.

#include "devices/driver.h"

#include <QString>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace kt {

struct WsHandlers {
    std::function<void(const std::string& text)> message;   // called on the reader thread
    std::function<void(const QString& reason)> closed;       // once, on the reader thread
};

// The connection is no longer open (closed by the peer, lost, or closed here).
class WsClosedError : public std::runtime_error {
public:
    WsClosedError() : std::runtime_error("connection closed") {}
};

class WsConnection {
public:
    virtual ~WsConnection() = default;
    // One text message; throws WsClosedError when the connection is gone, std::runtime_error with
    // the reason when the message cannot be queued. `gate` wraps the hand-over to the socket, where it
    // happens (on the reader thread); whatever it raises comes back from send, and nothing was sent.
    virtual void send(const std::string& text, const SendGate& gate = {}) = 0;
    // Closes the socket and stops the reader, waiting at most `join_s` real seconds for it.
    // The handlers are not called after this returns.
    virtual void close(double join_s) = 0;
};

// Opens a connection within `timeout_s` (network and handshake); throws std::runtime_error with
// the reason. Replaceable for tests.
using WsConnectionFactory =
    std::function<std::unique_ptr<WsConnection>(const QString& url, double timeout_s, WsHandlers handlers)>;

// The default: QWebSocket without any proxy, TLS certificate checking on for "wss://".
std::unique_ptr<WsConnection> open_qt_websocket(const QString& url, double timeout_s, WsHandlers handlers);

// Largest incoming message accepted, and the deepest nesting of a JSON message the driver parses.
inline constexpr qint64 WS_MAX_MESSAGE_BYTES = 1 << 20;
inline constexpr int WS_MAX_JSON_DEPTH = 64;

} // namespace kt
