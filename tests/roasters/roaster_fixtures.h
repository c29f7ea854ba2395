#pragma once
// Small hand-written profiles and JSON helpers shared by the roaster tests.

#include "core/json_text.h"
#include "roasters/device_traits.h"
#include "roasters/roaster_profile.h"

#include <QTemporaryDir>
#include <filesystem>
#include <functional>
#include <string>

namespace kt::test {

// A valid schema-2 Modbus TCP profile with BT and ET channels and a heat control, untested.
Json base_profile_json();
// Deep merge: objects merge, anything else replaces; the text "__delete__" removes the member.
Json patched(Json base, const Json& patch);
RoasterProfile make_profile(const Json& patch = Json::object());
std::filesystem::path fixtures_dir();
std::string sha256_hex(const std::string& bytes);
std::filesystem::path temp_path(const QTemporaryDir& dir);

// The message of the ProfileError that fn throws, or "<no ProfileError>".
QString profile_error(const std::function<void()>& fn);

// Stand-ins for the hooks that the catalog side installs, for tests of the profile library alone:
// traits from the heating method, nothing listed or linked, site overrides computed as the flattened
// difference of settings, every connection accepted. Tests install them explicitly (SiteHookScope).
ProfileHooks stand_in_hooks();

// Installs hooks for one scope and restores the empty set afterwards.
struct HookScope {
    explicit HookScope(ProfileHooks hooks) { set_profile_hooks(std::move(hooks)); }
    ~HookScope() { set_profile_hooks({}); }
    HookScope(const HookScope&) = delete;
    HookScope& operator=(const HookScope&) = delete;
};

} // namespace kt::test

// QCOMPARE cannot print nlohmann values; this shows both JSON texts on failure.
#define KT_COMPARE_JSON(actual, expected)                                                                  \
    do {                                                                                                   \
        const ::kt::Json kt_a_ = (actual);                                                                 \
        const ::kt::Json kt_e_ = (expected);                                                               \
        QVERIFY2(kt_a_ == kt_e_, (::kt::json_dumps(kt_a_) + " != " + ::kt::json_dumps(kt_e_)).c_str());   \
    } while (0)

// Equal as Python compares (member order ignored, 1 == 1.0).
#define KT_EQUIV_JSON(actual, expected)                                                                    \
    do {                                                                                                   \
        const ::kt::Json kt_a_ = (actual);                                                                 \
        const ::kt::Json kt_e_ = (expected);                                                               \
        QVERIFY2(::kt::json_equivalent(kt_a_, kt_e_),                                                      \
                 (::kt::json_dumps(kt_a_) + " != " + ::kt::json_dumps(kt_e_)).c_str());                   \
    } while (0)
