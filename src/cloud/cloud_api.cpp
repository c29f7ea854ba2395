/*
 * Talks to the cloud service over HTTPS and turns its answers into JSON values or CloudError.
 * Ordinary calls fill an Options and go through request, which is send followed by parse; machine
 * calls go through machine_request to keep ETags as well, and get_profile uses send directly to
 * take its body in chunks. send adds the token and signs in again once after a 401, while parse
 * unwraps the success/result envelope and refreshes the notification counts. Token, credentials,
 * ETags and the machines_supported flag are shared by all calls and change on login and logout.
 */
#include "cloud/cloud_api.h"

#include "core/build_info.h"
#include "core/case_fold.h"
#include "core/i18n.h"
#include "core/logging.h"
#include "core/pyformat.h"
#include "core/strformat.h"
#include "core/text_util.h"

#include <QDateTime>
#include <QLocale>
#include <cstring>
#include <QUrl>
#include <QtGlobal>
#include <cmath>

namespace kt {

namespace {

constexpr const char* APP_NAME = "Kalvo Torvela";
// Compared with the body before compression; smaller JSON bodies go out plain.
constexpr std::size_t GZIP_ABOVE = 32768;
// Compared with the size after compression: 5 × 1024 × 1024 bytes.
constexpr std::size_t MAX_UPLOAD_GZIP = 5242880;
constexpr const char* DEFAULT_BASE = "https://cloud.kalvo.example/api/v1";

// Null becomes empty text and a number its JSON form, so an id sent as 42 reads "42".
std::string text_of(const Json& v)
{
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
    return json_dumps(v);
}

std::string strict_json(const Json& value)
{
    JsonLayout layout;
    // NaN and infinity have no JSON form. With this off they raise FormatError, which put_machine
    // and post_roast turn into a 422 before anything is sent.
    layout.allow_nan = false;
    layout.compact_separators = true;
    return json_dumps(value, layout);
}

std::string query_part(const std::string& name, const std::string& value)
{
    // Only the value is encoded ("a&b" becomes "a%26b"), so name must already be fit for a query
    // string.
    return name + "=" + QUrl::toPercentEncoding(qs(value)).toStdString();
}

QString status_text(int status) { return format_named(QStringLiteral("서버 오류 ({status})"), {{"status", status}}); }

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), RFC 850 and asctime forms; no zone counts as UTC.
QDateTime http_date(QString v)
{
    // HTTP dates use English month and day names, so the user's own locale must not be used to
    // read them.
    const QLocale c = QLocale::c();
    // Drops the weekday in front of a comma. The asctime form has no comma and keeps its weekday,
    // which the last pattern below expects.
    if (const auto comma = v.indexOf(QLatin1Char(',')); comma >= 0) v = v.mid(comma + 1).trimmed();
    for (const char* zone : {" GMT", " UTC", " +0000", " Z"})
        if (v.endsWith(QLatin1String(zone))) v.chop(qsizetype(std::strlen(zone)));
    // asctime pads a one-digit day with a second space ("Nov  6"), which the patterns would not
    // match.
    v = v.simplified();
    for (const char* form : {"dd MMM yyyy HH:mm:ss", "d MMM yyyy HH:mm:ss", "dd-MMM-yy HH:mm:ss", "ddd MMM d HH:mm:ss yyyy"}) {
        QDateTime t = c.toDateTime(v, QLatin1String(form));
        if (t.isValid()) {
            // Qt reads a two-digit year as 19yy. "94" stays 1994, while "30" is read as 1930, lies
            // before 1970 and becomes 2030.
            if (QLatin1String(form).startsWith(QLatin1String("dd-")) && t.date().year() < 1970) t = t.addYears(100);
            // The parsed value carries local time, so its date and clock time are kept and
            // relabelled as UTC, not converted.
            return QDateTime(t.date(), t.time(), Qt::UTC);
        }
    }
    return {};
}

} // namespace

CloudError::CloudError(QString message, int status_, Json details_)
    : UserError(std::move(message)), status(status_), details(std::move(details_))
{
}

