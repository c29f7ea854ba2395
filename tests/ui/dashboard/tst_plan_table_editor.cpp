/*
 * Drives ScheduleEditDialog as an operator would and checks what it accepts, refuses and returns.
 * Each test builds an Editor, which makes a plan for a simulated roaster and opens a dialog on it
 * without a parent window. Edits go through the dialog's own widgets or through probe(), which
 * reaches its inner state. The outcome is read back from rows(), the candidate adjustment, the
 * message label, the apply button and result_adjust. A table that can't be applied disables the
 * apply button, while a mere warning sets the message and leaves the button enabled.
 */
#include "support/fixtures/choice_fixtures.h"
#include "support/fixtures/catalog_fixtures.h"
#include "support/test_main.h"

#include "engine/auto_plan.h"
#include "catalog/catalog.h"
#include "core/i18n.h"
#include "ui/dashboard/plan_table_editor.h"
#include "support/plan_table_probe.h"
#include "ui/kit/box_answerer.h"
#include "ui/kit/widgets.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTableWidget>
#include <QtTest/QTest>

using namespace kt;
using namespace kt::test;

namespace {

// Members are destroyed in reverse order, so the dialog goes before the profile and plan that were
// handed to its constructor. Keep dlg last.
struct Editor {
    RoasterProfile profile;
    RoastPlan plan;
    std::unique_ptr<ScheduleEditDialog> dlg;
    // The reference log is a plain pointer that the Editor doesn't own, so a test that passes one
    // must declare the log before the Editor.
    explicit Editor(const PlanAdjust& adjust = {}, const RoastLog* reference = nullptr,
                    RoasterProfile p = sim_profile("simulator", 1000.0))
        : profile(std::move(p))
    {
        // An empty adjustment becomes nullopt, so the plan is then built without one. The dialog
        // is given the adjustment itself in both cases.
        plan = make_plan(profile, RoastLevel::MEDIUM, 500.0, 0.0,
                         adjust.is_empty() ? std::nullopt : std::optional<PlanAdjust>(adjust), reference);
        dlg = std::make_unique<ScheduleEditDialog>(nullptr, profile, plan, adjust, reference, QSize(1400, 1000));
    }
    // Rows as an adjustment's table; START first.
    static PlanAdjust with_rows(std::vector<ControlStep> steps)
    {
        // Only the schedule is set. The scalar targets stay unset, so a test that starts from
        // these rows begins with the table as its one adjustment.
        PlanAdjust a;
        a.schedule = ControlSchedule(std::move(steps));
        return a;
    }
    // The label carries refusals as well as warnings, so a non-empty text alone doesn't prove that
    // the table was refused. Tests check it together with the apply button or the row count.
    QString text() const { return dlg->message->text(); }
};

} // namespace

