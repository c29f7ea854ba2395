/*
 * Builds the roaster card and keeps it in step with the current roaster, which is read from the
 * ControlScreen at each use and not stored here. A click on a button asks the screen to select
 * that roaster; show_current() and set_remote_permission() then bring the check marks, tag and
 * badges up to date. fill() throws the buttons away and rebuilds them from the screen's profiles,
 * filtered by the two id sets that set_visibility() stores, so a pointer taken from
 * roaster_buttons is good only until the next rebuild.
 */
#include "ui/dashboard/roaster_picker.h"

#include "core/i18n.h"
#include "ui/dashboard/control_screen.h"
#include "ui/dashboard/dashboard_widgets.h"
#include "ui/kit/catalog_labels.h"
#include "ui/kit/theme.h"
#include "ui/kit/widgets.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <set>
#include <QVBoxLayout>
#include <algorithm>

namespace kt {

RoasterPicker::RoasterPicker(ControlScreen& screen, int usable_width, QWidget* parent)
    : QWidget(parent), _screen(screen), _usable_width(usable_width)
{
    QVBoxLayout* lay = card_rows(this);
    roaster_tag = tag_label();
    section(lay, QStringLiteral("로스터기"), roaster_tag);
    _grid = new QGridLayout();
    _grid->setSpacing(8);
    _grid->setSizeConstraint(QLayout::SetMinimumSize);
    lay->addLayout(_grid);
    empty_label = label(QStringLiteral("표시할 로스터기가 없습니다 · 로스터기를 추가하세요"), QStringLiteral("soft"), true);
    empty_label->setObjectName(QStringLiteral("soft"));
    theme::bind_style(empty_label, [] { return "color: " + theme::color("AMBER").text() + ";"; });
    empty_label->hide();
    lay->addWidget(empty_label);
    roaster_hint = label(QStringLiteral("장치 설정에서 대시보드에 표시할 기기를 고르세요"), QStringLiteral("soft"), true);
    roaster_hint->hide();
    lay->addWidget(roaster_hint);
    capability_label = label({}, QStringLiteral("soft"), true);
    capability_label->setStyleSheet(QStringLiteral("font-size: 12px;"));
    lay->addWidget(capability_label);
    revision_card = new CatalogRevisionCard();
    connect(revision_card->action, &QPushButton::clicked, this, [this] {
        // The profile is read at click time, so the request concerns the roaster current then, not
        // the one at construction.
        if (_screen.profile) Q_EMIT _screen.roasterReaddRequested(*_screen.profile);
    });
    lay->addWidget(revision_card);
    add_roaster_btn = new QPushButton(_("+ 로스터기 추가"));
    lay->addWidget(add_roaster_btn);
}

QString RoasterPicker::display_name(const RoasterProfile& p) const
{
    // Korean shows the profile's own name; only English needs a mapped one, with the simulator
    // taken from the translation table.
    if (!english()) return p.name();
    if (p.id() == "simulator") return _("시뮬레이터");
    return profile_name(p);
}

void RoasterPicker::fill()
{
    // Old buttons stay in the focus chain until their deferred deletion runs, so they are
    // remembered here and skipped when the Tab order is rebuilt below. Deferring also keeps a
    // button alive if the rebuild was reached from its own click.
    std::set<QWidget*> going;
    while (QLayoutItem* item = _grid->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
            going.insert(w);
        }
        // takeAt() hands over the layout item, and deleting it does not delete the widget it held.
        delete item;
    }
    roaster_buttons.clear();
    std::vector<QPushButton*> buttons;
    for (const auto& p : _screen.profiles) {
        const bool current = _screen.profile && p.id() == _screen.profile->id();
        // Until set_visibility() has run there is no filter and each profile gets a button. After
        // that a profile needs one of three reasons: chosen for the dashboard, in use, or current.
        if (_dashboard_ids && !_dashboard_ids->count(p.id()) && !_active_profile_ids.count(p.id()) && !current) continue;
        QString text = display_name(p) + '\n' + _(method_label_ko(p.method())) + QStringLiteral(" · ")
                       + _("최대 {load:,.0f} g", {{"load", p.data().max_load_g}});
        if (!p.listed()) text += '\n' + _("목록 외 기기");
        if (_dashboard_ids && !_dashboard_ids->count(p.id())) text += QStringLiteral(" · ") + _("현재 사용");
        auto* b = new QPushButton(text);
        b->setObjectName(QStringLiteral("roasterButton"));
        b->setCheckable(true);
        b->setChecked(current);
        b->setStyleSheet(QStringLiteral("font-size: 11px; padding: 6px; text-align: left;"));
        // An unlisted roaster has a third caption line, hence the higher floor; a larger size hint
        // wins over either.
        b->setMinimumHeight(std::max(p.listed() ? 52 : 68, b->sizeHint().height()));
        b->setToolTip(plain_tooltip(profile_badges(p)));
        // The click handler keeps its own copy of the id, since p refers into the screen's list,
        // which may change while the button lives.
        const std::string id = p.id();
        connect(b, &QPushButton::clicked, this, [this, id] { _screen.select_roaster(id, true); });
        roaster_buttons[id] = b;
        buttons.push_back(b);
    }
    // Half the width after the 8 px gap: a usable width of 300 gives 146. A button hinting 138
    // wide just fits (138 + 8 = 146), while one of 139 puts all buttons in a single column.
    const int column = (_usable_width - 8) / 2;
    bool one = false;
    for (auto* b : buttons)
        if (b->sizeHint().width() + 8 > column) one = true;
    const int cols = one ? 1 : 2;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (!one) buttons[i]->setMaximumWidth(column);
        // Fills row by row: with two columns, index 3 lands in row 1, column 1.
        _grid->addWidget(buttons[i], int(i) / cols, int(i) % cols);
    }
    // New buttons join the window's Tab chain at its end; they belong where they show: after the last Tab stop
    // before the card's lower rows, ahead of its notice and "+ add" (Qt orders only widgets that take focus).
    QWidget* before = revision_card->previousInFocusChain();
    // Walks back past old buttons and widgets that take no focus; reaching revision_card again
    // means the whole chain was searched.
    while (before && before != revision_card && (going.count(before) || before->focusPolicy() == Qt::NoFocus))
        before = before->previousInFocusChain();
    for (QPushButton* b : buttons) {
        if (before) QWidget::setTabOrder(before, b);
        before = b;
    }
}

