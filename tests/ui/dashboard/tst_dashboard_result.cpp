// The dashboard's view of a finished batch: key-figure tiles with the diagnosis tile, phases, events, the hover
// readout, the CSV download, and the question and pending button when a newer batch meets unsaved result inputs.
#include "support/fixtures/catalog_fixtures.h"
#include "support/test_main.h"

#include "core/i18n.h"
#include "catalog/catalog.h"
#include "ui/dashboard/control_screen.h"
#include "ui/dashboard/batch_summary.h"
#include "ui/dashboard/result_form.h"
#include "ui/graph/roast_graph.h"
#include "ui/kit/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest/QTest>

using namespace kt;
using namespace kt::test;

namespace {

// 621 one-second samples, BT rising 0.18 °C/s (RoR 10.8), ET 40 °C above; CHARGE 10, TP 60, DRY_END 250,
// FC_START 490, DROP 610; heat 40 % before CHARGE, 70 % from sample 100, 20 % after DROP.
RoastLog view_log(const QString& roast_id)
{
    RoastLog log;
    // Samples start at 0 and are one second apart, so a sample index is also its time in seconds.
    // Times on the screen count from CHARGE and are therefore the index less 10.
    for (int i = 0; i <= 620; ++i) {
        log.timex.push_back(double(i));
        log.bt.push_back(100.0 + i * 0.18);
        log.et.push_back(140.0 + i * 0.18);
    }
    // Events hold sample indexes. The figures expected in the tests follow from them: DROP at 610
    // is 10:00 after CHARGE, and FC_START at 490 is 8:00. Moving one means recalculating tiles,
    // phases, readout and CSV rows.
    log.events[RoastEvent::CHARGE] = 10;
    log.events[RoastEvent::TP] = 60;
    log.events[RoastEvent::DRY_END] = 250;
    log.events[RoastEvent::FC_START] = 490;
    log.events[RoastEvent::DROP] = 610;
    log.controls.push_back({5, Control::HEAT, 40.0});
    log.controls.push_back({100, Control::HEAT, 70.0});
    log.controls.push_back({615, Control::HEAT, 20.0});
    log.weight_in_g = 1200.0;
    log.weight_out_g = 1020.0;
    log.agtron = 65.0;
    log.roast_epoch = 1.7e9;
    // The id decides whether a log is the batch already shown or a newer one. The tests on unsaved
    // inputs depend on this.
    log.roast_id = roast_id;
    log.title = QStringLiteral("Batch ") + roast_id;
    log.coffee_label = QStringLiteral("Guji");
    return log;
}

// Looks for the theme colour's text anywhere in the label's style sheet, so a colour used for
// something other than the text would also match.
bool styled_in(QLabel* label, const char* token) { return label->styleSheet().contains(theme::color(token).text()); }

// Answers every modal box or file dialog that opens with `answer`, until destroyed.
class ModalAnswerer : public QObject {
public:
    // A modal box blocks the caller in an event loop of its own, so the test cannot act after
    // opening it. The timer keeps firing inside that loop and finds the box from there. Create the
    // object before the call that may open one.
    explicit ModalAnswerer(std::function<void(QWidget*)> answer) : _answer(std::move(answer))
    {
        _timer.setInterval(10);
        connect(&_timer, &QTimer::timeout, this, [this] {
            if (QWidget* w = QApplication::activeModalWidget()) {
                // Counts timer ticks that met a modal widget, not boxes: one that outlasts a tick
                // is counted again. Tests should therefore ask whether it is above zero, not for
                // an exact number.
                ++count;
                _answer(w);
            }
        });
        _timer.start();
    }
    int count = 0;

private:
    std::function<void(QWidget*)> _answer;
    QTimer _timer;
};

void click_button(QWidget* w, const QString& text)
{
    auto* box = qobject_cast<QMessageBox*>(w);
    // The active modal widget may be something other than a message box, and that is left alone.
    if (!box) return;
    for (QAbstractButton* b : box->buttons())
        if (b->text() == text) {
            // Return at once, since the click can close the box and end the walk over its buttons.
            b->click();
            return;
        }
    // Without a button of that text the box is rejected, so a wrong label makes the test fail and
    // does not leave it blocked.
    box->reject();
}

// Reads one label from a list whose rows are nested layouts: column 0 is the event's name and
// column 2 its time and temperature. A row that is not a layout, or a cell that is not a label,
// gives an empty string. The row and column must exist.
QString event_cell(QLayout* list, int row, int column)
{
    QLayout* r = list->itemAt(row)->layout();
    auto* l = r ? qobject_cast<QLabel*>(r->itemAt(column)->widget()) : nullptr;
    return l ? l->text() : QString();
}

} // namespace

class DashboardLastBatchTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { isolate_app_data(); install_catalog_hooks(); set_catalog_dir(std::nullopt); }

    // The status title names each of title and coffee once: a batch titled with its coffee, as a start from
    // the dashboard titles it, shows its roaster in the title's place.
    void status_title_names_the_coffee_once_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("coffee");
        QTest::addColumn<QString>("shown");
        QTest::newRow("own title") << "Batch a" << "Guji" << "완료 · Batch a · Guji";
        QTest::newRow("titled with its coffee") << "Kenya AA test" << "Kenya AA test" << "완료 · Roaster 7 · Kenya AA test";
        QTest::newRow("no title") << "" << "Guji" << "완료 · Roaster 7 · Guji";
        QTest::newRow("no coffee") << "Batch a" << "" << "완료 · Batch a · 생두 미지정";
        // Blanks around the title are ignored when it is compared with the coffee; otherwise Guji
        // would appear twice.
        QTest::newRow("blanks around its coffee") << " Guji " << "Guji" << "완료 · Roaster 7 · Guji";
        // Taking the coffee out of the title leaves 2/3, which is shown as a batch position. Other
        // remainders, such as roast two rows below, are shown as they are.
        QTest::newRow("queued with its coffee") << "Kenya AA test 2/3" << "Kenya AA test" << "완료 · 배치 2/3 · Kenya AA test";
        QTest::newRow("queued without coffee") << "배치 2/3" << "" << "완료 · 배치 2/3 · 생두 미지정";
        QTest::newRow("its coffee and more") << "Kenya AA test roast" << "Kenya AA test" << "완료 · roast · Kenya AA test";
        // The coffee is matched as a whole word, so Kenya is not cut out of Kenyan.
        QTest::newRow("the coffee's word in another") << "Kenyan natural" << "Kenya" << "완료 · Kenyan natural · Kenya";
    }
    void status_title_names_the_coffee_once()
    {
        QFETCH(QString, title);
        QFETCH(QString, coffee);
        QFETCH(QString, shown);
        ControlScreen s({sim_profile("simulator", 2000.0)});
        RoastLog log = view_log(QStringLiteral("a"));
        log.title = title;
        log.coffee_label = coffee;
        // Set for every row, so that rows expecting another title also prove that the roaster's
        // name does not push it aside.
        log.roaster_name = QStringLiteral("Roaster 7");
        QVERIFY(s.set_last_log(log));
        QCOMPARE(s.summary->status_title->text(), shown);
    }

    void tiles_phases_and_events()
    {
        ControlScreen s({sim_profile("simulator", 2000.0)});
        QVERIFY(s.set_last_log(view_log(QStringLiteral("a"))));
        QCOMPARE(s.summary->status_title->text(), QStringLiteral("완료 · Batch a · Guji"));
        // 610 - 10 = 600 s from CHARGE to DROP.
        QCOMPARE(s.summary->kpis[0]->value->text(), QStringLiteral("10:00"));
        QCOMPARE(s.summary->kpis[1]->value->text(), QStringLiteral("0:50"));
        // BT at the turning point, sample 60, is 100 + 60 × 0.18 = 110.8, rounded to 111.
        QCOMPARE(s.summary->kpis[1]->extra->text(), QStringLiteral("/ 111°"));
        QCOMPARE(s.summary->kpis[2]->value->text(), QStringLiteral("8:00"));
        QCOMPARE(s.summary->kpis[3]->value->text(), QStringLiteral("120s"));
        // Development runs from 490 to 610, which is 120 s, and 120 of 600 s is 20.0%.
        QCOMPARE(s.summary->kpis[3]->extra->text(), QStringLiteral("· 20.0%"));
        QCOMPARE(s.summary->kpis[4]->value->text(), QStringLiteral("210°C"));
        // BT at DROP is 100 + 610 × 0.18 = 209.8, shown without decimals. The loss beside it is
        // (1200 - 1020) / 1200 = 15.0%.
        QCOMPARE(s.summary->kpis[5]->value->text(), QStringLiteral("15.0%"));
        QCOMPARE(s.summary->kpis[5]->caption->text(), QStringLiteral("중량 손실 · 1,200 → 1,020 g"));
        QVERIFY(s.summary->kpis[6]->value->text().contains(QStringLiteral("65")));
        QVERIFY(styled_in(s.summary->kpis[0]->value, "EMBER"));
        // Drying takes 250 - 10 = 240 s, the middle phase 490 - 250 = 240 s, and the last phase
        // repeats the development time and its share.
        QCOMPARE(s.summary->phase_values[0]->text(), QStringLiteral("4:00"));
        QCOMPARE(s.summary->phase_values[1]->text(), QStringLiteral("4:00"));
        QCOMPARE(s.summary->phase_values[2]->text(), QStringLiteral("2:00 · 20.0%"));
        // One row per recorded event, in sample order.
        QCOMPARE(s.summary->event_list->count(), 5);
        QCOMPARE(event_cell(s.summary->event_list, 0, 0), QStringLiteral("투입"));
        QCOMPARE(event_cell(s.summary->event_list, 0, 2), QStringLiteral("0:00 · 102°"));
        QCOMPARE(event_cell(s.summary->event_list, 4, 0), QStringLiteral("배출"));
        QVERIFY(s.summary->csv_btn->isEnabled() && s.summary->copy_sentence_btn->isEnabled());

        // Not roasted yet: the loss tile says so in its caption.
        RoastLog open = view_log(QStringLiteral("b"));
        // A weight of 0 means not entered, so the tile shows a dash and not a loss of 100%.
        open.weight_out_g = 0.0;
        QVERIFY(s.set_last_log(open));
        QCOMPARE(s.summary->kpis[5]->value->text(), QStringLiteral("—"));
        QCOMPARE(s.summary->kpis[5]->caption->text(), QStringLiteral("중량 손실 · 1,200 g → 미입력"));
        QCOMPARE(s.summary->event_list->count(), 5);   // the list was emptied before the new rows
    }

    void diagnosis_tile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("value");   // its start
        QTest::addColumn<QString>("extra");
        QTest::addColumn<QString>("colour");
        QTest::addColumn<QString>("tip");     // a piece of the tooltip
        QTest::newRow("nothing found") << "clean" << "진단 이상 없음" << "" << "OK" << "진단된 항목이 없습니다.";
        QTest::newRow("notes on targets only") << "targets" << "주의 2개" << "목표·열 상태 안내" << "BLUE"
                                               << "· 안내 · DTR 20.0% · 목표 16.5% 대비 +3.5%p";
        QTest::newRow("a warning among notes") << "crash" << "RoR 크래시 외 " << "경고 " << "AMBER" << "· 경고 · ";
    }
    void diagnosis_tile()
    {
        QFETCH(QString, kind);
        QFETCH(QString, value);
        QFETCH(QString, extra);
        QFETCH(QString, colour);
        QFETCH(QString, tip);
        RoastLog log = view_log(QStringLiteral("d"));
        // Both targets are missed: DTR is 20.0 against 16.5, and the drop temperature is 209.8
        // against 217.8, eight degrees low. That gives the two notes the tile counts.
        if (kind == "targets") log.plan = Json{{"effective", {{"dtr", 16.5}, {"drop_bt", 217.8}}}};
        if (kind == "crash") {
            // Flat from 15 s before first crack: the rate of rise collapses.
            for (std::size_t i = 475; i < log.bt.size(); ++i) log.bt[i] = log.bt[474];
            // The actual DTR of 20% is far from this target, which adds one note beside the
            // warning. The tile must lead with the warning and mention the note only at the end of
            // its second line.
            log.plan = Json{{"effective", {{"dtr", 10.0}}}};
        }
        ControlScreen s({sim_profile("simulator", 2000.0)});
        QVERIFY(s.set_last_log(log));
        KpiCard* tile = s.summary->kpis[7];
        QVERIFY2(tile->value->text().startsWith(value), qPrintable(tile->value->text()));
        QVERIFY2(extra.isEmpty() ? tile->extra->text().isEmpty() : tile->extra->text().startsWith(extra),
                 qPrintable(tile->extra->text()));
        // The screen is never shown here, so isVisible() would be false for every child.
        // isVisibleTo(&s) tells whether the label would appear if the screen did.
        QCOMPARE(tile->extra->isVisibleTo(&s), !extra.isEmpty());
        QVERIFY(styled_in(tile->value, colour.toLatin1().constData()));
        QCOMPARE(tile->caption->text(), QStringLiteral("로스팅 진단"));
        QVERIFY2(tile->toolTip().contains(tip), qPrintable(tile->toolTip()));
        if (kind == "crash") QVERIFY(tile->extra->text().endsWith(QStringLiteral(" · 안내 1")));
    }

    void hover_readout_data()
    {
        // Seconds since CHARGE, the graph's own scale, not a sample index: 100 is sample 110,
        // where BT is 119.8 and ET 159.8.
        QTest::addColumn<double>("at");
        QTest::addColumn<QString>("time");
        QTest::addColumn<QString>("bt");
        QTest::addColumn<QString>("et");
        QTest::addColumn<QString>("ror");
        QTest::addColumn<QString>("heat");
        QTest::addColumn<double>("fall");   // °C per second of BT after DROP
        // Before the first drawn sample reads CHARGE, with the heat set before it; before TP there is no RoR.
        QTest::newRow("before the start") << -5.0 << "0:00" << "101.8°" << "142°" << "—" << "40%" << 0.0;
        QTest::newRow("inside") << 100.0 << "1:40" << "119.8°" << "160°" << "10.8" << "70%" << 0.0;
        // Beyond the end reads DROP: the heat change after it is not drawn.
        QTest::newRow("past the end") << 5000.0 << "10:00" << "209.8°" << "250°" << "10.8" << "70%" << 0.0;
        // The rate at DROP takes no sample after it, where the probe falls in the emptying drum.
        QTest::newRow("at DROP, BT falling after it") << 600.0 << "10:00" << "209.8°" << "250°" << "10.8" << "70%" << 2.0;
    }
    void hover_readout()
    {
        QFETCH(double, at);
        QFETCH(QString, time);
        QFETCH(QString, bt);
        QFETCH(QString, et);
        QFETCH(QString, ror);
        QFETCH(QString, heat);
        QFETCH(double, fall);
        RoastLog log = view_log(QStringLiteral("h"));
        // BT drops by the given amount per second from sample 611 on, while DROP itself stays at
        // 209.8. A rate that took in later samples would fall below 0.18 × 60 = 10.8.
        if (fall != 0.0)
            for (std::size_t i = 611; i < log.bt.size(); ++i) log.bt[i] = log.bt[610] - fall * double(i - 610);
        ControlScreen s({sim_profile("simulator", 2000.0)});
        QVERIFY(s.set_last_log(log));
        // The signal is emitted directly, so the readout is tested without a mouse position or a
        // drawn graph.
        Q_EMIT s.summary->graph->hovered(at);
        QCOMPARE(s.summary->hover_values[QStringLiteral("TIME")]->text(), time);
        QCOMPARE(s.summary->hover_values[QStringLiteral("BT")]->text(), bt);
        QCOMPARE(s.summary->hover_values[QStringLiteral("ET")]->text(), et);
        QCOMPARE(s.summary->hover_values[QStringLiteral("ROR")]->text(), ror);
        QCOMPARE(s.summary->hover_values[QStringLiteral("HEAT")]->text(), heat);
        // The log has no drum setting at all, so the field shows a dash at every position.
        QCOMPARE(s.summary->hover_values[QStringLiteral("DRUM")]->text(), QStringLiteral("—"));
        // Leaving the graph keeps what was read.
        Q_EMIT s.summary->graph->hovered(std::nullopt);
        QCOMPARE(s.summary->hover_values[QStringLiteral("TIME")]->text(), time);
    }

    void csv_download()
    {
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("batch.csv"));
        ControlScreen s({sim_profile("simulator", 2000.0)});
        QVERIFY(s.set_last_log(view_log(QStringLiteral("c"))));
        {
            // Lives in its own block so that the timer has stopped before the file is read. It
            // must exist before the click, which does not return until the dialog closes.
            ModalAnswerer answer([&](QWidget* w) {
                if (auto* d = qobject_cast<QFileDialog*>(w)) {
                    d->selectFile(target);
                    // QFileDialog declares accept() protected, while in QDialog it is public. The
                    // call is virtual, so the file dialog's own version still runs.
                    static_cast<QDialog*>(d)->accept();
                }
            });
            s.summary->csv_btn->click();
            QVERIFY(answer.count >= 1);
        }
        QFile f(target);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        // The first three bytes are the UTF-8 byte order mark, by which spreadsheet programs
        // recognise the encoding of the Korean event names.
        QVERIFY(bytes.startsWith("\xEF\xBB\xBF" "time_s,BT,ET,"));
        QCOMPARE(bytes.count('\n'), 622);   // the header and every sample
        // This is the CHARGE row: sample 10 has time 0.0, and BT and ET are 101.8 and 141.8. The
        // leading line break makes sure that 0.0 is the whole time and not the end of another
        // number.
        QVERIFY(bytes.contains("\n0.0,101.8,141.8,,,40,,,투입,no\n"));
    }

    void a_newer_batch_meets_unsaved_inputs_data()
    {
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<QString>("answer");     // the button pressed in the question
        QTest::addColumn<bool>("save_works");
        QTest::addColumn<bool>("shown");         // the newer batch is shown
        // With confirm false the screen may not ask. It keeps the edited batch and offers the
        // newer one by the pending button.
        QTest::newRow("no question allowed") << false << "" << true << false;
        QTest::newRow("keep editing") << true << "계속 편집" << true << false;
        QTest::newRow("discard") << true << "버리고 전환" << true << true;
        QTest::newRow("save") << true << "저장 후 전환" << true << true;
        QTest::newRow("save refused") << true << "저장 후 전환" << false << false;
    }
    void a_newer_batch_meets_unsaved_inputs()
    {
        QFETCH(bool, confirm);
        QFETCH(QString, answer);
        QFETCH(bool, save_works);
        QFETCH(bool, shown);
        ControlScreen s({sim_profile("simulator", 2000.0)});
        const RoastLog a = view_log(QStringLiteral("a"));
        QVERIFY(s.set_last_log(a));
        // The log has 1020 g, so 1000 is a real change and marks the form as edited.
        s.result_weight_out->setValue(1000.0);
        QVERIFY(s.result_is_dirty());
        // The main window's part of a save: the edited batch shown again, or the refusal.
        int saves = 0;
        // Called while set_last_log() for batch b is still running, because the save is requested
        // from within the question. The screen learns the result from what this handler calls
        // before it returns.
        connect(&s, &ControlScreen::resultSaveRequested, &s, [&] {
            ++saves;
            if (!save_works) {
                s.set_result_error(QStringLiteral("배출 중량은 투입 중량보다 클 수 없습니다"));
                return;
            }
            RoastLog edited = a;
            edited.weight_out_g = s.result_values().weight_out;
            // Accepted although the form still has edits, because the roast id is the one already
            // shown.
            QVERIFY(s.set_last_log(edited));
            s.show_result_saved();
        });
        ModalAnswerer answerer([&](QWidget* w) { click_button(w, answer); });
        const bool taken = s.set_last_log(view_log(QStringLiteral("b")), confirm);
        QCOMPARE(taken, shown);
        // A question must appear exactly when confirm is true. In the row without one the answerer
        // still runs, so an unexpected box would be closed and counted.
        QCOMPARE(answerer.count > 0, confirm);
        QCOMPARE(saves, answer == QStringLiteral("저장 후 전환") ? 1 : 0);
        QCOMPARE(s.last_log->roast_id, shown ? QStringLiteral("b") : QStringLiteral("a"));
        QCOMPARE(s.result_form->pending_btn->isVisibleTo(&s), !shown);
        // Every way of staying with batch a ends in the same status, a refused save included: the
        // inputs are unsaved and a newer result is waiting.
        if (!shown) {
            QCOMPARE(s.result_status->text(), QStringLiteral("저장 안 됨 · 새 배치 결과가 있습니다"));
            QCOMPARE(s.summary->status_title->text(), QStringLiteral("완료 · Batch a · Guji"));
        } else {
            QCOMPARE(s.summary->status_title->text(), QStringLiteral("완료 · Batch b · Guji"));
            QVERIFY(!s.result_is_dirty());
        }
    }

    // The offer of a newer batch has to survive a save of the one on screen. Showing batch a again
    // with its new weight must not be taken for the arrival of the newer batch.
    void saving_the_shown_batch_keeps_the_newer_one_on_offer()
    {
        ControlScreen s({sim_profile("simulator", 2000.0)});
        const RoastLog a = view_log(QStringLiteral("a"));
        QVERIFY(s.set_last_log(a));
        s.result_weight_out->setValue(1000.0);
        QVERIFY(!s.set_last_log(view_log(QStringLiteral("b")), false));
        // The main window saves batch A: the same batch shown again, then marked saved.
        RoastLog edited = a;
        edited.weight_out_g = 1000.0;
        QVERIFY(s.set_last_log(edited));
        s.show_result_saved();
        QCOMPARE(s.result_status->text(), QStringLiteral("저장됨 · 새 배치 결과가 있습니다"));
        QVERIFY(s.result_form->pending_btn->isVisibleTo(&s));
        QSignalSpy asked(&s, &ControlScreen::pendingResultRequested);
        s.result_form->pending_btn->click();
        // The button only asks for the newer batch by signal. The receiver has to pass that batch
        // in, which the test does itself below.
        QCOMPARE(asked.count(), 1);
        // Taking the newer batch ends the offer; a save without one says only "saved".
        QVERIFY(s.set_last_log(view_log(QStringLiteral("b")), true));
        QVERIFY(!s.result_form->pending_btn->isVisibleTo(&s));
        // The same call gave the longer text above while batch b was waiting, so the wording
        // depends on the offer and not on how the save was made.
        s.show_result_saved();
        QCOMPARE(s.result_status->text(), QStringLiteral("저장됨"));
        QVERIFY(!s.result_form->pending_btn->isVisibleTo(&s));
    }
};
KT_TEST_CLASS(DashboardLastBatchTest)

#include "tst_dashboard_result.moc"
