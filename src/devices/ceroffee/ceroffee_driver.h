#pragma once
// A CEROFFEE CRF-800 / CRF-1600 roaster over one TCP connection: handshake, status polls, program
// records, heat writes under the device's own conditions, START / EJECT and the guarded program start
// that may rewrite the CS program's charge temperature (PH01) in one read-modify-write transaction.
//
// Threads: transport work runs on the link's polling thread. The main thread asks can_write,
// can_action and can_start_now, which read only the published poll (status and values, replaced whole
// by each poll) and the published permission state. The permission lock (the contract's) covers the
// whitelist and token checks of every send and the transaction guards.

#include "devices/ceroffee/ceroffee_journal.h"
#include "devices/ceroffee/ceroffee_protocol.h"
#include "devices/driver.h"
#include "devices/net_socket.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace kt {

class CeroffeeDriver : public Driver {
public:
    static constexpr const char* DRIVER_NAME = "ceroffee";
    using ClockFn = std::function<double()>;      // monotonic seconds
    using WaitFn = std::function<void(double)>;   // sleeps that many seconds

    // Validates the parameters and the channel/control shape (DeviceError with the settings text).
    explicit CeroffeeDriver(ConnectionConfig config, ClockFn clock = {}, WaitFn wait = {},
                            JournalOptions journal = {});
    ~CeroffeeDriver() override;

    static QString disconnect_message();

    // ---- contract
    Readings read(bool tolerate_failure = false) override;
    void revoke_writes() override;
    bool can_write(Control control) override;
    bool can_action(DeviceAction action) override;
    std::set<DeviceAction> supported_actions() const override { return {DeviceAction::START, DeviceAction::EJECT}; }
    void request_action(DeviceAction action, const ActionValue& value = std::string(),
                        const std::optional<WriteToken>& token = std::nullopt,
                        const QString& reason = DEFAULT_WRITE_REASON) override;
    double control_delay(Control control) const override { return control == Control::HEAT ? 1.5 : 0.0; }
    double control_min_interval(Control control) const override { return control == Control::HEAT ? 3.0 : 0.0; }
    Json read_programs() override;
    Json program_result() const override;
    bool take_write_suppressed() override;

    // ---- device
    // The raw values of one status poll; `overall` (driver clock) shortens the request's deadline.
    Readings poll(std::optional<double> overall = std::nullopt);
    // The 289 record bytes of program "CS" or "01", validated.
    QByteArray read_profile(const std::string& program, std::optional<double> overall = std::nullopt);
    static char program_slot(const std::string& program);
    // Readiness for a start without the START grant: fresh status, mode 50 or 51, no error, BT read.
    bool can_start_now() const;
    std::optional<std::string> model() const;
    std::optional<std::string> unit() const;
    std::optional<QString> version_raw() const;
    double now() const { return _clock(); }

protected:
    void _connect() override;
    void _close() override;
    Readings read_raw() override;
    void _write_raw(const ControlSpec& spec, double raw) override;
    void _request_action(DeviceAction action, const ActionValue& value, const QString& reason) override;

private:
    // One poll's status and values, published whole for the main thread's questions.
    struct Poll {
        std::shared_ptr<const DeviceStatus> status;
        Readings values;
    };
    struct Pending {
        DeviceAction action;
        double sent_at;
    };
    struct HeatObservation {
        int target = 0;
        double sent_at = 0.0;
        int polls = 0;
    };

    std::shared_ptr<const Poll> published() const;
    void publish(std::shared_ptr<const Poll> poll);
    bool fresh(const Poll& p) const;
    bool wait_state(const Poll& p) const;

    void journal(const std::string& event, const Json& extras = Json::object(), const QByteArray* frame = nullptr);
    void on_rejected(const QByteArray& bytes, const QString& reason);
    void send(const QByteArray& frame, const QString& reason);
    QByteArray receive(char letter, double deadline);
    QByteArray request(char letter, std::optional<double> overall = std::nullopt);
    // Takes every frame already queued or already readable, rejecting it as stale (outside a transaction).
    void drain_stale();
    void close_socket();
    [[noreturn]] void fail_poll(const QString& reason);

    void check_start_token(const WriteToken& token);
    void check_wait();
    bool transaction_active() const { return _txToken.has_value(); }
    void start_program(const ProgramStart& start, const std::optional<WriteToken>& token, const QString& reason);
    void send_start_frame(const std::string& program, const QString& reason);
    void complete_journal(const char* event, const Json& extra = Json::object());

    ClockFn _clock;
    WaitFn _wait;
    JournalOptions _journalOptions;
    std::string _host;
    int _port = 2500;
    double _timeout = 2.0;
    double _handshakeTimeout = 5.0;
    std::string _expectedModel;

    NetSocket _socket;
    std::unique_ptr<CommunicationJournal> _journal;
    std::unique_ptr<ceroffee::FrameStream> _stream;
    std::deque<QByteArray> _received;
    // A reply the device still owes after a timed-out request, by letter; dropped when it comes first.
    std::optional<char> _owed;
    std::optional<std::string> _model, _unit;
    std::optional<QString> _version;
    mutable std::mutex _pollMutex;   // guards _poll (the pointer) and the handshake texts
    std::shared_ptr<const Poll> _poll;
    std::optional<int> _lastHeat;
    double _lastHeatAt;
    bool _suppressed = false;
    std::vector<Pending> _pendingActions;
    std::optional<HeatObservation> _observation;
    bool _unitMismatchJournaled = false;

    // PH01 transaction; guarded by the permission lock.
    std::optional<WriteToken> _txToken;
    QByteArray _armedW;
    double _txDeadline = 0.0;
    bool _rxInvalid = false;
    QString _rxInvalidHex;

    mutable std::mutex _resultMutex;   // guards _programResult
    Json _programResult = Json::object();
};

} // namespace kt
