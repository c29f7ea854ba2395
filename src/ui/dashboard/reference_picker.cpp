/*
 * Offers the possible reference roasts in one combo box and makes the chosen one the screen's
 * reference. fill() rebuilds the items with a key beside each, activate() acts on the clicked
 * row's key, and select_key() then puts the box back on the reference really in force. A cloud
 * reference takes two answers: the coffee's roast list, then one roast's log. Requests carry an id
 * and the selection generation, which activate() raises, so a log asked for under an earlier
 * choice is dropped. An automatic cloud reference also brings its level, load and plan, with an
 * undo; one chosen by hand does not.
 */
#include "ui/dashboard/reference_picker.h"

#include "cloud/cloud_service.h"
#include "engine/plan_adjust.h"
#include "ui/dashboard/batch_summary.h"
#include "ui/dashboard/coffee_picker.h"
#include "ui/dashboard/level_load_inputs.h"

#include "cloud/cloud_api.h"
#include "cloud/machines.h"
#include "core/i18n.h"
#include "core/text_util.h"
#include "engine/roast_library.h"
#include "engine/roast_summary.h"
#include "logfile/ktlog.h"
#include "ui/dashboard/reference_combo.h"

#include <QDir>
#include <QVBoxLayout>
#include <QFileDialog>
#include <QGuiApplication>
#include <QListView>
#include <QScreen>
#include <QStyleOptionComboBox>
#include <QStandardItemModel>
#include <QStylePainter>
#include <algorithm>
#include <system_error>

