/*
 * Reads IPv4 addresses and URLs character by character, keeping no state between calls. The URL
 * splitter first cuts off the scheme and network location, then the fragment and the query, and
 * what remains is the path. It then divides the network location into userinfo, host and port;
 * only this second stage can reject a URL. Letter and digit tests cover ASCII alone, so the locale
 * has no influence.
 */
#include "core/net_text.h"

namespace kt {

namespace {
std::string lower_ascii(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
} // namespace

bool is_ipv4(std::string_view text)
{
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        const std::size_t start = i;
        int value = 0;
        while (i < text.size() && is_digit(text[i])) {
            value = value * 10 + (text[i] - '0');
            // Tested after each digit, so value never passes 2559 and a long run of digits cannot
            // overflow.
            if (value > 255) return false;
            ++i;
        }
        const std::size_t len = i - start;
        if (len == 0 || len > 3) return false;
        if (len > 1 && text[start] == '0') return false;
        ++parts;
        if (i == text.size()) break;
        // A dot promises another number: "1.2.3." fails on the next turn with a length of 0, and a
        // dot after the fourth number fails here.
        if (text[i] != '.' || parts == 4) return false;
        ++i;
    }
    return parts == 4;
}

std::optional<UrlParts> split_url(std::string_view url)
{
    UrlParts p;
    std::string_view rest = url;
    // A scheme is letters, digits, "+", "-", "." after a first letter, ended by ":".
    if (const auto colon = rest.find(':'); colon != std::string_view::npos && colon > 0 && is_alpha(rest[0])) {
        bool ok = true;
        for (std::size_t k = 0; k < colon; ++k) {
            const char c = rest[k];
            if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) ok = false;
        }
        // Otherwise the colon stays in the text: "a/b:c" is all path, while "host:80" gives scheme
        // "host" and path "80".
        if (ok) {
            p.scheme = lower_ascii(rest.substr(0, colon));
            rest.remove_prefix(colon + 1);
        }
    }
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const auto end = rest.find_first_of("/?#");
        p.netloc = std::string(rest.substr(0, end));
        p.has_netloc = true;
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    // The fragment goes before the query, so "/p#a?b" has fragment "a?b" and no query.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        p.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        p.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    p.path = std::string(rest);

    std::string_view hostport = p.netloc;
    if (const auto at = hostport.rfind('@'); at != std::string_view::npos) {
        p.userinfo = std::string(hostport.substr(0, at));
        p.has_userinfo = true;
        hostport.remove_prefix(at + 1);
    }
    std::string_view port_text;
    bool has_port = false;
    // Colons inside brackets belong to the host: "[::1]:80" gives "::1" and 80.
    if (!hostport.empty() && hostport[0] == '[') {
        const auto close = hostport.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        p.hostname = lower_ascii(hostport.substr(1, close - 1));
        std::string_view after = hostport.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            port_text = after.substr(1);
            has_port = true;
        }
    } else {
        if (hostport.find(']') != std::string_view::npos) return std::nullopt;
        const auto colon = hostport.rfind(':');
        if (colon != std::string_view::npos) {
            port_text = hostport.substr(colon + 1);
            has_port = true;
            hostport = hostport.substr(0, colon);
        }
        p.hostname = lower_ascii(hostport);
    }
    // An empty port, as in "host:", is accepted and leaves port unset.
    if (has_port && !port_text.empty()) {
        int value = 0;
        for (char c : port_text) {
            if (!is_digit(c)) return std::nullopt;
            value = value * 10 + (c - '0');
            if (value > 65535) return std::nullopt;
        }
        p.port = value;
    }
    return p;
}

} // namespace kt
