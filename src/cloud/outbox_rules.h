#pragma once
// Rules the outbox's files share: the item reader's limits, the kinds, the names. Private to the outbox.

#include "core/json_text.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace kt::outbox_rules {

std::string random_hex32();
JsonLimits item_limits();
// The readable .json files of a folder, in name order.
std::vector<std::filesystem::path> list_json(const std::filesystem::path& folder);
bool is_machine_kind(const Json& item);
[[nodiscard]] bool account_is(const Json& item, const std::optional<std::string>& account);

// The name after the last of `pending` (names in order).
template <class Pending>
std::filesystem::path name_after(const std::filesystem::path& folder, const Pending& pending)
{
    long next = 1;
    if (!pending.empty()) {
        const std::string& name = pending.rbegin()->first;
        const auto dash = name.find('-');
        try {
            next = std::stol(name.substr(0, dash)) + 1;
        } catch (...) {
            next = long(pending.size()) + 1;
        }
    }
    return folder / fmt::format("{:08d}-{}.json", next, random_hex32().substr(0, 8));
}

} // namespace kt::outbox_rules
