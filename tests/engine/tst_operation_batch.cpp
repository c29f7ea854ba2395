// The headless batch on the simulated roaster: tools/simulate_batch runs one whole batch without a
// button pressed; its events and key figures are pinned, the log it writes must read back whole, and a
// batch keeps to what the plan card promises for it.

#include "catalog/catalog.h"
#include "catalog/startup_hooks.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "engine/auto_plan.h"
#include "engine/roast_diagnostics.h"
#include "logfile/ktlog.h"
#include "roasters/profile_file.h"
#include "support/test_main.h"
#include "support/test_support.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#ifdef KT_SIMULATE_BATCH
#include "plan_card.h"
#endif

using namespace kt;

namespace {

RoasterProfile shipped_simulator()
{
    install_startup_hooks();
    for (const RoasterProfile& p : builtin_presets())
        if (p.data().id == "simulator") return p;
    throw std::runtime_error("no simulator preset");
}

#ifdef KT_SIMULATE_BATCH
// Runs the tool for one batch and reads back the log it wrote; an empty log and a message when it failed.
std::pair<RoastLog, QString> simulated(const QString& out, const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral(KT_SIMULATE_BATCH), args + QStringList{"--out", out});
    if (!p.waitForFinished(120000)) return {RoastLog{}, QStringLiteral("simulate_batch did not finish")};
    const QString text = QString::fromUtf8(p.readAllStandardError()) + QString::fromUtf8(p.readAllStandardOutput());
    if (p.exitCode() != 0) return {RoastLog{}, text};
    return {read_log(to_path(out)), QString()};
}
#endif

} // namespace

