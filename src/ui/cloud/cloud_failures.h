#pragma once
// Texts that describe an upload the server refused for good, the cloud button's short summary of
// them, and the dialog that re-sends or deletes them through the cloud service. Main thread only.

#include "core/json_text.h"

#include <QDialog>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

class QLabel;
class QPushButton;
class QTableWidget;

namespace kt {

class CloudService;

// Machine id to roaster name. Read from the profile store by whoever owns it, only when an item
// needs it (a machine item whose payload carries no name).
using MachineNames = std::map<QString, QString>;
using MachineNamesSource = std::function<MachineNames()>;

QString failure_kind(const Json& item);
// `names` given: used as is. Not given: `source` is asked (when set) for this one item.
QString failure_target(const Json& item, const std::optional<MachineNames>& names = std::nullopt,
                       const MachineNamesSource& source = {});
QString failure_reason(const Json& item);
// Local time with the zone's abbreviation; empty when the item has no usable "failed_at".
QString failure_time(const Json& item);
// The names the given items need: empty unless one is a machine item without a name.
MachineNames machine_names_for(const std::vector<Json>& items, const MachineNamesSource& source);
// At most four lines: the first three failed items in name order, then "외 {count}건".
QStringList failure_summary(CloudService& service, const MachineNamesSource& source = {});
QStringList failure_summary(const std::vector<Json>& failed, const MachineNamesSource& source = {});

class CloudFailuresDialog : public QDialog {
    Q_OBJECT
public:
    CloudFailuresDialog(CloudService& service, QWidget* parent = nullptr, MachineNamesSource names = {});

    void reload();
    QTableWidget* table() const { return _table; }
    QPushButton* retry_button() const { return _retry; }
    QPushButton* delete_button() const { return _delete; }

private:
    void retry();
    void delete_selected();
    void update_delete();

    CloudService& _service;
    MachineNamesSource _names;
    QTableWidget* _table = nullptr;
    QPushButton* _retry = nullptr;
    QPushButton* _delete = nullptr;
};

} // namespace kt
