#pragma once
// An in-process HTTP peer for the cloud client: answers from a script, records every request.

#include "cloud/cloud_http.h"

#include <deque>
#include <functional>
#include <vector>

namespace kt::test {

class ScriptedTransport final : public HttpTransport {
public:
    // An answer, or a transport failure when `fail` is set. `before` runs when the request arrives
    // (a test changes the outbox there, as the main thread would during a request).
    struct Step {
        HttpResponse response;
        bool fail = false;
        std::function<void()> before;
    };
    std::deque<Step> script;
    std::vector<HttpRequest> requests;

    static Step ok(const std::string& result_json = "{}")
    {
        return {HttpResponse{200, {}, "{\"success\": true, \"result\": " + result_json + "}"}};
    }
    static Step status(int code, const std::string& body = "{\"success\": false, \"error\": \"거부\"}",
                       std::map<std::string, std::string> headers = {})
    {
        return {HttpResponse{code, std::move(headers), body}};
    }
    static Step cut() { return {HttpResponse{}, true}; }

    HttpResponse send(const HttpRequest& request) override
    {
        requests.push_back(request);
        if (script.empty()) throw TransportError("no answer scripted");
        Step s = std::move(script.front());
        script.pop_front();
        if (s.before) s.before();
        if (s.fail) throw TransportError("connection reset by peer");
        if (request.on_body && !s.response.body.empty()) {
            const std::string body = std::move(s.response.body);
            s.response.body.clear();
            for (std::size_t i = 0; i < body.size(); i += 7)
                if (!request.on_body(std::string_view(body).substr(i, 7))) break;
        }
        return s.response;
    }
    void abort() override {}
    void reset() override {}

    std::string header(std::size_t i, const std::string& name) const
    {
        for (const auto& [k, v] : requests.at(i).headers)
            if (k == name) return v;
        return "<none>";
    }
};

} // namespace kt::test