QString CloudError::text() const
{
    const QString translated = _(message());
    // Hangul left after translation means there is no English text for this message, so a general
    // sentence replaces it. Status 0 marks an error raised without an HTTP status.
    if (language() == QLatin1String("en") && has_hangul(translated)) {
        if (status != 0) return _("Cloud request failed (HTTP {status})", {{"status", status}});
        return _("Could not connect to the cloud service.");
    }
    // A server's own text may repeat the request, the token or the password with it.
    return qs(redact(translated.toStdString()));
}

bool Notifications::pending_for(const QString& machine, const std::optional<QString>& machine_id) const
{
    // Unqualified notifications name no machine, so they count for whichever one is asked about.
    if (unqualified > 0) return true;
    if (machine_id && machine_ids.is_array())
        for (const auto& id : machine_ids)
            if (id.is_string() && qs(id.get<std::string>()) == *machine_id) return true;
    const QString key = machine_name_key(machine);
    if (key.isEmpty() || !machines.is_array()) return false;
    for (std::size_t i = 0; i < machines.size(); ++i) {
        // machines and machine_ids are parallel by index. When the caller has an id, a name counts
        // only if its entry has none. With machines ["A", "A"] and ids ["m1", null], asking for
        // "A" with id "m2" skips the first entry and matches the second.
        const bool counts = !machine_id || !machine_ids.is_array() || i >= machine_ids.size() || machine_ids[i].is_null();
        if (counts && machines[i].is_string() && machine_name_key(qs(machines[i].get<std::string>())) == key) return true;
    }
    return false;
}

QString machine_name_key(const QString& name)
{
    // Composed and decomposed spellings of one name, common with Hangul and accents, give the same
    // key after normalization. An empty key means no name, and callers never let it match.
    return full_case_fold(name.trimmed().normalized(QString::NormalizationForm_C));
}

bool matches_machine(const QString& machine, const std::optional<QString>& machine_id, const QString& other_name,
                     const std::optional<QString>& other_id)
{
    // An id on the other side decides alone: a machine without an id, or with a different one,
    // does not match even if the names agree.
    if (other_id && !other_id->isEmpty()) return machine_id && *machine_id == *other_id;
    const QString key = machine_name_key(machine);
    return !key.isEmpty() && key == machine_name_key(other_name);
}

QString normalize_machine_name(const Json& name)
{
    auto bad = [] {
        return CloudError(QStringLiteral("장비 이름은 1–60자로 입력하세요"), 422, Json{{"name", "1–60자 필요"}});
    };
    if (!name.is_string()) throw bad();
    const QString n = qs(name.get<std::string>()).trimmed().normalized(QString::NormalizationForm_C);
    // Counts code points, not UTF-16 units, so a character outside the basic plane counts as one
    // of the 60 and not as two.
    const auto count = n.toUcs4().size();
    if (count < 1 || count > 60) throw bad();
    return n;
}

std::string machine_if_match(const std::string& value)
{
    // Unwraps a weak numeric tag: W/"12" has six characters, and the two from index 3 give 12.
    // W/"" is four long and so is excluded by the size test. Any other value, such as a bare
    // revision, is returned unchanged.
    if (value.size() > 4 && value.rfind("W/\"", 0) == 0 && value.back() == '"') {
        const std::string digits = value.substr(3, value.size() - 4);
        if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return digits;
    }
    return value;
}

std::optional<double> parse_retry_after(const std::optional<std::string>& value, double now)
{
    if (!value) return std::nullopt;
    const QString v = qs(*value).trimmed();
    bool ok = false;
    // Tried as seconds first, then as a date. now is in seconds since the epoch, so a date 90
    // seconds ahead gives 90 and one already past gives 0. Negative or non-finite numbers and
    // unreadable text give no value.
    double secs = v.toDouble(&ok);
    if (!ok) {
        const QDateTime when = http_date(v);
        if (!when.isValid()) return std::nullopt;
        secs = std::max(0.0, double(when.toMSecsSinceEpoch()) / 1000.0 - now);
    } else if (!std::isfinite(secs) || secs < 0) {
        return std::nullopt;
    }
    if (!std::isfinite(secs)) return std::nullopt;
    // Keeps a distant date or a huge number from holding the caller off for longer than the cap.
    if (secs > MAX_RETRY_AFTER_S) {
        log_message(LogLevel::WARNING, "kt.cloud.api",
                    format_named(std::string_view("Retry-After {s:.3f}초를 상한 {cap:.1f}초로 제한합니다"),
                                 {{"s", secs}, {"cap", MAX_RETRY_AFTER_S}}));
        secs = MAX_RETRY_AFTER_S;
    }
    return secs;
}

