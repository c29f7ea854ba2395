/*
 * Moves roast settings between the dashboard screen and a store of named presets. A pick in the
 * list, or a chosen coffee with a linked preset, ends in apply, which writes level, load,
 * adjustments, coffee and reference into the shared ControlScreen and then has it refresh its
 * plan. Saving runs the other way: both save dialogs end in save_values, which validates the
 * adjustments before it writes. These paths share the current preset, its modified flag, one undo
 * snapshot and the ids behind the combo rows. apply and undo raise _applying while they write, so
 * that mark_dirty does not take their changes for edits.
 */
#include "ui/dashboard/preset_panel.h"

#include "ui/dashboard/batch_summary.h"
#include "ui/dashboard/coffee_picker.h"
#include "ui/dashboard/dashboard_widgets.h"
#include "ui/dashboard/reference_picker.h"

#include "core/i18n.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "engine/plan_adjust.h"
#include "engine/roast_library.h"
#include "ui/kit/dialogs.h"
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
#include <QVBoxLayout>
#include <system_error>

namespace kt {

namespace {

const Logger log_{"kt.ui.control"};

// Gives an empty string for anything but a string member: a value that is not an object, a missing
// key or a member of another type. A preset saved without a reference holds a JSON null, so
// callers can pass that in unchecked.
QString json_text(const Json& v, const char* key)
{
    if (!v.is_object()) return {};
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? qs(it->get_ref<const std::string&>()) : QString();
}

// Resolves symbolic links and dot segments first, so two spellings of one folder match. The
// error_code overloads report a file system failure instead of throwing, and a path that cannot be
// resolved counts as a different folder.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b)
{
    std::error_code e1, e2;
    const auto ca = std::filesystem::weakly_canonical(a, e1);
    const auto cb = std::filesystem::weakly_canonical(b, e2);
    // A failed call returns an empty path, and two empty paths would compare equal, so the error
    // codes are tested before the paths.
    return !e1 && !e2 && ca == cb;
}

// Clears a flag however the scope ends.
struct FlagGuard {
    bool& flag;
    // The flag is set outright, not saved and restored, so guards on one flag must not nest: the
    // inner one would clear it while the outer scope still runs.
    explicit FlagGuard(bool& f) : flag(f) { flag = true; }
    ~FlagGuard() { flag = false; }
};

// The save dialogs' last row.
void add_save_cancel(QFormLayout* form, QDialog& dialog)
{
    // Created without a parent: adding it to a form already installed on the dialog makes the
    // dialog its owner.
    auto* buttons = new QDialogButtonBox();
    buttons->addButton(_("저장"), QDialogButtonBox::AcceptRole);
    buttons->addButton(_("취소"), QDialogButtonBox::RejectRole);
    // The roles only decide which signal a button raises. These connections turn it into the
    // dialog result that the callers compare after exec.
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    form->addRow(buttons);
}

// Works on the path text alone. "/data/roasts/" is first cut to "/data/roasts" and gives
// "/data/presets", while "/data/log" gives "/data/log/presets". Without the cut the filename would
// be empty, the test for "roasts" would miss and the presets would land inside the roast folder.
std::filesystem::path default_preset_dir(const std::optional<std::filesystem::path>& recent_dir)
{
    if (!recent_dir) return app_data_dir() / "presets";
    std::filesystem::path dir = *recent_dir;
    if (!dir.has_filename()) dir = dir.parent_path();  // a trailing separator names the same folder
    if (dir.filename() == "roasts") return dir.parent_path() / "presets";
    return dir / "presets";
}

} // namespace

std::shared_ptr<PresetStore> PresetPanel::default_store(const std::optional<std::filesystem::path>& recent_dir)
{
    // A failure while the store is built is logged and becomes a null pointer. The list then holds
    // just its first row, and save_values refuses with a message.
    try {
        return std::make_shared<PresetStore>(default_preset_dir(recent_dir));
    } catch (const std::exception& e) {
        log_.error(std::string("preset folder unavailable: ") + e.what());
        return nullptr;
    }
}

PresetPanel::PresetPanel(ControlScreen& screen, QWidget* parent) : QWidget(parent), _screen(screen)
{
    QVBoxLayout* lay = card_rows(this);
    auto* row = new QHBoxLayout();
    preset_combo = new QComboBox();
    preset_combo->setObjectName(QStringLiteral("presetCombo"));
    // This policy and the minimum of 10 characters keep a long preset text from widening the card;
    // the stretch factor below gives the combo the width that is left.
    preset_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    preset_combo->setMinimumContentsLength(10);
    preset_combo->addItem(_("프리셋 없음 · 직접 설정"));
    // _keys runs parallel to the combo rows, and row 0, the choice of no preset, holds nullopt.
    // choose reads the id by row index, so a change to the rows must change _keys with it.
    _keys.assign(1, std::nullopt);
    // activated is raised by the user's picks and not by setCurrentIndex, so refresh can select
    // the current preset without applying it again.
    connect(preset_combo, qOverload<int>(&QComboBox::activated), this, &PresetPanel::choose);
    preset_save_btn = new QPushButton(_("저장…"));
    preset_save_btn->setObjectName(QStringLiteral("presetSave"));
    connect(preset_save_btn, &QPushButton::clicked, this, &PresetPanel::save_dialog);
    preset_manage_btn = new QPushButton(_("관리…"));
    preset_manage_btn->setObjectName(QStringLiteral("presetManage"));
    connect(preset_manage_btn, &QPushButton::clicked, this, &PresetPanel::manage_dialog);
    row->addWidget(preset_combo, 1);
    row->addWidget(preset_save_btn);
    row->addWidget(preset_manage_btn);
    lay->addLayout(row);

    auto* notice = new QHBoxLayout();
    preset_notice = label({}, {}, true);
    preset_notice->setObjectName(QStringLiteral("presetNotice"));
    theme::bind_style(preset_notice, [] { return "color: " + theme::color("AMBER").text() + ";"; });
    preset_notice->hide();
    preset_undo_btn = new QPushButton(_("적용 취소"));
    preset_undo_btn->setObjectName(QStringLiteral("presetUndo"));
    // Hidden at first because there is no snapshot yet; apply_coffee_preset shows it once it has
    // stored one.
    preset_undo_btn->hide();
    connect(preset_undo_btn, &QPushButton::clicked, this, &PresetPanel::undo);
    notice->addWidget(preset_notice, 1);
    notice->addWidget(preset_undo_btn);
    lay->addLayout(notice);
}

// Derives the enabled states from the screen, so it has to run again when the active flag, the
// profile or the last log changes. Saving needs a profile because a preset belongs to one roaster.
// The summary card may be absent, and its own save button also needs a batch in last_log.
void PresetPanel::refresh_buttons()
{
    if (!preset_save_btn) return;
    preset_save_btn->setEnabled(!_screen.active && _screen.profile.has_value());
    preset_manage_btn->setEnabled(!_screen.active);
    if (_screen.summary) _screen.summary->save_preset_btn->setEnabled(_screen.last_log.has_value() && !_screen.active && _screen.profile.has_value());
}

// Builds a full plan for the preset and asks it for the count, so the figure follows the plan's
// own rules. A preset without a load is planned at half the roaster's maximum, for example 600 g
// when max_load_g is 1200. The result is 0 when there is no roaster to plan on.
int PresetPanel::adjustment_count(const RoastPreset& preset) const
{
    // The current profile is the fallback; a profile in the list with the preset's roaster id
    // replaces it.
    const RoasterProfile* roaster = _screen.profile ? &*_screen.profile : nullptr;
    for (const auto& p : _screen.profiles)
        if (qs(p.id()) == preset.roaster_id()) roaster = &p;
    if (!roaster) return 0;
    const PresetFields& f = preset.fields();
    const double load = f.load_g.value_or(roaster->data().max_load_g * 0.5);
    // The screen's reference belongs to the current roaster's plan, so it is left out when the
    // preset is counted on another one.
    const bool current = _screen.profile && roaster->id() == _screen.profile->id();
    // An empty set of adjustments is passed as nullopt, the same form that save_values uses, so
    // both build the plan alike.
    const std::optional<PlanAdjust> adj = f.adjust.is_empty() ? std::nullopt : std::optional<PlanAdjust>(f.adjust);
    return make_plan(*roaster, f.level, load, 0.0, adj, current && _screen.reference ? &*_screen.reference : nullptr).adjustment_count();
}

// Rebuilds the rows and _keys together: no preset, then the presets linked to the chosen coffee,
// then the roaster's others. If the current preset is not among them, row 0 is selected, but
// current_preset itself is left as it is.
void PresetPanel::refresh()
{
    if (!preset_combo) return;
    // Clearing and refilling change the index several times. The blocker drops those signals, so
    // nothing reacts to a half-filled list.
    const QSignalBlocker block(preset_combo);
    preset_combo->clear();
    _keys.clear();
    preset_combo->addItem(_("프리셋 없음 · 직접 설정"));
    _keys.emplace_back();
    int selected = 0;
    if (_screen.preset_store && _screen.profile) {
        const QString roaster = qs(_screen.profile->id());
        std::vector<RoastPreset> linked;
        // An entry is a coffee or a blend, each with its own code and label. With no entry chosen,
        // linked stays empty and the list keeps the store's order.
        if (const CoffeePicker::Entry* e = _screen.coffee->current_entry()) {
            if (e->kind == CoffeePicker::Entry::COFFEE) linked = _screen.preset_store->for_coffee(roaster, e->coffee.code, e->coffee.label);
            else linked = _screen.preset_store->for_coffee(roaster, e->blend.code, e->blend.label);
        }
        // Copied rather than moved, because the loop below still searches linked for duplicates.
        std::vector<RoastPreset> ordered = linked;
        for (RoastPreset& p : _screen.preset_store->list(roaster)) {
            // A linked preset can turn up again in the full list, so it is skipped by id. If the
            // store lists A, B, C and B is linked, the rows become B, A, C.
            const bool dup = std::any_of(linked.begin(), linked.end(), [&](const RoastPreset& l) { return l.id() == p.id(); });
            if (!dup) ordered.push_back(std::move(p));
        }
        for (const RoastPreset& p : ordered) {
            const PresetFields& f = p.fields();
            preset_combo->addItem(QStringList{f.name, f.coffee_label.isEmpty() ? _("생두 미연결") : f.coffee_label,
                                              _(level_spec(f.level).ko),
                                              _("{count}개 조정", {{"count", adjustment_count(p)}})}
                                      .join(QStringLiteral(" · ")));
            _keys.emplace_back(p.id());
            // The row was just added, so it is the last one: after row 0 and two presets count()
            // is 3 and the index is 2.
            if (current_preset && current_preset->id() == p.id()) selected = preset_combo->count() - 1;
        }
    }
    preset_combo->setCurrentIndex(selected);
}

// The snapshot goes first, so undo is withdrawn even when there is no notice label to clear.
void PresetPanel::clear_banner()
{
    _undo.reset();
    if (!preset_notice) return;
    preset_notice->clear();
    preset_notice->hide();
    preset_undo_btn->hide();
}

// Without a current preset there is nothing to mark. The store is not touched: the edits live on
// the screen until they are saved. The undo button is hidden, but the snapshot stays, so can_undo
// may still be true.
void PresetPanel::mark_dirty()
{
    if (_applying || !current_preset || !preset_notice) return;
    preset_dirty = true;
    preset_notice->setText(_("프리셋 수정됨 ● · {name}", {{"name", current_preset->name()}}));
    preset_notice->show();
    preset_undo_btn->hide();
}

// Changes these two members alone. The combo keeps its row until the next refresh, and the notice
// and the snapshot stay as they are.
void PresetPanel::forget_current()
{
    current_preset.reset();
    preset_dirty = false;
}

// Replaces a snapshot held before and does not show the undo button itself.
void PresetPanel::offer_undo(Snapshot before) { _undo = std::move(before); }

// Copies the values, because apply overwrites the same screen fields; it therefore has to be taken
// before apply runs. The coffee is kept both as a stock key and as text: undo selects by key and
// falls back to the text when that gives no entry.
PresetPanel::Snapshot PresetPanel::snapshot() const
{
    Snapshot s;
    s.level = _screen.level;
    s.load_g = _screen.load_g();
    s.adjust = _screen.adjust;
    s.reference = _screen.reference;
    s.reference_name = _screen.reference_name;
    s.ref_key = _screen.ref_key;
    s.coffee_text = _screen.coffee_name->text();
    s.current_preset = current_preset;
    s.preset_dirty = preset_dirty;
    s.stock_key = _screen.coffee->selected_stock_key();
    return s;
}

// Row 0 ends the link to a preset but leaves the level, load and reference on the screen as they
// were. For the other rows the preset is fetched again by id and applied, with its warnings on the
// notice line.
void PresetPanel::choose(int index)
{
    if (index < 0 || index >= int(_keys.size())) return;
    // A copy, because apply and refresh rebuild _keys and a reference into it would dangle.
    const std::optional<QString> key = _keys[index];
    if (!key) {
        current_preset.reset();
        preset_dirty = false;
        clear_banner();
        _screen.refresh_plan();
        return;
    }
    const auto preset = _screen.preset_store ? _screen.preset_store->get(*key) : std::nullopt;
    // The preset may have left the store since the list was filled. Filling it again drops the row
    // and selects the preset that is really current.
    if (!preset) {
        refresh();
        return;
    }
    QStringList warnings;
    try {
        warnings = apply(*preset);
    } catch (const UserError& e) {
        show_warning(this, _("프리셋 적용 실패"), e.display_text());
        // The combo already shows the picked row, so the selection has to be put back to the
        // current preset.
        refresh();
        return;
    }
    // A snapshot from an earlier coffee choice would jump back past this pick, so it is dropped; a
    // pick by hand offers no undo.
    _undo.reset();
    QStringList shown;
    for (const QString& w : warnings) shown << error_message(w, QStringLiteral("Could not apply one or more preset settings."));
    preset_notice->setText(shown.join(QStringLiteral(" · ")));
    preset_notice->setVisible(!shown.isEmpty());
    preset_undo_btn->hide();
}

// With an inventory the coffee is looked up by key. The saved label goes into the name field when
// there is no inventory, no code or no match.
void PresetPanel::select_preset_coffee(const RoastPreset& preset)
{
    const PresetFields& f = preset.fields();
    if (const auto& inventory = _screen.coffee->inventory()) {
        std::optional<CoffeePicker::StockKey> key;
        // The code does not say whether it names a blend or a coffee, so the inventory's blends
        // are searched first and a code not found there is tried as a coffee.
        if (f.coffee_code && !f.coffee_code->isEmpty())
            key = CoffeePicker::StockKey{inventory_blend(*inventory, *f.coffee_code) ? QStringLiteral("blend") : QStringLiteral("coffee"),
                                         *f.coffee_code};
        // The call is made with an empty key too, whose result says nothing about a coffee being
        // found. Hence the extra test of key, without which the label might not be written.
        const bool found = _screen.coffee->select_coffee_key(key) && key;
        _screen.coffee->choose_coffee(false);
        if (found) return;
    }
    _screen.coffee_name->setText(f.coffee_label);
}

// The roaster is checked before the first change, so that refusal leaves the screen as it was.
// Problems with adjustments or the reference are collected as warnings and do not stop the rest.
// preset_store must not be null here; choose and apply_coffee_preset reach this only with a preset
// that came from the store.
QStringList PresetPanel::apply(const RoastPreset& preset)
{
    if (!_screen.profile || preset.roaster_id() != qs(_screen.profile->id()))
        throw PresetError(QStringLiteral("다른 로스터기의 프리셋은 적용할 수 없습니다."));
    QStringList warnings;
    {
        FlagGuard applying(_applying);
        const PresetFields& f = preset.fields();
        _screen.level = f.level;
        _screen.levels->select(qs(to_string(_screen.level)));
        // A preset saved without a load leaves the screen's load alone.
        if (f.load_g) _screen.set_load_in_step(*f.load_g);
        // The round trip through the dictionary form puts the stored values through from_dict,
        // whose warnings go on to the caller. The result is then filtered for this roaster, as
        // save_values does before saving.
        auto [overrides, w] = PlanAdjust::from_dict(f.adjust.to_dict());
        warnings << w;
        _screen.adjust = drop_unsupported_controls(overrides, *_screen.profile);
        select_preset_coffee(preset);
        const std::optional<std::filesystem::path> lib_dir = _screen.library ? std::optional(_screen.library->dir()) : std::nullopt;
        auto [log, w2] = _screen.preset_store->resolve_reference(preset, qs(_screen.profile->id()), lib_dir);
        warnings << w2;
        if (!log) {
            (void)_screen.set_reference(std::nullopt);   // clearing is never refused
        } else {
            QString name = json_text(preset.reference(), "name");
            // The name stored in the preset wins; a reference saved without one is shown under its
            // log's title.
            if (name.isEmpty()) name = log->title;
            const QString file = json_text(preset.reference(), "file");
            // With a library the key is the full path: folder "/data/ref" and file "a.json" give
            // "/data/ref/a.json". reference_record later compares that folder with the library's
            // to see whether the file can be used again.
            const QString key = lib_dir ? qs((*lib_dir / file.toStdString()).string()) : file;
            // A reference without CHARGE is refused on the reference card, which keeps the one in force.
            (void)_screen.set_reference(*log, name, RefKey::of_path(key));
        }
        std::optional<RoastPreset> used;
        // A refusal to record the use must not undo or fail an applied preset, so it is caught and
        // logged here, and the preset passed in becomes the current one.
        try {
            used = _screen.preset_store->mark_used(preset.id());
        } catch (const UserError& e) {
            log_.warning(std::string("preset use not recorded: ") + e.what());
        }
        current_preset = used ? *used : preset;
        preset_dirty = false;
    }
    // These run after the guard has lowered the flag and after current_preset is set, which
    // refresh needs to select the row. The selection is announced last, once the plan has been
    // refreshed.
    refresh();
    _screen.refresh_plan();
    _screen.emit_selection();
    return warnings;
}

// The store's first match is applied, so the order of for_coffee decides between several presets
// linked to one coffee. Without a match the previous preset is let go, but the settings it made
// stay on the screen.
void PresetPanel::apply_coffee_preset(const std::optional<QString>& code, const QString& label)
{
    // The rows at the top depend on the chosen coffee, so the list is filled again before a preset
    // is looked for.
    refresh();
    std::vector<RoastPreset> matches;
    if (_screen.preset_store && _screen.profile) matches = _screen.preset_store->for_coffee(qs(_screen.profile->id()), code, label);
    if (matches.empty()) {
        current_preset.reset();
        preset_dirty = false;
        _undo.reset();
        preset_undo_btn->hide();
        // The snapshot is taken before the search starts, so it holds the state from before a
        // reference can arrive, already without a current preset. The callback uses this panel,
        // which must therefore outlive the search.
        if (code && _screen.references->can_look_for_cloud_reference(*code)) {
            // A single coffee goes on to its cloud reference; blends have no cloud roast list.
            _screen.references->look_for_cloud_reference(*code, snapshot(), [this] {
                preset_notice->setText(_("생두 프리셋이 없습니다 · 클라우드 기준 확인 중…"));
                preset_notice->show();
                refresh();
            });
            return;
        }
        preset_notice->setText(_("이 생두에 연결된 프리셋이 없습니다 · 설정 후 저장하면 다음부터 자동으로 불러옵니다"));
        preset_notice->show();
        refresh();
        return;
    }
    // Taken before apply overwrites the screen, but stored in _undo only once apply has succeeded.
    Snapshot before = snapshot();
    QStringList warnings;
    try {
        warnings = apply(matches.front());
    } catch (const UserError& e) {
        show_warning(this, _("프리셋 적용 실패"), e.display_text());
        refresh();
        return;
    }
    _undo = std::move(before);
    QString text = _("생두에 연결된 프리셋 '{name}'을 적용했습니다", {{"name", matches.front().name()}});
    QStringList shown;
    for (const QString& w : warnings) shown << error_message(w, QStringLiteral("Could not apply one or more preset settings."));
    if (!shown.isEmpty()) text += QStringLiteral(" · ") + shown.join(QStringLiteral(" · "));
    preset_notice->setText(text);
    preset_notice->show();
    preset_undo_btn->show();
}

// Goes back one step and uses the snapshot up. The reference is written straight into the screen's
// fields, where apply goes through set_reference, so the slider, the queue limits and the
// reference card are brought up to date by hand afterwards.
void PresetPanel::undo()
{
    if (!_undo) return;
    // Taken out and cleared first, so a call that arrives during the restore finds nothing left to
    // undo.
    const Snapshot s = std::move(*_undo);
    _undo.reset();
    {
        FlagGuard applying(_applying);
        _screen.level = s.level;
        _screen.set_load_in_step(s.load_g);
        _screen.adjust = s.adjust;
        _screen.reference = s.reference;
        _screen.reference_name = s.reference_name;
        _screen.ref_key = s.ref_key;
        current_preset = s.current_preset;
        preset_dirty = s.preset_dirty;
        // By key, not by index: a refresh in between may have moved or removed the coffee.
        _screen.coffee->restore_stock_key(s.stock_key);
        _screen.coffee->choose_coffee(false);
        // No entry means that the coffee was not picked from stock or is no longer there, so its
        // text is put back instead.
        if (!_screen.coffee->current_entry()) _screen.coffee_name->setText(s.coffee_text);
        _screen.levels->select(qs(to_string(_screen.level)));
        _screen.sync_slider();
        _screen.refresh_queue_limits();
        _screen.references->fill();
        _screen.references->show_info();
    }
    preset_notice->clear();
    preset_notice->hide();
    preset_undo_btn->hide();
    refresh();
    _screen.refresh_plan();
    _screen.emit_selection();
}

// Gives a JSON null when no reference is wanted. Otherwise it records the bare file name, which
// apply joins with the library's folder again, so the file has to lie in that folder.
Json PresetPanel::reference_record(const RoastLog* log, bool include, const QString& name)
{
    if (!include || !log) return nullptr;
    if (!_screen.library) throw PresetError(QStringLiteral("기준 프로파일 보관함을 사용할 수 없습니다."));
    std::filesystem::path file;
    bool reuse = false;
    // The file behind the reference in force is used again if it holds the same roast, still
    // exists and lies in the library's own folder; saving it once more would add a second copy.
    // Any other log is saved into the library first.
    if (_screen.reference && _screen.reference->roast_id == log->roast_id && _screen.ref_key && _screen.ref_key->kind == RefKey::PATH) {
        const std::filesystem::path p(_screen.ref_key->path.toStdString());
        std::error_code ec;
        reuse = std::filesystem::is_regular_file(p, ec) && same_folder(p.parent_path(), _screen.library->dir());
        if (reuse) file = p;
    }
    if (!reuse) {
        const QString stored = !name.isEmpty() ? name : !log->title.isEmpty() ? log->title : QStringLiteral("기준 프로파일");
        file = _screen.library->save(*log, stored, log->coffee_label);
    }
    // With neither a name nor a title the preset shows the file's stem, not the fixed text under
    // which the log was stored.
    const QString shown = !name.isEmpty() ? name : !log->title.isEmpty() ? log->title : qs(file.stem().string());
    return Json{{"file", file.filename().string()}, {"roast_id", u8(log->roast_id)}, {"name", u8(shown)}};
}

// Takes the values as arguments because the batch dialog saves those of a past batch, not the
// screen's. All checks come before reference_record and the store write, so a refused adjustment
// leaves no file behind. The saved preset becomes the current one, but nothing on the screen is
// set from it here.
RoastPreset PresetPanel::save_values(const QString& name, const std::optional<QString>& overwrite, RoastLevel lvl,
                                               std::optional<double> load, const PlanAdjust& overrides,
                                               const QString& coffee_label, const std::optional<QString>& coffee_code,
                                               const RoastLog* ref, bool include, const QString& ref_name,
                                               const QString& notes)
{
    if (!_screen.profile) throw PresetError(QStringLiteral("로스터기를 먼저 고르세요"));
    if (!_screen.preset_store) throw PresetError(QStringLiteral("프리셋 폴더를 사용할 수 없습니다"));
    const PlanAdjust cleaned = drop_unsupported_controls(overrides, *_screen.profile);
    // A missing load is planned at the screen's load for the check, yet stored as missing, so that
    // applying the preset later does not move the load.
    const double plan_load = load.value_or(_screen.load_g());
    const RoastPlan p = make_plan(*_screen.profile, lvl, plan_load, 0.0,
                                  cleaned.is_empty() ? std::nullopt : std::optional<PlanAdjust>(cleaned), ref);
    // The plan was built for this check, which compares the adjustments with its automatic
    // schedule. The errors are joined, so the user sees them together.
    const QStringList errors = validate_adjust(cleaned, *_screen.profile, &p, &p.auto_schedule);
    if (!errors.isEmpty()) throw PresetError(errors.join('\n'));
    PresetFields f;
    f.name = name;
    f.roaster_id = qs(_screen.profile->id());
    f.roaster_name = _screen.profile->name();
    f.coffee_label = coffee_label;
    f.coffee_code = coffee_code;
    f.level = lvl;
    f.load_g = load;
    f.adjust = cleaned;
    f.reference = reference_record(ref, include, ref_name);
    f.notes = notes;
    // overwrite holds the id of the preset to replace; nullopt saves a new one.
    const RoastPreset saved = _screen.preset_store->save(RoastPreset::create(std::move(f)), overwrite);
    current_preset = saved;
    preset_dirty = false;
    _undo.reset();
    // Comes after current_preset is set, so that the new row is the selected one.
    refresh();
    preset_notice->setText(_("프리셋 '{name}'을 저장했습니다", {{"name", saved.name()}}));
    preset_notice->show();
    preset_undo_btn->hide();
    return saved;
}

// Saves what the screen holds, as a new preset or over an existing one. Level, load, adjustments
// and reference are read after the dialog has closed, so they are the values in force at that
// moment.
void PresetPanel::save_dialog()
{
    if (!_screen.profile || _screen.active) return;
    QDialog dialog(this);
    dialog.setObjectName(QStringLiteral("presetSaveDialog"));
    dialog.setWindowTitle(_("로스팅 프리셋 저장"));
    auto* form = new QFormLayout(&dialog);
    auto* name = new QLineEdit(current_preset ? current_preset->name() : QString());
    name->setObjectName(QStringLiteral("presetName"));
    auto* target = new QComboBox();
    target->setObjectName(QStringLiteral("presetTarget"));
    target->addItem(_("새 프리셋"));
    // Runs parallel to the rows of target, with nullopt for a new preset. The current preset's row
    // is preselected, so saving after an edit overwrites it by default.
    std::vector<std::optional<QString>> ids{std::nullopt};
    if (_screen.preset_store)
        for (const RoastPreset& p : _screen.preset_store->list(qs(_screen.profile->id()))) {
            target->addItem(_("'{name}' 덮어쓰기", {{"name", p.name()}}));
            ids.emplace_back(p.id());
            if (current_preset && current_preset->id() == p.id()) target->setCurrentIndex(target->count() - 1);
        }
    const CoffeePicker::Entry* entry = _screen.coffee->current_entry();
    auto* link = new QCheckBox(_("이 생두와 연결"));
    link->setObjectName(QStringLiteral("presetLink"));
    link->setChecked(entry != nullptr);
    auto* include = new QCheckBox(_("기준 프로파일 포함"));
    include->setObjectName(QStringLiteral("presetInclude"));
    include->setChecked(_screen.reference.has_value());
    auto* notes = new QPlainTextEdit();
    notes->setObjectName(QStringLiteral("presetNotes"));
    notes->setFixedHeight(70);
    form->addRow(_("이름"), name);
    form->addRow(_("저장"), target);
    form->addRow(_("생두"), link);
    form->addRow(_("기준"), include);
    form->addRow(_("메모"), notes);
    add_save_cancel(form, dialog);
    if (dialog.exec() != QDialog::Accepted) return;

    const BatchValues v = _screen.batch_values();
    QString label_text;
    std::optional<QString> code;
    // Unless linked, the preset gets neither label nor code. A coffee code wins over the blend's
    // hr_id, and with neither the link rests on the label alone.
    if (link->isChecked()) {
        label_text = _screen.coffee_name->text().trimmed();
        if (v.coffee_code) code = v.coffee_code;
        else if (v.blend.is_object() && v.blend.contains("hr_id")) code = qs(v.blend["hr_id"].get<std::string>());
    }
    try {
        // currentIndex is -1 when nothing is selected; std::max turns that into row 0, a new
        // preset.
        save_values(name->text(), ids[std::size_t(std::max(0, target->currentIndex()))], _screen.level, _screen.load_g(), _screen.adjust,
                            label_text, code, _screen.reference ? &*_screen.reference : nullptr, include->isChecked(), _screen.reference_name,
                            notes->toPlainText());
    } catch (const UserError& e) {
        show_warning(this, _("프리셋 저장 실패"), e.display_text());
    }
}

// Makes a preset from the last batch instead of the screen's settings: the adjustments are derived
// from its log, and the warnings from that step become the preset's notes. It is saved as a new
// preset, then applied.
void PresetPanel::save_log_as_preset_dialog()
{
    if (!_screen.last_log || !_screen.profile) return;
    // A copy, because the dialog runs its own event loop and last_log may change before it closes.
    const RoastLog batch = *_screen.last_log;
    auto [derived, warnings] = adjust_from_log(batch, *_screen.profile);
    // The screen's level is the fallback for a batch that has no target level or one that cannot
    // be read.
    RoastLevel lvl = _screen.level;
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
    add_save_cancel(form, dialog);
    if (dialog.exec() != QDialog::Accepted) return;
    std::optional<QString> code = batch.coffee_code;
    // Without a coffee code the batch's blend id is used. The type test matters because get would
    // throw on a value that is not a string.
    if ((!code || code->isEmpty()) && batch.blend.is_object() && batch.blend.contains("hr_id") && batch.blend["hr_id"].is_string())
        code = qs(batch.blend["hr_id"].get<std::string>());
    // A batch whose green weight was never entered has no load to keep: the preset then keeps the current one.
    const std::optional<double> load = batch.weight_in_g > 0.0 ? std::optional<double>(batch.weight_in_g) : std::nullopt;
    try {
        const RoastPreset saved = save_values(name->text(), std::nullopt, lvl, load, derived, batch.coffee_label,
                                                      code, &batch, include->isChecked(), batch.title,
                                                      warnings.join(QStringLiteral(" · ")));
        // The saved preset is the current one, so its choices (the batch's reference among them) are put in
        // force as picking it would: the dashboard never shows a current preset it does not use.
        const QString notice = preset_notice->text();
        // Starts with the confirmation that save_values put on the notice line, read before apply
        // runs, so that the warnings follow it.
        QStringList shown{notice};
        for (const QString& w : apply(saved))
            shown << error_message(w, QStringLiteral("Could not apply one or more preset settings."));
        preset_notice->setText(shown.join(QStringLiteral(" · ")));
        preset_notice->show();
    } catch (const UserError& e) {
        show_warning(this, _("프리셋 저장 실패"), e.display_text());
    }
}

void PresetPanel::manage_dialog()
{
    if (_screen.active) return;
    PresetManagerDialog dialog(
        _screen.preset_store, [this](const RoastPreset& p) { return adjustment_count(p); },
        [this](const QString& id) {
            // When the id is the current preset's, the link to it and the screen's adjustments go,
            // while level, load, coffee and reference stay. The plan is refreshed for other ids
            // too.
            if (current_preset && current_preset->id() == id) {
                current_preset.reset();
                preset_dirty = false;
                _screen.adjust = PlanAdjust{};
            }
            _screen.refresh_plan();
        },
        this);
    dialog.exec();
    // The manager works on the same store, so the list is filled again whatever the dialog's
    // result.
    refresh();
}

} // namespace kt
