#include "support/test_main.h"

#include "core/atomic_file.h"
#include "core/text_util.h"
#include "ui/kit/theme.h"

#include <QApplication>
#include <QDoubleSpinBox>
#include <QImage>
#include <QtTest/QTest>
#include <map>

using namespace kt;

// The style sheet draws the spin boxes' arrow buttons in every palette.
class SpinStyleTest : public QObject {
    Q_OBJECT

    // Per image row of one half of the button column: how many pixels have the arrow colour.
    static std::map<int, int> arrow_rows(const QImage& img, const QColor& colour, bool upper)
    {
        std::map<int, int> rows;
        const int h = img.height();
        for (int y = upper ? 0 : h / 2; y < (upper ? h / 2 : h); ++y)
            for (int x = img.width() - 24; x < img.width(); ++x) {
                const QColor c = img.pixelColor(x, y);
                if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green())
                        + std::abs(c.blue() - colour.blue()) < 40)
                    rows[y]++;
            }
        return rows;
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
        const QString ink = theme::current().color_text(QStringLiteral("INK_SOFT"));
        // Each palette's arrows exist and are drawn in its own INK_SOFT.
        for (const char* dir : {"up", "down"}) {
            const QString file = theme::assets_dir() + "/spin-" + dir + "-" + palette + ".svg";
            QVERIFY(theme::stylesheet().contains("url(\"" + file + "\")"));
            QVERIFY(QString::fromStdString(read_file(to_path(file))).contains("fill=\"" + ink + "\""));
        }

        QDoubleSpinBox box;
        box.setRange(0, 100);
        box.setValue(50);
        box.resize(160, 44);
        const QImage img = box.grab().toImage();
        // An up arrow widens downwards, a down arrow narrows: a triangle, not a blank or a block.
        const auto up = arrow_rows(img, QColor(ink), true);
        const auto down = arrow_rows(img, QColor(ink), false);
        QVERIFY2(up.size() >= 3, ("up arrow rows: " + std::to_string(up.size())).c_str());
        QVERIFY2(down.size() >= 3, ("down arrow rows: " + std::to_string(down.size())).c_str());
        QVERIFY(up.begin()->second < up.rbegin()->second);
        QVERIFY(down.begin()->second > down.rbegin()->second);
    }
};
KT_TEST_CLASS(SpinStyleTest)

#include "tst_spin_style.moc"
