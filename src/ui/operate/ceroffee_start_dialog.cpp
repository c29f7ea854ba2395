/*
 * Lets the operator pick a program and allow its start while the roaster's own PH01 values are
 * read in the background. With a link, the constructor sends one read request, and its answer, a
 * state other than connected, or the timeout ends the wait. Each of these handlers updates
 * _records and _readPending and then calls refresh, which derives the texts, the send option and
 * the OK button from them. confirm_ceroffee_start runs the dialog and collects the choice;
 * device_mode_text stands apart and only formats a status.
 */
#include "ui/operate/ceroffee_start_dialog.h"

#include "core/i18n.h"
#include "core/text_util.h"
#include "devices/ceroffee/ceroffee_protocol.h"
#include "devices/device_link.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace kt {

namespace {

QLabel* wrapped(const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setWordWrap(true);
    return l;
}

// Any program other than "01" is captioned CS.
QString program_label(const QString& program)
{
    return program == QLatin1String("01") ? QStringLiteral("PRGM 01") : QStringLiteral("CS");
}

// PH01 of one program's record. Each level is checked before it is read, so an empty object, an
// unknown program or a non-integer ph01 gives nothing.
std::optional<int> ph01_of(const Json& records, const QString& program)
{
    const std::string key = program.toStdString();
    if (!records.is_object() || !records.contains(key)) return std::nullopt;
    const Json& r = records.at(key);
    if (!r.is_object() || !r.contains("ph01") || !r.at("ph01").is_number_integer()) return std::nullopt;
    return r.at("ph01").get<int>();
}

} // namespace

// Without a link nothing is pending, so the dialog opens with the PH01 shown as unread instead of
// waiting for the timeout.
CeroffeeStartDialog::CeroffeeStartDialog(QWidget* parent, const QString& program, int planned_ph01, DeviceLink* link)
    : QDialog(parent), _link(link), _planned(planned_ph01), _requestId(QString::fromStdString(new_session_id())),
      _readPending(link != nullptr)
{
    setObjectName(QStringLiteral("ceroffee_start_dialog"));
    setWindowTitle(_("세로피 프로그램 시작"));
    resize(600, 430);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(wrapped(_("로스터기 프로그램"), this));
    program_choice = new QComboBox(this);
    program_choice->setObjectName(QStringLiteral("ceroffee_program"));
    program_choice->addItem(_("CS (앱 화력 제어)"), QStringLiteral("CS"));
    program_choice->addItem(_("PRGM 01 (기기 프로그램)"), QStringLiteral("01"));
    // findData gives -1 for an unknown program; max turns that into index 0, CS.
    program_choice->setCurrentIndex(std::max(0, program_choice->findData(program)));
    layout->addWidget(program_choice);
    program_warning = wrapped(_("PRGM 01은 로스터기에 저장된 프로그램으로 운전합니다. 앱 단계표의 화력은 기기에 적용되지 "
                                "않고 권장값으로만 표시됩니다. 단계표대로 화력을 조절하려면 CS를 고르세요."),
                              this);
    layout->addWidget(program_warning);
    program_note = wrapped(QString(), this);
    program_note->setObjectName(QStringLiteral("ceroffee_program_note"));
    layout->addWidget(program_note);
    read_error = wrapped(QString(), this);
    read_error->setObjectName(QStringLiteral("ceroffee_read_error"));
    layout->addWidget(read_error);
    send_box = new QCheckBox(this);
    send_box->setObjectName(QStringLiteral("ceroffee_send_ph01"));
    send_box->setChecked(true);
    layout->addWidget(send_box);
    for (const char* note : {"CS는 선택한 PH01을 확인한 뒤 시작합니다. PRGM 01은 기기 PH01로 시작합니다.",
                             "세로피 앱은 연결을 끊으세요.",
                             "시작 명령을 보낸 뒤 기기 예열 상태를 확인합니다. 명령을 자동으로 다시 보내지 않습니다."})
        layout->addWidget(wrapped(_(note), this));
    allow_box = new QCheckBox(_("이 연결에서 프로그램 시작을 허용합니다"), this);
    allow_box->setObjectName(QStringLiteral("ceroffee_allow_start"));
    layout->addWidget(allow_box);
    layout->addStretch(1);
    auto* buttons = new QDialogButtonBox(this);
    ok_button = buttons->addButton(_("예열 시작"), QDialogButtonBox::AcceptRole);
    ok_button->setObjectName(QStringLiteral("ceroffee_start_ok"));
    ok_button->setEnabled(false);
    cancel_button = buttons->addButton(_("취소"), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &CeroffeeStartDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CeroffeeStartDialog::reject);
    layout->addWidget(buttons);

    read_timer = new QTimer(this);
    read_timer->setSingleShot(true);
    read_timer->setInterval(READ_TIMEOUT_MS);
    connect(read_timer, &QTimer::timeout, this, &CeroffeeStartDialog::on_read_timeout);
    // Connected only now because refresh uses widgets created after the combo box; filling the box
    // above must not trigger it.
    connect(program_choice, &QComboBox::currentIndexChanged, this, [this] { refresh(); });
    connect(allow_box, &QCheckBox::toggled, this, [this] { refresh(); });

    // No device PH01 read yet: the send option starts unticked.
    if (!ph01_of(_records, QStringLiteral("CS"))) send_box->setChecked(false);
    if (_link) {
        // The timer and both connections come before the request, so an answer delivered during
        // read_programs is still received and can stop the timer.
        read_timer->start();
        _profilesConnection = connect(_link, &DeviceLink::profilesRead, this,
                                      [this](const QString& id, const QString& session, const JsonPtr& records) {
                                          // An answer without records is ignored; the wait then
                                          // goes on until the timeout or a state change.
                                          if (records) on_profiles_read(id, session, *records);
                                      });
        _stateConnection = connect(_link, &DeviceLink::stateChanged, this, &CeroffeeStartDialog::on_state_changed);
        _link->read_programs(_requestId);
    }
    refresh();
}

