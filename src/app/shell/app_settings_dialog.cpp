/*
 * Builds the settings dialog from two boxes, one painted card per palette and two notices, and
 * handles a choice as soon as a box changes. A theme is first stored and then applied to the
 * running application, while a language is only stored and compared with the choice the dialog
 * opened with. When storing throws, the box is set back under a signal blocker and a notice says
 * so. The constructor gives both boxes their first selection before it connects the handlers, and
 * that order must stay.
 */
#include "app/shell/app_settings_dialog.h"

#include "core/errors.h"
#include "core/i18n.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/text_util.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace kt {

namespace {

Logger SETTINGS_LOG("kt.ui.app_settings");

QColor token(const theme::Palette& p, const char* name) { return QColor(p.color_text(QString::fromLatin1(name))); }

QString theme_notice() { return _("선택한 테마가 모든 화면에 바로 적용됩니다. 운전과 기록은 계속됩니다."); }

// Matches on the item data, not on the shown text, so translated labels do not matter. Returns -1
// when nothing matches: the theme callers turn that into the first item, while the language
// callers pass it on, which leaves the box without a selection.
int index_of(const QComboBox* box, const QString& data)
{
    for (int i = 0; i < box->count(); ++i)
        if (box->itemData(i).toString() == data) return i;
    return -1;
}

} // namespace

ThemePreview::ThemePreview(theme::Palette palette, QWidget* parent) : QWidget(parent), preview_palette(std::move(palette))
{
    // The parameter has already been moved into the member, so the body must read preview_palette.
    setObjectName(QStringLiteral("themePreview_") + preview_palette.name());
    setMinimumSize(230, 220);
    setAccessibleName(_("{theme} 테마: 카드, 버튼, 온도·RoR 선 미리보기", {{"theme", _(preview_palette.label())}}));
}

std::vector<double> ThemePreview::curve_widths() const
{
    // The palette's own factor scales all four pens: a GRAPH_WIDTH of 1.5 gives 3, 3, 3 and 2.25.
    // The order has to match the curve colors in paintEvent, which reads the widths by index.
    const double scale = preview_palette.value(QStringLiteral("GRAPH_WIDTH")).number;
    return {2.0 * scale, 2.0 * scale, 2.0 * scale, 1.5 * scale};
}

void ThemePreview::paintEvent(QPaintEvent*)
{
    const theme::Palette& p = preview_palette;
    const int w = width();
    const int h = height();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), token(p, "MIST"));
    painter.setPen(QPen(token(p, "LINE"), 1));
    painter.setBrush(token(p, "SURFACE"));
    painter.drawRoundedRect(QRectF(10, 10, w - 20, h - 20), 10, 10);

    // The texts stay inside the card whatever their language: a long translation is set smaller, and only
    // below 8 pt is it cut with "…".
    const auto fitted = [&](const QString& text, const QFont& base, int width) {
        // Steps down one point at a time, so a 12 pt base tries 12, 11, 10, 9 and 8. The loop ends
        // at 8 even if the text is still too wide, and elidedText then shortens it; a text that
        // fits comes back unchanged.
        QFont f = base;
        while (f.pointSize() > 8 && QFontMetrics(f, this).horizontalAdvance(text) > width) f.setPointSize(f.pointSize() - 1);
        return std::make_pair(f, QFontMetrics(f, this).elidedText(text, Qt::ElideRight, width));
    };
    // The texts start 24 px from the left and keep the same margin on the right: 182 px remain at
    // the minimum width of 230. The lower bound keeps a very narrow widget from giving a negative
    // width.
    const int room = std::max(0, w - 48);
    const QFont sans(theme::Fonts::sans(), 12);
    const auto [name_font, name] = fitted(_(p.label()), sans, room);
    painter.setFont(name_font);
    painter.setPen(token(p, "INK"));
    painter.drawText(QPointF(24, 38), name);
    const auto [caption_font, caption] = fitted(_("BT · ET · 배기 온도 · RoR"), sans, room);
    painter.setFont(caption_font);
    painter.setPen(token(p, "INK_FAINT"));
    painter.drawText(QPointF(24, 60), caption);
    painter.setPen(token(p, "EMBER"));
    painter.setFont(QFont(theme::Fonts::mono(), 22));
    painter.drawText(QPointF(24, 96), QStringLiteral("198°"));

    const char* curves[] = {"EMBER", "BLUE", "GREEN", "AUX"};
    const std::vector<double> widths = curve_widths();
    painter.setBrush(Qt::NoBrush);
    for (int i = 0; i < 4; ++i) {
        // Each curve starts 10 px above the one before, from y 158 for the first to 128 for the
        // fourth. Only the end point follows the widget's width, so a wider card stretches the
        // right-hand part.
        QPainterPath path(QPointF(24, 158 - 10 * i));
        path.cubicTo(QPointF(70, 145 - 8 * i), QPointF(100, 164 - 13 * i), QPointF(w - 24, 118 - 7 * i));
        painter.setPen(QPen(token(p, curves[i]), widths[std::size_t(i)]));
        painter.drawPath(path);
    }

    // Placed from the bottom edge: at the minimum height of 220 it runs from y 166 to 196, below
    // the start of the lowest curve at 158.
    const QRectF button(24, h - 54, w - 48, 30);
    painter.setPen(Qt::NoPen);
    painter.setBrush(token(p, "EMBER"));
    painter.drawRoundedRect(button, 6, 6);
    painter.setPen(token(p, "PRIMARY_TEXT"));
    // The 16 px taken off leave 8 on either side of the label inside the button.
    const auto [button_font, button_text] = fitted(_("투입 (C)"), QFont(theme::Fonts::sans(), 10), int(button.width()) - 16);
    painter.setFont(button_font);
    painter.drawText(button, Qt::AlignCenter, button_text);
}

