// The page's roaster list: the store's listing merged with the built-ins, the pick, the dashboard choice.
#include "ui/setup/device_settings.h"
#include "ui/setup/device_settings_impl.h"

#include "catalog/dashboard_policy.h"
#include "cloud/cloud_service.h"
#include "core/atomic_file.h"
#include "core/case_fold.h"
#include "core/i18n.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "roasters/profile_file.h"
#include "ui/kit/catalog_labels.h"

#include <QListWidget>
#include <QSignalBlocker>
#include <QTimer>
#include <algorithm>
#include <set>
#include <sys/stat.h>

namespace kt {

namespace {

const Logger LIST_LOG("kt.ui.device_settings");

} // namespace

using device_settings_impl::error_text_of;

bool DeviceSettingsScreen::support() const { return support_mode_at_start && support_mode(); }

bool DeviceSettingsScreen::visible(const RoasterProfile& stored) const
{
    if (!cloud) return true;
    const Json& account = stored.data().cloud_account;
    if (!account.is_string() || account.get<std::string>().empty()) return true;
    return full_case_fold(qs(account.get<std::string>())) == full_case_fold(cloud->email());
}

std::optional<RoasterProfile> DeviceSettingsScreen::stored_profile(const std::string& id) const
{
    try {
        // Every save replaces the file by a new one (a new inode), so an unchanged identity is the same content.
        // The store names a profile's file "<id>.json"; an id off its rule finds no file here and fails in get.
        struct stat st {};
        const bool known = ::stat((store.directory() / (id + ".json")).c_str(), &st) == 0 && S_ISREG(st.st_mode);
        const std::int64_t mtime_ns = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        std::optional<RoasterProfile> found;
        if (known && _storedRead && _storedRead->id == id && _storedRead->inode == std::uint64_t(st.st_ino) &&
            _storedRead->mtime_ns == mtime_ns && _storedRead->size == std::int64_t(st.st_size)) {
            found = _storedRead->profile;
        } else {
            _storedRead.reset();
            found = store.get(id);
            if (found && known) _storedRead = StoredRead{id, std::uint64_t(st.st_ino), mtime_ns, std::int64_t(st.st_size), *found};
        }
        if (found && !visible(*found)) return std::nullopt;
        return found;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool DeviceSettingsScreen::is_builtin(const RoasterProfile& p) const
{
    return _builtinIds.count(p.id()) && !stored_profile(p.id());
}

ProfileListing DeviceSettingsScreen::list_store()
{
    // Reading and checking every stored roaster is most of what a reload costs, and a reload mostly finds the
    // folder as it was: the listing depends on the files' texts alone, which cost little to read and compare.
    // File times would not do: two saves within one tick of the file system's clock can keep the same time.
    // A listing with unreadable files is never reused, so their warnings are logged again.
    constexpr std::size_t MAX_COMPARED = std::size_t(1) << 20;
    auto files = [this]() -> std::optional<std::vector<FileStamp>> {
        std::vector<FileStamp> out;
        try {
            for (const auto& e : std::filesystem::directory_iterator(store.directory())) {
                if (e.path().extension() != ".json") continue;
                out.push_back({e.path().filename().string(), read_file(e.path(), MAX_COMPARED)});
            }
        } catch (const std::exception&) {
            return std::nullopt; // the listing itself tells what is wrong
        }
        std::sort(out.begin(), out.end(), [](const FileStamp& a, const FileStamp& b) { return a.name < b.name; });
        return out;
    };
    // Read before listing: a file changed during the listing makes the next comparison differ.
    std::optional<std::vector<FileStamp>> before = files();
    if (before && _listed && _listed->first == *before) return _listed->second;
    ProfileListing listing = store.list();
    if (before && listing.failures.empty()) _listed.emplace(std::move(*before), listing);
    else _listed.reset();
    return listing;
}

std::vector<RoasterProfile> DeviceSettingsScreen::profiles()
{
    std::vector<RoasterProfile> stored;
    _listWarning.clear();
    _listedStoredIds.clear();
    try {
        ProfileListing listing = _prefetched ? std::move(*_prefetched) : list_store();
        _prefetched.reset();
        for (RoasterProfile& p : listing.profiles) {
            if (!visible(p)) continue;
            _listedStoredIds.insert(p.id());
            stored.push_back(std::move(p));
        }
        if (!listing.failures.empty()) {
            // Every readable roaster stays listed; each unreadable file is named.
            QStringList parts;
            for (const auto& f : listing.failures) {
                parts << path_text(f.path.filename()) + QStringLiteral(" (") + f.message + QStringLiteral(")");
                LIST_LOG.warning("로스터기 프로필을 읽지 못함: " + u8(path_text(f.path)) + " · " + u8(f.message));
            }
            _listWarning = _("내 로스터기 파일을 읽지 못했습니다: {ex}", {{"ex", parts.join(QStringLiteral(", "))}});
            set_status(_listWarning, Tone::ERROR);
        }
    } catch (const std::exception& e) {
        _listWarning = _("내 로스터기 파일을 읽지 못했습니다: {ex}", {{"ex", error_text_of(e)}});
        set_status(_listWarning, Tone::ERROR);
    }
    return dashboard_profiles(builtin_presets(), std::move(stored));
}

std::set<std::string> DeviceSettingsScreen::dashboard_ids() const
{
    std::set<std::string> out;
    const Json v = _settings->get("dashboard_roasters");
    if (v.is_array())
        for (const Json& item : v)
            if (item.is_string()) out.insert(item.get<std::string>());
    return out;
}

std::optional<QString> DeviceSettingsScreen::include_on_dashboard(const std::string& id)
{
    std::set<std::string> ids = dashboard_ids();
    ids.insert(id);
    try {
        _settings->set("dashboard_roasters", Json(std::vector<std::string>(ids.begin(), ids.end())));
    } catch (const std::exception& e) {
        LIST_LOG.error("대시보드 표시 설정을 저장하지 못했습니다: " + id + ": " + error_text_of(e));
        return _("대시보드 표시 설정을 저장하지 못했습니다: {ex}", {{"ex", error_text_of(e)}});
    }
    return std::nullopt;
}

void DeviceSettingsScreen::reload(const std::optional<std::string>& select)
{
    // A wizard's or cloud import's roaster, or the dashboard box, rebuilds the list: the edits of a form the
    // operator looks at are not dropped without a question.
    if (!_defer && isVisible() && has_unsaved_edits() && !confirm_leave()) {
        _keep_form = true;
        _relist(current->id());
        _keep_form = false;
        return;
    }
    _relist(select);
}

void DeviceSettingsScreen::_relist(const std::optional<std::string>& select)
{
    const std::vector<RoasterProfile> all = profiles();
    const std::set<std::string> shown = dashboard_ids();
    {
        const QSignalBlocker block(list);
        list->clear();
        for (const RoasterProfile& p : all) {
            // The listing just read tells which are stored: no second read per row.
            const bool builtin = _builtinIds.count(p.id()) && !_listedStoredIds.count(p.id());
            QString text = profile_name(p, builtin) + QStringLiteral("\n") + profile_listing_subtitle(p, builtin);
            if (shown.count(p.id())) text += QStringLiteral(" · ") + _("대시보드 표시");
            auto* item = new QListWidgetItem(text, list);
            item->setData(Qt::UserRole, qs(p.id()));
        }
    }
    std::optional<std::string> want = select;
    if (!want && current) want = current->id();
    if (!want && !all.empty()) want = all.front().id();
    int row = -1;
    for (int i = 0; i < list->count(); ++i)
        if (want && list->item(i)->data(Qt::UserRole).toString() == qs(*want)) row = i;
    if (row < 0 && list->count() > 0) row = 0;
    if (row >= 0) {
        _listing = true;
        list->setCurrentRow(row); // from no row: the selection handler loads the form
        _listing = false;
    }
    Q_EMIT profilesChanged(all);
}

void DeviceSettingsScreen::selected(int row)
{
    if (row < 0 || !list->item(row)) return;
    const std::string id = u8(list->item(row)->data(Qt::UserRole).toString());
    if (!_listing && !_defer && current && id != current->id()) {
        if (!confirm_leave()) {
            _point_list_at_form();
            return;
        }
        // A save rebuilt the list, on the saved roaster: the pick is found again by its id.
        if (u8(list->currentItem() ? list->currentItem()->data(Qt::UserRole).toString() : QString()) != id) {
            for (int i = 0; i < list->count(); ++i)
                if (u8(list->item(i)->data(Qt::UserRole).toString()) == id) {
                    const QSignalBlocker block(list);
                    list->setCurrentRow(i);
                }
        }
    }
    if (_keep_form && current && id == current->id()) return;
    // The row's roaster as the listing resolves it (a stored one before the preset of the same id), read
    // alone: listing every stored roaster again for one row made the page slow with many of them.
    std::optional<RoasterProfile> p = stored_profile(id);
    if (!p)
        for (const RoasterProfile& b : builtin_presets())
            if (b.id() == id && b.listed()) p = b;
    if (!p) return;
    if (_defer) {
        current = p;
        _pending = p;
        revision_card->set_profile(*p);
    } else {
        show_profile(*p);
    }
}

void DeviceSettingsScreen::_point_list_at_form()
{
    auto point = [this] {
        if (!current) return;
        const QSignalBlocker block(list);
        for (int i = 0; i < list->count(); ++i)
            if (u8(list->item(i)->data(Qt::UserRole).toString()) == current->id()) list->setCurrentRow(i);
    };
    point();
    // A click selects its row after the current row changed, that is after the question: point again then.
    QTimer::singleShot(0, list, point);
}

void DeviceSettingsScreen::dashboard_toggled(bool on)
{
    if (_loading || !current) return;
    std::set<std::string> ids = dashboard_ids();
    if (on) ids.insert(current->id());
    else ids.erase(current->id());
    try {
        _settings->set("dashboard_roasters", Json(std::vector<std::string>(ids.begin(), ids.end())));
    } catch (const std::exception& e) {
        set_status(_("대시보드 표시 설정을 저장하지 못했습니다: {ex}", {{"ex", error_text_of(e)}}), Tone::ERROR);
        return;
    }
    reload(current->id());
}

} // namespace kt
