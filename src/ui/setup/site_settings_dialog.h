#pragma once
// The wizard's site-settings dialog: adjusts a copy of a not yet saved profile (transport values,
// temperature channels, write controls) and hands back the adjusted profile. Saves nothing and never
// talks to the device; a read test must follow. Main thread only.

#include "catalog/catalog.h"
#include "roasters/roaster_profile.h"

#include <QDialog>
#include <QString>
#include <optional>

class QLabel;
class QPushButton;
class QScrollArea;

namespace kt {

class ConnectionFields;
class SiteSettingsEditor;

class SiteSettingsDialog : public QDialog {
    Q_OBJECT
public:
    // `focus`: the troubleshooting symptom whose field gets the focus when the dialog shows.
    SiteSettingsDialog(const RoasterProfile& profile, const std::optional<CatalogEntry>& entry,
                       QWidget* parent = nullptr, const QString& focus = QStringLiteral("transport"));

    // Builds the adjusted profile; on success keeps it in result_profile and closes accepted,
    // otherwise shows the reason in the status line and stays open.
    void apply();

    std::optional<RoasterProfile> result_profile;
    ConnectionFields* fields;
    SiteSettingsEditor* editor;
    QLabel* status;
    QPushButton* apply_button;
    QPushButton* cancel_button;
    QWidget* focus_target = nullptr;

protected:
    void showEvent(QShowEvent* event) override;

private:
    RoasterProfile _profile;
    QScrollArea* _scroll;
};

} // namespace kt
