#pragma once
// On-site adjustments of a roaster's connection in forms, never as raw text: the temperature channels
// (address, factor, offset, unit) and the remote-write controls (command, raw range), each field marked
// "● " while it differs from the model default, with resets per field, per section and for everything.
// Drives a ConnectionFields in site mode for the transport values. An untouched field gives back the
// value it was loaded with, so an unedited editor rebuilds the stored connection unchanged.
// Main thread only.
#include "core/json_text.h"
#include "roasters/roaster_profile.h"

#include <QVariant>
#include <QWidget>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QPushButton;
class QTabWidget;

namespace kt {

// True when the profile's catalog model declares that it has no sensor for the signal (a CEROFFEE has
// no ET); false for a profile without a catalog model, whose channels are the operator's to choose.
[[nodiscard]] bool model_lacks_signal(const RoasterProfile& profile, std::string_view signal);

class ConnectionFields;

// A drop-down row: the caption (translated) and the value it stands for.
using FieldChoice = std::pair<QString, Json>;
struct FieldOptions {
    std::optional<std::vector<FieldChoice>> choices;
    std::pair<double, double> limits{-1000000, 1000000};
    bool optional = false;
    bool real = false; // a decimal box even for a whole-number value
};

// Keyed fields with a default each; see add().
class FieldForm : public QWidget {
    Q_OBJECT
public:
    using Choice = FieldChoice;
    using Options = FieldOptions;

    explicit FieldForm(QWidget* parent = nullptr);
    // Widget by the first that holds: choices, a boolean value, optional or a whole number, a real, text.
    void add(const std::string& key, const QString& caption, const Json& current, const Json& default_value,
             Options options = {});
    void reset(const std::string& key);
    void reset_all();
    // Every field's value by key (an untouched field: the value it was added with).
    Json values() const;
    Json value(const std::string& key) const;
    bool has(const std::string& key) const;
    // Writes a value as if typed (the marks and `changed` follow).
    void set_value(const std::string& key, const Json& value);
    QString caption_text(const std::string& key) const;

    std::map<std::string, QWidget*> fields;
    std::map<std::string, Json> defaults;
    std::map<std::string, QPushButton*> reset_buttons;
    QFormLayout* form;

Q_SIGNALS:
    void changed();

private:
    struct Field {
        std::string key;
        QWidget* widget = nullptr;
        QLabel* caption = nullptr;
        QString caption_plain;
        std::vector<Json> options;
        Json shown;
        QVariant initial;
        bool optional = false;
    };
    QVariant state(const Field& f) const;
    Json read(const Field& f) const;
    void write(Field& f, const Json& value);
    void edited();
    void update_marks();
    Field* find(const std::string& key);
    const Field* find(const std::string& key) const;
    std::vector<Field> _fields;
    bool _resetting = false;
};

// The address of a temperature channel that neither the profile nor the model has.
Json address_template(const std::string& driver, const std::string& signal);
// Adds the address (or, with `command`, write-command) fields of the driver.
void address_fields(FieldForm& form, const std::string& driver, const Json& current, const Json& default_address,
                    bool command = false);
// Dotted path of the first item (key order, depth first) whose value is exactly "{value}"; "" for none.
std::string placeholder_path(const Json& message, const std::string& prefix = {});
// A copy with the "{value}" placeholder moved to `path`. ProfileError.
Json move_placeholder(const Json& message, const std::string& path);

class SiteSettingsEditor : public QWidget {
    Q_OBJECT
public:
    explicit SiteSettingsEditor(ConnectionFields* fields, QWidget* parent = nullptr);
    // The caller loads the connection fields in site mode for the same profile first.
    void load(const RoasterProfile& profile);
    // The stored connection form rebuilt from the forms. ProfileError.
    Json connection(const Json& stored) const;
    void reset_all();

    ConnectionFields* connection_fields;
    Json defaults = Json::object(); // {"connection", "sampling_interval"}
    std::vector<std::pair<std::string, FieldForm*>> channels; // BT, ET, DRUM_TEMP, AUX_TEMP
    std::vector<std::pair<std::string, FieldForm*>> controls; // heat, air, drum
    QTabWidget* channel_tabs;
    QTabWidget* control_tabs;
    QCheckBox* control_confirm;
    QPushButton* advanced_toggle;
    QWidget* advanced;
    FieldForm* channel_form(const std::string& signal) const;
    FieldForm* control_form(const std::string& control) const;
    // Whether the control's form has remote write ticked.
    bool control_enabled(const std::string& control) const;

Q_SIGNALS:
    void changed();
    void resetRequested();

private:
    std::string _driver;
    std::map<std::string, Json> _channelTemplates;
    std::map<std::string, Json> _controlTemplates;
    std::map<std::string, Json> _defaultChannels;
    std::map<std::string, Json> _defaultControls;
};

// The widget to focus for a troubleshooting symptom ("transport", "scale", "format", "unit").
QWidget* focus_site_field(ConnectionFields& fields, SiteSettingsEditor& editor, const std::string& key);

} // namespace kt
