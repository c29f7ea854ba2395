#pragma once
// The colour palettes of the interface, the one current palette, the fonts, the application style sheet
// and live re-theming. Main thread only.
//
// How screens use it:
//   - name colours by token, never by value: `theme::color("EMBER")` gives a TokenColor that renders the
//     palette current at the moment it is turned into text;
//   - put colours into style sheets and rich texts only inside an expression given to `bind_style` /
//     `bind_text`, which is evaluated again after every palette change;
//   - whatever is painted by hand (graphs, chips) listens to `theme::changes()->changed` and re-reads tokens.

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

class QApplication;
class QLabel;
class QWidget;

namespace kt::theme {

// A token name that no palette has (the "attribute error" of a token lookup).
class UnknownToken : public std::invalid_argument {
public:
    explicit UnknownToken(const QString& name);
    const QString& name() const noexcept { return _name; }

private:
    QString _name;
};

// One stored token value: a colour ("#rrggbb", lower case), a (colour, alpha) pair, a tuple of colours
// (ROAST_LEVEL_SCALE) or a number (GRAPH_WIDTH).
struct TokenValue {
    enum class Kind { Color, Pair, Tuple, Number };
    Kind kind = Kind::Color;
    std::vector<QString> colors;  // one for Color and Pair, six for Tuple, none for Number
    double number = 0.0;          // the alpha of a Pair, the value of a Number

    bool operator==(const TokenValue&) const = default;
};

// One immutable palette.
class Palette {
public:
    Palette() = default;  // empty; only for Qt's meta-type machinery
    Palette(QString name, QString label, std::vector<std::pair<QString, TokenValue>> tokens);

    const QString& name() const { return _name; }     // "dark", "light", "high_contrast"
    const QString& label() const { return _label; }   // Korean display name; callers translate it
    // The 27 tokens in their fixed order.
    const std::vector<std::pair<QString, TokenValue>>& tokens() const { return _tokens; }
    bool has(const QString& token) const;
    // The raw stored value; throws UnknownToken.
    const TokenValue& value(const QString& token) const;
    // The colour of a colour token, or the colour at `pos` of a pair or tuple; throws UnknownToken,
    // std::out_of_range for a number token or a bad position.
    const QString& color_text(const QString& token, int pos = 0) const;

    bool operator==(const Palette& other) const { return _name == other._name; }

private:
    QString _name;
    QString _label;
    std::vector<std::pair<QString, TokenValue>> _tokens;
};

// dark, light, high_contrast, in this order.
const std::vector<Palette>& palettes();
// The palette of that name, or nullptr.
const Palette* find_palette(const QString& name);

// A colour that follows the palette: text() (and the implicit QString conversion) yields the token's value
// in the palette current at that moment. Comparison and snapshot() use the value it had when it was read,
// so a changed palette does not make two stored colours unequal behind the caller's back.
// A TokenColor can also hold a fixed colour text (no token), which never changes.
class TokenColor {
public:
    TokenColor() = default;
    // A fixed colour (any text Qt understands as a colour).
    TokenColor(const QString& fixed);  // NOLINT: implicit on purpose, colours are passed as texts too
    TokenColor(const char* fixed) : TokenColor(QString::fromUtf8(fixed)) {}
    // A live colour of `token` (at `pos` of a pair or tuple), snapshotted in the current palette.
    static TokenColor live(const QString& token, int pos = 0);

    QString text() const;
    operator QString() const { return text(); }  // NOLINT
    const QString& snapshot() const { return _snapshot; }
    const QString& token() const { return _token; }
    int position() const { return _pos; }
    bool is_live() const { return !_token.isEmpty(); }

    bool operator==(const TokenColor& other) const { return _snapshot == other._snapshot; }

private:
    QString _token;
    int _pos = 0;
    QString _snapshot;
};

// A (colour, alpha) token read live, e.g. a phase band.
struct Tint {
    TokenColor color;
    double alpha = 1.0;
};

// The current palette: dark until the first apply.
const Palette& current();

// Live token reads. Each throws UnknownToken for a name no palette has, std::invalid_argument when the
// token has another form (color() of a number token, say).
TokenColor color(const QString& token);             // colour tokens
Tint tint(const QString& token);                     // (colour, alpha) tokens; alpha as in the current palette
std::vector<TokenColor> colors(const QString& token);  // tuple tokens (ROAST_LEVEL_SCALE)
double number(const QString& token);                 // number tokens (GRAPH_WIDTH)

// Tells every listener, after the application palette and style sheet were rebuilt, which palette is
// now current. Emitted synchronously from apply, on the main thread.
class ThemeChanges : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    void changed(const kt::theme::Palette& palette);
};
// The process-wide instance (made at first use, never destroyed).
ThemeChanges* changes();

// Makes the named palette current (dark for anything that is not a palette's name), restyles the application
// (Fusion style, QPalette, style sheet) and emits changed. Nothing happens, and nothing is emitted, when the
// application already shows that palette with the same style sheet. Throws std::runtime_error
// "테마 적용은 QApplication 생성 뒤에 해야 합니다" without a QApplication (the palette is current all the same).
// The corner radius of a QFrame#card in the application's style sheet, in pixels.
inline constexpr int CARD_RADIUS_PX = 12;

const Palette& apply(const QVariant& name, QApplication* app = nullptr);
inline const Palette& apply(const QString& name, QApplication* app = nullptr) { return apply(QVariant(name), app); }
inline const Palette& apply(const char* name, QApplication* app = nullptr) { return apply(QString::fromUtf8(name), app); }

// The application style sheet for the current palette and fonts.
QString stylesheet();

// Binds the widget's style sheet to the expression: evaluated now and after every palette change.
// A second bind replaces the first; the binding ends with the widget. An unchanged result is not set again
// (setting a style sheet re-polishes the widget and its children).
void bind_style(QWidget* widget, std::function<QString()> expression);
// The same for the widget's text (QLabel, buttons, any widget with a "text" property); set on every change.
void bind_text(QWidget* widget, std::function<QString()> expression);
// A rich-text label whose text is bound to the expression. Only for texts made by the program: anything
// from outside goes into plain-text labels.
QLabel* rich_label(std::function<QString()> expression, QWidget* parent = nullptr);

// Replaces every "#rrggbb" (either case) that is a colour token of `from` by that token's colour in `to`;
// for colours shared by two tokens the later token wins. Everything else stays as it was.
QString remap_text(const QString& text, const Palette& from, const Palette& to);

// QColor of a colour text or live colour (read now) with the alpha as a fraction.
QColor qcolor(const TokenColor& color, double alpha = 1.0);
// "rgba(r,g,b,a)" with the alpha in its shortest decimal form: rgba(222,129,88,0.12).
QString rgba(const TokenColor& color, double alpha);

// The two font families of the interface. init() runs once, after the QApplication exists and before
// the first apply; until then sans() is "sans-serif" and mono() "monospace".
class Fonts {
public:
    static void init();
    static QString sans();
    static QString mono();
};

// The folder of the interface assets (check marks, alarm sound, icon).
QString assets_dir();

} // namespace kt::theme

Q_DECLARE_METATYPE(kt::theme::Palette)
