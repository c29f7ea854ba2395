// The wizard's catalog list: search, grouping, rows built as they come on screen, the pick.
#include "ui/setup/roaster_wizard.h"
#include "ui/setup/roaster_wizard_impl.h"

#include "core/case_fold.h"
#include "core/i18n.h"
#include "core/logging.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "ui/cloud/cloud_machines.h"
#include "ui/kit/catalog_labels.h"
#include "ui/setup/connection_fields.h"
#include "ui/setup/connection_guide.h"
#include "ui/setup/manual_units.h"
#include "ui/setup/roast_settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSpinBox>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <map>

namespace kt {

using roaster_wizard_impl::ENTRY_ROLE;
using roaster_wizard_impl::connection_defaults;
using roaster_wizard_impl::text_of;
using roaster_wizard_impl::transport_driver;

namespace {

// A missing "capacity" object, a missing key and a value that is not a number all give nullopt, so
// a caller can tell an unstated weight from a stated 0.
std::optional<double> grams(const Json& data, const char* key)
{
    auto cap = data.find("capacity");
    if (cap == data.end() || !cap->is_object()) return std::nullopt;
    auto it = cap->find(key);
    if (it == cap->end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// One record under "controls" with the capability "app_write" is enough. Records that are not
// objects are skipped, and an entry without a "controls" object has no remote control.
bool has_remote_control(const CatalogEntry& entry)
{
    const Json& data = entry.data();
    auto controls = data.find("controls");
    if (controls == data.end() || !controls->is_object()) return false;
    for (const auto& [word, record] : controls->items())
        if (record.is_object() && record.value("capability", Json()) == "app_write") return true;
    return false;
}

// Gives one block of text per source, in catalog order. A kind not named here falls through to the
// app-default wording, and without a "sources" array the text is empty.
QString sources_text(const CatalogEntry& entry)
{
    const Json& data = entry.data();
    auto list = data.find("sources");
    if (list == data.end() || !list->is_array()) return {};
    QStringList blocks;
    for (const Json& s : *list) {
        if (!s.is_object()) continue;
        const QString kind = text_of(s, "kind");
        if (kind == QLatin1String("artisan_reference"))
            blocks << text_of(s, "path") + QLatin1Char('\n') + text_of(s, "snapshot") + QStringLiteral(" · SHA-256 ")
                          + text_of(s, "sha256");
        else if (kind == QLatin1String("manufacturer"))
            blocks << _("제조사 안내서 참조");
        else if (kind == QLatin1String("vendor_app"))
            blocks << _("세로피 앱 상호운용 분석 (vendor_app)") + QLatin1Char('\n') + _(text_of(s, "document"))
                          + QStringLiteral("\nSHA-256 ") + text_of(s, "sha256");
        else if (kind == QLatin1String("kalvo"))
            blocks << _("앱에서 작성한 시뮬레이터 사양");
        else if (kind == QLatin1String("user_report"))
            blocks << _("실기 소유자 확인") + QStringLiteral(" · ") + text_of(s, "date");
        else
            blocks << _("앱 기본값");
    }
    return blocks.join(QLatin1Char('\n'));
}

} // namespace

// Rebuilds the list from _catalog on every call. The current pick is dropped first through
// select_item(nullptr), so a new search also voids the connection test and the profiles tied to
// the old pick.
void RoasterWizard::run_search()
{
    {
        // clear() deletes the items while model_items still points at them, so its signals must
        // not reach a slot that walks that vector.
        const QSignalBlocker block(catalog_list);
        catalog_list->clear();
    }
    // Emptied before select_item(), which goes through model_items and would otherwise touch
    // deleted items.
    model_items.clear();
    select_item(nullptr);

    const bool whole = support_now();
    const QString query = search->text();
    // Empty item data stands for no transport filter.
    const std::string driver = u8(transport_filter->currentData().toString());
    const bool remote = remote_filter->isChecked();

    // Folding the key puts brands that differ only in case into one group, and the map's key order
    // becomes the order of the headings.
    std::map<QString, std::vector<const CatalogEntry*>> groups; // by case-folded brand
    std::map<QString, QString> brand_of;
    for (const CatalogEntry& e : _catalog) {
        if (!whole && !e.listed()) continue;
        if (!matches_search(e, query)) continue;
        if (!driver.empty() && transport_driver(e) != driver) continue;
        if (remote && !has_remote_control(e)) continue;
        const QString brand = text_of(e.data(), "brand");
        const QString key = full_case_fold(brand);
        groups[key].push_back(&e);
        // emplace keeps the first spelling met in the catalog as the heading and ignores later
        // ones with the same key.
        brand_of.emplace(key, brand);
    }

    const QSignalBlocker block(catalog_list);
    for (auto& [key, members] : groups) {
        // Models are ordered by folded name. Two that fold to the same name are ordered by id,
        // which keeps the list the same from one search to the next.
        std::stable_sort(members.begin(), members.end(), [](const CatalogEntry* a, const CatalogEntry* b) {
            const QString ma = full_case_fold(text_of(a->data(), "model")), mb = full_case_fold(text_of(b->data(), "model"));
            return ma != mb ? ma < mb : a->id() < b->id();
        });
        const QString brand = brand_of[key];
        auto* group = new QTreeWidgetItem(catalog_list);
        group->setText(0, _n(QStringLiteral("{brand} · 1종"), QStringLiteral("{brand} · {count}종"), std::int64_t(members.size()), {{"brand", brand}}));
        // -1 is no valid index, so select_item() never takes a heading for an entry.
        group->setData(0, ENTRY_ROLE, -1);
        // Leaving out ItemIsSelectable keeps a heading from being picked, while being enabled lets
        // it still open and close.
        group->setFlags(Qt::ItemIsEnabled);
        for (const CatalogEntry* e : members) {
            auto* child = new QTreeWidgetItem(group);
            child->setText(0, entry_text(*e));
            // The index is the entry's distance from the start of _catalog, so the third entry
            // stores 2. It holds only while _catalog is neither reordered nor replaced; after such
            // a change the list must be rebuilt.
            child->setData(0, ENTRY_ROLE, int(e - _catalog.data()));
            child->setData(0, CATALOG_ID_ROLE, qs(e->id()));
            // Without flags the row is shown but cannot be picked: both select_item() and the Down
            // key test ItemIsSelectable.
            if (!e->selectable()) child->setFlags(Qt::NoItemFlags);
            // The height of the row built last serves as an estimate, so that scrolling range and
            // item positions are close before the real widgets exist.
            child->setSizeHint(0, QSize(0, _row_height)); // until its row is built
            model_items.push_back(child);
        }
    }
    for (int i = 0; i < catalog_list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* group = catalog_list->topLevelItem(i);
        // child(0) exists because a group is only made together with its first matching entry.
        const auto& first = _catalog[size_t(group->child(0)->data(0, ENTRY_ROLE).toInt())];
        if (!query.isEmpty() || text_of(first.data(), "brand") == QLatin1String("Kalvo")) group->setExpanded(true);
    }
    // Signals of the list are still blocked here, so opening the groups above cannot trigger the
    // build; it has to be called directly.
    build_rows();
    // Counted words agree with their numbers, and the arrow hint is left out once every brand is open.
    bool all_open = true;
    for (int i = 0; i < catalog_list->topLevelItemCount(); ++i) all_open = all_open && catalog_list->topLevelItem(i)->isExpanded();
    QString text = _n(QStringLiteral("지원 가능 1종"), QStringLiteral("지원 가능 {count}종"), std::int64_t(model_items.size()))
                   + QStringLiteral(" · ") + _n(QStringLiteral("1개 브랜드"), QStringLiteral("{count}개 브랜드"), std::int64_t(groups.size()));
    if (!all_open) text += QStringLiteral(" · ") + _("브랜드 화살표를 눌러 펼치세요");
    summary->setText(text);
    empty_note->setVisible(model_items.empty());
}

// A row is a styled widget with a dozen children: building one for each of hundreds of models at
// every keystroke would stall typing. Rows are built for the models of open groups that are on
// screen or within one screen of it, each once, as the list opens, scrolls or grows.
void RoasterWizard::build_rows()
{
    const QRect view = catalog_list->viewport()->rect();
    // For a viewport 600 pixels high this reaches from -600 to 1199: one screen above, the visible
    // one and one below.
    const QRect near = view.adjusted(0, -view.height(), 0, view.height());
    for (QTreeWidgetItem* child : model_items) {
        // Models in closed groups have no place on screen, and an item that already has its widget
        // keeps it.
        if (!child->parent() || !child->parent()->isExpanded() || catalog_list->itemWidget(child, 0)) continue;
        const QRect rect = catalog_list->visualItemRect(child);
        // model_items is in display order, so once one item starts below the range the later ones
        // do too.
        if (rect.top() > near.bottom()) break;
        if (!rect.intersects(near)) continue;
        const CatalogEntry& e = _catalog[size_t(child->data(0, ENTRY_ROLE).toInt())];
        auto* row = new CatalogRow(e);
        row->setEnabled(e.selectable());
        // select_item() can only mark rows that exist, so a row built after the pick takes its
        // mark here.
        row->set_selected(child == catalog_list->currentItem());
        // Style sheet fonts and padding must be in effect before sizeHint() is read, or the row
        // would be measured with the wrong height.
        row->ensurePolished();
        catalog_list->setItemWidget(child, 0, row);
        const QSize hint = row->sizeHint();
        child->setSizeHint(0, hint);
        _row_height = hint.height();
    }
}

bool RoasterWizard::eventFilter(QObject* watched, QEvent* event)
{
    // Down from the search box goes on into the models it found, as from a combo box's text into its list.
    if (watched == search && event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Down) {
        // Before the focus: a list that gets it without a current row makes its first heading current.
        if (!catalog_list->currentItem())
            for (QTreeWidgetItem* item : model_items)
                if (!item->isHidden() && item->parent() && item->parent()->isExpanded() && !item->parent()->isHidden()
                    && (item->flags() & Qt::ItemIsSelectable)) {
                    // The first open, selectable model becomes current; closed brands are passed
                    // over, and with no such model the list just gets the focus.
                    catalog_list->setCurrentItem(item);
                    break;
                }
        catalog_list->setFocus(Qt::TabFocusReason);
        return true;
    }
    // The filter sees the event before the viewport handles it, so building waits for the next
    // turn of the event loop, when the list has its new layout. With this as context the call is
    // dropped if the wizard is gone by then.
    if (watched == catalog_list->viewport() && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
        QTimer::singleShot(0, this, [this] { build_rows(); });
    return QWizard::eventFilter(watched, event);
}

// Makes an item the wizard's pick, or clears the pick on null. Everything derived from the
// previous model is reset before load_entry() fills the pages for the new one.
void RoasterWizard::select_item(QTreeWidgetItem* item)
{
    // Reset up front, so that a heading or an unselectable model leaves the wizard without an
    // entry.
    _entry.reset();
    if (item) {
        const int index = item->data(0, ENTRY_ROLE).toInt();
        if (index >= 0 && size_t(index) < _catalog.size() && (item->flags() & Qt::ItemIsSelectable))
            _entry = _catalog[size_t(index)];
        if (QTreeWidgetItem* group = item->parent(); group && !group->isExpanded()) group->setExpanded(true);
    }
    // itemWidget() is null for rows not built yet; the cast then gives null and build_rows() sets
    // the mark later.
    for (QTreeWidgetItem* child : model_items)
        if (auto* row = qobject_cast<CatalogRow*>(catalog_list->itemWidget(child, 0)))
            row->set_selected(child == item);
    // profile() merges these into what it builds, so leftovers from another model would end up in
    // the new roaster.
    _site_profile.reset();
    _imported_profile.reset();
    registration->profile.reset();
    registration->register_->setChecked(true);
    registration->share->setChecked(true);
    registration->refresh();
    invalidate();
    pages[0]->announce();
    if (_entry) load_entry();
}

// Needs _entry to be set. Fills the description, connection fields, guide, load, method, name and
// settings from it, replacing what was typed for an earlier pick.
void RoasterWizard::load_entry()
{
    const CatalogEntry& e = *_entry;
    const Json defaults = connection_defaults(e);
    const std::string driver = transport_driver(e);
    description->setText(entry_text(e));
    fields->load(e);
    guide->load(e, driver, defaults);

    const auto nominal = grams(e.data(), "nominal_g");
    const auto maximum = grams(e.data(), "max_load_g");
    // The nominal weight goes before the maximum: with nominal_g 1000 and max_load_g 1200 the box
    // starts at 1000 and is limited to 1200.
    const std::optional<double> suggested = nominal ? nominal : maximum;
    {
        const QSignalBlocker block(load);
        // The maximum is set before the value because a spin box clamps its value to the range in
        // force. Capping at 1e6 also keeps the conversion to int in range.
        load->setMaximum(maximum ? int(std::min(*maximum, 1e6)) : 1000000);
        // Without a suggestion the load is 0, which connection_ok() refuses, so the user has to
        // enter one.
        load->setValue(suggested ? int(round_to_int(*suggested)) : 0);
    }
    if (driver == "ceroffee" && suggested)
        load_hint->setText(_("세로피 앱의 배치 입력 상한 {maximum:g} g · 제조사 정격이 아닙니다. 실기 최대 투입량을 확인하세요.",
                             {{"maximum", *suggested}}));
    else if (suggested)
        load_hint->setText(_("명목 용량 제안: {nominal:g} g · 실제 최대 투입량 확인이 필요합니다.", {{"nominal", *suggested}}));
    else
        load_hint->setText(_("최대 투입량을 추정하지 않습니다. 제조사/기기 값을 확인하세요."));

    const QString entry_method = text_of(e.data(), "roasting_method");
    {
        const QSignalBlocker block(method);
        // findData() gives -1 for a word the box does not hold; the first item is then used.
        const int idx = entry_method.isEmpty() ? 0 : method->findData(entry_method);
        method->setCurrentIndex(std::max(idx, 0));
        // A method fixed by the catalog is locked outside support mode. profile() checks the same
        // rule again when it builds.
        method->setEnabled(_support_mode || entry_method.isEmpty());
    }
    name->setText(catalog_name(e));

    try {
        // A throwaway profile that only feeds the two settings widgets. The load of 1.0 and the
        // direct method are fillers, since the user's own choices are read later by profile().
        const RoasterProfile provisional = e.to_profile(_instance_id, name->text(), suggested.value_or(1.0), Method::DIRECT);
        manual_units->load(provisional);
        roast_settings->load(provisional);
        bool manual = false;
        for (Control c : ROAST_CONTROLS) manual = manual || provisional.capability(c) == Capability::DEVICE_MANUAL;
        // Units matter only where a roast control is set by hand on the device, and they are
        // offered only in support mode.
        manual_units->setVisible(_support_mode && manual);
    } catch (const std::exception& ex) {
        log_message(LogLevel::WARNING, "ui.wizard", std::string("provisional profile failed: ") + ex.what());
    }
    sources->setText(sources_text(e));
    // Comes last because it sets the test button from the fields, load and method just loaded.
    invalidate();
}

} // namespace kt
