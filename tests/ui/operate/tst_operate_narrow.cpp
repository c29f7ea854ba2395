// The operate screen mid-batch on the smallest screens planned for, in both languages: every widget inside the
// window and the readouts' captions whole.
#include "ui/kit/layout_check.h"
#include "operate_fixtures.h"
#include "core/i18n.h"
#include "support/test_main.h"
#include "ui/kit/theme.h"
#include "ui/kit/widgets.h"

#include <QScopeGuard>
#include <QStackedWidget>
#include <QtTest/QTest>

using namespace kt;
using namespace kt::test;

class OperateNarrowTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { theme::Fonts::init(); }
    void cleanup() { set_language(QStringLiteral("ko")); }

    void fits_the_window_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("queued");
        for (const char* lang : {"ko", "en"})
            for (const QSize size : {QSize(1024, 768), QSize(1000, 600)})
                for (const bool queued : {false, true})
                    QTest::addRow("%s %dx%d%s", lang, size.width(), size.height(), queued ? " queued, before CHARGE" : "")
                        << QString::fromLatin1(lang) << size << queued;
    }
    void fits_the_window()
    {
        QFETCH(QString, lang);
        QFETCH(QSize, size);
        QFETCH(bool, queued);
        set_language(lang);
        ScreenRigOptions o;
        if (queued) o.queue_id = QStringLiteral("q1");
        SampleRig rig(tested_simulator(), o);
        // A queued batch before CHARGE carries the header's longest row: the queue's line and the button that
        // cancels the batch and stops the queue.
        if (queued) {
            rig.run_to(20.0);
            rig.screen->set_queue_status(_("BATCH {index}/{count} · 남은 약 {minutes}분", {{"index", 2}, {"count", 2}, {"minutes", 12}}));
            QVERIFY(rig.screen->cancel_btn->isVisibleTo(rig.screen.get()));
        } else {
            rig.run_charged(300.0);
        }
        OperateScreen& s = *rig.screen;
        // As a window of its own the screen would widen itself past the size asked for, and pass the checks
        // below at another size.
        QWidget window;
        QStackedWidget* stack = main_window_stack(window);
        stack->addWidget(&s);
        const auto give_back = qScopeGuard([&] {
            stack->removeWidget(&s);
            s.setParent(nullptr);   // the rig owns the screen
        });
        window.resize(size);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        s.refresh_all();
        QApplication::processEvents();
        QCOMPARE(s.size(), size);
        const QStringList faults = layout_faults(&s);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
        for (Readout* r : {s.r_time, s.r_bt, s.r_ror, s.r_et, s.r_dev, s.r_next}) {
            QVERIFY2(r->caption->width() >= r->caption->sizeHint().width(), qPrintable(r->caption->text()));
            // The caption and its sub line side by side, not over each other.
            if (r->sub->isVisible() && !r->sub->text().isEmpty())
                QVERIFY2(r->caption->geometry().right() < r->sub->geometry().left(), qPrintable(r->caption->text()));
        }
    }
};
KT_TEST_CLASS(OperateNarrowTest)

#include "tst_operate_narrow.moc"
