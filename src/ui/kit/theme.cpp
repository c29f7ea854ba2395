/*
 * Keeps the built-in colour palettes and dresses the application in one of them. apply() picks the
 * palette, derives the style sheet and the QPalette from its tokens, sets both over the Fusion
 * style and then emits changed(), on which each bound widget computes its own sheet or text again.
 * Live TokenColors hold a token name and look it up in the current palette when read, so they
 * follow a switch without being rebuilt. Fonts::init() has to run before apply() for the chosen
 * families to reach the sheet.
 */
#include "ui/kit/theme.h"

#include "core/paths.h"
#include "core/pyformat.h"
#include "core/text_util.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QPalette>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleHints>

namespace kt::theme {

// Being an invalid_argument, it is also caught by a handler for the wrong-kind errors that
// color(), tint(), colors() and number() throw.
UnknownToken::UnknownToken(const QString& name)
    : std::invalid_argument("unknown theme token: " + name.toStdString()), _name(name)
{
}

namespace {

TokenValue c(const char* hex) { return {TokenValue::Kind::Color, {QString::fromLatin1(hex)}, 0.0}; }
// The alpha travels in the number field, so a Pair answers color_text() at position 0 just as a
// single colour does.
TokenValue pair(const char* hex, double alpha) { return {TokenValue::Kind::Pair, {QString::fromLatin1(hex)}, alpha}; }
// A number has an empty colour list, so color_text() throws out_of_range for it at any position.
TokenValue num(double v) { return {TokenValue::Kind::Number, {}, v}; }
TokenValue tuple(std::initializer_list<const char*> hexes)
{
    TokenValue v{TokenValue::Kind::Tuple, {}, 0.0};
    for (const char* h : hexes) v.colors.push_back(QString::fromLatin1(h));
    return v;
}

using Row = std::pair<QString, TokenValue>;
QString n(const char* s) { return QString::fromLatin1(s); }

// Each palette must carry the same tokens with the same kinds and tuple lengths: a live TokenColor
// keeps only name and position, and after a switch looks them up in the other palette. The first
// entry is the fallback of current() and apply(). A palette's name also goes into the file names
// of the spin box arrows.
std::vector<Palette> make_palettes()
{
    std::vector<Palette> out;
    out.emplace_back(n("dark"), QString::fromUtf8("다크"), std::vector<Row>{
        {n("AMBER"), c("#d9a441")}, {n("AUX"), c("#b69fe0")}, {n("BLUE"), c("#6fa8dc")},
        {n("DISABLED"), c("#0b1013")}, {n("DRUM"), c("#c08e6f")}, {n("DRUM_TEMP"), c("#e58fb4")}, {n("EMBER"), c("#de8158")},
        {n("ERR_BORDER"), c("#a35a3b")}, {n("ERR_TEXT"), c("#f0c2ad")}, {n("GRAPH_WIDTH"), num(1.0)},
        {n("GREEN"), c("#7fc0a0")}, {n("INK"), c("#e6ebed")}, {n("INK_FAINT"), c("#8c979b")},
        {n("INK_SOFT"), c("#aab4b8")}, {n("LINE"), c("#333a3e")}, {n("LINE_STRONG"), c("#6d777b")},
        {n("MIST"), c("#12161a")}, {n("OK"), c("#6fc3a8")}, {n("OK_BORDER"), c("#3d7a66")},
        {n("INFO_BORDER"), c("#3f6283")}, {n("PHASE_BROWNING"), pair("#dcbe6c", 0.1)},
        {n("PHASE_COOL"), c("#6fa8dc")}, {n("PHASE_DEVELOP"), pair("#c07050", 0.2)},
        {n("PHASE_DRY"), pair("#8fae7b", 0.11)}, {n("PRIMARY_TEXT"), c("#12161a")},
        {n("ROAST_LEVEL_SCALE"), tuple({"#8fae7b", "#dcbe6c", "#cd8a58", "#c07050", "#9c5f47", "#8a6a5e"})},
        {n("SURFACE"), c("#232a2e")}, {n("WARN_BORDER"), c("#7a6230")},
        // Disabled text: at least 3:1 from INK, so a disabled control does not pass for an enabled one.
        {n("INK_DISABLED"), c("#6c777b")},
    });
    out.emplace_back(n("light"), QString::fromUtf8("라이트"), std::vector<Row>{
        {n("AMBER"), c("#785a00")}, {n("AUX"), c("#693a98")}, {n("BLUE"), c("#1d5393")},
        {n("DISABLED"), c("#e7edf2")}, {n("DRUM"), c("#754023")}, {n("DRUM_TEMP"), c("#a3245f")}, {n("EMBER"), c("#9f3209")},
        {n("ERR_BORDER"), c("#963315")}, {n("ERR_TEXT"), c("#963315")}, {n("GRAPH_WIDTH"), num(1.0)},
        {n("GREEN"), c("#126244")}, {n("INK"), c("#17212b")}, {n("INK_FAINT"), c("#52616e")},
        {n("INK_SOFT"), c("#3c4a56")}, {n("LINE"), c("#ced6dd")}, {n("LINE_STRONG"), c("#667582")},
        {n("MIST"), c("#f4f6f8")}, {n("OK"), c("#176448")}, {n("OK_BORDER"), c("#43805e")},
        {n("INFO_BORDER"), c("#1d5393")}, {n("PHASE_BROWNING"), pair("#7b5b00", 0.12)},
        {n("PHASE_COOL"), c("#1d5393")}, {n("PHASE_DEVELOP"), pair("#953921", 0.12)},
        {n("PHASE_DRY"), pair("#356c2c", 0.1)}, {n("PRIMARY_TEXT"), c("#ffffff")},
        {n("ROAST_LEVEL_SCALE"), tuple({"#356c2c", "#7b5b00", "#9d5320", "#953921", "#743625", "#624437"})},
        {n("SURFACE"), c("#ffffff")}, {n("WARN_BORDER"), c("#916600")},
        // Disabled text: at least 3:1 from INK, so a disabled control does not pass for an enabled one.
        {n("INK_DISABLED"), c("#7a8692")},
    });
    out.emplace_back(n("high_contrast"), QString::fromUtf8("고대비"), std::vector<Row>{
        {n("AMBER"), c("#ffdf70")}, {n("AUX"), c("#dfb0ff")}, {n("BLUE"), c("#80caff")},
        {n("DISABLED"), c("#181818")}, {n("DRUM"), c("#e3b885")}, {n("DRUM_TEMP"), c("#ff9fd0")}, {n("EMBER"), c("#ff9d62")},
        {n("ERR_BORDER"), c("#ff966f")}, {n("ERR_TEXT"), c("#ffc4ae")}, {n("GRAPH_WIDTH"), num(1.5)},
        {n("GREEN"), c("#76efbd")}, {n("INK"), c("#ffffff")}, {n("INK_FAINT"), c("#bdbdbd")},
        {n("INK_SOFT"), c("#e0e0e0")}, {n("LINE"), c("#777777")}, {n("LINE_STRONG"), c("#b4b4b4")},
        {n("MIST"), c("#050505")}, {n("OK"), c("#76efbd")}, {n("OK_BORDER"), c("#76efbd")},
        {n("INFO_BORDER"), c("#80caff")}, {n("PHASE_BROWNING"), pair("#ffe47e", 0.18)},
        {n("PHASE_COOL"), c("#80caff")}, {n("PHASE_DEVELOP"), pair("#ffab86", 0.22)},
        {n("PHASE_DRY"), pair("#b2e28c", 0.18)}, {n("PRIMARY_TEXT"), c("#050505")},
        {n("ROAST_LEVEL_SCALE"), tuple({"#b2e28c", "#ffe47e", "#ffd09b", "#ffab86", "#ebb096", "#d9b6a6"})},
        {n("SURFACE"), c("#111111")}, {n("WARN_BORDER"), c("#ffdf70")},
        // Disabled text: at least 3:1 from INK, so a disabled control does not pass for an enabled one.
        {n("INK_DISABLED"), c("#8a8a8a")},
    });
    return out;
}

// Main thread only, like everything here; no lock.
const Palette* g_current = nullptr;

// Generic families that stand until Fonts::init() has looked at the installed fonts.
QString g_sans = QStringLiteral("sans-serif");
QString g_mono = QStringLiteral("monospace");

// Dynamic properties on the application, this one and PROP_PALETTE, record what apply() last set;
// it compares them to skip a repeated call.
const char* const PROP_NAME = "_torvela_theme_name";

// With an application style sheet, QApplication::style() is Qt's style-sheet wrapper, which has no name;
// the Fusion style under it is remembered while it lives.
QPointer<QStyle> g_fusion;

// Has a side effect: a Fusion style seen bare is stored in g_fusion, so that a later call can
// still answer once a style sheet has wrapped it.
bool style_is_fusion()
{
    QStyle* style = QApplication::style();
    if (style->objectName().toLower() == QLatin1String("fusion")) {
        g_fusion = style;
        return true;
    }
    // The QPointer turns null when the remembered style is destroyed, and the wrapper then no
    // longer counts as Fusion.
    return style->inherits("QStyleSheetStyle") && g_fusion;
}
const char* const PROP_PALETTE = "_torvela_theme_palette";

} // namespace

Palette::Palette(QString name, QString label, std::vector<std::pair<QString, TokenValue>> tokens)
    : _name(std::move(name)), _label(std::move(label)), _tokens(std::move(tokens))
{
}

// The way to ask for a token without risking the UnknownToken that value() throws.
bool Palette::has(const QString& token) const
{
    for (const auto& [k, v] : _tokens)
        if (k == token) return true;
    return false;
}

// A linear search, in which the first of two equal names would win. The reference points into the
// palette and lives as long as it does.
const TokenValue& Palette::value(const QString& token) const
{
    for (const auto& [k, v] : _tokens)
        if (k == token) return v;
    throw UnknownToken(token);
}

const QString& Palette::color_text(const QString& token, int pos) const
{
    const TokenValue& v = value(token);
    // ROAST_LEVEL_SCALE has six colours, so positions 0 to 5 pass and 6 throws.
    if (pos < 0 || size_t(pos) >= v.colors.size())
        throw std::out_of_range("theme token " + token.toStdString() + " has no colour at that position");
    return v.colors[size_t(pos)];
}

const std::vector<Palette>& palettes()
{
    // Built on first use and const from then on, so the vector never reallocates and the pointers
    // kept in g_current or returned by find_palette() stay valid.
    static const std::vector<Palette> all = make_palettes();
    return all;
}

const Palette* find_palette(const QString& name)
{
    // The match is exact and case-sensitive: "dark" is found, "Dark" gives nullptr.
    for (const Palette& p : palettes())
        if (p.name() == name) return &p;
    return nullptr;
}

const Palette& current()
{
    // Lets colours be read before the first apply(); they come from the first palette, the dark
    // one.
    if (!g_current) g_current = &palettes().front();
    return *g_current;
}

// Leaves _token empty, which marks the colour as fixed: text() returns this string whatever
// palette is current. Passing a plain QString to rgba() goes through here.
TokenColor::TokenColor(const QString& fixed) : _snapshot(fixed) {}

TokenColor TokenColor::live(const QString& token, int pos)
{
    TokenColor t;
    // Looking the colour up at once makes an unknown token or a bad position throw here, where the
    // colour is asked for, and not later when it is drawn.
    t._snapshot = current().color_text(token, pos);
    t._token = token;
    t._pos = pos;
    return t;
}

QString TokenColor::text() const
{
    if (_token.isEmpty()) return _snapshot;
    // For EMBER this gives "#de8158" under the dark palette and "#9f3209" once the light one is
    // applied, from the same object.
    return current().color_text(_token, _pos);
}

TokenColor color(const QString& token)
{
    const TokenValue& v = current().value(token);
    // A Pair or Tuple would also have a colour at position 0; refusing it keeps a caller from
    // dropping the alpha or the other steps unnoticed.
    if (v.kind != TokenValue::Kind::Color)
        throw std::invalid_argument("theme token " + token.toStdString() + " is not a single colour");
    return TokenColor::live(token);
}

Tint tint(const QString& token)
{
    const TokenValue& v = current().value(token);
    if (v.kind != TokenValue::Kind::Pair)
        throw std::invalid_argument("theme token " + token.toStdString() + " is not a (colour, alpha) pair");
    // Only the colour is live. The alpha is the one of the palette current at this call:
    // PHASE_BROWNING has 0.1 in dark and 0.12 in light, so code that keeps a tint has to ask again
    // after changed().
    return {TokenColor::live(token), v.number};
}

std::vector<TokenColor> colors(const QString& token)
{
    const TokenValue& v = current().value(token);
    // Single colours and pairs are accepted too and give a list of one; the alpha of a pair is
    // left out.
    if (v.kind == TokenValue::Kind::Number)
        throw std::invalid_argument("theme token " + token.toStdString() + " is a number");
    std::vector<TokenColor> out;
    for (int i = 0; i < int(v.colors.size()); ++i) out.push_back(TokenColor::live(token, i));
    return out;
}

// Returns a plain value that does not follow a switch: GRAPH_WIDTH is 1.0 in the dark and light
// palettes and 1.5 in high contrast.
double number(const QString& token)
{
    const TokenValue& v = current().value(token);
    if (v.kind != TokenValue::Kind::Number)
        throw std::invalid_argument("theme token " + token.toStdString() + " is not a number");
    return v.number;
}

ThemeChanges* changes()
{
    // Never deleted, so a binding destroyed late in shutdown still has a live sender to disconnect
    // from.
    static ThemeChanges* instance = new ThemeChanges;  // lives to the end of the process
    return instance;
}

QColor qcolor(const TokenColor& color, double alpha)
{
    QColor q(color.text());
    // Replaces the alpha the colour text gave; Qt expects a value from 0 to 1.
    q.setAlphaF(float(alpha));
    return q;
}

QString rgba(const TokenColor& color, double alpha)
{
    // The channels are written as whole numbers from 0 to 255: "#de8158" gives 222, 129 and 88.
    // The alpha stays a fraction.
    const QColor q(color.text());
    const std::string text = "rgba(" + std::to_string(q.red()) + "," + std::to_string(q.green()) + ","
                             + std::to_string(q.blue()) + "," + py_repr(alpha) + ")";
    return QString::fromStdString(text);
}

QString assets_dir()
{
    return path_text(resource_root() / "assets");
}

void Fonts::init()
{
    // The font database needs a running QGuiApplication, so this cannot be called before one
    // exists.
    const QStringList installed = QFontDatabase::families();
    auto pick = [&](std::initializer_list<const char*> candidates, QFontDatabase::SystemFont fallback) {
        // The order of the candidates is the order of preference: the first installed family wins,
        // and the system font serves only when none is.
        for (const char* c : candidates) {
            const QString name = QString::fromUtf8(c);
            if (installed.contains(name)) return name;
        }
        return QFontDatabase::systemFont(fallback).family();
    };
    // "Noto Sans CJK KR" is the family name Linux distributions ship the Noto Korean face under.
    g_sans = pick({"IBM Plex Sans KR", "Pretendard", "Apple SD Gothic Neo", "Malgun Gothic", "Noto Sans KR",
                   "Noto Sans CJK KR"},
                  QFontDatabase::GeneralFont);
    // A call after apply() shows nothing by itself. The next apply() does, since the new family
    // names make its sheet differ from the one in place.
    g_mono = pick({"JetBrains Mono", "SF Mono", "Menlo", "Consolas", "DejaVu Sans Mono"}, QFontDatabase::FixedFont);
}

QString Fonts::sans() { return g_sans; }
QString Fonts::mono() { return g_mono; }

// Builds the text from the current palette and the fonts without touching the application, so
// apply() can compare it with the sheet in place. A token the palette lacks throws UnknownToken.
QString stylesheet()
{
    const Palette& p = current();
    auto t = [&](const char* token) { return p.color_text(QString::fromLatin1(token)); };
    // In a style sheet a backslash starts an escape, so Windows separators would spoil the url()
    // paths.
    const QString assets = assets_dir().replace(QLatin1Char('\\'), QLatin1Char('/'));
    // The mark lies on the EMBER ground of a checked box. Only the light palette has its own; high
    // contrast shares the one used for dark.
    const QString check = assets + (p.name() == QLatin1String("light") ? "/checkmark-light.svg" : "/checkmark.svg");
    const QString checkDisabled = assets + "/checkmark-disabled.svg";
    // One arrow pair per palette, drawn in its INK_SOFT.
    const QString spinUp = assets + "/spin-up-" + p.name() + ".svg";
    // The names follow the palette's name, as in spin-up-dark.svg and spin-down-dark.svg, so a new
    // palette needs both files among the assets.
    const QString spinDown = assets + "/spin-down-" + p.name() + ".svg";
    // Quoted because family names contain spaces.
    const QString sans = "\"" + Fonts::sans() + "\"";
    const QString mono = "\"" + Fonts::mono() + "\"";
    const QString indicator = "width: 18px; height: 18px; border: 1px solid " + t("LINE_STRONG")
                              + "; border-radius: 4px; background: " + t("MIST") + ";";
    // Holds only what differs from the plain indicator. A checked box matches both rules and keeps
    // the size and radius of the first.
    const QString indicatorChecked = "background: " + t("EMBER") + "; border-color: " + t("EMBER")
                                     + "; image: url(\"" + check + "\");";
    const QString indicatorDisabled = "background: " + t("LINE") + "; border-color: " + t("LINE_STRONG") + ";";
    // Only the image changes here: a checked, disabled box also matches the :disabled rule, which
    // follows :checked in the sheet and so supplies the ground and border.
    const QString indicatorCheckedDisabled = "image: url(\"" + checkDisabled + "\");";

    QStringList r;
    // Order matters, since of rules with equal specificity the later one wins. The QWidget rule
    // comes first so that the rules for single classes can override it, and QPushButton has
    // :hover, :checked and :disabled in that order, so a checked button keeps its EMBER border
    // under the pointer and a disabled one looks disabled in any state.
    r << "QWidget { background: " + t("MIST") + "; color: " + t("INK") + "; font-family: " + sans + "; font-size: 14px; }"
      << "QToolTip { background: " + t("SURFACE") + "; color: " + t("INK") + "; border: 1px solid " + t("LINE") + "; }"
      << "QFrame#card { background: " + t("SURFACE") + "; border: 1px solid " + t("LINE") + "; border-radius: " + QString::number(CARD_RADIUS_PX) + "px; }"
      << "QFrame#card QLabel, QFrame#card QCheckBox { background: transparent; }"
      << "QLabel#title { font-size: 15px; font-weight: 700; }"
      << "QLabel#tag { font-family: " + mono + "; font-size: 11px; letter-spacing: 1.2px; color: " + t("INK_FAINT") + "; }"
      << "QLabel#soft { color: " + t("INK_SOFT") + "; font-size: 13px; }"
      << "QLabel#faint { color: " + t("INK_FAINT") + "; font-size: 12px; }"
      << "QLabel#mono { font-family: " + mono + "; }"
      << "QTabWidget::pane { background: " + t("SURFACE") + "; border: 1px solid " + t("LINE") + "; border-radius: 8px; }"
      << "QTabBar::tab { background: " + t("MIST") + "; color: " + t("INK_SOFT") + "; border: 1px solid " + t("LINE")
             + "; border-top-left-radius: 6px; border-top-right-radius: 6px; min-height: 24px; padding: 6px 14px; margin-right: 4px; }"
      << "QTabBar::tab:!selected:hover { background: " + t("SURFACE") + "; border-color: " + t("LINE_STRONG") + "; color: " + t("INK") + "; }"
      << "QTabBar::tab:selected { background: " + t("SURFACE") + "; border-color: " + t("EMBER") + "; color: " + t("EMBER") + "; }"
      << "QTabBar::tab:disabled { background: " + t("MIST") + "; border-color: " + t("LINE") + "; color: " + t("INK_DISABLED") + "; }"
      << "QPushButton { min-height: 44px; padding: 0 14px; border: 1px solid " + t("LINE")
             + "; border-radius: 8px; background: transparent; color: " + t("INK") + "; font-weight: 600; }"
      << "QPushButton:hover { border-color: " + t("LINE_STRONG") + "; }"
      << "QPushButton:checked { border-color: " + t("EMBER") + "; background: " + rgba(t("EMBER"), 0.12) + "; }"
      << "QPushButton:disabled { color: " + t("INK_DISABLED") + "; border-color: " + t("LINE") + "; }"
      << "QPushButton#primary { background: " + t("EMBER") + "; border-color: " + t("EMBER") + "; color: " + t("PRIMARY_TEXT") + "; }"
      // The disabled text is far from INK and thus near LINE: the quieter DISABLED ground keeps it legible.
      << "QPushButton#primary:disabled { background: " + t("DISABLED") + "; border-color: " + t("LINE") + "; color: " + t("INK_DISABLED") + "; }"
      << "QPushButton#step { min-width: 52px; max-width: 52px; min-height: 52px; max-height: 52px; padding: 0; border: 1px solid "
             + t("LINE_STRONG") + "; border-radius: 10px; font-family: " + mono + "; font-size: 22px; }"
      << "QComboBox, QLineEdit, QSpinBox, QDoubleSpinBox, QDateEdit { min-height: 40px; padding: 0 10px; border: 1px solid "
             + t("LINE") + "; border-radius: 8px; background: " + t("MIST") + "; }"
      << "QLineEdit:disabled, QPlainTextEdit:disabled, QDoubleSpinBox:disabled, QSpinBox:disabled, QComboBox:disabled, "
         "QDateEdit:disabled { color: " + t("INK_DISABLED") + "; background: " + t("DISABLED") + "; border-color: " + t("LINE") + "; }"
      // A styled spin box draws its arrows only from the sheet: without these rules the buttons stay blank.
      << "QAbstractSpinBox { padding-right: 26px; }"
      << "QAbstractSpinBox::up-button, QAbstractSpinBox::down-button { subcontrol-origin: border; width: 24px; "
         "background: transparent; border: none; border-left: 1px solid " + t("LINE") + "; }"
      << "QAbstractSpinBox::up-button { subcontrol-position: top right; border-top-right-radius: 8px; }"
      << "QAbstractSpinBox::down-button { subcontrol-position: bottom right; border-bottom-right-radius: 8px; }"
      << "QAbstractSpinBox::up-button:hover, QAbstractSpinBox::down-button:hover { background: " + t("SURFACE") + "; }"
      << "QAbstractSpinBox::up-arrow { width: 10px; height: 6px; image: url(\"" + spinUp + "\"); }"
      << "QAbstractSpinBox::down-arrow { width: 10px; height: 6px; image: url(\"" + spinDown + "\"); }"
      << "QAbstractSpinBox::up-arrow:disabled, QAbstractSpinBox::up-arrow:off { image: url(\"" + assets + "/spin-up-disabled.svg\"); }"
      << "QAbstractSpinBox::down-arrow:disabled, QAbstractSpinBox::down-arrow:off { image: url(\"" + assets + "/spin-down-disabled.svg\"); }"
      << "QComboBox QAbstractItemView { background: " + t("SURFACE") + "; border: 1px solid " + t("LINE") + "; }"
      << "QCheckBox { spacing: 10px; }"
      << "QCheckBox::indicator { " + indicator + " }"
      << "QCheckBox::indicator:checked { " + indicatorChecked + " }"
      << "QCheckBox::indicator:disabled { " + indicatorDisabled + " }"
      << "QCheckBox::indicator:checked:disabled { " + indicatorCheckedDisabled + " }"
      << "QListView::indicator, QListWidget::indicator { " + indicator + " }"
      << "QListView::indicator:checked, QListWidget::indicator:checked { " + indicatorChecked + " }"
      << "QListView::indicator:disabled, QListWidget::indicator:disabled { " + indicatorDisabled + " }"
      << "QListView::indicator:checked:disabled, QListWidget::indicator:checked:disabled { " + indicatorCheckedDisabled + " }"
      << "QTableWidget { background: transparent; gridline-color: " + t("LINE") + "; border: none; }"
      << "QHeaderView::section { background: transparent; color: " + t("INK_FAINT") + "; border: none; border-bottom: 1px solid "
             + t("LINE") + "; font-family: " + mono + "; font-size: 11px; padding: 6px 4px; }"
      << "QScrollArea { border: none; }"
      << "QScrollBar:vertical { background: transparent; width: 10px; margin: 0; }"
      << "QScrollBar::handle:vertical { background: " + t("LINE") + "; border-radius: 5px; min-height: 40px; }"
      << "QScrollBar::handle:vertical:hover { background: " + t("LINE_STRONG") + "; }"
      << "QScrollBar:horizontal { background: " + t("MIST") + "; height: 10px; margin: 0; }"
      << "QScrollBar::handle:horizontal { background: " + t("LINE_STRONG") + "; border-radius: 5px; min-width: 40px; }"
      << "QScrollBar::handle:horizontal:hover { background: " + t("INK_FAINT") + "; }"
      << "QAbstractScrollArea::corner { background: " + t("SURFACE") + "; }"
      << "QScrollBar::add-line, QScrollBar::sub-line { height: 0; width: 0; }"
      << "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }"
      << "QSlider::groove:horizontal { height: 6px; background: " + t("LINE") + "; border-radius: 3px; }"
      << "QSlider::sub-page:horizontal { background: " + t("EMBER") + "; border-radius: 3px; }"
      << "QSlider::handle:horizontal { width: 22px; height: 22px; margin: -8px 0; border-radius: 11px; background: "
             + t("INK") + "; border: 2px solid " + t("EMBER") + "; }"
      << "QListWidget { outline: none; }"
      << "QStatusBar { color: " + t("INK_SOFT") + "; }";
    return r.join(QLatin1Char('\n'));
}

// Takes a QVariant so that a stored setting can be passed as it is: anything that is not a string,
// or names no palette, selects the first one. The returned palette lives to the end of the
// process.
const Palette& apply(const QVariant& name, QApplication* app)
{
    const Palette* chosen = nullptr;
    if (name.typeId() == QMetaType::QString) chosen = find_palette(name.toString());
    // Has to precede stylesheet(), which reads its colours through current().
    g_current = chosen ? chosen : &palettes().front();
    const Palette& p = *g_current;

    // The cast gives null for an application without widgets as well as for none at all, and both
    // end in the throw below.
    if (!app) app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app) throw std::runtime_error("테마 적용은 QApplication 생성 뒤에 해야 합니다");

