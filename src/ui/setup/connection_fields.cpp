/*
 * Builds an editable form for a roaster's connection parameters and turns the input back into
 * JSON, returning untouched values as they were loaded. load() takes the field declarations from
 * site_fields() for a site, else from the catalogue entry, makes a widget for each, and remembers
 * both the loaded value and the widget state it produced. read() compares against that state;
 * values(), params() and overrides() build on it to give checked values, the full parameter set
 * and the differences from the defaults. _loading mutes edited() while load(), ports() and
 * reset_all() move the widgets. WebSocket host, port and path are separate fields here but one url
 * in the parameters: ws_parts() splits it and params() joins it again.
 */
#include "ui/setup/connection_fields.h"

#include "core/i18n.h"
#include "core/net_text.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "roasters/roaster_profile.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSerialPortInfo>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace kt {

// Only the exact value "1" turns it on; unset, empty or "true" all read as off.
bool support_mode() { return qgetenv("KALVO_SUPPORT_MODE") == "1"; }

// Returns a function rather than a list, so that each call asks the system again and a converter
// plugged in after the form was built shows up on the next refresh.
PortEnumerator system_ports()
{
    return [] {
        std::vector<SerialPortEntry> out;
        for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
#ifdef Q_OS_WIN
            out.push_back({info.portName(), info.description()});
#else
            // The full device path (/dev/...), since portName() would give the name without its
            // directory.
            out.push_back({info.systemLocation(), info.description()});
#endif
        }
        return out;
    };
}

namespace {

const char* const WS_FALLBACK_URL = "ws://127.0.0.1:80/";
const char* const AUTO_ALL = "자동 / 전체 장치";
const char* const PORT_PROMPT = "시리얼 포트를 선택하세요";
const char* const PROASTER_HELP =
    "태환 SCM-US48I USB-RS485 컨버터(FTDI VCP): Windows는 장치 관리자의 \"USB Serial Port(COMn)\", macOS는 "
    "/dev/cu.usbserial-… 포트를 선택하세요. 포트가 보이지 않으면 태환 홈페이지 다운로드 센터의 컨버터 드라이버를 설치하세요.";

// Builds one field declaration in the same shape as a catalogue entry's connection_fields, so
// load() treats both alike. A null def or choices leaves the key out altogether, so a default that
// really is null has to be set on the result afterwards.
Json field(const char* name, const char* type, Json def = nullptr, Json choices = nullptr, bool required = false,
           bool optional = false)
{
    Json f = {{"name", name}, {"type", type}};
    if (required) f["required"] = true;
    if (!def.is_null()) f["default"] = std::move(def);
    if (!choices.is_null()) f["choices"] = std::move(choices);
    if (optional) f["optional"] = true;
    return f;
}


// A missing type gives an empty string, which load() shows as a plain line edit.
std::string type_of(const Json& decl) { return decl.value("type", std::string()); }
std::string name_of(const Json& decl) { return decl.value("name", std::string()); }

// The table holds untranslated text and the lookup translates it on each call. A name outside the
// table is shown as it is.
QString caption_for(const std::string& name)
{
    static const std::map<std::string, const char*> captions = {
        {"host", "IPv4 주소"}, {"port", "포트"}, {"machine_id", "로스터기 ID"}, {"unit_id", "Unit ID"},
        {"rack", "Rack"}, {"slot", "Slot"}, {"baudrate", "속도 (baud)"}, {"bytesize", "데이터 비트"},
        {"parity", "패리티"}, {"stopbits", "정지 비트"}, {"timeout", "timeout (초)"}, {"path", "경로"}};
    if (auto it = captions.find(name); it != captions.end()) return _(it->second);
    return qs(name);
}

// Limits of the spin box, and so also what write() clamps to: a port of 70000 is displayed as
// 65535. load() lowers the minimum to -1 for optional fields.
std::pair<int, int> integer_range(const std::string& name)
{
    if (name == "port") return {1, 65535};
    if (name == "baudrate") return {1, 4000000};
    return {0, 2147483647};
}

// A WebSocket URL with its host, port and path filled in. The url member keeps the remaining
// pieces (scheme, user info, query, fragment) that params() needs to put the URL together again.
struct WsParts {
    UrlParts url;
    std::string host;
    int port = 80;
    std::string path;
};
WsParts ws_parts(const Json& params)
{
    std::string text = WS_FALLBACK_URL;
    if (params.is_object() && params.contains("url") && params["url"].is_string()) text = params["url"].get<std::string>();
    auto url = split_url(text);
    if (!url) url = split_url(WS_FALLBACK_URL);
    WsParts p;
    p.url = *url;
    p.host = url->hostname;
    p.port = url->port.value_or(url->scheme == "wss" ? 443 : 80);
    p.path = url->path.empty() ? "/" : url->path;
    return p;
}

// Looks at the name alone, so the port of a serial or Modbus form matches too. Code that means the
// parts of a WebSocket URL has to check _driver as well.
bool is_ws_part(const std::string& name) { return name == "host" || name == "port" || name == "path"; }

// Decides whether a required field counts as unfilled. Zero counts as empty, so a required number
// cannot be 0; false does not.
bool empty_value(const Json& v)
{
    if (v.is_null()) return true;
    if (v.is_string()) return v.get<std::string>().empty();
    if (v.is_number()) return v.get<double>() == 0.0;
    return false;
}

} // namespace

