/*
 * Checks the theme layer from the token tables, through live colours and widget bindings, down to
 * the pixels Qt paints. The current palette belongs to the whole application, so ThemeTest applies
 * dark before each test and DisabledLookTest applies it again after each; a test that switches
 * palette need not switch back. Expected colours are written out as hex values, so changing a
 * token in the theme means changing the matching numbers here. The painted checks grab a widget
 * into an image and look for a colour there, which catches a style sheet that holds the right text
 * but does not take effect.
 */
#include "support/test_main.h"
#include "ui/kit/theme.h"
#include "ui/kit/widgets.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QSignalSpy>
#include <QStyle>
#include <QtTest/QTest>
#include <cmath>
#include <map>
#include <memory>

using namespace kt;

namespace {

// Relative luminance as WCAG defines it, from 0.0 for black to 1.0 for white. Alpha plays no part,
// so a translucent colour has to be blended onto its ground before it comes here.
double luminance(const QColor& c)
{
    // Undoes the sRGB curve, since the channel weights below hold for linear light. A channel of
    // 0.5 becomes ((0.5 + 0.055) / 1.055)^2.4, about 0.214; values up to 0.03928 lie on the
    // straight part near black.
    auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    // The weights add up to 1, so white gives 1.0, while pure green gives 0.7152 and pure blue
    // 0.0722.
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}

// Contrast ratio from 1.0 for equal luminance up to 1.05 / 0.05 = 21 for black on white. The order
// of the arguments does not matter.
double contrast(const QColor& a, const QColor& b)
{
    const double la = luminance(a), lb = luminance(b);
    // The 0.05 on both sides also keeps the divisor above zero when the darker colour is black.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour of a button's text as painted: inside its border, the pixel that stands out most from the ground.
QColor painted_text(QWidget& button, const QColor& ground)
{
    // Grabbed with its page: the button itself is transparent.
    const QImage img = button.window()->grab(QRect(button.mapTo(button.window(), QPoint(0, 0)), button.size())).toImage();
    // Starting from the ground at ratio 1.0 means a button with nothing painted inside returns the
    // ground itself, and a contrast check on that result then fails.
    QColor best = ground;
    double most = 1.0;
    // The margin of 8 image pixels keeps the border out of the search. An image of 16 pixels or
    // less in either direction leaves nothing to scan, and the ground is returned.
    for (int y = 8; y < img.height() - 8; ++y)
        for (int x = 8; x < img.width() - 8; ++x) {
            const QColor c = img.pixelColor(x, y);
            const double r = contrast(c, ground);
            // Pixels at the edge of a letter are blends of text and ground and so contrast less
            // than its core; the maximum therefore settles on the text colour proper.
            if (r > most) {
                most = r;
                best = c;
            }
        }
    return best;
}

} // namespace

// Each slot is one test; a slot ending in _data supplies the rows for the slot of the same name.
class ThemeTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs once before the first test, since the generated sheet names the font family that Fonts
    // holds.
    void initTestCase() { theme::Fonts::init(); }
    // Runs before every test and every data row, so a first apply("light") in a test is a real
    // change.
    void init() { theme::apply("dark"); }

    void every_palette_has_the_same_tokens()
    {
        const auto& all = theme::palettes();
        // QCOMPARE leaves the function when it fails, so the fixed indices below are reached only
        // with three palettes present.
        QCOMPARE(int(all.size()), 3);
        QCOMPARE(all[0].name(), QStringLiteral("dark"));
        QCOMPARE(all[1].name(), QStringLiteral("light"));
        QCOMPARE(all[2].name(), QStringLiteral("high_contrast"));
        for (const auto& p : all) {
            // The count is checked before the loop because the loop also indexes the first palette
            // with the same i.
            QCOMPARE(int(p.tokens().size()), 29);
            for (size_t i = 0; i < p.tokens().size(); ++i) {
                // Names and kinds are compared position by position, so the order of the tokens is
                // part of the rule as well as their presence.
                QCOMPARE(p.tokens()[i].first, all[0].tokens()[i].first);
                QCOMPARE(p.tokens()[i].second.kind, all[0].tokens()[i].second.kind);
            }
        }
        // An unknown name throws instead of yielding an empty value.
        QVERIFY_THROWS_EXCEPTION(theme::UnknownToken, all[0].value(QStringLiteral("NOPE")));
    }

