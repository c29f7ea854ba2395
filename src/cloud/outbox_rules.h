#pragma once
// Rules the outbox's files share: the item reader's limits, the kinds, the names. Private to the outbox.

#include "core/json_text.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kt::outbox_rules {

std::string random_hex32();
JsonLimits item_limits();
// The readable .json files of a folder, in name order.
std::vector<std::filesystem::path> list_json(const std::filesystem::path& folder);
bool is_machine_kind(const Json& item);
[[nodiscard]] bool account_is(const Json& item, const std::optional<std::string>& account);

// The name after `last`, the last of `count` pending names in order (none: the queue is empty).
std::filesystem::path name_after(const std::filesystem::path& folder, const std::string* last, std::size_t count);

} // namespace kt::outbox_rules
