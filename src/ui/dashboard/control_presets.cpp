// The dashboard's presets: the list, applying one by hand or for the chosen coffee, undo, the modified
// mark, saving the current choices or the last batch, and the manager. Also the step-table editor's door.

#include "ui/dashboard/control_screen.h"

#include "core/i18n.h"
#include "core/logging.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "engine/plan_adjust.h"
#include "engine/roast_library.h"
#include "ui/kit/dialogs.h"
#include "ui/dashboard/plan_table_editor.h"
#include "ui/dashboard/preset_manager.h"
#include "ui/dashboard/queue_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <system_error>

namespace kt {

namespace {

// Lists the roaster's presets, puts one in force and writes new ones from the current choices or
// from the last batch. Picking by hand, choosing a coffee and saving a batch all lead to
// _apply_preset, which sets level, load, adjustments, coffee and reference under the
// _applying_preset flag so that its own changes are not taken for edits. An automatic choice takes
// a snapshot first, which _undo_auto_preset restores. A coffee without a linked preset is handed
// on to the cloud reference. The combo rows and _preset_keys run in parallel and must be changed
// together.
const Logger log_{"kt.ui.control"};

QString json_text(const Json& v, const char* key)
{
    // Yields an empty string for a null record, a missing key or a value that is not text, so
    // callers test for emptiness alone.
    if (!v.is_object()) return {};
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? qs(it->get_ref<const std::string&>()) : QString();
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b)
{
    // Resolves links and ".." before comparing, so "lib/../lib" equals "lib", and accepts paths
    // that do not exist. If either path cannot be resolved, the folders count as different.
    std::error_code e1, e2;
    const auto ca = std::filesystem::weakly_canonical(a, e1);
    const auto cb = std::filesystem::weakly_canonical(b, e2);
    return !e1 && !e2 && ca == cb;
}

// Clears a flag however the scope ends.
struct FlagGuard {
    // The end of the scope sets false, not the former value. Guards on the same flag must
    // therefore not be nested: the inner one would clear it while the outer scope is still
    // running.
    bool& flag;
    explicit FlagGuard(bool& f) : flag(f) { flag = true; }
    ~FlagGuard() { flag = false; }
};

} // namespace

void ControlScreen::build_preset_widgets(Card* card)
{
    auto* row = new QHBoxLayout();
    preset_combo = new QComboBox();
    preset_combo->setObjectName(QStringLiteral("presetCombo"));
    // The width follows the minimum length set below, so a long preset name cannot stretch the
    // card.
    preset_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    preset_combo->setMinimumContentsLength(10);
    preset_combo->addItem(_("프리셋 없음 · 직접 설정"));
    // Row 0 means no preset and has an empty key. Each later row has the id of its preset at the
    // same index.
    _preset_keys.assign(1, std::nullopt);
    // The activated signal fires on the user's choice and not on setCurrentIndex, so rebuilding
    // the list never applies a preset.
    connect(preset_combo, qOverload<int>(&QComboBox::activated), this, &ControlScreen::_preset_chosen);
    preset_save_btn = new QPushButton(_("저장…"));
    preset_save_btn->setObjectName(QStringLiteral("presetSave"));
    connect(preset_save_btn, &QPushButton::clicked, this, &ControlScreen::_save_preset_dialog);
    preset_manage_btn = new QPushButton(_("관리…"));
    preset_manage_btn->setObjectName(QStringLiteral("presetManage"));
    connect(preset_manage_btn, &QPushButton::clicked, this, &ControlScreen::_manage_presets_dialog);
    row->addWidget(preset_combo, 1);
    row->addWidget(preset_save_btn);
    row->addWidget(preset_manage_btn);
    card->body->addLayout(row);

    auto* notice = new QHBoxLayout();
    preset_notice = label({}, {}, true);
    preset_notice->setObjectName(QStringLiteral("presetNotice"));
    theme::bind_style(preset_notice, [] { return "color: " + theme::color("AMBER").text() + ";"; });
    preset_notice->hide();
    preset_undo_btn = new QPushButton(_("적용 취소"));
    preset_undo_btn->setObjectName(QStringLiteral("presetUndo"));
    // Stays hidden until a preset or a cloud reference was applied automatically; a choice by hand
    // offers no undo.
    preset_undo_btn->hide();
    connect(preset_undo_btn, &QPushButton::clicked, this, &ControlScreen::_undo_auto_preset);
    notice->addWidget(preset_notice, 1);
    notice->addWidget(preset_undo_btn);
    card->body->addLayout(notice);

    stock_notice = label({}, {}, true);
    stock_notice->setObjectName(QStringLiteral("stockNotice"));
    theme::bind_style(stock_notice, [] { return "color: " + theme::color("AMBER").text() + ";"; });
    stock_notice->hide();
    card->body->addWidget(stock_notice);
}

void ControlScreen::refresh_preset_buttons()
{
    // May be called before the widgets are built. The button for the last batch is tested
    // separately because it is not created with the others here.
    if (!preset_save_btn) return;
    preset_save_btn->setEnabled(!active && profile.has_value());
    preset_manage_btn->setEnabled(!active);
    // Saving a batch needs a finished log as well as a roaster, and no roast in progress.
    if (save_preset_btn) save_preset_btn->setEnabled(last_log.has_value() && !active && profile.has_value());
}

int ControlScreen::_preset_adjustment_count(const RoastPreset& preset) const
{
    // The current roaster is the fallback when the preset's own is not among the known ones.
    // Without either, the count is 0.
    const RoasterProfile* roaster = profile ? &*profile : nullptr;
    for (const auto& p : profiles)
        if (qs(p.id()) == preset.roaster_id()) roaster = &p;
    if (!roaster) return 0;
    const PresetFields& f = preset.fields();
    // A preset without a load is counted at half the roaster's maximum: 250 g for one of 500 g.
    const double load = f.load_g.value_or(roaster->data().max_load_g * 0.5);
    // The reference in force belongs to the current roaster, so plans for another one are made
    // without it.
    const bool current = profile && roaster->id() == profile->id();
    const std::optional<PlanAdjust> adj = f.adjust.is_empty() ? std::nullopt : std::optional<PlanAdjust>(f.adjust);
    return make_plan(*roaster, f.level, load, 0.0, adj, current && reference ? &*reference : nullptr).adjustment_count();
}

void ControlScreen::_refresh_presets()
{
    if (!preset_combo) return;
    // Clearing and refilling would otherwise report index changes while the keys do not yet match
    // the rows.
    const QSignalBlocker block(preset_combo);
    preset_combo->clear();
    _preset_keys.clear();
    preset_combo->addItem(_("프리셋 없음 · 직접 설정"));
    _preset_keys.emplace_back();
    int selected = 0;
    if (preset_store && profile) {
        const QString roaster = qs(profile->id());
        std::vector<RoastPreset> linked;
        if (const CoffeeEntry* e = current_coffee_entry()) {
            if (e->kind == CoffeeEntry::COFFEE) linked = preset_store->for_coffee(roaster, e->coffee.code, e->coffee.label);
            else linked = preset_store->for_coffee(roaster, e->blend.code, e->blend.label);
        }
        // Presets linked to the chosen coffee come first, then the others, each once by id. With B
        // linked and the store listing A, B, C, the rows after the empty one are B, A, C.
        std::vector<RoastPreset> ordered = linked;
        for (RoastPreset& p : preset_store->list(roaster)) {
            const bool dup = std::any_of(linked.begin(), linked.end(), [&](const RoastPreset& l) { return l.id() == p.id(); });
            if (!dup) ordered.push_back(std::move(p));
        }
        for (const RoastPreset& p : ordered) {
            const PresetFields& f = p.fields();
            preset_combo->addItem(QStringList{f.name, f.coffee_label.isEmpty() ? _("생두 미연결") : f.coffee_label,
                                              _(level_spec(f.level).ko),
                                              _("{count}개 조정", {{"count", _preset_adjustment_count(p)}})}
                                      .join(QStringLiteral(" · ")));
            _preset_keys.emplace_back(p.id());
            // The row was just added, so its index is the count less one: the first preset makes
            // two rows and gets index 1.
            if (current_preset && current_preset->id() == p.id()) selected = preset_combo->count() - 1;
        }
    }
    // Stays at row 0 when the current preset is not in the list; current_preset itself is not
    // changed here.
    preset_combo->setCurrentIndex(selected);
}

void ControlScreen::_clear_preset_banner()
{
    // The undo state goes even when the widgets do not exist yet.
    _preset_undo.reset();
    if (!preset_notice) return;
    preset_notice->clear();
    preset_notice->hide();
    preset_undo_btn->hide();
}

void ControlScreen::_mark_preset_dirty()
{
    // Changes made while a preset is being applied or undone are not edits, and without a current
    // preset there is nothing to mark.
    if (_applying_preset || !current_preset || !preset_notice) return;
    preset_dirty = true;
    preset_notice->setText(_("프리셋 수정됨 ● · {name}", {{"name", current_preset->name()}}));
    preset_notice->show();
    preset_undo_btn->hide();
}

ControlScreen::PresetSnapshot ControlScreen::_preset_snapshot() const
{
    // Holds copies, so later changes to the screen do not reach it. The stock key finds the coffee
    // again after an inventory refresh, and the text serves where no entry is current.
    PresetSnapshot s;
    s.level = level;
    s.load_g = load_g();
    s.adjust = adjust;
    s.reference = reference;
    s.reference_name = reference_name;
    s.ref_key = _ref_key;
    s.coffee_index = coffee_combo->currentIndex();
    s.coffee_text = coffee_name->text();
    s.current_preset = current_preset;
    s.preset_dirty = preset_dirty;
    s.stock_key = _selected_stock_key;
    return s;
}

void ControlScreen::set_load_in_step(double grams)
{
    _load_g = grams;
    sync_slider();
    // The number of batches is kept and the total follows the load: 4 batches of 333 g make 1.332
    // kg, set as 1.33. The limits are refreshed last, from the new values.
    const int n = queue_panel->quantity().second;
    queue_panel->set_quantity(round_half_even(_load_g * n / 1000.0, 2), n);
    _refresh_queue_limits();
}

void ControlScreen::_preset_chosen(int index)
{
    if (index < 0 || index >= int(_preset_keys.size())) return;
    // A copy, because applying the preset rebuilds the list and clears _preset_keys.
    const std::optional<QString> key = _preset_keys[index];
    if (!key) {
        // Choosing the empty row just lets go of the preset. Level, load, adjustments and
        // reference stay as they are.
        current_preset.reset();
        preset_dirty = false;
        _clear_preset_banner();
        refresh_plan();
        return;
    }
    const auto preset = preset_store ? preset_store->get(*key) : std::nullopt;
    // The preset has gone from the store since the list was filled, so the list is built again.
    if (!preset) {
        _refresh_presets();
        return;
    }
    QStringList warnings;
    try {
        warnings = _apply_preset(*preset);
    } catch (const UserError& e) {
        show_warning(this, _("프리셋 적용 실패"), e.display_text());
        // Moves the list from the row just picked back to the preset that is current.
        _refresh_presets();
        return;
    }
    _preset_undo.reset();
    QStringList shown;
    for (const QString& w : warnings) shown << error_message(w, QStringLiteral("Could not apply one or more preset settings."));
    preset_notice->setText(shown.join(QStringLiteral(" · ")));
    preset_notice->setVisible(!shown.isEmpty());
    preset_undo_btn->hide();
}

void ControlScreen::select_preset_coffee(const RoastPreset& preset)
{
    const PresetFields& f = preset.fields();
    if (inventory && f.coffee_code && !f.coffee_code->isEmpty()) {
        // The code alone does not tell a blend from a coffee, so the inventory is asked; a code it
        // does not know as a blend is tried as a coffee.
        const StockKey key{inventory_blend(*inventory, *f.coffee_code) ? QStringLiteral("blend") : QStringLiteral("coffee"), *f.coffee_code};
        for (int i = 0; i < int(_coffee_entries.size()); ++i)
            if (_coffee_entries[i].key() == key) {
                {
                    // The index is set silently and the choice then made once by the explicit call
                    // below, rather than a second time through the signal.
                    const QSignalBlocker b(coffee_combo);
                    coffee_combo->setCurrentIndex(i);
                }
                _coffee_chosen(false);
                return;
            }
    }
    if (inventory) {
        {
            // The preset's coffee is not in the inventory, or the preset has no code: the list
            // goes to its first row and the preset's label is written as the name afterwards.
            const QSignalBlocker b(coffee_combo);
            coffee_combo->setCurrentIndex(0);
        }
        _coffee_chosen(false);
    }
    coffee_name->setText(f.coffee_label);
}

QStringList ControlScreen::_apply_preset(const RoastPreset& preset)
{
    // Tested before anything is changed, so a preset of another roaster leaves the screen as it
    // was.
    if (!profile || preset.roaster_id() != qs(profile->id()))
        throw PresetError(QStringLiteral("다른 로스터기의 프리셋은 적용할 수 없습니다."));
    QStringList warnings;
    {
        FlagGuard applying(_applying_preset);
        const PresetFields& f = preset.fields();
        level = f.level;
        levels->select(qs(to_string(level)));
        // A preset without a load keeps the current one.
        if (f.load_g) set_load_in_step(*f.load_g);
        // Written out and read back so that the stored values pass the same parser as recorded
        // ones and its warnings reach the user. Controls this roaster lacks are then dropped.
        auto [overrides, w] = PlanAdjust::from_dict(f.adjust.to_dict());
        warnings << w;
        adjust = drop_unsupported_controls(overrides, *profile);
        select_preset_coffee(preset);
        const std::optional<std::filesystem::path> lib_dir = library ? std::optional(library->dir()) : std::nullopt;
        auto [log, w2] = preset_store->resolve_reference(preset, qs(profile->id()), lib_dir);
        warnings << w2;
        if (!log) {
            // A preset without a usable reference clears the current one; otherwise the plan would
            // still follow the reference of the former choice.
            set_reference(std::nullopt);
        } else {
            QString name = json_text(preset.reference(), "name");
            if (name.isEmpty()) name = log->title;
            const QString file = json_text(preset.reference(), "file");
            // The record holds a bare file name, so it is joined to the library folder.
            // _preset_reference_record later recognises the full path and reuses the file.
            const QString key = lib_dir ? qs((*lib_dir / file.toStdString()).string()) : file;
            set_reference(*log, name, RefKey::of_path(key));
        }
        std::optional<RoastPreset> used;
        // Recording the use is a side matter: if it fails, the failure is logged and the preset is
        // applied all the same, as it was passed in.
        try {
            used = preset_store->mark_used(preset.id());
        } catch (const UserError& e) {
            log_.warning(std::string("preset use not recorded: ") + e.what());
        }
        current_preset = used ? *used : preset;
        preset_dirty = false;
    }
    // Runs after the flag is cleared and current_preset is set, so the list can select the right
    // row.
    _refresh_presets();
    refresh_plan();
    emit_selection();
    return warnings;
}

void ControlScreen::_apply_coffee_preset(const std::optional<QString>& code, const QString& label)
{
    _refresh_presets();
    std::vector<RoastPreset> matches;
    if (preset_store && profile) matches = preset_store->for_coffee(qs(profile->id()), code, label);
    if (matches.empty()) {
        // No linked preset: the former one is let go, but its settings stay in force until
        // something replaces them.
        current_preset.reset();
        preset_dirty = false;
        _preset_undo.reset();
        preset_undo_btn->hide();
        const CoffeeEntry* entry = current_coffee_entry();
        if (_cloud_service && code && !code->isEmpty() && entry && entry->kind == CoffeeEntry::COFFEE) {
            // A single coffee goes on to its cloud reference; blends have no cloud roast list.
            _cloud_previous_snapshot = _preset_snapshot();
            // The generation ties the attempt to this choice; another choice that bumps it makes a
            // late list answer no longer automatic.
            _pending_cloud_auto = std::make_pair(*code, _cloud_selection_generation);
            // Must stay the same text as CHECKING in control_cloud.cpp, which is how the notice is
            // found and cleared later.
            preset_notice->setText(_("생두 프리셋이 없습니다 · 클라우드 기준 확인 중…"));
            preset_notice->show();
            _refresh_presets();
            // A list already stored is used at once. Otherwise the attempt waits in
            // _pending_cloud_auto until _cloud_profiles_arrived takes it up.
            if (_cloud_profiles.count(*code)) _try_auto_cloud_reference(*code, _cloud_selection_generation);
            return;
        }
        preset_notice->setText(_("이 생두에 연결된 프리셋이 없습니다 · 설정 후 저장하면 다음부터 자동으로 불러옵니다"));
        preset_notice->show();
        _refresh_presets();
        return;
    }
    // Has to come before _apply_preset, which overwrites level, load, adjustments, coffee and
    // reference.
    PresetSnapshot before = _preset_snapshot();
    QStringList warnings;
    try {
        // Of several linked presets the first in the store's order is taken.
        warnings = _apply_preset(matches.front());
    } catch (const UserError& e) {
        show_warning(this, _("프리셋 적용 실패"), e.display_text());
        _refresh_presets();
        return;
    }
    // Stored after success, so a failed preset does not replace an earlier undo state with one
    // that has nothing to undo.
    _preset_undo = std::move(before);
    QString text = _("생두에 연결된 프리셋 '{name}'을 적용했습니다", {{"name", matches.front().name()}});
    QStringList shown;
    for (const QString& w : warnings) shown << error_message(w, QStringLiteral("Could not apply one or more preset settings."));
    if (!shown.isEmpty()) text += QStringLiteral(" · ") + shown.join(QStringLiteral(" · "));
    preset_notice->setText(text);
    preset_notice->show();
    preset_undo_btn->show();
}

void ControlScreen::_undo_auto_preset()
{
    if (!_preset_undo) return;
    // Moved out and cleared first: the undo works once, and nothing called below can find it
    // again.
    const PresetSnapshot s = std::move(*_preset_undo);
    _preset_undo.reset();
    {
        FlagGuard applying(_applying_preset);
        level = s.level;
        set_load_in_step(s.load_g);
        adjust = s.adjust;
        // The three reference members are restored together and directly, without set_reference.
        // That is why the choices and the info text are refreshed by hand at the end of this
        // block.
        reference = s.reference;
        reference_name = s.reference_name;
        _ref_key = s.ref_key;
        current_preset = s.current_preset;
        preset_dirty = s.preset_dirty;
        // Put in force before the item is selected and chosen, so that the choice below starts
        // from the restored key.
        _selected_stock_key = s.stock_key;
        // By key, not by index: a refresh in between may have moved or removed the coffee.
        select_coffee_key(s.stock_key);
        _coffee_chosen(false);
        // Without a current entry the name was typed text, which no list item can bring back.
        if (!current_coffee_entry()) coffee_name->setText(s.coffee_text);
        levels->select(qs(to_string(level)));
        sync_slider();
        _refresh_queue_limits();
        _fill_reference_choices();
        ref_info->setText(_reference_info_text());
    }
    preset_notice->clear();
    preset_notice->hide();
    preset_undo_btn->hide();
    _refresh_presets();
    refresh_plan();
    emit_selection();
}

Json ControlScreen::_preset_reference_record(const RoastLog* log, bool include, const QString& name)
{
    // Yields a JSON null, the record of a preset without a reference.
    if (!include || !log) return nullptr;
    if (!library) throw PresetError(QStringLiteral("기준 프로파일 보관함을 사용할 수 없습니다."));
    std::filesystem::path file;
    bool reuse = false;
    // When this log is the reference in force and was loaded from a file, that file may be reused
    // instead of storing a second copy. It must still exist and lie directly in the library
    // folder.
    if (reference && reference->roast_id == log->roast_id && _ref_key && _ref_key->kind == RefKey::PATH) {
        const std::filesystem::path p(_ref_key->path.toStdString());
        std::error_code ec;
        reuse = std::filesystem::is_regular_file(p, ec) && same_folder(p.parent_path(), library->dir());
        if (reuse) file = p;
    }
    if (!reuse) {
        // The given name comes first, then the log's title, then a fixed text, so a stored log is
        // never nameless.
        const QString stored = !name.isEmpty() ? name : !log->title.isEmpty() ? log->title : QStringLiteral("기준 프로파일");
        file = library->save(*log, stored, log->coffee_label);
    }
    const QString shown = !name.isEmpty() ? name : !log->title.isEmpty() ? log->title : qs(file.stem().string());
    // Just the file name is kept, not the folder, so the record does not depend on where the
    // library lies; _apply_preset joins the two again.
    return Json{{"file", file.filename().string()}, {"roast_id", u8(log->roast_id)}, {"name", u8(shown)}};
}

RoastPreset ControlScreen::_save_preset_values(const QString& name, const std::optional<QString>& overwrite, RoastLevel lvl,
                                               std::optional<double> load, const PlanAdjust& overrides,
                                               const QString& coffee_label, const std::optional<QString>& coffee_code,
                                               const RoastLog* ref, bool include, const QString& ref_name,
                                               const QString& notes)
{
    // The roaster, the store and the adjustments are checked before anything is written. Every
    // failure is thrown, and the dialogs show it.
    if (!profile) throw PresetError(QStringLiteral("로스터기를 먼저 고르세요"));
    if (!preset_store) throw PresetError(QStringLiteral("프리셋 폴더를 사용할 수 없습니다"));
    const PlanAdjust cleaned = drop_unsupported_controls(overrides, *profile);
    // A missing load is replaced by the current one for the check alone. The preset itself is
    // stored without a load.
    const double plan_load = load.value_or(load_g());
    const RoastPlan p = make_plan(*profile, lvl, plan_load, 0.0,
                                  cleaned.is_empty() ? std::nullopt : std::optional<PlanAdjust>(cleaned), ref);
    // The adjustments are tested against the plan they would produce and its automatic table. All
    // errors are reported in one message.
    const QStringList errors = validate_adjust(cleaned, *profile, &p, &p.auto_schedule);
    if (!errors.isEmpty()) throw PresetError(errors.join('\n'));
    PresetFields f;
    f.name = name;
    f.roaster_id = qs(profile->id());
    f.roaster_name = profile->name();
    f.coffee_label = coffee_label;
    f.coffee_code = coffee_code;
    f.level = lvl;
    f.load_g = load;
    f.adjust = cleaned;
    // Comes before the preset is saved because the record needs the name of the stored file.
    f.reference = _preset_reference_record(ref, include, ref_name);
    f.notes = notes;
    // An empty overwrite id makes a new preset. The stored version becomes current, without the
    // modified mark or an undo.
    const RoastPreset saved = preset_store->save(RoastPreset::create(std::move(f)), overwrite);
    current_preset = saved;
    preset_dirty = false;
    _preset_undo.reset();
    _refresh_presets();
    preset_notice->setText(_("프리셋 '{name}'을 저장했습니다", {{"name", saved.name()}}));
    preset_notice->show();
    preset_undo_btn->hide();
    return saved;
}

void ControlScreen::_save_preset_dialog()
{
    if (!profile || active) return;
    QDialog dialog(this);
    dialog.setObjectName(QStringLiteral("presetSaveDialog"));
    dialog.setWindowTitle(_("로스팅 프리셋 저장"));
    auto* form = new QFormLayout(&dialog);
    auto* name = new QLineEdit(current_preset ? current_preset->name() : QString());
    name->setObjectName(QStringLiteral("presetName"));
    auto* target = new QComboBox();
    target->setObjectName(QStringLiteral("presetTarget"));
    target->addItem(_("새 프리셋"));
    // Parallel to the target rows: the empty first id stands for a new preset, the others for the
    // one to overwrite.
    std::vector<std::optional<QString>> ids{std::nullopt};
    if (preset_store)
        for (const RoastPreset& p : preset_store->list(qs(profile->id()))) {
            target->addItem(_("'{name}' 덮어쓰기", {{"name", p.name()}}));
            ids.emplace_back(p.id());
            // Saving defaults to overwriting the preset in use.
            if (current_preset && current_preset->id() == p.id()) target->setCurrentIndex(target->count() - 1);
        }
    const CoffeeEntry* entry = current_coffee_entry();
    auto* link = new QCheckBox(_("이 생두와 연결"));
    link->setObjectName(QStringLiteral("presetLink"));
    // Linking is proposed when a coffee or blend of the inventory is chosen.
    link->setChecked(entry != nullptr);
    auto* include = new QCheckBox(_("기준 프로파일 포함"));
    include->setObjectName(QStringLiteral("presetInclude"));
    include->setChecked(reference.has_value());
    auto* notes = new QPlainTextEdit();
    notes->setObjectName(QStringLiteral("presetNotes"));
    notes->setFixedHeight(70);
    form->addRow(_("이름"), name);
    form->addRow(_("저장"), target);
    form->addRow(_("생두"), link);
    form->addRow(_("기준"), include);
    form->addRow(_("메모"), notes);
    auto* buttons = new QDialogButtonBox();
    buttons->addButton(_("저장"), QDialogButtonBox::AcceptRole);
    buttons->addButton(_("취소"), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    form->addRow(buttons);
    if (dialog.exec() != QDialog::Accepted) return;

    // Read after the dialog has closed: its event loop lets the screen change meanwhile, and the
    // preset is to hold the state at the moment of saving.
    const BatchValues v = _values();
    QString label_text;
    std::optional<QString> code;
    // Without the link both the label and the code stay empty. With it, a coffee gives its code
    // and a blend its hr_id.
    if (link->isChecked()) {
        label_text = coffee_name->text().trimmed();
        if (v.coffee_code) code = v.coffee_code;
        else if (v.blend.is_object() && v.blend.contains("hr_id")) code = qs(v.blend["hr_id"].get<std::string>());
    }
    try {
        // The index is -1 when no row is selected; it then counts as row 0, a new preset.
        _save_preset_values(name->text(), ids[std::size_t(std::max(0, target->currentIndex()))], level, load_g(), adjust,
                            label_text, code, reference ? &*reference : nullptr, include->isChecked(), reference_name,
                            notes->toPlainText());
    } catch (const UserError& e) {
        show_warning(this, _("프리셋 저장 실패"), e.display_text());
    }
}

void ControlScreen::_save_log_as_preset_dialog()
{
    if (!last_log || !profile) return;
    // A copy, because last_log may be replaced while the dialog's event loop runs; all values
    // saved below must come from the same batch.
    const RoastLog batch = *last_log;
    auto [derived, warnings] = adjust_from_log(batch, *profile);
    // The level recorded as the batch's target is used when it can be read, and the dashboard's
    // level otherwise.
    RoastLevel lvl = level;
    if (batch.level_target)
        if (auto l = level_from_string(batch.level_target->toStdString())) lvl = *l;
    QDialog dialog(this);
    dialog.setObjectName(QStringLiteral("logPresetDialog"));
    dialog.setWindowTitle(_("이 배치로 프리셋 저장"));
    auto* form = new QFormLayout(&dialog);
    auto* name = new QLineEdit(batch.title.isEmpty() ? batch.coffee_label : batch.title);
    name->setObjectName(QStringLiteral("presetName"));
    auto* include = new QCheckBox(_("이 배치를 기준 프로파일로 함께 저장"));
    include->setObjectName(QStringLiteral("presetInclude"));
    form->addRow(_("프리셋 이름"), name);
    form->addRow(_("기준"), include);
    auto* buttons = new QDialogButtonBox();
    buttons->addButton(_("저장"), QDialogButtonBox::AcceptRole);
    buttons->addButton(_("취소"), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    form->addRow(buttons);
    if (dialog.exec() != QDialog::Accepted) return;
    std::optional<QString> code = batch.coffee_code;
    // A batch of a blend has no coffee code, so the blend's id takes its place when it is recorded
    // as text.
    if ((!code || code->isEmpty()) && batch.blend.is_object() && batch.blend.contains("hr_id") && batch.blend["hr_id"].is_string())
        code = qs(batch.blend["hr_id"].get<std::string>());
    // A batch whose green weight was never entered has no load to keep: the preset then keeps the current one.
    const std::optional<double> load = batch.weight_in_g > 0.0 ? std::optional<double>(batch.weight_in_g) : std::nullopt;
    try {
        // Always a new preset, never an overwrite. The warnings from reading the log are kept as
        // its notes.
        const RoastPreset saved = _save_preset_values(name->text(), std::nullopt, lvl, load, derived, batch.coffee_label,
                                                      code, &batch, include->isChecked(), batch.title,
                                                      warnings.join(QStringLiteral(" · ")));
        // The saved preset is the current one, so its choices (the batch's reference among them) are put in
        // force as picking it would: the dashboard never shows a current preset it does not use.
        const QString notice = preset_notice->text();
        // The message of the save is read before the preset is applied and shown first, followed
        // by any warnings of applying it.
        QStringList shown{notice};
        for (const QString& w : _apply_preset(saved))
            shown << error_message(w, QStringLiteral("Could not apply one or more preset settings."));
        preset_notice->setText(shown.join(QStringLiteral(" · ")));
        preset_notice->show();
    } catch (const UserError& e) {
        // Catches a failure of the save and of the following apply alike.
        show_warning(this, _("프리셋 저장 실패"), e.display_text());
    }
}

void ControlScreen::_manage_presets_dialog()
{
    if (active) return;
    PresetManagerDialog dialog(
        preset_store, [this](const RoastPreset& p) { return _preset_adjustment_count(p); },
        [this](const QString& id) {
            // When the dialog reports the id of the current preset, its adjustments are cleared
            // with it. Level, load and reference stay, and the plan is made again in either case.
            if (current_preset && current_preset->id() == id) {
                current_preset.reset();
                preset_dirty = false;
                adjust = PlanAdjust{};
            }
            refresh_plan();
        },
        this);
    dialog.exec();
    // The dialog may have changed the store in ways the callback does not report, so the list is
    // read again on closing.
    _refresh_presets();
}

void ControlScreen::_edit_schedule()
{
    if (active || !profile) return;
    // Stays empty when there is no screen, and the dialog is then given no size limit.
    std::optional<QSize> available;
    if (QScreen* screen = QGuiApplication::primaryScreen()) available = screen->availableSize();
    ScheduleEditDialog dialog(this, *profile, plan(), adjust, reference ? &*reference : nullptr, available);
    if (dialog.exec() != QDialog::Accepted) return;
    // The dialog's result replaces the whole set of adjustments. Cancelling returns above and
    // leaves them untouched.
    adjust = dialog.result_adjust;
    _mark_preset_dirty();
    // A message about the former adjustments no longer applies to the new set.
    adjust_error->clear();
    refresh_plan();
    emit_selection();
}

} // namespace kt