    const QString sheet = stylesheet();
    // Asked while the present style is still in place, and kept for both tests below.
    const bool fusion = style_is_fusion();
    // Nothing is done, and changed() is not emitted, only if the name, sheet, style and palette
    // all still match. Should other code have replaced the sheet, the style or the palette, the
    // same name is applied in full again.
    if (app->property(PROP_NAME).toString() == p.name() && app->styleSheet() == sheet && fusion
        && app->property(PROP_PALETTE).isValid()
        && QApplication::palette() == app->property(PROP_PALETTE).value<QPalette>())
        return p;

    if (!fusion) {
        QStyle* fusionStyle = QStyleFactory::create(QStringLiteral("Fusion"));
        QApplication::setStyle(fusionStyle);  // the application takes ownership
        // Remembered now, because once the sheet is set QApplication::style() returns the wrapper.
        g_fusion = fusionStyle;
    }
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    // Qt knows only light and dark here, so high contrast counts as dark. Set before the palette,
    // so that the program's own colours are put in place last.
    QGuiApplication::styleHints()->setColorScheme(p.name() == QLatin1String("light") ? Qt::ColorScheme::Light
                                                                                      : Qt::ColorScheme::Dark);
#endif

    auto q = [&](const char* token) { return QColor(p.color_text(QString::fromLatin1(token))); };
    QPalette pal;
    const std::pair<QPalette::ColorRole, const char*> roles[] = {
        {QPalette::Window, "MIST"}, {QPalette::WindowText, "INK"}, {QPalette::Base, "MIST"},
        {QPalette::AlternateBase, "SURFACE"}, {QPalette::Text, "INK"}, {QPalette::Button, "SURFACE"},
        {QPalette::ButtonText, "INK"}, {QPalette::ToolTipBase, "SURFACE"}, {QPalette::ToolTipText, "INK"},
        {QPalette::Highlight, "EMBER"}, {QPalette::HighlightedText, "PRIMARY_TEXT"}, {QPalette::Link, "BLUE"},
        {QPalette::LinkVisited, "AUX"}, {QPalette::PlaceholderText, "INK_FAINT"}, {QPalette::Light, "LINE_STRONG"},
        {QPalette::Midlight, "LINE"}, {QPalette::Mid, "LINE"}, {QPalette::Dark, "LINE_STRONG"},
        {QPalette::Shadow, "LINE"},
    };
    // All covers the disabled group too, so the quieter disabled colours below must be set after
    // this loop or they would be overwritten.
    for (const auto& [role, token] : roles) pal.setColor(QPalette::All, role, q(token));
    pal.setColor(QPalette::Disabled, QPalette::WindowText, q("INK_DISABLED"));
    pal.setColor(QPalette::Disabled, QPalette::Text, q("INK_DISABLED"));
    pal.setColor(QPalette::Disabled, QPalette::ButtonText, q("INK_DISABLED"));
    pal.setColor(QPalette::Disabled, QPalette::Base, q("DISABLED"));

