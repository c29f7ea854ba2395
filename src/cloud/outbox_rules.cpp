/*
 * Stateless helpers for the outbox: they make item file names whose order is the queue order, list
 * them in that order, and classify items by kind and account.
 */
#include "cloud/outbox_rules.h"

#include <QUuid>
#include <algorithm>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace kt::outbox_rules {

std::string random_hex32() { return QUuid::createUuid().toString(QUuid::Id128).toStdString(); }

JsonLimits item_limits()
{
    JsonLimits l;
    l.max_bytes = std::size_t(32) << 20;
    l.nan_tokens = true;
    return l;
}

fs::path name_after(const fs::path& folder, const std::string* last, std::size_t count)
{
    long next = 1;
    // After 00000041-ab12cd34.json comes 42, padded to eight digits so that sorting by text
    // matches sorting by number. A last name with no leading number falls back to count + 1.
    if (last) {
        const auto dash = last->find('-');
        try {
            next = std::stol(last->substr(0, dash)) + 1;
        } catch (...) {
            next = long(count) + 1;
        }
    }
    return folder / fmt::format("{:08d}-{}.json", next, random_hex32().substr(0, 8));
}

static bool is_item_file(const fs::path& p) { return p.extension() == ".json"; }

std::vector<fs::path> list_json(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    // A folder that cannot be opened gives an empty list.
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        std::error_code tec;
        if (e.is_regular_file(tec) && is_item_file(e.path())) names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<fs::path> out;
    out.reserve(names.size());
    for (const auto& n : names) out.push_back(folder / n);
    return out;
}


bool is_machine_kind(const Json& item)
{
    return item["kind"] == "machine_put" || item["kind"] == "machine_delete";
}

// False when either side has no account, so two unset accounts never match.
bool account_is(const Json& item, const std::optional<std::string>& account)
{
    return item["machine_account"].is_string() && account && item["machine_account"].get<std::string>() == *account;
}

} // namespace kt::outbox_rules
