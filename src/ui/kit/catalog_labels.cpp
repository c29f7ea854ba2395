/*
 * Builds the operator's texts for catalog entries and roaster profiles, and the widgets that show
 * them. Entry fields are read from JSON through text_of and member, which turn a missing or
 * mistyped field into empty text or a null value, so the builders test for emptiness and pick a
 * fallback. The profile functions look up the catalog entry first, then compare the stored text
 * with the program's own text: a match is shown in the interface's language, other text as the
 * operator left it. CatalogRow and CatalogRevisionCard are filled from these same functions.
 */
#include "ui/kit/catalog_labels.h"

#include "core/i18n.h"
#include "core/logging.h"
#include "core/signals.h"
#include "core/text_util.h"
#include "roasters/profile_file.h"

#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <array>
#include <mutex>
#include <optional>

namespace kt {

namespace {

const Logger log_{"kt.ui.catalog_labels"};

// Sets the display order and also acts as a filter: entry_measurements and profile_badges walk
// this list, so a signal that is not in it does not appear, whatever the entry or profile holds.
constexpr std::array<std::string_view, 4> MEASUREMENT_ORDER = {"BT", "ET", "DRUM_TEMP", "AUX_TEMP"};
constexpr std::array<Control, 3> CONTROL_ORDER = {Control::HEAT, Control::AIR, Control::DRUM};
const QString SEP = QStringLiteral(" · ");

bool english() { return language() == QLatin1String("en"); }

// A non-object, a missing key and a non-string value all give the empty string, so callers cannot
// tell them from a blank text and need only isEmpty.
QString text_of(const Json& object, const char* key)
{
    if (!object.is_object()) return {};
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return qs(it->get<std::string>());
}

// The result refers into the object passed in, or to one shared null value. The object must
// therefore outlive the result; a temporary would leave it dangling. Calls can be chained, because
// a null value is again answered with null.
const Json& member(const Json& object, const char* key)
{
    static const Json null_value;
    if (!object.is_object()) return null_value;
    auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

// Gives the Korean source word, which callers still pass through the translation. Anything but the
// two tested words, the empty string included, reads as manual.
QString mode_word(const std::string& capability)
{
    if (capability == "app_write") return QStringLiteral("자동");
    if (capability == "unavailable") return QStringLiteral("미지원");
    return QStringLiteral("수동");
}

struct PresetTexts {
    QString name, notes, model;
};

// Read once: the built-in presets do not change during a run.
const std::map<std::string, PresetTexts>& preset_texts()
{
    // The exception is caught inside the initialiser, so the map counts as initialised even after
    // a failure and is not built again. Presets added before the failure stay; for the others
    // preset_texts_of returns null.
    static const std::map<std::string, PresetTexts> texts = [] {
        std::map<std::string, PresetTexts> out;
        try {
            for (const auto& p : builtin_presets())
                out.emplace(p.id(), PresetTexts{p.name(), p.data().notes, p.data().model});
        } catch (const std::exception& e) {
            log_.warning(std::string("built-in presets unreadable for display names: ") + e.what());
        }
        return out;
    }();
    return texts;
}

// Finds the preset a profile came from: the id stored in builtin_source_id wins over the profile's
// own id. A source id that is not a string gives null, with no fallback to the own id. The pointer
// leads into the static map and stays valid for the rest of the run.
const PresetTexts* preset_texts_of(const RoasterProfile& profile)
{
    std::string source = profile.id();
    const Json& extra = profile.data().extra_fields;
    if (extra.is_object() && extra.contains("builtin_source_id")) {
        const Json& v = extra["builtin_source_id"];
        if (!v.is_string()) return nullptr;
        source = v.get<std::string>();
    }
    const auto& all = preset_texts();
    auto it = all.find(source);
    return it == all.end() ? nullptr : &it->second;
}

std::optional<CatalogEntry> entry_of(const RoasterProfile& profile)
{
    const auto id = profile.data().catalog_id_text();
    if (!id) return std::nullopt;
    return catalog_entry(*id);
}

// The record's own label comes first, then a fixed name for the drum temperature, and last the
// bare signal, so a "BT" record without a label is shown as "BT".
QString entry_measurement_label(const Json& record, std::string_view signal)
{
    const QString label = text_of(record, "label");
    if (!label.isEmpty()) return _(label);
    if (signal == "DRUM_TEMP") return _("드럼 온도");
    return _(qs(signal));
}

// Available measurements of an entry in display order: (signal, translated label).
std::vector<std::pair<std::string, QString>> entry_measurements(const CatalogEntry& entry)
{
    std::vector<std::pair<std::string, QString>> out;
    const Json& ms = member(entry.data(), "measurements");
    for (auto signal : MEASUREMENT_ORDER) {
        // The signal is copied to a std::string because member needs a null-terminated key. The
        // temporary lives until the call returns, and the result refers into the measurements, not
        // into the key.
        const Json& record = member(ms, std::string(signal).c_str());
        if (!record.is_object()) continue;
        const Json& available = member(record, "available");
        // Only a real boolean true counts; a 1 or the text "true" leaves the measurement out.
        if (!(available.is_boolean() && available.get<bool>())) continue;
        out.emplace_back(std::string(signal), entry_measurement_label(record, signal));
    }
    return out;
}

// A control without a readable capability is kept with an empty word, and an entry without a
// controls object gives an empty map. mode_word reads both cases as manual.
CapabilityWords entry_capabilities(const CatalogEntry& entry)
{
    CapabilityWords out;
    const Json& controls = member(entry.data(), "controls");
    if (!controls.is_object()) return out;
    for (auto it = controls.begin(); it != controls.end(); ++it) {
        const QString cap = text_of(*it, "capability");
        out[it.key()] = u8(cap);
    }
    return out;
}

QString entry_brand(const CatalogEntry& entry)
{
    const QString brand = text_of(entry.data(), "brand");
    if (english()) return brand;
    const QString ko = text_of(entry.data(), "brand_ko");
    return ko.isEmpty() ? brand : ko;
}

} // namespace

// Walks CONTROL_ORDER rather than the map, so the three controls always appear in the same order
// and other keys are ignored. With only heat present as "app_write", heat reads 자동 while air and
// drum read 수동.
QString capability_text(const CapabilityWords& capabilities)
{
    QStringList parts;
    for (Control c : CONTROL_ORDER) {
        auto it = capabilities.find(std::string(to_string(c)));
        const QString mode = _(mode_word(it == capabilities.end() ? std::string() : it->second));
        parts << _("{control} {mode}", {{"control", _(control_label_ko(c))}, {"mode", mode}});
    }
    return parts.join(SEP);
}

// Joins driver, mode and variant, dropping repeats regardless of case. Driver "modbus", mode
// "Modbus" and variant "rtu" give "Modbus / RTU": the second folds to the same text as the first,
// and the third has no fixed spelling and is put in capitals.
QString connection_text(const CatalogEntry& entry)
{
    const Json& transport = member(entry.data(), "transport");
    const std::array<QString, 3> candidates = {text_of(transport, "driver"), text_of(transport, "mode"),
                                               text_of(entry.data(), "variant")};
    QStringList taken_folded;
    QStringList parts;
    for (const QString& c : candidates) {
        if (c.isEmpty()) continue;
        const QString folded = c.toCaseFolded();
        if (taken_folded.contains(folded)) continue;
        taken_folded << folded;
        const QString lower = c.toLower();
        if (lower == QLatin1String("websocket")) parts << QStringLiteral("WebSocket");
        else if (lower == QLatin1String("modbus")) parts << QStringLiteral("Modbus");
        else if (lower == QLatin1String("s7")) parts << QStringLiteral("S7");
        else if (lower == QLatin1String("simulator")) parts << QStringLiteral("Simulator");
        else parts << c.toUpper();
    }
    if (parts.isEmpty()) return _("연결 미지원");
    return parts.join(QStringLiteral(" / "));
}

// In English the plain brand is used and the model is translated. Otherwise the Korean brand is
// preferred and the model stays as the catalog has it.
QString catalog_name(const CatalogEntry& entry)
{
    // The built-in simulator is named as its preset names it, wherever it shows, in the interface's language.
    if (text_of(entry.data(), "catalog_id") == QLatin1String("simulator")) return _("시뮬레이터");
    const QString model = text_of(entry.data(), "model");
    if (english()) return text_of(entry.data(), "brand") + ' ' + _(model);
    return entry_brand(entry) + ' ' + model;
}

// The catalog name replaces the stored one only while the stored name still equals the preset's,
// or when the caller says the profile is built in. A renamed roaster keeps its name, and so does a
// profile without a catalog entry, even a built-in one.
QString profile_name(const RoasterProfile& profile, bool builtin)
{
    const auto entry = entry_of(profile);
    if (entry) {
        const PresetTexts* preset = preset_texts_of(profile);
        if (builtin || (preset && profile.name() == preset->name)) return catalog_name(*entry);
    }
    return profile.name();
}

// Tells three origins apart: a preset's model text becomes the entry's model alone, a text
// composed at registration becomes the full catalog name with its brand, and other text is
// returned as stored.
QString profile_model(const RoasterProfile& profile, bool builtin)
{
    const auto entry = entry_of(profile);
    if (entry) {
        const PresetTexts* preset = preset_texts_of(profile);
        if (builtin || (preset && profile.data().model == preset->model)) return _(text_of(entry->data(), "model"));
        // The model text registration made from the entry (its Korean brand first) is the program's own
        // words, shown in the interface's language; a text the operator typed is shown as typed.
        const QString ko = text_of(entry->data(), "brand_ko");
        // Must be composed exactly as the stored text was, or the comparison fails and the text
        // passes for the operator's. With brand "A", brand_ko "가" and model "X1" this is "가 X1",
        // which the English interface shows as "A X1" if the model has no translation.
        const QString made = (ko.isEmpty() ? text_of(entry->data(), "brand") : ko) + ' ' + text_of(entry->data(), "model");
        if (profile.data().model == made) return catalog_name(*entry);
    }
    return profile.data().model;
}

// Both comparisons use the stored notes, not the cleaned ones, because the entry and the preset
// hold the uncleaned text. Notes that match neither are cleaned but not translated, since they may
// be the operator's own.
QString profile_notes(const RoasterProfile& profile, bool builtin)
{
    const QString& notes = profile.data().notes;
    const auto entry = entry_of(profile);
    if (entry && notes == text_of(entry->data(), "notes")) return _(notes);
    const QString cleaned = display_notes(notes);
    if (entry) {
        const PresetTexts* preset = preset_texts_of(profile);
        if (builtin || (preset && notes == preset->notes)) return _(cleaned);
    }
    return cleaned;
}

// Copies the text character by character and jumps over each remark that ends in 전 or 완료, together
// with a following 이며 or 이다. For "실기 확인 전이며 읽기만 지원" it skips 6 + 1 + 2 characters, and trimming
// the blank left in front gives "읽기만 지원".
QString display_notes(const QString& text)
{
    static const QString remark = QStringLiteral("실기 확인 ");
    QString out;
    qsizetype i = 0;
    while (i < text.size()) {
        if (text.mid(i, remark.size()) == remark) {
            qsizetype j = i + remark.size();
            qsizetype word = 0;
            if (text.mid(j, 1) == QStringLiteral("전")) word = 1;
            else if (text.mid(j, 2) == QStringLiteral("완료")) word = 2;
            // Without one of the two closing words the phrase is ordinary text: control falls
            // through to the copy below, which takes one character and scans on from the next.
            if (word) {
                j += word;
                const QString next = text.mid(j, 2);
                if (next == QStringLiteral("이며") || next == QStringLiteral("이다")) j += 2;
                i = j;
                continue;
            }
        }
        out += text[i];
        ++i;
    }
    out.replace(QStringLiteral("이며 읽기만"), QStringLiteral("읽기만"));
    return out.trimmed();
}

// Passes a series of gates, each of which ends with an empty text: the entry must be one of the
// two named here, the recipe not custom, and the stored revision older than the catalog's. Only
// then are the stored values themselves examined, so an old revision number alone raises no
// notice.
QString catalog_revision_notice(const RoasterProfile& profile)
{
    // A profile without a catalog id is looked up by its own id, unlike in entry_of, which gives
    // up there.
    const auto id = profile.data().catalog_id_text().value_or(profile.id());
    const auto entry = catalog_entry(id);
    if (!entry || (entry->id() != "proaster-2temp-1a779e89e8" && entry->id() != "simulator")) return {};
    if (text_of(profile.data().extra_fields, "recipe_kind") == QLatin1String("custom")) return {};
    const Json& rev = profile.data().catalog_revision;
    // A missing or non-integer revision counts as 0 and is therefore older than every positive
    // catalog revision.
    const std::int64_t stored = rev.is_number_integer() ? rev.get<std::int64_t>() : 0;
    if (stored >= entry->revision()) return {};
    if (entry->id() == "simulator") {
        // The plan lays the catalog's current corrections over the stored starting values; those of an
        // earlier revision never reach the drop target with them.
        const DeviceTraits traits = entry->traits();
        const ProfileData& d = profile.data();
        const Baseline base{traits.real("plan.baseline.heat"), traits.real("plan.baseline.air"),
                            traits.real("plan.baseline.drum"), traits.real("plan.baseline.charge_temp")};
        const LoadCoefficients coef{traits.real("plan.coefficients.heat"), traits.real("plan.coefficients.air"),
                                    traits.real("plan.coefficients.drum"), traits.real("plan.coefficients.charge_temp")};
        // Compares exactly, with no tolerance. A simulator whose stored values already equal the
        // current ones gets no notice even though its revision is behind.
        if (d.baseline == base && d.coefficients == coef) return {};
        return _("이 시뮬레이터는 이전 기본값으로 저장되어 있어 계획대로 로스팅되지 않습니다. 로스터기를 다시 추가하세요.");
    }
    // One BT or ET channel at the old scale is enough; other signals are not looked at. The test
    // is for exact equality: a scale read from the decimal 0.1 matches, while one computed as 0.3
    // - 0.2 would not.
    bool old_scale = false;
    for (const auto& ch : profile.connection().channels)
        if ((ch.signal == "BT" || ch.signal == "ET") && ch.scale == 0.1) old_scale = true;
    if (!old_scale) return {};
    return _("이 로스터기는 옛 온도 배율(÷10)로 저장되어 있습니다. 실제 온도의 1/10로 읽힙니다.");
}

// Grows from left to right and stops early where the catalog has nothing to add. A tested, listed
// roaster of the operator reads "내 로스터기 · brand model · Modbus"; an untested one has its
// connection status after the first part, and an unlisted one ends with the 목록 외 기기 mark.
QString profile_listing_subtitle(const RoasterProfile& profile, bool builtin)
{
    QString kind = builtin ? _("기본 제공") : _("내 로스터기");
    if (!builtin && !profile.connection_tested()) kind += SEP + _(profile.connection_status());
    const auto entry = entry_of(profile);
    if (!entry || !profile.listed()) return kind + SEP + _("목록 외 기기");
    // The simulator has no maker: its brand and model would only repeat the program's name beside its own.
    if (builtin || text_of(entry->data(), "catalog_id") == QLatin1String("simulator"))
        return kind + SEP + connection_text(*entry);
    return kind + SEP + entry_brand(*entry) + ' ' + text_of(entry->data(), "model") + SEP + connection_text(*entry);
}

// Collects the controls whose role_source is "default_index". A key that is no known control is
// shown by its raw name instead of being dropped. The result is empty when there are none, and
// entry_text then leaves the line out.
QString role_note(const CatalogEntry& entry)
{
    QStringList roles;
    const Json& controls = member(entry.data(), "controls");
    if (controls.is_object()) {
        for (auto it = controls.begin(); it != controls.end(); ++it) {
            if (text_of(*it, "role_source") != QLatin1String("default_index")) continue;
            const auto c = control_from_string(it.key());
            roles << _(c ? control_label_ko(*c) : qs(it.key()));
        }
    }
    if (roles.isEmpty()) return {};
    return _("역할 추정(이름 없음): ") + roles.join(SEP);
}

QString permission_text(bool enabled)
{
    return enabled ? _("원격 제어 켜짐 · 이 연결 동안 유지") : _("읽기만");
}

// One fact per line: name, connection with measurements, capabilities, and the role note if there
// is one. CatalogRow uses the same text for its tooltip and its accessible name, so a change here
// reaches both.
QString entry_text(const CatalogEntry& entry)
{
    QStringList lines;
    QString head = catalog_name(entry);
    if (!entry.listed()) head += QStringLiteral("  [") + _("목록 외 기기") + ']';
    lines << head;
    QStringList labels;
    for (const auto& [signal, label] : entry_measurements(entry)) labels << label;
    lines << connection_text(entry) + SEP + (labels.isEmpty() ? _("측정 미지원") : labels.join(SEP));
    lines << capability_text(entry_capabilities(entry));
    const QString roles = role_note(entry);
    if (!roles.isEmpty()) lines << roles;
    return lines.join('\n');
}

// Gives two lines. The capabilities and measurements come from the profile itself, not from its
// catalog entry, so they also work for a roaster without one. For the simulator driver the remote
// flag has no effect on the text.
QString profile_badges(const RoasterProfile& profile, bool remote)
{
    CapabilityWords caps;
    for (Control c : CONTROL_ORDER) caps[std::string(to_string(c))] = std::string(to_string(profile.capability(c)));
    QStringList second;
    for (auto signal : MEASUREMENT_ORDER)
        if (profile.measurement(signal)) second << _(profile.measurement_label(signal));
    if (!entry_of(profile) || !profile.listed()) second << _("목록 외 기기");
    second << (profile.connection().driver == "simulator" ? _("가상 기기") : permission_text(remote));
    if (!profile.connection_tested()) second << _(profile.connection_status());
    return capability_text(caps) + '\n' + second.join(SEP);
}

// Each word of the query must occur somewhere in the joined fields, in whatever order and also as
// part of a longer word. The blank between the fields keeps a word from matching across two of
// them. An empty query has no words and matches every entry.
bool matches_search(const CatalogEntry& entry, const QString& query)
{
    const Json& d = entry.data();
    QStringList parts;
    for (const char* key : {"brand", "brand_ko", "model", "variant", "catalog_id"}) {
        const QString v = text_of(d, key);
        if (!v.isEmpty()) parts << v;
    }
    const Json& aliases = member(d, "aliases");
    if (aliases.is_array())
        for (const auto& a : aliases)
            if (a.is_string() && !a.get<std::string>().empty()) parts << qs(a.get<std::string>());
    const QString haystack = parts.join(' ').toCaseFolded();
    const QStringList words = query.toCaseFolded().simplified().split(' ', Qt::SkipEmptyParts);
    for (const QString& w : words)
        if (!haystack.contains(w)) return false;
    return true;
}

// ---- widgets ----

CatalogRevisionCard::CatalogRevisionCard(QWidget* parent) : Card(QStringLiteral("온도 배율 확인 필요"), {}, parent)
{
    // The style is handed over as a function that looks the colour up whenever it runs, not as a
    // finished string with today's colour in it.
    theme::bind_style(this, [] {
        const auto amber = theme::color("AMBER");
        return "QFrame#card { background: " + theme::rgba(amber, 0.12) + "; border: 1px solid " + amber.text()
               + "; border-radius: 12px; }";
    });
    if (title_label)
        theme::bind_style(title_label, [] { return "color: " + theme::color("AMBER").text() + ";"; });
    message = new QLabel(this);
    message->setWordWrap(true);
    theme::bind_style(message, [] { return "color: " + theme::color("AMBER").text() + "; font-size: 14px; font-weight: 600;"; });
    action = new QPushButton(_("로스터기 다시 추가"), this);
    action->setObjectName(QStringLiteral("catalogRevisionAction"));
    theme::bind_style(action, [] {
        const QString amber = theme::color("AMBER").text();
        return "color: " + amber + "; border-color: " + amber + ";";
    });
    body->addWidget(message);
    body->addWidget(action);
    // Starts hidden because no profile is known yet; set_profile decides from then on.
    hide();
}

// The card keeps no link to the profile, so this has to be called again whenever the profile
// changes. An empty notice hides the card.
void CatalogRevisionCard::set_profile(const RoasterProfile& profile)
{
    const QString notice = catalog_revision_notice(profile);
    if (title_label)
        title_label->setText(_(profile.connection().driver == "simulator" ? QStringLiteral("기본값 갱신 필요")
                                                                           : QStringLiteral("온도 배율 확인 필요")));
    message->setText(notice);
    setVisible(!notice.isEmpty());
}

CatalogChip::CatalogChip(const QString& text, const QString& token, QWidget* parent) : QLabel(text, parent)
{
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignCenter);
    setContentsMargins(7, 3, 7, 3);
    // With the Minimum policy the size hint is the lower bound, so a layout may stretch the chip
    // but not squeeze it.
    setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
    theme::bind_style(this, [token] {
        const auto c = theme::color(token);
        return "color: " + c.text() + "; background: " + theme::rgba(c, 0.15) + "; border-radius: 5px; font-size: 12px;";
    });
}

QSize CatalogChip::sizeHint() const
{
    // The style sheet sets the font; polish first so the measurement uses it.
    const_cast<CatalogChip*>(this)->ensurePolished();
    const QSize own = QLabel::sizeHint();
    // Measures the text itself and takes the larger value in each direction. A text 40 wide and 16
    // high needs at least 7 + 40 + 7 = 54 by 3 + 16 + 3 = 22.
    const QFontMetrics fm(font());
    const QMargins m = contentsMargins();
    const int w = fm.horizontalAdvance(text()) + m.left() + m.right();
    const int h = fm.height() + m.top() + m.bottom();
    return {std::max(own.width(), w), std::max(own.height(), h)};
}

QSize CatalogChip::minimumSizeHint() const { return sizeHint(); }

// Stacks the name line, the connection line and the chip line, with a reason below for an entry
// that cannot be selected. The labels and chips are children of the row, which deletes them; the
// chips vector only points at them.
CatalogRow::CatalogRow(const CatalogEntry& entry, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("catalogRow"));
    // A plain QWidget subclass does not paint a style sheet background or border without this
    // attribute, and the border is what shows the selection.
    setAttribute(Qt::WA_StyledBackground, true);
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(12, 10, 12, 10);
    lay->setSpacing(6);
    // Ties the row's minimum size to that of its layout, so the chips set the least width of the
    // row.
    lay->setSizeConstraint(QLayout::SetMinimumSize);