// The declarations for a site form, chosen by driver. Modbus also depends on params["mode"]: "rtu"
// and "ascii" give the serial port fields, anything else the network ones. An unknown driver gives
// an empty array and therefore a form without fields.
Json site_fields(const std::string& driver, const Json& params)
{
    const std::string mode = params.is_object() && params.contains("mode") && params["mode"].is_string()
                                 ? params["mode"].get<std::string>()
                                 : std::string();
    const bool serial_modbus = driver == "modbus" && (mode == "rtu" || mode == "ascii");
    if (driver == "serial" || serial_modbus)
        return Json::array({field("port", "serial_port", nullptr, nullptr, true),
                            field("baudrate", "integer", driver == "serial" ? 115200 : 9600),
                            field("bytesize", "choice", 8, Json::array({5, 6, 7, 8})),
                            field("parity", "choice", "N", Json::array({"N", "E", "O"})),
                            field("stopbits", "choice", 1, Json::array({1, 1.5, 2})),
                            field("timeout", "number", 2.0)});
    if (driver == "modbus" || driver == "ceroffee")
        return Json::array({field("host", "hostname", nullptr, nullptr, true),
                            field("port", "integer", driver == "ceroffee" ? 2500 : 502),
                            field("timeout", "number", 2.0)});
    if (driver == "s7")
        return Json::array({field("host", "hostname", nullptr, nullptr, true), field("port", "integer", 102),
                            field("rack", "integer", 0), field("slot", "integer", 0)});
    // port has no default here because load() and field_default() take it from ws_parts(), which
    // always yields one. machine_id is not part of the URL and stays a parameter of its own.
    if (driver == "websocket")
        return Json::array({field("host", "hostname", nullptr, nullptr, true), field("port", "integer"),
                            field("path", "text", "/"), field("machine_id", "integer", 0)});
    if (driver == "phidgets")
    {
        // Unset by default: the special value reads back as nothing and is not marked.
        Json serial = field("serial_number", "integer", nullptr, nullptr, false, true);
        Json hub = field("hub_port", "integer", nullptr, nullptr, false, true);
        // Set by hand because field() drops a null default. Without the key, field_default() would
        // return "", which a reset would write as 0 instead of the -1 that stands for no value.
        serial["default"] = nullptr;
        hub["default"] = nullptr;
        return Json::array({serial, hub, field("timeout_ms", "integer", 5000)});
    }
    return Json::array();
}

