/*
 * Tests AlarmSound with a scripted sink in place of a real player. FakeSink reports play and stop
 * to a Recorder, which stamps them with a virtual clock, while the fallback beep is a callback
 * that counts or stamps itself. AlarmSound takes ownership of the sink, so tests that push status
 * changes keep a raw pointer taken before the move. The last test reads the real sound file.
 */
#include "support/test_main.h"
#include "core/clock.h"
#include "ui/kit/alarm_sound.h"

#include <QFile>
#include <QtTest/QTest>
#include <string>
#include <vector>

using namespace kt;

namespace {

struct Entry {
    double t;
    std::string what;
    // Times are compared exactly. The cadence test can rely on that because it advances the clock
    // in whole seconds, which a double holds without rounding.
    bool operator==(const Entry&) const = default;
};

// Records what reached the speaker, stamped with the virtual clock.
struct Recorder {
    ManualClock clock;
    std::vector<Entry> log;
    void add(const char* what) { log.push_back({clock.now(), what}); }
};

class FakeSink : public AlarmSink {
public:
    FakeSink(Recorder& r, Status s) : _r(r), _status(s) {}
    Status status() const override { return _status; }
    void play() override { _r.add("play"); }
    void stop() override { _r.add("stop"); }
    void change(Status s)
    {
        // Stored before the callback runs, so a listener that asks status() from inside it reads
        // the value it was just handed.
        _status = s;
        if (status_changed) status_changed(s);
    }

private:
    // A reference, so the Recorder must outlive the sink. The tests declare it before the
    // AlarmSound that owns the sink, and locals are destroyed in reverse order.
    Recorder& _r;
    Status _status;
};

} // namespace

class AlarmSoundTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void offscreen_beeps_without_multimedia()
    {
        int beeps = 0;
        AlarmSound sound(nullptr, [&] { ++beeps; });
        QVERIFY(!sound.has_effect());
        sound.play();
        sound.play();
        QCOMPARE(beeps, 2);
        sound.stop();  // nothing to stop
        QCOMPARE(beeps, 2);
    }

    void cadence_follows_the_callers()
    {
        // The operate screen ticks every second and asks for a sound every 10 s while the alarm rings.
        Recorder r;
        auto sink = std::make_unique<FakeSink>(r, AlarmSink::Status::Ready);
        int beeps = 0;
        AlarmSound sound(std::move(sink), [&] { ++beeps; });
        // The clock advances at the end of a pass, so tick 10 is logged at 10 s. An AlarmSound
        // that repeated by itself would add entries to the four plays and one stop expected.
        for (int tick = 0; tick <= 35; ++tick) {
            if (tick <= 30 && tick % 10 == 0) sound.play();
            if (tick == 35) sound.stop();
            r.clock.advance(1.0);
        }
        const std::vector<Entry> expected = {{0, "play"}, {10, "play"}, {20, "play"}, {30, "play"}, {35, "stop"}};
        QVERIFY(r.log == expected);
        QCOMPARE(beeps, 0);
    }

    void missing_file_beeps_once_per_play()
    {
        Recorder r;
        auto owned = std::make_unique<FakeSink>(r, AlarmSink::Status::Loading);
        FakeSink* sink = owned.get();
        std::vector<double> beeps;
        AlarmSound sound(std::move(owned), [&] { beeps.push_back(r.clock.now()); });

        sound.play();  // still loading: handed to the effect
        QCOMPARE(int(r.log.size()), 1);
        QVERIFY(beeps.empty());
        r.clock.advance(0.2);
        sink->change(AlarmSink::Status::Error);  // the load failed after the request: beep now
        QCOMPARE(beeps, std::vector<double>{0.2});
        sink->change(AlarmSink::Status::Error);  // nothing pending any more
        QCOMPARE(int(beeps.size()), 1);

        r.clock.advance(9.8);
        sound.play();  // already in error: at once, without the effect
        r.clock.advance(10);
        sound.play();
        QCOMPARE(beeps, (std::vector<double>{0.2, 10.0, 20.0}));
        QCOMPARE(int(r.log.size()), 1);
    }

    void stop_cancels_a_pending_beep()
    {
        Recorder r;
        auto owned = std::make_unique<FakeSink>(r, AlarmSink::Status::Loading);
        FakeSink* sink = owned.get();
        int beeps = 0;
        AlarmSound sound(std::move(owned), [&] { ++beeps; });
        sound.play();
        sound.stop();
        // The same failure beeps in the test above; here stop() came between it and the request.
        sink->change(AlarmSink::Status::Error);
        QCOMPARE(beeps, 0);
    }

    void failing_beep_is_swallowed()
    {
        AlarmSound sound(nullptr, [] { throw std::runtime_error("no speaker"); });
        sound.play();
        sound.stop();
    }

    void shipped_sound_is_a_short_wave_file()
    {
        QFile f(AlarmSound::sound_file());
        QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(AlarmSound::sound_file()));
        // Bytes 4 to 7 hold a length that varies with the file, so the checks skip from "RIFF" to
        // offset 8.
        const QByteArray head = f.read(44);
        QCOMPARE(head.left(4), QByteArray("RIFF"));
        QCOMPARE(head.mid(8, 8), QByteArray("WAVEfmt "));
        QVERIFY(f.size() > 1000 && f.size() < 200000);
    }
};
KT_TEST_CLASS(AlarmSoundTest)

#include "tst_alarm_sound.moc"
