/*
 * Answers the client's requests from maps in memory, without a socket. A request is cut down to
 * its path, written to the journal and routed, all under one lock, so a test thread sees either
 * none or all of its effect. Tests prepare answers through the setters and later read back the
 * records and the journal. Machine records carry a revision that grows with each accepted change,
 * and the entity tag is built from it, which lets an upload based on an old copy be refused.
 */
#pragma once
// An in-process cloud for the service's machine and download tests: a machine registry with
// revisions, entity tags and If-Match checks, coffee roast lists and roast logs, and a journal of
// every request. Called from the cloud worker; every member is guarded by one mutex.

#include "cloud/cloud_http.h"
#include "core/json_text.h"

#include <QUrl>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kt::test {

class FakeMachineCloud final : public HttpTransport {
public:
    struct Entry {
        std::string method;
        std::string path;     // below the base, with the query
        std::string if_match; // "<none>" when absent
        Json body;            // parsed JSON body, null when none
    };

    HttpResponse send(const HttpRequest& request) override
    {
        // The lock is held until the return, including the on_body call below, so that callback
        // must not call back into this object: the mutex is not recursive.
        std::lock_guard g(_mutex);
        const auto at = request.url.find("/api/v1");
        const std::string path = at == std::string::npos ? request.url : request.url.substr(at + 7);
        Entry e{request.method, path, "<none>", nullptr};
        for (const auto& [k, v] : request.headers)
            if (k == "If-Match") e.if_match = v;
        if (!request.body.empty()) {
            try {
                e.body = parse_json(request.body);
            } catch (const JsonError&) {
                // A body that is not JSON is journalled as a plain string, so a test can still see
                // what was sent.
                e.body = request.body;
            }
        }
        // Recorded before routing, so refused requests are counted too.
        _journal.push_back(e);
        HttpResponse r = route(e);
        // A streaming caller gets the whole body in one call and an empty body in the response.
        // Error bodies take the same way; an empty one, as with 204, makes no call.
        if (request.on_body && !r.body.empty()) {
            request.on_body(r.body);
            r.body.clear();
        }
        return r;
    }
    // Nothing is in flight between calls and no connection is kept, so there is nothing to stop or
    // drop.
    void abort() override {}
    void reset() override {}

    // ---- test side ----
    void put_record(const Json& record)
    {
        std::lock_guard g(_mutex);
        // Replaces the whole record under that id. It needs an integer revision, which a later GET
        // reads to build the tag.
        _machines[record.at("machine_id").get<std::string>()] = record;
    }
    std::optional<Json> record(const std::string& id) const
    {
        std::lock_guard g(_mutex);
        const auto it = _machines.find(id);
        return it == _machines.end() ? std::nullopt : std::optional<Json>(it->second);
    }
    std::vector<Json> records() const
    {
        std::lock_guard g(_mutex);
        std::vector<Json> out;
        for (const auto& [id, r] : _machines) out.push_back(r);
        return out;
    }
    void erase_record(const std::string& id)
    {
        std::lock_guard g(_mutex);
        // Removes the record outright, so a later GET gives 404; a DELETE request only marks it as
        // retired.
        _machines.erase(id);
    }
    // "Another computer" edits the record: a new revision with its own values.
    void edit_elsewhere(const std::string& id, const Json& changes)
    {
        std::lock_guard g(_mutex);
        // Throws for an unknown id. Keys not named in the changes keep their values. Going from
        // revision 3 to 4 makes a following upload with the tag of revision 3 fail with 412.
        Json& r = _machines.at(id);
        for (auto it = changes.begin(); it != changes.end(); ++it) r[it.key()] = it.value();
        r["revision"] = r["revision"].get<std::int64_t>() + 1;
    }
    // Extra raw records appended to every list answer (malformed ones for the tests).
    void add_raw_list_entry(const Json& raw)
    {
        std::lock_guard g(_mutex);
        _rawExtra.push_back(raw);
    }
    // The server has no machine endpoints (every /kmachines path answers 404).
    void set_machine_service(bool offered)
    {
        std::lock_guard g(_mutex);
        _machineService = offered;
    }
    // Every machine upload is refused with this status and error code (0: accepted again).
    void refuse_puts(int status, std::string code = {})
    {
        std::lock_guard g(_mutex);
        _refusePuts = {status, std::move(code)};
    }
    // The code is the plain text, not its percent-encoded form. With status 200 a result must be
    // given, since route() dereferences it.
    void set_coffee_list(const std::string& code, std::optional<Json> result, int status = 200)
    {
        std::lock_guard g(_mutex);
        _coffee[code] = {std::move(result), status};
    }
    void set_log(const std::string& roast_id, std::string text, int status = 200)
    {
        std::lock_guard g(_mutex);
        _logs[roast_id] = {std::move(text), status};
    }
    std::vector<Entry> journal() const
    {
        std::lock_guard g(_mutex);
        return _journal;
    }
    std::vector<Entry> puts(const std::string& id = {}) const
    {
        std::vector<Entry> out;
        // Works on the copy from journal(), which takes the lock itself; locking here as well
        // would deadlock.
        for (const Entry& e : journal())
            if (e.method == "PUT" && e.path.rfind("/kmachines/", 0) == 0 && (id.empty() || e.path == "/kmachines/" + id))
                out.push_back(e);
        return out;
    }
    // Matches by prefix: "/kmachines?" counts list requests with a query but not those for a
    // single machine.
    int count(const std::string& method, const std::string& prefix) const
    {
        int n = 0;
        for (const Entry& e : journal())
            if (e.method == method && e.path.rfind(prefix, 0) == 0) ++n;
        return n;
    }

private:
    static HttpResponse ok(const Json& result, std::map<std::string, std::string> headers = {})
    {
        return {200, std::move(headers), json_compact_ascii(Json{{"success", true}, {"result", result}})};
    }
    static HttpResponse refuse(int status, const std::string& error, const Json& details = nullptr,
                               std::map<std::string, std::string> headers = {})
    {
        Json body{{"success", false}, {"error", error}};
        if (!details.is_null()) body["details"] = details;
        return {status, std::move(headers), json_compact_ascii(body)};
    }
    // Revision 3 gives W/"3".
    static std::string tag(const Json& r) { return "W/\"" + std::to_string(r.at("revision").get<std::int64_t>()) + "\""; }

