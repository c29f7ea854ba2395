/*
 * Lets the operator pick a coffee or blend from the stock list, directly or through a scheduled
 * item, and then a warehouse, and passes the choice on to the control screen. Each of the three
 * combos runs parallel to a vector in which row i belongs to entry i, so a row and its entry have
 * to be added together. A new inventory refills the coffee list, then the schedule, and then goes
 * through choose_coffee, which fills the warehouses and sets the stock figure. Picking a scheduled
 * item takes the same route and sets the queue quantity and load last. The chosen key outlives the
 * lists, which lets a selection be found again after a refill.
 */
#include "ui/dashboard/coffee_picker.h"

#include "ui/dashboard/control_screen.h"
#include "ui/dashboard/dashboard_widgets.h"
#include "ui/dashboard/preset_panel.h"
#include "ui/dashboard/reference_picker.h"

#include "cloud/cloud_api.h"
#include "cloud/machines.h"
#include "core/i18n.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "ui/dashboard/queue_panel.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <map>

namespace kt {

namespace {

// Adds a heading row that cannot be picked. It still takes up an index, so the caller must push an
// empty entry into the matching vector.
void add_disabled(QComboBox* combo, const QString& text)
{
    combo->addItem(text);
    if (auto* model = qobject_cast<QStandardItemModel*>(combo->model()))
        model->item(combo->count() - 1)->setEnabled(false);
}

// Relies on the combo having its default item model; with another kind of model the cast gives
// null and the row stays as it was.
void set_item_enabled(QComboBox* combo, int index, bool enabled)
{
    if (auto* model = qobject_cast<QStandardItemModel*>(combo->model())) model->item(index)->setEnabled(enabled);
}

// Text comes back without quotes and null as an empty string; other types come back as their JSON
// text, so an ingredient code sent as the number 12 can still match "12".
QString json_text(const Json& v)
{
    if (v.is_null()) return {};
    if (v.is_string()) return qs(v.get_ref<const std::string&>());
    return qs(v.dump());
}

// A member the server sent as text; anything else (null, missing, another type) is none.
std::optional<QString> nonempty(const Json& v)
{
    if (v.is_string() && !v.get_ref<const std::string&>().empty()) return qs(v.get_ref<const std::string&>());
    return std::nullopt;
}

// A schedule item is keyed by its blend when it names one, else by its coffee.
std::optional<CoffeePicker::StockKey> schedule_key(const ScheduleItem& item)
{
    if (auto b = nonempty(item.blend)) return CoffeePicker::StockKey{QStringLiteral("blend"), *b};
    if (auto c = nonempty(item.coffee)) return CoffeePicker::StockKey{QStringLiteral("coffee"), *c};
    return std::nullopt;
}

} // namespace

// The pointer leads into the inventory passed in and dies when that inventory is replaced. Null
// when no blend has exactly this code.
const Blend* inventory_blend(const Inventory& _inventory, const QString& code)
{
    for (const Blend& b : _inventory.blends)
        if (b.code == code) return &b;
    return nullptr;
}

// The kind is part of the key, so a coffee and a blend with the same code stay distinct. The
// typed-name row and the heading have no key, which is how they are told apart from stock.
std::optional<CoffeePicker::StockKey> CoffeePicker::Entry::key() const
{
    if (kind == COFFEE) return StockKey{QStringLiteral("coffee"), coffee.code};
    if (kind == BLEND) return StockKey{QStringLiteral("blend"), blend.code};
    return std::nullopt;
}

CoffeePicker::CoffeePicker(ControlScreen& screen, QWidget* parent) : QWidget(parent), _screen(screen)
{
    QVBoxLayout* lay = card_rows(this);
    auto* row = new QHBoxLayout();
    row->addWidget(label(QStringLiteral("생두"), QStringLiteral("soft")));
    row->addStretch(1);
    stock_tag = new QLabel();
    stock_tag->setObjectName(QStringLiteral("tag"));
    stock_tag->setTextFormat(Qt::PlainText);
    row->addWidget(stock_tag);
    lay->addLayout(row);

    schedule_combo = new QComboBox();
    schedule_combo->setObjectName(QStringLiteral("scheduleCombo"));
    schedule_combo->hide();
    // activated fires only when the user picks a row, so code that sets an index has to call the
    // matching choose method itself.
    connect(schedule_combo, qOverload<int>(&QComboBox::activated), this, &CoffeePicker::choose_schedule);
    lay->addWidget(schedule_combo);
    schedule_warning = label(QStringLiteral("다른 로스터기 스케줄입니다 · 연결할 로스터기를 확인하세요"), {}, true);
    theme::bind_style(schedule_warning, [] { return "color: " + theme::color("AMBER").text() + ";"; });
    schedule_warning->hide();
    lay->addWidget(schedule_warning);

    auto* lists = new QHBoxLayout();
    coffee_combo = new QComboBox();
    coffee_combo->setObjectName(QStringLiteral("coffeeCombo"));
    coffee_combo->setMinimumContentsLength(8);
    // Keeps long coffee names from widening the column: the combo is sized by its minimum length,
    // not by its longest row.
    coffee_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    coffee_combo->hide();
    connect(coffee_combo, qOverload<int>(&QComboBox::activated), this, [this] { choose_coffee(true); });
    location_combo = new QComboBox();
    location_combo->setObjectName(QStringLiteral("locationCombo"));
    location_combo->setMinimumContentsLength(6);
    location_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    location_combo->hide();
    connect(location_combo, qOverload<int>(&QComboBox::activated), this, &CoffeePicker::choose_location);
    lists->addWidget(coffee_combo, 3);
    lists->addWidget(location_combo, 2);
    lay->addLayout(lists);
    {
        // Row 0 is the typed name and exists before any inventory arrives, so the fallback index 0
        // is valid from the start.
        const QSignalBlocker b(coffee_combo);
        coffee_combo->addItem(_("생두 직접 입력 (재고 연동 없음)"));
        _coffee_entries.assign(1, Entry{});
    }
    schedule_combo->addItem(_("오늘 스케줄에서 고르기 (선택)"));
    _schedule_entries.assign(1, std::nullopt);
    // Not added to the picker's own layout. It needs a place in some layout before it is made
    // visible, since a widget without a parent opens as a window.
    stock_notice = label({}, {}, true);
    stock_notice->setObjectName(QStringLiteral("stockNotice"));
    theme::bind_style(stock_notice, [] { return "color: " + theme::color("AMBER").text() + ";"; });
    stock_notice->hide();
}

// An empty text hides the line, so show_stock_notice({}) is the way to clear it.
void CoffeePicker::show_stock_notice(const QString& text)
{
    stock_notice->setText(text);
    stock_notice->setVisible(!text.isEmpty());
}

// Null means that the name is typed: no inventory, no valid row, or a row without stock behind it.
// The pointer leads into _coffee_entries and is invalid after the next set_inventory, so copy
// whatever has to last.
const CoffeePicker::Entry* CoffeePicker::current_entry() const
{
    if (!_inventory) return nullptr;
    const int i = coffee_combo->currentIndex();
    if (i < 0 || i >= int(_coffee_entries.size()) || _coffee_entries[i].kind == Entry::NONE) return nullptr;
    return &_coffee_entries[i];
}

std::optional<QString> CoffeePicker::schedule_id() const
{
    if (_schedule_item) return _schedule_item->id;
    return std::nullopt;
}

// Fills in only what is chosen and leaves the other fields as they came, except schedule_id, which
// is overwritten even with none. A coffee is recorded by its code, a blend by its label and a copy
// of its recipe.
void CoffeePicker::fill_choice_values(BatchValues& v) const
{
    if (_screen.presets->current_preset) {
        v.preset_id = _screen.presets->current_preset->id();
        v.preset_name = _screen.presets->current_preset->name();
    }
    const Entry* e = current_entry();
    if (e && e->kind == Entry::COFFEE) v.coffee_code = e->coffee.code;
    if (e && e->kind == Entry::BLEND) {
        v.coffee_label = e->blend.label;
        Json ingredients = Json::array();
        for (const Json& ing : e->blend.ingredients) {
            // An ingredient that is not an object is read as an empty one and recorded with an
            // empty code and ratio 0, so the list keeps its length.
            const Json empty = Json::object();
            const Json& obj = ing.is_object() ? ing : empty;
            const auto c = obj.find("coffee");
            const auto r = obj.find("ratio");
            const double ratio = r != obj.end() && r->is_number() && !r->is_boolean() ? r->get<double>() : 0.0;
            ingredients.push_back(Json{{"coffee", u8(c != obj.end() ? json_text(*c) : QString())}, {"ratio", ratio}});
        }
        v.blend = Json{{"label", u8(e->blend.label)}, {"hr_id", u8(e->blend.code)}, {"ingredients", ingredients}};
    }
    const int li = location_combo->currentIndex();
    if (e && li >= 0 && li < int(_location_entries.size())) {
        v.location_code = _location_entries[li].location_code;
        v.location_label = _location_entries[li].location_label;
    }
    v.schedule_id = schedule_id();
}

// ---------------------------------------------------------------- inventory

bool CoffeePicker::select_coffee_key(const std::optional<StockKey>& key)
{
    // Row 0 is the fallback for no key or an unknown one. Only the combo moves here:
    // _selected_stock_key and everything derived from the choice wait for choose_coffee.
    int index = 0;
    bool found = false;
    if (key)
        for (int i = 0; i < int(_coffee_entries.size()); ++i)
            if (_coffee_entries[i].key() == key) {
                index = i;
                found = true;
                break;
            }
    const QSignalBlocker b(coffee_combo);
    coffee_combo->setCurrentIndex(index);
    return found;
}

void CoffeePicker::restore_stock_key(const std::optional<StockKey>& key)
{
    // Works before the inventory is there: set_inventory prefers this key to the row shown. If
    // that inventory lacks the item, choose_coffee lands on row 0 and drops the key.
    _selected_stock_key = key;
    (void)select_coffee_key(key);   // without its item the first is selected, and the key stays in force
}

void CoffeePicker::set_inventory(std::optional<Inventory> inv)
{
    // The remembered key goes first because the combo may be on row 0 while a restored key still
    // waits for its item.
    std::optional<StockKey> keep = _selected_stock_key;
    if (!keep)
        if (const Entry* e = current_entry()) keep = e->key();
    // Has to be read before the refill, because choose_coffee empties the warehouse list.
    std::optional<QString> keep_location;
    const int li = location_combo->currentIndex();
    if (li >= 0 && li < int(_location_entries.size())) keep_location = _location_entries[li].location_code;

    _inventory = std::move(inv);
    {
        // Keeps listeners from seeing the combo while its rows and _coffee_entries are out of
        // step.
        const QSignalBlocker b(coffee_combo);
        coffee_combo->clear();
        _coffee_entries.clear();
        coffee_combo->addItem(_("생두 직접 입력 (재고 연동 없음)"));
        _coffee_entries.emplace_back();
        if (_inventory) {
            for (const Coffee& c : _inventory->coffees) {
                coffee_combo->addItem(c.label + QStringLiteral(" · ") + c.code + QStringLiteral(" · ")
                                      + fmt_text("{kg:.1f}", {{"kg", c.total_kg()}}) + QStringLiteral(" kg"));
                Entry e;
                e.kind = Entry::COFFEE;
                e.coffee = c;
                _coffee_entries.push_back(std::move(e));
            }
            if (!_inventory->blends.empty()) {
                // The heading gets an empty entry of its own to keep the indexes aligned: with 3
                // coffees they are rows 1 to 3, the heading is row 4 and the first blend row 5.
                add_disabled(coffee_combo, _("블렌드"));
                _coffee_entries.emplace_back();
                for (const Blend& b : _inventory->blends) {
                    const std::int64_t n = b.ingredients.is_array() ? std::int64_t(b.ingredients.size()) : 0;
                    coffee_combo->addItem(_n(QStringLiteral("{label} · {code} · 재료 1종"), QStringLiteral("{label} · {code} · 재료 {count}종"), n, {{"label", b.label}, {"code", b.code}}));
                    Entry e;
                    e.kind = Entry::BLEND;
                    e.blend = b;
                    _coffee_entries.push_back(std::move(e));
                }
            }
        }
    }
    (void)select_coffee_key(keep);   // without its item the first is selected
    coffee_combo->setVisible(_inventory.has_value());
    // Before choose_coffee, which checks the schedule item against the coffee and may take the
    // warehouse from it, and so needs the item from the new inventory.
    fill_schedule();
    // A reload is not a new choice by the operator, so no coffee preset is applied.
    choose_coffee(false, keep_location);
}

// Works out how many kg of the blend each warehouse can supply. The scarcest coffee decides: at
// ratios 0.6 and 0.4 with 30 kg and 10 kg in stock, the limits are 50 and 25, so 25 kg are
// available. On failure error is set and options is empty.
CoffeePicker::BlendStock CoffeePicker::blend_stock_options(const Blend& blend) const
{
    BlendStock out;
    struct Part {
        QString code;
        double ratio = 0.0;
    };
    // A coffee listed twice is one draw on its stock: its ratios add up before the division.
    std::vector<Part> parts;
    double sum = 0.0;
    int count = 0;
    const Json& list = blend.ingredients;
    if (list.is_array()) {
        for (const Json& ing : list) {
            const Json empty = Json::object();
            const Json& obj = ing.is_object() ? ing : empty;
            const auto c = obj.find("coffee");
            const QString code = c != obj.end() ? json_text(*c) : QString();
            const auto r = obj.find("ratio");
            const bool numeric = r != obj.end() && r->is_number() && !r->is_boolean();
            const double ratio = numeric ? r->get<double>() : 0.0;
            // Rejecting zero, negative and non-finite ratios here is what allows the division by
            // ratio further down.
            if (!numeric || !std::isfinite(ratio) || ratio <= 0.0) {
                out.error = _("블렌드 재료 비율은 0보다 큰 숫자여야 합니다.");
                return out;
            }
            // Once this check has passed for each ingredient, the later lookups of the same codes
            // can be dereferenced without a test.
            if (!_inventory || !_inventory->coffee(code)) {
                out.error = _("블렌드 재료 생두({code})가 재고 목록에 없습니다.",
                              {{"code", code.isEmpty() ? _("미지정") : code}});
                return out;
            }
            sum += ratio;
            ++count;
            auto it = std::find_if(parts.begin(), parts.end(), [&](const Part& p) { return p.code == code; });
            if (it == parts.end()) parts.push_back({code, ratio});
            else it->ratio += ratio;
        }
    }
    // The tolerance accepts rounded recipes: three times 0.3333 gives 0.9999 and passes, three
    // times 0.33 gives 0.99 and fails. Refusing an empty list also guarantees that stocks.front()
    // exists.
    if (count == 0 || std::fabs(sum - 1.0) > 0.001) {
        out.error = _("블렌드 재료 비율의 합이 1이 아닙니다.");
        return out;
    }
    // Per coffee: warehouse code -> its stock entry (a warehouse listed twice: the last entry counts).
    std::vector<std::map<QString, CoffeeStock>> stocks;
    for (const Part& p : parts) {
        std::map<QString, CoffeeStock> m;
        for (const CoffeeStock& s : _inventory->coffee(p.code)->stock) m[s.location_code] = s;
        stocks.push_back(std::move(m));
    }
    // Walking the first coffee's warehouses is enough, since one that lacks this coffee cannot
    // supply the blend. The label shown is also taken from that coffee's entry.
    for (const auto& [code, first] : stocks.front()) {
        double available = 0.0;
        bool everywhere = true;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            auto it = stocks[i].find(code);
            if (it == stocks[i].end()) { everywhere = false; break; }
            const double a = it->second.amount_kg / parts[i].ratio;
            available = i == 0 ? a : std::min(available, a);
        }
        if (everywhere) out.options.push_back({code, first.location_label, available});
    }
    if (out.options.empty()) {
        out.error = _("블렌드 재료가 한 창고에 모두 있지 않습니다.");
        return out;
    }
    // Largest first, so row 0, the default in choose_coffee, is the warehouse that can supply the
    // most. Equal amounts stay in order of warehouse code.
    std::stable_sort(out.options.begin(), out.options.end(),
                     [](const CoffeeStock& a, const CoffeeStock& b) { return a.amount_kg > b.amount_kg; });
    return out;
}

