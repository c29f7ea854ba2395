#pragma once
// HTTPS transport of the cloud client: one blocking request at a time on the cloud worker, with
// persistent connections, TLS always verified and an abort that another thread may trigger.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kt {

struct HttpRequest {
    std::string method;                                    // "GET", "POST", "PUT", "DELETE"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    double timeout_s = 10.0;
    // Called with each chunk of the raw body (no transfer decoding); false stops the transfer.
    // When set, HttpResponse::body stays empty.
    std::function<bool(std::string_view)> on_body;
};

struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers;            // names in lower case
    std::string body;
    std::string header(const std::string& lower_name) const;
};

// Raised for every transfer failure (no connection, TLS, time-out, abort); `what` is the transport's own text.
class TransportError : public std::exception {
public:
    explicit TransportError(std::string text) : _text(std::move(text)) {}
    const char* what() const noexcept override { return _text.c_str(); }

private:
    std::string _text;
};

class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    virtual HttpResponse send(const HttpRequest& request) = 0;
    // Any thread: cuts the running request and refuses new ones until reset().
    virtual void abort() = 0;
    virtual void reset() = 0;
};

// libcurl underneath. Trusted roots: the system's, or the PEM file named by KALVO_CLOUD_CA_BUNDLE.
// Peer and host verification cannot be switched off; only https URLs are sent; no redirects.
class CurlTransport final : public HttpTransport {
public:
    CurlTransport();
    ~CurlTransport() override;
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

    HttpResponse send(const HttpRequest& request) override;
    void abort() override { _abort.store(true); }
    void reset() override { _abort.store(false); }

private:
    struct Handles;
    std::unique_ptr<Handles> _h;
    std::atomic<bool> _abort{false};
};

// gzip wrapper, level 9.
std::string gzip_compress(std::string_view data);

// Incremental gzip inflation whose output never exceeds `cap` + 1 bytes.
class GzipInflater {
public:
    enum class Fault { None, TooLarge, Corrupt };
    explicit GzipInflater(std::size_t cap);
    ~GzipInflater();
    GzipInflater(const GzipInflater&) = delete;
    GzipInflater& operator=(const GzipInflater&) = delete;

    // Feeds compressed bytes; returns the fault (the first one sticks). Bytes after the end of the
    // first member are ignored.
    Fault feed(std::string_view chunk);
    bool finished() const { return _done; }
    const std::string& output() const { return _out; }

private:
    struct State;
    std::unique_ptr<State> _s;
    std::size_t _cap;
    std::string _out;
    bool _done = false;
    Fault _fault = Fault::None;
};

} // namespace kt
