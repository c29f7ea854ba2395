#pragma once
// The cloud machine pieces of roaster setup: the registration panel (register, share the address,
// status, register again) and the dialog that imports a machine this computer does not have.
// Main thread only; all network work stays with the cloud service.

#include "roasters/roaster_profile.h"

#include <QDialog>
#include <QWidget>
#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QListWidget;
class QPushButton;

namespace kt {

class CloudService;
class ProfileStore;

class MachineRegistration : public QWidget {
    Q_OBJECT
public:
    // (title, text) -> yes; the default is ask_yes_no.
    using Ask = std::function<bool(const QString& title, const QString& text)>;

    explicit MachineRegistration(CloudService* service, QWidget* parent = nullptr);

    CloudService* service() const { return _service; }
    // The profile last loaded; the wizard clears it when another catalog model is chosen.
    std::optional<RoasterProfile> profile;
    bool editable = true;

    QCheckBox* register_ = nullptr;
    QCheckBox* share = nullptr;
    QLabel* status = nullptr;
    QPushButton* recreate = nullptr;
    // Not in the panel's layout: the hosting screen places it beside its name field.
    QLabel* name_conflict = nullptr;

    void load(const RoasterProfile& p, bool editable = true);
    // The status text as kept (untranslated), after the last refresh.
    const QString& status_text() const { return _statusText; }
    // Writes the choices into a profile being built. ProfileError for a name the cloud refuses.
    void apply(ProfileData& data) const;
    // Asks before registering again; only yes emits recreateRequested.
    void confirm_recreate(const Ask& ask = {});

public Q_SLOTS:
    void refresh();

Q_SIGNALS:
    void recreateRequested();

private:
    CloudService* _service;
    QString _statusText;
};

class MachineImportDialog : public QDialog {
    Q_OBJECT
public:
    MachineImportDialog(CloudService& service, ProfileStore& store, QWidget* parent = nullptr);

    // The profile made from the chosen record; nothing until an import succeeded. Not saved.
    std::optional<RoasterProfile> imported_profile;

    QListWidget* list = nullptr;
    QLabel* message = nullptr;
    QPushButton* refresh_btn = nullptr;
    QPushButton* import_btn = nullptr;
    QPushButton* close_btn = nullptr;

public Q_SLOTS:
    void reload();
    void import_selected();

private:
    CloudService& _service;
    ProfileStore& _store;
};

} // namespace kt
