// The dashboard's reference choice: the list of references with its keys, loading a file, and the
// operation every other part uses to change the reference.

#include "ui/dashboard/control_screen.h"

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

// ---------------------------------------------------------------- ReferenceCombo

ReferenceCombo::ReferenceCombo(QWidget* parent) : QComboBox(parent)
{
    // The hint is sized for at least ten characters and an icon instead of the longest item, so
    // one long reference name doesn't force the card wider. The zero minimum width and
    // minimumSizeHint below let the layout shrink the box further still.
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(10);
    setMinimumWidth(0);
    auto* list = new QListView(this);
    // Long names wrap onto more lines and are never cut with dots. With the horizontal bar off,
    // wrapping is what keeps text wider than the popup readable.
    list->setWordWrap(true);
    list->setTextElideMode(Qt::ElideNone);
    list->setResizeMode(QListView::Adjust);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setView(list);
    connect(this, &QComboBox::currentTextChanged, this, [this](const QString& text) { setToolTip(text); });
}

// The width is given up but the base class height is kept, so a narrow column can squeeze the box
// without flattening it.
QSize ReferenceCombo::minimumSizeHint() const { return {0, QComboBox::minimumSizeHint().height()}; }

// Gives the popup room for the widest item plus 40 pixels, never narrower than the box, and then
// caps the result. With a box of 300, a widest text of 500 and a screen of 1920, the cap is 1904
// and the result 540. A widest text of 1200 on a screen of 1000 gives 984. The cap is applied
// last, so it wins even over the box's own width.
int ReferenceCombo::popup_width(std::optional<int> screen_width) const
{
    int widest = 0;
    const QFontMetrics fm(font());
    for (int i = 0; i < count(); ++i) widest = std::max(widest, fm.horizontalAdvance(itemText(i)));
    const int cap = screen_width ? *screen_width - 16 : 1264;
    return std::min(cap, std::max(width(), widest + 40));
}

void ReferenceCombo::showPopup()
{
    std::optional<int> avail;
    // With neither a screen of its own nor a primary one, avail stays empty and popup_width uses
    // its fixed cap of 1264.
    QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    if (s) avail = s->availableGeometry().width();
    // The width has to be set before the base class opens the popup. It is measured anew on each
    // opening because the items, the font and the screen can change in between.
    view()->setMinimumWidth(popup_width(avail));
    QComboBox::showPopup();
}

void ReferenceCombo::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
    // Only the text in the style option is shortened. The item and currentText() stay whole, so
    // the tooltip can still show the full name.
    opt.currentText = fontMetrics().elidedText(currentText(), Qt::ElideRight, field.width());
    painter.drawComplexControl(QStyle::CC_ComboBox, opt);
    painter.drawControl(QStyle::CE_ComboBoxLabel, opt);
}

// ---------------------------------------------------------------- the reference card

