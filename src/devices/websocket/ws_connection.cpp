/*
 * Runs one client WebSocket on a thread of its own and gives the owner a blocking interface to it.
 * The constructor starts the thread, queues the socket's setup there and sleeps on a condition
 * variable until the attempt has succeeded or failed. After that, Qt signals carry incoming
 * messages and the loss of the connection to the handlers, while sends and the teardown are passed
 * to the reader thread as blocking calls. State that both threads need sits in one shared block,
 * which the signal handlers hold by shared pointer.
 */
#include "devices/websocket/ws_connection.h"

#include "core/logging.h"

#include <QAbstractSocket>
#include <QNetworkProxy>
#include <QSslError>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace kt {

namespace {

// Leaves PENDING once and never returns to it, so the first outcome decides.
enum class OpenState { PENDING, OPEN, FAILED };

// What the opening thread waits for, and the reader's switch-off.
struct Shared {
    std::mutex mutex;               // guards state and reason
    std::condition_variable cv;
    OpenState state = OpenState::PENDING;
    QString reason;
    // The disconnected handler sets it too, so a loss is reported at most once.
    std::atomic<bool> detached{false};   // set by close(): no handler is called any more
    // Filled in before the thread starts, and therefore read there without the mutex.
    WsHandlers handlers;
};

class QtWsConnection final : public WsConnection {
public:
    QtWsConnection(const QString& url, double timeout_s, WsHandlers handlers);
    ~QtWsConnection() override { close(2.0); }

    void send(const std::string& text, const SendGate& gate) override;
    void close(double join_s) override;

private:
    void run_on_reader(const std::function<void()>& fn);

    std::shared_ptr<Shared> _shared = std::make_shared<Shared>();
    QThread* _thread = new QThread;   // given up, not destroyed, when it fails to stop
    QObject* _context = nullptr;     // lives on _thread; parent of the socket
    QWebSocket* _socket = nullptr;   // touched only on _thread
    bool _closed = false;            // owner thread only
};

// Only the first failure counts: the certificate texts, for example, are not overwritten by the
// general socket error that follows them. After a successful opening this does nothing.
void fail_open(const std::shared_ptr<Shared>& shared, const QString& reason)
{
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->state != OpenState::PENDING) return;
        shared->state = OpenState::FAILED;
        shared->reason = reason;
    }
    shared->cv.notify_all();
}

QtWsConnection::QtWsConnection(const QString& url, double timeout_s, WsHandlers handlers)
{
    _shared->handlers = std::move(handlers);
    _thread->setObjectName(QStringLiteral("ws-reader"));
    _context = new QObject;
    _context->moveToThread(_thread);
    _thread->start();

    const auto shared = _shared;
    // At least 1 ms: 2.5 s gives 2500, and zero or a negative timeout gives 1.
    const int timeout_ms = int(std::max(1.0, timeout_s * 1000.0));
    // The context lives on the reader thread, so this is queued and runs once that thread's event
    // loop is up. The socket must be created there to belong to that thread.
    QMetaObject::invokeMethod(_context, [this, shared, url, timeout_ms] {
        auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, _context);
        _socket = socket;
        socket->setProxy(QNetworkProxy::NoProxy);
        socket->setMaxAllowedIncomingMessageSize(WS_MAX_MESSAGE_BYTES);
        // Certificate errors are never ignored: the handshake fails with them.
        QObject::connect(socket, &QWebSocket::sslErrors, socket, [shared](const QList<QSslError>& errors) {
            QStringList texts;
            for (const QSslError& e : errors) texts << e.errorString();
            fail_open(shared, texts.join(QStringLiteral("; ")));
        });
        QObject::connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), socket, [shared, socket](QAbstractSocket::SocketError) {
            fail_open(shared, socket->errorString());
        });
        QObject::connect(socket, &QWebSocket::connected, socket, [shared] {
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                if (shared->state != OpenState::PENDING) return;
                shared->state = OpenState::OPEN;
            }
            shared->cv.notify_all();
        });
        QObject::connect(socket, &QWebSocket::disconnected, socket, [shared, socket] {
            bool was_open;
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                was_open = shared->state == OpenState::OPEN;
            }
            // The lock is already released here because fail_open takes the same mutex, which is
            // not recursive.
            if (!was_open) {
                fail_open(shared, socket->errorString());
                return;
            }
            if (!shared->detached.exchange(true) && shared->handlers.closed) {
                QString reason = socket->closeReason();
                if (reason.isEmpty()) reason = socket->errorString();
                shared->handlers.closed(reason);
            }
        });
        auto deliver = [shared](const QByteArray& utf8) {
            if (!shared->detached.load() && shared->handlers.message) shared->handlers.message(utf8.toStdString());
        };
        QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                         [deliver](const QString& text) { deliver(text.toUtf8()); });
        QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket, deliver);
        QTimer::singleShot(timeout_ms, socket, [shared, socket] {
            bool pending;
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                pending = shared->state == OpenState::PENDING;
            }
            if (!pending) return;
            // The reason is recorded before the abort, whose own signals could otherwise put a
            // different one in its place.
            fail_open(shared, QStringLiteral("timed out"));
            socket->abort();
        });
        // Opened last, when every signal already has its handler.
        socket->open(QUrl(url));
    });

    std::unique_lock<std::mutex> lock(_shared->mutex);
    // The reader's own timer ends the attempt; this bound only guards against a stuck event loop.
    const bool settled = _shared->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms + 2000),
                                              [&] { return _shared->state != OpenState::PENDING; });
    // The lock is still held, so a late connected signal finds FAILED and cannot turn the attempt
    // into OPEN.
    if (!settled) {
        _shared->state = OpenState::FAILED;
        _shared->reason = QStringLiteral("timed out");
    }
    if (_shared->state != OpenState::OPEN) {
        const QString reason = _shared->reason;
        // close() waits for the reader, whose disconnected handler may need this mutex: keeping it
        // locked would deadlock. The explicit close is needed because no destructor runs for an
        // object whose constructor throws.
        lock.unlock();
        close(2.0);
        throw std::runtime_error(reason.toStdString());
    }
}

