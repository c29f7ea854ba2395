/*
 * Starts a program with the driver plugin loaded and exchanges one JSON line per request and reply
 * with it over a local socket. The constructor only prepares the process; start() launches it,
 * watches its output for the driver's ready line and then connects. Until that has succeeded,
 * call() answers "not connected". Everything blocks the calling thread up to a deadline, and
 * request failures come back as replies with "ok" false, not as exceptions.
 */
#include "ui_driver_client.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QUuid>

namespace kt::test {

QProcessEnvironment app_environment(const QString& home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KALVO_TVL_HOME"), home);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

QProcessEnvironment app_environment(const QString& home, int screen_width, int screen_height)
{
    QProcessEnvironment env = app_environment(home);
    // The size is part of the name, so 1280 by 720 gives screen-1280x720.json and two sizes can
    // share one home. The folder must already exist.
    const QString config = QDir(home).filePath(QStringLiteral("screen-%1x%2.json").arg(screen_width).arg(screen_height));
    QFile f(config);
    if (f.open(QIODevice::WriteOnly))
        f.write(QStringLiteral(R"({"screens": [{"name": "test", "x": 0, "y": 0, "width": %1, "height": %2, "logicalDpi": 96}]})")
                    .arg(screen_width)
                    .arg(screen_height)
                    .toUtf8());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen:configfile=") + config);
    return env;
}

QStringList clipped_texts(UiDriverSession& s)
{
    const QJsonObject reply = s.call(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("clipped")}}, wait_ms(20000));
    // A failed request must not give an empty list, which would read as nothing being cut.
    if (!reply[QStringLiteral("ok")].toBool()) return {QStringLiteral("clipped failed: ") + reply[QStringLiteral("error")].toString()};
    QStringList found;
    for (const QJsonValue& v : reply[QStringLiteral("clipped")].toArray())
        found << QStringLiteral("%1 %2 \"%3\" (%4 of %5 px)")
                     .arg(v[QStringLiteral("class")].toString(), v[QStringLiteral("where")].toString(),
                          v[QStringLiteral("text")].toString().left(60))
                     .arg(v[QStringLiteral("width")].toInt())
                     .arg(v[QStringLiteral("needs")].toInt());
    // Runs on the finished lines, so widgets with equal class, name, sizes and first 60 characters
    // of text count once.
    found.removeDuplicates();
    return found;
}

QJsonObject req(const QString& cmd, const QString& name, std::initializer_list<std::pair<QString, QJsonValue>> more)
{
    QJsonObject o{{QStringLiteral("cmd"), cmd}, {QStringLiteral("name"), name}};
    // insert replaces an existing key, so a "cmd" or "name" in more wins over the arguments.
    for (const auto& [k, v] : more) o.insert(k, v);
    return o;
}

namespace {
// Must stay part of the line the plugin prints to stderr once it listens, or start() runs into its
// deadline.
const QByteArray READY_MARK = "kt-ui-driver: listening";
}

struct UiDriverSession::Impl {
    QProcess process;
    // Each session has its own folder for the socket, so sessions running side by side do not
    // meet.
    QTemporaryDir dir;
    QString socket_path;
    QLocalSocket socket;
    QByteArray seen; // stdout and stderr, merged
};

UiDriverSession::UiDriverSession(const QString& program, const QStringList& args, const QProcessEnvironment& env)
    : _d(std::make_unique<Impl>())
{
    _d->socket_path = _d->dir.filePath(QStringLiteral("ui.sock"));
    QProcessEnvironment e = env;
    const QString plugins = QStringLiteral(KT_UI_DRIVER_PLUGIN_DIR);
    const QString old = e.value(QStringLiteral("QT_PLUGIN_PATH"));
    // The driver's folder goes first and a path already set is kept behind it: "/a" becomes the
    // driver's folder, a colon, then "/a".
    e.insert(QStringLiteral("QT_PLUGIN_PATH"), old.isEmpty() ? plugins : plugins + QLatin1Char(':') + old);
    e.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QStringLiteral("ktuidriver:") + _d->socket_path);
    // Only a default: the screen configuration set by app_environment has to survive.
    if (!e.contains(QStringLiteral("QT_QPA_PLATFORM"))) e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    _d->process.setProcessEnvironment(e);
    // The ready line goes to stderr; merged, it arrives in the one stream that output() reads.
    _d->process.setProcessChannelMode(QProcess::MergedChannels);
    _d->process.setProgram(program);
    _d->process.setArguments(args);
}

