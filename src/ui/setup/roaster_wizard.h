#pragma once
// The registration wizard: pick a catalog model, confirm its connection, maximum load and heating
// method, optionally read-test the device, name the roaster and save it. Nothing reaches the profile
// store before Save; a roaster counts as confirmed only for the connection a fresh test really read.
// Main thread only, apart from the read test, which runs on its own short-lived thread.

#include "core/clock.h"
#include "catalog/catalog.h"
#include "roasters/profile_store.h"
#include "roasters/roaster_profile.h"
#include "ui/setup/read_probe.h"

#include <QString>
#include <QWizard>
#include <QWizardPage>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace kt {

class CloudService;
class ConnectionFields;
class MachineRegistration;
class ConnectionGuide;
class ManualUnitsEditor;
class RoastSettingsEditor;
class TroubleshootingHelp;

inline constexpr const char* TEST_EXPIRED_MESSAGE =
    "연결 시험 응답이 오래됐습니다. 다시 시험할 수 있으며 저장도 가능합니다";
inline constexpr const char* SAVE_PERMISSION_NOTE =
    "연결 없이 먼저 저장할 수 있습니다. 원격 제어는 현재 설정의 연결 시험 뒤 연결마다 따로 허용하세요.";
// Item data of a model item in the catalog list: its entry id (text).
inline constexpr int CATALOG_ID_ROLE = Qt::UserRole + 2;

// A page whose Next/Save state follows a rule. Completeness is announced only when it changes:
// re-evaluating the wizard's buttons closes an open drop-down list.
class WizardPage : public QWizardPage {
    Q_OBJECT
public:
    explicit WizardPage(std::function<bool()> rule, QWidget* parent = nullptr);
    bool isComplete() const override;
    // Emits completeChanged when the rule's value differs from the last one announced (always the first time).
    void announce();

private:
    std::function<bool()> _rule;
    std::optional<bool> _announced;
};

class RoasterWizard : public QWizard {
    Q_OBJECT
public:
    // `clock` times the read test and judges its freshness (the system clock when empty); `factory`
    // makes the test's own driver. With `cloud` a saved roaster is registered as a cloud machine.
    explicit RoasterWizard(ProfileStore& store, QWidget* parent = nullptr, std::shared_ptr<const Clock> clock = {},
                           DriverFactory factory = default_driver_factory(), CloudService* cloud = nullptr);
    ~RoasterWizard() override;

    // Prepares a re-registration of the profile's model on the current catalog revision.
    // ProfileError "같은 기종의 지원 사양을 찾을 수 없습니다" before anything changes when no listed entry exists.
    void prefill(const RoasterProfile& profile);
    // Like prefill, for a machine imported from the cloud: also carries its connection, sensor
    // offsets and cloud identity. Raises as prefill does.
    void prefill_cloud(const RoasterProfile& imported);
    // The import dialog (modal), then the cloud prefill; a machine that cannot be added is announced
    // and leaves the wizard as it was.
    void import_from_cloud();
    // The profile the pages describe, validated. ProfileError or DeviceError with a user-facing sentence.
    RoasterProfile profile() const;

    void accept() override;
    void reject() override;
    // Shows the last test's age and freshness; once a test result has expired the save status says so
    // (once per result). Runs every second and after every change.
    void refresh_age();

    const std::string& instance_id() const { return _instance_id; }
    const std::optional<CatalogEntry>& entry() const { return _entry; }
    CloudService* cloud() const { return _cloud; }

    // Page 1
    QLineEdit* search;
    QComboBox* transport_filter;
    QCheckBox* remote_filter;
    QPushButton* import_button;
    QLabel* summary;
    QTreeWidget* catalog_list;
    QLabel* empty_note;
    // Page 2
    QLabel* description;
    ConnectionGuide* guide;
    ConnectionFields* fields;
    QSpinBox* load;
    QComboBox* method;
    QLabel* load_hint;
    ManualUnitsEditor* manual_units;
    QLabel* later_note;
    // Page 3
    QPushButton* test_button;
    QPushButton* later_button;
    QLabel* result;
    QLabel* age;
    TroubleshootingHelp* troubleshooting;
    // Page 4
    RoastSettingsEditor* roast_settings;
    QLineEdit* name;
    MachineRegistration* registration;
    QLabel* save_status;
    QLabel* sources;

    WizardPage* pages[4] = {};
    std::vector<QTreeWidgetItem*> model_items;
    ProbeRunner* runner;

Q_SIGNALS:
    void saved(const kt::RoasterProfile& profile);

private:
    // Shrinks the wizard to the available screen when that is smaller than its size.
    void fit_to_screen(QWidget* near);
    void build_catalog_page();
    void build_connection_page();
    void build_test_page();
    void build_name_page();

    void run_search();
    void build_rows();
    bool eventFilter(QObject* watched, QEvent* event) override;
    void select_item(QTreeWidgetItem* item);
    void load_entry();
    void invalidate();
    void start_test();
    void test_finished(const std::shared_ptr<const ReadProbe>& probe, const QString& failure);
    void open_site_settings(const QString& key);
    [[nodiscard]] bool save(bool recreate = false);
    void refresh_cloud_import();

    bool support_now() const;
    // The profile's cloud identity, or none when another stored profile already holds its machine id:
    // two local profiles of one machine would each take the server's edits, so the new one registers anew.
    RoasterProfile own_cloud_identity(const RoasterProfile& carried) const;
    bool connection_ok() const;
    bool configured() const;
    std::optional<Method> chosen_method() const;
    void set_result(const QString& text, const QString& token);

    ProfileStore& _store;
    CloudService* _cloud;
    std::shared_ptr<const Clock> _clock;
    bool _support_mode;
    std::string _instance_id;
    std::optional<CatalogEntry> _entry;
    std::vector<CatalogEntry> _catalog;          // read once; a model item's data is its index here
    std::shared_ptr<const ReadProbe> _probe;
    QString _tested_at;
    std::string _tested_fingerprint;
    std::string _testing_fingerprint;            // fingerprint of the profile the running test reads
    std::optional<RoasterProfile> _testing_profile;
    bool _expiry_notified = false;
    std::optional<RoasterProfile> _site_profile;
    std::optional<RoasterProfile> _imported_profile;
    QString _result_token = QStringLiteral("INK");
    QTimer* _age_timer;
    int _row_height = 84; // rows not yet built take the height of the last one built
};

} // namespace kt