// Brings everything that depends on the coffee combo into line with its current row. apply_preset
// is true for a pick by the user or through the schedule and false for a reload; the preferred
// warehouse wins over the one named by the schedule item.
void CoffeePicker::choose_coffee(bool apply_preset, const std::optional<QString>& preferred_location_code)
{
    // 1-2.
    const Entry* chosen = current_entry();
    const Entry entry = chosen ? *chosen : Entry{};
    const std::optional<StockKey> key = entry.key();
    const bool changed = key != _selected_stock_key;
    // Done before step 10 asks for the new coffee's profiles, so that request comes after the
    // invalidation.
    if (changed) _screen.references->invalidate_cloud_requests();
    // 3.
    if (_schedule_item) {
        // A schedule item survives only while the combo shows the very coffee or blend it names.
        // An item that names neither is dropped at the next call.
        const auto item_key = schedule_key(*_schedule_item);
        if (!key || !item_key || *item_key != *key) set_schedule(std::nullopt);
    }
    // 4.
    {
        const QSignalBlocker b(location_combo);
        location_combo->clear();
        _location_entries.clear();
    }
    show_stock_notice({});
    // 5. The typed name.
    if (!key) {
        // Remembered before the reset: the preset banner is cleared only when the user really
        // leaves a stock item, not when row 0 is picked again.
        const bool had = _selected_stock_key.has_value();
        _selected_stock_key.reset();
        location_combo->hide();
        _screen.coffee_name->setReadOnly(false);
        stock_tag->clear();
        _screen.set_stock(std::nullopt);
        if (apply_preset && had) _screen.presets->clear_banner();
        _screen.presets->refresh();
        _screen.references->fill();
        return;
    }
    // 6.
    std::vector<CoffeeStock> options;
    const bool blend = entry.kind == Entry::BLEND;
    // The error and the options exclude each other, so the warehouse notice in step 7 cannot
    // overwrite a blend error.
    if (blend) {
        BlendStock stock = blend_stock_options(entry.blend);
        options = std::move(stock.options);
        if (!stock.error.isEmpty()) show_stock_notice(stock.error);
    } else {
        options = entry.coffee.stock;
        std::stable_sort(options.begin(), options.end(),
                         [](const CoffeeStock& a, const CoffeeStock& b) { return a.amount_kg > b.amount_kg; });
    }
    // 7.
    std::optional<QString> desired = preferred_location_code;
    if (!desired && _schedule_item) desired = nonempty(_schedule_item->location);
    // Stays 0, the warehouse with the most stock, unless the desired one is found in the list.
    int selected = 0;
    bool found = false;
    {
        const QSignalBlocker b(location_combo);
        for (int i = 0; i < int(options.size()); ++i) {
            const CoffeeStock& s = options[i];
            location_combo->addItem(blend ? _("{location} · available {amount:.2f} kg",
                                              {{"location", s.location_label}, {"amount", s.amount_kg}})
                                          : s.location_label + QStringLiteral(" · ")
                                                + fmt_text("{kg:.1f}", {{"kg", s.amount_kg}}) + QStringLiteral(" kg"));
            if (!found && desired && s.location_code == *desired) {
                selected = i;
                found = true;
            }
        }
        _location_entries = options;
        if (!options.empty()) location_combo->setCurrentIndex(selected);
    }
    location_combo->setVisible(!options.empty());
    if (desired && !options.empty() && !found)
        show_stock_notice(_("선택한 창고를 찾을 수 없어 재고가 많은 창고를 선택했습니다."));
    // 8.
    const QString label_text = blend ? entry.blend.label : entry.coffee.label;
    _screen.coffee_name->setText(label_text);
    // The name now comes from the stock list and must not drift from the key; going back to row 0
    // makes the field editable again.
    _screen.coffee_name->setReadOnly(true);
    // 9. Settled before the stock refreshes the plan, so every reader sees the new choice.
    _selected_stock_key = key;
    // A blend that no warehouse can supply counts as 0 kg, not as unknown. A coffee without stock
    // entries also ends at 0, through choose_location.
    if (blend && options.empty()) {
        stock_tag->setText(_("재고 없음"));
        _screen.set_stock(0.0);
    } else {
        choose_location();
    }
    // 10. Blends have no cloud roast list.
    if (!blend && _screen.references->cloud_service() && (changed || !_screen.references->cloud_profiles().count(key->second))) _screen.references->request_cloud_profiles(key->second);
    // 11.
    if (apply_preset && changed) {
        // Needs a changed key as well, so picking the same coffee again does not apply its preset
        // a second time.
        _screen.presets->apply_coffee_preset(key->second, label_text);
    } else {
        _screen.presets->refresh();
    }
    _screen.references->fill();
}

