// Control values in device units: the percent form, written and manual units, no clamping where the
// unit has none, and the general number form.

#include "support/test_main.h"
#include "ui/kit/control_values.h"

#include <QtTest/QTest>
#include <cmath>

using namespace kt;

namespace {

// The percent is scaled into lo..hi and offset is added on top, so 50 % of 0–200 with offset 10
// gives 110. With integer set the text shows a whole number.
ControlSpec written(const QString& unit, double lo, double hi, bool integer = true, double offset = 0.0)
{
    ControlSpec s;
    s.unit = unit;
    s.raw_min = lo;
    s.raw_max = hi;
    s.integer = integer;
    s.offset = offset;
    return s;
}

// Passing nullopt for both bounds leaves nothing to scale into, and the text then falls back to
// the percent form without the unit.
ManualControlUnit manual(const QString& unit, std::optional<double> lo = 0.0, std::optional<double> hi = 100.0)
{
    ManualControlUnit u;
    u.unit = unit;
    u.raw_min = lo;
    u.raw_max = hi;
    return u;
}

const QString DASH = QString::fromUtf8("—");

} // namespace

// A row's spec; wrapped because the variant's comparisons do not compile for Qt's meta-type checks.
struct SpecCase {
    // Empty means no spec at all, which gives the percent form.
    std::optional<kt::DisplaySpec> spec;
};
Q_DECLARE_METATYPE(SpecCase)

class ControlValueTextTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void text_data()
    {
        QTest::addColumn<double>("pct");
        QTest::addColumn<SpecCase>("spec");
        QTest::addColumn<QString>("expected");
        const SpecCase none;
        // 57.5 lies halfway between 57 and 58 and goes to the even one, 58. The next two rows go
        // down to 56 and 0, where rounding halves up would give 57 and 1.
        QTest::newRow("no spec 57.5 to even") << 57.5 << none << "58%";
        QTest::newRow("no spec 56.5 to even") << 56.5 << none << "56%";
        QTest::newRow("no spec 0.5 to even") << 0.5 << none << "0%";
        // The unit is blank once trimmed, so the 0–60 range is ignored; scaled, 42.4 would become
        // 25.
        QTest::newRow("blank unit is percent")
            << 42.4 << SpecCase{written("  ", 0, 60)} << "42%";
        // 62.5 % is an exact tie after the percent-to-raw mapping (57.5 is not: 57.5 / 100 * 100 < 57.5).
        QTest::newRow("written % integer ties to even")
            << 62.5 << SpecCase{written("%", 0, 100)} << "62%";
        QTest::newRow("written % integer")
            << 63.5 << SpecCase{written("%", 0, 100)} << "64%";
        // A manual unit is not rounded to a whole number, even when it is the percent sign.
        QTest::newRow("manual % keeps decimals")
            << 57.5 << SpecCase{manual("%")} << "57.5%";
        // 42 % of 60 is 25.2, which the integer spec rounds to 25.
        QTest::newRow("written Hz rounds")
            << 42.0 << SpecCase{written("Hz", 0, 60)} << "25 Hz";
        // 150 % would be 90 Hz, but a written spec holds at its upper bound. The manual RPM row
        // further down goes past its range instead: 1.2 × 1200 = 1440.
        QTest::newRow("written Hz clamps")
            << 150.0 << SpecCase{written("Hz", 0, 60)} << "60 Hz";
        QTest::newRow("written offset and trimmed unit")
            << 50.0 << SpecCase{written(" Pa ", 0, 200, true, 10)} << "110 Pa";
        QTest::newRow("written non-integer")
            << 33.3 << SpecCase{written("Hz", 0, 60, false)} << "19.98 Hz";
        QTest::newRow("manual without range")
            << 33.3 << SpecCase{manual("단계", std::nullopt, std::nullopt)} << "33%";
        QTest::newRow("manual RPM")
            << 50.0 << SpecCase{manual("RPM", 0, 1200)} << "600 RPM";
        QTest::newRow("manual no clamping")
            << 120.0 << SpecCase{manual("RPM", 0, 1200)} << "1440 RPM";
        // raw_min is the value at 0 %, not the smaller bound: 80 + 0.25 × (0 − 80) = 60.
        QTest::newRow("manual range runs downwards")
            << 25.0 << SpecCase{manual("Pa", 80, 0)} << "60 Pa";
        QTest::newRow("exponent from a million")
            << 100.0 << SpecCase{manual("Pa", 0, 1e6)} << "1e+06 Pa";
        QTest::newRow("six significant digits")
            << 100.0 / 3.0 << SpecCase{manual("Hz", 0, 100)} << "33.3333 Hz";
        // 0.005 % of 1 is 0.00005, small enough for the general number form to switch to an
        // exponent.
        QTest::newRow("small values exponent")
            << 0.005 << SpecCase{manual("Pa", 0, 1)} << "5e-05 Pa";
    }
    void text()
    {
        QFETCH(double, pct);
        QFETCH(SpecCase, spec);
        QFETCH(QString, expected);
        QCOMPARE(control_value_text(pct, spec.spec), expected);
    }

    // NaN counts as missing just like an empty optional, and the dash stands alone, without the
    // spec's unit.
    void missingValueIsDashWhateverTheSpec()
    {
        QCOMPARE(control_value_text(std::nullopt), DASH);
        QCOMPARE(control_value_text(std::nullopt, written("Hz", 0, 60)), DASH);
        QCOMPARE(control_value_text(std::nullopt, manual("RPM", 0, 1200)), DASH);
        QCOMPARE(control_value_text(std::nan(""), manual("RPM", 0, 1200)), DASH);
        QCOMPARE(control_value_text(std::nan("")), DASH);
    }

    // The log detail splits a text at its unit: the unit is the text's end, after one blank or none.
    void unitSplitsOff()
    {
        for (const QString& unit : {QStringLiteral("Hz"), QStringLiteral("mmH₂O"), QStringLiteral("단계")}) {
            // 40 % of 0–10 is 4, so removing the unit and the blank must leave exactly "4".
            const QString t = control_value_text(40.0, manual(unit, 0, 10));
            QVERIFY2(t.endsWith(QLatin1Char(' ') + unit), qPrintable(t));
            QCOMPARE(t.chopped(unit.size()).trimmed(), QStringLiteral("4"));
        }
    }

    // These values are already in their unit, so no range is applied and nothing is clamped: 1200
    // stays 1200 RPM. A blank unit again means percent, rounded to a whole number.
    void physical_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("unit");
        QTest::addColumn<QString>("expected");
        QTest::newRow("Hz") << 57.3 << "Hz" << "57.3 Hz";
        QTest::newRow("blank unit") << 57.3 << "" << "57%";
        QTest::newRow("RPM unscaled") << 1200.0 << "RPM" << "1200 RPM";
        QTest::newRow("beyond any range") << 250.0 << "%" << "250%";
        QTest::newRow("negative") << -3.5 << "Pa" << "-3.5 Pa";
    }
    void physical()
    {
        QFETCH(double, value);
        QFETCH(QString, unit);
        QFETCH(QString, expected);
        QCOMPARE(physical_value_text(value, unit), expected);
    }
    void physicalMissing() { QCOMPARE(physical_value_text(std::nullopt, QStringLiteral("Hz")), DASH); }
};
KT_TEST_CLASS(ControlValueTextTest)

#include "tst_control_values.moc"