// Creates only the frame: an empty form, with the refresh button and help text hidden until load()
// decides on them. enumerate may be empty; ports() then lists just the prompt and a port already
// configured.
ConnectionFields::ConnectionFields(QWidget* parent, PortEnumerator enumerate)
    : QWidget(parent), _ports(std::move(enumerate))
{
    setObjectName(QStringLiteral("connection_fields"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    form = new QFormLayout();
    layout->addLayout(form);
    refresh_ports = new QPushButton(_("시리얼 포트 목록 새로고침"), this);
    refresh_ports->setObjectName(QStringLiteral("refresh_ports"));
    refresh_ports->hide();
    layout->addWidget(refresh_ports);
    help = new QLabel(this);
    help->setObjectName(QStringLiteral("faint"));
    help->setWordWrap(true);
    help->hide();
    layout->addWidget(help);
    connect(refresh_ports, &QPushButton::clicked, this, [this] { ports(); });
}

// Returns the first field of that name, or null. The pointer goes into _fields, so it must not be
// kept across a load(), which clears and refills the vector.
ConnectionFields::Field* ConnectionFields::find(const std::string& name)
{
    for (Field& f : _fields)
        if (name_of(f.decl) == name) return &f;
    return nullptr;
}
const ConnectionFields::Field* ConnectionFields::find(const std::string& name) const
{
    return const_cast<ConnectionFields*>(this)->find(name);
}

// Rebuilds the whole form. An explicit driver wins over the one in the entry's transport. params
// are the values to edit; defaults are what the marks, resets and overrides() compare with. May be
// called again at any time; earlier widgets and unsaved input are dropped.
void ConnectionFields::load(const std::optional<CatalogEntry>& entry, const std::optional<Json>& params,
                            const std::optional<std::string>& driver, bool site, const std::optional<Json>& defaults)
{
    _loading = true;
    _entry = entry;
    _site = site;
    _driver = driver ? *driver : std::string();
    if (!driver && entry) {
        const Json& t = entry->data().contains("transport") ? entry->data()["transport"] : Json();
        if (t.is_object() && t.contains("driver") && t["driver"].is_string()) _driver = t["driver"].get<std::string>();
    }
    while (form->rowCount() > 0) form->removeRow(0);
    // removeRow() has deleted the row widgets, so the pointers held in these containers must go
    // before anything looks a field up.
    fields.clear();
    reset_buttons.clear();
    _fields.clear();
    const Json entry_defaults = entry && entry->data().contains("connection_defaults") &&
                                        entry->data()["connection_defaults"].is_object()
                                    ? entry->data()["connection_defaults"]
                                    : Json();
    // _base is the starting point of params(), so keys without a field survive a round trip
    // through the form.
    _base = params && params->is_object() ? *params : (entry_defaults.is_object() ? entry_defaults : Json::object());
    // With neither given defaults nor entry defaults, the loaded values serve as their own
    // defaults, and a form that has not been edited shows no marks for them.
    _defaults = defaults && defaults->is_object() ? *defaults : (entry_defaults.is_object() ? entry_defaults : _base);

    Json decls = Json::array();
    if (site) decls = site_fields(_driver, _base);
    else if (entry && entry->data().contains("connection_fields") && entry->data()["connection_fields"].is_array())
        decls = entry->data()["connection_fields"];

    const bool ws = _driver == "websocket";
    const WsParts base_ws = ws_parts(_base);
    for (const Json& decl : decls) {
        if (!decl.is_object()) continue;
        Field f;
        f.decl = decl;
        const std::string name = name_of(decl);
        const std::string type = type_of(decl);
        Json shown;
        // The URL takes precedence for these three names, even when _base also holds a separate
        // host, port or path key.
        if (ws && is_ws_part(name)) {
            shown = name == "host" ? Json(base_ws.host) : name == "port" ? Json(base_ws.port) : Json(base_ws.path);
        } else if (_base.contains(name)) {
            shown = _base[name];
        } else if (decl.contains("default")) {
            shown = decl["default"];
        } else {
            shown = "";
        }
        // Kept next to the widget because the widget may be unable to show it exactly: a timeout
        // of 90 is displayed as 60, yet read() still returns 90 while the field is untouched.
        f.shown = shown;
        QWidget* w = nullptr;
        if (type == "serial_port" || type == "choice") {
            auto* box = new QComboBox(this);
            if (type == "choice" && decl.contains("choices") && decl["choices"].is_array())
                for (const Json& c : decl["choices"]) {
                    // Each item carries its index in f.options as data, not the value itself, so
                    // the chosen JSON value keeps its type: 1.5 stays a number although the list
                    // shows text.
                    f.options.push_back(c);
                    box->addItem(_(qs(field_text(c))), int(f.options.size() - 1));
                }
            connect(box, &QComboBox::currentIndexChanged, this, [this] { edited(); });
            w = box;
        } else if (type == "number") {
            auto* box = new QDoubleSpinBox(this);
            box->setRange(0.01, 60);
            box->setDecimals(3);
            connect(box, &QDoubleSpinBox::valueChanged, this, [this] { edited(); });
            w = box;
        } else if (type == "integer") {
            auto* box = new QSpinBox(this);
            auto [low, high] = integer_range(name);
            if (decl.value("optional", false)) {
                // -1 becomes the minimum because Qt shows the special text only at the minimum.
                // read() turns it back into null, and 0 remains a real value.
                low = -1;
                box->setSpecialValueText(_(AUTO_ALL));
            }
            box->setRange(low, high);
            connect(box, &QSpinBox::valueChanged, this, [this] { edited(); });
            w = box;
        } else {
            auto* edit = new QLineEdit(this);
            if (name == "host") edit->setPlaceholderText(_("기기 화면에서 IP를 확인해 입력하세요"));
            connect(edit, &QLineEdit::textChanged, this, [this] { edited(); });
            w = edit;
        }
        w->setObjectName(QStringLiteral("field_") + qs(name));
        f.widget = w;
        f.caption_plain = caption_for(name);
        f.caption = new QLabel(f.caption_plain, this);
        if (site) {
            auto* row = new QWidget(this);
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(0, 0, 0, 0);
            line->addWidget(w, 1);
            auto* reset = new QPushButton(_("기종 기본값으로"), row);
            reset->setObjectName(QStringLiteral("reset_") + qs(name));
            line->addWidget(reset);
            reset_buttons[name] = reset;
            connect(reset, &QPushButton::clicked, this, [this, name] { reset_field(name); });
            form->addRow(f.caption, row);
        } else {
            form->addRow(f.caption, w);
        }
        fields[name] = w;
        _fields.push_back(std::move(f));
        // Runs under _loading, so a value missing from the choices is not added: the box stays
        // without a selection and read() returns the loaded value. A serial port box has no items
        // yet; ports() fills it below.
        write(_fields.back(), shown);
    }
    bool any_combo = false;
    for (const Field& f : _fields) any_combo = any_combo || qobject_cast<QComboBox*>(f.widget);
    refresh_ports->setVisible(any_combo);
    const bool proaster = entry && entry->data().value("brand", std::string()) == "Proaster";
    help->setVisible(proaster);
    if (proaster) {
        help->setText(_(PROASTER_HELP));
        if (auto it = fields.find("port"); it != fields.end()) it->second->setToolTip(_(PROASTER_HELP));
    }
    ports();
    // Must follow ports(), which selects the configured port. Taken earlier, the state would be
    // that of an empty box, and an untouched port would pass for an edit.
    for (Field& f : _fields) f.initial = state(f);
    _loading = false;
    update_marks();
}

// Lists the ports anew while holding on to the selection. Does nothing unless a field named port
// has the type serial_port.
void ConnectionFields::ports()
{
    Field* f = find("port");
    if (!f || type_of(f->decl) != "serial_port") return;
    auto* box = static_cast<QComboBox*>(f->widget);
    // load() calls this with _loading already set, the refresh button without it, so the earlier
    // value is restored at the end instead of false.
    const bool was_loading = _loading;
    _loading = true;
    const QSignalBlocker block(box);
    QString keep;
    // Row 0 is the prompt, so only a later row is a choice to keep. Otherwise the port from the
    // loaded parameters is looked for.
    if (box->currentIndex() > 0) keep = qs(field_text(f->options.at(box->currentData().toInt())));
    else if (_base.contains("port")) keep = qs(field_text(_base["port"]));
    box->clear();
    f->options.clear();
    f->options.push_back("");
    box->addItem(_(PORT_PROMPT), 0);
    for (const SerialPortEntry& p : _ports ? _ports() : std::vector<SerialPortEntry>{}) {
        f->options.push_back(u8(p.name));
        box->addItem(p.description.isEmpty() ? p.name : p.name + QStringLiteral(" · ") + p.description,
                     int(f->options.size() - 1));
    }
    // Items and options are refilled in step, so an option's index is also its row. The search
    // starts at 1 to skip the prompt.
    int select = 0;
    if (!keep.isEmpty()) {
        for (std::size_t i = 1; i < f->options.size(); ++i)
            if (qs(field_text(f->options[i])) == keep) select = int(i);
        // A port that is not present now gets its own item instead of being lost: with COM5
        // configured and only COM3 found, the rows are prompt, COM3, COM5, and COM5 is selected.
        if (select == 0) {
            f->options.push_back(u8(keep));
            box->addItem(_("{old} · 현재 설정 (연결 확인 필요)", {{"old", keep}}), int(f->options.size() - 1));
            select = box->count() - 1;
        }
    }
    box->setCurrentIndex(select);
    _loading = was_loading;
}

// A comparable snapshot of the widget. For a combo box it is the chosen value, not the row, so a
// port that moves from row 1 to row 2 after a refresh does not count as edited. No selection gives
// an invalid QVariant.
QVariant ConnectionFields::state(const Field& f) const
{
    if (auto* box = qobject_cast<QComboBox*>(f.widget)) {
        if (box->currentIndex() < 0) return QVariant();
        return qs(json_dumps(f.options.at(box->currentData().toInt())));
    }
    if (auto* d = qobject_cast<QDoubleSpinBox*>(f.widget)) return d->value();
    if (auto* i = qobject_cast<QSpinBox*>(f.widget)) return i->value();
    return static_cast<QLineEdit*>(f.widget)->text();
}

// The field's current value. Going back to the initial state by hand also returns the loaded
// value, with its original type. trim affects only text that was edited.
Json ConnectionFields::read(const Field& f, bool trim) const
{
    if (state(f) == f.initial) return f.shown; // untouched: the loaded value, of the same kind
    if (auto* box = qobject_cast<QComboBox*>(f.widget)) {
        if (box->currentIndex() < 0) return nullptr;
        return f.options.at(box->currentData().toInt());
    }
    if (auto* d = qobject_cast<QDoubleSpinBox*>(f.widget)) return d->value();
    if (auto* i = qobject_cast<QSpinBox*>(f.widget)) {
        if (f.decl.value("optional", false) && i->value() == -1) return nullptr;
        return i->value();
    }
    const QString text = static_cast<QLineEdit*>(f.widget)->text();
    return u8(trim ? text.trimmed() : text);
}

// Moves the widget only; f.shown and f.initial stay as loaded, so read() still tells an edited
// field from an untouched one.
void ConnectionFields::write(Field& f, const Json& value)
{
    if (auto* box = qobject_cast<QComboBox*>(f.widget)) {
        int found = -1;
        for (std::size_t i = 0; i < f.options.size(); ++i)
            if (f.options[i] == value && box->findData(int(i)) >= 0) found = box->findData(int(i));
        // Outside loading, as when one field is reset, an unlisted value gets its own item, so
        // that it can be selected and read back exactly.
        if (found < 0 && !_loading) {
            f.options.push_back(value);
            const QString text = value.is_string() && value.get<std::string>().empty() ? _(PORT_PROMPT)
                                                                                         : _(qs(field_text(value)));
            box->addItem(text, int(f.options.size() - 1));
            found = box->count() - 1;
        }
        box->setCurrentIndex(found);
    } else if (auto* d = qobject_cast<QDoubleSpinBox*>(f.widget)) {
        d->setValue(value.is_number() ? value.get<double>() : 0.0);
    } else if (auto* i = qobject_cast<QSpinBox*>(f.widget)) {
        if (value.is_null() && f.decl.value("optional", false)) {
            i->setValue(-1);
        } else {
            double v = value.is_number() ? value.get<double>() : 0.0;
            if (value.is_string() && !value.get<std::string>().empty()) v = QString::fromStdString(value.get<std::string>()).toDouble();
            // Truncated and clamped while still a double, because converting an out-of-range
            // double to int is undefined. "502.9" becomes 502; text that is not a number becomes 0
            // and is then raised to the minimum.
            v = std::clamp(std::trunc(v), double(i->minimum()), double(i->maximum()));
            i->setValue(int(v));
        }
    } else {
        static_cast<QLineEdit*>(f.widget)->setText(qs(field_text(value)));
    }
}

// Looks in _defaults first, then in the declaration, and ends with "". For WebSocket the three URL
// parts come from the default url, since _defaults need not hold them as keys.
Json ConnectionFields::field_default(const std::string& name) const
{
    if (_driver == "websocket" && is_ws_part(name)) {
        const WsParts p = ws_parts(_defaults);
        return name == "host" ? Json(p.host) : name == "port" ? Json(p.port) : Json(p.path);
    }
    if (_defaults.contains(name)) return _defaults[name];
    if (const Field* f = find(name); f && f->decl.contains("default")) return f->decl["default"];
    return "";
}

QString ConnectionFields::caption_text(const std::string& name) const
{
    const Field* f = find(name);
    return f ? f->caption->text() : QString();
}

// Compares untrimmed text, so a trailing space already marks an edited field. The caption is
// rebuilt from caption_plain each time, which keeps the dots from piling up.
void ConnectionFields::update_marks()
{
    for (Field& f : _fields) {
        const std::string name = name_of(f.decl);
        const bool differs = read(f, false) != field_default(name);
        f.caption->setText(differs ? QStringLiteral("● ") + f.caption_plain : f.caption_plain);
        if (auto it = reset_buttons.find(name); it != reset_buttons.end()) it->second->setEnabled(differs);
    }
}

void ConnectionFields::edited()
{
    if (_loading) return;
    update_marks();
    Q_EMIT changed();
}

// Leaves the marks and the changed signal to the widget: write() alters it, its own signal reaches
// edited(), and that does both.
void ConnectionFields::reset_field(const std::string& name)
{
    Field* f = find(name);
    if (!f) return;
    write(*f, field_default(name));
}

// Writes all fields under _loading, so that listeners get a single changed signal after the last
// one and never see a half-reset form.
void ConnectionFields::reset_all()
{
    const bool was = _loading;
    _loading = true;
    for (Field& f : _fields) write(f, field_default(name_of(f.decl)));
    _loading = was;
    update_marks();
    Q_EMIT changed();
}

// Returns a value for each field, or throws ProfileError at the first bad one. allow_missing
// accepts blanks only: a host that is filled in must still be an IPv4 address.
Json ConnectionFields::values(bool allow_missing) const
{
    if (!_entry && !_site) throw ProfileError(QStringLiteral("카탈로그 연결 필드가 없습니다"));
    Json out = Json::object();
    for (const Field& f : _fields) {
        const std::string name = name_of(f.decl);
        Json v = read(f, true);
        if (f.decl.value("required", false) && empty_value(v) && !allow_missing)
            throw ProfileError(qs(name) + QStringLiteral(": ") + QStringLiteral("연결 값을 입력하세요"));
        if (name == "host") {
            const std::string text = v.is_string() ? v.get<std::string>() : field_text(v);
            if ((!text.empty() || !allow_missing) && !is_ipv4(text))
                throw ProfileError(QStringLiteral("IPv4 주소를 입력하세요 (예: 192.168.1.10)"));
        }
        out[name] = std::move(v);
    }
    return out;
}

// The complete parameters to store: _base with the fields laid over it and, for WebSocket, host,
// port and path folded into url. Throws what values() throws, and also on a malformed path.
Json ConnectionFields::params(bool allow_missing) const
{
    const Json vals = values(allow_missing);
    Json copy = _base;
    for (const Field& f : _fields) {
        const std::string name = name_of(f.decl);
        const Json& v = vals[name];
        const Json declared = f.decl.contains("default") ? f.decl["default"] : Json("");
        // A default that was not stored before is left out: a timeout of 2.0 absent from _base
        // stays absent. host, port and path are written in any case, so a Modbus port of 502 is
        // stored explicitly.
        if (copy.contains(name) || v != declared || is_ws_part(name)) copy[name] = v;
    }
    if (_driver != "websocket") return copy;
    const WsParts old = ws_parts(copy);
    std::string host = old.host, path;
    int port = old.port;
    // Tells a form without a path field, which keeps the path of the old URL, from an empty path,
    // which is refused.
    bool has_path_field = false;
    if (copy.contains("host")) {
        host = field_text(copy["host"]);
        copy.erase("host");
    }
    if (copy.contains("port")) {
        if (copy["port"].is_number()) port = copy["port"].get<int>();
        copy.erase("port");
    }
    if (copy.contains("path")) {
        has_path_field = true;
        const Json p = copy["path"];
        copy.erase("path");
        if (!p.is_string()) throw ProfileError(QStringLiteral("WebSocket 경로는 /로 시작해야 합니다"));
        path = p.get<std::string>();
    }
    if (!has_path_field) path = old.path;
    // "?" and "#" would start the query or fragment, which are carried over separately from the
    // old URL.
    if (path.empty() || path[0] != '/' || path.find_first_of("?# ") != std::string::npos)
        throw ProfileError(QStringLiteral("WebSocket 경로는 /로 시작해야 합니다"));
    if (host == old.host && port == old.port && path == old.path) {
        if (!copy.contains("url")) copy["url"] = WS_FALLBACK_URL;
        return copy;
    }
    std::string url = old.url.scheme + "://";
    if (old.url.has_userinfo) url += old.url.userinfo + "@";
    url += host + ":" + fmt::format("{}", port) + path;
    if (!old.url.query.empty()) url += "?" + old.url.query;
    if (!old.url.fragment.empty()) url += "#" + old.url.fragment;
    copy["url"] = url;
    return copy;
}

// Only the fields that differ from their defaults, under their field names. WebSocket parts stay
// separate here, as they are not joined into a url. Empty when all fields match.
Json ConnectionFields::overrides(bool allow_missing) const
{
    const Json vals = values(allow_missing);
    Json out = Json::object();
    for (auto it = vals.begin(); it != vals.end(); ++it)
        if (it.value() != field_default(it.key())) out[it.key()] = it.value();
    return out;
}

// The text of a JSON value for line edits, choice items and port comparison. Null gives an empty
// string, strings come without quotes, and arrays and objects as JSON.
std::string field_text(const Json& v)
{
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_number_integer()) return fmt::format("{}", v.get<std::int64_t>());
    if (v.is_number_unsigned()) return fmt::format("{}", v.get<std::uint64_t>());
    if (v.is_number_float()) return py_repr(v.get<double>());
    if (v.is_null()) return "";
    return json_dumps(v);
}

} // namespace kt
