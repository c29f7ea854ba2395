/*
 * Plays the alarm through a sink wrapped round a QSoundEffect, and beeps when there is no sink,
 * the sink is in error or its play throws. play() marks the request as pending and hands it to the
 * sink; a later Error comes back through status_changed to on_status(), which beeps for that
 * request. Both beep() and stop() clear the mark, so one failed request does not beep twice.
 */
#include "ui/kit/alarm_sound.h"

#include "ui/kit/theme.h"

#include <QApplication>
#include <QAudioDevice>
#include <QGuiApplication>
#include <QMediaDevices>
#include <QPointer>
#include <QSoundEffect>
#include <QUrl>
#include <exception>

namespace kt {

namespace {

class SoundEffectSink final : public AlarmSink {
public:
    SoundEffectSink(const QString& file, QObject* owner) : _effect(new QSoundEffect(owner))
    {
        _effect->setVolume(float(AlarmSound::VOLUME));
        _effect->setLoopCount(1);
        // Connected before setSource(), so a status change raised while the source is being set
        // already reaches the listener.
        QObject::connect(_effect.data(), &QSoundEffect::statusChanged, _effect.data(), [this] {
            if (status_changed) status_changed(status());
        });
        _effect->setSource(QUrl::fromLocalFile(file));
    }
    ~SoundEffectSink() override { delete _effect.data(); }  // its status lambda points at this sink
    Status status() const override
    {
        // An effect that is gone reads as Error, which sends AlarmSound::play() to the beep.
        if (!_effect) return Status::Error;
        switch (_effect->status()) {
        case QSoundEffect::Null: return Status::Null;
        case QSoundEffect::Loading: return Status::Loading;
        case QSoundEffect::Ready: return Status::Ready;
        case QSoundEffect::Error: break;
        }
        return Status::Error;
    }
    void play() override
    {
        if (_effect) _effect->play();
    }
    void stop() override
    {
        if (_effect) _effect->stop();  // the effect may already be gone with its owner
    }

private:
    QPointer<QSoundEffect> _effect;
};

// A null result leaves AlarmSound without a sink, so play() goes straight to the beep.
std::unique_ptr<AlarmSink> real_sink(QObject* owner)
{
    try {
        if (QGuiApplication::platformName() == QLatin1String("offscreen")) return nullptr;
        if (QMediaDevices::audioOutputs().isEmpty()) return nullptr;
        return std::make_unique<SoundEffectSink>(AlarmSound::sound_file(), owner);
    } catch (const std::exception&) {
        return nullptr;
    }
}

} // namespace

AlarmSound::AlarmSound(QObject* parent, std::function<void()> beep) : QObject(parent), _beep(std::move(beep))
{
    _sink = real_sink(this);
    if (_sink) _sink->status_changed = [this](AlarmSink::Status s) { on_status(s); };
}

AlarmSound::AlarmSound(std::unique_ptr<AlarmSink> sink, std::function<void()> beep, QObject* parent)
    : QObject(parent), _sink(std::move(sink)), _beep(std::move(beep))
{
    if (_sink) _sink->status_changed = [this](AlarmSink::Status s) { on_status(s); };
}

AlarmSound::~AlarmSound()
{
    if (_sink) _sink->status_changed = nullptr;
}

QString AlarmSound::sound_file() { return theme::assets_dir() + QStringLiteral("/preheat-alarm.wav"); }

void AlarmSound::play()
{
    try {
        if (_sink && _sink->status() != AlarmSink::Status::Error) {
            // Set before the sink starts: if Error arrives during the call, on_status() must
            // already find the request pending.
            _pending = true;
            _sink->play();
            return;
        }
    } catch (const std::exception&) {
    }
    beep();
}

void AlarmSound::stop()
{
    _pending = false;
    try {
        if (_sink) _sink->stop();
    } catch (const std::exception&) {
    }
}

void AlarmSound::beep()
{
    _pending = false;
    try {
        if (_beep)
            _beep();
        else
            QApplication::beep();
    } catch (...) {
    }
}

void AlarmSound::on_status(AlarmSink::Status status)
{
    // A file still loading at play() can fail later, and the beep then stands in for it. With
    // nothing pending the failure stays silent.
    if (_sink && _pending && status == AlarmSink::Status::Error) beep();
}

} // namespace kt
