#pragma once
// The one audible alarm: plays assets/preheat-alarm.wav once per play() through Qt Multimedia, and falls back
// to the system beep wherever sound output is impossible (offscreen platform, no audio output, a file that
// fails to load). Callers never see which way was taken. Main thread only.

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

namespace kt {

// Where the sound goes. The real sink is a QSoundEffect; tests hand in their own.
class AlarmSink {
public:
    enum class Status { Null, Loading, Ready, Error };
    virtual ~AlarmSink() = default;
    virtual Status status() const = 0;
    virtual void play() = 0;
    virtual void stop() = 0;
    // Set by AlarmSound; the sink calls it whenever its status changes.
    std::function<void(Status)> status_changed;
};

class AlarmSound : public QObject {
    Q_OBJECT
public:
    // The real sound: a QSoundEffect (volume 0.35, played once) unless the platform is offscreen or there is
    // no audio output. The beep defaults to QApplication::beep.
    explicit AlarmSound(QObject* parent = nullptr, std::function<void()> beep = {});
    // With a given sink (nullptr: none) and beep (empty: QApplication::beep).
    AlarmSound(std::unique_ptr<AlarmSink> sink, std::function<void()> beep, QObject* parent = nullptr);
    ~AlarmSound() override;

    // Sounds the alarm once; repeated alarms come from repeated calls.
    void play();
    void stop();

    bool has_effect() const { return bool(_sink); }
    static QString sound_file();
    static constexpr double VOLUME = 0.35;

private:
    void beep();
    void on_status(AlarmSink::Status status);

    std::unique_ptr<AlarmSink> _sink;
    std::function<void()> _beep;
    bool _pending = false;  // a play went to the sink and was not yet answered by a beep or a stop
};

} // namespace kt
