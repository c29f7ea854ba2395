/*
 * Shows and edits a roaster's cloud registration, and builds a profile from a machine that is
 * registered in the cloud but absent from this computer. The panel takes a profile through load,
 * recomputes its texts and buttons in refresh when the tick box or the service's state changes,
 * and hands the choices back through apply. Registering again is requested by signal, not done
 * here. The dialog lists the service's machines minus the local and the retired ones, keeps each
 * record's JSON in its row, and turns the selected row into imported_profile before it accepts.
 */
#include "ui/cloud/cloud_machines.h"

#include "cloud/cloud_api.h"
#include "cloud/cloud_service.h"
#include "cloud/machine_status.h"
#include "cloud/machines.h"
#include "core/i18n.h"
#include "core/text_util.h"
#include "roasters/profile_store.h"
#include "ui/kit/dialogs.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <set>

namespace kt {

namespace {

// Turns the UTF-8 status constants into the untranslated text that refresh both stores and
// compares.
QString source(const char* text) { return QString::fromUtf8(text); }

// A record that is no object, a missing key or a value that is not a string gives an empty text,
// so a row can still be built from an incomplete record.
QString machines_text_of(const Json& record, const char* key)
{
    if (!record.is_object()) return {};
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? qs(it->get<std::string>()) : QString();
}

} // namespace

// ---- MachineRegistration ----

MachineRegistration::MachineRegistration(CloudService* service, QWidget* parent) : QWidget(parent), _service(service)
{
    setObjectName(QStringLiteral("cloudMachineRegistration"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    register_ = new QCheckBox(_("클라우드 장비에 등록"), this);
    register_->setObjectName(QStringLiteral("cloudRegister"));
    register_->setChecked(true);
    share = new QCheckBox(_("연결 주소도 저장(IP·포트 이름)"), this);
    share->setObjectName(QStringLiteral("cloudShare"));
    share->setChecked(true);
    status = new QLabel(this);
    status->setObjectName(QStringLiteral("soft"));
    status->setWordWrap(true);
    recreate = new QPushButton(_("다시 등록"), this);
    recreate->setObjectName(QStringLiteral("cloudRecreate"));
    layout->addWidget(register_);
    layout->addWidget(share);
    layout->addWidget(status);
    layout->addWidget(recreate, 0, Qt::AlignLeft);
    name_conflict = new QLabel(_("클라우드에 같은 이름의 장비가 있습니다"), this);
    name_conflict->setObjectName(QStringLiteral("cloudNameConflict"));
    name_conflict->setWordWrap(true);
    name_conflict->setMaximumWidth(320);
    name_conflict->hide();

    // Connected only now that the child widgets exist: refresh uses share, status, recreate and
    // name_conflict, and a toggled signal from the setChecked calls above would have met null
    // pointers.
    connect(register_, &QCheckBox::toggled, this, [this](bool) { refresh(); });
    connect(recreate, &QPushButton::clicked, this, [this] { confirm_recreate(); });
    if (_service) {
        connect(_service, &CloudService::machinesChanged, this, [this](kt::MachineListPtr) { refresh(); });
        connect(_service, &CloudService::statusChanged, this, [this](const QString&, const QString&) { refresh(); });
    }
    refresh();
}

// The profile and the editable flag are stored before the boxes change, because setChecked can
// emit toggled and so run refresh, which reads both. The closing refresh covers a tick that stays
// as it was and sends no signal.
void MachineRegistration::load(const RoasterProfile& p, bool editable_form)
{
    profile = p;
    editable = editable_form;
    register_->setChecked(p.data().cloud_registered);
    share->setChecked(p.data().cloud_share_connection);
    refresh();
}

// Derives the whole display from the loaded profile, the tick box and the service, so repeated
// calls give the same result. Without a service, or for a form that is not editable, the panel is
// hidden.
void MachineRegistration::refresh()
{
    const bool available = _service && _service->machines_available() && editable;
    setVisible(available);
    share->setEnabled(register_->isChecked());
    const std::optional<std::string> id = profile ? machine_id_of(*profile) : std::nullopt;
    if (id && _service) {
        const auto& statuses = _service->machine_statuses();
        const auto it = statuses.find(*id);
        // A machine that has an id but no status entry yet shows as waiting. No id, or no service,
        // shows as not registered.
        _statusText = it != statuses.end() ? it->second : source(MACHINE_WAITING);
    } else {
        _statusText = source(MACHINE_NOT_REGISTERED);
    }
    status->setText(_(_statusText));
    // The label needs its own test of available: it sits in another screen's layout, so hiding
    // this panel does not hide it.
    name_conflict->setVisible(available && _statusText == source(MACHINE_NAME_CONFLICT));
    // Tested on the untranslated text, since a translated label would match none of the constants.
    // The deleted mark may be just part of a longer status, while the retired status has to match
    // as a whole.
    const bool gone = _statusText.contains(source(MACHINE_DELETED_MARK)) || _statusText == source(MACHINE_RETIRED);
    recreate->setVisible(available && gone);
    recreate->setEnabled(register_->isChecked());
}

// The name is normalized only when the machine is to be registered; otherwise it stays as typed.
// This step comes first, so a refused name throws before anything in data has changed, and the
// error becomes a ProfileError with the same message.
void MachineRegistration::apply(ProfileData& data) const
{
    if (register_->isChecked()) {
        try {
            data.name = normalize_machine_name(Json(u8(data.name)));
        } catch (const CloudError& e) {
            throw ProfileError(e.message());
        }
    }
    data.cloud_registered = register_->isChecked();
    data.cloud_share_connection = share->isChecked();
}

void MachineRegistration::confirm_recreate(const Ask& ask)
{
    const QString title = QStringLiteral("클라우드 장비 다시 등록");
    const QString text = QStringLiteral("클라우드에서 삭제되었거나 사용 중지된 장비입니다. 새로 등록할까요?");
    const bool yes = ask ? ask(title, text) : ask_yes_no(this, title, text);
    if (yes) Q_EMIT recreateRequested();
}

// ---- MachineImportDialog ----

MachineImportDialog::MachineImportDialog(CloudService& service, ProfileStore& store, QWidget* parent)
    : QDialog(parent), _service(service), _store(store)
{
    setObjectName(QStringLiteral("machineImportDialog"));
    setWindowTitle(_("클라우드에서 가져오기"));
    resize(900, 600);
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(
        _("이 PC에 없는 등록 장비를 선택하세요. 가져온 뒤 연결 주소를 확인하고 읽기 연결 시험을 해야 합니다."), this);
    intro->setWordWrap(true);
    list = new QListWidget(this);
    list->setObjectName(QStringLiteral("importList"));
    message = new QLabel(this);
    message->setObjectName(QStringLiteral("soft"));
    message->setWordWrap(true);
    refresh_btn = new QPushButton(_("새로고침"), this);
    refresh_btn->setObjectName(QStringLiteral("importRefresh"));
    import_btn = new QPushButton(_("가져오기"), this);
    import_btn->setObjectName(QStringLiteral("primary"));
    close_btn = new QPushButton(_("닫기"), this);
    close_btn->setObjectName(QStringLiteral("importClose"));
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(refresh_btn);
    buttons->addStretch(1);
    buttons->addWidget(import_btn);
    buttons->addWidget(close_btn);
    layout->addWidget(intro);
    layout->addWidget(list, 1);
    layout->addWidget(message);
    layout->addLayout(buttons);

    connect(refresh_btn, &QPushButton::clicked, this, [this] { _service.refresh_machines(); });
    connect(import_btn, &QPushButton::clicked, this, &MachineImportDialog::import_selected);
    connect(close_btn, &QPushButton::clicked, this, &QDialog::reject);
    // Connected before the refresh request below, so its answer reaches reload whether it comes at
    // once or later. Until then the first reload shows the list the service already holds.
    connect(&_service, &CloudService::machinesChanged, this, [this](kt::MachineListPtr) { reload(); });
    reload();
    _service.refresh_machines();
}

// Rebuilds the list from nothing, which also drops the selection: after a refresh the user has to
// choose again.
void MachineImportDialog::reload()
{
    list->clear();
    std::set<std::string> known;
    try {
        for (const RoasterProfile& p : _store.list().profiles)
            if (const auto id = machine_id_of(p)) known.insert(*id);
    } catch (const UserError& e) {
        message->setText(e.display_text());
    }
    for (const Json& record : _service.machines()) {
        if (record.value("retired", false) == true) continue;
        const Json& id = record["machine_id"];
        if (id.is_string() && known.count(id.get<std::string>())) continue;
        const QString text = machines_text_of(record, "name") + QStringLiteral(" · ") + machines_text_of(record, "brand") + QLatin1Char(' ')
                             + machines_text_of(record, "model");
        auto* item = new QListWidgetItem(text, list);
        // The row carries the record itself, so import_selected needs no index into the service's
        // list, which may have changed by then.
        item->setData(Qt::UserRole, qs(json_compact_ascii(record)));
    }
    message->setText(list->count() > 0 ? QString() : _("이 PC에 없는 등록 장비가 없습니다."));
    import_btn->setEnabled(_service.machines_available() && list->count() > 0);
}

void MachineImportDialog::import_selected()
{
    QListWidgetItem* item = list->currentItem();
    // A Qt list can have a current row that is not selected, so both are checked before anything
    // is imported.
    if (!item || !item->isSelected()) {
        message->setText(_("장비를 선택하세요."));
        return;
    }
    try {
        const Json record = parse_json(u8(item->data(Qt::UserRole).toString()));
        // Assigned only when import_machine returns. If it or the parsing throws, the dialog stays
        // open with the reason and another machine can be chosen.
        imported_profile = import_machine(record);
    } catch (const UserError& e) {
        message->setText(_("가져올 수 없습니다: ") + e.display_text());
        return;
    } catch (const std::exception& e) {
        message->setText(_("가져올 수 없습니다: ") + QString::fromUtf8(e.what()));
        return;
    }
    accept();
}

} // namespace kt
