/*
 * Decides whether a failed network call on macOS deserves an extra line pointing at the
 * local-network permission. The platform and then the driver with its parameters are tested first,
 * so other cases return empty text without a look at the error. After that the error and the chain
 * of causes behind it are walked from the outside in, and the first link whose system error number
 * or text fits a refused connection yields the hint. No state is kept between calls.
 */
#include "devices/net_hints.h"

#include "core/errors.h"
#include "core/i18n.h"
#include "devices/driver.h"

#include <cerrno>
#include <system_error>
#include <vector>

namespace kt {

const char* const LOCAL_NETWORK_HINT = "시스템 설정 → 개인정보 보호 및 보안 → 로컬 네트워크에서 Kalvo Torvela을 켜세요";

std::string_view current_platform()
{
#if defined(Q_OS_MACOS) || defined(__APPLE__)
    return "darwin";
#elif defined(_WIN32)
    return "win32";
#else
    return "linux";
#endif
}

namespace {

// A Modbus driver counts when its mode is "tcp" or "udp". A missing or non-string mode, or params
// that are no object, count as "tcp", while a mode of "rtu" gives false.
bool qualifies(std::string_view driver, const Json& params)
{
    if (driver == "s7" || driver == "websocket") return true;
    if (driver != "modbus") return false;
    std::string mode = "tcp";
    if (params.is_object()) {
        auto it = params.find("mode");
        if (it != params.end() && it->is_string()) mode = it->get<std::string>();
    }
    return mode == "tcp" || mode == "udp";
}

int error_number(const std::exception& e)
{
    if (const auto* u = dynamic_cast<const UserError*>(&e)) return u->os_error();
    if (const auto* s = dynamic_cast<const std::system_error*>(&e)) {
        // Numbers of other categories are dropped because they can collide with errno values:
        // std::io_errc::stream is 1, the same as EPERM.
        const auto& cat = s->code().category();
        if (cat == std::generic_category() || cat == std::system_category()) return s->code().value();
    }
    return 0;
}

bool text_matches(const QString& text)
{
    // Needles must be lower case, since they are searched in case-folded text: "No route to host"
    // folds to the fourth one.
    static const char* const needles[] = {"ehostunreach", "eperm", "eacces", "no route to host",
                                          "operation not permitted", "permission denied"};
    const QString folded = text.toCaseFolded();
    for (const char* n : needles)
        if (folded.contains(QLatin1String(n))) return true;
    return false;
}

bool matches(const std::exception& e)
{
    const int no = error_number(e);
    if (no == EHOSTUNREACH || no == EPERM || no == EACCES) return true;
    if (text_matches(QString::fromUtf8(e.what()))) return true;
    if (const auto* u = dynamic_cast<const UserError*>(&e))
        return text_matches(u->message()) || text_matches(QString::fromStdString(u->cause()));
    return false;
}

// The explicit cause, else the error being handled when this one was raised.
std::exception_ptr next_error(const std::exception& e)
{
    if (const auto* d = dynamic_cast<const DeviceError*>(&e))
        if (d->cause_error()) return d->cause_error();
    if (const auto* n = dynamic_cast<const std::nested_exception*>(&e)) return n->nested_ptr();
    return nullptr;
}

const std::exception* as_exception(const std::exception_ptr& p)
{
    try {
        std::rethrow_exception(p);
    } catch (const std::exception& e) {
        return &e;   // the object lives as long as `p`
    } catch (...) {
        return nullptr;
    }
}

} // namespace

QString network_error_hint(const std::exception& error, std::string_view driver, const Json& params,
                           std::optional<std::string_view> platform)
{
    if (platform.value_or(current_platform()) != "darwin") return {};
    if (!qualifies(driver, params)) return {};
    std::vector<std::exception_ptr> keep;   // keeps every visited error alive
    std::vector<const std::exception*> seen;
    const std::exception* current = &error;
    while (current) {
        // Errors are compared by address; meeting one again ends the walk, so a cause chain that
        // loops cannot spin forever.
        if (std::find(seen.begin(), seen.end(), current) != seen.end()) break;
        seen.push_back(current);
        if (matches(*current))
            return QStringLiteral("\n") + _("로컬 네트워크 권한도 확인하세요. {hint}", {{"hint", _(LOCAL_NETWORK_HINT)}});
        std::exception_ptr next = next_error(*current);
        if (!next) break;
        keep.push_back(next);
        current = as_exception(next);
    }
    return {};
}

} // namespace kt