    auto* head = new QHBoxLayout();
    auto* name = new QLabel(catalog_name(entry), this);
    name->setTextFormat(Qt::PlainText);
    name->setStyleSheet(QStringLiteral("font-weight: 700; font-size: 15px;"));
    head->addWidget(name);
    head->addStretch(1);
    if (!entry.listed()) {
        auto* chip = new CatalogChip(_("목록 외 기기"), QStringLiteral("INK_SOFT"), this);
        chips.push_back(chip);
        head->addWidget(chip);
    }
    lay->addLayout(head);

    auto* conn = new QLabel(connection_text(entry), this);
    conn->setTextFormat(Qt::PlainText);
    theme::bind_style(conn, [] { return "color: " + theme::color("INK_SOFT").text() + "; font-size: 12px;"; });
    lay->addWidget(conn);

    auto* row = new QHBoxLayout();
    row->setSpacing(6);
    const CapabilityWords caps = entry_capabilities(entry);
    for (Control c : CONTROL_ORDER) {
        auto it = caps.find(std::string(to_string(c)));
        // A control the entry does not name gets an empty word, hence a manual chip in the neutral
        // colour; only "app_write" is highlighted.
        const std::string cap = it == caps.end() ? std::string() : it->second;
        auto* chip = new CatalogChip(_(control_label_ko(c)) + ' ' + _(mode_word(cap)),
                                     cap == "app_write" ? QStringLiteral("EMBER") : QStringLiteral("INK_SOFT"), this);
        chips.push_back(chip);
        row->addWidget(chip);
    }
    for (const auto& [signal, label] : entry_measurements(entry)) {
        auto* chip = new CatalogChip(label, signal == "AUX_TEMP" ? QStringLiteral("AUX") : QStringLiteral("BLUE"), this);
        chips.push_back(chip);
        row->addWidget(chip);
    }
    row->addStretch(1);
    lay->addLayout(row);