QString api_base()
{
    QString base = qEnvironmentVariableIsSet("KALVO_CLOUD_API") ? qEnvironmentVariable("KALVO_CLOUD_API")
                                                                 : QString::fromLatin1(DEFAULT_BASE);
    while (base.endsWith(QLatin1Char('/'))) base.chop(1);
    return base;
}

std::string user_agent()
{
#if defined(Q_OS_MACOS)
    const char* system = "macOS";
#elif defined(Q_OS_WIN)
    const char* system = "Windows";
#else
    const char* system = "Linux";
#endif
    return std::string("Kalvo/") + PROGRAM_VERSION + " (" + system + "; " + APP_NAME + ")";
}

CloudClient::CloudClient(std::optional<QString> base, std::shared_ptr<HttpTransport> transport,
                         std::optional<std::string> token, TokenCallback on_token, double timeout)
    : _transport(std::move(transport)), _token(std::move(token)), _onToken(std::move(on_token)), _timeout(timeout)
{
    // Request paths begin with a slash, so trailing ones are removed from a base passed in by the
    // caller too.
    QString b = base ? *base : api_base();
    while (b.endsWith(QLatin1Char('/'))) b.chop(1);
    _base = b.toStdString();
}

void CloudClient::set_token(const std::optional<std::string>& token)
{
    _token = token;
    // Registered for redaction before the callback runs, so the callback already works with a
    // token that redact knows. On logout the callback is called with no token.
    if (token && !token->empty()) register_secret(*token);
    if (_onToken) _onToken(token);
}

HttpResponse CloudClient::send(const std::string& method, const std::string& path, Options options)
{
    // Password and token must never travel in clear, whatever the base URL says.
    if (_base.rfind("https://", 0) != 0)
        throw CloudError(_("서버에 연결하지 못했습니다: {error}", {{"error", _("클라우드 주소는 https://로 시작해야 합니다")}}));
    // Builds the request from scratch on each call, so the second attempt picks up the token that
    // login has just stored. options is copied from, not moved, because it may be needed twice.
    auto attempt = [&]() {
        HttpRequest req;
        req.method = method;
        req.url = _base + path;
        req.timeout_s = _timeout;
        req.body = options.body;
        req.on_body = options.on_body;
        req.headers = {{"User-Agent", user_agent()}, {"Accept", "application/json"}};
        if (options.auth && logged_in()) req.headers.emplace_back("Authorization", "Bearer " + *_token);
        for (const auto& h : options.headers) {
            // A header from the caller replaces a default of the same name in any letter case, so
            // no name is sent twice.
            std::erase_if(req.headers, [&](const auto& x) { return qs(x.first).compare(qs(h.first), Qt::CaseInsensitive) == 0; });
            req.headers.push_back(h);
        }
        try {
            return _transport->send(req);
        } catch (const TransportError& e) {
            // The library's own text is not ours to translate; our sentence around it is, here, before it is nested.
            throw CloudError(_("서버에 연결하지 못했습니다: {error}", {{"error", _(QString::fromUtf8(e.what()))}}));
        }
    };
    HttpResponse response = attempt();
    // At most one retry: a second 401 is returned for parse to report. login sends with auth off,
    // so its own 401 cannot enter this branch and recurse.
    if (response.status == 401 && options.auth && _credentials) {
        // Copied out because login takes references and may reset _credentials while they are in
        // use.
        const auto [email, password] = *_credentials;
        login(email, password); // a refusal forgets the credentials, so the next request does not retry them
        response = attempt();
    }
    return response;
}

