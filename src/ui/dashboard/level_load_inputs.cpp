/*
 * Lets the user pick a roast level and a load, and shows the figures and warnings that go with
 * them. The constructor builds the toggles, the slider and the labels but connects no input, and
 * the other methods just display what they are given. The load text, the slider and the maximum
 * are set by separate calls, so they agree when the caller updates them together.
 */
#include "ui/dashboard/level_load_inputs.h"

#include "core/i18n.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "ui/dashboard/control_screen.h"
#include "ui/dashboard/dashboard_widgets.h"
#include "ui/kit/theme.h"
#include "ui/kit/widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>

namespace kt {

LevelLoadInputs::LevelLoadInputs(QWidget* parent) : QWidget(parent)
{
    QVBoxLayout* lay = card_rows(this);
    level_tag = tag_label();
    section(lay, QStringLiteral("배전도 목표"), level_tag);
    std::vector<std::pair<QString, QString>> options;
    // The option key is the level's to_string form. The tooltips below turn it back into a level
    // and show_selection selects by it, so all three must use the same spelling.
    for (const auto& spec : LEVELS) {
        const QString ko = QString::fromUtf8(spec.ko);
        const QString caption = english() ? _(ko) : ko + '\n' + QString::fromUtf8(spec.en);
        options.emplace_back(qs(to_string(spec.level)), caption);
    }
    levels = new ToggleGroup(options);
    for (const auto& [key, button] : levels->buttons) {
        const auto l = level_from_string(u8(key));
        const QString tip = _("배전도: {level}", {{"level", _(QString::fromUtf8(level_spec(*l).ko))}});
        button->setToolTip(tip);
        button->setAccessibleName(tip);
    }
    lay->addWidget(levels);

    load_value = new QLabel();
    load_value->setObjectName(QStringLiteral("loadValue"));
    theme::bind_style(load_value, [] { return mono(13); });
    section(lay, QStringLiteral("투입량 (최대 대비)"), load_value);
    auto* loadRow = new QHBoxLayout();
    load_down = new QPushButton(QString::fromUtf8("−"));
    load_down->setObjectName(QStringLiteral("step"));
    load_down->setAccessibleName(_("투입량 5% 줄이기"));
    load_up = new QPushButton(QStringLiteral("+"));
    load_up->setObjectName(QStringLiteral("step"));
    load_up->setAccessibleName(_("투입량 5% 늘리기"));
    load_slider = new SingleStepSlider(Qt::Horizontal);
    load_slider->setObjectName(QStringLiteral("loadSlider"));
    // The range, the clamp in show_load_pct and the fixed "20%" label have to change together.
    load_slider->setRange(20, 100);
    load_slider->setSingleStep(1);
    load_slider->setPageStep(int(LOAD_STEP_PCT));
    loadRow->addWidget(load_down);
    loadRow->addWidget(load_slider, 1);
    loadRow->addWidget(load_up);
    lay->addLayout(loadRow);
    auto* scale = new QHBoxLayout();
    scale->addWidget(faint(QStringLiteral("20%"), false));
    scale->addStretch(1);
    scale->addWidget(faint(QStringLiteral("권장 50–80%"), false));
    scale->addStretch(1);
    load_max_label = faint({}, false);
    scale->addWidget(load_max_label);
    lay->addLayout(scale);
    load_warning = faint({});
    load_warning->setObjectName(QStringLiteral("loadWarning"));
    load_warning->hide();
    lay->addWidget(load_warning);
}

void LevelLoadInputs::show_selection(RoastLevel level, double dtr, double load_pct, double load_g)
{
    levels->select(qs(to_string(level)));
    level_tag->setText(QString::fromUtf8(level_spec(level).en) + QStringLiteral(" · DTR ") + qs(py_fixed(dtr, 0)) + '%');
    load_value->setText(fmt_text("{pct:.0f}% · {g:,.0f} g", {{"pct", load_pct}, {"g", load_g}}));
}

void LevelLoadInputs::show_warning(const QString& text, bool blocking)
{
    if (text.isEmpty()) {
        load_warning->hide();
        return;
    }
    load_warning->setText(text);
    const char* token = blocking ? "ERR_TEXT" : "AMBER";
    // The token is captured by value and points to a string literal, so the style function stays
    // valid after this call returns.
    theme::bind_style(load_warning, [token] { return "color: " + theme::color(token).text() + "; font-size: 12px;"; });
    load_warning->show();
}

// Leaves the selected level and the maximum label as they are.
void LevelLoadInputs::clear()
{
    load_value->clear();
    level_tag->clear();
    load_warning->hide();
}

void LevelLoadInputs::set_max_load(double grams) { load_max_label->setText(fmt_text("{g:,.0f} g", {{"g", grams}})); }

// Blocking the slider's signals keeps a displayed load from coming back as a user change. Halves
// round to the even number, then the range applies: 62.5 gives 62, 12 gives 20.
void LevelLoadInputs::show_load_pct(double pct)
{
    const QSignalBlocker block(load_slider);
    load_slider->setValue(int(std::clamp(round_half_even(pct, 0), 20.0, 100.0)));
}

void LevelLoadInputs::set_inputs_enabled(bool enabled)
{
    for (QWidget* w : std::initializer_list<QWidget*>{load_slider, load_down, load_up}) w->setEnabled(enabled);
    for (auto& [key, b] : levels->buttons) b->setEnabled(enabled);
}

} // namespace kt