    QString description = entry_text(entry);
    if (!entry.selectable()) {
        // Shown in support mode only and never selectable: faint as a whole, with the reason on the row itself,
        // so a click that does nothing does not look like a broken one.
        const QString why = _("추후 지원 기종은 선택할 수 없습니다");
        auto* reason = new QLabel(why, this);
        reason->setObjectName(QStringLiteral("catalogRowReason"));
        reason->setTextFormat(Qt::PlainText);
        reason->setWordWrap(true);
        theme::bind_style(reason, [] { return "color: " + theme::color("INK_SOFT").text() + "; font-size: 12px;"; });
        lay->addWidget(reason);
        auto* faint = new QGraphicsOpacityEffect(this);
        faint->setOpacity(UNSELECTABLE_OPACITY);
        // The effect covers the row with all its children, the reason label included. The row
        // takes ownership of it.
        setGraphicsEffect(faint);
        description = why + QLatin1Char('\n') + description;
    }
    setToolTip(plain_tooltip(description));
    setAccessibleName(description);
    // Binds the first style; until this call the row has neither background nor border.
    set_selected(false);
}

// The selected state is not stored in the row: it lives only in the bound function, and each call
// binds a new one. The selector must match the object name set in the constructor, or the border
// disappears.
void CatalogRow::set_selected(bool selected)
{
    theme::bind_style(this, [selected] {
        return "QWidget#catalogRow { background: " + theme::color("SURFACE").text() + "; border: 1px solid "
               + theme::color(selected ? "EMBER" : "LINE").text()
               + "; border-radius: 8px; } QWidget#catalogRow QLabel { background: transparent; }";
    });
}

} // namespace kt