// Last step of the choice, also called by hand after the warehouse row is set in code. The tag is
// written from _screen.stock_kg, so set_stock has to come first.
void CoffeePicker::choose_location()
{
    const Entry* e = current_entry();
    const int i = location_combo->currentIndex();
    if (i >= 0 && i < int(_location_entries.size())) {
        _screen.set_stock(_location_entries[i].amount_kg);
    } else {
        // With a stock item but no warehouse the stock is 0 kg; with a typed name it is none,
        // which also clears the tag.
        _screen.set_stock(e ? std::optional<double>(0.0) : std::nullopt);
    }
    if (!_screen.stock_kg) stock_tag->clear();
    else if (e && e->kind == Entry::BLEND) stock_tag->setText(_("가능 재고 {amount:.2f} kg", {{"amount", *_screen.stock_kg}}));
    else stock_tag->setText(_("재고 {amount:.1f} kg", {{"amount", *_screen.stock_kg}}));
}

// ---------------------------------------------------------------- schedule

bool CoffeePicker::schedule_matches(const ScheduleItem& item) const
{
    // Without a roaster profile no item matches: all are listed under the other roasters, and
    // choosing one shows the warning.
    if (!_screen.profile) return false;
    return matches_machine(_screen.profile->name(), machine_id_text(*_screen.profile), nonempty(item.machine).value_or(QString()),
                           nonempty(item.machine_id));
}

