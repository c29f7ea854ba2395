#pragma once
// A protocol peer run as a child process and steered by JSON lines: the test writes commands to
// its stdin and reads its reports from stdout. Waits are for the peer's own output (bounded by a
// real-time limit only so that a broken peer fails the test instead of hanging it).

#include "core/json_text.h"
#include "support/test_support.h"

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace kt::test {

class PeerProcess {
public:
    PeerProcess() = default;
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess() { stop(); }

    // Starts the program; false (with the reason in error()) when it does not start.
    bool start(const QString& program, const QStringList& args)
    {
        _lines.clear();
        _stderr.clear();
        _proc.setProgram(program);
        _proc.setArguments(args);
        _proc.setProcessChannelMode(QProcess::SeparateChannels);
        _proc.start();
        if (!_proc.waitForStarted(wait_ms(10000))) {
            _error = _proc.errorString();
            return false;
        }
        return true;
    }

    // The next report for which `pick` holds; earlier reports that do not match are kept for
    // later calls. nullopt when the peer ends or stays silent for `limit_ms`.
    std::optional<Json> next(const std::function<bool(const Json&)>& pick, int limit_ms = wait_ms(10000))
    {
        while (true) {
            for (auto it = _lines.begin(); it != _lines.end(); ++it) {
                if (pick(*it)) {
                    Json found = std::move(*it);
                    _lines.erase(it);
                    return found;
                }
            }
            if (!read_more(limit_ms)) return std::nullopt;
        }
    }
    std::optional<Json> next_with(const std::string& key, int limit_ms = wait_ms(10000))
    {
        return next([&](const Json& j) { return j.is_object() && j.contains(key); }, limit_ms);
    }
    // The start-up line naming the peer's port. A Python peer importing its libraries beside a parallel
    // build can take several seconds to print it, so its deadline is longer than a reply's.
    std::optional<Json> port_line() { return next_with("port", wait_ms(30000)); }

    void write_line(const Json& command)
    {
        const std::string text = json_dumps(command) + "\n";
        _proc.write(text.data(), qint64(text.size()));
        _proc.waitForBytesWritten(wait_ms(5000));
    }
    // Sends a command and waits for {"ack": ...}.
    bool command(const Json& cmd)
    {
        write_line(cmd);
        return next_with("ack").has_value();
    }

    // Drops every report read so far.
    void clear() { _lines.clear(); }
    QString error() const { return _error; }
    QByteArray stderr_text() { return _stderr += _proc.readAllStandardError(); }

    void stop()
    {
        if (_proc.state() == QProcess::NotRunning) return;
        _proc.closeWriteChannel();
        if (!_proc.waitForFinished(wait_ms(5000))) {
            _proc.kill();
            _proc.waitForFinished(wait_ms(5000));
        }
    }

private:
    bool read_more(int limit_ms)
    {
        while (!_proc.canReadLine()) {
            if (_proc.state() == QProcess::NotRunning) {
                _stderr += _proc.readAllStandardError();
                return false;
            }
            if (!_proc.waitForReadyRead(limit_ms)) {
                if (_proc.canReadLine()) break;
                return false;
            }
        }
        while (_proc.canReadLine()) {
            const QByteArray line = _proc.readLine().trimmed();
            if (line.isEmpty()) continue;
            try {
                _lines.push_back(json_parse(line.toStdString()));
            } catch (const std::exception&) {
                _lines.push_back(Json(line.toStdString()));
            }
        }
        return true;
    }

    QProcess _proc;
    std::deque<Json> _lines;
    QString _error;
    QByteArray _stderr;
};

} // namespace kt::test
