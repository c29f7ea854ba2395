/*
 * Lets the user adjust a roaster's connection, control addresses and field defaults on a copy of
 * its profile. The constructor loads the connection fields and the editor that works on them, both
 * from the same profile, and finds the field to focus. Applying rebuilds the connection, derives
 * control capabilities and overrides from it, and tries a driver. Only when all of this succeeds
 * is result_profile set and the dialog accepted, so a caller must check for both; an error is
 * shown in the status line and leaves the dialog open.
 */
#include "ui/setup/site_settings_dialog.h"

#include "core/i18n.h"
#include "devices/driver_registry.h"
#include "catalog/site_settings.h"
#include "ui/setup/connection_fields.h"
#include "ui/setup/site_settings_editor.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <nlohmann/json.hpp>

namespace kt {

namespace {

// Member order carries no meaning here: the rebuilt connection may list members differently.
bool same_value(const Json& a, const Json& b)
{
    // Plain nlohmann::json keeps object members sorted by key, so after the round trip
    // {"a":1,"b":2} and {"b":2,"a":1} are equal. The order within arrays still counts.
    return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

// The result points into controls and is valid only as long as that value lives unchanged. Null
// means that the control has no record, or that controls is not an array.
const Json* control_named(const Json& controls, std::string_view word)
{
    if (!controls.is_array()) return nullptr;
    for (const Json& c : controls)
        if (c.is_object() && c.value("control", Json()) == word) return &c;
    return nullptr;
}

} // namespace

SiteSettingsDialog::SiteSettingsDialog(const RoasterProfile& profile, const std::optional<CatalogEntry>& entry,
                                       QWidget* parent, const QString& focus)
    : QDialog(parent), _profile(profile)
{
    setObjectName(QStringLiteral("siteSettingsDialog"));
    setWindowTitle(_("현장 맞춤 설정"));
    setModal(true);
    resize(960, 600);
    auto* lay = new QVBoxLayout(this);
    auto* note = new QLabel(_("컨트롤러·제조사 값과 비교해 조정하세요. 적용 후 읽기 연결 시험을 다시 해야 등록할 수 있습니다."));
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    lay->addWidget(note);

    _scroll = new QScrollArea;
    _scroll->setWidgetResizable(true);
    auto* inner = new QWidget;
    auto* inner_lay = new QVBoxLayout(inner);
    fields = new ConnectionFields;
    // The editor works on the same fields widget, so both belong to this one dialog and are loaded
    // together below.
    editor = new SiteSettingsEditor(fields);
    inner_lay->addWidget(fields);
    inner_lay->addWidget(editor);
    inner_lay->addStretch(1);
    _scroll->setWidget(inner);
    lay->addWidget(_scroll, 1);

    // The site's default parameters go in beside the current ones, which lets the fields tell the
    // two apart.
    const Json site_defaults = defaults_for(profile);
    fields->load(entry, profile.connection().params, profile.connection().driver, true,
                 site_defaults.at("connection").value("params", Json::object()));
    editor->load(profile);
    // Looked up after both widgets are loaded; the focus itself waits for showEvent().
    focus_target = focus_site_field(*fields, *editor, focus.toStdString());

    status = new QLabel;
    status->setObjectName(QStringLiteral("siteStatus"));
    status->setTextFormat(Qt::PlainText);
    status->setWordWrap(true);
    lay->addWidget(status);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    apply_button = new QPushButton(_("적용"));
    apply_button->setObjectName(QStringLiteral("siteApply"));
    cancel_button = new QPushButton(_("취소"));
    cancel_button->setObjectName(QStringLiteral("siteCancel"));
    buttons->addWidget(apply_button);
    buttons->addWidget(cancel_button);
    lay->addLayout(buttons);
    connect(apply_button, &QPushButton::clicked, this, &SiteSettingsDialog::apply);
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
}

void SiteSettingsDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Scrolling and focus need the laid-out, visible dialog, so they cannot be done in the
    // constructor. Without a matching field the usual focus order applies.
    if (focus_target) {
        _scroll->ensureWidgetVisible(focus_target);
        focus_target->setFocus(Qt::OtherFocusReason);
    }
}

void SiteSettingsDialog::apply()
{
    try {
        // Works on a copy: a throw further down leaves _profile and result_profile untouched, and
        // the user can correct the input and apply again.
        Json stored = _profile.to_dict();
        const Json rebuilt = editor->connection(stored.at("connection"));
        const Json old_controls = stored.at("connection").value("controls", Json::array());
        const Json new_controls = rebuilt.value("controls", Json::array());
        // Changed control records need the confirmation box ticked; a mere reordering of members
        // within a record does not count as a change.
        if (!same_value(old_controls, new_controls) && !editor->control_confirm->isChecked())
            throw ProfileError(QStringLiteral("제어 주소를 바꿀 때는 제조사 문서 확인에 체크하세요"));
        stored["connection"] = rebuilt;

        Json caps = stored.value("control_capabilities", Json::object());
        if (!caps.is_object()) caps = Json::object();
        // Capabilities follow from the control records. An unavailable control stays unavailable.
        // One that has a record keeps its old capability if it had a record before and becomes
        // "app_write" if the record is new. One left without a record becomes "device_manual".
        for (Control c : ROAST_CONTROLS) {
            const std::string word(to_string(c));
            const Capability had = _profile.capability(c);
            if (had == Capability::UNAVAILABLE) {
                caps[word] = "unavailable";
            } else if (control_named(new_controls, word)) {
                caps[word] = control_named(old_controls, word) ? std::string(to_string(had)) : "app_write";
            } else {
                caps[word] = "device_manual";
            }
        }
        stored["control_capabilities"] = caps;
        stored["field_defaults"] = editor->defaults;
        // Overrides are worked out against the editor's defaults and the rebuilt connection; the
        // sampling interval is the one from the original profile.
        stored["field_overrides"] = override_values(editor->defaults, rebuilt, Json(_profile.data().sampling_interval));
        RoasterProfile adjusted = RoasterProfile::from_dict(stored);
        (void)create_driver(adjusted.connection());
        // Set before accept(), because the caller reads it as soon as exec() returns.
        result_profile = std::move(adjusted);
        accept();
    } catch (const UserError& e) {
        status->setText(_(e.message()));
    } catch (const std::exception& e) {
        status->setText(_(QString::fromUtf8(e.what())));
    }
}

} // namespace kt
