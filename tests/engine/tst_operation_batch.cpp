// The headless batch on the simulated roaster: tools/simulate_batch runs one whole batch without a
// button pressed; its events and key figures are pinned, and the log it writes must read back whole.

#include "core/text_util.h"
#include "logfile/ktlog.h"
#include "support/test_main.h"
#include "support/test_support.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace kt;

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
};
KT_TEST_CLASS(TestOperationBatch)

#include "tst_operation_batch.moc"
