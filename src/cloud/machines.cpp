#include "cloud/machines.h"

#include "core/case_fold.h"

#include <QString>
#include <algorithm>
#include <vector>

namespace kt {

namespace {

template <std::size_t N>
bool member(const std::array<std::string_view, N>& list, std::string_view name)
{
    return std::find(list.begin(), list.end(), name) != list.end();
}

std::vector<std::string_view> split_dots(std::string_view key)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = key.find('.', start);
        parts.push_back(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// A letter of any script or "_", then letters, digits and "_" (Python's identifier rule, narrowed).
bool is_identifier(std::string_view utf8)
{
    const QString text = QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
    if (text.isEmpty()) return false;
    if (text.toUtf8() != QByteArray(utf8.data(), qsizetype(utf8.size()))) return false; // not valid UTF-8
    const auto ucs4 = text.toUcs4();
    bool first = true;
    for (const char32_t c : ucs4) {
        const bool letter = QChar::isLetter(c) || c == U'_';
        if (first ? !letter : !(letter || QChar::isDigit(c))) return false;
        first = false;
    }
    return true;
}

std::string folded(std::string_view utf8)
{
    return full_case_fold(QString::fromUtf8(utf8.data(), qsizetype(utf8.size()))).toStdString();
}

bool is_secret_word(std::string_view utf8)
{
    const std::string f = folded(utf8);
    return member(SECRET_WORDS, f);
}

bool ends_with(std::string_view s, std::string_view tail)
{
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

void deep_merge(Json& into, const Json& from)
{
    for (auto it = from.begin(); it != from.end(); ++it) {
        auto found = into.find(it.key());
        if (found != into.end() && found->is_object() && it->is_object())
            deep_merge(*found, *it);
        else
            into[it.key()] = *it;
    }
}

void strip_secrets(Json& value)
{
    if (value.is_object()) {
        std::vector<std::string> drop;
        for (auto it = value.begin(); it != value.end(); ++it)
            if (contains_secret_word(it.key())) drop.push_back(it.key());
        for (const auto& k : drop) value.erase(k);
        for (auto& v : value) strip_secrets(v);
    } else if (value.is_array()) {
        for (auto& v : value) strip_secrets(v);
    }
}

} // namespace

bool is_machine_param(std::string_view name) { return member(PARAMS, name); }

bool is_command_field(std::string_view name) { return member(ADDRESS_FIELDS, name) || member(COMMAND_EXTRA_FIELDS, name); }

bool contains_secret_word(std::string_view utf8)
{
    const std::string f = folded(utf8);
    return std::any_of(SECRET_WORDS.begin(), SECRET_WORDS.end(),
                       [&](std::string_view w) { return f.find(w) != std::string::npos; });
}

bool override_key_allowed(std::string_view key)
{
    const auto parts = split_dots(key);
    const std::size_t n = parts.size();
    if (n == 1) return parts[0] == "sampling_interval";
    if (parts[0] == "params") return n == 2 && (is_machine_param(parts[1]) || parts[1] == "port");
    if (parts[0] == "channels") {
        if (n < 3 || !member(OVERRIDE_SIGNALS, parts[1])) return false;
        if (n == 3) return member(CHANNEL_FIELDS, parts[2]);
        return n == 4 && parts[2] == "address" && member(ADDRESS_FIELDS, parts[3]);
    }
    if (parts[0] == "controls") {
        if (n < 3 || !member(OVERRIDE_CONTROLS, parts[1])) return false;
        if (n == 3) return member(CONTROL_FIELDS, parts[2]);
        if (parts[2] != "command") return false;
        if (n == 4) return is_command_field(parts[3]);
        if (parts[3] != "message" || n < 5) return false;
        for (std::size_t i = 4; i < n; ++i)
            if (!is_identifier(parts[i]) || is_secret_word(parts[i])) return false;
        return true;
    }
    return false;
}

bool override_pair_safe(std::string_view key, const Json& value)
{
    if (!override_key_allowed(key)) return false;
    if (value.is_object() || value.is_array()) return false;
    if (key.find(".command.message.") != std::string_view::npos) {
        if (ends_with(key, ".message.command") && value.is_string()) return true;
        return value.is_null() || (value.is_string() && value.get_ref<const std::string&>() == "{value}");
    }
    return true;
}

Json merge_machine(const Json& server, const Json& local)
{
    Json out = server.is_object() ? server : Json::object();
    if (local.is_object()) deep_merge(out, local);

    for (const auto f : SERVER_FIELDS) out.erase(std::string(f));
    if (!local.is_object() || !local.contains("heating_method")) out.erase("heating_method");

    auto overrides = out.find("site_overrides");
    if (overrides != out.end() && overrides->is_object()) {
        const Json* mine = nullptr;
        if (local.is_object()) {
            auto it = local.find("site_overrides");
            if (it != local.end() && it->is_object()) mine = &*it;
        }
        std::vector<std::string> drop;
        for (auto it = overrides->begin(); it != overrides->end(); ++it) {
            const std::string& k = it.key();
            const bool known = override_key_allowed(k) || k.rfind("sensor_offsets.", 0) == 0;
            if (known && !(mine && mine->contains(k))) drop.push_back(k);
        }
        for (const auto& k : drop) overrides->erase(k);
    }

    const auto share = out.find("share_connection");
    const bool sharing = share != out.end() && share->is_boolean() && share->get<bool>();
    auto connection = out.find("connection");
    if (connection != out.end() && connection->is_object()) {
        connection->erase("url");
        if (!sharing) {
            connection->erase("host");
            connection->erase("port_name");
        }
    }
    if (!sharing) {
        overrides = out.find("site_overrides");
        if (overrides != out.end() && overrides->is_object())
            for (const char* k : {"params.host", "params.port_name", "params.url"}) overrides->erase(k);
    }

    strip_secrets(out);
    return out;
}

} // namespace kt