    // Runs with the mutex already held by send(). The first matching branch answers, so the order
    // of the checks matters.
    HttpResponse route(const Entry& e)
    {
        const std::string& p = e.path;
        if (!_machineService && p.rfind("/kmachines", 0) == 0) return refuse(404, "not found");
        // Comes before the revision check and leaves the stored records untouched.
        if (_refusePuts.first != 0 && e.method == "PUT" && p.rfind("/kmachines/", 0) == 0) {
            Json body{{"success", false}, {"error", "refused"}};
            if (!_refusePuts.second.empty()) body["code"] = _refusePuts.second;
            return {_refusePuts.first, {}, json_compact_ascii(body)};
        }
        // Retired machines stay in the list, and the raw entries follow the real records.
        if (p.rfind("/kmachines?", 0) == 0 || p == "/kmachines") {
            Json list = Json::array();
            for (const auto& [id, r] : _machines) list.push_back(r);
            for (const Json& raw : _rawExtra) list.push_back(raw);
            return ok(Json{{"machines", list}});
        }
        if (p.rfind("/kmachines/", 0) == 0) {
            const std::string id = p.substr(11);
            auto it = _machines.find(id);
            if (e.method == "GET") return it == _machines.end() ? refuse(404, "not found") : ok(it->second, {{"etag", tag(it->second)}});
            if (e.method == "DELETE") {
                if (it == _machines.end()) return refuse(404, "not found");
                // Retiring is a change like any other and raises the revision, so tags handed out
                // earlier no longer match.
                it->second["retired"] = true;
                it->second["revision"] = it->second["revision"].get<std::int64_t>() + 1;
                return ok(it->second);
            }
            if (e.method == "PUT") {
                // An upload without If-Match is accepted whatever the stored revision. With it,
                // the record must exist, and both the bare number 3 and the tag W/"3" match
                // revision 3.
                const bool conditional = e.if_match != "<none>";
                if (it == _machines.end() && conditional) return refuse(412, "precondition failed");
                if (it != _machines.end() && conditional && e.if_match != std::to_string(it->second["revision"].get<std::int64_t>())
                    && e.if_match != tag(it->second))
                    return refuse(412, "precondition failed", it->second, {{"etag", tag(it->second)}});
                Json stored = e.body.is_object() ? e.body : Json::object();
                const std::int64_t revision = it == _machines.end() ? 1 : it->second["revision"].get<std::int64_t>() + 1;
                // Keys the upload leaves out survive: {"name":"A","x":1} followed by {"name":"B"}
                // is stored as {"name":"B","x":1}.
                if (it != _machines.end())
                    for (auto f = it->second.begin(); f != it->second.end(); ++f)
                        if (!stored.contains(f.key())) stored[f.key()] = f.value();
                // These fields are set after the merge, so values sent by the client cannot
                // override them. An accepted upload also brings a retired machine back.
                stored["machine_id"] = id;
                stored["revision"] = revision;
                stored["retired"] = false;
                stored["updated_at"] = "2026-12-15T00:00:00.000Z";
                _machines[id] = stored;
                return ok(stored, {{"etag", tag(stored)}});
            }
        }
        if (p.rfind("/kcoffees", 0) == 0) return {204, {}, {}};
        if (p.rfind("/notifications", 0) == 0) return ok(Json::array());
        if (p.rfind("/kprofiles?", 0) == 0) {
            const auto from = p.find("coffee=") + 7;
            // coffee=A%2FB&x=1 looks up "A/B". Without a following "&" the length is larger than
            // the remaining text, and substr takes everything to the end.
            const std::string code = QUrl::fromPercentEncoding(QByteArray::fromStdString(p.substr(from, p.find('&', from) - from))).toStdString();
            const auto it = _coffee.find(code);
            if (it == _coffee.end()) return refuse(404, "no roasts");
            if (it->second.second != 200) return refuse(it->second.second, "busy");
            return ok(*it->second.first);
        }
        if (p.rfind("/kroast/", 0) == 0 && e.method == "GET") {
            // /kroast/r7/profile gives "r7": 8 characters are skipped and "/profile" starts at 10,
            // which leaves 2.
            const std::string id = p.substr(8, p.rfind("/profile") - 8);
            const auto it = _logs.find(id);
            if (it == _logs.end()) return refuse(404, "no such roast");
            if (it->second.second != 200) return refuse(it->second.second, "busy");
            // The log goes out as raw text, without the success and result wrapper.
            return {200, {}, it->second.first};
        }
        return refuse(404, "unknown path");
    }

    mutable std::mutex _mutex; // guards every member below
    std::map<std::string, Json> _machines;
    std::vector<Json> _rawExtra;
    std::map<std::string, std::pair<std::optional<Json>, int>> _coffee;
    std::map<std::string, std::pair<std::string, int>> _logs;
    std::vector<Entry> _journal;
    bool _machineService = true;
    // A first value of 0 means that uploads are not refused.
    std::pair<int, std::string> _refusePuts{0, {}};
};

} // namespace kt::test
