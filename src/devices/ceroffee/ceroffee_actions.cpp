// The CEROFFEE driver's sending side: heat writes under the device's conditions, START and EJECT,
// and the guarded program start with its one-shot PH01 read-modify-write.

#include "devices/ceroffee/ceroffee_driver.h"

#include "core/i18n.h"
#include "core/strformat.h"
#include "core/text_util.h"

#include <algorithm>

namespace kt {

namespace {

using namespace ceroffee;

const char* const REVOKED_TEXT = "PH01 시작 권한이 해제되었습니다";
const char* const WRITE_FAILED = "로스터기 CS 프로그램 쓰기 실패";

// Takes each decimal place modulo 10, so 75 gives "075" and 180 gives "180". Digits above the
// hundreds would be dropped, which the heat percentages and 90–200 temperatures used here never
// reach.
QByteArray three_digits(int v)
{
    QByteArray out(3, '0');
    out[0] = char('0' + v / 100 % 10);
    out[1] = char('0' + v / 10 % 10);
    out[2] = char('0' + v % 10);
    return out;
}

// An absent value and one outside 90–200 both count as unknown. The bounds match the range
// start_program accepts for the charge temperature.
bool known_ph01(const std::optional<int>& v) { return v && *v >= 90 && *v <= 200; }

} // namespace

// ---------------------------------------------------------------- gates

bool CeroffeeDriver::can_write(Control control)
{
    // Heat is the one control this driver writes; the base class's own conditions must hold before
    // the device state is looked at.
    if (control != Control::HEAT || !Driver::can_write(control)) return false;
    const auto p = published();
    if (!p || !fresh(*p)) return false;
    const DeviceStatus& s = *p->status;
    const auto mode = s.mode();
    // A missing position, mode or error field closes the gate, because an empty optional never
    // equals the expected value. A missing segment count does not: only a reported 0 blocks the
    // write.
    return s.field("position") == std::optional<std::string>("B") && mode && *mode >= 3 && *mode <= 42
           && s.remaining_segments() != std::optional<int>(0) && s.field("error") == std::optional<std::string>("0")
           && p->values.count(Signal::BT) && p->values.count(Signal::HEAT);
}

bool CeroffeeDriver::can_action(DeviceAction action)
{
    if (!Driver::can_action(action)) return false;
    const auto p = published();
    if (!p || !fresh(*p)) return false;
    // START has its own mode test in can_start_now, since it needs a waiting roaster while EJECT
    // needs a running one (modes 3 to 42).
    if (action == DeviceAction::START) return can_start_now();
    const auto mode = p->status->mode();
    return action == DeviceAction::EJECT && mode && *mode >= 3 && *mode <= 42;
}

// ---------------------------------------------------------------- heat

void CeroffeeDriver::_write_raw(const ControlSpec&, double raw)
{
    // The state is tested again here because a newer poll may have changed it since the caller
    // last asked can_write.
    if (!can_write(Control::HEAT)) raise_device_error("세로피 CS 화력 제어 조건을 충족하지 않습니다");
    const int value = int(raw);
    const QString reason = write_reason();
    // What the roaster reports is what it runs at: sending it again changes nothing. (The last value
    // sent is no proof: the device may have been changed at its own panel since.)
    const auto p = published();
    // The default iterator only fills the branch without a poll; the test of p below keeps it from
    // being compared or dereferenced.
    const auto heat = p ? p->values.find(Signal::HEAT) : Readings::const_iterator();
    if (p && heat != p->values.end() && heat->second == double(value)) {
        journal("duplicate_heat_suppressed", Json{{"target_pct", value}, {"reason", u8(reason)}});
        _suppressed = true;
        return;
    }
    // The time of the last heat frame starts at minus infinity on each connection, so the first
    // write passes. A suppressed duplicate returns earlier and does not restart the three seconds.
    const double now = _clock();
    if (now - _lastHeatAt < 3.0) raise_device_error("세로피 화력 변경은 최소 3초 간격으로 보내야 합니다");
    // A value of 75 goes out as STX, "P075", ETX. The last-heat fields change only after send
    // returns, so a refused or failed frame does not count against the interval.
    send(QByteArray("\x02P") + three_digits(value) + '\x03', reason);
    _lastHeat = value;
    _lastHeatAt = now;
    // Replaces any earlier observation; poll then compares the reported heat with this target
    // until it matches or ten polls have passed.
    _observation = HeatObservation{value, now, 0};
}

// Reading the flag also clears it, so one suppressed write is reported to one caller only.
bool CeroffeeDriver::take_write_suppressed()
{
    const bool s = _suppressed;
    _suppressed = false;
    return s;
}

// ---------------------------------------------------------------- actions

void CeroffeeDriver::send_start_frame(const std::string& program, const QString& reason)
{
    // An unknown program raises here, before anything is sent or any pending action is touched.
    const char slot = program_slot(program);
    send(QByteArray("\x02G") + slot + QByteArray("00\x03"), reason);
    // A new START replaces one still awaiting confirmation, so poll measures latency from the
    // latest frame and does not confirm the same mode change twice.
    _pendingActions.erase(std::remove_if(_pendingActions.begin(), _pendingActions.end(),
                                         [](const Pending& p) { return p.action == DeviceAction::START; }),
                          _pendingActions.end());
    _pendingActions.push_back({DeviceAction::START, _clock()});
}

void CeroffeeDriver::_request_action(DeviceAction action, const ActionValue& value, const QString& reason)
{
    // The state is judged from the latest published poll at the time of sending, not from what an
    // earlier can_action call saw.
    const auto p = published();
    if (!p || !fresh(*p)) throw DeviceError(disconnect_message());
    const DeviceStatus& s = *p->status;
    const auto mode = s.mode();
    if (action == DeviceAction::START) {
        const auto* program = std::get_if<std::string>(&value);
        if (!program || program->empty()) raise_device_error("PH01 시작 설정이 올바르지 않습니다");
        // An unknown mode is an empty optional and equals neither 50 nor 51, so it is refused
        // along with every other mode.
        if (!(mode == 50 || mode == 51) || s.field("error") != std::optional<std::string>("0")
            || !p->values.count(Signal::BT))
            raise_device_error("세로피 기기가 시작 가능한 대기 상태가 아닙니다");
        send_start_frame(*program, reason);
        return;
    }
    if (action == DeviceAction::EJECT) {
        const auto* text = std::get_if<std::string>(&value);
        // EJECT carries an empty text value; a value of another type or with content is refused,
        // as is a missing mode or one outside 3 to 42.
        if (!text || !text->empty() || !mode || *mode < 3 || *mode > 42)
            raise_device_error("세로피 기기가 배출 가능한 운전 상태가 아닙니다");
        send(QByteArray("\x02Z00\x03"), reason);
        _pendingActions.push_back({DeviceAction::EJECT, _clock()});
        return;
    }
    raise_device_error("허용되지 않은 세로피 명령입니다");
}

void CeroffeeDriver::request_action(DeviceAction action, const ActionValue& value,
                                    const std::optional<WriteToken>& token, const QString& reason)
{
    // A ProgramStart value takes the guarded path in start_program; plain values go on to the base
    // class. start_program calls the base version directly for its direct path, which keeps it
    // from coming back here.
    if (const auto* start = std::get_if<ProgramStart>(&value)) {
        if (action != DeviceAction::START) raise_device_error("PH01 시작 설정이 올바르지 않습니다");
        start_program(*start, token, reason);
        return;
    }
    Driver::request_action(action, value, token, reason);
}

// ---------------------------------------------------------------- program start

void CeroffeeDriver::complete_journal(const char* event, const Json& extra)
{
    // The program result is merged over the extra fields, so on an equal key the result's value is
    // the one journaled.
    Json record = extra;
    const Json result = program_result();
    for (const auto& [k, v] : result.items()) record[k] = v;
    journal(event, record);
}

// Starts a program either directly with G or, for CS with a differing PH01, through a transaction:
// read the record, write it with the new PH01, activate it, read it back, then send G. Any failure
// revokes the writes and is rethrown as a DeviceError naming the stage.
void CeroffeeDriver::start_program(const ProgramStart& start, const std::optional<WriteToken>& token,
                                   const QString& reason)
{
    const bool known = known_ph01(start.device_ph01);
    // With a planned 180, a device value of 175 or an unknown one takes the write path, while a
    // device value of 180 starts directly. So does any program other than CS, or a start with
    // send_ph01 off.
    const bool write_path = start.program == "CS" && start.send_ph01 && (!known || *start.device_ph01 != start.charge_temp);
    // Each change takes the result lock for itself, so program_result can be called in between and
    // sees the progress so far.
    auto update = [this](const char* key, Json value) {
        std::lock_guard<std::mutex> lock(_resultMutex);
        _programResult[key] = std::move(value);
    };
    {
        std::lock_guard<std::mutex> lock(_resultMutex);
        // Clears the previous start's outcome before any check can fail, so a failure is never
        // reported with old values.
        _programResult = Json{{"planned_ph01", start.charge_temp}, {"sent_ph01", nullptr}, {"w_response", nullptr},
                              {"readback_match", nullptr}, {"complete", false}, {"source", "device"},
                              {"path", write_path ? "ph01_write" : "direct_g"}, {"read_success", known}};
    }
    // Tracks the step in progress; the catch block below puts it in the result, the journal and
    // the operator's message.
    std::string stage = "WAIT";
    std::optional<WriteToken> tx;
    // Takes START out of the granted actions once the frame is sent, so one grant does not start
    // the roaster twice.
    auto withdraw_start = [this] {
        std::set<DeviceAction> granted = granted_actions();
        granted.erase(DeviceAction::START);
        try {
            grant_actions(granted);
        } catch (const DeviceError&) {
            // grant_actions revoked everything itself
        }
    };
    try {
        // The range is enforced on the direct path too, although no PH01 is written there.
        if (start.charge_temp < 90 || start.charge_temp > 200) raise_device_error("PH01은 90–200°C 정수여야 합니다");
        if (!write_path) {
            stage = "G";
            {
                std::lock_guard<std::recursive_mutex> lock(_permissionLock);
                if (transaction_active()) raise_device_error(REVOKED_TEXT);
            }
            // Transactions run on this thread only; the start frame passes the action's send gate.
            Driver::request_action(DeviceAction::START, start.program, token, reason);
            withdraw_start();
            if (known) {
                update("effective_ph01", *start.device_ph01);
                update("source", "device");
                update("original_ph01", *start.device_ph01);
            } else {
                // Nothing was read from the device in this case, so the planned temperature is
                // recorded as an unconfirmed assumption.
                update("effective_ph01", start.charge_temp);
                update("source", "plan_unconfirmed");
            }
            update("complete", true);
            complete_journal("ph01_start_complete");
            return;
        }
        // Replies left over from earlier requests must not be taken for this transaction's.
        drain_stale();
        {
            // Comparing the caller's token with the current one and opening the transaction happen
            // under one lock, so a revocation cannot fall between the two.
            std::lock_guard<std::recursive_mutex> lock(_permissionLock);
            if (transaction_active()) raise_device_error(REVOKED_TEXT);
            const WriteToken current = action_token(DeviceAction::START);
            if (token && *token != current) raise_device_error(REVOKED_TEXT);
            _txToken = current;
            tx = current;
            // A rejection recorded before the transaction opened would otherwise make the first
            // check_start_token fail.
            _rxInvalid = false;
            _rxInvalidHex.clear();
            // One limit of ten seconds covers the whole sequence; the single replies are also
            // bounded by the normal timeout.
            _txDeadline = _clock() + 10.0;
        }
        check_start_token(*tx);
        check_wait();
        update("source", known ? "device" : "plan_unconfirmed");
        if (known) update("original_ph01", *start.device_ph01);

        stage = "R";
        const QByteArray record = read_profile("CS", _txDeadline);
        // The dereference relies on read_profile having validated the same record for the CS slot;
        // it raises otherwise.
        const RecordValues read = *validate_record(record, 'B');
        update("original_ph01", read.ph01);
        update("trigger", read.trigger);
        update("hold", read.hold);
        update("read_success", true);
        update("source", "device");
        // Time has passed during the read, so the grant and the WAIT state are confirmed again
        // before the next step.
        check_start_token(*tx);
        check_wait();
        // The trigger comes from the record just read. With a trigger of 180, a planned 180 is
        // refused and 181 is accepted.
        if (start.charge_temp <= read.trigger) raise_device_error("PH01은 로스터기 트리거보다 높아야 합니다");
        int effective = read.ph01;

        // The record may already hold the planned value when the caller's device value was unknown
        // or outdated; then nothing is written and G follows directly.
        if (start.charge_temp != read.ph01) {
            stage = "W";
            QByteArray written = record;
            // Only the three PH01 digits at offsets 7 to 9 change; every other byte goes back as
            // it was read.
            written.replace(7, 3, three_digits(start.charge_temp));
            const QByteArray w = QByteArray(1, STX) + 'W' + written + ETX;
            {
                // Arms this exact frame for a single write: send compares against it and disarms
                // it as the frame passes its gate.
                std::lock_guard<std::recursive_mutex> lock(_permissionLock);
                check_start_token(*tx);
                _armedW = w;
            }
            send(w, QStringLiteral("one-shot CS PH01 read-modify-write"));
            update("sent_ph01", start.charge_temp);
            const QByteArray reply = receive('W', std::min(_txDeadline, _clock() + _timeout));
            update("w_response", reply.toHex().toStdString());
            if (reply != QByteArray("\x02WO\x03")) {
                // Also marks the transaction's reception as invalid, which lets the failure
                // message include the received bytes.
                on_rejected(reply, QStringLiteral("W acknowledgement failed"));
                raise_device_error(WRITE_FAILED);
            }
            check_start_token(*tx);
            check_wait();

            stage = "g / O";
            send(QByteArray("\x02gB\x03"), QStringLiteral("CS profile activation"));
            // Two polls, each after a 0.6 s pause, publish fresh states after the activation;
            // check_wait reads only what poll has published.
            for (int i = 0; i < 2; ++i) {
                _wait(0.6);
                check_start_token(*tx);
                (void)poll(_txDeadline);
                check_wait();
            }

            stage = "R readback";
            const QByteArray back = read_profile("CS", _txDeadline);
            // The whole record is compared, not just PH01, so a change to any other setting also
            // cancels the start. The journal gets the offsets that differ.
            const bool match = back == written;
            update("readback_match", match);
            if (!match) {
                Json differences = Json::array();
                for (int i = 0; i < RECORD_LEN; ++i)
                    if (back[i] != written[i]) differences.push_back(i);
                journal("profile_mismatch", Json{{"differences", differences}});
                raise_device_error("PH01 프로파일 읽기 확인 불일치");
            }
            effective = start.charge_temp;
            update("source", "sent");
        }

        stage = "G";
        check_start_token(*tx);
        check_wait();
        // The start frame passes the transaction's token once more as it goes on the wire.
        send_start_frame(start.program, reason);
        withdraw_start();
        update("effective_ph01", effective);
        update("complete", true);
        complete_journal("ph01_start_complete");
    } catch (const std::exception& e) {
        update("failure_stage", stage);
        complete_journal("ph01_start_cancelled", Json{{"stage", stage}, {"error", u8(error_text(e))}});
        const bool invalid = _rxInvalid;
        const QString hex = _rxInvalidHex;
        revoke_writes();
        {
            std::lock_guard<std::recursive_mutex> lock(_permissionLock);
            _armedW.clear();
        }
        // A failure at the W stage shows one fixed text, while the journal entry above keeps the
        // actual error.
        QString error = stage == "W" ? _(WRITE_FAILED) : _(error_text(e));
        if (invalid && write_path) error += QStringLiteral(" [") + hex + QStringLiteral("]");
        throw DeviceError(_("세로피 PH01 시작 취소 · {stage}: {error} · 로스터기 화면에서 CS PH01을 확인하세요 · "
                            "보내기를 끄고 다시 시작하면 로스터기 PH01로 시작합니다",
                            {{"stage", stage}, {"error", error}}),
                          std::current_exception());
    }
    // Closes the transaction after success, but only if the token is still this one's. The failure
    // path has already dropped it through revoke_writes.
    std::lock_guard<std::recursive_mutex> lock(_permissionLock);
    if (tx && _txToken == tx) _txToken.reset();
    _armedW.clear();
}

} // namespace kt