    QApplication::setPalette(pal);
    // For a changed application sheet Qt re-polishes the subtree of every widget, so each widget is polished
    // once per ancestor (ten times deep in the dashboard: over half a second); a sheet set where there is
    // none polishes each widget once, and clearing the old one first costs less than that.
    if (!app->styleSheet().isEmpty() && app->styleSheet() != sheet) app->setStyleSheet(QString());
    app->setStyleSheet(sheet);
    app->setProperty(PROP_NAME, p.name());
    // Stores the palette as the application reports it, not pal, because the test at the top
    // compares it with that same getter; any difference between the two would make each call do
    // the full work.
    app->setProperty(PROP_PALETTE, QVariant::fromValue(QApplication::palette()));
    // Comes last, so that bound expressions run against the new palette and with the application
    // sheet already in place.
    Q_EMIT changes()->changed(p);
    return p;
}

namespace {

// Child of the widget it serves, so it ends with the widget; found again by object name.
class Binding : public QObject {
public:
    // A widget can have one binding of each kind, so its sheet and its text can both follow the
    // theme.
    enum class Kind { Style, Text };
    Binding(QWidget* widget, Kind kind) : QObject(widget), _widget(widget), _kind(kind)
    {
        setObjectName(object_name(kind));
        // With this as the context object, the connection ends when the binding is destroyed along
        // with its widget.
        connect(changes(), &ThemeChanges::changed, this, [this] { refresh(); });
    }
    static QString object_name(Kind kind)
    {
        return kind == Kind::Style ? QStringLiteral("_kt_theme_style_binding") : QStringLiteral("_kt_theme_text_binding");
    }
    // Does not show the new value; bind() calls refresh() right after.
    void set_expression(std::function<QString()> e) { _expression = std::move(e); }
    void refresh()
    {
        // Calling an empty std::function would throw, so a binding without an expression leaves
        // its widget as it is.
        if (!_widget || !_expression) return;
        const QString value = _expression();
        if (_kind == Kind::Style) {
            // Setting a sheet makes Qt polish the widget and its children again, even for equal
            // text, so an unchanged value is skipped.
            if (_widget->styleSheet() != value) _widget->setStyleSheet(value);
            return;
        }
        if (auto* l = qobject_cast<QLabel*>(_widget.data()))
            l->setText(value);
        else if (auto* b = qobject_cast<QAbstractButton*>(_widget.data()))
            b->setText(value);
        else
            _widget->setProperty("text", value);
    }

private:
    QPointer<QWidget> _widget;
    Kind _kind;
    std::function<QString()> _expression;
};

void bind(QWidget* widget, Binding::Kind kind, std::function<QString()> expression)
{
    if (!widget) return;
    Binding* binding = nullptr;
    // Looks at direct children only. A recursive search such as the default findChild() could
    // return the binding of a widget nested inside this one.
    for (QObject* child : widget->children()) {
        if (child->objectName() == Binding::object_name(kind)) {
            // Binding has no Q_OBJECT macro, so qobject_cast cannot recognise it. An unrelated
            // child with the same name fails the cast and the search goes on.
            binding = dynamic_cast<Binding*>(child);
            if (binding) break;
        }
    }
    // An existing binding is reused and gets the new expression; a second one would set the same
    // property at every theme change and compete with the first.
    if (!binding) binding = new Binding(widget, kind);
    binding->set_expression(std::move(expression));
    // Shows the value at once, without waiting for the next changed().
    binding->refresh();
}

} // namespace

