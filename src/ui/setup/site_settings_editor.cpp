/*
 * Builds the editable form for a roaster connection's temperature channels and remote-write
 * controls, and turns the edited form back into connection JSON. load() must run first: it takes
 * the driver, the stored connection and the model defaults, and fills one FieldForm per signal and
 * control, with address_fields choosing the inputs for the driver. A FieldForm keeps the value it
 * was given next to the widget's state, so an untouched field reads back unchanged. connection()
 * then lays the form values over a copy of the stored JSON, taking the transport values from the
 * separate ConnectionFields. Bad input there raises ProfileError.
 */
#include "ui/setup/site_settings_editor.h"

#include "core/i18n.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "devices/codecs.h"
#include "catalog/catalog.h"
#include "catalog/site_settings.h"
#include "ui/setup/connection_fields.h"
#include "ui/kit/widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace kt {

// True when the catalog entry has an object for this signal whose "available" is false. A profile
// without a catalog entry, an unlisted signal or a missing "available" key gives false, so lack of
// information does not hide a channel. The entry is looked up by the profile's catalog id, or by
// its own id if it has none.
bool model_lacks_signal(const RoasterProfile& profile, std::string_view signal)
{
    const auto entry = catalog_entry(profile.data().catalog_id_text().value_or(profile.id()));
    if (!entry) return false;
    const Json& measurements = entry->data().at("measurements");
    const auto it = measurements.find(std::string(signal));
    return it != measurements.end() && it->is_object() && it->value("available", Json(true)) == Json(false);
}