// Qt Test runs the private slots as tests and feeds each one from the slot of the same name ending
// in _data, where there is one. Every test builds its own dialog, so what passes from one to the
// next is process-wide state such as the language.
class ScheduleEditorTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this once, ahead of the first test, so the application data and catalog are
    // set up before a plan or dialog is made.
    void initTestCase() { isolate_app_data(); install_catalog_hooks(); set_catalog_dir(std::nullopt); }

    void opensOnTheAutomaticTable()
    {
        // With no adjustment the dialog shows the automatic table, and nothing counts as touched.
        // Applying it unchanged must give an empty result_adjust, otherwise merely opening and
        // confirming the editor would turn the automatic values into an override.
        Editor e;
        QCOMPARE(e.dlg->table->rowCount(), 3);
        QVERIFY(probe(*e.dlg).scalar_touched().empty());
        QVERIFY(e.dlg->apply_btn->isEnabled());
        QVERIFY(e.dlg->import_btn->isHidden());
        QCOMPARE(e.dlg->windowTitle(), QStringLiteral("자동 설정 단계표 편집"));
        {
            // The conditions read as one list in English: capitalised alike.
            set_language(QStringLiteral("en"));
            // A failing QCOMPARE leaves the function early, so the language is restored by a
            // guard. Otherwise the later tests, which compare Korean texts, would fail too.
            const auto back = qScopeGuard([] { set_language(QStringLiteral("ko")); });
            Editor en;
            QComboBox* cond = en.dlg->condition_box(1);
            QStringList items;
            for (int i = 0; i < cond->count(); ++i) items << cond->itemText(i);
            QCOMPARE(items, (QStringList{QStringLiteral("BT ≥"), QStringLiteral("Maillard start"), QStringLiteral("First crack")}));
        }
        QTest::mouseClick(e.dlg->apply_btn, Qt::LeftButton);
        QCOMPARE(e.dlg->result(), int(QDialog::Accepted));
        QVERIFY(e.dlg->result_adjust.is_empty());
    }

    void scalarsFollowTheAutomaticValues()
    {
        Editor e;
        ValueSlider* dtr = probe(*e.dlg).scalar_spins()["dtr"];
        const double start = dtr->value();
        // Touched means different from the automatic value, not once moved: going up by 2 marks
        // dtr, and returning to the start value clears the mark and drops dtr from the candidate.
        dtr->setValue(start + 2.0);
        QVERIFY(probe(*e.dlg).scalar_touched().count("dtr"));
        dtr->setValue(start);
        QVERIFY(!probe(*e.dlg).scalar_touched().count("dtr"));
        QVERIFY(!probe(*e.dlg).candidate()->dtr);
        ValueSlider* charge = probe(*e.dlg).scalar_spins()["charge_temp"];
        ValueSlider* maillard = probe(*e.dlg).scalar_spins()["maillard_bt"];
        const double before = maillard->value();
        // The Maillard temperature is derived from the charge temperature until it is edited
        // itself. Raising the charge by 5 raises it by 5, yet only the charge becomes part of the
        // candidate, so the follower stays automatic.
        charge->setValue(charge->value() + 5.0);
        QCOMPARE(maillard->value(), before + 5.0);
        QVERIFY(!probe(*e.dlg).scalar_touched().count("maillard_bt"));
        QVERIFY(probe(*e.dlg).candidate()->charge_temp);
        QVERIFY(!probe(*e.dlg).candidate()->maillard_bt);
    }

    void heatPause_data()
    {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<bool>("accepted");
        // A pause of 3 s lies between two accepted values, 0 for no pause and 5, so the editor
        // must refuse a pause that is too short rather than treat every number from 0 up as valid.
        QTest::newRow("3 s refused") << 3 << false;
        QTest::newRow("0 s") << 0 << true;
        QTest::newRow("5 s") << 5 << true;
    }
    void heatPause()
    {
        QFETCH(int, seconds);
        QFETCH(bool, accepted);
        Editor e;
        // A heat of its own for the row, whatever the automatic table gives it, so the table is an edit.
        QSpinBox* heat = e.dlg->control_box(1, Control::HEAT);
        heat->setValue(heat->value() - 10);
        e.dlg->pause_box(1)->setValue(seconds);
        QCOMPARE(e.dlg->apply_btn->isEnabled(), accepted);
        if (!accepted) {
            QVERIFY(!e.text().isEmpty());
            return;
        }
        const std::optional<PlanAdjust> candidate = probe(*e.dlg).candidate();
        QVERIFY(candidate && candidate->schedule);
        // value_or(0) lets the 0 s case pass whether the step stores a zero or no pause at all.
        QCOMPARE(candidate->schedule->steps()[1].pause_s().value_or(0), std::int64_t(seconds));
    }

    // Escape leaves the editor as the other forms are left: a typed table or target is not dropped without a
    // question; "취소" is the operator's own discard.
    void escape_asks_when_edited_data()
    {
        QTest::addColumn<QString>("edit");     // empty: nothing typed
        QTest::addColumn<QString>("answer");
        // QDialog's own results are 0 for Rejected and 1 for Accepted, so -1 can't be mistaken for
        // either.
        QTest::addColumn<int>("result");       // the dialog's result; -1 still open
        QTest::newRow("not edited") << "" << "" << int(QDialog::Rejected);
        // Two kinds of edit with three answers each give six cases, since a changed table and a
        // changed target must both raise the question.
        for (const char* edit : {"table", "target"}) {
            const QString e = QString::fromLatin1(edit);
            QTest::addRow("%s, save", edit) << e << "저장 후 전환" << int(QDialog::Accepted);
            QTest::addRow("%s, discard", edit) << e << "버리고 전환" << int(QDialog::Rejected);
            QTest::addRow("%s, keep editing", edit) << e << "계속 편집" << -1;
        }
        QTest::newRow("table, the cancel button") << "table" << "cancel button" << int(QDialog::Rejected);
    }
    void escape_asks_when_edited()
    {
        QFETCH(QString, edit);
        QFETCH(QString, answer);
        QFETCH(int, result);
        Editor e;
        QSignalSpy finished(e.dlg.get(), &QDialog::finished);
        // open() returns at once, unlike exec(), so the test can go on to type and press keys. The
        // spy is attached before it to catch the finished signal.
        e.dlg->open();
        QVERIFY(QTest::qWaitForWindowExposed(e.dlg.get()));
        if (edit == QLatin1String("table")) e.dlg->control_box(1, Control::HEAT)->setValue(e.dlg->control_box(1, Control::HEAT)->value() + 5);
        if (edit == QLatin1String("target")) probe(*e.dlg).scalar_spins().at(QStringLiteral("drop_bt"))->setValue(probe(*e.dlg).scalar_spins().at(QStringLiteral("drop_bt"))->value() - 2);
        // The answerer has to be in place before the key press, because the question comes up
        // while the key is being handled. Where no question is expected, the number of recorded
        // texts must stay 0.
        BoxAnswerer answerer(answer.isEmpty() ? QStringLiteral("계속 편집") : answer);
        if (answer == QLatin1String("cancel button")) e.dlg->cancel_btn->click();
        else QTest::keyClick(e.dlg.get(), Qt::Key_Escape);
        // A question is due only when something was edited and the way out is Escape. The cancel
        // button discards the same edit without asking.
        const bool asks = !edit.isEmpty() && answer != QLatin1String("cancel button");
        QCOMPARE(answerer.texts.size(), asks ? 1 : 0);
        QCOMPARE(e.dlg->isVisible(), result < 0);
        if (result >= 0) {
            QCOMPARE(finished.count(), 1);
            QCOMPARE(e.dlg->result(), result);
        }
        // Saved is applied: what was typed is the result.
        if (result == int(QDialog::Accepted)) QVERIFY(!e.dlg->result_adjust.is_empty());
        if (result < 0) QVERIFY(e.dlg->has_edits());
    }

    void addStep_data()
    {
        QTest::addColumn<int>("highest");   // 0: the highest BT row is max − 5
        QTest::addColumn<int>("expected");  // the new threshold; 0: refused
        // A new row goes 10 above the highest BT threshold, so 175 gives 185. From max − 5 the
        // same step would land 5 above the maximum, and the row is refused rather than lowered to
        // fit.
        QTest::newRow("after 160 and 175") << 175 << 185;
        QTest::newRow("at max − 5 refused") << 0 << 0;
    }
    void addStep()
    {
        QFETCH(int, highest);
        QFETCH(int, expected);
        // This first editor serves only to read max_bt(), which the rows of the second one depend
        // on. Its name hides the probe() helper inside this test.
        Editor probe;
        const int top = highest ? highest : probe.dlg->max_bt() - 5;
        Editor e(Editor::with_rows({ControlStep(StepTrigger::START), ControlStep(StepTrigger::BT, 160, 50),
                                    ControlStep(StepTrigger::BT, top, 40)}));
        const int rows = e.dlg->table->rowCount();
        QTest::mouseClick(e.dlg->add_btn, Qt::LeftButton);
        if (expected) {
            QCOMPARE(e.dlg->table->rowCount(), rows + 1);
            QCOMPARE(e.dlg->rows().back().bt, expected);
            QCOMPARE(e.dlg->rows().back().trigger, StepTrigger::BT);
        } else {
            QCOMPARE(e.dlg->table->rowCount(), rows);
            QCOMPARE(e.text(), QStringLiteral("BT 단계는 %1°C 이하로 추가할 수 있습니다.").arg(probe.dlg->max_bt()));
        }
    }

    void addRefusedAtTwelveRows()
    {
        std::vector<ControlStep> steps{ControlStep(StepTrigger::START)};
        // The START row and eleven BT rows, from 100 to 150 in steps of 5, fill the table to its
        // limit of twelve.
        for (int i = 0; i < 11; ++i) steps.emplace_back(StepTrigger::BT, 100 + i * 5);
        Editor e(Editor::with_rows(steps));
        QCOMPARE(e.dlg->table->rowCount(), 12);
        // Calling the method directly shows that the limit is kept there, whatever state the add
        // button is in.
        probe(*e.dlg).add_bt_step();
        QCOMPARE(e.dlg->table->rowCount(), 12);
        QCOMPARE(e.text(), QStringLiteral("단계표는 12행까지 만들 수 있습니다."));
    }

    void duplicateThresholdsAndDelete()
    {
        Editor e(Editor::with_rows({ControlStep(StepTrigger::START), ControlStep(StepTrigger::BT, 160, 50),
                                    ControlStep(StepTrigger::BT, 170, 40)}));
        e.dlg->control_box(1, Control::HEAT)->setValue(55);       // an edit of the first BT row
        // Two rows at 160 make the table unreadable as a schedule: there is no candidate and apply
        // is disabled, but rows() still gives the rows as typed.
        e.dlg->bt_slider(2)->setValue(160);                       // now a duplicate
        QVERIFY(!e.dlg->apply_btn->isEnabled());
        QVERIFY(!e.text().isEmpty());
        QVERIFY(!probe(*e.dlg).candidate());
        // Deleting the duplicate works on these rows, not on another table, and keeps the other edit.
        QTest::mouseClick(e.dlg->delete_buttons[2], Qt::LeftButton);
        QCOMPARE(e.dlg->table->rowCount(), 2);
        QCOMPARE(e.dlg->rows()[1].bt, 160);
        QCOMPARE(e.dlg->rows()[1].heat, 55);
        QVERIFY(e.dlg->apply_btn->isEnabled());
        // Adding on an unreadable table also appends to the rows as they stand.
        probe(*e.dlg).add_bt_step();
        e.dlg->bt_slider(2)->setValue(160);
        QVERIFY(!e.dlg->apply_btn->isEnabled());
        probe(*e.dlg).add_bt_step();
        QCOMPARE(e.dlg->table->rowCount(), 4);
        QCOMPARE(e.dlg->rows()[1].heat, 55);
        QCOMPARE(e.dlg->rows()[3].bt, 170);
    }

    void altArrowsMoveTheRow()
    {
        Editor e(Editor::with_rows({ControlStep(StepTrigger::START), ControlStep(StepTrigger::BT, 160, 50),
                                    ControlStep(StepTrigger::BT, 170, 40)}));
        e.dlg->show();
        QSpinBox* box = e.dlg->control_box(1, Control::AIR);
        box->setFocus();
        // The row is selected through the focus change, so pending events are processed before the
        // selection is read.
        QCoreApplication::processEvents();
        QCOMPARE(probe(*e.dlg).selected_row(), 1);
        QTest::keyClick(box, Qt::Key_Down, Qt::AltModifier);
        QCOMPARE(e.dlg->rows()[2].bt, 160);
        QCOMPARE(e.dlg->rows()[1].bt, 170);
        // The selection travels with the moved row. That is why the next Alt+Up, sent to the table
        // and not to a box, brings the same row back.
        QCOMPARE(probe(*e.dlg).selected_row(), 2);
        QCOMPARE(e.dlg->control_box(1, Control::AIR)->value(), -1);   // consumed: the box did not step
        QTest::keyClick(e.dlg->table, Qt::Key_Up, Qt::AltModifier);
        QCOMPARE(e.dlg->rows()[1].bt, 160);
        // Row 1 never moves above the charge row.
        probe(*e.dlg).move_row(1, -1);
        QCOMPARE(e.dlg->rows()[0].trigger, StepTrigger::START);
        QVERIFY(!e.dlg->move_up_buttons[1]->isEnabled());
        QVERIFY(!e.dlg->move_down_buttons[2]->isEnabled());
    }

    void conditionChangeKeepsTheValue()
    {
        Editor e(Editor::with_rows({ControlStep(StepTrigger::START), ControlStep(StepTrigger::BT, 160, 50)}));
        // Index 0 is the BT condition and index 1 the Maillard start, in the order checked in
        // opensOnTheAutomaticTable.
        e.dlg->condition_box(1)->setCurrentIndex(1);   // Maillard
        const double maillard = probe(*e.dlg).scalar_spins()["maillard_bt"]->value();
        QCOMPARE(e.dlg->bt_slider(1)->value(), maillard);
        e.dlg->condition_box(1)->setCurrentIndex(0);
        // Going back to BT keeps the temperature last shown, the Maillard one, and not the 160 the
        // row began with.
        QCOMPARE(e.dlg->rows()[1].bt, int(maillard));
    }

    void skipWarningDoesNotBlock()
    {
        Editor e;
        const int fc = int(probe(*e.dlg).scalar_spins()["fc_bt"]->value());
        probe(*e.dlg).add_bt_step();
        // The automatic table has rows 0 to 2, so the added one is row 3. A threshold 3 above the
        // first crack target brings up a message, but the table can still be applied.
        e.dlg->bt_slider(3)->setValue(fc + 3);
        QVERIFY(e.dlg->apply_btn->isEnabled());
        QVERIFY(!e.text().isEmpty());
    }

    void importFromAnotherRoaster()
    {
        RoastLog ref = finished_log(QStringLiteral("Other"));
        // The log names a different machine and holds a control change. Import may take over its
        // targets but not its control values, so the table keeps the automatic number of rows.
        ref.roaster_name = QStringLiteral("Some other machine");
        ControlChange change;
        change.index = 100;
        change.value = 60.0;
        ref.controls.push_back(change);
        Editor e({}, &ref);
        QVERIFY(!e.dlg->import_btn->isHidden());
        QTest::mouseClick(e.dlg->import_btn, Qt::LeftButton);
        QVERIFY(!probe(*e.dlg).scalar_touched().empty());
        QVERIFY(!e.dlg->result_adjust.schedule);
        QCOMPARE(e.dlg->table->rowCount(), int(e.plan.auto_schedule.steps().size()));
        QVERIFY2(!e.text().isEmpty(), "the warning that control values were not taken");
    }

    void dialogSize_data()
    {
        QTest::addColumn<QSize>("available");
        QTest::addColumn<QSize>("expected");
        // The size is the available one less 24 each way, at most 1100 × 760 and at least 1 × 1.
        // So 800 × 500 gives 776 × 476, and 10 × 10, which would come to −14, gives 1 × 1.
        QTest::newRow("large") << QSize(1920, 1080) << QSize(1100, 760);
        QTest::newRow("small") << QSize(800, 500) << QSize(776, 476);
        QTest::newRow("tiny") << QSize(10, 10) << QSize(1, 1);
    }
    void dialogSize()
    {
        QFETCH(QSize, available);
        QFETCH(QSize, expected);
        QCOMPARE(ScheduleEditDialog::dialog_size(available), expected);
    }
};
// A Q_OBJECT class defined in a .cpp file needs its generated .moc file included after the class,
// so keep the include below this line.
KT_TEST_CLASS(ScheduleEditorTest)

#include "tst_plan_table_editor.moc"
