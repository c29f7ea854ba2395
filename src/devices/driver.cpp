/*
 * Keeps the grants that decide whether a write or action may reach a roaster, and carries both to
 * the subclass that talks to the device. Each permission change is copied into an immutable
 * published state, which questions read without the permission lock, while the check before a send
 * compares the live fields. A value passes from write through write_raw to _write_raw, an action
 * from request_action to _request_action; both store the generation they were checked under, so
 * the send gate notices a later change. A real device takes grants only after connect succeeds.
 * Locks are taken in the order transport, permission, published.
 */
#include "devices/driver.h"

#include "core/strformat.h"
#include "core/text_util.h"
#include "devices/net_hints.h"

#include <QCryptographicHash>
#include <QUuid>
#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kt {

namespace {

const QString TESTED_TEXT = QStringLiteral("연결 확인됨");

std::string sha256_hex(const std::string& text)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256).toHex().toStdString();
}

// Turns a failed serialisation into an absent digest, so a driver can still be constructed with
// such parameters; identity() then throws when the digest is needed.
std::optional<std::string> try_digest(const Json& value)
{
    try {
        return sha256_hex(json_canonical(value));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool is_roast_control(Control c) { return c == Control::HEAT || c == Control::AIR || c == Control::DRUM; }

std::string word(Control c) { return std::string(to_string(c)); }

// Whether x is a whole number up to the rounding of the arithmetic that produced it.
bool nearly_whole(double x)
{
    // The tolerance is relative above 1 and absolute below it: 0.07 * 100 gives 7.000000000000001,
    // which is well within 7e-9 of 7 and passes, while 7.01 does not.
    return std::fabs(x - std::nearbyint(x)) <= 1e-9 * std::max(1.0, std::fabs(x));
}

} // namespace

// The base is initialised before _causeError, so the lambda still sees cause_error before it is
// moved away. Rethrowing is the way to reach the text behind an exception_ptr; a null pointer or
// an exception not derived from std::exception gives an empty technical cause.
DeviceError::DeviceError(QString message, std::exception_ptr cause_error, int os_error)
    : UserError(std::move(message), [&] {
          try {
              if (cause_error) std::rethrow_exception(cause_error);
          } catch (const std::exception& e) {
              return std::string(e.what());
          } catch (...) {
          }
          return std::string();
      }(), os_error),
      _causeError(std::move(cause_error))
{
}

void raise_device_error(const char* tmpl, const FmtArgs& args)
{
    throw DeviceError(format_named(QString::fromUtf8(tmpl), args));
}

QString error_text(const std::exception& e)
{
    // A UserError is asked for its message first, because what() is only the fallback for other
    // exceptions; its bytes are read as UTF-8.
    if (const auto* u = dynamic_cast<const UserError*>(&e)) return u->message();
    return QString::fromUtf8(e.what());
}

std::string new_session_id()
{
    return QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
}

Driver::Driver(std::string name, ConnectionConfig config)
    : _driverName(std::move(name)), _config(std::move(config)), _sessionId(new_session_id())
{
    // A mismatch is refused here because simulated() looks at the driver name alone, and that
    // answer switches off several checks below.
    if (_config.driver != _driverName)
        throw std::invalid_argument("driver " + _config.driver + " given to the " + _driverName + " driver");
    _endpointDigest = try_digest(_config.params);
    try {
        _configFingerprint = recipe_fingerprint(_config);
    } catch (const std::exception&) {
        _configFingerprint.reset();
    }
    // Publishing once in the constructor means permissions() has a state to return from the start,
    // so its callers dereference the pointer without a null test.
    publish_permissions();
}

Driver::~Driver() = default;

// ---- binding ----

std::string Driver::context_digest(const RoasterProfile* profile) const
{
    // The digest covers the connection recipe, the catalogue entry, the profile recipe and the
    // capability of each roast control, so a change in one of them makes an earlier binding and
    // its tokens differ. Without a profile the same keys are present with null values.
    Json context = Json::object();
    if (!_configFingerprint) throw std::invalid_argument("connection parameters are not finite");
    context["connection"] = *_configFingerprint;
    if (profile) {
        const ProfileData& d = profile->data();
        context["catalog_id"] = d.catalog_id;
        context["revision"] = d.catalog_revision;
        context["profile_recipe"] = profile->fingerprint();
        Json caps = Json::object();
        for (Control c : ROAST_CONTROLS) caps[word(c)] = std::string(to_string(profile->capability(c)));
        context["capabilities"] = caps;
    } else {
        context["catalog_id"] = nullptr;
        context["revision"] = nullptr;
        context["profile_recipe"] = nullptr;
        context["capabilities"] = nullptr;
    }
    return sha256_hex(json_canonical(context));
}

BindingIdentity Driver::identity() const
{
    if (!_endpointDigest) throw std::invalid_argument("connection parameters are not finite");
    const auto profile = _profile.get();
    return {profile ? profile->id() : std::string("direct-driver"), *_endpointDigest, context_digest(profile.get())};
}

void Driver::bind_profile(std::shared_ptr<const RoasterProfile> profile)
{
    // Revoking comes before the comparison, so a refused profile also leaves the driver without
    // grants. The simulator accepts a profile with another recipe, or none; a real device needs
    // one whose fingerprint equals that of its configuration.
    revoke_writes();
    if (!simulated() && (!profile || !_configFingerprint || profile->fingerprint() != *_configFingerprint))
        raise_device_error("운전 프로필과 장치 연결 사양이 다릅니다");
    std::lock_guard<std::recursive_mutex> lock(_permissionLock);
    _profile.set(std::move(profile));
    // The binding contains the profile, so a bind during a connection must take a fresh one; with
    // the old one, identity_changed() would report a change and the next grant would disconnect.
    if (_connected) _binding = identity();
    publish_permissions();
}

bool Driver::matches_profile(const RoasterProfile& other) const
{
    const auto bound = _profile.get();
    if (!bound) return false;
    const ProfileData& a = bound->data();
    const ProfileData& b = other.data();
    if (bound->id() != other.id() || a.catalog_id != b.catalog_id || a.catalog_revision != b.catalog_revision
        || bound->fingerprint() != other.fingerprint())
        return false;
    // Capabilities are compared one by one besides the fingerprints, since they decide which
    // controls can_write accepts.
    for (Control c : ROAST_CONTROLS)
        if (bound->capability(c) != other.capability(c)) return false;
    return true;
}

bool Driver::profile_untested() const
{
    const auto p = _profile.get();
    // A driver with no profile counts as not untested, so direct use is not held back by this
    // test.
    return p && !p->connection_tested();
}

bool Driver::identity_changed() const
{
    if (!_connected) return false;
    try {
        return !_binding || *_binding != identity();
    } catch (const std::exception&) {
        return true;
    }
}

// Same question as identity_changed(), asked of a published state so that it needs no permission
// lock. A disconnected state has nothing to differ from, and an identity that cannot be computed
// counts as different.
bool Driver::identity_differs(const PermissionState& p) const
{
    if (!p.connected) return false;
    try {
        return !p.binding || *p.binding != identity();
    } catch (const std::exception&) {
        return true;
    }
}

// ---- published permission state ----

void Driver::publish_permissions()
{
    auto next = std::make_shared<PermissionState>();
    next->generation = _generation;
    next->connected = _connected;
    next->allowed = _allowed;
    next->allowed_actions = _allowedActions;
    next->binding = _binding;
    next->session_id = _sessionId;
    // The swap leaves the previous state in this local, which was declared before the lock and so
    // is released after the mutex is unlocked. Readers holding the old pointer keep a complete,
    // unchanged state.
    std::shared_ptr<const PermissionState> published = std::move(next);
    std::lock_guard<std::mutex> lock(_publishedMutex);
    _published.swap(published);
}

std::shared_ptr<const PermissionState> Driver::permissions() const
{
    std::lock_guard<std::mutex> lock(_publishedMutex);
    return _published;
}

void Driver::revoke_if_free(bool disconnect)
{
    // A question must not wait behind a send, so the revoke is skipped when another thread holds
    // the lock; the caller returns false either way.
    std::unique_lock<std::recursive_mutex> lock(_permissionLock, std::try_to_lock);
    if (!lock.owns_lock()) return;
    if (disconnect) revoke_and_disconnect();
    else revoke_writes();
}

// ---- permissions ----

void Driver::revoke_writes()
{
    std::lock_guard<std::recursive_mutex> lock(_permissionLock);
    _allowed.clear();
    _allowedActions.clear();
    // Raising the generation makes earlier tokens stale and stops a running write at its next
    // gated frame. Control and action grants are cleared together.
    ++_generation;
    publish_permissions();
}

void Driver::revoke_and_disconnect()
{
    std::lock_guard<std::recursive_mutex> lock(_permissionLock);
    // The lock is recursive, so revoke_writes can take it again here. It publishes once while
    // still connected; the second publish below adds the disconnect.
    revoke_writes();
    _connected = false;
    publish_permissions();
}

void Driver::grant_writes(const std::set<Control>& controls)
{
    std::lock_guard<std::recursive_mutex> lock(_permissionLock);
    // An untested profile costs the existing grants as well, not just the new request; a changed
    // identity in the next check also ends the connection.
    if (profile_untested()) {
        revoke_writes();
        raise_device_error("연결 시험 전에는 원격 제어를 허용할 수 없습니다 · 장치 설정에서 연결 시험");
    }
    if (!simulated() && (!_connected || identity_changed())) {
        revoke_and_disconnect();
        raise_device_error("연결 사양이 바뀌었거나 연결되지 않았습니다. 읽기만으로 다시 연결하세요");
    }
    const auto profile = _profile.get();
    // All controls are checked before anything is changed, so one unsupported control rejects the
    // whole set and leaves the previous grants standing.
    for (Control c : controls) {
        if (!is_roast_control(c) || !_config.control(c) || (profile && profile->capability(c) != Capability::APP_WRITE))
            raise_device_error("이 로스터기는 {control} 원격 제어를 지원하지 않습니다", {{"control", word(c)}});
    }
    // The new set replaces the old one rather than adding to it. The generation rises here too, so
    // tokens taken before this grant, action tokens included, no longer match.
    ++_generation;
    _allowed = controls;
    publish_permissions();
}

bool Driver::can_write(Control control)
{
    const auto p = permissions();
    if (profile_untested()) {
        revoke_if_free(false);
        return false;
    }
    // The simulator skips the connection and grant tests, so it is writable without grant_writes;
    // the control must still be configured and, with a profile bound, be APP_WRITE.
    if (!simulated()) {
        if (identity_differs(*p)) {
            revoke_if_free(true);
            return false;
        }
        if (!p->connected || !p->allowed.count(control)) return false;
    }
    if (!is_roast_control(control) || !_config.control(control)) return false;
    const auto profile = _profile.get();
    return !profile || profile->capability(control) == Capability::APP_WRITE;
}

WriteToken Driver::token_from(const PermissionState& p) const
{
    const BindingIdentity id = identity();
    return {p.generation, id.instance_id, id.endpoint, id.recipe, p.session_id};
}

// Reads the live fields instead of the published state, so the comparison in check_token is made
// with the permission lock held.
WriteToken Driver::make_token() const
{
    const BindingIdentity id = identity();
    return {_generation, id.instance_id, id.endpoint, id.recipe, _sessionId};
}

// Without the lock: a token taken from a state that changed meanwhile is stale at the send, whose check
// runs under the lock, so it can never carry a write the current grants do not allow.
WriteToken Driver::write_token(Control control, double pct)
{
    if (!std::isfinite(pct) || pct < 0 || pct > 100) raise_device_error("제어 값은 0–100%의 유한한 숫자여야 합니다");
    if (!can_write(control)) raise_device_error("{control} 원격 제어 잠김 · 읽기만 (연결마다 허용 필요)", {{"control", word(control)}});
    return token_from(*permissions());
}

void Driver::check_token(Control control, const WriteToken& token)
{
    // With the lock held, no grant or revoke can slip in between the permission question and the
    // token comparison. The comparison covers generation, identity and session, so a token from an
    // earlier connection fails even if the same control has been granted again.
    std::lock_guard<std::recursive_mutex> lock(_permissionLock);
    if (!can_write(control)) raise_device_error("{control} 원격 제어 잠김 · 읽기만", {{"control", word(control)}});
    if (!simulated() && token != make_token()) raise_device_error("이전 연결/허용의 제어 명령은 폐기했습니다");
}

std::set<DeviceAction> Driver::granted_actions() const { return permissions()->allowed_actions; }

void Driver::grant_actions(const std::set<DeviceAction>& actions)
{
    std::lock_guard<std::recursive_mutex> lock(_permissionLock);
    const auto supported = supported_actions();
    // std::includes needs both ranges sorted the same way, which two std::set of the same type
    // give. An empty request passes and so withdraws the action grants.
    const bool within = std::includes(supported.begin(), supported.end(), actions.begin(), actions.end());
    // Unlike grant_writes, this makes no exception for the simulator, and an unsupported action
    // clears all grants instead of keeping the previous ones.
    if (!_connected || identity_changed() || profile_untested() || !within) {
        revoke_writes();
        raise_device_error("연결 시험을 완료한 현재 연결에서만 시작·배출을 허용할 수 있습니다");
    }
    ++_generation;
    _allowedActions = actions;
    publish_permissions();
}

bool Driver::can_action(DeviceAction action)
{
    const auto p = permissions();
    if (identity_differs(*p)) {
        revoke_if_free(true);
        return false;
    }
    if (profile_untested()) {
        revoke_if_free(false);
        return false;
    }
    return p->connected && p->allowed_actions.count(action) && supported_actions().count(action);
}

WriteToken Driver::action_token(DeviceAction action)
{
    if (!can_action(action)) raise_device_error("시작·배출 원격 제어 잠김 · 연결마다 별도 허용 필요");
    return token_from(*permissions());
}

// The checks run under the permission lock, the transport outside it: each frame of the action passes the
// write gate, so a revoke answers at once and stops whatever the action has not yet handed to the wire.
void Driver::request_action(DeviceAction action, const ActionValue& value, const std::optional<WriteToken>& token,
                            const QString& reason)
{
    std::lock_guard<std::recursive_mutex> transport(_transportLock);
    {
        std::lock_guard<std::recursive_mutex> lock(_permissionLock);
        // The permission is asked again even when the caller brings a token; that token must then
        // equal the fresh one, so a grant changed since it was taken discards the command.
        const WriteToken fresh = action_token(action);
        if (token && *token != fresh) raise_device_error("이전 연결/허용의 제어 명령은 폐기했습니다");
        _writeGeneration = _generation;
    }
    _request_action(action, value, reason);
}

void Driver::_request_action(DeviceAction, const ActionValue&, const QString&)
{
    raise_device_error("이 기기는 프로그램 시작·배출 명령을 지원하지 않습니다");
}

Json Driver::read_programs()
{
    raise_device_error("이 기기는 프로그램 시작·배출 명령을 지원하지 않습니다");
}

// ---- transport ----

void Driver::connect()
{
    // Starts from no grants and disconnected, so a failure further down leaves the driver in that
    // state.
    revoke_and_disconnect();
    {
        const auto profile = _profile.get();
        if (profile && !simulated() && (!_configFingerprint || profile->fingerprint() != *_configFingerprint))
            raise_device_error("프로필 연결 사양이 바뀌었습니다. 새 장치 연결을 만드세요");
    }
    {
        std::lock_guard<std::recursive_mutex> lock(_permissionLock);
        // The new session id is published before the transport opens, so tokens of the previous
        // connection can no longer match, whatever the outcome.
        _sessionId = new_session_id();
        publish_permissions();
    }
    try {
        _connect();
    } catch (const std::exception& e) {
        const QString hint = network_error_hint(e, _driverName, _config.params);
        // Without a hint the original exception continues with its own type. With one it becomes a
        // DeviceError that keeps the original as its cause and, for a UserError, its OS error
        // number; otherwise that number is 0.
        if (hint.isEmpty()) throw;
        throw DeviceError(error_text(e) + hint, std::current_exception(),
                          dynamic_cast<const UserError*>(&e) ? static_cast<const UserError&>(e).os_error() : 0);
    }
    // The permission lock is taken only after _connect() returns, so permission calls are not
    // blocked while the link opens. The connection begins read-only, because the grants were
    // cleared above.
    std::lock_guard<std::recursive_mutex> lock(_permissionLock);
    _binding = identity();
    _connected = true;
    publish_permissions();
}

void Driver::close()
{
    revoke_and_disconnect();
    _close();
}

Readings Driver::read(bool tolerate_failure)
{
    Readings raw;
    try {
        raw = read_raw();
    } catch (...) {
        // A failed read ends the connection state and its grants unless the caller tolerates it;
        // the exception is passed on in both cases, and _lastRaw keeps the last successful values.
        if (!tolerate_failure) revoke_and_disconnect();
        throw;
    }
    _lastRaw = raw;
    Readings out;
    for (const ChannelSpec& ch : _config.channels) {
        const auto sig = signal_from_string(ch.signal);
        if (!sig) continue;
        const auto it = raw.find(*sig);
        // A missing or non-finite value is left out of the result, so callers must expect absent
        // signals rather than NaN.
        if (it == raw.end() || !std::isfinite(it->second)) continue;
        out[*sig] = ch.convert(it->second);
    }
    return out;
}

double Driver::write(Control control, double pct, const std::optional<WriteToken>& token, const QString& reason)
{
    std::lock_guard<std::recursive_mutex> transport(_transportLock);
    const ControlSpec* spec = nullptr;
    double raw = 0.0;
    WriteToken t;
    {
        std::lock_guard<std::recursive_mutex> lock(_permissionLock);
        t = token ? *token : write_token(control, pct);
        check_token(control, t);
        // A caller's own token bypasses the range check in write_token, so it is repeated here
        // before the percentage is converted.
        if (!std::isfinite(pct) || pct < 0 || pct > 100) raise_device_error("제어 값은 0–100%의 유한한 숫자여야 합니다");
        spec = _config.control(control);
        raw = spec->to_raw(pct);
        _writeReason = reason;
    }
    // The permission lock is free again at this point, so write_raw takes it and checks the same
    // token once more. The transport lock stays held across both steps, which is why it is
    // recursive.
    write_raw(*spec, raw, t);
    return raw;
}

void Driver::write_raw(const ControlSpec& spec, double raw, const std::optional<WriteToken>& token)
{
    std::lock_guard<std::recursive_mutex> transport(_transportLock);
    {
        std::lock_guard<std::recursive_mutex> lock(_permissionLock);
        // Without a token one is requested here; 0.0 is merely a percentage that passes
        // write_token's range check, and the raw value is checked separately below.
        const WriteToken t = token ? *token : write_token(spec.control, 0.0);
        check_token(spec.control, t);
        const ControlSpec* configured = _config.control(spec.control);
        if (!configured || !(*configured == spec)) raise_device_error("등록되지 않은 제어 명령입니다");
        if (!std::isfinite(spec.raw_min) || !std::isfinite(spec.raw_max) || !std::isfinite(spec.offset)
            || !std::isfinite(raw) || spec.raw_min == spec.raw_max)
            raise_device_error("제어 원시값/범위가 잘못됐습니다");
        // The ends are sorted because a control may run backwards, with its raw value falling as
        // the percentage rises.
        const double a = spec.to_raw(0.0), b = spec.to_raw(100.0);
        const double lo = std::min(a, b), hi = std::max(a, b);
        // to_raw's own arithmetic may land an ulp outside the ends or off the whole number.
        const double eps = 1e-9 * std::max({1.0, std::fabs(lo), std::fabs(hi)});
        // For ends 0 and 1000 eps is 1e-6, so 1000.0000005 passes and 1000.01 is refused. The
        // whole-number test removes the offset first, so a fractional offset does not reject valid
        // steps.
        if (raw < lo - eps || raw > hi + eps || (spec.integer && !nearly_whole(raw - spec.offset)))
            raise_device_error("제어 원시값이 기기 범위를 벗어났습니다");
        _writeGeneration = _generation;
    }
    try {
        _write_raw(spec, raw);
    } catch (...) {
        // A failed send withdraws the control and action grants, so a real device needs a new
        // grant before the next write; the connected flag is left as it is.
        revoke_writes();
        throw;
    }
}

void Driver::check_send_grant() const
{
    // If a write was checked at generation 5 and a revoke raises it to 6, the next frame is
    // refused. A new grant in the meantime has the same effect.
    if (!simulated() && _generation != _writeGeneration)
        throw SendRefused(QStringLiteral("원격 제어 허용이 해제되어 쓰기를 보내지 않았습니다"));
}

SendGate Driver::write_gate()
{
    // Check and hand-over share one lock scope, so a revoke falls either before the check, which
    // then refuses, or after the bytes are handed over. The gate captures this and must not
    // outlive the driver.
    return [this](const std::function<void()>& commit) {
        std::lock_guard<std::recursive_mutex> lock(_permissionLock);
        check_send_grant();
        commit();
    };
}

// ---- published state ----

std::shared_ptr<const DeviceStatus> Driver::device_status() const
{
    std::lock_guard<std::mutex> lock(_statusMutex);
    return _deviceStatus;
}

void Driver::set_device_status(std::shared_ptr<const DeviceStatus> status)
{
    std::lock_guard<std::mutex> lock(_statusMutex);
    // After the swap the old status sits in the parameter and is released once the mutex is
    // unlocked.
    _deviceStatus.swap(status);
}

std::string Driver::session_id() const { return permissions()->session_id; }

QString Driver::write_reason() const
{
    std::lock_guard<std::recursive_mutex> lock(_permissionLock);
    return _writeReason;
}

bool Driver::connected() const { return permissions()->connected; }

std::int64_t Driver::generation() const { return permissions()->generation; }

} // namespace kt