Json CloudClient::parse(const HttpResponse& r)
{
    // No content is a success without a value. inventory turns this null into an empty optional.
    if (r.status == 204) return nullptr;
    Json body;
    try {
        JsonLimits limits;
        limits.max_bytes = std::size_t(32) << 20;
        body = parse_json(r.body, limits);
    } catch (const JsonError&) {
        body = Json(); // not JSON counts as no body
    }
    // Done before the status is looked at, so an error answer refreshes the counts too. The set is
    // replaced whole: parts the server leaves out or sends with the wrong type return to their
    // initial values. An answer without the object keeps the earlier counts.
    if (body.is_object() && body.contains("notifications") && body["notifications"].is_object()) {
        const Json& n = body["notifications"];
        Notifications fresh;
        if (n.contains("unqualified") && n["unqualified"].is_number()) fresh.unqualified = n["unqualified"].get<double>();
        if (n.contains("machines") && n["machines"].is_array()) fresh.machines = n["machines"];
        if (n.contains("machine_ids") && n["machine_ids"].is_array()) fresh.machine_ids = n["machine_ids"];
        _notifications = std::move(fresh);
    }
    if (r.status >= 200 && r.status < 300) {
        // Both a true boolean "success" and a "result" are required, but the result itself may be
        // null, which is why several callers test for it.
        if (body.is_object() && body.contains("success") && body["success"].is_boolean() && body["success"].get<bool>()
            && body.contains("result"))
            return body["result"];
        throw CloudError(QStringLiteral("서버 응답 형식이 명세와 다릅니다 (success·result 없음)"), r.status);
    }
    QString message = status_text(r.status);
    Json details = nullptr;
    CloudError err(message, r.status);
    if (body.is_object()) {
        if (body.contains("error") && body["error"].is_string() && !body["error"].get<std::string>().empty())
            message = qs(body["error"].get<std::string>());
        // "details" wins over "result" when an error body has both.
        if (body.contains("details")) details = body["details"];
        else if (body.contains("result")) details = body["result"];
        if (body.contains("code") && body["code"].is_string()) err.code = body["code"].get<std::string>();
    }
    CloudError out(message, r.status, details);
    out.code = err.code;
    if (const auto etag = r.header("etag"); !etag.empty()) out.etag = etag;
    // The current time is passed along because the header may hold a date instead of a number of
    // seconds.
    if (r.headers.count("retry-after"))
        out.retry_after = parse_retry_after(r.header("retry-after"), double(QDateTime::currentMSecsSinceEpoch()) / 1000.0);
    throw out;
}

Json CloudClient::request(const std::string& method, const std::string& path, Options options)
{
    return parse(send(method, path, std::move(options)));
}

Json CloudClient::request(const std::string& method, const std::string& path)
{
    return request(method, path, Options{});
}

Json CloudClient::login(const QString& email, const QString& password)
{
    // Done before the request is built, so that an error text repeating the password is already
    // redacted when shown.
    register_secret(password);
    Options o;
    // Keeps an old token off this request and keeps send from answering a 401 here with another
    // sign-in.
    o.auth = false;
    o.headers = {{"Content-Type", "application/json"}};
    o.body = strict_json(Json{{"email", email.toStdString()}, {"password", password.toStdString()}});
    Json result;
    try {
        result = request("POST", "/accounts/users/authenticate", std::move(o));
    } catch (const CloudError& e) {
        // A refused password must not be tried again by every later request.
        if (e.status == 401 || e.status == 403) _credentials.reset();
        // Other failures, such as a lost connection or a 500, leave the credentials in place for a
        // later 401 to use.
        throw;
    }
    // Checked before anything is stored, so a malformed answer leaves the earlier user, token and
    // credentials as they were.
    if (!result.is_object() || !result.contains("user") || !result["user"].is_object()
        || !result["user"].contains("token") || !result["user"]["token"].is_string())
        throw CloudError(QStringLiteral("서버 응답 형식이 명세와 다릅니다 (success·result 없음)"), 200);
    // What was learned about machines belongs to the earlier session, so list_machines will ask
    // the server again.
    machines_supported.reset();
    machine_etags.clear();
    _credentials = std::make_pair(email, password);
    _user = result["user"];
    set_token(_user["token"].get<std::string>());
    return _user;
}

void CloudClient::logout()
{
    // Purely local: no request is sent. The token goes last, so the callback runs when everything
    // else is already cleared.
    _credentials.reset();
    machines_supported.reset();
    machine_etags.clear();
    _user = Json::object();
    set_token(std::nullopt);
}