QString CeroffeeStartDialog::selected() const { return program_choice->currentData().toString(); }

std::optional<int> CeroffeeStartDialog::current_ph01() const { return ph01_of(_records, selected()); }

QString CeroffeeStartDialog::profile_caption(const QString& program) const
{
    const QString name = program_label(program);
    const auto ph01 = ph01_of(_records, program);
    if (!ph01) return _("{program} · PH01 읽지 못함", {{"program", name}});
    // With a plan of 170, a device value of 170 reads as equal, while 165 shows both numbers.
    if (*ph01 == _planned)
        return _("{program} · 로스터기 PH01 {temperature}°C · 현재 로스터기 값과 같음",
                 {{"program", name}, {"temperature", *ph01}});
    return _("{program} · 로스터기 PH01 {temperature}°C (앱 계획 {planned}°C와 다름)",
             {{"program", name}, {"temperature", *ph01}, {"planned", _planned}});
}

// Brings every dependent widget in line with the chosen program, _records and _readPending. Call
// it after changing any of them.
void CeroffeeStartDialog::refresh()
{
    const bool cs = selected() == QLatin1String("CS");
    const auto current = current_ph01();
    const bool sendable = cs && current.has_value();
    send_box->setEnabled(sendable);
    // PH01 can be sent only for CS and only once its device value is known. The tick is cleared
    // here but never set, so switching to PRGM 01 and back leaves it off until the operator ticks
    // it again.
    if (!sendable) send_box->setChecked(false);
    send_box->setVisible(cs);
    const QString now = current ? _("{temperature}°C", {{"temperature", *current}}) : _("읽지 못함");
    send_box->setText(_("투입 온도(PH01) {temperature}°C를 로스터기에 보내고 시작 · 현재 {current}",
                        {{"temperature", _planned}, {"current", now}}));
    program_warning->setVisible(!cs);
    program_note->setText(profile_caption(selected()));
    // Stays empty while the read is pending, so a slow answer is not reported as a failure.
    read_error->setText(!_readPending && !current
                            ? _("로스터기 PH01을 읽지 못했습니다 · 로스터기 PH01로 시작합니다(보내기 불가)")
                            : QString());
    read_error->setVisible(!read_error->text().isEmpty());
    // A failed read does not block the start; only a pending one or a missing permission does.
    ok_button->setEnabled(allow_box->isChecked() && !_readPending);
}