// Lists this roaster's items first, then a heading and the others, and afterwards looks up the
// chosen item again. The coffee combo is not touched.
void CoffeePicker::fill_schedule()
{
    {
        const QSignalBlocker b(schedule_combo);
        schedule_combo->clear();
        _schedule_entries.clear();
        schedule_combo->addItem(_("오늘 스케줄에서 고르기 (선택)"));
        _schedule_entries.emplace_back();
        if (_inventory) {
            // Pointers into _inventory->schedule, good only within this function;
            // _schedule_entries gets copies.
            std::vector<const ScheduleItem*> mine, others;
            for (const ScheduleItem& s : _inventory->schedule) (schedule_matches(s) ? mine : others).push_back(&s);
            auto add = [this](const ScheduleItem& s, bool own) {
                const std::int64_t left = s.remaining_batches();
                schedule_combo->addItem(_("{machine} · {date} · {title} · 배치당 {amount:g} kg · 남은 {left}/{count}배치",
                                          {{"machine", own ? _("이 로스터기") : _("다른 로스터기")},
                                           {"date", s.date},
                                           {"title", s.title},
                                           {"amount", s.amount_kg},
                                           {"left", left},
                                           {"count", s.count}}));
                _schedule_entries.emplace_back(s);
                // A finished item stays visible but cannot be picked.
                if (left <= 0) set_item_enabled(schedule_combo, schedule_combo->count() - 1, false);
            };
            for (const ScheduleItem* s : mine) add(*s, true);
            if (!others.empty()) {
                add_disabled(schedule_combo, _("다른 로스터기"));
                _schedule_entries.emplace_back();
            }
            for (const ScheduleItem* s : others) add(*s, false);
        }
    }
    schedule_combo->setVisible(_inventory && !_inventory->schedule.empty());
    std::optional<ScheduleItem> kept;
    if (_schedule_item && _inventory)
        for (const ScheduleItem& s : _inventory->schedule)
            if (s.id == _schedule_item->id) {
                // The item is matched by id and replaced by its fresh copy, so changed amounts and
                // counts take effect. One that is finished or gone is let go.
                if (s.remaining_batches() > 0) kept = s;
                break;
            }
    // Called even with none: the refill has lost the combo's row, and the warning has to follow
    // the new state.
    set_schedule(kept);
}