namespace {

QString default_info() { return _("기준 없이 로스팅하면 TP 맞추기와 기준 대비 편차를 쓰지 않습니다."); }

// Both paths are made canonical first, so links and ".." parts don't make one folder look like
// two. If either path can't be resolved the answer is false, and the caller then shows the file
// name instead of the log's title.
bool reference_same_folder(const std::filesystem::path& a, const std::filesystem::path& b)
{
    std::error_code e1, e2;
    const auto ca = std::filesystem::weakly_canonical(a, e1);
    const auto cb = std::filesystem::weakly_canonical(b, e2);
    return !e1 && !e2 && ca == cb;
}



// A missing key, a value that isn't a string and an empty string all give nullopt, so a caller can
// simply try the next key.
std::optional<QString> text_member(const Json& obj, const char* key)
{
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return qs(it->get_ref<const std::string&>());
}

// The first non-empty text wins: the top-level keys come before those inside "roaster", and
// "machine_id" before "cloud_machine_id" at both levels.
std::optional<QString> profile_machine_id(const CoffeeProfile& p)
{
    if (auto id = text_member(p.tvl, "machine_id")) return id;
    if (auto id = text_member(p.tvl, "cloud_machine_id")) return id;
    // The profile is const here, and indexing a const object with an absent key is not allowed, so
    // contains() has to be tested first.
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

Card* ControlScreen::build_reference_card()
{
    auto* card = new Card(QStringLiteral("기준 프로파일"), QStringLiteral("REFERENCE"));
    ref_combo = new ReferenceCombo();
    ref_combo->setObjectName(QStringLiteral("referenceCombo"));
    // The activated signal comes only from a choice by the user. Setting the index from code, as
    // _select_ref_key does, therefore never loads a reference.
    connect(ref_combo, qOverload<int>(&QComboBox::activated), this, &ControlScreen::_reference_activated);
    card->body->addWidget(ref_combo);
    ref_info = label(QStringLiteral("기준 없이 로스팅하면 TP 맞추기와 기준 대비 편차를 쓰지 않습니다."), QStringLiteral("faint"), true);
    ref_info->setObjectName(QStringLiteral("refInfo"));
    card->body->addWidget(ref_info);
    cloud_ref_notice = label({}, QStringLiteral("soft"), true);
    theme::bind_style(cloud_ref_notice, [] { return "color: " + theme::color("AMBER").text() + ";"; });
    cloud_ref_notice->hide();
    card->body->addWidget(cloud_ref_notice);
    // The dialog is reached through a replaceable function. An empty string from it means the user
    // cancelled.
    open_file_dialog = [](QWidget* parent, const QString& title, const QString& dir, const QString& filter) {
        return QFileDialog::getOpenFileName(parent, title, dir, filter);
    };
    // The box must exist by now, since filling returns at once without it.
    _fill_reference_choices();
    return card;
}

// Returns at most ten logs, newest first, and an empty list when the folder is unset or can't be
// opened as one. The listing is remembered in _recent_listing, because the choices are refilled
// often and the folder rarely changes.
std::vector<std::filesystem::path> ControlScreen::_recent_logs() const
{
    std::vector<std::filesystem::path> out;
    if (!recent_dir) return out;
    std::error_code ec;
    if (!std::filesystem::is_directory(*recent_dir, ec)) return out;
    // A folder's time changes with every entry added, removed or renamed in it. One changed within the last
    // seconds may change again within the same clock tick: that listing is not kept.
    const auto stamp = std::filesystem::last_write_time(*recent_dir, ec);
    if (!ec && _recent_listing && _recent_listing->folder == *recent_dir && _recent_listing->stamp == stamp)
        return _recent_listing->newest;
    // A folder changed one second ago is listed but not remembered; one changed three seconds ago
    // is. The stamp was read before the walk, so a file added during it leads to a newer stamp and
    // a fresh listing next time.
    const bool settled = !ec && stamp + std::chrono::seconds(2) < std::filesystem::file_time_type::clock::now();
    _recent_listing.reset();
    for (std::filesystem::directory_iterator it(*recent_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& p = it->path();
        if (p.extension() == KTLOG_EXTENSION && it->is_regular_file(ec)) out.push_back(p);
    }
    // Saved logs are named after their start time: the greatest names are the newest.
    const std::size_t n = std::min<std::size_t>(10, out.size());
    // Only the first n places need sorting: of 25 logs the ten greatest are put in order and the
    // rest dropped. All paths share one folder, so the file names decide.
    std::partial_sort(out.begin(), out.begin() + std::ptrdiff_t(n), out.end(), std::greater<>());
    out.resize(n);
    if (settled) _recent_listing = RecentListing{*recent_dir, stamp, out};
    return out;
}

// Rebuilds the box, its keys and the cloud choices together from the current state, then selects
// the reference in force. _ref_keys[i] must always describe item i of the box, because a choice
// arrives as an index only.
void ControlScreen::_fill_reference_choices()
{
    if (!ref_combo) return;
    const QSignalBlocker block(ref_combo);
    ref_combo->clear();
    _ref_keys.clear();
    _cloud_choice_by_key.clear();
    // Items are added only through this helper, which keeps the box and _ref_keys the same length.
    auto add = [this](const QString& text, const std::optional<RefKey>& key) {
        ref_combo->addItem(text);
        ref_combo->setItemData(ref_combo->count() - 1, text, Qt::ToolTipRole);
        _ref_keys.push_back(key);
    };
    auto listed = [this](const RefKey& k) {
        return std::any_of(_ref_keys.begin(), _ref_keys.end(), [&](const std::optional<RefKey>& o) { return o == k; });
    };
    // This has to stay at index 0, where _select_ref_key falls back when there is no key or no
    // match.
    add(_("기준 없음"), std::nullopt);
    if (_ref_key && _ref_key->kind == RefKey::EXTERNAL)
        add(_("{name} (불러옴)", {{"name", reference_name}}), RefKey::external());
    if (last_log || (_ref_key && _ref_key->kind == RefKey::LAST)) add(_("직전 배치"), RefKey::last());
    if (library)
        for (const LibraryEntry& e : library->entries()) add(QStringLiteral("★ ") + e.name, RefKey::of_path(path_text(e.path)));
    for (const auto& p : _recent_logs()) add(qs(p.stem().string()), RefKey::of_path(path_text(p)));

    const CoffeeEntry* entry = current_coffee_entry();
    if (entry && entry->kind == CoffeeEntry::COFFEE) {
        auto it = _cloud_profiles.find(entry->coffee.code);
        if (it != _cloud_profiles.end()) {
            const CoffeeProfiles& list = it->second;
            // The pointers refer into the stored profile list, which must not change while this
            // block runs. A profile without a curve or a roast id is not offered.
            std::vector<const CoffeeProfile*> usable;
            for (const CoffeeProfile& p : list.profiles)
                if (p.has_curve && !p.roast_id.isEmpty()) usable.push_back(&p);
            if (!usable.empty()) {
                // The heading takes a key like every other item, otherwise all indexes after it
                // would be off by one. It is disabled so that it can't be picked.
                add(_("클라우드 · 이 생두"), RefKey::heading());
                if (auto* model = qobject_cast<QStandardItemModel*>(ref_combo->model()))
                    model->item(ref_combo->count() - 1)->setEnabled(false);
                std::vector<const CoffeeProfile*> ordered;
                const CoffeeProfile* ref = nullptr;
                for (const CoffeeProfile* p : usable)
                    if (list.reference_roast_id && p->roast_id == *list.reference_roast_id && !ref) ref = p;
                if (ref) ordered.push_back(ref);
                // The order is the coffee's reference, then roasts from this machine, then the
                // rest, each group in its listed order. With A from another machine, B and D from
                // this one and C as the reference, the result is C, B, D, A. Without a machine
                // profile, nothing counts as this machine's.
                std::vector<const CoffeeProfile*> mine, others;
                for (const CoffeeProfile* p : usable) {
                    if (p == ref) continue;
                    const bool own = profile && matches_machine(profile->name(), machine_id_text(*profile), p->machine,
                                                                profile_machine_id(*p));
                    (own ? mine : others).push_back(p);
                }
                ordered.insert(ordered.end(), mine.begin(), mine.end());
                ordered.insert(ordered.end(), others.begin(), others.end());
                for (const CoffeeProfile* p : ordered) {
                    const RefKey key = RefKey::cloud(entry->coffee.code, p->roast_id);
                    add(cloud_label(*p, p == ref), key);
                    _cloud_choice_by_key.emplace_back(key, *p);
                }
            }
        }
    }
    // A cloud reference in force keeps an item of its own after another coffee was chosen, so the box
    // never reads "no reference" while one is used.
    if (_ref_key && _ref_key->kind == RefKey::CLOUD && reference && !listed(*_ref_key))
        add(_("{name} (클라우드)", {{"name", reference_name}}), *_ref_key);
    // A file in use may lie outside the library or have dropped out of the ten newest logs. It
    // then gets an item of its own, named after the file.
    if (_ref_key && _ref_key->kind == RefKey::PATH && !listed(*_ref_key))
        add(qs(std::filesystem::path(_ref_key->path.toStdString()).stem().string()), *_ref_key);
    add(_("파일에서 불러오기…"), RefKey::file_item());
    _select_ref_key();
}

void ControlScreen::_select_ref_key()
{
    int index = 0;
    if (_ref_key)
        for (int i = 0; i < int(_ref_keys.size()); ++i)
            if (_ref_keys[i] == _ref_key) { index = i; break; }
    {
        const QSignalBlocker b(ref_combo);
        ref_combo->setCurrentIndex(index);
    }
    // The signal that normally updates the tooltip is blocked above, so it is set by hand.
    ref_combo->setToolTip(ref_combo->currentText());
}

// Notes the reference before the choice, acts on the key's kind, puts the box back on the
// reference really in force, and refreshes the plan only if something changed.
void ControlScreen::_reference_activated(int index)
{
    // This comes before the switch, so that the request made by the CLOUD case is started after
    // it.
    _invalidate_cloud_requests();
    const std::optional<RefKey> before_key = _ref_key;
    const QString before_id = reference ? reference->roast_id : QString();
    // An index out of range, such as -1, is treated like "no reference". The key is copied because
    // set_reference refills _ref_keys while the key is still needed.
    const std::optional<RefKey> key = index >= 0 && index < int(_ref_keys.size()) ? _ref_keys[index] : std::nullopt;
    if (!key) {
        set_reference(std::nullopt);
    } else {
        switch (key->kind) {
        case RefKey::EXTERNAL:
        case RefKey::HEADING:
            break;
        case RefKey::CLOUD:
            // The box keeps the reference in force until the download arrives.
            for (const auto& [k, p] : _cloud_choice_by_key)
                if (k == *key) {
                    // The loop ends right after the request, so it doesn't go on over a list that
                    // may have been refilled meanwhile.
                    _request_cloud_profile(k.code, p, false);
                    break;
                }
            break;
        case RefKey::LAST:
            if (last_log) set_reference(*last_log, _("직전 배치"), RefKey::last());
            break;
        case RefKey::FILE: {
            const QString dir = recent_dir ? path_text(*recent_dir) : QDir::currentPath();
            const QString chosen = open_file_dialog ? open_file_dialog(this, _("기준 프로파일"), dir, _("로스트 로그 (*.ktlog *.alog)"))
                                                    : QString();
            if (!chosen.isEmpty()) _load_reference_file(chosen.toStdString());
            break;
        }
        case RefKey::PATH:
            _load_reference_file(key->path.toStdString());
            break;
        }
    }
    // The box already shows the clicked item. After a cancelled dialog, a failed load or a pending
    // download, this returns it to the reference still in use.
    _select_ref_key();
    const QString after_id = reference ? reference->roast_id : QString();
    // The key alone isn't enough: "last batch" keeps the same key when a newer batch takes its
    // place, and only the roast id tells them apart.
    if (before_key != _ref_key || before_id != after_id) refresh_plan();
}

// Returns false with the old reference untouched when the file can't be read or set_reference
// refuses it; the reason is shown in ref_info.
bool ControlScreen::_load_reference_file(const std::filesystem::path& path)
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
    // Logs directly in the library folder go by their title if they have one; others, including
    // those in its subfolders, go by the file name.
    if (library && reference_same_folder(path.parent_path(), library->dir()) && !log->title.isEmpty()) name = log->title;
    return set_reference(std::move(log), name, RefKey::of_path(path_text(path)));
}

QString ControlScreen::_reference_info_text() const
{
    if (!reference) return default_info();
    const RoastSummary sum = summarize(*reference);
    return _("{name} · 1C {fc} · 배출 {drop}°C · {total} · DTR {dtr}%",
             {{"name", reference_name},
              {"fc", fmt_time(sum.fc_s)},
              {"drop", fmt_num(sum.drop_bt, 0)},
              {"total", fmt_time(sum.total_s)},
              {"dtr", fmt_num(sum.dtr, 1)}});
}

// An empty log clears the reference and also returns true. A log without a charge event is refused
// before any member changes, so a false result means the previous reference still holds in full.
bool ControlScreen::set_reference(std::optional<RoastLog> log, const QString& name, const RefKey& key)
{
    if (log && !log->charge_index()) {
        ref_info->setText(_("투입 이벤트가 없는 로그는 기준으로 쓸 수 없습니다 · 기존 기준을 유지합니다."));
        return false;
    }
    const bool has = log.has_value();
    reference = std::move(log);
    reference_name = has ? name : QString();
    if (has) _ref_key = key;
    else _ref_key.reset();
    // The log, name and key must all be set by now, because the refill reads them to decide which
    // items to list and select.
    _fill_reference_choices();
    _refresh_queue_limits();
    ref_info->setText(_reference_info_text());
    return true;
}

void ControlScreen::refresh_references() { _fill_reference_choices(); }

void ControlScreen::set_reference_locked(bool locked)
{
    _reference_locked = locked;
    // The box is usable only when it is neither locked nor active, so unlocking while active
    // leaves it disabled.
    ref_combo->setEnabled(!locked && !active);
    _update_cloud_reference_action();
}

} // namespace kt
