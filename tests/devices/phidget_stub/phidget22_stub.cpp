// A stand-in for the Phidget22 library with the functions the Phidgets driver uses. It records
// every call, in order, as "<Kind>#<n>.<call>(<args>)", answers temperatures set by the test and
// fails a named call on request. Test-only; the test reads the record through phidget_stub_log.

#include <cstdint>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#if defined(_WIN32)
// C linkage keeps the exported names unmangled, so the functions can be found under the plain
// names written here.
#define STUB_API extern "C" __declspec(dllexport)
#define STUB_CC __stdcall
#else
#define STUB_API extern "C" __attribute__((visibility("default")))
#define STUB_CC
#endif

namespace {

// What a handle points to. The channel is kept because temperatures are looked up by channel; it
// stays 0 until setChannel is called.
struct Object {
    std::string kind;
    int number;
    int channel = 0;
};

std::mutex g_mutex;   // guards everything below
std::string g_log;
std::string g_failing;   // the call that fails next ("" none)
std::map<int, double> g_temperatures;
int g_created = 0;
void (*g_onAttach)(void*) = nullptr;   // runs in every attachment wait, as a slow device keeps the caller there
void* g_onAttachContext = nullptr;
constexpr int FAILURE_CODE = 0x34;   // arbitrary library code for the failure

// Numbers run across all kinds together: a sensor made first is "TemperatureSensor#1" and an
// output made next is "VoltageOutput#2".
std::string name_of(const Object* o) { return o->kind + "#" + std::to_string(o->number); }

// The caller must hold g_mutex: this function does not lock, and the mutex is not recursive.
int record(void* h, const char* call, const std::string& args = {})
{
    auto* o = static_cast<Object*>(h);
    g_log += name_of(o) + "." + call + "(" + args + ")\n";
    // The line is already in the log here, so a failed call is recorded too. The name matches on
    // an object of any kind, and clearing it lets the next such call succeed.
    if (!g_failing.empty() && g_failing == call) {
        g_failing.clear();
        return FAILURE_CODE;
    }
    return 0;
}

// The handle is stored before the result is known, so a failing create still hands out an object
// that the caller must delete.
int create(void** h, const char* kind)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto* o = new Object{kind, ++g_created};
    *h = o;
    return record(o, "create");
}

int destroy(void** h)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto* o = static_cast<Object*>(*h);
    // Recorded before the delete because the log line reads the object's kind and number. The
    // result is not passed on, so delete reports 0 even when its name was set to fail.
    record(o, "delete");
    delete o;
    *h = nullptr;
    return 0;
}

std::string num(double v)
{
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

} // namespace

STUB_API void phidget_stub_reset()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_log.clear();
    g_failing.clear();
    g_temperatures.clear();
    // Numbering starts again at 1 for the next object; objects still alive are not freed and keep
    // their old numbers.
    g_created = 0;
    g_onAttach = nullptr;
    g_onAttachContext = nullptr;
}
STUB_API const char* phidget_stub_log()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // The static copy keeps the returned pointer valid after the lock is released. The next call
    // overwrites it, so a caller that compares two records must copy the first.
    static std::string copy;
    copy = g_log;
    return copy.c_str();
}
STUB_API void phidget_stub_on_attach(void (*fn)(void*), void* context)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_onAttach = fn;
    g_onAttachContext = context;
}
// Takes the bare call name, such as "setVoltage", without kind or number. One name is held at a
// time: a second request replaces the first, and "" cancels it.
STUB_API void phidget_stub_fail(const char* call)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_failing = call;
}
STUB_API void phidget_stub_set_temperature(int channel, double value)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_temperatures[channel] = value;
}

// Neither locks nor records: it reads only the constant, so asking for an error text leaves the
// call record unchanged.
STUB_API int STUB_CC Phidget_getErrorDescription(int code, const char** text)
{
    *text = code == FAILURE_CODE ? "Stub failure" : "Unknown";
    return 0;
}

#define STUB_SET_INT(fn, call)                                   \
    STUB_API int STUB_CC fn(void* h, int v)                      \
    {                                                            \
        std::lock_guard<std::mutex> lock(g_mutex);               \
        return record(h, call, std::to_string(v));               \
    }
STUB_SET_INT(Phidget_setHubPort, "setHubPort")
STUB_SET_INT(Phidget_setIsHubPortDevice, "setIsHubPortDevice")
STUB_SET_INT(PhidgetVoltageOutput_setEnabled, "setEnabled")
STUB_SET_INT(PhidgetDigitalOutput_setState, "setState")

STUB_API int STUB_CC Phidget_setDeviceSerialNumber(void* h, std::int32_t v)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return record(h, "setDeviceSerialNumber", std::to_string(v));
}
STUB_API int STUB_CC Phidget_setChannel(void* h, int v)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    static_cast<Object*>(h)->channel = v;
    return record(h, "setChannel", std::to_string(v));
}
// Returns without waiting by itself; the time limit is only recorded. The result is fixed before
// the hook runs, so the hook runs for a failing call as well.
STUB_API int STUB_CC Phidget_openWaitForAttachment(void* h, std::uint32_t ms)
{
    int code;
    void (*during)(void*);
    void* context;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        code = record(h, "openWaitForAttachment", std::to_string(ms));
        during = g_onAttach;
        context = g_onAttachContext;
    }
    // Called with the mutex released, so that the hook, or a thread it waits for, can call other
    // stub functions without a deadlock.
    if (during) during(context);
    return code;
}
STUB_API int STUB_CC Phidget_close(void* h)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return record(h, "close");
}
STUB_API int STUB_CC PhidgetVoltageOutput_setVoltage(void* h, double v)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return record(h, "setVoltage", num(v));
}
STUB_API int STUB_CC PhidgetTemperatureSensor_getTemperature(void* h, double* t)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    const int rc = record(h, "getTemperature");
    // Looked up by channel alone, so two sensors on the same channel read the same value. The
    // value is written even when the call returns the failure code.
    const auto it = g_temperatures.find(static_cast<Object*>(h)->channel);
    *t = it == g_temperatures.end() ? 25.0 : it->second;
    return rc;
}

STUB_API int STUB_CC PhidgetTemperatureSensor_create(void** h) { return create(h, "TemperatureSensor"); }
STUB_API int STUB_CC PhidgetVoltageOutput_create(void** h) { return create(h, "VoltageOutput"); }
STUB_API int STUB_CC PhidgetDigitalOutput_create(void** h) { return create(h, "DigitalOutput"); }
STUB_API int STUB_CC PhidgetTemperatureSensor_delete(void** h) { return destroy(h); }
STUB_API int STUB_CC PhidgetVoltageOutput_delete(void** h) { return destroy(h); }
STUB_API int STUB_CC PhidgetDigitalOutput_delete(void** h) { return destroy(h); }
