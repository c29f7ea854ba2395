/*
 * Checks the form that takes the weights and colour readings of a finished batch. A test passes a
 * log to show_log(), edits the boxes, and reads the result from values(), is_dirty(), the status
 * text and the save button. The form compares with the log's stored values and not with the
 * rounded ones on display, so showing a log never counts as an edit. Saving itself is left to
 * whoever receives saveRequested.
 */
#include "support/test_main.h"

#include "logfile/roast_log.h"
#include "ui/dashboard/result_form.h"
#include "ui/kit/drag_spin.h"

#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest/QTest>

using namespace kt;

// The batch result inputs of the last batch.
class ResultFormTest : public QObject {
    Q_OBJECT

    static RoastLog log_with(double in, double out, std::optional<double> agtron = std::nullopt)
    {
        RoastLog log;
        log.weight_in_g = in;
        log.weight_out_g = out;
        log.agtron = agtron;
        return log;
    }

    // The form as the dashboard's graph card holds it, with its own drag filter.
    struct Form {
        // The form is built with the filter's address, so the filter must be declared first. It is
        // then also destroyed last.
        SpinDragFilter filter;
        ResultForm form{&filter};
    };

private Q_SLOTS:
    void noLog()
    {
        Form s;
        QVERIFY(!s.form.weight_in->isEnabled());
        QCOMPARE(s.form.status->text(), QStringLiteral("완료 배치 없음"));
        QCOMPARE(s.form.weight_out->text(), QStringLiteral("—"));
        QVERIFY(!s.form.save_btn->isEnabled());
        QVERIFY(!s.form.is_dirty());
    }

    void loss_data()
    {
        QTest::addColumn<double>("in");
        QTest::addColumn<double>("out");
        QTest::addColumn<QString>("loss");
        // An output of 0 means not weighed yet and shows a dash. Otherwise the loss is (in − out)
        // / in, so 1000 and 850 give 15.0%. An output above the input is an error, and that
        // includes an input of 0, where the division would be impossible.
        QTest::newRow("no roasted weight") << 1000.0 << 0.0 << "—";
        QTest::newRow("15 percent") << 1000.0 << 850.0 << "15.0%";
        QTest::newRow("out above in") << 1000.0 << 1000.5 << "오류 · 배출 > 투입";
        QTest::newRow("out without in") << 0.0 << 5.0 << "오류 · 배출 > 투입";
    }
    void loss()
    {
        QFETCH(double, in);
        QFETCH(double, out);
        QFETCH(QString, loss);
        Form s;
        const RoastLog log = log_with(1000.0, 0.0);
        s.form.show_log(&log);
        s.form.weight_in->setValue(in);
        s.form.weight_out->setValue(out);
        QCOMPARE(s.form.loss->text(), loss);
    }

    void unroundedWeightIsNotAChange()
    {
        // A queue batch of 333.3 g: the box shows 333 g, but nothing was edited.
        Form s;
        const RoastLog log = log_with(333.3, 280.04, 55.4);
        s.form.show_log(&log);
        QCOMPARE(s.form.weight_in->text(), QStringLiteral("333 g"));
        QVERIFY(!s.form.is_dirty());
        QCOMPARE(s.form.status->text(), QStringLiteral("저장됨"));
        QVERIFY(!s.form.save_btn->isEnabled());
        auto v = s.form.values();
        // The box shows 333, but values() hands back the stored 333.3 as long as the shown number
        // is unchanged, so saving another field loses no precision.
        QCOMPARE(v.weight_in, 333.3);
        QCOMPARE(v.weight_out, 280.04);
        QCOMPARE(v.agtron, std::optional<double>(55.4));
        // Editing another field keeps the stored weights; editing the weight stores what is shown.
        s.form.agtron_ground->setValue(60);
        QVERIFY(s.form.is_dirty());
        v = s.form.values();
        QCOMPARE(v.weight_in, 333.3);
        QCOMPARE(v.agtron_ground, std::optional<double>(60.0));
        s.form.weight_in->setValue(340);
        QCOMPARE(s.form.values().weight_in, 340.0);
        QCOMPARE(s.form.status->text(), QStringLiteral("저장 안 됨"));
        QVERIFY(s.form.save_btn->isEnabled());
        s.form.weight_in->setValue(333);  // back to the shown value: the stored one again
        // Zero in a reading's box means no value, which is what the log holds, so both fields are
        // back to their stored state.
        s.form.agtron_ground->setValue(0);
        QVERIFY(!s.form.is_dirty());
    }

    void dirtyRule()
    {
        Form s;
        const RoastLog log = log_with(1000.0, 850.0);
        s.form.show_log(&log);
        s.form.weight_out->setValue(850.0);
        QVERIFY(!s.form.is_dirty());
        s.form.agtron->setValue(1);  // from nothing to a value
        QVERIFY(s.form.is_dirty());
        s.form.agtron->setValue(0);  // 0 is no value
        QVERIFY(!s.form.is_dirty());
        QCOMPARE(s.form.values().agtron, std::nullopt);
    }

    void weightsTakeTheRoastersRange()
    {
        Form s;
        const RoastLog log = log_with(600000.0, 510000.0);
        s.form.show_log(&log);
        // QDoubleSpinBox clamps to its range, so a maximum below 600000 g would show a wrong
        // weight for this log.
        QCOMPARE(s.form.weight_in->maximum(), 1000000.0);
        QCOMPARE(s.form.values().weight_in, 600000.0);
        QVERIFY(!s.form.is_dirty());
    }

    void returnAsksForSave()
    {
        Form s;
        const RoastLog log = log_with(1000.0, 850.0);
        s.form.show_log(&log);
        QSignalSpy spy(&s.form, &ResultForm::saveRequested);
        QTest::keyClick(s.form.weight_out, Qt::Key_Return);
        QCOMPARE(spy.count(), 1);
        // This field is a compound widget, so the key goes to the line edit inside it. The
        // keypad's Enter must work like Return.
        QTest::keyClick(s.form.agtron->findChild<QLineEdit*>(), Qt::Key_Enter);
        QCOMPARE(spy.count(), 2);
        // Return asks for a save even with nothing edited and the save button disabled, so a
        // receiver of saveRequested can't assume that the form has changed.
        QVERIFY(!s.form.save_btn->isEnabled());
    }

    void errorAndSaved()
    {
        Form s;
        const RoastLog log = log_with(1000.0, 850.0);
        s.form.show_log(&log);
        // An error takes the place of the status text until show_saved() replaces it.
        s.form.set_error(QStringLiteral("배출 중량은 투입 중량보다 클 수 없습니다"));
        QCOMPARE(s.form.status->text(), QStringLiteral("배출 중량은 투입 중량보다 클 수 없습니다"));
        s.form.show_saved();
        QCOMPARE(s.form.status->text(), QStringLiteral("저장됨"));
    }
};
KT_TEST_CLASS(ResultFormTest)

#include "tst_result_form.moc"