    void apply_emits_only_on_change()
    {
        // The spy starts after init has applied dark, so it counts just the changes made here.
        QSignalSpy spy(theme::changes(), &theme::ThemeChanges::changed);
        QCOMPARE(theme::apply("light").name(), QStringLiteral("light"));
        QCOMPARE(theme::apply("light").name(), QStringLiteral("light"));
        // Two calls with light give one signal: the first leaves dark, the second finds light
        // already in place.
        QCOMPARE(spy.count(), 1);
        theme::apply("dark");
        QCOMPARE(spy.count(), 2);
        QCOMPARE(spy.last().at(0).value<theme::Palette>().name(), QStringLiteral("dark"));
        // Someone else's style is replaced by Fusion on the next apply, even with nothing else changed.
        QApplication::setStyle(QStringLiteral("Windows"));
        theme::apply("dark");
        QCOMPARE(spy.count(), 3);
        theme::apply("dark");
        // With Fusion back in place, a repeated dark is no change again and the count stays at 3.
        QCOMPARE(spy.count(), 3);
    }

    void apply_falls_back_to_dark_data()
    {
        // The column is a QVariant so that a number and an empty value can be passed as well as a
        // text.
        QTest::addColumn<QVariant>("name");
        QTest::newRow("unknown name") << QVariant(QStringLiteral("sepia"));
        QTest::newRow("number") << QVariant(3);
        QTest::newRow("nothing") << QVariant();
    }
    void apply_falls_back_to_dark()
    {
        QFETCH(QVariant, name);
        // Leaving dark first makes the fallback visible; if a bad name were simply ignored, the
        // current palette would still be light.
        theme::apply("light");
        QCOMPARE(theme::apply(name).name(), QStringLiteral("dark"));
        QCOMPARE(theme::current().name(), QStringLiteral("dark"));
        // The fallback has to reach Qt's own palette too, not just the theme's record of the
        // current one.
        QCOMPARE(QApplication::palette().color(QPalette::Active, QPalette::Base), QColor("#12161a"));
    }

    void qt_palette_follows_tokens()
    {
        theme::apply("light");
        // Qt keeps separate colours for the Active, Inactive and Disabled groups, so at least one
        // role is read from each.
        const QPalette pal = QApplication::palette();
        QCOMPARE(pal.color(QPalette::Disabled, QPalette::Text), QColor("#7a8692"));
        QCOMPARE(pal.color(QPalette::Disabled, QPalette::Base), QColor("#e7edf2"));
        QCOMPARE(pal.color(QPalette::Active, QPalette::Base), QColor("#f4f6f8"));
        QCOMPARE(pal.color(QPalette::Active, QPalette::Highlight), QColor("#9f3209"));
        QCOMPARE(pal.color(QPalette::Inactive, QPalette::HighlightedText), QColor("#ffffff"));
    }

    void live_colour_renders_the_current_palette()
    {
        // Read once under dark and kept; the same object is asked again after the switch and must
        // answer with the light value.
        const theme::TokenColor ember = theme::color("EMBER");
        QCOMPARE(ember.text(), QStringLiteral("#de8158"));
        theme::apply("light");
        QCOMPARE(QString(ember), QStringLiteral("#9f3209"));
        // #9f3209 split into its channels is 159, 50 and 9.
        QCOMPARE(theme::rgba(ember, 0.5), QStringLiteral("rgba(159,50,9,0.5)"));
        // Compared as the value it was read with, so stored colours stay stable.
        QCOMPARE(ember.snapshot(), QStringLiteral("#de8158"));
        // Both render #9f3209 now, but this one was read under dark and the other under light, so
        // their snapshots differ and they compare unequal.
        QVERIFY(!(ember == theme::color("EMBER")));
        // QColor stores alpha in 16 bits, so 0.25 does not come back exactly and a tolerance is
        // needed.
        QVERIFY(std::abs(theme::qcolor(ember, 0.25).alphaF() - 0.25f) < 0.01f);
        QCOMPARE(theme::qcolor(ember).name(), QStringLiteral("#9f3209"));
    }

