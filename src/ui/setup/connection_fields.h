#pragma once
// The connection parameters of one roaster as form fields: the fields a catalog model declares (the
// registration wizard) or the site set of the roaster's driver (device settings, with marks against
// the model defaults and one reset button per field). Turns the fields back into parameters; a field
// the operator has not touched gives back the value it was loaded with, of the same JSON kind, so an
// unedited form returns the stored parameters unchanged. Main thread only.
#include "core/json_text.h"
#include "catalog/catalog.h"

#include <QString>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class QFormLayout;
class QLabel;
class QPushButton;

namespace kt {

// KALVO_SUPPORT_MODE is exactly "1"; read at every call.
[[nodiscard]] bool support_mode();
// A connection value as its text field shows it: numbers and booleans in Python's str form.
std::string field_text(const Json& v);

// One serial port as the serial driver opens it: the device path on POSIX, the port name on Windows.
struct SerialPortEntry {
    QString name;
    QString description;
};
using PortEnumerator = std::function<std::vector<SerialPortEntry>()>;
// The platform's ports through QSerialPortInfo.
PortEnumerator system_ports();

// The fields of a driver's site set (Modbus by the "mode" of `params`).
Json site_fields(const std::string& driver, const Json& params);

class ConnectionFields : public QWidget {
    Q_OBJECT
public:
    explicit ConnectionFields(QWidget* parent = nullptr, PortEnumerator ports = system_ports());

    // Rebuilds the form. Driver: `driver`, else the entry's transport driver. Base parameters: `params`,
    // else the entry's connection defaults; default parameters: `defaults`, else the entry's
    // connection defaults, else the base parameters.
    void load(const std::optional<CatalogEntry>& entry, const std::optional<Json>& params = std::nullopt,
              const std::optional<std::string>& driver = std::nullopt, bool site = false,
              const std::optional<Json>& defaults = std::nullopt);
    // Refreshes the serial port list of the field "port".
    void ports();
    // Validated field values by name. ProfileError.
    Json values(bool allow_missing = false) const;
    // A new mapping: the base parameters updated from the fields (WebSocket: url rebuilt). ProfileError.
    Json params(bool allow_missing = false) const;
    // Validated values that differ from their defaults. ProfileError.
    Json overrides(bool allow_missing = false) const;
    void reset_field(const std::string& name);
    void reset_all();
    // The default of a field (WebSocket host, port and path from the default url).
    Json field_default(const std::string& name) const;
    // The caption as shown, with "● " while the field differs from its default.
    QString caption_text(const std::string& name) const;
    const std::string& driver() const { return _driver; }
    bool site() const { return _site; }

    std::map<std::string, QWidget*> fields;
    std::map<std::string, QPushButton*> reset_buttons;
    QFormLayout* form;
    QPushButton* refresh_ports;
    QLabel* help;

Q_SIGNALS:
    void changed();

private:
    struct Field {
        Json decl;
        QWidget* widget = nullptr;
        QLabel* caption = nullptr;
        QString caption_plain;
        std::vector<Json> options; // drop-down rows' values, by item data index
        Json shown;                // the value the field was loaded with
        QVariant initial;          // widget state right after loading
    };
    QVariant state(const Field& f) const;
    Json read(const Field& f, bool trim) const;
    void write(Field& f, const Json& value);
    void edited();
    void update_marks();
    std::vector<Field> _fields;
    Field* find(const std::string& name);
    const Field* find(const std::string& name) const;
    std::optional<CatalogEntry> _entry;
    bool _site = false;
    std::string _driver;
    Json _base = Json::object();
    Json _defaults = Json::object();
    bool _loading = false;
    PortEnumerator _ports;
};

} // namespace kt