UiDriverSession::~UiDriverSession()
{
    _d->socket.abort();
    if (_d->process.state() != QProcess::NotRunning) {
        _d->process.kill();
        _d->process.waitForFinished(5000);
    }
}

void UiDriverSession::kill_now()
{
    _d->socket.abort();
    _d->process.kill();
    // Once the kill has taken effect, the process counts as crashed and wait_exit() gives -1.
    _d->process.waitForFinished(10000);
}

QByteArray UiDriverSession::output()
{
    // readAll empties the process's buffer, so the text is gathered here and each call returns all
    // of it from the start.
    _d->seen += _d->process.readAll();
    return _d->seen;
}

bool UiDriverSession::start(int timeout_ms)
{
    // One deadline covers all three steps: if launching takes 3 s of 20, then 17 s remain for the
    // ready line and the connection.
    QDeadlineTimer deadline(timeout_ms);
    _d->process.start();
    if (!_d->process.waitForStarted(int(deadline.remainingTime()))) {
        _error = QStringLiteral("cannot start: ") + _d->process.errorString();
        return false;
    }
    // Searches everything gathered so far, so a mark split over two reads is still found.
    while (!output().contains(READY_MARK)) {
        if (_d->process.state() == QProcess::NotRunning || deadline.hasExpired()) {
            _error = QStringLiteral("driver did not start; output: ") + QString::fromUtf8(_d->seen);
            return false;
        }
        // At least 1 ms, even if the deadline passes between the check above and this line.
        _d->process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    _d->socket.connectToServer(_d->socket_path);
    if (!_d->socket.waitForConnected(int(qMax<qint64>(1, deadline.remainingTime())))) {
        _error = QStringLiteral("cannot connect: ") + _d->socket.errorString();
        return false;
    }
    return true;
}

QJsonObject UiDriverSession::call(const QJsonObject& request, int timeout_ms)
{
    auto failed = [](const QString& why) {
        return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), why}};
    };
    if (_d->socket.state() != QLocalSocket::ConnectedState) return failed(QStringLiteral("not connected"));
    // Compact JSON escapes line breaks inside strings, so the only raw newline is the one that
    // ends the request.
    _d->socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    _d->socket.flush();
    QDeadlineTimer deadline(timeout_ms);
    // A reply arriving in pieces stays in the socket's buffer until its newline is there.
    while (!_d->socket.canReadLine()) {
        if (deadline.hasExpired() || _d->socket.state() != QLocalSocket::ConnectedState)
            return failed(QStringLiteral("no reply to ") + request.value(QStringLiteral("cmd")).toString());
        _d->socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    const QJsonDocument doc = QJsonDocument::fromJson(_d->socket.readLine());
    return doc.isObject() ? doc.object() : failed(QStringLiteral("bad reply"));
}

QJsonObject UiDriverSession::call(const QString& cmd, const QString& name)
{
    QJsonObject req{{QStringLiteral("cmd"), cmd}};
    if (!name.isEmpty()) req.insert(QStringLiteral("name"), name);
    return call(req);
}

QJsonObject UiDriverSession::wait_for(const QString& name, int timeout_ms, const QString* text)
{
    QJsonObject req{{QStringLiteral("cmd"), QStringLiteral("wait")},
                    {QStringLiteral("name"), name},
                    {QStringLiteral("timeout_ms"), timeout_ms}};
    if (text) req.insert(QStringLiteral("text"), *text);
    // The 5 s on top let the driver's own timeout reply arrive first: a wait of 10000 ms is given
    // up here at 15000.
    return call(req, timeout_ms + 5000);
}

int UiDriverSession::wait_exit(int timeout_ms)
{
    // The state is checked first because waitForFinished returns false for a process that has
    // already ended.
    if (_d->process.state() != QProcess::NotRunning && !_d->process.waitForFinished(timeout_ms)) return -1;
    // Collects the last output, so that output() is complete after the exit.
    output();
    return _d->process.exitStatus() == QProcess::NormalExit ? _d->process.exitCode() : -1;
}

} // namespace kt::test