// The store is kept as a reference, not a copy, so it has to outlive the dialog.
AppSettingsDialog::AppSettingsDialog(Settings& store, QWidget* parent) : QDialog(parent), settings(store)
{
    setObjectName(QStringLiteral("appSettingsDialog"));
    setWindowTitle(_("앱 설정"));
    resize(800, 450);
    auto* column = new QVBoxLayout(this);

    auto* theme_row = new QHBoxLayout();
    theme_row->addWidget(new QLabel(_("화면 테마"), this));
    selector = new QComboBox(this);
    selector->setObjectName(QStringLiteral("uiThemeSelector"));
    // The palette's name travels as item data; it is what gets stored and applied, while the label
    // is only shown.
    for (const theme::Palette& p : theme::palettes()) selector->addItem(_(p.label()), p.name());
    selector->setCurrentIndex(std::max(0, index_of(selector, theme::current().name())));
    theme_row->addWidget(selector, 1);
    column->addLayout(theme_row);

    auto* language_row = new QHBoxLayout();
    language_row->addWidget(new QLabel(_("언어"), this));
    language_selector = new QComboBox(this);
    language_selector->setObjectName(QStringLiteral("uiLanguageSelector"));
    language_selector->addItem(_("한국어"), QStringLiteral("ko"));
    language_selector->addItem(_("English"), QStringLiteral("en"));
    language_selector->addItem(_("시스템 따름"), QStringLiteral("system"));
    const Json stored = settings.get("ui_language");
    // A stored value that is not a string counts as no choice, as does a string other than the
    // three below.
    QString preference = stored.is_string() ? qs(stored.get<std::string>()) : QString();
    // Without a stored choice an existing file means Korean at start, unless --lang chose otherwise: the box
    // shows the language in use.
    if (preference != QLatin1String("ko") && preference != QLatin1String("en") && preference != QLatin1String("system"))
        preference = settings.existed_on_load() ? language() : QStringLiteral("system");
    language_selector->setCurrentIndex(index_of(language_selector, preference));
    language_row->addWidget(language_selector, 1);
    column->addLayout(language_row);

    auto* previews = new QHBoxLayout();
    for (const theme::Palette& p : theme::palettes()) previews->addWidget(new ThemePreview(p, this));
    column->addLayout(previews, 1);

    notice = new QLabel(theme_notice(), this);
    notice->setObjectName(QStringLiteral("uiThemeNotice"));
    notice->setWordWrap(true);
    column->addWidget(notice);
    language_notice = new QLabel(this);
    language_notice->setObjectName(QStringLiteral("uiLanguageNotice"));
    language_notice->setWordWrap(true);
    column->addWidget(language_notice);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->button(QDialogButtonBox::Close)->setText(_("닫기"));
    buttons->button(QDialogButtonBox::Close)->setObjectName(QStringLiteral("appSettingsClose"));
    restart_button = buttons->addButton(_("지금 다시 시작"), QDialogButtonBox::ActionRole);
    restart_button->setObjectName(QStringLiteral("restartLanguageButton"));
    // Stays off until _language_selected has stored a language other than the one the dialog
    // opened with.
    restart_button->setEnabled(false);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // The dialog does not restart anything itself; it passes the click on as a signal.
    connect(restart_button, &QPushButton::clicked, this, &AppSettingsDialog::restartRequested);
    column->addWidget(buttons);

    // Only now: the initial selection stores nothing.
    connect(selector, &QComboBox::currentIndexChanged, this, &AppSettingsDialog::_selected);
    connect(language_selector, &QComboBox::currentIndexChanged, this, &AppSettingsDialog::_language_selected);
    // The baseline for the restart offer. It may be the derived preference rather than a stored
    // one, and later choices do not move it.
    _language_original = preference;
}

// Storing comes before applying, so a theme that could not be saved is not shown now and then gone
// at the next start.
void AppSettingsDialog::_selected(int index)
{
    const QString name = selector->itemData(index).toString();
    try {
        settings.set("ui_theme", u8(name));
    } catch (const std::exception& e) {
        SETTINGS_LOG.warning("테마 선택을 저장하지 못함: " + std::string(e.what()));
        // Without the blocker, setting the box back would run this slot again, store the old name
        // and replace the failure message. The active theme is still the old one here, because
        // apply was not reached.
        const QSignalBlocker block(selector);
        selector->setCurrentIndex(std::max(0, index_of(selector, theme::current().name())));
        notice->setText(_("테마 선택을 저장하지 못했습니다. 설정 폴더의 쓰기 권한을 확인하세요."));
        return;
    }
    theme::apply(name, qobject_cast<QApplication*>(QCoreApplication::instance()));
    notice->setText(theme_notice());
}

void AppSettingsDialog::_language_selected(int index)
{
    const QString preference = language_selector->itemData(index).toString();
    try {
        settings.set("ui_language", u8(preference));
    } catch (const std::exception& e) {
        SETTINGS_LOG.warning("언어 설정을 저장하지 못함: " + std::string(e.what()));
        const QSignalBlocker block(language_selector);
        language_selector->setCurrentIndex(index_of(language_selector, _language_original));
        language_notice->setText(_("언어 설정을 저장하지 못했습니다. 설정 폴더의 쓰기 권한을 확인하세요."));
        return;
    }
    // Compared with the opening choice, not with the last stored one: going from "ko" to "en" and
    // back to "ko" stores twice, but ends with the button off and the notice empty.
    const bool changed = preference != _language_original;
    restart_button->setEnabled(changed);
    language_notice->setText(changed ? _("언어를 바꾸면 다시 시작한 뒤 적용됩니다.") : QString());
}

} // namespace kt