// Returns only after `fn` has run, so callers may capture their locals by reference. On the reader
// thread itself it calls directly, since a blocking queued call to the own thread would never
// return.
void QtWsConnection::run_on_reader(const std::function<void()>& fn)
{
    if (QThread::currentThread() == _thread) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(_context, fn, Qt::BlockingQueuedConnection);
}

void QtWsConnection::send(const std::string& text, const SendGate& gate)
{
    if (_closed || !_thread || !_thread->isRunning()) throw WsClosedError();
    QString error;
    bool gone = false;
    std::exception_ptr refused;
    run_on_reader([&] {
        if (!_socket || _socket->state() != QAbstractSocket::ConnectedState) {
            gone = true;
            return;
        }
        const QString message = QString::fromUtf8(text.data(), qsizetype(text.size()));
        const auto commit = [&] {
            // An empty message legitimately sends 0 bytes, so 0 is an error only for a non-empty
            // one.
            if (_socket->sendTextMessage(message) <= 0 && !message.isEmpty())
                error = _socket->errorString().isEmpty() ? QStringLiteral("not sent") : _socket->errorString();
        };
        // No exception may cross the queued call: the gate's refusal is carried back.
        try {
            if (gate) gate(commit);
            else commit();
        } catch (...) {
            refused = std::current_exception();
        }
    });
    if (gone) throw WsClosedError();
    if (refused) std::rethrow_exception(refused);
    if (!error.isEmpty()) throw std::runtime_error(error.toStdString());
}

void QtWsConnection::close(double join_s)
{
    if (_closed) return;
    _closed = true;
    // Set before the abort, so the disconnected signal it causes is not reported as a loss. A
    // handler already running ends before the blocking call below gets its turn.
    _shared->detached.store(true);
    if (_thread->isRunning()) {
        run_on_reader([this] {
            if (_socket) _socket->abort();
            delete _context;   // deletes the socket with it, on its own thread
            _context = nullptr;
            _socket = nullptr;
        });
    }
    if (QThread::currentThread() == _thread) return;
    _thread->quit();
    // A join_s of 2.0 waits up to 2000 ms. Qt ends the program when a QThread is destroyed while
    // running, so one that has not stopped is left alone.
    if (_thread->wait(int(join_s * 1000.0))) {
        delete _thread;
    } else {
        log_message(LogLevel::WARNING, "devices.websocket", "ws-reader did not stop in time");
    }
    _thread = nullptr;
}

} // namespace

std::unique_ptr<WsConnection> open_qt_websocket(const QString& url, double timeout_s, WsHandlers handlers)
{
    return std::make_unique<QtWsConnection>(url, timeout_s, std::move(handlers));
}

} // namespace kt
