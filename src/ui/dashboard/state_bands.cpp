/*
 * Two bands that start hidden and hold no state beyond their widgets: the owner pushes the full
 * situation through show_state() or show_summary(), and each call sets visibility and wording
 * afresh. The buttons are public and not connected here, so their owner attaches the actions.
 */
#include "ui/dashboard/state_bands.h"

#include "core/i18n.h"
#include "ui/kit/theme.h"
#include "ui/kit/widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace kt {

ActiveBand::ActiveBand(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_StyledBackground, true);   // the page's surface, as a plain widget has it
    auto* band = new QHBoxLayout(this);
    band->setContentsMargins(20, 6, 20, 6);
    // Qualified because the member named label hides the kt::label() function inside this class.
    label = kt::label(QStringLiteral("로스팅 중"));
    band->addWidget(label, 1);
    operate_btn = new QPushButton(_("운전 화면으로"));
    operate_btn->setObjectName(QStringLiteral("primary"));
    band->addWidget(operate_btn);
    cancel_btn = new QPushButton(_("로스팅 취소"));
    cancel_btn->setObjectName(QStringLiteral("cancelPreparation"));
    cancel_btn->hide();
    band->addWidget(cancel_btn);
    devices_btn = new QPushButton(_("장치 설정"));
    devices_btn->hide();
    band->addWidget(devices_btn);
    hide();
}

// Cancelling is offered only while preparing, and the device button only when the link is also
// down. Preparing with a queue and a live connection thus shows the operate button and the cancel
// button in its queue wording.
void ActiveBand::show_state(bool active, bool preparing, bool queue, bool disconnected)
{
    setVisible(active);
    label->setText(preparing ? _("예열 중 · 투입 전") : _("로스팅 중"));
    cancel_btn->setText(queue ? _("이 배치 취소·큐 중지") : _("로스팅 취소"));
    cancel_btn->setVisible(preparing);
    devices_btn->setVisible(preparing && disconnected);
    operate_btn->setVisible(true);
}

RecoveryBand::RecoveryBand(QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("recoveryBand"));
    // The id selector limits the tint to the frame itself; labels are made transparent so that it
    // shows through.
    theme::bind_style(this, [] {
        return "QFrame#recoveryBand { background: " + theme::rgba(theme::color("AMBER"), 0.12) + "; }"
               " QFrame#recoveryBand QLabel { background: transparent; }";
    });
    auto* rec = new QHBoxLayout(this);
    rec->setContentsMargins(20, 8, 20, 8);
    rec->setSpacing(10);
    text = label(QStringLiteral("저장하지 못한 배치가 있습니다"), {}, true);
    rec->addWidget(text, 1);
    restore_btn = new QPushButton(_("복구해 저장"));
    restore_btn->setObjectName(QStringLiteral("primary"));
    rec->addWidget(restore_btn);
    discard_btn = new QPushButton(_("버리기"));
    rec->addWidget(discard_btn);
    hide();
}

// With count 2 and can_restore false, the band offers only discarding; with count 0 it disappears
// whatever the other arguments say.
void RecoveryBand::show_summary(int count, const QString& summary, bool can_restore)
{
    setVisible(count > 0);
    text->setText(summary);
    text->setToolTip(summary);
    restore_btn->setVisible(count > 0 && can_restore);
    discard_btn->setVisible(count > 0);
}

// Enabling is separate from visibility: show_summary() does not touch it, so disabled buttons stay
// disabled across a new summary until this is called with true.
void RecoveryBand::set_actions_enabled(bool enabled)
{
    restore_btn->setEnabled(enabled);
    discard_btn->setEnabled(enabled);
}

} // namespace kt
