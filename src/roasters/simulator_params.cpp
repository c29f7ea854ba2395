/*
 * Builds a SimulatorParams from JSON, starting from the struct's defaults and overwriting the
 * members that are present. Numbers pass through one range-checking helper, and the first bad
 * value throws, so a caller gets a complete set or nothing. The seed is read apart because null
 * has its own meaning there.
 */
#include "roasters/simulator_params.h"

#include "core/strformat.h"
#include "logfile/alogfmt.h"
#include "roasters/roaster_profile.h"

#include <cmath>
#include <limits>

namespace kt {

namespace {

[[noreturn]] void bad_param(const char* key, const Json& value) {
    throw ProfileError(format_named(QStringLiteral("시뮬레이터 설정 {key} 값이 잘못됐습니다: {value}"),
                                    {{"key", key}, {"value", PyLiteral{dumps(value)}}}));
}

const Json* member(const Json& params, const char* key) {
    // Params that are not an object count as empty, so the defaults stand and nothing is thrown.
    if (!params.is_object()) return nullptr;
    auto it = params.find(key);
    return it == params.end() || it->is_null() ? nullptr : &*it;
}

double number(const Json& params, const char* key, double fallback, double lo, double hi) {
    const Json* v = member(params, key);
    if (!v) return fallback;
    if (!v->is_number()) bad_param(key, *v); // booleans are not numbers here
    const double x = v->get<double>();
    // NaN compares false with both bounds, so the finite test has to catch it.
    if (!std::isfinite(x) || x < lo || x > hi) bad_param(key, *v);
    return x;
}

} // namespace

SimulatorParams simulator_params(const Json& params) {
    SimulatorParams p;
    // An absent seed keeps the default 1, while an explicit null clears it; member() would merge
    // the two cases.
    if (params.is_object() && params.contains("seed")) {
        const Json& v = params["seed"];
        if (v.is_null()) p.seed = std::nullopt;
        else if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0))
            p.seed = v.get<std::uint64_t>();
        else bad_param("seed", v);
    }
    // Ranges wide enough for any real use (a fast batch at speed 1000, a cold shed, an industrial
    // burner), narrow enough that a typo cannot drive the model into nonsense.
    p.speed = number(params, "speed", p.speed, 0.01, 1000.0);
    p.noise = number(params, "noise", p.noise, 0.0, 20.0);
    p.max_load_g = number(params, "max_load_g", p.max_load_g, 1.0, 1000000.0);
    p.ambient_c = number(params, "ambient_c", p.ambient_c, -40.0, 60.0);
    p.burner_max_kw = number(params, "burner_max_kw", p.burner_max_kw, 0.0, 1000.0);
    if (const Json* m = member(params, "method")) {
        if (!m->is_string()) bad_param("method", *m);
        // Only the type is checked here; the text itself is taken as given.
        p.method = m->get<std::string>();
    }
    return p;
}

} // namespace kt
