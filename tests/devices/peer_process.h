#pragma once
// Test peers as child processes: a Python peer that talks JSON lines on stdin/stdout, and socat
// pty pairs for serial lines. Waits are blocking reads with time limits, never sleeps.

#include "core/json_text.h"
#include "support/test_support.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <deque>
#include <memory>
#include <stdexcept>

namespace kt::test {

inline QString peer_script(const char* name)
{
    return QString::fromStdString((source_root() / "tests" / "peers" / name).string());
}

// Whether /usr/bin/python3 can import every module named.
inline bool python_has(const QString& modules)
{
    QProcess p;
    p.start(QStringLiteral(KT_PYTHON), {QStringLiteral("-c"), QStringLiteral("import ") + modules});
    return p.waitForFinished(wait_ms(30000)) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

inline bool socat_available()
{
    QProcess p;
    p.start(QStringLiteral("socat"), {QStringLiteral("-V")});
    return p.waitForFinished(wait_ms(10000)) && p.exitCode() == 0;
}

// A peer speaking one JSON object per line; stopped (killed) when destroyed.
class JsonPeer {
public:
    JsonPeer(const QString& script, const QStringList& args)
    {
        _process.setProgram(QStringLiteral(KT_PYTHON));
        _process.setArguments(QStringList{script} + args);
        _process.setProcessChannelMode(QProcess::SeparateChannels);
        _process.start();
        if (!_process.waitForStarted(wait_ms(10000))) throw std::runtime_error("peer did not start");
        // Importing the peer's libraries beside a parallel build can take several seconds.
        _ready = read_line(wait_ms(30000));
    }
    ~JsonPeer() { stop(); }
    JsonPeer(const JsonPeer&) = delete;
    JsonPeer& operator=(const JsonPeer&) = delete;

    const Json& ready() const { return _ready; }
    int port() const { return _ready.value("port", 0); }

    // The answer to the command; lines carrying an "event" member are kept for next_event().
    Json command(const Json& request)
    {
        _process.write(QByteArray::fromStdString(request.dump() + "\n"));
        _process.waitForBytesWritten(wait_ms(5000));
        for (;;) {
            Json line = read_line();
            if (!line.contains("event")) return line;
            _events.push_back(std::move(line));
        }
    }

    // The next event line, waiting for it.
    Json next_event()
    {
        if (!_events.empty()) {
            Json e = _events.front();
            _events.pop_front();
            return e;
        }
        return read_line();
    }
    // Drops every event line already received; returns the last one (null when none).
    Json drain_events()
    {
        while (_process.waitForReadyRead(0)) {
        }
        while (_process.canReadLine()) _events.push_back(read_line());
        Json last;
        for (const Json& e : _events) last = e;
        _events.clear();
        return last;
    }

    void stop()
    {
        if (_process.state() == QProcess::NotRunning) return;
        _process.kill();
        _process.waitForFinished(wait_ms(10000));
    }

    QByteArray stderr_text() { return _process.readAllStandardError(); }

private:
    Json read_line(int limit_ms = wait_ms(20000))
    {
        while (!_process.canReadLine()) {
            if (!_process.waitForReadyRead(limit_ms))
                throw std::runtime_error("peer gave no line: " + _process.readAllStandardError().toStdString());
        }
        return json_parse(_process.readLine().trimmed().toStdString());
    }

    QProcess _process;
    Json _ready;
    std::deque<Json> _events;
};

// Two connected pseudo-terminals made by socat; closed when destroyed.
class PtyPair {
public:
    PtyPair()
    {
        _process.setProgram(QStringLiteral("socat"));
        _process.setArguments({QStringLiteral("-d"), QStringLiteral("-d"), QStringLiteral("pty,raw,echo=0"),
                               QStringLiteral("pty,raw,echo=0")});
        _process.setProcessChannelMode(QProcess::MergedChannels);
        _process.start();
        if (!_process.waitForStarted(wait_ms(10000))) throw std::runtime_error("socat did not start");
        const QRegularExpression pty_line(QStringLiteral("PTY is (\\S+)"));
        QByteArray seen;
        // socat names both ends before it starts relaying ("starting data transfer loop").
        while (!seen.contains("starting data transfer loop")) {
            if (!_process.waitForReadyRead(wait_ms(10000))) throw std::runtime_error("socat named no ptys: " + seen.toStdString());
            seen += _process.readAll();
        }
        auto it = pty_line.globalMatch(QString::fromUtf8(seen));
        while (it.hasNext()) _ends << it.next().captured(1);
        if (_ends.size() != 2) throw std::runtime_error("socat output not understood: " + seen.toStdString());
    }
    ~PtyPair()
    {
        _process.kill();
        _process.waitForFinished(wait_ms(10000));
    }
    const QString& a() const { return _ends[0]; }
    const QString& b() const { return _ends[1]; }

private:
    QProcess _process;
    QStringList _ends;
};

} // namespace kt::test
