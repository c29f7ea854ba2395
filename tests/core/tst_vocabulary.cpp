/*
 * Checks the basic value types and word tables that the rest of the program shares. The sample
 * tests build values through chained with() calls and compare what raw and filtered access report.
 * The status tests feed text fields to DeviceStatus and read back the parsed mode and segment
 * count. The remaining tests pin the words, slots, prefixes and labels tied to the enums, plus the
 * temperature conversion. No state passes from one test to the next, so they can run in any order.
 */
#include "core/events.h"
#include "core/signals.h"
#include "support/test_main.h"

#include <QtTest/QTest>
#include <type_traits>

using namespace kt;

// QtTest runs each private slot as a test, except that a slot ending in _data supplies the rows
// for the slot of the same name.
class Vocabulary : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sample_absent_differs_from_nan()
    {
        const Sample none(1.5);
        const Sample nan = none.with(Signal::BT, std::nan(""));
        QVERIFY(!none.has(Signal::BT));
        QVERIFY(nan.has(Signal::BT));
        QVERIFY(std::isnan(*nan.raw(Signal::BT)));
        // has() and raw() still report a stored NaN, but bt() yields a value only for a finite
        // reading. Infinity is filtered the same way through et().
        QVERIFY(!nan.bt());
        QVERIFY(!none.bt());
        QVERIFY(!nan.with(Signal::ET, INFINITY).et());
        // BT is already present as NaN, so this replaces it, and signals() must list BT once.
        const Sample s = nan.with(Signal::BT, 201.25).with(Signal::AIR, 40);
        QCOMPARE(*s.bt(), 201.25);
        QCOMPARE(s.signals(), (std::vector<Signal>{Signal::BT, Signal::AIR}));
        QCOMPARE(s.without(Signal::AIR).signals(), std::vector<Signal>{Signal::BT});
        // Cheap to hand across threads: a plain value without heap storage.
        static_assert(std::is_trivially_copyable_v<Sample>);
        QVERIFY(sizeof(Sample) <= 112);
    }

    void sample_equality_treats_nan_as_equal()
    {
        // NaN never equals itself under ==, so a plain comparison of doubles would fail here. The
        // two samples also set their signals in opposite order, which must not matter.
        const Sample a = Sample(2).with(Signal::BT, std::nan("")).with(Signal::ET, 150);
        const Sample b = Sample(2).with(Signal::ET, 150).with(Signal::BT, std::nan(""));
        QVERIFY(a == b);
        QVERIFY(!(a == b.with(Signal::ET, 151)));
        QVERIFY(!(a == b.without(Signal::BT)));
        QVERIFY(!(a == b.with_t(3)));
    }

    void device_status_mode_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("expectedMode");     // -1: none
        QTest::addColumn<int>("expectedSegments"); // -1: none
        QTest::newRow("05") << "05" << 5 << 18;
        // A mode can parse and still have no segment count, as here and for 43. That differs from
        // 41 and 42, whose count is 0.
        QTest::newRow("02") << "02" << 2 << -1;
        QTest::newRow("03") << "03" << 3 << 19;
        QTest::newRow("04") << "04" << 4 << 19;
        QTest::newRow("41") << "41" << 41 << 0;
        QTest::newRow("42") << "42" << 42 << 0;
        QTest::newRow("43") << "43" << 43 << -1;
        QTest::newRow("one digit") << "5" << -1 << -1;
        QTest::newRow("three digits") << "005" << -1 << -1;
        QTest::newRow("blank") << " 5" << -1 << -1;
        QTest::newRow("empty") << "" << -1 << -1;
        // These are digits in Unicode but not ASCII: as UTF-8 the two characters take four bytes
        // here and six in the next row.
        QTest::newRow("arabic-indic digits") << QString::fromUtf8("٠٥") << -1 << -1;
        QTest::newRow("fullwidth digits") << QString::fromUtf8("０５") << -1 << -1;
    }

    void device_status_mode()
    {
        QFETCH(QString, mode);
        QFETCH(int, expectedMode);
        QFETCH(int, expectedSegments);
        const DeviceStatus st("ceroffee", "c1", 3.0, {{"mode", mode.toStdString()}});
        // An empty optional becomes -1, matching the table's marker for none.
        QCOMPARE(st.mode().value_or(-1), expectedMode);
        QCOMPARE(st.remaining_segments().value_or(-1), expectedSegments);
    }

    void device_status_copies_fields()
    {
        DeviceStatus::Fields fields{{"mode", "05"}};
        const DeviceStatus st("ceroffee", "c1", 0.0, fields);
        fields["mode"] = "07";
        QCOMPARE(*st.field("mode"), std::string("05"));
        QVERIFY(!DeviceStatus("x", "c", 0, {}).mode());
        // fields() hands out a const view only.
        static_assert(std::is_const_v<std::remove_reference_t<decltype(st.fields())>>);
    }

    void words_round_trip()
    {
        // Two values sharing one word would fail here, since the word can only map back to one of
        // them.
        for (Signal s : ALL_SIGNALS) QCOMPARE(signal_from_string(to_string(s)), std::optional(s));
        for (Control c : ALL_CONTROLS) QCOMPARE(control_from_string(to_string(c)), std::optional(c));
        for (RoastEvent e : ALL_EVENTS) QCOMPARE(event_from_string(to_string(e)), std::optional(e));
        QCOMPARE(event_from_string("FCs"), std::optional(RoastEvent::FC_START));
        QVERIFY(!event_from_string("FC_START"));
        QVERIFY(!signal_from_string("bt"));
        QCOMPARE(to_string(DeviceAction::EJECT), std::string_view("eject"));
        QCOMPARE(control_label_ko(Control::DRUM), QString::fromUtf8("드럼 속도"));
    }

    void event_tables()
    {
        // Slots are 0..7 in TIMEINDEX_SLOTS order and TP has none.
        for (std::size_t i = 0; i < TIMEINDEX_SLOTS.size(); ++i)
            QCOMPARE(timeindex_slot(TIMEINDEX_SLOTS[i]), std::optional<int>(int(i)));
        QVERIFY(!timeindex_slot(RoastEvent::TP));
        QCOMPARE(computed_prefix(RoastEvent::DRY_END), std::string_view("DRY"));
        QCOMPARE(computed_prefix(RoastEvent::COOL_END), std::string_view("COOL"));
        QCOMPARE(*cloud_event_prefix(RoastEvent::CHARGE), std::string_view("charge"));
        QCOMPARE(*cloud_event_prefix(RoastEvent::DROP), std::string_view("drop"));
        QVERIFY(!cloud_event_prefix(RoastEvent::FC_END));
        QVERIFY(!cloud_event_prefix(RoastEvent::SC_END));
        QVERIFY(!cloud_event_prefix(RoastEvent::COOL_END));
        QCOMPARE(event_label_ko(RoastEvent::DRY_END), QString::fromUtf8("마이야르"));
        QCOMPARE(event_label_ko(RoastEvent::FC_END), QString::fromUtf8("1차팝 끝"));
    }

    void fahrenheit()
    {
        QCOMPARE(f_to_c(212), 100.0);
        // QCOMPARE's tolerance for doubles is relative, so an expected 0.0 needs an exact zero.
        QCOMPARE(f_to_c(32), 0.0);
        QCOMPARE(f_to_c(-40), -40.0);
    }
};
KT_TEST_CLASS(Vocabulary)

#include "tst_vocabulary.moc"
