#pragma once
// The dashboard's bands under its header: the active band while a batch runs or preheats (back to the
// operate screen, cancel before charge, device settings when disconnected) and the recovery band of batches
// left unsaved. Main thread only.

#include <QFrame>
#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;

namespace kt {

class ActiveBand : public QWidget {
    Q_OBJECT
public:
    explicit ActiveBand(QWidget* parent = nullptr);
    // Shown while active; preparing words it for the time before charge.
    void show_state(bool active, bool preparing, bool queue, bool disconnected);

    QLabel* label = nullptr;
    QPushButton* operate_btn = nullptr;
    QPushButton* cancel_btn = nullptr;
    QPushButton* devices_btn = nullptr;
};

class RecoveryBand : public QFrame {
    Q_OBJECT
public:
    explicit RecoveryBand(QWidget* parent = nullptr);
    // Hidden without unsaved batches; restoring only where the batch can be read.
    void show_summary(int count, const QString& summary, bool can_restore);
    void set_actions_enabled(bool enabled);

    QLabel* text = nullptr;
    QPushButton* restore_btn = nullptr;
    QPushButton* discard_btn = nullptr;
};

} // namespace kt
