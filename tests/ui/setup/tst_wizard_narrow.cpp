// The registration wizard on small screens, in both languages: it shrinks to the screen, and at 1024x768 and
// 1000x600 every page keeps its widgets inside the window with Cancel reachable.
#include "support/fixtures/catalog_fixtures.h"
#include "ui/kit/layout_check.h"
#include "support/test_main.h"

#include "core/i18n.h"
#include "core/text_util.h"
#include "roasters/profile_store.h"
#include "catalog/startup_hooks.h"
#include "ui/setup/roaster_wizard.h"
#include "ui/kit/theme.h"

#include <QAbstractButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest/QTest>

using namespace kt;
using namespace kt::test;

// Checks the wizard's geometry by building it afresh in each test around one profile store that
// initTestCase creates once. One test looks only at the size the constructor chose. The other runs
// once per language and size row, selects the first catalog model, then walks pages 0 to 3 and
// measures each one. The language is global state, so cleanup puts it back after every row.
class WizardNarrowTest : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;
    // Declared after _dir so that it is destroyed first, while the temporary directory it was
    // given still exists.
    std::unique_ptr<ProfileStore> _store;

private Q_SLOTS:
    void initTestCase()
    {
        isolate_app_data();
        install_startup_hooks();
        set_catalog_dir(std::nullopt);
        theme::Fonts::init();
        _store = std::make_unique<ProfileStore>(to_path(_dir.path()) / "roasters");
    }
    // Qt Test also runs this when a QVERIFY has returned early, so a failing "en" row cannot leave
    // English on for the next one.
    void cleanup() { set_language(QStringLiteral("ko")); }

    void shrinks_to_a_small_screen()
    {
        RoasterWizard wizard(*_store);
        const QRect area = wizard.screen()->availableGeometry();
        // The offscreen screen is smaller than the wizard's own 1100 x 680.
        QVERIFY(area.width() < 1100 || area.height() < 680);
        QVERIFY(wizard.width() <= area.width() && wizard.height() <= area.height());
        QVERIFY(area.contains(wizard.geometry()));
    }

    void every_page_fits_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QSize>("size");
        for (const char* lang : {"ko", "en"})
            for (const QSize size : {QSize(1024, 768), QSize(1000, 600)})
                QTest::addRow("%s %dx%d", lang, size.width(), size.height()) << QString::fromLatin1(lang) << size;
    }
    void every_page_fits()
    {
        QFETCH(QString, lang);
        QFETCH(QSize, size);
        set_language(lang);
        RoasterWizard wizard(*_store);
        wizard.resize(size);
        wizard.show();
        QVERIFY(QTest::qWaitForWindowExposed(&wizard));
        // QVERIFY returns from the test on failure, which keeps front() below from being called on
        // an empty container.
        QVERIFY(!wizard.model_items.empty());
        wizard.catalog_list->setCurrentItem(wizard.model_items.front());
        for (int page = 0; page < 4; ++page) {
            QApplication::processEvents();
            // If next() was refused, the id stays put: stuck on page 1, the pass with page == 2
            // compares 1 with 2 and stops here.
            QCOMPARE(wizard.currentId(), page);
            // Qt enlarges a window whose layout needs more than the requested size, so a page that
            // is too big shows up as growth here.
            QVERIFY(wizard.width() <= size.width() && wizard.height() <= size.height());
            const QStringList faults = layout_faults(&wizard);
            QVERIFY2(faults.isEmpty(), qPrintable(QString::number(page) + ": " + faults.join(QLatin1Char('\n'))));
            QAbstractButton* cancel = wizard.button(QWizard::CancelButton);
            QVERIFY(cancel->isVisible());
            // The button's position is relative to its parent, so it is mapped to wizard
            // coordinates before the comparison.
            QVERIFY(wizard.rect().contains(QRect(cancel->mapTo(&wizard, QPoint(0, 0)), cancel->size())));
            if (page < 3) wizard.next();
        }
    }
};
KT_TEST_CLASS(WizardNarrowTest)

#include "tst_wizard_narrow.moc"
