// The safety band above the pages: the batch's active alarms while its screen is not shown, each with a button
// that silences it, and the preheat hold told until the operator resumes on the operate screen.
#include "app/shell/main_window.h"

#include "app/shell/batch_runner.h"
#include "core/i18n.h"
#include "core/text_util.h"
#include "ui/kit/widgets.h"
#include "ui/operate/operate_screen.h"

#include <QPushButton>
#include <QStackedWidget>

namespace kt {

// Rebuilds the whole band from the current operation on each call and keeps no state between
// calls, so it has to run again after a change to the alarms, the hold or the shown page. With no
// operation, nothing to tell or the batch's own screen in front, band and buttons are hidden;
// otherwise one of three texts is chosen and the buttons are matched to the active alarms.
// Silencing goes through the batch's screen and ends in the same rebuild.
void MainWindow::_refresh_safety_band()
{
    const auto hide_buttons = [this] {
        for (auto& [key, button] : safety_buttons) button->hide();
    };
    const RoastOperation* operation = batch->operation();
    if (!operation) {
        safety_band->hide();
        hide_buttons();
        return;
    }
    const auto& active = operation->safety.active();
    const auto& silenced = operation->safety.silenced();
    const QString hold_message = operation->preheat_safety_message.value_or(QString());
    // The hold is judged apart from the alarms: it can last after the last alarm has cleared, and
    // then the band stays up with an empty alert list and the text that asks for a resume.
    const bool held = operation->preheat_active() && operation->preheat_status().control == "safety_hold" &&
                      !hold_message.isEmpty();
    if ((active.empty() && !held) || (batch->screen() && stack->currentWidget() == batch->screen())) {
        safety_band->hide();
        hide_buttons();
        return;
    }
    const QString to_screen = QStringLiteral("운전 화면으로");
    std::vector<AlertBand::Alert> alerts;
    for (const auto& [key, alert] : active) alerts.push_back({qs(key), alert.text});
    if (held && !alerts.empty()) {
        safety_band->show_safety(alerts, {}, to_screen,
                                 _("예열 자동 조절 중지 · 안전 경보: ") + qs(std::to_string(alerts.size())) + _("건"));
        safety_band->setToolTip(_(hold_message));
    } else if (held) {
        safety_band->show_message(QStringLiteral("SAFETY"), _(hold_message),
                                  _("경보가 해제됐습니다 · 운전 화면에서 자동값으로 되돌려 예열을 재개하세요."),
                                  QStringLiteral("error"), to_screen);
    } else {
        safety_band->show_safety(alerts, {}, to_screen);
    }
    // A silenced alarm that is still active keeps its button visible but disabled; only an alarm
    // that is no longer active hides it.
    for (auto& [key, button] : safety_buttons) {
        const auto it = active.find(key.toStdString());
        button->setVisible(it != active.end());
        button->setEnabled(!silenced.count(key.toStdString()));
        if (it != active.end()) button->setToolTip(_(it->second.text));
    }
}

void MainWindow::_silence_safety(const QString& key)
{
    if (!batch->screen()) return;
    batch->screen()->silence_safety(key);
    _refresh_safety_band();
}

} // namespace kt
