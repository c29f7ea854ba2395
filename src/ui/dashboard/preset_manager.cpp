/*
 * Shows the stored presets as one text line each in a modal list and renames, unlinks or deletes
 * the selected one through the store. refill() builds the list widget and _ids in step, so a row
 * number leads to a preset id. Each action takes that id from selected_id(), fetches the preset
 * afresh, makes its change and calls refill() again. A UserError from the store or from building
 * the preset becomes a warning, and the list stays as it was.
 */
#include "ui/dashboard/preset_manager.h"

#include "core/i18n.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "ui/kit/dialogs.h"

#include <QHBoxLayout>
#include <QInputDialog>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace kt {

PresetManagerDialog::PresetManagerDialog(std::shared_ptr<PresetStore> store, std::function<int(const RoastPreset&)> count_of,
                                         std::function<void(const QString&)> on_deleted, QWidget* parent)
    : QDialog(parent), _store(std::move(store)), _countOf(std::move(count_of)), _onDeleted(std::move(on_deleted))
{
    setWindowTitle(_("프리셋 관리"));
    setObjectName(QStringLiteral("presetManager"));
    resize(760, 400);
    auto* lay = new QVBoxLayout(this);
    list = new QListWidget();
    list->setObjectName(QStringLiteral("presetList"));
    lay->addWidget(list, 1);
    auto* row = new QHBoxLayout();
    rename_btn = new QPushButton(_("이름 바꾸기"));
    unlink_btn = new QPushButton(_("생두 연결 해제"));
    delete_btn = new QPushButton(_("삭제"));
    close_btn = new QPushButton(_("닫기"));
    row->addWidget(rename_btn);
    row->addWidget(unlink_btn);
    row->addWidget(delete_btn);
    row->addStretch(1);
    row->addWidget(close_btn);
    lay->addLayout(row);
    connect(rename_btn, &QPushButton::clicked, this, &PresetManagerDialog::rename_selected);
    connect(unlink_btn, &QPushButton::clicked, this, &PresetManagerDialog::unlink_selected);
    connect(delete_btn, &QPushButton::clicked, this, &PresetManagerDialog::delete_selected);
    connect(close_btn, &QPushButton::clicked, this, &QDialog::accept);
    // Cancel gives nullopt, while OK on an empty field gives an empty string, which
    // rename_selected() passes on as a name.
    ask_name = [this](const QString& current) -> std::optional<QString> {
        bool ok = false;
        const QString name = QInputDialog::getText(this, _("프리셋 이름 바꾸기"), _("이름"), QLineEdit::Normal, current, &ok);
        if (!ok) return std::nullopt;
        return name;
    };
    confirm_delete = [this](const QString& name) {
        return ask_yes_no(this, _("프리셋 삭제"), _("{name} 프리셋을 삭제할까요?", {{"name", name}}));
    };
    // Must come after the list is created, since refill() reads its current row at once.
    refill();
}

QString PresetManagerDialog::line_text(const RoastPreset& p, int count)
{
    const PresetFields& f = p.fields();
    QStringList parts{f.name, f.roaster_name, f.coffee_label.isEmpty() ? _("생두 미연결") : f.coffee_label,
                      _(level_spec(f.level).ko)};
    // An unset load or last use still gets a placeholder text, so every line has the same seven
    // parts in the same order.
    parts << (f.load_g ? qs(py_repr(*f.load_g)) + QStringLiteral(" g") : _("현재 투입량"));
    parts << _("조정 {count}개", {{"count", count}});
    parts << (f.last_used_at ? *f.last_used_at : _("미사용"));
    return parts.join(QStringLiteral(" · "));
}

void PresetManagerDialog::refill()
{
    // Read before the clearing below, because selected_id() needs both the old rows and the old
    // _ids.
    const std::optional<QString> keep = selected_id();
    list->clear();
    _ids.clear();
    if (!_store) return;
    for (const RoastPreset& p : _store->list()) {
        list->addItem(line_text(p, _countOf ? _countOf(p) : 0));
        _ids.push_back(p.id());
        // The row just added is the last: after the third addItem count() is 3, so row 2 is
        // selected. If the kept id is gone, nothing is reselected here.
        if (keep && *keep == p.id()) list->setCurrentRow(list->count() - 1);
    }
}

std::optional<QString> PresetManagerDialog::selected_id() const
{
    const int row = list->currentRow();
    // An item can be current without being selected, so both are checked before an action may use
    // it.
    if (row < 0 || row >= int(_ids.size()) || !list->item(row)->isSelected()) return std::nullopt;
    return _ids[row];
}

void PresetManagerDialog::rename_selected()
{
    const auto id = selected_id();
    if (!id || !_store) return;
    const auto preset = _store->get(*id);
    // The preset left the store after the list was filled; refilling drops its stale line.
    if (!preset) { refill(); return; }
    const auto name = ask_name ? ask_name(preset->name()) : std::nullopt;
    if (!name) return;
    try {
        PresetFields f = preset->fields();
        f.name = *name;
        _store->save(RoastPreset::create(std::move(f)), preset->id());
    } catch (const UserError& e) {
        show_warning(this, _("이름을 바꾸지 못했습니다"), e.display_text());
        return;
    }
    refill();
}

void PresetManagerDialog::unlink_selected()
{
    const auto id = selected_id();
    if (!id || !_store) return;
    const auto preset = _store->get(*id);
    if (!preset) { refill(); return; }
    try {
        PresetFields f = preset->fields();
        // Code and label go together, as line_text() decides by the label alone whether a coffee
        // is shown.
        f.coffee_code.reset();
        f.coffee_label.clear();
        _store->save(RoastPreset::create(std::move(f)), preset->id());
    } catch (const UserError& e) {
        show_warning(this, _("프리셋 저장 실패"), e.display_text());
        return;
    }
    refill();
}

void PresetManagerDialog::delete_selected()
{
    const auto id = selected_id();
    if (!id || !_store) return;
    const auto preset = _store->get(*id);
    if (!preset) { refill(); return; }
    // With no confirm_delete set, deletion goes ahead unasked.
    if (confirm_delete && !confirm_delete(preset->name())) return;
    try {
        _store->delete_(*id);
    } catch (const UserError& e) {
        show_warning(this, _("프리셋 삭제"), e.display_text());
        return;
    }
    // Reached only when delete_ did not throw. The id is a local copy, so it outlives the row.
    if (_onDeleted) _onDeleted(*id);
    refill();
}

} // namespace kt
