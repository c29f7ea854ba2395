#pragma once
// Strict readings of network texts typed by operators: dotted IPv4 addresses and URLs split into parts
// without re-encoding. QHostAddress accepts "1.2.3" and "010.1.1.1"; QUrl normalises what it rebuilds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kt {

// Four decimal numbers 0..255 separated by dots, no leading zeros, no blanks or signs.
bool is_ipv4(std::string_view text);

// scheme://netloc/path?query#fragment, as Python's urlsplit cuts it: nothing decoded or normalised.
struct UrlParts {
    std::string scheme;    // lower-case
    std::string netloc;    // everything between "//" and the path
    std::string path;
    std::string query;
    std::string fragment;
    bool has_netloc = false;
    // Parts of the network location.
    std::string userinfo;  // before the last "@" (without it); empty when none
    bool has_userinfo = false;
    std::string hostname;  // lower-case; brackets of an IPv6 literal removed
    std::optional<int> port;
};

// nullopt when the port is not a number 0..65535 or an IPv6 bracket is unbalanced.
[[nodiscard]] std::optional<UrlParts> split_url(std::string_view url);

} // namespace kt