    void live_reads_by_form()
    {
        // Walks through the forms a token can have: a tint with its alpha, a list of colours, a
        // number and a single colour.
        theme::apply("light");
        const theme::Tint dry = theme::tint("PHASE_DRY");
        QCOMPARE(dry.alpha, 0.1);
        QCOMPARE(dry.color.text(), QStringLiteral("#356c2c"));
        QVERIFY(dry.color.is_live());
        const auto scale = theme::colors("ROAST_LEVEL_SCALE");
        QCOMPARE(int(scale.size()), 6);
        QCOMPARE(scale[5].text(), QStringLiteral("#624437"));
        theme::apply("high_contrast");
        // The list was read under light and is not read again, so each colour inside it has to be
        // live as well.
        QCOMPARE(scale[5].text(), QStringLiteral("#d9b6a6"));
        QCOMPARE(theme::number("GRAPH_WIDTH"), 1.5);
        QVERIFY_THROWS_EXCEPTION(theme::UnknownToken, theme::color("NOT_A_TOKEN"));
        // The token exists but holds a number, which is a different error from a name that is not
        // there.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, theme::color("GRAPH_WIDTH"));
        // Written out as try and catch because the name carried by the exception is checked as
        // well.
        try {
            theme::color("EMBERS");
            QFAIL("no error");
        } catch (const theme::UnknownToken& e) {
            QCOMPARE(e.name(), QStringLiteral("EMBERS"));
        }
    }

    // #de8158 is 222, 129 and 88 in decimal, and the alpha is written as given.
    void rgba_text() { QCOMPARE(theme::rgba(theme::color("EMBER"), 0.12), QStringLiteral("rgba(222,129,88,0.12)")); }

