#pragma once
// The operator's confirmation of a CEROFFEE program start (which program, whether to write the planned
// PH01 first), and the one-line caption of the roaster's state. Main thread only.

#include "core/signals.h"
#include "core/json_text.h"

#include <QDialog>
#include <QPointer>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QTimer;

namespace kt {

class DeviceLink;

class CeroffeeStartDialog : public QDialog {
    Q_OBJECT

public:
    static constexpr int READ_TIMEOUT_MS = 5000;

    CeroffeeStartDialog(QWidget* parent, const QString& program = QStringLiteral("CS"), int planned_ph01 = 170,
                        DeviceLink* link = nullptr);

    ProgramStart start_request() const;
    void accept() override;
    bool read_pending() const { return _readPending; }
    const QString& request_id() const { return _requestId; }
    // The handlers of the link's signals (public so that tests can feed answers).
    void on_profiles_read(const QString& request_id, const QString& connection_id, const Json& records);
    void on_state_changed(const QString& state, const QString& message);
    void on_read_timeout();
    void disconnect_link();

    QComboBox* program_choice = nullptr;
    QLabel* program_warning = nullptr;
    QLabel* program_note = nullptr;
    QLabel* read_error = nullptr;
    QCheckBox* send_box = nullptr;
    QCheckBox* allow_box = nullptr;
    QPushButton* ok_button = nullptr;
    QPushButton* cancel_button = nullptr;
    QTimer* read_timer = nullptr;

private:
    QString selected() const;
    std::optional<int> current_ph01() const;
    QString profile_caption(const QString& program) const;
    void refresh();

    QPointer<DeviceLink> _link;
    int _planned;
    QString _requestId;
    Json _records = Json::object();
    bool _readPending = false;
    QMetaObject::Connection _profilesConnection, _stateConnection;
};

// Runs the dialog modally: the start request when accepted, none when cancelled or closed.
[[nodiscard]] std::optional<ProgramStart> confirm_ceroffee_start(QWidget* parent, const QString& program = QStringLiteral("CS"),
                                                   int planned_ph01 = 170, DeviceLink* link = nullptr);

// "세로피 {program} · {mode}" for a status; the disconnect text when there is none. Translated.
QString device_mode_text(const DeviceStatus* status);

} // namespace kt
