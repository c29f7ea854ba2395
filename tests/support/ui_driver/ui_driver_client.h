#pragma once
// Drives a real binary through the ui driver plugin: starts it with the plugin loaded and speaks the line protocol.
// The default timeouts are scaled by the build's wait factor (support/test_support.h).

#include "support/test_support.h"

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <initializer_list>
#include <memory>
#include <utility>

namespace kt::test {

// One request of the driver: the command, the widget's name and any further fields.
QJsonObject req(const QString& cmd, const QString& name, std::initializer_list<std::pair<QString, QJsonValue>> more = {});

// The real program's environment for a test: this process's, with the data folder at home and no display.
QProcessEnvironment app_environment(const QString& home);
// The same on an offscreen screen of the given size (its description is written into home), which the window
// fits itself to as to a desktop's.
QProcessEnvironment app_environment(const QString& home, int screen_width, int screen_height);

class UiDriverSession {
public:
    // Starts program with args; env is extended with the plugin path and a private socket name.
    UiDriverSession(const QString& program, const QStringList& args,
                    const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());
    ~UiDriverSession(); // kills the program if it still runs
    UiDriverSession(const UiDriverSession&) = delete;
    UiDriverSession& operator=(const UiDriverSession&) = delete;

    // Waits until the program's driver listens and connects to it; false with error() set otherwise.
    [[nodiscard]] bool start(int timeout_ms = wait_ms(20000));
    // One request, one reply; a reply {"ok": false, "error": ...} on timeout or a lost connection.
    QJsonObject call(const QJsonObject& request, int timeout_ms = wait_ms(10000));
    QJsonObject call(const QString& cmd, const QString& name = {});
    // Waits inside the program until the widget is visible (and shows text, when given).
    QJsonObject wait_for(const QString& name, int timeout_ms = wait_ms(10000), const QString* text = nullptr);
    // Exit code once the program ended, or -1 at the deadline.
    int wait_exit(int timeout_ms = wait_ms(20000));

    // Ends the program at once (SIGKILL on POSIX), as a crash or power cut would.
    void kill_now();

    QString error() const { return _error; }
    QByteArray output(); // what the program wrote to stdout and stderr so far

private:
    struct Impl;
    std::unique_ptr<Impl> _d;
    QString _error;
};

// The captions, labels, headers and tabs the program's visible windows cut short or paint shortened, one line
// each ("class where "text" (width of needs px)"); a failed request gives one line saying so.
QStringList clipped_texts(UiDriverSession& s);

} // namespace kt::test