std::optional<Json> CloudClient::inventory(const std::string& today, std::int64_t lsrt)
{
    std::string path = "/kcoffees?" + query_part("today", today);
    // Zero stands for no value and is left out of the query.
    if (lsrt != 0) path += "&lsrt=" + std::to_string(lsrt);
    Json result = request("GET", path);
    if (result.is_null()) return std::nullopt;
    return result;
}

std::string CloudClient::signup_ticket(const QString& machine)
{
    Options o;
    o.auth = false;
    o.headers = {{"Content-Type", "application/json"}};
    o.body = strict_json(Json{{"machine", machine.toStdString()}, {"app_version", PROGRAM_VERSION}});
    const Json r = request("POST", "/signup/ticket", std::move(o));
    if (!r.is_object() || !r.contains("register_url") || !r["register_url"].is_string())
        throw CloudError(QStringLiteral("서버 응답 형식이 명세와 다릅니다 (success·result 없음)"), 200);
    return r["register_url"].get<std::string>();
}

std::optional<CoffeeProfiles> CloudClient::coffee_profiles(const std::string& code, int limit)
{
    // Checked before any request; a bad limit is a caller's mistake and raises invalid_argument,
    // not CloudError.
    if (limit < 1 || limit > 500) throw std::invalid_argument("limit은 1–500이어야 합니다");
    try {
        return parse_coffee_profiles(
            request("GET", "/kprofiles?" + query_part("coffee", code) + "&limit=" + std::to_string(limit)));
    } catch (const CloudError& e) {
        // Not found is an ordinary outcome here and gives an empty optional; other errors pass
        // through.
        if (e.status == 404) return std::nullopt;
        throw;
    }
}

void CloudClient::lock_schedule(const std::string& today)
{
    Options o;
    o.headers = {{"Content-Type", "application/json"}};
    o.body = "{}";
    // The result is not used, but a refusal still reaches the caller as CloudError.
    request("POST", "/kschedule/lock?" + query_part("today", today), std::move(o));
}

Json CloudClient::set_coffee_reference(const std::string& coffee, const std::optional<std::string>& roast_id)
{
    Options o;
    o.headers = {{"Content-Type", "application/json"}};
    // Without a roast id an explicit null is sent; the member is not left out.
    o.body = strict_json(Json{{"coffee", coffee}, {"roast_id", roast_id ? Json(*roast_id) : Json()}});
    Json r = request("PUT", "/kprofiles/reference", std::move(o));
    return r.is_null() ? Json::object() : r;
}

Json CloudClient::list_machines(bool include_retired)
{
    // Three states: unset means not yet asked, true means the server has the list, and false means
    // it answered 404. After a 404 no more list requests are made until a login or logout resets
    // the flag.
    if (machines_supported && !*machines_supported) return Json::array();
    try {
        Json r = request("GET", include_retired ? "/kmachines?include_retired=1" : "/kmachines");
        // Set before the shape check, since a malformed list still shows that the address exists.
        // The error thrown for it has status 200, so the handler below passes it on.
        machines_supported = true;
        if (!r.is_object() || !r.contains("machines") || !r["machines"].is_array())
            throw CloudError(QStringLiteral("서버 응답 형식이 명세와 다릅니다 (success·result 없음)"), 200);
        return r["machines"];
    } catch (const CloudError& e) {
        if (e.status != 404) throw;
        machines_supported = false;
        return Json::array();
    }
}

Json CloudClient::machine_request(const std::string& method, const std::string& id, Options options)
{
    const HttpResponse r = send(method, "/kmachines/" + QUrl::toPercentEncoding(qs(id)).toStdString(), std::move(options));
    // Recorded before parse, which throws on errors. An ETag is kept whatever the status. Without
    // one, a success, 404 or 412 means the stored tag can no longer be relied on and it is erased,
    // while another failure such as 500 leaves it.
    if (const auto etag = r.header("etag"); !etag.empty()) machine_etags[id] = etag;
    else if ((r.status >= 200 && r.status < 300) || r.status == 404 || r.status == 412) machine_etags.erase(id);
    return parse(r);
}

Json CloudClient::get_machine(const std::string& id) { return machine_request("GET", id, Options{}); }