    void remap_text_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        QTest::newRow("upper case") << "dark" << "light" << "<b style='color:#6FA8DC'>BT</b>" << "<b style='color:#1d5393'>BT</b>";
        // More than one dark token has the value #12161a, and their light values differ: one gives
        // #f4f6f8, a later one #ffffff. The text alone cannot tell them apart, so the order of the
        // tokens decides.
        QTest::newRow("later token wins") << "dark" << "light" << "#12161a" << "#ffffff";
        // #abcdef is no token's colour and #1234 is too short to be one, so both stay as they are.
        QTest::newRow("foreign colour kept") << "dark" << "light" << "#abcdef 12 #1234" << "#abcdef 12 #1234";
        // The "b" after #9f3209 is a hex digit itself, so a match has to take exactly six digits
        // and not insist on a boundary behind them.
        QTest::newRow("several") << "light" << "dark" << "a#9f3209b#F4F6F8" << "a#de8158b#12161a";
    }
    void remap_text()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, in);
        QFETCH(QString, out);
        // The palettes are dereferenced without a check, so a row must name palettes that exist.
        QCOMPARE(theme::remap_text(in, *theme::find_palette(from), *theme::find_palette(to)), out);
    }

    void binding_replaces_and_ends_with_widget()
    {
        auto label = std::make_unique<QLabel>();
        int first = 0, second = 0;
        // Binding evaluates the function at once, which is why the first counter stands at 1
        // before any palette change.
        theme::bind_style(label.get(), [&] { ++first; return QStringLiteral("color: red;"); });
        theme::bind_style(label.get(), [&] { ++second; return QStringLiteral("color: ") + theme::color("INK").text() + ";"; });
        QCOMPARE(first, 1);
        QCOMPARE(label->styleSheet(), QStringLiteral("color: #e6ebed;"));
        theme::apply("light");
        // The replaced function is not called again, while the second one has run twice: when
        // bound and on the change to light.
        QCOMPARE(first, 1);
        QCOMPARE(second, 2);
        QCOMPARE(label->styleSheet(), QStringLiteral("color: #17212b;"));
        int bindings = 0;
        // A binding lives as a child object of its widget. Two such children would mean that the
        // old binding was stacked under the new one instead of replaced.
        for (QObject* c : label->children()) bindings += c->objectName().contains(QStringLiteral("theme_style")) ? 1 : 0;
        QCOMPARE(bindings, 1);
        // Deleting the label deletes its binding with it; a function still called afterwards would
        // raise the counter to 3.
        label.reset();
        theme::apply("dark");
        QCOMPARE(second, 2);
    }

    void unchanged_style_is_not_set_again()
    {
        QLabel label;
        // A fresh buffer on every evaluation: the stored sheet keeps its buffer only when it is not set again.
        theme::bind_style(&label, [] { return QString::fromLatin1("font-size: 12px;"); });
        // QString shares its buffer between copies, so this pointer identifies the stored sheet
        // and stays valid while the label holds it.
        const QChar* before = label.styleSheet().constData();
        theme::apply("light");
        QCOMPARE(label.styleSheet().constData(), before);

        int calls = 0;
        theme::bind_text(&label, [&] { ++calls; return QStringLiteral("same"); });
        theme::apply("dark");
        // One call when bound and one on the change to dark: the function is evaluated again even
        // though its result turns out the same.
        QCOMPARE(calls, 2);
        QCOMPARE(label.text(), QStringLiteral("same"));
    }

    void palette_change_restyles_open_widgets_in_place()
    {
        // The last argument turns the accent on, which gives the card the tinted ground and the
        // border checked below.
        Readout readout(QStringLiteral("BT"), {}, theme::color("EMBER"), true);
        EventButton button(QStringLiteral("1차팝"));
        button.set_state(QStringLiteral("7:30"), QStringLiteral("next"));
        readout.show();
        button.show();
        QVERIFY(readout.value->styleSheet().contains(QStringLiteral("#de8158")));
        QVERIFY(button.styleSheet().contains(QStringLiteral("rgba(222,129,88,0.16)")));
        // Kept to show that the change restyles the same label; a rebuilt one would leave other
        // holders with a dead pointer.
        QLabel* value = readout.value;
        theme::apply("high_contrast");
        QCOMPARE(readout.value, value);
        QVERIFY(readout.value->styleSheet().contains(QStringLiteral("#ff9d62")));
        QVERIFY(readout.styleSheet().contains(QStringLiteral("rgba(255,157,98,0.1)")));
        QVERIFY(button.styleSheet().contains(QStringLiteral("rgba(255,157,98,0.16)")));
        // The painted result follows too: the accent card's border is the new EMBER.
        const QImage img = readout.grab().toImage();
        // The middle of the top row lies on the border and away from the corners.
        QCOMPARE(img.pixelColor(img.width() / 2, 0).name(), QStringLiteral("#ff9d62"));
    }

    // A window's widgets sit a dozen levels deep; a change of palette must not polish each once per
    // ancestor, which froze the real window for over half a second. Screens bind the styles of small cards
    // and of the labels in them; the new sheet still reaches the deepest button.
    void palette_change_polishes_widgets_a_few_times_each()
    {
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        // Fourteen nested boxes, each with a bound label of its own, make the depth that would
        // multiply the work if each ancestor polished its children anew.
        for (int level = 0; level < 14; ++level) {
            auto* box = new QWidget;
            layout->addWidget(box);
            layout = new QVBoxLayout(box);
            auto* tag = new QLabel(QStringLiteral("t"));
            theme::bind_style(tag, [] { return "color: " + theme::color("INK_FAINT").text() + ";"; });
            layout->addWidget(tag);
        }
        auto* card = new QFrame;
        card->setObjectName(QStringLiteral("card"));
        theme::bind_style(card, [] { return "QFrame#card { border: 1px solid " + theme::color("LINE").text() + "; }"; });
        layout->addWidget(card);
        auto* button = new QPushButton(QStringLiteral("b"), card);
        button->setObjectName(QStringLiteral("primary"));
        (new QVBoxLayout(card))->addWidget(button);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        struct Polishes : QObject {
            std::map<QObject*, int> seen;
            bool eventFilter(QObject* o, QEvent* e) override
            {
                // Qt sends StyleChange to a widget when its style is set anew, so the count per
                // object stands for its polishes.
                if (e->type() == QEvent::StyleChange) ++seen[o];
                return false;
            }
        } polishes;
        // A filter on the application sees the events of every widget. It goes in after the window
        // is shown and comes out right after the switch, so neither the first polish nor the grab
        // below is counted.
        qApp->installEventFilter(&polishes);
        theme::apply("light");
        qApp->removeEventFilter(&polishes);

        // Once per ancestor would be about ten times each here; the sheet and the bindings need a few.
        int total = 0;
        for (const auto& [widget, times] : polishes.seen) total += times;
        // If no event was seen this is 0.0 / 0.0, which is NaN; NaN < 5.0 is false, so the check
        // fails instead of passing on nothing.
        const double each = double(total) / double(polishes.seen.size());
        QVERIFY2(each < 5.0, qPrintable(QStringLiteral("%1 polishes per widget").arg(each)));
        const QImage img = button->grab().toImage();
        // Eight pixels from the left at half height lies on the button's fill, which must be the
        // EMBER of the light palette.
        QCOMPARE(img.pixelColor(8, img.height() / 2).name(), QStringLiteral("#9f3209"));
    }

    void stylesheet_names_existing_check_marks_data()
    {
        QTest::addColumn<QString>("palette");
        QTest::addColumn<QString>("image");
        QTest::newRow("dark") << "dark" << "checkmark.svg";
        QTest::newRow("light") << "light" << "checkmark-light.svg";
        QTest::newRow("high_contrast") << "high_contrast" << "checkmark.svg";
    }
    void stylesheet_names_existing_check_marks()
    {
        QFETCH(QString, palette);
        QFETCH(QString, image);
        theme::apply(palette);
        const QString sheet = theme::stylesheet();
        const QString path = theme::assets_dir() + "/" + image;
        // The file is checked apart from the sheet, because a sheet that names a missing image
        // still applies.
        QVERIFY(QFileInfo::exists(path));
        QVERIFY2(sheet.contains("image: url(\"" + path + "\")"), qPrintable(sheet));
        QVERIFY(sheet.contains("url(\"" + theme::assets_dir() + "/checkmark-disabled.svg\")"));
        QVERIFY(sheet.contains("font-family: \"" + theme::Fonts::sans() + "\""));
    }

    void check_mark_is_drawn()
    {
        // The mark is drawn in dark ink on the EMBER box; without the SVG image plugin the box stays plain.
        QCheckBox box(QStringLiteral("자동"));
        box.setChecked(true);
        // The box is never shown, so no layout gives it a size; grab paints it all the same.
        box.resize(box.sizeHint());
        const QImage img = box.grab().toImage();
        // The bounds start inside out. If no EMBER pixel turns up, x1 - x0 is negative and the
        // check below fails.
        int x0 = img.width(), x1 = -1, y0 = img.height(), y1 = -1;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if (img.pixelColor(x, y).name() == QLatin1String("#de8158"))
                    x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
        QVERIFY2(x1 - x0 >= 12 && y1 - y0 >= 12, "no EMBER indicator box");
        int mark = 0;
        // Two pixels are left off on each side to keep the edge of the indicator out of the count.
        for (int y = y0 + 2; y <= y1 - 2; ++y)
            for (int x = x0 + 2; x <= x1 - 2; ++x)
                if (img.pixelColor(x, y).lightness() < 90) ++mark;
        QVERIFY2(mark > 8, "no check mark inside the indicator");
    }
};
KT_TEST_CLASS(ThemeTest)

class DisabledLookTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { theme::Fonts::init(); }
    // Runs after every row, also after a failed one, so the next class does not inherit another
    // palette.
    void cleanup() { theme::apply("dark"); }

    void disabled_text_stands_apart_data()
    {
        QTest::addColumn<QString>("palette");
        QTest::newRow("dark") << QStringLiteral("dark");
        QTest::newRow("light") << QStringLiteral("light");
        QTest::newRow("high contrast") << QStringLiteral("high_contrast");
    }
    // WCAG's 3:1 between enabled and disabled text, measured on what is painted, and the disabled text
    // still readable on the grounds it is drawn on.
    void disabled_text_stands_apart()
    {
        QFETCH(QString, palette);
        const theme::Palette& p = theme::apply(palette);
        const QColor ink(p.color_text(QStringLiteral("INK")));
        const QColor off(p.color_text(QStringLiteral("INK_DISABLED")));
        // The token values are checked first; the second half then measures the buttons, where the
        // sheet might use other colours.
        QVERIFY2(contrast(ink, off) >= 3.0, qPrintable(QString::number(contrast(ink, off))));
        for (const char* ground : {"MIST", "SURFACE", "DISABLED"}) {
            const double r = contrast(off, QColor(p.color_text(QString::fromLatin1(ground))));
            QVERIFY2(r >= 3.0, qPrintable(QString::fromLatin1(ground) + " " + QString::number(r)));
        }

        QWidget page;
        // The grab needs a painted page under the transparent buttons, or the ground compared
        // against would not be there.
        page.setAutoFillBackground(true);
        auto* lay = new QVBoxLayout(&page);
        auto* plain_on = new QPushButton(QStringLiteral("MWMW MWMW"));
        auto* plain_off = new QPushButton(QStringLiteral("MWMW MWMW"));
        auto* event_on = new EventButton(QStringLiteral("MWMW"));
        auto* event_off = new EventButton(QStringLiteral("MWMW"));
        plain_off->setEnabled(false);
        event_off->setEnabled(false);
        for (QWidget* w : std::initializer_list<QWidget*>{plain_on, plain_off, event_on, event_off}) lay->addWidget(w);
        page.resize(320, 400);
        page.show();
        // The buttons get their places and their final style once the window is up; a grab before
        // that would measure something else.
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        const QColor ground(p.color_text(QStringLiteral("MIST")));
        const QColor on = painted_text(*plain_on, ground), off_painted = painted_text(*plain_off, ground);
        const double plain = contrast(on, off_painted);
        QVERIFY2(plain >= 3.0, qPrintable(QString::number(plain) + " " + on.name() + " " + off_painted.name()));
        const double event = contrast(painted_text(*event_on, ground), painted_text(*event_off, ground));
        QVERIFY2(event >= 3.0, qPrintable(QString::number(event)));
    }

    void window_icon_ships()
    {
        const QString path = QDir(theme::assets_dir()).filePath(QStringLiteral("app-icon.png"));
        const QIcon icon(path);
        QVERIFY2(!icon.isNull(), qPrintable(path));
        // Asking for a pixmap makes Qt decode the file, which creating the icon need not do.
        QVERIFY(!icon.pixmap(64, 64).isNull());
        // QIcon does not scale a pixmap up, so a smaller image would still pass the line above;
        // its real width is checked here.
        QVERIFY(QImage(path).width() >= 64);
    }
};
KT_TEST_CLASS(DisabledLookTest)

#include "tst_theme.moc"