// charge_temp carries the plan even when it is not to be sent; send_ph01 decides that. device_ph01
// is empty when the selected program's value was not read.
ProgramStart CeroffeeStartDialog::start_request() const
{
    ProgramStart s;
    s.program = selected().toStdString();
    s.charge_temp = _planned;
    s.send_ph01 = s.program == "CS" && send_box->isChecked();
    s.device_ph01 = current_ph01();
    return s;
}

void CeroffeeStartDialog::accept()
{
    // Repeats the OK button's condition, since accept can also be called without the button.
    if (!allow_box->isChecked() || _readPending) return;
    QDialog::accept();
}

void CeroffeeStartDialog::on_profiles_read(const QString& request_id, const QString& connection_id, const Json& records)
{
    // Once the wait has ended, late or repeated answers are dropped, as are answers to another
    // dialog's request.
    if (!_readPending || request_id != _requestId || !_link) return;
    // Values read over an earlier connection must not count for the current session.
    if (connection_id.toStdString() != _link->driver().session_id()) return;
    if (!records.is_object()) return;
    _records = records;
    _readPending = false;
    // Needed because on_read_timeout clears the records without checking whether an answer came.
    read_timer->stop();
    // Ticked before refresh, which clears it again if PRGM 01 is selected.
    if (ph01_of(_records, QStringLiteral("CS"))) send_box->setChecked(true);
    refresh();
}

void CeroffeeStartDialog::on_state_changed(const QString& state, const QString&)
{
    if (state == QLatin1String("connected")) return;
    // Values read before the connection changed are discarded, and ending the wait keeps a late
    // answer from restoring them.
    _records = Json::object();
    _readPending = false;
    read_timer->stop();
    refresh();
}

void CeroffeeStartDialog::on_read_timeout()
{
    _records = Json::object();
    _readPending = false;
    refresh();
}

// Stops the link's signals from reaching a dialog that is finished but not yet deleted.
void CeroffeeStartDialog::disconnect_link()
{
    disconnect(_profilesConnection);
    disconnect(_stateConnection);
}

std::optional<ProgramStart> confirm_ceroffee_start(QWidget* parent, const QString& program, int planned_ph01,
                                                   DeviceLink* link)
{
    auto* dialog = new CeroffeeStartDialog(parent, program, planned_ph01, link);
    const bool accepted = dialog->exec() == QDialog::Accepted;
    // Read from the widgets while the dialog still exists; it is used only when accepted.
    const ProgramStart request = dialog->start_request();
    dialog->disconnect_link();
    // Deletion waits for the event loop, which is why the link is disconnected first.
    dialog->deleteLater();
    if (!accepted) return std::nullopt;
    return request;
}

QString device_mode_text(const DeviceStatus* status)
{
    if (!status) return _(ceroffee::DISCONNECT_MESSAGE);
    const auto raw = status->field("mode");
    const QString caption = ceroffee::mode_caption(raw);
    QString mode;
    // Captions starting with RP or HD are shown untranslated. One holding "{mode}" is translated
    // and filled with the raw mode, or "?" when the status has none; any other is simply
    // translated.
    if (caption.startsWith(QLatin1String("RP")) || caption.startsWith(QLatin1String("HD"))) mode = caption;
    else if (caption.contains(QLatin1String("{mode}"))) mode = _(caption, {{"mode", raw ? qs(*raw) : QStringLiteral("?")}});
    else mode = _(caption);
    return _("세로피 {program} · {mode}", {{"program", qs(status->field("programName").value_or("")).trimmed()}, {"mode", mode}});
}

} // namespace kt