void RoasterPicker::set_visibility(const std::set<std::string>& ids,
                                   const std::optional<std::set<std::string>>& active_ids)
{
    // Ids without a profile are dropped first, so an unknown id neither forces a rebuild nor hides
    // the hint.
    std::set<std::string> valid;
    for (const auto& p : _screen.profiles)
        if (ids.count(p.id())) valid.insert(p.id());
    const std::set<std::string> act = active_ids.value_or(std::set<std::string>{});
    // Rebuilds on the first call and when either set changed. New profile data with the same ids
    // leaves both sets equal and needs its own fill().
    if (!_dashboard_ids || valid != *_dashboard_ids || act != _active_profile_ids) {
        _dashboard_ids = valid;
        _active_profile_ids = act;
        fill();
    }
    roaster_hint->setVisible(valid.empty());
}

// Does nothing without a current profile. fill() writes its tooltips without this flag, so call
// this after a rebuild for the current button to reflect it.
void RoasterPicker::set_remote_permission(bool enabled)
{
    const auto& profile = _screen.profile;
    if (!profile) return;
    const QString badges = profile_badges(*profile, enabled);
    capability_label->setText(badges);
    revision_card->set_profile(*profile);
    auto it = roaster_buttons.find(profile->id());
    if (it != roaster_buttons.end()) it->second->setToolTip(plain_tooltip(badges));
}

// Needs a current profile, which is dereferenced unchecked. Before the first set_visibility() no
// rebuild happens here.
void RoasterPicker::show_current(bool changed)
{
    const auto& profile = _screen.profile;
    if (changed && _dashboard_ids) fill();
    // A checkable button toggles itself when clicked, so choosing the current roaster again would
    // leave it unchecked; setting each from the current id puts that right.
    for (auto& [bid, button] : roaster_buttons) button->setChecked(bid == profile->id());
    roaster_tag->setText(method_label_en(profile->method()));
}

void RoasterPicker::set_active(bool active)
{
    for (auto& [id, b] : roaster_buttons) b->setEnabled(!active);
    add_roaster_btn->setEnabled(!active);
    revision_card->action->setEnabled(!active);
}

// Leaving the empty state only makes the badge label visible again; its text returns through
// set_remote_permission() and the tag through show_current().
void RoasterPicker::show_empty(bool empty)
{
    empty_label->setVisible(empty);
    capability_label->setVisible(!empty);
    if (empty) {
        revision_card->hide();
        capability_label->clear();
        roaster_tag->clear();
    }
}

} // namespace kt