class TestOperationBatch : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void simulated_batch_matches_its_golden_trace()
    {
#ifndef KT_SIMULATE_BATCH
        QSKIP("tools are not built (KT_BUILD_TOOLS off): simulate_batch is missing");
#else
        QTemporaryDir dir;
        const QString out = dir.filePath(QStringLiteral("batch.ktlog"));
        QProcess p;
        p.start(QStringLiteral(KT_SIMULATE_BATCH), {"--level", "medium", "--load", "80", "--seed", "1", "--speed", "20",
                                                    "--out", out});
        QVERIFY(p.waitForFinished(120000));
        const QString stdout_text = QString::fromUtf8(p.readAllStandardOutput());
        QVERIFY2(p.exitCode() == 0, qPrintable(QString::fromUtf8(p.readAllStandardError()) + stdout_text));

        QFile golden(path_text(test::source_root() / "tests/engine/fixtures/simulate_batch_medium_80_1_20.txt"));
        QVERIFY(golden.open(QIODevice::ReadOnly));
        QString actual = stdout_text;
        actual.replace(out, QStringLiteral("OUT"));
        QCOMPARE(actual, QString::fromUtf8(golden.readAll()));

        const RoastLog log = read_log(to_path(out));
        log.validate();
        std::int64_t previous = -1;
        for (RoastEvent e : {RoastEvent::CHARGE, RoastEvent::TP, RoastEvent::DRY_END, RoastEvent::FC_START, RoastEvent::DROP}) {
            QVERIFY2(log.events.count(e), to_string(e).data());
            QVERIFY(log.events.at(e) > previous);
            QVERIFY(log.auto_events.count(e));   // nothing was marked by hand
            previous = log.events.at(e);
        }
        QCOMPARE(log.drop_detection, QStringLiteral("auto"));
        QCOMPARE(log.sample_count(), std::size_t(log.events.at(RoastEvent::DROP) + 1));
        const double dtr = *log.dtr();
        QVERIFY(dtr > 15.0 && dtr < 25.0);
        QCOMPARE(log.simulator_speed, std::optional<double>(20.0));
#endif
    }

    // Rows of the table that `simulate_batch --table` prints for every level, load, charge moment and place
    // in a queue: one per level charged when the program says ready, one charged 10 minutes later on a
    // heat-soaked drum, and one second batch of a queue, charged at the band in the drum the first left.
    // Each reaches first crack near the card's time, is discharged at the card's drop target and found there
    // by the detector, ends near the card's total, and its curve raises no crash, development stall or
    // ET-below-BT alert.
    void keeps_to_the_plan_card_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<double>("load");
        QTest::addColumn<double>("soak");
        QTest::addColumn<int>("batch");
        QTest::newRow("light 25%") << int(RoastLevel::LIGHT) << 25.0 << 0.0 << 1;
        QTest::newRow("light 100%, charged 600 s after ready") << int(RoastLevel::LIGHT) << 100.0 << 600.0 << 1;
        QTest::newRow("light 75%, second batch of a queue") << int(RoastLevel::LIGHT) << 75.0 << 0.0 << 2;
        QTest::newRow("medium 50%") << int(RoastLevel::MEDIUM) << 50.0 << 0.0 << 1;
        QTest::newRow("dark 100%") << int(RoastLevel::DARK) << 100.0 << 0.0 << 1;
        QTest::newRow("dark 25%, charged 600 s after ready") << int(RoastLevel::DARK) << 25.0 << 600.0 << 1;
        QTest::newRow("dark 50%, second batch of a queue") << int(RoastLevel::DARK) << 50.0 << 0.0 << 2;
    }
    void keeps_to_the_plan_card()
    {
#ifndef KT_SIMULATE_BATCH
        QSKIP("tools are not built (KT_BUILD_TOOLS off): simulate_batch is missing");
#else
        QFETCH(int, level);
        QFETCH(double, load);
        QFETCH(double, soak);
        QFETCH(int, batch);
        const RoasterProfile profile = shipped_simulator();
        const RoastPlan card = make_plan(profile, RoastLevel(level), load / 100.0 * profile.data().max_load_g);
        QTemporaryDir dir;
        const auto [log, error] = simulated(dir.filePath(QStringLiteral("batch.ktlog")),
                                            {"--level", QString::fromLatin1(to_string(RoastLevel(level)).data()), "--load",
                                             qs(py_g(load)), "--seed", "1", "--speed", "20", "--soak", qs(py_g(soak)),
                                             "--queue", QString::number(batch)});
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(log.batch_number, std::int64_t(batch));
        QCOMPARE(log.plan["effective"]["drop_bt"].get<double>(), card.drop_bt);
        QCOMPARE(log.plan["effective"]["charge_temp"].get<double>(), card.charge_temp);
        const double fc = *log.event_time(RoastEvent::FC_START);
        const double total = *log.total_time();
        const double drop_bt = *log.event_bt(RoastEvent::DROP);
        qInfo().noquote() << "FC" << qs(py_fixed(fc, 0)) << "s (card" << qs(py_fixed(card.fc_s, 0)) << ") total"
                          << qs(py_fixed(total, 0)) << "s (card" << qs(py_fixed(card.total_s, 0)) << ") drop BT"
                          << qs(py_fixed(drop_bt, 1)) << "(card" << qs(py_fixed(card.drop_bt, 0)) << ") DTR"
                          << qs(py_fixed(*log.dtr(), 1)) << "(card" << qs(py_g(card.level.dtr)) << ")";
        QVERIFY2(std::fabs(fc - card.fc_s) <= 60.0, qPrintable(qs(py_g(fc))));
        QVERIFY2(std::fabs(total - card.total_s) <= 90.0, qPrintable(qs(py_g(total))));
        QVERIFY(log.auto_events.count(RoastEvent::DROP));
        QVERIFY2(std::fabs(drop_bt - card.drop_bt) <= 1.0, qPrintable(qs(py_g(drop_bt))));
        // A drop at the card's BT and a development at the card's DTR, both at once.
        const double dtr = *log.dtr();
        QVERIFY2(std::fabs(dtr - card.level.dtr) <= DiagnosisParams{}.target_dtr_pct,
                 qPrintable(qs(py_fixed(dtr, 1) + " against " + py_g(card.level.dtr))));
        for (const Diagnosis& d : diagnose_log(log).findings)
            QVERIFY2(d.kind != Finding::CRASH && d.kind != Finding::DEV_STALL && d.kind != Finding::ET_BELOW_BT &&
                         d.kind != Finding::TARGET_DTR && d.kind != Finding::TARGET_DROP,
                     qPrintable(d.text));
        // The table judges this batch as kept to its card.
        QCOMPARE(qs(tool::plan_card_miss(log, card)), QString());
#endif
    }

    // The table's verdict on one batch that keeps its first crack, total and drop BT: a target finding
    // alone fails it, whichever target the log's plan block holds the batch to.
    void plan_card_counts_a_target_finding_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<double>("shift");
        QTest::addColumn<QString>("miss");
        QTest::newRow("as planned") << QString("dtr") << 0.0 << QString();
        QTest::newRow("DTR target 2.5 pp away: not a finding") << QString("dtr") << 2.5 << QString();
        QTest::newRow("DTR target 5 pp away") << QString("dtr") << 5.0 << QString("off the card's target");
        QTest::newRow("drop target 6 °C away") << QString("drop_bt") << 6.0 << QString("off the card's target");
    }
    void plan_card_counts_a_target_finding()
    {
#ifndef KT_SIMULATE_BATCH
        QSKIP("tools are not built (KT_BUILD_TOOLS off): simulate_batch is missing");
#else
        QFETCH(QString, key);
        QFETCH(double, shift);
        QFETCH(QString, miss);
        const RoasterProfile profile = shipped_simulator();
        const RoastPlan card = make_plan(profile, RoastLevel::MEDIUM, 500.0);
        QTemporaryDir dir;
        auto [log, error] = simulated(dir.filePath(QStringLiteral("batch.ktlog")),
                                      {"--level", "medium", "--load", "50", "--seed", "1", "--speed", "20"});
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // The log's own DTR as the target, so the shift alone decides the distance.
        log.plan["effective"]["dtr"] = *log.dtr();
        log.plan["effective"][key.toStdString()] = log.plan["effective"][key.toStdString()].get<double>() + shift;
        QCOMPARE(qs(tool::plan_card_miss(log, card)), miss);
#endif
    }

    // The first batch of the day at each load keeps to the card's times on average, not merely each within
    // the table's bounds: the table fails a level whose first batches run late (or early) as a rule.
    void first_batches_keep_to_the_card_on_average_data()
    {
        QTest::addColumn<int>("level");
        QTest::newRow("light") << int(RoastLevel::LIGHT);
        QTest::newRow("medium") << int(RoastLevel::MEDIUM);
        QTest::newRow("dark") << int(RoastLevel::DARK);
    }
    void first_batches_keep_to_the_card_on_average()
    {
#ifndef KT_SIMULATE_BATCH
        QSKIP("tools are not built (KT_BUILD_TOOLS off): simulate_batch is missing");
#else
        QFETCH(int, level);
        const RoasterProfile profile = shipped_simulator();
        std::vector<tool::CardTimeError> errors;
        for (double load : {25.0, 50.0, 75.0, 100.0}) {
            const RoastPlan card = make_plan(profile, RoastLevel(level), load / 100.0 * profile.data().max_load_g);
            QTemporaryDir dir;
            const auto [log, error] = simulated(dir.filePath(QStringLiteral("batch.ktlog")),
                                                {"--level", QString::fromLatin1(to_string(RoastLevel(level)).data()),
                                                 "--load", qs(py_g(load)), "--seed", "1", "--speed", "20"});
            QVERIFY2(error.isEmpty(), qPrintable(error));
            errors.push_back(tool::card_time_error(log, card));
            qInfo().noquote() << qs(py_g(load)) << "% FC" << qs(py_fixed(errors.back().fc_s, 0)) << "s total"
                              << qs(py_fixed(errors.back().total_s, 0)) << "s against the card";
        }
        QCOMPARE(qs(tool::first_batches_miss(errors)), QString());
#endif
    }

    // The verdict on a level's first batches: a spread within the bounds is fine, a one-sided error is not.
    void first_batches_verdict_data()
    {
        QTest::addColumn<QList<double>>("fc");
        QTest::addColumn<QList<double>>("total");
        QTest::addColumn<QString>("miss");
        QTest::newRow("on the card") << QList<double>{0, 0} << QList<double>{0, 0} << QString();
        QTest::newRow("spread, mean near 0") << QList<double>{-55, 50} << QList<double>{80, -70} << QString();
        QTest::newRow("28 s late on average") << QList<double>{20, 36} << QList<double>{28, 28} << QString();
        QTest::newRow("always late, first crack") << QList<double>{33, 53} << QList<double>{0, 0}
                                                  << QString("first batches' first crack off the card on average");
        QTest::newRow("always early, total") << QList<double>{0, 0} << QList<double>{-31, -40}
                                             << QString("first batches' total off the card on average");
    }
    void first_batches_verdict()
    {
#ifndef KT_SIMULATE_BATCH
        QSKIP("tools are not built (KT_BUILD_TOOLS off): simulate_batch is missing");
#else
        QFETCH(QList<double>, fc);
        QFETCH(QList<double>, total);
        QFETCH(QString, miss);
        std::vector<tool::CardTimeError> errors;
        for (qsizetype i = 0; i < fc.size(); ++i) errors.push_back({fc[i], total[i]});
        QCOMPARE(qs(tool::first_batches_miss(errors)), miss);
#endif
    }

    // The card of a simulator registered from the catalog promises what the shipped preset does: both take
    // their starting values and corrections from the same model data.
    void catalog_simulator_plans_as_the_preset()
    {
        const RoasterProfile preset = shipped_simulator();
        const auto entry = catalog_entry("simulator");
        QVERIFY(entry);
        const RoasterProfile registered = entry->to_profile("sim-2", QStringLiteral("시뮬레이터 2"), preset.data().max_load_g,
                                                            preset.data().method);
        for (RoastLevel level : {RoastLevel::LIGHT, RoastLevel::MEDIUM, RoastLevel::DARK})
            for (double load : {250.0, 500.0, 750.0, 1000.0}) {
                const RoastPlan a = make_plan(preset, level, load), b = make_plan(registered, level, load);
                const QByteArray row = QByteArray(to_string(level).data()) + " " + QByteArray::number(load);
                QVERIFY2(a.charge_temp == b.charge_temp && a.drop_bt == b.drop_bt && a.fc_s == b.fc_s &&
                             a.total_s == b.total_s && a.maillard_bt == b.maillard_bt && a.schedule == b.schedule,
                         row.constData());
            }
    }
};
KT_TEST_CLASS(TestOperationBatch)

#include "tst_operation_batch.moc"