Json CloudClient::put_machine(const std::string& id, const Json& body,
                              const std::variant<std::monostate, std::int64_t, std::string>& if_match)
{
    static const char* SERVER_FIELDS[] = {"dropped", "retired", "revision", "created_at", "machine_id", "updated_at", "updated_by"};
    // Works on a copy, so the caller's body keeps the fields that are stripped here.
    Json out = body.is_object() ? body : Json::object();
    for (const char* f : SERVER_FIELDS) out.erase(f);
    // A missing or unusable name throws a 422 here, before any request.
    out["name"] = normalize_machine_name(body.is_object() && body.contains("name") ? body["name"] : Json()).toStdString();
    Options o;
    try {
        o.body = strict_json(out);
    } catch (const FormatError&) {
        throw CloudError(QStringLiteral("장비 본문을 JSON으로 바꿀 수 없습니다"), 422);
    }
    o.headers = {{"Content-Type", "application/json"}};
    std::optional<std::string> condition;
    // For a revision number, the ETag last seen for this id takes precedence: with W/"12" stored
    // the header says 12, and with none stored revision 7 is sent as 7. A string is used as given,
    // and with neither no If-Match header is sent, so the write is unconditional.
    if (const auto* rev = std::get_if<std::int64_t>(&if_match)) {
        const auto it = machine_etags.find(id);
        condition = it != machine_etags.end() ? it->second : std::to_string(*rev);
    } else if (const auto* tag = std::get_if<std::string>(&if_match)) {
        condition = *tag;
    }
    if (condition) o.headers.emplace_back("If-Match", machine_if_match(*condition));
    // The body and its Content-Encoding header must change together, or the server would read
    // compressed bytes as JSON.
    if (o.body.size() > GZIP_ABOVE) {
        o.body = gzip_compress(o.body);
        o.headers.emplace_back("Content-Encoding", "gzip");
    }
    return machine_request("PUT", id, std::move(o));
}

Json CloudClient::retire_machine(const std::string& id) { return machine_request("DELETE", id, Options{}); }

std::string CloudClient::post_roast(const Json& record, const std::string& idempotency_key)
{
    Options o;
    o.headers = {{"Content-Type", "application/json"}};
    // Only the first 64 bytes are sent, so keys must already differ within them.
    if (!idempotency_key.empty()) o.headers.emplace_back("Idempotency-Key", idempotency_key.substr(0, 64));
    try {
        o.body = strict_json(record);
    } catch (const FormatError&) {
        throw CloudError(QStringLiteral("로스팅 기록에 JSON으로 보낼 수 없는 숫자(NaN·무한대)가 있습니다"), 422);
    }
    if (o.body.size() > GZIP_ABOVE) {
        o.body = gzip_compress(o.body);
        o.headers.emplace_back("Content-Encoding", "gzip");
    }
    const Json r = request("POST", "/kroast", std::move(o));
    // The server's id is preferred and may be a number. Without one, the record's own id is
    // returned, or empty text if it has none either.
    if (r.is_object() && r.contains("roast_id") && !r["roast_id"].is_null()) return text_of(r["roast_id"]);
    return record.is_object() && record.contains("roast_id") ? text_of(record["roast_id"]) : std::string();
}

Json CloudClient::put_profile(const std::string& roast_id, const std::string& text)
{
    Options o;
    o.body = gzip_compress(text);
    // Checked after compression and before sending, so an oversized file costs no upload.
    if (o.body.size() > MAX_UPLOAD_GZIP) throw CloudError(QStringLiteral("프로파일 파일이 압축 후 5 MB를 넘습니다"), 413);
    o.headers = {{"Content-Type", "application/octet-stream"}, {"Content-Encoding", "gzip"}};
    // The id is percent-encoded so that a slash in it cannot split the path.
    const Json r = request("PUT", "/kroast/" + QUrl::toPercentEncoding(qs(roast_id)).toStdString() + "/profile", std::move(o));
    return r.is_object() ? r : Json::object();
}

