// Feeds arbitrary bytes to what the cloud layer reads from outside: the answer envelope (with a
// status and headers taken from the input), the inventory and roast-list parsers, the capped gzip
// inflater and the outbox item normaliser. Refusals are CloudError, JsonError or FormatError;
// anything else (another exception, a crash, a sanitizer report, inflated output over its cap) is
// a finding.
#include "cloud/cloud_api.h"
#include "cloud/cloud_data.h"
#include "cloud/cloud_http.h"
#include "cloud/outbox.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace {

class NoTransport final : public kt::HttpTransport {
public:
    kt::HttpResponse send(const kt::HttpRequest&) override { throw kt::TransportError("offline"); }
    void abort() override {}
    void reset() override {}
};

kt::CloudClient& client()
{
    static kt::CloudClient c(QStringLiteral("https://127.0.0.1:1"), std::make_shared<NoTransport>());
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    const int mode = data[0] % 4;
    const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
    if (mode == 0) {
        static const int statuses[] = {200, 201, 204, 400, 401, 404, 412, 422, 429, 500, 503, 302};
        kt::HttpResponse r;
        r.status = statuses[data[1] % 12];
        r.body = std::string(body);
        if (data[1] & 0x10) r.headers["etag"] = std::string(body.substr(0, 16));
        if (data[1] & 0x20) r.headers["retry-after"] = std::string(body.substr(0, 32));
        try {
            const kt::Json result = client().parse(r);
            (void)kt::parse_inventory(result);
            (void)kt::parse_coffee_profiles(result);
        } catch (const kt::CloudError&) {
        }
    } else if (mode == 1) {
        try {
            const kt::Json value = kt::parse_json(body);
            const kt::Inventory inv = kt::parse_inventory(value);
            for (const auto& c : inv.coffees) (void)c.total_kg();
            for (const auto& s : inv.schedule) (void)s.remaining_batches();
            const kt::CoffeeProfiles list = kt::parse_coffee_profiles(value);
            // The cache writes what it parsed; reading that back must give the same list form.
            const kt::Json stored = kt::coffee_profiles_json(list);
            if (kt::coffee_profiles_json(kt::parse_coffee_profiles(stored)).dump() != stored.dump()) std::abort();
        } catch (const kt::JsonError&) {
        }
    } else if (mode == 2) {
        const std::size_t cap = std::size_t(data[1]) * 64;
        kt::GzipInflater inflater(cap);
        // Fed in pieces, as the download reads them.
        std::size_t step = 1 + data[1] % 97;
        for (std::size_t at = 0; at < body.size(); at += step)
            if (inflater.feed(body.substr(at, step)) != kt::GzipInflater::Fault::None) break;
        if (inflater.output().size() > cap + 1) std::abort();
    } else {
        try {
            kt::JsonLimits limits;
            limits.nan_tokens = true;
            const kt::Json raw = kt::parse_json(body, limits);
            if (raw.is_object() && raw.contains("kind") && raw.contains("roast_id")) (void)kt::Outbox::normalise_item(raw, 1.7e9);
        } catch (const kt::UserError&) {
        }
    }
    return 0;
}
