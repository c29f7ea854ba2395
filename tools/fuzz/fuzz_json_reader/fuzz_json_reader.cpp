// Feeds arbitrary bytes through the core JSON reader under small limits. The reader may refuse input
// only with JsonError; anything else (another exception, a crash, a sanitizer report, a tree deeper
// than the limit) is a finding. An accepted text must write and parse back to the same value.
#include "core/json_text.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

namespace {

int depth_of(const kt::Json& root)
{
    int deepest = 0;
    std::vector<std::pair<const kt::Json*, int>> stack{{&root, 1}};
    while (!stack.empty()) {
        auto [v, d] = stack.back();
        stack.pop_back();
        if (!v->is_structured()) continue;
        if (d > deepest) deepest = d;
        for (const auto& child : *v) stack.emplace_back(&child, d + 1);
    }
    return deepest;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    // The first byte picks the limits, so the caps themselves are exercised at their edges.
    kt::JsonLimits limits;
    limits.max_depth = 1 + data[0] % 16;
    limits.max_bytes = data[0] & 0x80 ? size - 1 : 4096;
    limits.utf16_utf32 = data[0] & 0x40;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    kt::Json value;
    try {
        value = kt::parse_json(text, limits);
    } catch (const kt::JsonError&) {
        return 0;
    }
    if (depth_of(value) > limits.max_depth) std::abort();
    // Reals are written in their shortest round-trip form, so the value comes back exactly.
    const std::string written = kt::json_dumps(value);
    kt::JsonLimits back_limits;
    back_limits.max_depth = limits.max_depth;
    back_limits.max_bytes = written.size();
    if (kt::parse_json(written, back_limits) != value) std::abort();
    return 0;
}
