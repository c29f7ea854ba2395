// The main window's CEROFFEE batch start: the operator's confirmation and the program request.

#include "app/shell/main_window.h"

#include "core/pyformat.h"
#include "devices/device_link.h"
#include "ui/operate/ceroffee_start_dialog.h"

namespace kt {

namespace {

// Starts a CEROFFEE program in two steps: one asks the operator and returns the choice or nothing,
// the other takes that choice, grants START on the link, starts the operation and requests the
// program. The grant has to come first, and it is taken back when the operation is blocked or the
// request is refused.
const char* const TITLE = "세로피 프로그램 시작";

// Takes back START alone and passes the remaining grants on as they were; if START was not
// granted, the link is not touched.
void withdraw_start(DeviceLink* link)
{
    if (!link) return;
    std::set<DeviceAction> granted = link->driver().granted_actions();
    if (!granted.erase(DeviceAction::START)) return;
    try {
        link->allow_actions(granted);
    } catch (const DeviceError&) {
        // allow_actions revoked every grant itself
    }
}

} // namespace

std::optional<ProgramStart> MainWindow::confirm_ceroffee_program(const RoastOperation& op, bool interactive)
{
    if (!interactive || !link || link->state() != PollerState::CONNECTED) {
        _warn(QString::fromUtf8(TITLE), QStringLiteral("세로피 프로그램은 연결 후 사용자 확인으로 시작하세요."), interactive);
        return std::nullopt;
    }
    const int planned = int(round_half_even(op.plan.charge_temp));
    return confirm_ceroffee_start(this, op.ceroffee_program(), planned, link.data());
}

bool MainWindow::begin_ceroffee_program(RoastOperation& op, const ProgramStart& choice, bool interactive)
{
    const QString title = QString::fromUtf8(TITLE);
    if (!link || link->state() != PollerState::CONNECTED) {
        _warn(title, QStringLiteral("로스터기 연결이 완료된 뒤 로스팅을 시작하세요."), interactive);
        return false;
    }
    // allow_actions takes the complete set, so START is added to a copy of the present grants;
    // passing START alone would drop the others.
    std::set<DeviceAction> granted = link->driver().granted_actions();
    granted.insert(DeviceAction::START);
    try {
        link->allow_actions(granted);
    } catch (const DeviceError& e) {
        _warn(title, e.message(), interactive);
        return false;
    }
    op.on_device_status(link->driver().device_status());
    try {
        op.start();
    } catch (const OperationBlocked&) {
        // A blocked start reaches the caller as an exception, not as false, so the grant has to be
        // withdrawn before rethrowing.
        withdraw_start(link.data());
        throw;
    }
    // The operation is already running here, so a refusal has to stop it as well as withdraw the
    // grant.
    if (!op.request_program_start(choice, true)) {
        op.stop();
        withdraw_start(link.data());
        _warn(title, QStringLiteral("세로피 시작 조건을 확인하세요. 명령은 보내지 않았습니다."), interactive);
        return false;
    }
    return true;
}

} // namespace kt
