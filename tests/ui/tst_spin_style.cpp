/*
 * Renders a spin box under each palette and counts pixels close to the arrow colour, so a rule
 * that is in the sheet but paints nothing still fails. The data function makes one row per
 * palette; the test applies it, checks the sheet's text, then grabs the box and measures it. The
 * applied theme is shared state that outlives a row, so cleanupTestCase puts dark back.
 */
#include "support/test_main.h"

#include "ui/theme.h"

#include <QApplication>
#include <QDoubleSpinBox>
#include <QImage>
#include <QtTest/QTest>

using namespace kt;

// The style sheet draws the spin boxes' arrow buttons in every palette.
class SpinStyleTest : public QObject {
    Q_OBJECT

    // Pixels of the arrow colour in the box's right button column, above and below the middle.
    static std::pair<int, int> arrow_pixels(const QImage& img, const QColor& colour)
    {
        int up = 0, down = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = img.width() - 24; x < img.width(); ++x) {
                const QColor c = img.pixelColor(x, y);
                // The three channel differences are added up: 9 off in each gives 27 and counts,
                // 10 off in each gives 30 and does not.
                if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green())
                        + std::abs(c.blue() - colour.blue()) < 30)
                    (y < img.height() / 2 ? up : down)++;
            }
        return {up, down};
    }

private Q_SLOTS:
    void cleanupTestCase() { theme::apply("dark"); }

    void arrowsDrawn_data()
    {
        QTest::addColumn<QString>("palette");
        for (const auto& p : theme::palettes()) QTest::newRow(qPrintable(p.name())) << p.name();
    }
    void arrowsDrawn()
    {
        QFETCH(QString, palette);
        theme::apply(palette);
        const QString sheet = theme::stylesheet();
        const QString ink = theme::current().color_text(QStringLiteral("INK_SOFT"));
        QVERIFY(sheet.contains("QAbstractSpinBox::up-arrow"));
        QVERIFY(sheet.contains("border-bottom: 6px solid " + ink));
        QVERIFY(sheet.contains("border-top: 6px solid " + ink));

        QDoubleSpinBox box;
        box.setRange(0, 100);
        // A value at either end of the range would disable one step button, whose arrow may then
        // be drawn differently.
        box.setValue(50);
        box.resize(160, 44);
        const QImage img = box.grab().toImage();
        const auto [up, down] = arrow_pixels(img, QColor(ink));
        QVERIFY2(up >= 6, ("up arrow pixels: " + std::to_string(up)).c_str());
        QVERIFY2(down >= 6, ("down arrow pixels: " + std::to_string(down)).c_str());
    }
};
KT_TEST_CLASS(SpinStyleTest)

#include "tst_spin_style.moc"