// Sets the item, the warning and the combo row together, without choosing a coffee or a quantity.
// An item of another roaster is allowed and only warned about; one that is not in the list shows
// row 0.
void CoffeePicker::set_schedule(const std::optional<ScheduleItem>& item)
{
    _schedule_item = item;
    schedule_warning->setVisible(item && !schedule_matches(*item));
    int index = 0;
    if (item)
        for (int i = 0; i < int(_schedule_entries.size()); ++i)
            if (_schedule_entries[i] && _schedule_entries[i]->id == item->id) index = i;
    const QSignalBlocker b(schedule_combo);
    schedule_combo->setCurrentIndex(index);
}

// Takes over a scheduled item: coffee, warehouse, then quantity. When its coffee or blend cannot
// be selected the previous item is put back, because the combo already shows the row just clicked.
void CoffeePicker::choose_schedule(int index)
{
    // 1-2.
    std::optional<ScheduleItem> item;
    // Row 0 and the heading have empty entries and so lead to the branch that only clears the
    // schedule; the coffee chosen stays.
    if (index >= 0 && index < int(_schedule_entries.size())) item = _schedule_entries[index];
    if (item && item->remaining_batches() <= 0) item.reset();
    if (!item) {
        set_schedule(std::nullopt);
        show_stock_notice({});
        return;
    }
    const std::optional<ScheduleItem> previous = _schedule_item;
    // Runs after choose_coffee, which may apply a preset and which clears the notice; the other
    // way round, the message about batches left out would be lost.
    auto apply_quantity = [this](const ScheduleItem& s) {
        // The card holds at most 999 kg and MAX_BATCHES batches: keep the amount per batch and queue the
        // batches that fit, never a smaller load spread over the clamped total.
        const std::int64_t left = s.remaining_batches();
        // Without an amount per batch there is nothing to queue, and the division below would have
        // no divisor.
        if (s.amount_kg <= 0.0) return;
        std::int64_t fit = std::min<std::int64_t>(left, MAX_BATCHES);
        // At 400 kg per batch, 999 / 400 is 2.4975, so at most 2 batches fit and 800 kg are
        // queued. The small addend keeps a quotient that falls just short of a whole number
        // through rounding from losing a batch.
        fit = std::min<std::int64_t>(fit, std::int64_t(std::floor(999.0 / s.amount_kg + 1e-9)));
        // Above 999 kg per batch the floor gives 0; one batch is still queued, with the total
        // capped at 999.
        fit = std::max<std::int64_t>(fit, 1);
        _screen.queue_panel->set_quantity(std::min(999.0, round_half_even(s.amount_kg * double(fit), 2)), int(fit));
        if (fit < left)
            show_stock_notice(_("큐에는 남은 {left}배치 중 {count}배치만 담았습니다 · 배치당 {amount:g} kg은 그대로입니다",
                                {{"left", left}, {"count", fit}, {"amount", s.amount_kg}}));
        _screen.refresh_queue_limits();
        _screen.set_load_g(s.amount_kg * 1000.0);
    };
    // 3.
    const auto key = schedule_key(*item);
    if (!key) {
        // The item names no coffee or blend, so the current choice stays and only the quantity and
        // load are taken over.
        set_schedule(item);
        show_stock_notice({});
        apply_quantity(*item);
        return;
    }
    const bool is_blend = key->first == QLatin1String("blend");
    const bool known = _inventory && (is_blend ? inventory_blend(*_inventory, key->second) != nullptr : _inventory->coffee(key->second) != nullptr);
    if (!known) {
        set_schedule(previous);
        show_stock_notice(is_blend ? _("이 스케줄의 블렌드({code})가 재고 목록에 없습니다 · 재고를 새로고침하세요.", {{"code", key->second}})
                                   : _("이 스케줄의 생두({code})가 재고 목록에 없습니다 · 재고를 새로고침하세요.", {{"code", key->second}}));
        return;
    }
    // 4.
    int entry = -1;
    for (int i = 0; i < int(_coffee_entries.size()); ++i)
        if (_coffee_entries[i].key() == key) { entry = i; break; }
    if (entry < 0) {
        set_schedule(previous);
        return;
    }
    // 5.
    const std::optional<StockKey> before = _selected_stock_key;
    // Set before choose_coffee, whose step 3 compares the item with the new coffee: the old item
    // would be dropped there, while this one matches and stays.
    set_schedule(item);
    {
        const QSignalBlocker b(coffee_combo);
        coffee_combo->setCurrentIndex(entry);
    }
    choose_coffee(true, nonempty(item->location));
    // 6.
    if (key != before && !_schedule_item) {
        // The new item did not survive the change of coffee, so its quantity must not be queued.
        set_schedule(previous);
        return;
    }
    // Makes sure the item's warehouse is the one selected once choose_coffee is done. If it is not
    // in the list, the selection stays as it is.
    if (const auto loc = nonempty(item->location)) {
        const int li = location_combo->currentIndex();
        const bool other = li < 0 || li >= int(_location_entries.size()) || _location_entries[li].location_code != *loc;
        if (other)
            for (int i = 0; i < int(_location_entries.size()); ++i)
                if (_location_entries[i].location_code == *loc) {
                    const QSignalBlocker b(location_combo);
                    location_combo->setCurrentIndex(i);
                    choose_location();
                    break;
                }
    }
    // 7.
    apply_quantity(*item);
}

} // namespace kt
