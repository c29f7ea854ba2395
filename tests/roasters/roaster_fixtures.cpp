#include "roaster_fixtures.h"

#include "core/text_util.h"

#include <QCryptographicHash>

namespace kt::test {

Json base_profile_json() {
    return json_parse(R"({
  "schema_version": 2, "id": "test-roaster", "name": "시험 로스터", "method": "direct", "max_load_g": 1000.0,
  "connection_tested_at": null, "connection_tested_fingerprint": null,
  "connection": {
    "driver": "modbus", "params": {"host": "127.0.0.1", "port": 502},
    "channels": [{"signal": "BT", "address": {"register": 1}}, {"signal": "ET", "address": {"register": 2}}],
    "controls": [{"control": "heat", "command": {"register": 10}, "raw_min": 0, "raw_max": 100}]
  }
})");
}

Json patched(Json base, const Json& patch) {
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        if (it->is_string() && *it == "__delete__") {
            base.erase(it.key());
        } else if (it->is_object() && base.contains(it.key()) && base[it.key()].is_object() && !it->empty()) {
            base[it.key()] = patched(base[it.key()], *it);
        } else {
            base[it.key()] = *it;
        }
    }
    return base;
}

RoasterProfile make_profile(const Json& patch) { return RoasterProfile::from_dict(patched(base_profile_json(), patch)); }

std::filesystem::path fixtures_dir() { return std::filesystem::path(KT_ROASTER_FIXTURES); }

std::string sha256_hex(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

std::filesystem::path temp_path(const QTemporaryDir& dir) { return to_path(dir.path()); }

QString profile_error(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const ProfileError& e) {
        return e.message();
    }
    return QStringLiteral("<no ProfileError>");
}

} // namespace kt::test
