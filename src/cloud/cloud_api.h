#pragma once
// The client of the maker's cloud API: envelope, errors, login state, one re-login after a 401,
// machine ETags and the operations the outbox and the cloud service use. Cloud worker thread only.

#include "cloud/cloud_data.h"
#include "cloud/cloud_http.h"
#include "core/errors.h"
#include "core/json_text.h"

#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace kt {

class CloudError : public UserError {
public:
    CloudError(QString message, int status = 0, Json details = nullptr);
    int status = 0;
    Json details;
    std::optional<std::string> code;
    std::optional<std::string> etag;
    std::optional<double> retry_after;

    virtual bool retryable() const { return status == 0 || status == 429 || status >= 500; }
    bool auth() const { return status == 401; }
    // The text shown and stored: translated; under English a Korean leftover becomes a generic sentence.
    QString text() const;
    QString fallback() const override { return QStringLiteral("Could not connect to the cloud service."); }
};

class CloudProfileContentError : public CloudError {
public:
    using CloudError::CloudError;
    bool retryable() const override { return false; }
};

inline constexpr std::size_t MAX_PROFILE_BYTES = 67108864;
inline constexpr double MAX_RETRY_AFTER_S = 60.0;

struct Notifications {
    std::int64_t unqualified = 0;
    Json machines = Json::array();
    Json machine_ids = Json::array();
    bool pending_for(const QString& machine, const std::optional<QString>& machine_id) const;
};

// Name key of roasters and accounts: trimmed, NFC, fully case-folded.
QString machine_name_key(const QString& name);
bool matches_machine(const QString& machine, const std::optional<QString>& machine_id, const QString& other_name,
                     const std::optional<QString>& other_id);
// Throws CloudError 422 for a name that is not 1 to 60 code points after trimming.
QString normalize_machine_name(const Json& name);
std::string machine_if_match(const std::string& value);
// Seconds to wait, capped at MAX_RETRY_AFTER_S; nullopt when absent or unreadable. `now` in epoch seconds.
[[nodiscard]] std::optional<double> parse_retry_after(const std::optional<std::string>& value, double now);

QString api_base();
std::string user_agent();

class CloudClient {
public:
    using TokenCallback = std::function<void(const std::optional<std::string>&)>;
    // The transport is shared with whoever may abort it (the service's stop).
    CloudClient(std::optional<QString> base, std::shared_ptr<HttpTransport> transport,
                std::optional<std::string> token = std::nullopt, TokenCallback on_token = {}, double timeout = 10.0);

    const std::string& base() const { return _base; }
    bool logged_in() const { return _token && !_token->empty(); }
    // The previous run's token, read after the client was made: as if given to the constructor (no
    // credentials, not reported back through on_token).
    void adopt_stored_token(const std::string& token) { _token = token; }
    const Notifications& notifications() const { return _notifications; }
    const Json& user() const { return _user; }
    std::optional<bool> machines_supported;
    std::map<std::string, std::string> machine_etags;
    HttpTransport& transport() { return *_transport; }

    // The sign-up page address for this roaster.
    std::string signup_ticket(const QString& machine = {});
    Json login(const QString& email, const QString& password);
    void logout();
    [[nodiscard]] std::optional<Json> inventory(const std::string& today, std::int64_t lsrt = 0);
    void lock_schedule(const std::string& today);
    // nullopt when the coffee has no roasts yet (404). A limit outside 1..500 is a caller fault
    // (std::invalid_argument), refused before sending.
    [[nodiscard]] std::optional<CoffeeProfiles> coffee_profiles(const std::string& code, int limit = 30);
    Json set_coffee_reference(const std::string& coffee, const std::optional<std::string>& roast_id);
    Json list_machines(bool include_retired = false);
    Json get_machine(const std::string& id);
    Json put_machine(const std::string& id, const Json& body,
                     const std::variant<std::monostate, std::int64_t, std::string>& if_match = {});
    Json retire_machine(const std::string& id);
    std::string post_roast(const Json& record, const std::string& idempotency_key = {});
    Json put_profile(const std::string& roast_id, const std::string& text);
    std::string get_profile(const std::string& roast_id);
    Json fetch_notifications(const std::optional<QString>& machine = {}, const std::optional<QString>& machine_id = {});

    // The envelope of one answer (public for the parser fuzz target).
    Json parse(const HttpResponse& response);

private:
    struct Options {
        bool auth = true;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::function<bool(std::string_view)> on_body;
    };
    HttpResponse send(const std::string& method, const std::string& path, Options options);
    Json request(const std::string& method, const std::string& path, Options options);
    Json request(const std::string& method, const std::string& path);
    Json machine_request(const std::string& method, const std::string& id, Options options);
    void set_token(const std::optional<std::string>& token);

    std::string _base;
    std::shared_ptr<HttpTransport> _transport;
    std::optional<std::string> _token;
    TokenCallback _onToken;
    double _timeout;
    Notifications _notifications;
    Json _user = Json::object();
    std::optional<std::pair<QString, QString>> _credentials; // this run's login, for one re-login after a 401
};

} // namespace kt