// The expression runs now and again after each theme change while the widget lives, so whatever it
// captures by reference must live as long. Its result replaces the widget's whole style sheet. A
// null widget is ignored.
void bind_style(QWidget* widget, std::function<QString()> expression)
{
    bind(widget, Binding::Kind::Style, std::move(expression));
}

void bind_text(QWidget* widget, std::function<QString()> expression)
{
    bind(widget, Binding::Kind::Text, std::move(expression));
}

QLabel* rich_label(std::function<QString()> expression, QWidget* parent)
{
    auto* l = new QLabel(parent);
    // Set explicitly, so that the text is read as markup even where Qt's automatic detection would
    // take it for plain text.
    l->setTextFormat(Qt::RichText);
    bind_text(l, std::move(expression));
    return l;
}

QString remap_text(const QString& text, const Palette& from, const Palette& to)
{
    QHash<QString, QString> map;
    for (const auto& [name, value] : from.tokens()) {
        // Only single colours are translated; the colours of pairs and tuples stay as they are
        // unless a single-colour token has the same value.
        if (value.kind != TokenValue::Kind::Color || !to.has(name)) continue;
        // Where tokens share a colour, the later one wins: light has "#963315" for both ERR_BORDER
        // and ERR_TEXT, so going to dark it becomes ERR_TEXT's "#f0c2ad". Keys are in lower case
        // to match either spelling in the text.
        map.insert(value.colors.front().toLower(), to.color_text(name));
    }
    static const QRegularExpression hex(QStringLiteral("#[0-9a-fA-F]{6}"));
    QString out;
    qsizetype last = 0;
    auto it = hex.globalMatch(text);
    // One pass over the original text, so a replacement is never replaced in turn. From light to
    // high contrast INK becomes "#ffffff", which is also light's SURFACE; replacing token by token
    // could turn it on into "#111111".
    while (it.hasNext()) {
        const auto m = it.next();
        const auto found = map.constFind(m.captured(0).toLower());
        // last stays where it is, so an unknown colour is copied unchanged with the next piece or
        // with the tail.
        if (found == map.constEnd()) continue;
        out += text.mid(last, m.capturedStart(0) - last);
        out += *found;
        last = m.capturedEnd(0);
    }
    out += text.mid(last);
    return out;
}

} // namespace kt::theme
