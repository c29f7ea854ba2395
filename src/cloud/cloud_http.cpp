#include "cloud/cloud_http.h"

#include "core/strformat.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace kt {

std::string HttpResponse::header(const std::string& lower_name) const
{
    const auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

namespace {

std::once_flag curl_once;

// The handshake and certificate failures: the operator gets a sentence of ours, the library's text as its detail.
bool is_tls_error(CURLcode rc)
{
    switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
        return true;
    default:
        return false;
    }
}

// libcurl takes the locks of different data kinds nested (the DNS cache while it holds the
// connection cache), so each kind has its own mutex, and each transport its own set.
struct ShareLocks {
    std::mutex by_kind[CURL_LOCK_DATA_LAST];
};
void share_lock(CURL*, curl_lock_data kind, curl_lock_access, void* user)
{
    static_cast<ShareLocks*>(user)->by_kind[kind].lock();
}
void share_unlock(CURL*, curl_lock_data kind, void* user) { static_cast<ShareLocks*>(user)->by_kind[kind].unlock(); }

// The largest answer kept in memory, the envelope's own limit: a longer body is not read on.
constexpr std::size_t MAX_ANSWER_BYTES = std::size_t(32) << 20;
// Headers of one answer, all lines together: more is no answer of a cloud service. Below libcurl's own total
// (300 KiB where it keeps one), so that the refusal is this one and names the answer as too large.
constexpr std::size_t MAX_HEADER_BYTES = std::size_t(256) << 10;

struct Transfer {
    const HttpRequest* request;
    HttpResponse* response;
    const std::atomic<bool>* abort;
    bool stopped_by_reader = false;
    bool too_large = false;
    std::size_t header_bytes = 0;
};

size_t on_write(char* data, size_t size, size_t n, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const std::string_view chunk(data, size * n);
    if (t->request->on_body) {
        if (!t->request->on_body(chunk)) {
            t->stopped_by_reader = true;
            return 0;
        }
    } else {
        if (t->response->body.size() + chunk.size() > MAX_ANSWER_BYTES) {
            t->too_large = true;
            return 0;
        }
        t->response->body.append(chunk);
    }
    return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    t->header_bytes += size * n;
    if (t->header_bytes > MAX_HEADER_BYTES) {
        t->too_large = true;
        return 0;
    }
    std::string line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
        t->response->headers.clear(); // a new status line (100 Continue) starts the headers again
        return size * n;
    }
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
            value.pop_back();
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
        // A body announced longer than it may be is refused before a byte of it arrives.
        if (name == "content-length" && !t->request->on_body && !value.empty()
            && std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); })
            && (value.size() > 18 || std::stoull(value) > MAX_ANSWER_BYTES)) {
            t->too_large = true;
            return 0;
        }
        t->response->headers[name] = value;
    }
    return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<Transfer*>(user)->abort->load() ? 1 : 0;
}

} // namespace

struct CurlTransport::Handles {
    ShareLocks locks;
    CURLSH* share = nullptr;
    CURL* easy = nullptr;
};

CurlTransport::CurlTransport() : _h(std::make_unique<Handles>())
{
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    _h->share = curl_share_init();
    curl_share_setopt(_h->share, CURLSHOPT_LOCKFUNC, share_lock);
    curl_share_setopt(_h->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
    curl_share_setopt(_h->share, CURLSHOPT_USERDATA, &_h->locks);
    curl_share_setopt(_h->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(_h->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(_h->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    _h->easy = curl_easy_init();
}

CurlTransport::~CurlTransport()
{
    if (_h->easy) curl_easy_cleanup(_h->easy);
    if (_h->share) curl_share_cleanup(_h->share);
}

HttpResponse CurlTransport::send(const HttpRequest& request)
{
    if (_abort.load()) throw TransportError("연결한 쪽에서 연결을 닫았습니다");
    if (request.url.rfind("https://", 0) != 0) throw TransportError("only https addresses are allowed");
    CURL* e = _h->easy;
    curl_easy_reset(e);
    HttpResponse response;
    Transfer t{&request, &response, &_abort};
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(e, CURLOPT_SHARE, _h->share);
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* bundle = std::getenv("KALVO_CLOUD_CA_BUNDLE"); bundle && *bundle)
        curl_easy_setopt(e, CURLOPT_CAINFO, bundle);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    // The time-out applies to connecting, to each read and to the whole request: a stalled answer fails after it,
    // and so does one that drips, so the worker is never held longer.
    const long secs = std::max(1L, long(request.timeout_s + 0.999));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(request.timeout_s * 1000));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(request.timeout_s * 1000));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, secs);
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    if (request.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
    }
    const CURLcode rc = curl_easy_perform(e);
    curl_slist_free_all(headers);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    response.status = int(status);
    if (rc != CURLE_OK) {
        if (t.stopped_by_reader) return response; // the reader decided; it knows why
        if (t.too_large) throw TransportError("서버 응답이 너무 커서 받기를 멈췄습니다");
        std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        if (rc == CURLE_ABORTED_BY_CALLBACK) text = "연결한 쪽에서 연결을 닫았습니다";
        else if (rc == CURLE_OPERATION_TIMEDOUT) text = "서버가 제한 시간 안에 답을 마치지 않았습니다";
        else if (is_tls_error(rc)) text = format_named(std::string_view("보안 연결(TLS)을 맺지 못했습니다: {detail}"), {{"detail", text}});
        throw TransportError(text);
    }
    return response;
}

std::string gzip_compress(std::string_view data)
{
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
    std::string out;
    out.resize(deflateBound(&z, uLong(data.size())) + 32);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("gzip compression failed");
    return out;
}

struct GzipInflater::State {
    z_stream z{};
};

GzipInflater::GzipInflater(std::size_t cap) : _s(std::make_unique<State>()), _cap(cap)
{
    if (inflateInit2(&_s->z, 15 + 16) != Z_OK) throw std::bad_alloc(); // gzip wrapper only
}

GzipInflater::~GzipInflater() { inflateEnd(&_s->z); }

GzipInflater::Fault GzipInflater::feed(std::string_view chunk)
{
    if (_fault != Fault::None || _done) return _fault;
    auto& z = _s->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    z.avail_in = uInt(chunk.size());
    char buf[65536];
    while (z.avail_in > 0 || z.avail_out == 0) {
        // Never ask for more than one byte beyond the cap, so a small bomb cannot expand.
        const std::size_t room = _cap + 1 - _out.size();
        const uInt want = uInt(std::min<std::size_t>(sizeof buf, room));
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = want;
        const int rc = inflate(&z, Z_NO_FLUSH);
        _out.append(buf, want - z.avail_out);
        if (_out.size() > _cap) return _fault = Fault::TooLarge;
        if (rc == Z_STREAM_END) {
            _done = true;
            break;
        }
        if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
        if (rc != Z_OK) return _fault = Fault::Corrupt;
        if (z.avail_in == 0 && z.avail_out != 0) break;
    }
    return _fault;
}

} // namespace kt