namespace {

// Six decimals hold a scale such as 0.003125, but "1.000000" reads as a measurement, not as the plain 1 it is:
// the text stops at the last digit that counts.
class TrimmedDoubleSpin : public QDoubleSpinBox {
public:
    using QDoubleSpinBox::QDoubleSpinBox;
    QString textFromValue(double value) const override
    {
        QString text = QDoubleSpinBox::textFromValue(value);
        const QString point = locale().decimalPoint();
        // Without this guard the loop below would eat zeros that count: with no decimal point,
        // "100" would shrink to "1".
        if (!text.contains(point)) return text;
        while (text.endsWith(QLatin1Char('0'))) text.chop(1);
        // After the zeros are gone "1.000000" is "1.", so the bare point goes too; "0.500000"
        // stops at "0.5" before reaching it.
        if (text.endsWith(point)) text.chop(point.size());
        return text;
    }
};

// Makes line ends visible as backslash pairs so that a command template fits a one-line edit: a
// real line feed after {value} shows as {value}\n. unescape_lines turns the text back before it is
// stored.
std::string escape_lines(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// Reverse of escape_lines for the \r and \n pairs. A backslash before another character, or at the
// very end of the text, is copied as it stands.
std::string unescape_lines(const std::string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'r' || s[i + 1] == 'n')) {
            out += s[i + 1] == 'r' ? '\r' : '\n';
            // Steps over the letter of the pair; otherwise the 'n' of "\n" would be copied again
            // after the line feed.
            ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

using Choices = std::vector<FieldForm::Choice>;
// Choices whose visible text and stored value are the same word.
Choices plain(std::initializer_list<const char*> words)
{
    Choices out;
    for (const char* w : words) out.emplace_back(QString::fromUtf8(w), Json(w));
    return out;
}

// One input of a channel's or control's address: its JSON key, the caption and, when the value
// comes from a closed list, the choices. Without choices the input kind follows from the value,
// see FieldForm::add.
struct AddressField {
    std::string key;
    const char* caption;
    std::optional<Choices> choices;
};

// Which address inputs a driver has, in display order. The same list drives address_fields when
// the form is built and write_fields when it is read, so a key added here is both shown and saved.
// With `command` the list describes a write, so modbus offers "op" in place of "function". A
// driver not handled here gets an empty list.
std::vector<AddressField> fields_for(const std::string& driver, bool command)
{
    if (driver == "modbus") {
        Choices formats;
        for (const auto& f : MODBUS_FORMATS) formats.emplace_back(qs(f.name), Json(std::string(f.name)));
        std::vector<AddressField> out = {{"unit_id", "Unit ID (slave)", std::nullopt},
                                         {"register", "레지스터 주소", std::nullopt},
                                         {"format", "자료형", formats},
                                         {"word_order", "워드 순서",
                                          Choices{{QStringLiteral("Big"), "big"}, {QStringLiteral("Little"), "little"}}}};
        if (command) out.push_back({"op", "쓰기 방식", plain({"write_register", "write_registers", "write_coil"})});
        else out.push_back({"function", "기능 코드", Choices{{QStringLiteral("fc3"), 3}, {QStringLiteral("fc4"), 4}}});
        return out;
    }
    if (driver == "s7") {
        Choices types;
        for (const auto& t : S7_TYPES) types.emplace_back(qs(t.name), Json(std::string(t.name)));
        std::vector<AddressField> out = {{"area", "영역", plain({"DB", "PE", "PA", "MK", "CT", "TM"})},
                                         {"db", "DB 번호", std::nullopt},
                                         {"start", "바이트 주소", std::nullopt},
                                         {"bit", "비트", std::nullopt}};
        if (command) out.push_back({"op", "쓰기 자료형", plain({"write_int", "write_word", "write_dint", "write_real", "write_bool"})});
        else out.push_back({"type", "자료형", types});
        return out;
    }
    if (driver == "websocket") {
        // A websocket write is a whole message, not a flat address; load() adds the "target" and
        // "command_name" fields for it instead.
        if (command) return {};
        return {{"node", "노드 주소", std::nullopt}};
    }
    if (driver == "serial") {
        if (command) return {{"template", "쓰기 명령 ({value})", std::nullopt}};
        return {{"index", "응답 위치", std::nullopt}};
    }
    if (driver == "phidgets") {
        std::vector<AddressField> out = {{"channel", "채널 번호", std::nullopt},
                                         {"hub_port", "허브 포트", std::nullopt},
                                         {"serial_number", "장치 번호", std::nullopt}};
        if (command) out.push_back({"type", "출력 방식", plain({"voltage", "digital"})});
        return out;
    }
    return {};
}

// Value shown for an address key that neither the stored nor the default address holds. The table
// goes first, then the first choice, then 0: "format" gives "uint16", "op" for modbus gives
// "write_register", "register" gives 0. The template entry is already in escaped form, so
// escape_lines leaves it as it is.
Json implicit_default(const AddressField& f)
{
    static const std::map<std::string, Json> table = {
        {"unit_id", 1}, {"format", "uint16"}, {"word_order", "big"}, {"function", 3}, {"area", "DB"}, {"db", 1},
        {"type", "int"}, {"bit", 0}, {"hub_port", nullptr}, {"serial_number", nullptr}, {"template", "{value}\\n"}};
    if (auto it = table.find(f.key); it != table.end()) return it->second;
    if (f.choices && !f.choices->empty()) return f.choices->front().second;
    return 0;
}

// Returns a pointer, so that a key holding null can be told from a missing key; null is a real
// value for "hub_port". The pointer refers into `obj` and must not outlive it.
const Json* member(const Json& obj, const std::string& key)
{
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// Checks one part of a dotted node path: a letter or underscore first, digits allowed after that.
// "heat2" passes, "2heat" does not, and the empty part in "params..heat" fails as well.
bool is_identifier(const QString& part)
{
    if (part.isEmpty()) return false;
    for (int i = 0; i < part.size(); ++i) {
        const QChar c = part.at(i);
        const bool ok = c == QLatin1Char('_') || c.isLetter() || (i > 0 && (c.isDigit() || c.isLetterOrNumber()));
        if (!ok) return false;
    }
    return true;
}

// Returns a copy of the first object in the list whose `key` equals `name`, or a JSON null if
// there is none or `list` is no array. Callers test is_null() to learn whether the profile or the
// defaults have the entry.
Json find_in(const Json& list, const char* key, const std::string& name)
{
    if (!list.is_array()) return nullptr;
    for (const Json& item : list)
        if (item.is_object() && item.value(key, std::string()) == name) return item;
    return nullptr;
}

const char* const CONTROL_NAMES[3] = {"heat", "air", "drum"};

} // namespace

// ---- FieldForm ----

FieldForm::FieldForm(QWidget* parent) : QWidget(parent)
{
    form = new QFormLayout(this);
}

FieldForm::Field* FieldForm::find(const std::string& key)
{
    for (Field& f : _fields)
        if (f.key == key) return &f;
    return nullptr;
}
const FieldForm::Field* FieldForm::find(const std::string& key) const { return const_cast<FieldForm*>(this)->find(key); }
bool FieldForm::has(const std::string& key) const { return find(key) != nullptr; }

// Creates the row for one value. The kind of input follows from the options and then from the type
// of `current`: choices give a combo box, a boolean a check box, an integer or optional value a
// spin box, another number a decimal spin box, the rest a text line. The type of `current`
// therefore matters: a JSON 1 without options.real gets an integer box that cannot take 0.1.
void FieldForm::add(const std::string& key, const QString& caption, const Json& current, const Json& default_value,
                    Options options)
{
    Field f;
    f.key = key;
    f.shown = current;
    f.optional = options.optional;
    const auto [low, high] = options.limits;
    QWidget* w = nullptr;
    if (options.choices) {
        auto* box = new QComboBox(this);
        for (const auto& [text, data] : *options.choices) {
            // The combo row carries the position in f.options, because the choice itself is a JSON
            // value; state(), read() and write() go through this position.
            f.options.push_back(data);
            box->addItem(_(text), int(f.options.size() - 1));
        }
        // Connected after the items are in, since adding the first item to an empty combo box
        // already selects it and signals a change.
        connect(box, &QComboBox::currentIndexChanged, this, [this] { edited(); });
        w = box;
    } else if (current.is_boolean()) {
        auto* box = new QCheckBox(this);
        connect(box, &QCheckBox::toggled, this, [this] { edited(); });
        w = box;
    } else if (!options.real && (options.optional || current.is_number_integer() || current.is_number_unsigned())) {
        auto* box = new QSpinBox(this);
        // For an optional value -1 stands for "not set". It has to be the minimum, because Qt
        // shows the special text at the minimum only; read() turns it back into null.
        box->setRange(options.optional ? -1 : int(std::trunc(low)), int(std::trunc(high)));
        if (options.optional) box->setSpecialValueText(_("기본 연결값"));
        connect(box, &QSpinBox::valueChanged, this, [this] { edited(); });
        w = box;
    } else if (current.is_number()) {
        auto* box = new TrimmedDoubleSpin(this);
        box->setDecimals(6);
        box->setRange(low, high);
        connect(box, &QDoubleSpinBox::valueChanged, this, [this] { edited(); });
        w = box;
    } else {
        auto* edit = new QLineEdit(this);
        connect(edit, &QLineEdit::textChanged, this, [this] { edited(); });
        w = edit;
    }
    w->setObjectName(QStringLiteral("site_") + qs(key));
    f.widget = w;
    f.caption_plain = _(caption);
    f.caption = new QLabel(f.caption_plain, this);
    auto* row = new QWidget(this);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(w, 1);
    auto* reset_button = new QPushButton(_("기종 기본값으로"), row);
    reset_button->setObjectName(QStringLiteral("reset_") + qs(key));
    line->addWidget(reset_button);
    form->addRow(f.caption, row);
    fields[key] = w;
    defaults[key] = default_value;
    reset_buttons[key] = reset_button;
    connect(reset_button, &QPushButton::clicked, this, [this, key] { reset(key); });
    // Works on the stored copy from here on, as `f` has been moved from. The maps above must be
    // filled already, because update_marks() looks up the default and the reset button by key.
    _fields.push_back(std::move(f));
    Field& kept = _fields.back();
    {
        // The first write is loading, not an edit: with the signals live it would reach edited()
        // and emit changed().
        const QSignalBlocker block(w);
        write(kept, current);
    }
    // Taken after the write, so it holds what the widget made of the value, including rounding or
    // clamping. read() relies on this to recognise an untouched field.
    kept.initial = state(kept);
    update_marks();
}

// Comparable snapshot of what the widget shows now. A combo box gives the chosen option as JSON
// text, or an invalid QVariant when nothing is selected.
QVariant FieldForm::state(const Field& f) const
{
    if (auto* box = qobject_cast<QComboBox*>(f.widget))
        return box->currentIndex() < 0 ? QVariant() : QVariant(qs(json_dumps(f.options.at(box->currentData().toInt()))));
    if (auto* c = qobject_cast<QCheckBox*>(f.widget)) return c->isChecked();
    if (auto* i = qobject_cast<QSpinBox*>(f.widget)) return i->value();
    if (auto* d = qobject_cast<QDoubleSpinBox*>(f.widget)) return d->value();
    return static_cast<QLineEdit*>(f.widget)->text();
}

// Gives the field's current JSON value. If the widget still shows its initial state, the original
// value is returned rather than the widget's: a scale of 0.1234567 appears as 0.123457 with six
// decimals, yet reads back as 0.1234567. The same keeps a stored value that is missing from the
// choices, or lies outside the spin box's range, until the operator changes the field.
Json FieldForm::read(const Field& f) const
{
    if (state(f) == f.initial) return f.shown;
    if (auto* box = qobject_cast<QComboBox*>(f.widget))
        return box->currentIndex() < 0 ? Json() : f.options.at(box->currentData().toInt());
    if (auto* c = qobject_cast<QCheckBox*>(f.widget)) return c->isChecked();
    if (auto* i = qobject_cast<QSpinBox*>(f.widget)) {
        if (f.optional && i->value() == -1) return nullptr;
        return i->value();
    }
    if (auto* d = qobject_cast<QDoubleSpinBox*>(f.widget)) return d->value();
    return u8(static_cast<QLineEdit*>(f.widget)->text());
}

// Puts a value into the widget without blocking its signals, so a real change runs edited() unless
// the caller blocks them. `shown` and `initial` stay as they are. A non-number in a number box
// becomes 0, except null in an optional field, which becomes -1.
void FieldForm::write(Field& f, const Json& value)
{
    if (auto* box = qobject_cast<QComboBox*>(f.widget)) {
        int found = -1;
        for (std::size_t i = 0; i < f.options.size(); ++i)
            if (f.options[i] == value) {
                found = box->findData(int(i));
                break;
            }
        // With no matching option `found` is still -1, which clears the selection instead of
        // picking a wrong entry.
        box->setCurrentIndex(found);
    } else if (auto* c = qobject_cast<QCheckBox*>(f.widget)) {
        c->setChecked(value.is_boolean() && value.get<bool>());
    } else if (auto* i = qobject_cast<QSpinBox*>(f.widget)) {
        if (value.is_null() && f.optional) i->setValue(-1);
        else i->setValue(value.is_number() ? int(std::clamp(std::trunc(value.get<double>()), double(i->minimum()),
                                                            double(i->maximum())))
                                           : 0);
    } else if (auto* d = qobject_cast<QDoubleSpinBox*>(f.widget)) {
        d->setValue(value.is_number() ? value.get<double>() : 0.0);
    } else {
        static_cast<QLineEdit*>(f.widget)->setText(qs(field_text(value)));
    }
}

// Compares each field's read() value with its default, puts the dot before the caption on a
// difference and enables the reset button just then. The caption is rebuilt from caption_plain, so
// dots do not pile up.
void FieldForm::update_marks()
{
    for (Field& f : _fields) {
        const bool differs = read(f) != defaults.at(f.key);
        f.caption->setText(differs ? QStringLiteral("● ") + f.caption_plain : f.caption_plain);
        reset_buttons.at(f.key)->setEnabled(differs);
    }
}

void FieldForm::edited()
{
    update_marks();
    // During reset_all() the single widget signals still refresh the marks, but listeners get one
    // changed() at the end rather than one per field.
    if (!_resetting) Q_EMIT changed();
}

// Writes the default through the live widget, so marks and changed() follow from its signal; if
// the widget already shows that value, nothing is emitted. Unknown keys are ignored.
void FieldForm::reset(const std::string& key)
{
    if (Field* f = find(key)) write(*f, defaults.at(key));
}

void FieldForm::reset_all()
{
    _resetting = true;
    for (Field& f : _fields) write(f, defaults.at(f.key));
    _resetting = false;
    update_marks();
    // Emitted even if the fields already stood at their defaults, so a listener must not take it
    // as proof of a difference.
    Q_EMIT changed();
}

Json FieldForm::values() const
{
    Json out = Json::object();
    for (const Field& f : _fields) out[f.key] = read(f);
    return out;
}

// An unknown key yields null, the same as an optional field that is not set; use has() to tell
// them apart.
Json FieldForm::value(const std::string& key) const
{
    const Field* f = find(key);
    return f ? read(*f) : Json();
}

void FieldForm::set_value(const std::string& key, const Json& value)
{
    if (Field* f = find(key)) write(*f, value);
}

// The caption as displayed, including the leading dot when the value differs from its default.
QString FieldForm::caption_text(const std::string& key) const
{
    const Field* f = find(key);
    return f ? f->caption->text() : QString();
}

// ---- building blocks ----

Json address_template(const std::string& driver, const std::string& signal)
{
    if (driver == "modbus")
        return {{"unit_id", 1}, {"register", 0}, {"function", 4}, {"format", "uint16"}, {"word_order", "big"}};
    if (driver == "s7") return {{"area", "DB"}, {"db", 1}, {"start", 0}, {"type", "int"}, {"bit", 0}};
    if (driver == "websocket") {
        static const std::map<std::string, const char*> nodes = {
            {"BT", "beanTemp"}, {"ET", "environmentTemp"}, {"DRUM_TEMP", "drumTemp"}, {"AUX_TEMP", "auxTemp"}};
        auto it = nodes.find(signal);
        return {{"node", it == nodes.end() ? "" : it->second}};
    }
    if (driver == "serial") return {{"index", 0}};
    if (driver == "phidgets") return {{"channel", 0}};
    return Json::object();
}

// Adds the driver's address inputs to the form. The shown value is the stored one, else the model
// default, else the implicit default; the reset value skips the stored one. With unit_id 5 stored
// and 1 in the defaults, the field shows 5, carries the dot and resets to 1.
void address_fields(FieldForm& form, const std::string& driver, const Json& current, const Json& default_address,
                    bool command)
{
    for (const AddressField& f : fields_for(driver, command)) {
        const Json implicit = implicit_default(f);
        Json shown = implicit, def = implicit;
        if (const Json* d = member(default_address, f.key)) shown = def = *d;
        if (const Json* c = member(current, f.key)) shown = *c;
        // Both sides are escaped, otherwise an unchanged template would differ from its default
        // and be marked.
        if (f.key == "template") {
            if (shown.is_string()) shown = escape_lines(shown.get<std::string>());
            if (def.is_string()) def = escape_lines(def.get<std::string>());
        }
        FieldForm::Options options;
        options.choices = f.choices;
        options.limits = {0, 4000000};
        // These two may be null, so they get the "not set" position at -1.
        options.optional = f.key == "hub_port" || f.key == "serial_number";
        form.add(f.key, QString::fromUtf8(f.caption), shown, def, options);
    }
}

// Finds where a message carries the written value: a depth-first search for the first string that
// is exactly "{value}", returned as a dotted path. {"command": "setControlParams", "params":
// {"heat": "{value}"}} gives "params.heat". Arrays are not searched; no match gives an empty
// string.
std::string placeholder_path(const Json& message, const std::string& prefix)
{
    if (!message.is_object()) return {};
    for (auto it = message.begin(); it != message.end(); ++it) {
        const std::string path = prefix.empty() ? it.key() : prefix + "." + it.key();
        if (it.value().is_string() && it.value().get<std::string>() == "{value}") return path;
        if (it.value().is_object()) {
            const std::string inner = placeholder_path(it.value(), path);
            if (!inner.empty()) return inner;
        }
    }
    return {};
}

// Returns a copy of the message with "{value}" moved to the dotted `path`, creating the objects on
// the way. Moving "params.heat" to "data.heat" adds "data" and leaves "params" behind as an empty
// object. Throws ProfileError if a part of the path is no identifier, or if the path meets an
// existing entry; the caller's message stays unchanged.
Json move_placeholder(const Json& message, const std::string& path)
{
    const std::string current = placeholder_path(message);
    const QStringList parts = qs(path).split(QLatin1Char('.'));
    if (path.empty() || !std::all_of(parts.begin(), parts.end(), is_identifier))
        throw ProfileError(QStringLiteral("쓰기 값의 노드 주소가 잘못됐습니다"));
    Json copy = message.is_object() ? message : Json::object();
    // The old placeholder goes first, so that the new path may run through its place:
    // "params.heat" can move to "params.heat.level", which would otherwise collide with the string
    // at "heat".
    if (!current.empty()) {
        const QStringList old = qs(current).split(QLatin1Char('.'));
        Json* node = &copy;
        for (int i = 0; i + 1 < old.size(); ++i) node = &(*node)[u8(old[i])];
        node->erase(u8(old.back()));
    }
    Json* node = &copy;
    for (int i = 0; i < parts.size(); ++i) {
        const std::string part = u8(parts[i]);
        const bool last = i + 1 == parts.size();
        if (last) {
            // An existing entry at the target belongs to the message, so it is refused rather than
            // overwritten.
            if (node->contains(part)) throw ProfileError(QStringLiteral("쓰기 값 주소가 메시지 항목과 겹칩니다"));
            (*node)[part] = "{value}";
        } else {
            if (!node->contains(part)) (*node)[part] = Json::object();
            else if (!(*node)[part].is_object())
                throw ProfileError(QStringLiteral("쓰기 값 주소가 메시지 항목과 겹칩니다"));
            node = &(*node)[part];
        }
    }
    return copy;
}

// ---- SiteSettingsEditor ----

SiteSettingsEditor::SiteSettingsEditor(ConnectionFields* fields, QWidget* parent)
    : QWidget(parent), connection_fields(fields)
{
    setObjectName(QStringLiteral("site_settings"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(label(QStringLiteral("● 표시는 기종 기본값과 다른 항목입니다."), QStringLiteral("faint"), true, this));
    auto* transport_reset = new QPushButton(_("통신값 전체 · 기종 기본값으로"), this);
    transport_reset->setObjectName(QStringLiteral("reset_transport"));
    layout->addWidget(transport_reset);
    layout->addWidget(label(QStringLiteral("측정 채널"), QStringLiteral("title"), false, this));
    channel_tabs = new QTabWidget(this);
    channel_tabs->setObjectName(QStringLiteral("channel_tabs"));
    layout->addWidget(channel_tabs);
    auto* channels_reset = new QPushButton(_("측정 채널 전체 · 기종 기본값으로"), this);
    channels_reset->setObjectName(QStringLiteral("reset_channels"));
    layout->addWidget(channels_reset);
    advanced_toggle = new QPushButton(_("고급 · 주의 · 원격 쓰기 주소 ▸"), this);
    advanced_toggle->setObjectName(QStringLiteral("advanced_writes"));
    advanced_toggle->setCheckable(true);
    layout->addWidget(advanced_toggle);
    advanced = new QWidget(this);
    auto* adv = new QVBoxLayout(advanced);
    adv->setContentsMargins(0, 0, 0, 0);
    adv->addWidget(label(QStringLiteral("쓰기 주소·범위는 제조사 문서로 확인하세요. 저장하면 쓰기 허용을 다시 받아야 합니다."),
                         QStringLiteral("faint"), true, advanced));
    control_tabs = new QTabWidget(advanced);
    control_tabs->setObjectName(QStringLiteral("control_tabs"));
    adv->addWidget(control_tabs);
    control_confirm = new QCheckBox(_("제조사 문서로 확인한 주소입니다"), advanced);
    control_confirm->setObjectName(QStringLiteral("control_confirm"));
    adv->addWidget(control_confirm);
    auto* controls_reset = new QPushButton(_("제어 전체 · 기종 기본값으로"), advanced);
    controls_reset->setObjectName(QStringLiteral("reset_controls"));
    adv->addWidget(controls_reset);
    advanced->hide();
    layout->addWidget(advanced);
    auto* all_reset = new QPushButton(_("현장 맞춤 설정 전체 · 기종 기본값으로"), this);
    all_reset->setObjectName(QStringLiteral("reset_site"));
    layout->addWidget(all_reset);

    // The toggle button's checked state alone drives the visibility, so load() can fold the
    // section by unchecking it.
    connect(advanced_toggle, &QPushButton::toggled, advanced, &QWidget::setVisible);
    connect(transport_reset, &QPushButton::clicked, this, [this] { connection_fields->reset_all(); });
    // Walks the list at the time of the click, because load() replaces the forms.
    connect(channels_reset, &QPushButton::clicked, this, [this] {
        for (auto& [s, f] : channels) f->reset_all();
    });
    connect(controls_reset, &QPushButton::clicked, this, [this] {
        for (auto& [c, f] : controls) f->reset_all();
    });
    connect(all_reset, &QPushButton::clicked, this, &SiteSettingsEditor::reset_all);
}

// Null if the signal has no tab, as for ET on a model without it, or before load() has run. The
// pointer is valid until the next load().
FieldForm* SiteSettingsEditor::channel_form(const std::string& signal) const
{
    for (const auto& [s, f] : channels)
        if (s == signal) return f;
    return nullptr;
}

FieldForm* SiteSettingsEditor::control_form(const std::string& control) const
{
    for (const auto& [c, f] : controls)
        if (c == control) return f;
    return nullptr;
}

// False for a control without a form too, so callers need no separate check.
bool SiteSettingsEditor::control_enabled(const std::string& control) const
{
    const FieldForm* f = control_form(control);
    return f && f->value("enabled") == Json(true);
}

// Puts transport, channels and controls back to their defaults, then emits resetRequested.
// "enabled" is a field like the others, so a control the model defaults lack ends up switched off,
// and the reset of the control forms clears the confirmation.
void SiteSettingsEditor::reset_all()
{
    connection_fields->reset_all();
    for (auto& [s, f] : channels) f->reset_all();
    for (auto& [c, f] : controls) f->reset_all();
    Q_EMIT resetRequested();
}

// Rebuilds both tab sets from the profile; edits not yet taken out through connection() are lost.
// It also fills the per-signal and per-control templates that connection() starts from when a
// newly enabled entry has no stored record.
void SiteSettingsEditor::load(const RoasterProfile& profile)
{
    defaults = defaults_for(profile);
    advanced_toggle->setChecked(false);
    control_confirm->setChecked(false);
    while (channel_tabs->count() > 0) {
        QWidget* page = channel_tabs->widget(0);
        channel_tabs->removeTab(0);
        // Removing a tab does not delete its page. deleteLater() frees it once control is back in
        // the event loop, so a signal still being handled by the page can finish.
        page->deleteLater();
    }
    while (control_tabs->count() > 0) {
        QWidget* page = control_tabs->widget(0);
        control_tabs->removeTab(0);
        page->deleteLater();
    }
    channels.clear();
    controls.clear();
    _channelTemplates.clear();
    _controlTemplates.clear();
    _defaultChannels.clear();
    _defaultControls.clear();
    const Json stored = connection_dict(profile.connection());
    const Json& def_conn = defaults.contains("connection") ? defaults["connection"] : Json::object();
    // Must be set before the loops: the templates and address inputs below depend on it, and
    // connection() uses it later.
    _driver = profile.connection().driver;

    for (std::string_view sv : TEMPERATURES) {
        const std::string signal(sv);
        // No ET tab for a model without ET: its channel could only be a wrong address. (Other sensors a
        // catalog model leaves out by default are still the operator's to add.)
        if (signal == "ET" && model_lacks_signal(profile, signal)) continue;
        Json def = find_in(def_conn.value("channels", Json::array()), "signal", signal);
        // Serves as the default of "enabled": a channel the model does not list is off by default,
        // so a stored one is marked as different and a reset switches it off.
        const bool in_defaults = !def.is_null();
        if (!in_defaults)
            def = {{"signal", signal}, {"address", address_template(_driver, signal)}, {"scale", 1.0},
                   {"offset", 0.0}, {"unit", "C"}, {"label", ""}};
        _channelTemplates[signal] = def;
        _defaultChannels[signal] = def;
        Json cur = find_in(stored["channels"], "signal", signal);
        const bool has = !cur.is_null();
        // A channel that is not stored shows the default values, so switching it on starts from
        // those.
        if (!has) cur = def;
        auto* form = new FieldForm();
        form->add("enabled", QStringLiteral("사용"), has, in_defaults);
        // BT cannot be unticked by hand. A reset can still write the default into the disabled
        // box, which is why connection() checks BT again.
        if (signal == "BT") form->fields["enabled"]->setEnabled(false);
        address_fields(*form, _driver, cur.value("address", Json::object()), def.value("address", Json::object()));
        auto* quick = new QComboBox(form);
        quick->setObjectName(QStringLiteral("quick_scale"));
        quick->addItem(_("배율 선택"));
        quick->addItem(QStringLiteral("×1"), 1.0);
        quick->addItem(QStringLiteral("÷10"), 0.1);
        quick->addItem(QStringLiteral("÷100"), 0.01);
        form->form->addRow(_("빠른 배율"), quick);
        FieldForm::Options real;
        // Forces the decimal box even if the stored scale or offset is a JSON integer such as 1.
        real.real = true;
        form->add("scale", QStringLiteral("배율 · 직접 입력"), cur.value("scale", Json(1.0)), def.value("scale", Json(1.0)), real);
        // activated fires on a choice by the operator, not on a change from code. Row 0 is the
        // prompt and is skipped; "÷10" writes 0.1 into the scale field, whose own signal then
        // updates the dot.
        connect(quick, &QComboBox::activated, form, [form, quick](int index) {
            if (index > 0) form->set_value("scale", quick->itemData(index).toDouble());
        });
        form->add("offset", QStringLiteral("오프셋"), cur.value("offset", Json(0.0)), def.value("offset", Json(0.0)), real);
        FieldForm::Options units;
        units.choices = std::vector<FieldForm::Choice>{{QStringLiteral("°C"), "C"}, {QStringLiteral("°F"), "F"}};
        form->add("unit", QStringLiteral("단위"), cur.value("unit", Json("C")), def.value("unit", Json("C")), units);
        if (signal == "AUX_TEMP")
            form->add("label", QStringLiteral("표시 이름"), cur.value("label", Json("")), def.value("label", Json("")));
        connect(form, &FieldForm::changed, this, &SiteSettingsEditor::changed);
        const QString title = signal == "DRUM_TEMP" ? _("드럼 온도") : signal == "AUX_TEMP" ? _("보조 온도") : qs(signal);
        channel_tabs->addTab(form, title);
        channels.emplace_back(signal, form);
    }

    static const std::map<std::string, const char*> captions = {{"heat", "화력"}, {"air", "배기"}, {"drum", "드럼 속도"}};
    for (const char* cname : CONTROL_NAMES) {
        const std::string control(cname);
        // Default write command for a control the model does not list. The read-side keys are
        // dropped and an "op" is added; websocket, serial and phidgets then replace the whole
        // object below.
        Json command = address_template(_driver, "");
        command.erase("function");
        command.erase("type");
        if (_driver == "modbus") command["op"] = "write_register";
        else if (_driver == "s7") command["op"] = "write_int";
        else if (_driver == "websocket" || _driver == "serial") command["op"] = "send";
        else if (_driver == "ceroffee") command["op"] = "heat";
        else command["op"] = "";
        if (_driver == "websocket")
            command = {{"op", "send"}, {"message", {{"command", "setControlParams"}, {"params", {{control, "{value}"}}}}}};
        else if (_driver == "serial") command = {{"op", "send"}, {"template", "{value}\n"}};
        else if (_driver == "phidgets") command = {{"type", "voltage"}, {"channel", 0}};
        Json def = find_in(def_conn.value("controls", Json::array()), "control", control);
        const bool in_defaults = !def.is_null();
        if (!in_defaults) def = {{"control", control}, {"command", command}, {"raw_min", 0.0}, {"raw_max", 100.0}, {"unit", "%"}};
        // The template is the default plus the fields this form does not show, so a newly enabled
        // control is saved as a complete record. `def` itself stays without them.
        Json tmpl = def;
        if (!tmpl.contains("offset")) tmpl["offset"] = 0.0;
        if (!tmpl.contains("integer")) tmpl["integer"] = true;
        if (!tmpl.contains("step_pct")) tmpl["step_pct"] = 5.0;
        _controlTemplates[control] = tmpl;
        _defaultControls[control] = def;
        Json cur = find_in(stored["controls"], "control", control);
        const bool has = !cur.is_null();
        const Json cur_command = has ? cur.value("command", Json::object()) : def.value("command", Json::object());
        const Json def_command = def.value("command", Json::object());
        if (!has) cur = def;
        auto* form = new FieldForm();
        form->add("enabled", QStringLiteral("원격 쓰기 사용"), has, in_defaults);
        address_fields(*form, _driver, cur_command, def_command, true);
        // address_fields adds nothing for a websocket command, so the message is edited through
        // these two: the path of its placeholder and its "command" name.
        if (_driver == "websocket") {
            const Json cur_msg = cur_command.value("message", Json::object());
            const Json def_msg = def_command.value("message", Json::object());
            form->add("target", QStringLiteral("쓰기 값 노드"), placeholder_path(cur_msg), placeholder_path(def_msg));
            form->add("command_name", QStringLiteral("쓰기 명령"), cur_msg.value("command", Json("")),
                      def_msg.value("command", Json("")));
        }
        FieldForm::Options real;
        real.real = true;
        form->add("raw_min", QStringLiteral("원시값 최소"), cur.value("raw_min", Json(0.0)), def.value("raw_min", Json(0.0)), real);
        form->add("raw_max", QStringLiteral("원시값 최대"), cur.value("raw_max", Json(100.0)), def.value("raw_max", Json(100.0)), real);
        form->add("unit", QStringLiteral("단위"), cur.value("unit", Json("%")), def.value("unit", Json("%")));
        // The confirmation applies to the values as they were when it was ticked, so an edit or
        // reset in a control form withdraws it.
        connect(form, &FieldForm::changed, this, [this] {
            control_confirm->setChecked(false);
            Q_EMIT changed();
        });
        control_tabs->addTab(form, _(captions.at(control)));
        controls.emplace_back(control, form);
    }
    // For this driver the forms can be seen but not edited; connection() still reads their values.
    const bool ceroffee = _driver == "ceroffee";
    for (auto& [s, f] : channels) f->setEnabled(!ceroffee);
    for (auto& [c, f] : controls) f->setEnabled(!ceroffee);
}

namespace {
// Writes each field into the target when it already has the key or the value differs from the default.
void write_fields(Json& target, const FieldForm& form, const std::vector<AddressField>& list, bool unescape)
{
    for (const AddressField& f : list) {
        Json v = form.value(f.key);
        if (unescape && f.key == "template" && v.is_string()) v = unescape_lines(v.get<std::string>());
        Json def = form.defaults.at(f.key);
        // The default was escaped for display too; both sides must be in the same form for the
        // comparison.
        if (unescape && f.key == "template" && def.is_string()) def = unescape_lines(def.get<std::string>());
        if (target.contains(f.key) || v != def) target[f.key] = v;
    }
}

// Restores the stored order, because connection() collects untouched entries first and form
// entries after them. With ET, BT stored and BT, ET, AUX_TEMP collected, the result is ET, BT,
// AUX_TEMP.
Json sorted_by(const Json& items, const Json& stored, const char* key)
{
    std::vector<std::string> order;
    if (stored.is_array())
        for (const Json& s : stored) order.push_back(s.value(key, std::string()));
    std::vector<Json> list(items.begin(), items.end());
    std::stable_sort(list.begin(), list.end(), [&](const Json& a, const Json& b) {
        const auto pos = [&](const Json& j) {
            auto it = std::find(order.begin(), order.end(), j.value(key, std::string()));
            // New entries share one position past the end; the stable sort keeps them in the order
            // they were collected.
            return it == order.end() ? order.size() : std::size_t(it - order.begin());
        };
        return pos(a) < pos(b);
    });
    return Json(list);
}
} // namespace

// Builds the connection JSON from the form. It starts from a copy of `stored`, so top-level keys
// not edited here survive. Disabled channels and controls are left out. Throws ProfileError if BT
// is off or a websocket target path is not usable. `stored` should belong to the profile last
// given to load(), since driver and templates come from there.
Json SiteSettingsEditor::connection(const Json& stored) const
{
    Json conn = stored;
    conn["params"] = connection_fields->params(true);
    const Json stored_channels = stored.value("channels", Json::array());
    const Json stored_controls = stored.value("controls", Json::array());

    Json out_channels = Json::array();
    // Channels that are not temperatures have no tab and pass through unchanged. A stored
    // temperature without a tab, such as ET on a model that lacks it, is not carried over.
    for (const Json& ch : stored_channels)
        if (std::find(TEMPERATURES.begin(), TEMPERATURES.end(), ch.value("signal", std::string())) == TEMPERATURES.end())
            out_channels.push_back(ch);
    for (const auto& [signal, form] : channels) {
        const bool enabled = form->value("enabled") == Json(true);
        if (signal == "BT" && !enabled) throw ProfileError(QStringLiteral("BT는 끌 수 없습니다"));
        if (!enabled) continue;
        // Starting from the stored record keeps its keys that the form does not show; a newly
        // enabled channel starts from the default.
        Json ch = find_in(stored_channels, "signal", signal);
        if (ch.is_null()) ch = _defaultChannels.at(signal);
        if (ch.is_null()) ch = _channelTemplates.at(signal);
        if (!ch.contains("address") || !ch["address"].is_object()) ch["address"] = Json::object();
        write_fields(ch["address"], *form, fields_for(_driver, false), false);
        ch["scale"] = form->value("scale");
        ch["offset"] = form->value("offset");
        ch["unit"] = form->value("unit");
        if (signal == "AUX_TEMP") ch["label"] = form->value("label");
        out_channels.push_back(ch);
    }
    Json out_controls = Json::array();
    // Controls other than the three with a tab pass through unchanged.
    for (const Json& c : stored_controls) {
        const std::string name = c.value("control", std::string());
        if (name != "heat" && name != "air" && name != "drum") out_controls.push_back(c);
    }
    for (const auto& [control, form] : controls) {
        if (form->value("enabled") != Json(true)) continue;
        Json c = find_in(stored_controls, "control", control);
        if (c.is_null()) c = _controlTemplates.at(control);
        if (!c.contains("command") || !c["command"].is_object()) c["command"] = Json::object();
        if (_driver == "websocket") {
            Json message = c["command"].value("message", Json::object());
            if (!message.is_object() || message.empty())
                message = {{"command", "setControlParams"}, {"params", {{control, "{value}"}}}};
            const Json target = form->value("target");
            const std::string path = target.is_string() ? target.get<std::string>() : std::string();
            // Moved only on a real change, because move_placeholder would reject an empty path,
            // which is what a message without a placeholder shows.
            if (path != placeholder_path(message)) message = move_placeholder(message, path);
            const Json name = form->value("command_name");
            if (message.value("command", Json()) != name) message["command"] = name;
            // Either way the command ends up with just "op" and "message"; other keys in a stored
            // websocket command are dropped.
            if (c["command"] != Json{{"op", "send"}, {"message", message}})
                c["command"] = {{"op", "send"}, {"message", message}};
        } else {
            // The last argument turns the typed \r and \n back into real line ends in a command
            // template.
            write_fields(c["command"], *form, fields_for(_driver, true), true);
        }
        c["raw_min"] = form->value("raw_min");
        c["raw_max"] = form->value("raw_max");
        c["unit"] = form->value("unit");
        out_controls.push_back(c);
    }
    conn["channels"] = sorted_by(out_channels, stored_channels, "signal");
    conn["controls"] = sorted_by(out_controls, stored_controls, "control");
    return conn;
}

// Picks the widget to focus for a troubleshooting symptom. "transport" takes the first of
// baudrate, host and port that the connection form has, else the whole form. An unknown key gives
// null, so the caller must check the result.
QWidget* focus_site_field(ConnectionFields& fields, SiteSettingsEditor& editor, const std::string& key)
{
    if (key == "transport") {
        for (const char* name : {"baudrate", "host", "port"})
            if (auto it = fields.fields.find(name); it != fields.fields.end()) return it->second;
        return &fields;
    }
    if (key != "scale" && key != "format" && key != "unit") return nullptr;
    // The field must be on the visible page to take the focus. This expects BT to be the first
    // tab, which follows from the order of TEMPERATURES in load().
    editor.channel_tabs->setCurrentIndex(0);
    FieldForm* bt = editor.channel_form("BT");
    if (!bt) return nullptr;
    std::vector<const char*> names;
    if (key == "scale") names = {"scale"};
    else if (key == "format") names = {"word_order", "format", "type"};
    else names = {"unit"};
    for (const char* name : names)
        if (auto it = bt->fields.find(name); it != bt->fields.end()) return it->second;
    return bt;
}

} // namespace kt
