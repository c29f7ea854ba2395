#pragma once
// The dashboard's header row: brand and version, the device connection of the current roaster, the
// simulator's speed, the cloud button with its status, and the doors to analysis, devices and settings.
// Main thread only.

#include <QFrame>
#include <QString>
#include <QStringList>
#include <vector>

class QHBoxLayout;
class QLabel;
class QPushButton;

namespace kt {

class ElidedLabel;

class DashboardHeader : public QFrame {
    Q_OBJECT
public:
    explicit DashboardHeader(QWidget* parent = nullptr);

    // state: "connected", "connecting", "error" or anything else for none; roaster: the name shown.
    void set_connection(const QString& state, const QString& message, const QString& roaster);
    void show_simulator_speed(double speed, bool shown);
    void set_cloud_status(const QString& status, const QString& message, int pending, int failed,
                          const QString& email, const QStringList& failure_lines);
    // A narrow header pads its buttons tightly so their captions fit.
    void set_narrow(bool narrow);

    ElidedLabel* connection_label = nullptr;   // gives way in a narrow header; the buttons keep their captions
    QLabel* speed_badge = nullptr;
    QPushButton* cloud = nullptr;
    QPushButton* analysis_btn = nullptr;
    QPushButton* devices_btn = nullptr;
    QPushButton* settings_btn = nullptr;
    QString cloud_host;   // named by the cloud button's default tooltip

private:
    void style_cloud_button();

    QHBoxLayout* _row = nullptr;
    std::vector<QPushButton*> _buttons;
    const char* _cloud_token = nullptr;   // none until the first cloud status
    bool _narrow = false;
};

} // namespace kt