namespace kt {

// ---------------------------------------------------------------- the reference card

namespace {

QString default_info() { return _("기준 없이 로스팅하면 TP 맞추기와 기준 대비 편차를 쓰지 않습니다."); }

// Compares resolved paths, so two spellings of one folder match. A path that cannot be resolved
// counts as a different folder, and load_file then names the log after its file.
bool reference_same_folder(const std::filesystem::path& a, const std::filesystem::path& b)
{
    std::error_code e1, e2;
    const auto ca = std::filesystem::weakly_canonical(a, e1);
    const auto cb = std::filesystem::weakly_canonical(b, e2);
    return !e1 && !e2 && ca == cb;
}



// Missing, non-text and empty members all give nothing, so a caller can fall through to its next
// key without telling them apart.
std::optional<QString> text_member(const Json& obj, const char* key)
{
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return qs(it->get_ref<const std::string&>());
}

// The first non-empty id wins: the two top-level members are tried before the same two inside
// "roaster".
std::optional<QString> profile_machine_id(const CoffeeProfile& p)
{
    if (auto id = text_member(p.tvl, "machine_id")) return id;
    if (auto id = text_member(p.tvl, "cloud_machine_id")) return id;
    if (p.tvl.is_object() && p.tvl.contains("roaster") && p.tvl["roaster"].is_object()) {
        const Json& r = p.tvl["roaster"];
        if (auto id = text_member(r, "machine_id")) return id;
        if (auto id = text_member(r, "cloud_machine_id")) return id;
    }
    return std::nullopt;
}

QString cloud_label(const CoffeeProfile& p, bool is_reference)
{
    QStringList parts;
    parts << (p.label.isEmpty() ? p.roast_id.left(8) : p.label);
    parts << (p.date.isEmpty() ? _("날짜 없음") : p.date.left(10));
    if (!p.machine.isEmpty()) parts << p.machine;
    if (p.fcs_time) parts << _("1C {time}", {{"time", fmt_time(p.fcs_time)}});
    if (p.drop_bt) parts << _("배출 {temperature}°C", {{"temperature", fmt_num(p.drop_bt, 1)}});
    if (p.dev_ratio) parts << _("DTR {percent}%", {{"percent", fmt_num(p.dev_ratio, 1)}});
    if (p.agtron || p.agtron_ground) parts << _("Agtron {values}", {{"values", agtron_text(p.agtron, p.agtron_ground)}});
    return (is_reference ? QStringLiteral("★ ") : QString()) + parts.join(QStringLiteral(" · "));
}

} // namespace

namespace {

// RECEIVING and CHECKING are also markers: the code below compares the notice in force with their
// translations to decide whether it may clear it. Whatever shows one of these states must use
// exactly the same text, or the notice stays up.
const char* RECEIVING = "기준 받는 중…";
const char* CHECKING = "생두 프리셋이 없습니다 · 클라우드 기준 확인 중…";
const char* OFFLINE_CACHE = "오프라인 · 저장된 기준";
const char* LIST_UNAVAILABLE = "생두 목록을 사용할 수 없습니다";
const char* FILE_UNREADABLE = "파일을 읽을 수 없습니다";

// The service's message (its own source texts are looked up; nothing is filled into it), or the fallback.
QString server_text(const QString& message, const char* when_empty)
{
    return message.isEmpty() ? _(when_empty) : _(message);
}

} // namespace

// The coffee picker must exist before this runs, since the closing fill() asks the screen for its
// current entry.
ReferencePicker::ReferencePicker(ControlScreen& screen, QWidget* parent)
    : Card(QStringLiteral("기준 프로파일"), QStringLiteral("REFERENCE"), parent), _screen(screen)
{
    ref_combo = new ReferenceCombo();
    ref_combo->setObjectName(QStringLiteral("referenceCombo"));
    // activated comes only from the operator's own choice, not from setCurrentIndex, and also when
    // the current row is chosen again. Choosing the same file row twice therefore reads the file
    // twice.
    connect(ref_combo, qOverload<int>(&QComboBox::activated), this, &ReferencePicker::activate);
    body->addWidget(ref_combo);
    ref_info = label(QStringLiteral("기준 없이 로스팅하면 TP 맞추기와 기준 대비 편차를 쓰지 않습니다."), QStringLiteral("faint"), true);
    ref_info->setObjectName(QStringLiteral("refInfo"));
    body->addWidget(ref_info);
    cloud_ref_notice = label({}, QStringLiteral("soft"), true);
    theme::bind_style(cloud_ref_notice, [] { return "color: " + theme::color("AMBER").text() + ";"; });
    cloud_ref_notice->hide();
    body->addWidget(cloud_ref_notice);
    // Held in a member so that it can be replaced; activate() treats an unset function like a
    // cancelled dialog.
    open_file_dialog = [](QWidget* parent, const QString& title, const QString& dir, const QString& filter) {
        return QFileDialog::getOpenFileName(parent, title, dir, filter);
    };
    // Created before the first fill(), which asks it for the logs to show. Each later arrival
    // rebuilds the items through the same method.
    recent = new RecentLogs(_screen.recent_dir, this);
    connect(recent, &RecentLogs::arrived, this, &ReferencePicker::fill);
    fill();
}

// Rebuilds every row from the present state, so it may be called at any time after something the
// list depends on has changed. The order is: none, loaded and last batch, library, recent logs,
// cloud roasts, a reference not listed otherwise, and the file row.
void ReferencePicker::fill()
{
    if (!ref_combo) return;
    // Clearing and adding rows moves the current index. Without the block the tooltip would follow
    // each of those passing texts.
    const QSignalBlocker block(ref_combo);
    ref_combo->clear();
    _ref_keys.clear();
    _cloud_choice_by_key.clear();
    // The only place that adds a row, so that row i of the box and _ref_keys[i] stay together;
    // activate() and select_key() rely on it. A row without a key means "no reference".
    auto add = [this](const QString& text, const std::optional<RefKey>& key) {
        ref_combo->addItem(text);
        ref_combo->setItemData(ref_combo->count() - 1, text, Qt::ToolTipRole);
        _ref_keys.push_back(key);
    };
    // Keeps the fallback rows near the end from repeating a reference that already has a row
    // above.
    auto listed = [this](const RefKey& k) {
        return std::any_of(_ref_keys.begin(), _ref_keys.end(), [&](const std::optional<RefKey>& o) { return o == k; });
    };
    add(_("기준 없음"), std::nullopt);
    if (_screen.ref_key && _screen.ref_key->kind == RefKey::EXTERNAL)
        add(_("{name} (불러옴)", {{"name", _screen.reference_name}}), RefKey::external());
    if (_screen.last_log || (_screen.ref_key && _screen.ref_key->kind == RefKey::LAST)) add(_("직전 배치"), RefKey::last());
    if (_screen.library)
        for (const LibraryEntry& e : _screen.library->entries()) add(QStringLiteral("★ ") + e.name, RefKey::of_path(path_text(e.path)));
    // A listing that has just arrived is returned as it came, without a new look at the folder.
    // The fill() that its arrival causes therefore starts no further listing, and a folder that
    // keeps changing cannot drive the two in a circle.
    const RecentLogs::Shown shown = recent->shown();
    for (const auto& p : shown.logs) add(qs(p.stem().string()), RefKey::of_path(path_text(p)));
    if (shown.loading) {
        add(_("최근 로그 불러오는 중…"), RefKey::notice());
        // Disabled so that the notice can be read but not chosen.
        if (auto* model = qobject_cast<QStandardItemModel*>(ref_combo->model())) model->item(ref_combo->count() - 1)->setEnabled(false);
    }

    const CoffeePicker::Entry* entry = _screen.coffee->current_entry();
    if (entry && entry->kind == CoffeePicker::Entry::COFFEE) {
        // The roasts appear only once this coffee's list has come in; its arrival calls fill()
        // again.
        auto it = _cloud_profiles.find(entry->coffee.code);
        if (it != _cloud_profiles.end()) {
            const CoffeeProfiles& list = it->second;
            // A roast needs a curve to serve as a reference and an id to be requested by. With
            // none usable, the heading is left out too.
            std::vector<const CoffeeProfile*> usable;
            for (const CoffeeProfile& p : list.profiles)
                if (p.has_curve && !p.roast_id.isEmpty()) usable.push_back(&p);
            if (!usable.empty()) {
                add(_("클라우드 · 이 생두"), RefKey::heading());
                if (auto* model = qobject_cast<QStandardItemModel*>(ref_combo->model()))
                    model->item(ref_combo->count() - 1)->setEnabled(false);
                // The coffee's reference comes first, then roasts of this machine, then the rest,
                // each group in the order of the list. From A (other machine), B (own), C
                // (reference) and D (own) the rows become C, B, D, A.
                std::vector<const CoffeeProfile*> ordered;
                const CoffeeProfile* ref = nullptr;
                for (const CoffeeProfile* p : usable)
                    if (list.reference_roast_id && p->roast_id == *list.reference_roast_id && !ref) ref = p;
                if (ref) ordered.push_back(ref);
                std::vector<const CoffeeProfile*> mine, others;
                for (const CoffeeProfile* p : usable) {
                    if (p == ref) continue;
                    // Without a machine profile no roast counts as the machine's own, and all but
                    // the reference land in the last group.
                    const bool own = _screen.profile && matches_machine(_screen.profile->name(), machine_id_text(*_screen.profile), p->machine,
                                                                profile_machine_id(*p));
                    (own ? mine : others).push_back(p);
                }
                ordered.insert(ordered.end(), mine.begin(), mine.end());
                ordered.insert(ordered.end(), others.begin(), others.end());
                for (const CoffeeProfile* p : ordered) {
                    const RefKey key = RefKey::cloud(entry->coffee.code, p->roast_id);
                    add(cloud_label(*p, p == ref), key);
                    // activate() finds the roast here by its key; the request needs its upload
                    // time and label, which the key does not hold.
                    _cloud_choice_by_key.emplace_back(key, *p);
                }
            }
        }
    }
    // A cloud reference in force keeps an item of its own after another coffee was chosen, so the box
    // never reads "no reference" while one is used.
    if (_screen.ref_key && _screen.ref_key->kind == RefKey::CLOUD && _screen.reference && !listed(*_screen.ref_key))
        add(_("{name} (클라우드)", {{"name", _screen.reference_name}}), *_screen.ref_key);
    // A log in force that is neither in the library nor among the ten recent ones gets a row of
    // its own, named after its file.
    if (_screen.ref_key && _screen.ref_key->kind == RefKey::PATH && !listed(*_screen.ref_key))
        add(qs(std::filesystem::path(_screen.ref_key->path.toStdString()).stem().string()), *_screen.ref_key);
    add(_("파일에서 불러오기…"), RefKey::file_item());
    select_key();
}

// Shows the reference in force, whatever row was clicked. Row 0, "no reference", stays selected
// when there is none or when its key has no row.
void ReferencePicker::select_key()
{
    int index = 0;
    if (_screen.ref_key)
        for (int i = 0; i < int(_ref_keys.size()); ++i)
            if (_ref_keys[i] == _screen.ref_key) { index = i; break; }
    {
        const QSignalBlocker b(ref_combo);
        ref_combo->setCurrentIndex(index);
    }
    // Set by hand, because the blocked signal would otherwise have updated it.
    ref_combo->setToolTip(ref_combo->currentText());
}

// Starts by outdating the cloud requests still on their way, so that a late answer cannot replace
// what the operator picks now. The choice is then tried, the box put back on the actual reference,
// and the plan refreshed if that reference changed.
void ReferencePicker::activate(int index)
{
    invalidate_cloud_requests();
    const std::optional<RefKey> before_key = _screen.ref_key;
    // The key alone does not show every change: after another roast, "last batch" keeps its key
    // but stands for a different log, which the roast id tells apart.
    const QString before_id = _screen.reference ? _screen.reference->roast_id : QString();
    const std::optional<RefKey> key = index >= 0 && index < int(_ref_keys.size()) ? _ref_keys[index] : std::nullopt;
    if (!key) {
        (void)_screen.set_reference(std::nullopt);   // clearing is never refused
    } else {
        switch (key->kind) {
        // These rows have nothing to load. The box returns to the reference in force below.
        case RefKey::EXTERNAL:
        case RefKey::HEADING:
        case RefKey::NOTICE:
            break;
        case RefKey::CLOUD:
            // The box keeps the reference in force until the download arrives.
            for (const auto& [k, p] : _cloud_choice_by_key)
                if (k == *key) {
                    // The last argument marks a choice made by hand: when the log arrives, the
                    // level, load and plan adjustments stay as the operator left them.
                    request_cloud_profile(k.code, p, false);
                    break;
                }
            break;
        case RefKey::LAST:
            // Refusals below are told on the reference card, which keeps the reference in force.
            if (_screen.last_log) (void)_screen.set_reference(*_screen.last_log, _("직전 배치"), RefKey::last());
            break;
        case RefKey::FILE: {
            const QString dir = _screen.recent_dir ? path_text(*_screen.recent_dir) : QDir::currentPath();
            const QString chosen = open_file_dialog ? open_file_dialog(this, _("기준 프로파일"), dir, _("로스트 로그 (*.ktlog *.alog)"))
                                                    : QString();
            // An empty path means the dialog was cancelled, and the reference stays.
            if (!chosen.isEmpty()) (void)load_file(chosen.toStdString());
            break;
        }
        case RefKey::PATH:
            (void)load_file(key->path.toStdString());
            break;
        }
    }
    // The box already shows the clicked row. After a cancelled dialog, a refused log or a cloud
    // request still under way, this takes it back.
    select_key();
    const QString after_id = _screen.reference ? _screen.reference->roast_id : QString();
    if (before_key != _screen.ref_key || before_id != after_id) _screen.refresh_plan();
}

// Gives false when the file cannot be read or the screen refuses the log. A read failure is told
// on the card and returns before the screen is touched, so the reference in force survives it.
bool ReferencePicker::load_file(const std::filesystem::path& path)
{
    std::optional<RoastLog> log;
    try {
        log = read_log(path);
    } catch (const UserError& e) {
        ref_info->setText(_("불러오지 못했습니다: {error} · 기존 기준을 유지합니다.", {{"error", e.display_text()}}));
        return false;
    } catch (const std::exception& e) {
        ref_info->setText(_("불러오지 못했습니다: {error} · 기존 기준을 유지합니다.", {{"error", qs(e.what())}}));
        return false;
    }
    QString name = qs(path.stem().string());
    // A library log goes by its title, if it has one, while the same file in another folder goes
    // by its file name. The title is read here because the next statement moves the log away.
    if (_screen.library && reference_same_folder(path.parent_path(), _screen.library->dir()) && !log->title.isEmpty()) name = log->title;
    return _screen.set_reference(std::move(log), name, RefKey::of_path(path_text(path)));
}

// Summarizes the reference anew at each call, so the text always belongs to the log in force.
QString ReferencePicker::info_text() const
{
    if (!_screen.reference) return default_info();
    const RoastSummary sum = summarize(*_screen.reference);
    return _("{name} · 1C {fc} · 배출 {drop}°C · {total} · DTR {dtr}%",
             {{"name", _screen.reference_name},
              {"fc", fmt_time(sum.fc_s)},
              {"drop", fmt_num(sum.drop_bt, 0)},
              {"total", fmt_time(sum.total_s)},
              {"dtr", fmt_num(sum.dtr, 1)}});
}

void ReferencePicker::show_info() { ref_info->setText(info_text()); }

void ReferencePicker::show_info(const QString& text) { ref_info->setText(text); }

void ReferencePicker::lock_changed()
{
    // Two separate conditions disable the box: a locked reference and an active batch. The pin
    // button depends on the lock as well, so it is updated along with it.
    ref_combo->setEnabled(!_screen.reference_locked() && !_screen.active);
    update_cloud_reference_action();
}

// ---------------------------------------------------------------- cloud references

void ReferencePicker::bind_cloud_service(CloudService* service)
{
    // Cuts every connection from the former service to this card, so its late answers no longer
    // arrive. Passing null just unbinds.
    if (_cloud_service) disconnect(_cloud_service, nullptr, this, nullptr);
    _cloud_service = service;
    if (service) {
        connect(service, &CloudService::coffeeProfilesReady, this, &ReferencePicker::cloud_profiles_arrived);
        connect(service, &CloudService::cloudProfileReady, this, &ReferencePicker::cloud_profile_arrived);
        connect(service, &CloudService::referenceResult, this, &ReferencePicker::cloud_reference_result);
        connect(service, &CloudService::profileCacheCleared, this, &ReferencePicker::cloud_cache_cleared);
        // A service destroyed before the screen must not leave a dangling pointer behind.
        connect(service, &QObject::destroyed, this, [this] {
            // Cleared before the update, which would otherwise call into the service. By the time
            // destroyed is emitted, only its QObject part is left.
            _cloud_service = nullptr;
            update_cloud_reference_action();
        });
    }
    update_cloud_reference_action();
}

// Answers come in after the operator may have moved on, so they are checked against the coffee
// chosen now. An entry of another kind never matches, whatever its code.
bool ReferencePicker::chosen_single_coffee(const QString& code) const
{
    const CoffeePicker::Entry* e = _screen.coffee->current_entry();
    return e && e->kind == CoffeePicker::Entry::COFFEE && e->coffee.code == code;
}

// ---------------------------------------------------------------- notices

void ReferencePicker::render_cloud_reference_notice()
{
    if (!cloud_ref_notice) return;
    // An empty notice hides the label, so callers only set or clear the string and then render.
    const QString text = _cloud_reference_notice.isEmpty()
                             ? QString()
                             : error_message(_cloud_reference_notice, QStringLiteral("Could not load the Cloud reference."));
    cloud_ref_notice->setText(text);
    cloud_ref_notice->setVisible(!text.isEmpty());
}

void ReferencePicker::clear_cloud_auto_check_notice()
{
    // Acts only while the checking text is still the one shown. Any other preset notice, such as
    // one with an undo beside it, belongs to something else and must stay.
    if (!_screen.presets->preset_notice || _screen.presets->preset_notice->text() != _(CHECKING)) return;
    _screen.presets->preset_notice->clear();
    _screen.presets->preset_notice->hide();
    _screen.presets->preset_undo_btn->hide();
}

// Ends an automatic lookup without a reference. The pending lookup and the snapshot for its undo
// are dropped together, and the outcome moves from the reference card to the preset notice.
void ReferencePicker::cloud_auto_failed(const QString& message)
{
    _pending_cloud_auto.reset();
    _cloud_previous_snapshot.reset();
    _cloud_reference_notice.clear();
    render_cloud_reference_notice();
    const QString text =
        message.isEmpty() ? QString() : error_message(message, QStringLiteral("Could not update the Cloud reference."));
    _screen.presets->preset_notice->setText(text);
    _screen.presets->preset_notice->setVisible(!text.isEmpty());
    // The snapshot is gone and no cloud reference was applied, so there is no undo to offer.
    _screen.presets->preset_undo_btn->hide();
}

void ReferencePicker::invalidate_cloud_requests()
{
    // Sent requests are not called back; their answers are recognised as outdated instead. A log
    // requested at generation 4 is dropped on arrival once this has made it 5.
    ++_cloud_selection_generation;
    _pending_cloud_auto.reset();
    _cloud_previous_snapshot.reset();
    clear_cloud_auto_check_notice();
    // Only the waiting text is cleared, as nothing is awaited any more. An error or an offline
    // notice stays readable.
    if (_cloud_reference_notice == _(RECEIVING)) {
        _cloud_reference_notice.clear();
        render_cloud_reference_notice();
    }
}

// ---------------------------------------------------------------- roast lists

void ReferencePicker::request_cloud_profiles(const QString& code)
{
    if (!_cloud_service) return;
    // With several requests under way, only the answer bearing the newest id goes on to the
    // notices and the rows. Earlier ones just update the stored lists.
    ++_cloud_profiles_request_id;
    _cloud_service->request_coffee_profiles(code, _cloud_profiles_request_id);
}

void ReferencePicker::cloud_profiles_arrived(const QString& code, qint64 request_id, const CoffeeProfilesPtr& list,
                                            bool from_cache, const QString& message)
{
    // 1. Every answer, a stale one too, is the newest list of its coffee.
    if (list) _cloud_profiles[code] = *list;
    else _cloud_profiles.erase(code);
    // 2.
    if (request_id != _cloud_profiles_request_id || !chosen_single_coffee(code)) return;
    // 3.
    const bool automatic = _pending_cloud_auto && _pending_cloud_auto->first == code &&
                           _pending_cloud_auto->second == _cloud_selection_generation;
    // 4.
    if (!list && automatic) {
        cloud_auto_failed(_("클라우드 기준을 확인하지 못했습니다 · {error}", {{"error", server_text(message, LIST_UNAVAILABLE)}}));
        // The stored list was erased above, so the cloud rows built from it have to go as well.
        fill();
        return;
    }
    // 5.
    if (!automatic) {
        // The offline notice takes precedence over a message that comes with the same answer. An
        // automatic lookup skips these texts because its outcome is told in the preset notice.
        if (from_cache) _cloud_reference_notice = _(OFFLINE_CACHE);
        else if (!message.isEmpty()) _cloud_reference_notice = _("생두 목록을 불러오지 못했습니다: {error}", {{"error", _(message)}});
        else _cloud_reference_notice.clear();
    }
    render_cloud_reference_notice();
    // The rows are rebuilt even if the answer held no list, which removes the coffee's old roasts.
    fill();
    // 6.
    if (automatic) try_auto_cloud_reference(code, _pending_cloud_auto->second);
}

bool ReferencePicker::can_look_for_cloud_reference(const QString& code) const
{
    const CoffeePicker::Entry* entry = _screen.coffee->current_entry();
    return _cloud_service && !code.isEmpty() && entry && entry->kind == CoffeePicker::Entry::COFFEE;
}

void ReferencePicker::look_for_cloud_reference(const QString& code, PresetPanel::Snapshot before,
                                               const std::function<void()>& announce)
{
    // Kept until the log arrives, so that the undo leads back to the settings from before the
    // lookup, not to those found when the download ends.
    _cloud_previous_snapshot = std::move(before);
    _pending_cloud_auto = std::make_pair(code, _cloud_selection_generation);
    announce();
    // A list already held is tried at once. Otherwise the pending pair set above lets
    // cloud_profiles_arrived() continue when the list comes.
    if (_cloud_profiles.count(code)) try_auto_cloud_reference(code, _cloud_selection_generation);
}

std::optional<double> ReferencePicker::take_held_cloud_load()
{
    // Hands over the load that was set aside while the slider was held, and forgets it, so it can
    // be applied once only.
    std::optional<double> held = _held_cloud_load;
    _held_cloud_load.reset();
    return held;
}

void ReferencePicker::try_auto_cloud_reference(const QString& code, std::int64_t generation)
{
    // 1.
    if (_screen.reference_locked() || generation != _cloud_selection_generation || !chosen_single_coffee(code)) return;
    // 2.
    const auto it = _cloud_profiles.find(code);
    if (it == _cloud_profiles.end()) {
        cloud_auto_failed(_("클라우드 기준을 확인하지 못했습니다 · {error}", {{"error", _(LIST_UNAVAILABLE)}}));
        return;
    }
    // 3.
    const CoffeeProfiles& list = it->second;
    // A reference roast without a curve counts as no reference, since there would be nothing to
    // follow.
    const CoffeeProfile* ref = nullptr;
    if (list.reference_roast_id)
        for (const CoffeeProfile& p : list.profiles)
            if (p.roast_id == *list.reference_roast_id && p.has_curve) {
                ref = &p;
                break;
            }
    // Settled before either outcome, so a later list of the same coffee does not start a second
    // automatic request.
    _pending_cloud_auto.reset();
    // 4.
    if (!ref) {
        cloud_auto_failed(_("생두 클라우드 기준이 없습니다 · 기준 프로파일을 골라 설정할 수 있습니다"));
        return;
    }
    // 5. A copy: the request outlives any later list of this coffee.
    const CoffeeProfile chosen = *ref;
    request_cloud_profile(code, chosen, true);
}

// ---------------------------------------------------------------- roast logs

void ReferencePicker::request_cloud_profile(const QString& code, const CoffeeProfile& cloud_profile, bool automatic)
{
    // The lock is checked here and again on arrival, because a queue may take the reference while
    // the log is on its way.
    if (!_cloud_service || _screen.reference_locked()) return;
    ++_cloud_request_sequence;
    // Stored before the service is called, so that even an answer given during that call finds its
    // request. The generation is the one in force now, for comparison on arrival.
    _pending_cloud_profiles[_cloud_request_sequence] = {code, cloud_profile, automatic, _cloud_selection_generation};
    _cloud_reference_notice = _(RECEIVING);
    render_cloud_reference_notice();
    _cloud_service->request_cloud_profile(cloud_profile.roast_id, cloud_profile.uploaded_at, _cloud_request_sequence);
}

// Matches the log to its request, drops it if the choice has changed or the reference is locked,
// and otherwise makes it the reference. A missing or refused log leaves the reference in force as
// it was.
void ReferencePicker::cloud_profile_arrived(qint64 request_id, const QString& roast_id, const RoastLogPtr& log,
                                           bool from_cache, const QString& message)
{
    Q_UNUSED(roast_id);
    // 1.
    const auto it = _pending_cloud_profiles.find(request_id);
    // An answer has no request left when the cache was cleared meanwhile or when it was already
    // handled.
    if (it == _pending_cloud_profiles.end()) return;
    const PendingCloudProfile request = std::move(it->second);
    // Removed before any check, so each request is answered once and the map is empty after the
    // last answer, which the locked case below depends on.
    _pending_cloud_profiles.erase(it);
    if (request.generation != _cloud_selection_generation) return;
    if (_screen.reference_locked()) {
        // A queue took the reference meanwhile; nothing is on its way any more once the last answer is in.
        if (_pending_cloud_profiles.empty() && _cloud_reference_notice == _(RECEIVING)) {
            _cloud_reference_notice.clear();
            render_cloud_reference_notice();
        }
        if (request.automatic) clear_cloud_auto_check_notice();
        return;
    }
    // 2.
    if (!log) {
        const QString error = server_text(message, FILE_UNREADABLE);
        if (request.automatic) {
            // A failed automatic lookup is told in the preset notice; a failed choice by hand is
            // told on the reference card.
            cloud_auto_failed(_("클라우드 기준을 받지 못했습니다 · {error}", {{"error", error}}));
        } else {
            _cloud_reference_notice = _("기준을 받지 못했습니다: {error}", {{"error", error}});
            render_cloud_reference_notice();
        }
        select_key();
        return;
    }
    // 3.
    std::optional<PresetPanel::Snapshot> saved;
    if (request.automatic) {
        saved = std::move(_cloud_previous_snapshot);
        // Moving from an optional leaves it holding a moved-from value, so it has to be reset to
        // count as empty.
        _cloud_previous_snapshot.reset();
    }
    // 4. Taken before the reference changes: the undo returns to the state before this reference.
    const PresetPanel::Snapshot now = _screen.presets->snapshot();
    const QString name = request.profile.label.isEmpty() ? _("클라우드 기준") : request.profile.label;
    // A refusal comes before any level, load or plan is touched, so only the notice and the box
    // need putting right.
    if (!_screen.set_reference(*log, name, RefKey::cloud(request.code, request.profile.roast_id))) {
        _cloud_reference_notice = _("클라우드 기준에 투입 이벤트가 없어 기존 기준을 유지합니다.");
        render_cloud_reference_notice();
        select_key();
        return;
    }
    if (request.automatic) {
        // 5.
        const QStringList warnings = apply_cloud_reference_plan(*_screen.reference);
        // The snapshot from before the lookup is preferred; the one taken above serves when none
        // was kept.
        _screen.presets->offer_undo(saved ? std::move(*saved) : now);
        QString text = _("클라우드 생두 기준 '{name}'을 적용했습니다",
                         {{"name", request.profile.label.isEmpty() ? request.profile.roast_id.left(8) : request.profile.label}});
        if (from_cache) text += QStringLiteral(" · ") + _(OFFLINE_CACHE);
        QStringList shown;
        for (const QString& w : warnings)
            shown << error_message(w, QStringLiteral("Could not import one or more Cloud reference settings."));
        if (!shown.isEmpty()) text += QStringLiteral(" · ") + shown.join(QStringLiteral(" · "));
        _screen.presets->preset_notice->setText(text);
        _screen.presets->preset_notice->show();
        _screen.presets->preset_undo_btn->show();
        _cloud_reference_notice.clear();
    } else {
        // 6.
        _cloud_reference_notice = from_cache ? _(OFFLINE_CACHE) : QString();
    }
    // 7.
    render_cloud_reference_notice();
    // The plan is refreshed here for a choice by hand too, and for an automatic one whose settings
    // were skipped because the log is from another machine.
    _screen.refresh_plan();
    _screen.emit_selection();
}

// Takes over level, load and plan adjustments from a log and returns what could not be used as
// warnings. Level and load take effect as they are read, while the adjustments are gathered,
// checked and applied at the end. Adjustments that fail the check do not undo the level or load.
QStringList ReferencePicker::apply_cloud_reference_plan(const RoastLog& log)
{
    QStringList warnings;
    if (!_screen.profile) return warnings;
    // 1. Temperatures and controls of another roaster do not carry over.
    if (!matches_machine(_screen.profile->name(), machine_id_text(*_screen.profile), log.roaster_name, log.cloud_machine_id)) {
        warnings << _("다른 로스터기 기준입니다 · 기준에서 가져오기로 온도만 가져올 수 있습니다");
        return warnings;
    }
    PlanAdjust overrides;
    const Json* plan_block = log.plan.is_object() ? &log.plan : nullptr;
    // 2. The batch records its level and load at the top of the plan block; "effective" holds only
    // the plan's values.
    if (plan_block) {
        if (const Json* lv = json_member(*plan_block, "level"); lv && lv->is_string()) {
            if (const auto l = level_from_string(lv->get<std::string>())) {
                _screen.level = *l;
                _screen.levels->select(qs(to_string(_screen.level)));
            } else {
                warnings << _("기록된 배전도를 읽지 못해 현재 배전도를 유지했습니다.");
            }
        }
        if (const Json* ld = json_member(*plan_block, "load_g");
            ld && ld->is_number() && !ld->is_boolean() && std::isfinite(ld->get<double>())) {
            const double grams = ld->get<double>();
            // For a maximum of 1000 g, loads from 200 to 1000 g pass. At 199 g the comparison is
            // 19900 against 20000, so the present load stays and a warning is added.
            const double max = _screen.profile->data().max_load_g;
            // In percent, compared without dividing: 20 % and 100 % themselves are inside.
            if (grams * 100.0 >= max * 20.0 && grams <= max) {
                // Never under the operator's finger: a held slider takes the load when it is let go.
                if (_screen.inputs->load_slider->isSliderDown()) _held_cloud_load = grams;
                else _screen.set_load_in_step(grams);
            } else warnings << _("기록된 투입량이 이 로스터기 범위 밖이라 현재 값을 유지했습니다.");
        }
    }
    const Json* effective = plan_block ? json_member(*plan_block, "effective") : nullptr;
    if (effective && effective->is_object()) {
        // Only these six members are passed on; anything else recorded under "effective" is left
        // out of the adjustments.
        Json picked = Json::object();
        for (const char* key : {"charge_temp", "drop_bt", "dtr", "maillard_bt", "fc_bt", "schedule"})
            if (const Json* v = json_member(*effective, key)) picked[key] = *v;
        auto [read, w] = PlanAdjust::from_dict(picked);
        overrides = std::move(read);
        warnings << w;
    } else {
        // 3.
        auto [read, w] = adjust_from_log(log, *_screen.profile);
        overrides = std::move(read);
        warnings << w;
    }
    // 4.
    std::optional<ControlSchedule> automatic_table;
    if (plan_block)
        if (const Json* au = json_member(*plan_block, "auto"); au && au->is_object())
            if (const Json* sc = json_member(*au, "schedule"); sc && sc->is_array())
                automatic_table = ControlSchedule::from_value(*sc).first;
    // Points into the local optional and is null if no automatic table was recorded. Both the
    // filter and the validation below get the same table.
    const ControlSchedule* table = automatic_table ? &*automatic_table : nullptr;
    // 5.
    overrides = drop_unsupported_controls(overrides, *_screen.profile, true, table);
    // 6.
    const std::optional<PlanAdjust> as_given = overrides.is_empty() ? std::nullopt : std::optional<PlanAdjust>(overrides);
    // The adjustments are checked against a complete plan, built with the level and load now in
    // force. Step 2 therefore has to run first. Empty adjustments are passed as none.
    const RoastPlan checked = make_plan(*_screen.profile, _screen.level, _screen.load_g(), 0.0, as_given, _screen.reference ? &*_screen.reference : nullptr);
    const QStringList errors = validate_adjust(overrides, *_screen.profile, &checked, table);
    // One error discards all the adjustments, so a plan is never left with only part of the
    // recorded values.
    if (!errors.isEmpty()) {
        warnings << errors;
        overrides = PlanAdjust{};
    }
    // 7.
    _screen.adjust = overrides;
    // The settings now come from the reference, so no preset is named as their source and none
    // counts as edited.
    _screen.presets->current_preset.reset();
    _screen.presets->preset_dirty = false;
    _screen.sync_slider();
    _screen.refresh_plan();
    return warnings;
}

// ---------------------------------------------------------------- pin and cache

void ReferencePicker::cloud_reference_result(const QString& code, const QString& roast_id, bool success,
                                            const QString& message)
{
    Q_UNUSED(roast_id);
    _cloud_reference_notice = _(message);
    render_cloud_reference_notice();
    update_cloud_reference_action();
    // A fresh list shows which roast is now the coffee's reference; fill() then puts the star on
    // it and moves it to the top.
    if (success) request_cloud_profiles(code);
}

void ReferencePicker::cloud_cache_cleared()
{
    _cloud_profiles.clear();
    // Answers still on their way find no request afterwards and are ignored, so they cannot bring
    // back what was just cleared.
    _pending_cloud_profiles.clear();
    _pending_cloud_auto.reset();
    _cloud_previous_snapshot.reset();
    _cloud_choice_by_key.clear();
    // A cloud reference in force is given up as well, which changes the plan. With any other
    // reference only the rows are out of date.
    if (_screen.ref_key && _screen.ref_key->kind == RefKey::CLOUD) {
        (void)_screen.set_reference(std::nullopt);   // clearing is never refused
        _screen.refresh_plan();
    } else {
        fill();
    }
    _cloud_reference_notice.clear();
    render_cloud_reference_notice();
    clear_cloud_auto_check_notice();
}

// The conditions are tried in order, and the tooltip gives the first one that fails: a locked
// reference, a last batch without a coffee code, then no service. Past these, the service itself
// decides.
void ReferencePicker::update_cloud_reference_action()
{
    if (!_screen.summary->pin_reference_btn) return;
    bool enabled = false;
    QString tip;
    if (_screen.reference_locked()) {
        tip = _("배치 큐가 끝난 뒤 생두 기준을 지정할 수 있습니다.");
    } else if (!_screen.last_log || !_screen.last_log->coffee_code || _screen.last_log->coffee_code->isEmpty()) {
        tip = _("생두 코드가 기록된 배치만 기준으로 지정할 수 있습니다.");
    } else if (!_cloud_service) {
        tip = _("클라우드 연결이 필요합니다.");
    } else {
        enabled = _cloud_service->can_set_reference();
        const QString reason = _cloud_service->reference_permission_reason();
        tip = reason.isEmpty() ? _("이 배치를 생두의 클라우드 기준으로 지정합니다.") : _(reason);
    }
    _screen.summary->pin_reference_btn->setEnabled(enabled);
    _screen.summary->pin_reference_btn->setToolTip(tip);
}

void ReferencePicker::pin_reference_clicked()
{
    // Evaluated again at the click, since the service's permission may have changed after the
    // button was last updated. The signal goes out only if the button is still enabled.
    update_cloud_reference_action();
    if (_screen.summary->pin_reference_btn->isEnabled() && _screen.last_log) Q_EMIT _screen.pinReferenceRequested(*_screen.last_log, QVariant());
}

} // namespace kt