std::string CloudClient::get_profile(const std::string& roast_id)
{
    auto too_large = [] { return CloudProfileContentError(QStringLiteral("프로파일 파일이 풀린 뒤 64 MB를 넘습니다"), 413); };
    auto corrupt = [] { return CloudProfileContentError(QStringLiteral("프로파일 gzip 파일이 손상됐습니다"), 502); };
    std::string head, plain;
    std::unique_ptr<GzipInflater> inflater;
    std::exception_ptr fault; // keeps the content error's own type
    int status = 0;
    std::string error_body;
    const HttpResponse* current = nullptr;
    (void)current;
    Options o;
    // The status is not known inside the body callback, so non-200 bodies are collected whole
    // (bounded) and read through the envelope afterwards.
    std::size_t seen = 0;
    // The first two bytes tell gzip from plain text, and they may arrive in separate chunks, so
    // head gathers them before a choice is made. Errors are stored in fault and the callback
    // returns false; they are rethrown after send instead of passing through the transport.
    o.on_body = [&](std::string_view chunk) {
        seen += chunk.size();
        if (head.size() < 2) {
            const std::size_t take = std::min<std::size_t>(2 - head.size(), chunk.size());
            head.append(chunk.substr(0, take));
            chunk.remove_prefix(take);
            if (head.size() < 2 && chunk.empty()) return true;
            if (head == "\x1f\x8b") {
                inflater = std::make_unique<GzipInflater>(MAX_PROFILE_BYTES);
                // These two bytes were already taken off the chunk, so the inflater must get them
                // first or the stream would lack its start.
                if (inflater->feed(head) != GzipInflater::Fault::None) { fault = std::make_exception_ptr(corrupt()); return false; }
            } else {
                plain = head;
            }
        }
        if (inflater) {
            const auto f = inflater->feed(chunk);
            if (f == GzipInflater::Fault::TooLarge) { fault = std::make_exception_ptr(too_large()); return false; }
            if (f == GzipInflater::Fault::Corrupt) { fault = std::make_exception_ptr(corrupt()); return false; }
        } else {
            plain.append(chunk);
            // Plain text has the same limit as inflated data, checked after each chunk so that the
            // buffer cannot grow without end.
            if (plain.size() > MAX_PROFILE_BYTES) { fault = std::make_exception_ptr(too_large()); return false; }
        }
        return true;
    };
    HttpResponse r;
    try {
        r = send("GET", "/kroast/" + QUrl::toPercentEncoding(qs(roast_id)).toStdString() + "/profile", std::move(o));
    } catch (const CloudError& e) {
        // Stopping the transfer can itself surface as an error from send; the stored fault is the
        // real reason and goes first.
        if (fault) std::rethrow_exception(fault);
        // If bytes had arrived, the download broke off partway and is reported as 502; if none
        // had, the original error is kept.
        if (seen > 0 || head.size() > 0)
            throw CloudError(format_named(QStringLiteral("프로파일 파일을 읽지 못했습니다: {error}"), {{"error", e.message()}}), 502);
        throw;
    }
    if (fault) std::rethrow_exception(fault);
    status = r.status;
    if (status != 200) {
        // The body went to the callback, so it is put back for parse to read the error from. A
        // gzip body is not JSON text and is left out.
        HttpResponse copy = r;
        copy.body = inflater ? std::string() : plain;
        parse(copy);
        // Reached only when parse does not throw, as for a 204, which gives empty text.
        return {};
    }
    // With a one-byte body the callback never got to choose a format, so that byte is still only
    // in head.
    if (head.size() == 1) plain = head;
    std::string bytes;
    if (inflater) {
        // Output from a stream without its end would look like a complete but shorter profile, so
        // it is refused.
        if (!inflater->finished())
            throw CloudProfileContentError(QStringLiteral("프로파일 gzip 파일이 끝나기 전에 끊겼습니다"), 502);
        bytes = inflater->output();
    } else {
        bytes = plain;
    }
    if (!is_valid_utf8(bytes)) throw CloudProfileContentError(QStringLiteral("프로파일 파일이 UTF-8 텍스트가 아닙니다"), 502);
    (void)error_body;
    return bytes;
}

Json CloudClient::fetch_notifications(const std::optional<QString>& machine, const std::optional<QString>& machine_id)
{
    std::string path = "/notifications";
    // The id wins when both are given; with neither, the request carries no filter.
    if (machine_id) path += "?" + query_part("machine_id", machine_id->toStdString());
    else if (machine) path += "?" + query_part("machine", machine->toStdString());
    Json r = request("GET", path);
    // An answer that is not a list, including null, becomes an empty one, so callers can iterate
    // at once.
    return r.is_array() ? r : Json::array();
}

} // namespace kt
