/*
 * Binds the Phidget22 C library at run time and wraps its handles as PhidgetDevice objects, so the
 * program starts without the library installed. The factory loads the library on its first call,
 * keeps the resolved function table, and hands that shared table to the devices it makes. A device
 * picks its create and delete functions by kind and passes later calls straight to the C
 * functions. Return codes of those calls go through one check that turns a failure into an
 * exception naming the operation.
 */
#include "devices/phidgets/phidget_library.h"

#include "devices/driver.h"

#include <QLibrary>
#include <QStringList>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace kt {

namespace {

// Our own declarations of the C functions used (Phidget22's public API). On Windows the library's
// functions use the stdcall convention.
#ifdef _WIN32
#define KT_PHIDGET_CCONV __stdcall
#else
#define KT_PHIDGET_CCONV
#endif

using Handle = void*;
using ReturnCode = int;
constexpr ReturnCode EPHIDGET_OK = 0;

using FnCreate = ReturnCode(KT_PHIDGET_CCONV*)(Handle*);
using FnDelete = ReturnCode(KT_PHIDGET_CCONV*)(Handle*);
using FnSetInt = ReturnCode(KT_PHIDGET_CCONV*)(Handle, int);
using FnSetInt32 = ReturnCode(KT_PHIDGET_CCONV*)(Handle, std::int32_t);
using FnSetUInt32 = ReturnCode(KT_PHIDGET_CCONV*)(Handle, std::uint32_t);
using FnHandle = ReturnCode(KT_PHIDGET_CCONV*)(Handle);
using FnGetDouble = ReturnCode(KT_PHIDGET_CCONV*)(Handle, double*);
using FnSetDouble = ReturnCode(KT_PHIDGET_CCONV*)(Handle, double);
using FnErrorDescription = ReturnCode(KT_PHIDGET_CCONV*)(ReturnCode, const char**);

// The loaded library and its entry points. load_api() hands out only tables in which the whole set
// was resolved, so LibraryDevice calls through the pointers without null tests.
struct Api {
    QLibrary library;
    FnSetInt32 setDeviceSerialNumber = nullptr;
    FnSetInt setHubPort = nullptr;
    FnSetInt setIsHubPortDevice = nullptr;
    FnSetInt setChannel = nullptr;
    FnSetUInt32 openWaitForAttachment = nullptr;
    FnHandle close = nullptr;
    FnErrorDescription getErrorDescription = nullptr;
    FnCreate tsCreate = nullptr, voCreate = nullptr, doCreate = nullptr;
    FnDelete tsDelete = nullptr, voDelete = nullptr, doDelete = nullptr;
    FnGetDouble getTemperature = nullptr;
    FnSetInt setEnabled = nullptr;
    FnSetDouble setVoltage = nullptr;
    FnSetInt setState = nullptr;

    // F must match the C signature and calling convention exactly; the cast hides a mismatch from
    // the compiler.
    template <typename F>
    bool resolve(F& fn, const char* name)
    {
        fn = reinterpret_cast<F>(library.resolve(name));
        return fn != nullptr;
    }

    // Stops at the first missing symbol and leaves the later pointers null, so a table that
    // returned false must be discarded. A newly used C function needs an entry here as well as a
    // field.
    bool resolve_all()
    {
        return resolve(setDeviceSerialNumber, "Phidget_setDeviceSerialNumber") && resolve(setHubPort, "Phidget_setHubPort")
            && resolve(setIsHubPortDevice, "Phidget_setIsHubPortDevice") && resolve(setChannel, "Phidget_setChannel")
            && resolve(openWaitForAttachment, "Phidget_openWaitForAttachment") && resolve(close, "Phidget_close")
            && resolve(getErrorDescription, "Phidget_getErrorDescription")
            && resolve(tsCreate, "PhidgetTemperatureSensor_create") && resolve(tsDelete, "PhidgetTemperatureSensor_delete")
            && resolve(getTemperature, "PhidgetTemperatureSensor_getTemperature")
            && resolve(voCreate, "PhidgetVoltageOutput_create") && resolve(voDelete, "PhidgetVoltageOutput_delete")
            && resolve(setEnabled, "PhidgetVoltageOutput_setEnabled") && resolve(setVoltage, "PhidgetVoltageOutput_setVoltage")
            && resolve(doCreate, "PhidgetDigitalOutput_create") && resolve(doDelete, "PhidgetDigitalOutput_delete")
            && resolve(setState, "PhidgetDigitalOutput_setState");
    }

    // Throws std::runtime_error for a code other than EPHIDGET_OK, using the library's own
    // description when it has one. Without one, code 3 from setChannel reads "setChannel: error
    // 3".
    void check(ReturnCode rc, const char* what) const
    {
        if (rc == EPHIDGET_OK) return;
        const char* desc = nullptr;
        std::string text;
        if (getErrorDescription && getErrorDescription(rc, &desc) == EPHIDGET_OK && desc) text = desc;
        else text = "error " + std::to_string(rc);
        throw std::runtime_error(std::string(what) + ": " + text);
    }
};

QStringList system_candidates()
{
#if defined(Q_OS_WIN)
    wchar_t dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    // A result of MAX_PATH or more is the size the buffer would have needed, not a length written
    // to it, so dir must not be read then. The empty list makes load_api() throw.
    if (n == 0 || n >= MAX_PATH) return {};
    return {QString::fromWCharArray(dir, int(n)) + QStringLiteral("\\phidget22.dll")};
#elif defined(Q_OS_MACOS)
    return {QStringLiteral("/Library/Frameworks/Phidget22.framework/Phidget22"), QStringLiteral("/usr/local/lib/libphidget22.dylib")};
#else
    return {QStringLiteral("libphidget22.so"), QStringLiteral("libphidget22.so.0")};
#endif
}

// A given path is the only candidate, with no fallback to the system locations. Candidates are
// tried in order, and the first that loads and has the full set of symbols wins.
std::shared_ptr<Api> load_api(const QString& path)
{
    const QStringList candidates = path.isEmpty() ? system_candidates() : QStringList{path};
    QString reasons;
    for (const QString& file : candidates) {
        auto api = std::make_shared<Api>();
        api->library.setFileName(file);
        if (api->library.load() && api->resolve_all()) return api;
        // The error text is read before unload(), which may change it. Reasons pile up over the
        // candidates, so the final error can tell why each one was turned down.
        reasons += api->library.errorString() + QStringLiteral("; ");
        api->library.unload();
    }
    throw DeviceError(QStringLiteral("Phidget22 라이브러리가 설치되지 않았습니다"), reasons.toStdString());
}

// Owns one channel handle from create to delete. The temperature, voltage and state calls go to
// functions of one channel class, so the caller must use those that suit the kind it asked for.
class LibraryDevice final : public PhidgetDevice {
public:
    LibraryDevice(std::shared_ptr<Api> api, PhidgetKind kind) : _api(std::move(api)), _kind(kind)
    {
        const FnCreate create = kind == PhidgetKind::TEMPERATURE_SENSOR ? _api->tsCreate
            : kind == PhidgetKind::VOLTAGE_OUTPUT                     ? _api->voCreate
                                                                      : _api->doCreate;
        // A failure throws out of the constructor, so the destructor does not run for this object.
        _api->check(create(&_handle), "create");
    }
    ~LibraryDevice() override
    {
        // The delete function has to belong to the same channel class as the create function,
        // which is why the kind is stored. Its return code is not passed to check(), because an
        // exception leaving a destructor would end the process.
        const FnDelete del = _kind == PhidgetKind::TEMPERATURE_SENSOR ? _api->tsDelete
            : _kind == PhidgetKind::VOLTAGE_OUTPUT                     ? _api->voDelete
                                                                       : _api->doDelete;
        if (_handle) del(&_handle);
    }

    void set_device_serial_number(int serial) override
    {
        _api->check(_api->setDeviceSerialNumber(_handle, std::int32_t(serial)), "setDeviceSerialNumber");
    }
    void set_hub_port(int port) override { _api->check(_api->setHubPort(_handle, port), "setHubPort"); }
    void set_is_hub_port_device(bool on) override
    {
        _api->check(_api->setIsHubPortDevice(_handle, on ? 1 : 0), "setIsHubPortDevice");
    }
    void set_channel(int channel) override { _api->check(_api->setChannel(_handle, channel), "setChannel"); }
    void open_wait_for_attachment(int timeout_ms) override
    {
        _api->check(_api->openWaitForAttachment(_handle, std::uint32_t(timeout_ms)), "openWaitForAttachment");
    }
    void close() override { _api->check(_api->close(_handle), "close"); }
    double temperature() override
    {
        double t = 0.0;
        _api->check(_api->getTemperature(_handle, &t), "getTemperature");
        return t;
    }
    void set_enabled(bool on) override { _api->check(_api->setEnabled(_handle, on ? 1 : 0), "setEnabled"); }
    void set_voltage(double volts) override { _api->check(_api->setVoltage(_handle, volts), "setVoltage"); }
    void set_state(bool on) override { _api->check(_api->setState(_handle, on ? 1 : 0), "setState"); }

private:
    // Shared with the factory, so the function table outlives the factory when a device is still
    // in use.
    std::shared_ptr<Api> _api;
    PhidgetKind _kind;
    Handle _handle = nullptr;
};

} // namespace

// Nothing is loaded here, so a missing library shows up as a DeviceError from the first call of
// the returned factory.
PhidgetFactory phidget22_factory(const QString& library_path)
{
    struct Loaded {
        std::mutex mutex;   // guards api
        std::shared_ptr<Api> api;
    };
    // Held by shared pointer so that copies of the returned function use one table and one mutex.
    auto loaded = std::make_shared<Loaded>();
    return [loaded, library_path](PhidgetKind kind) -> std::unique_ptr<PhidgetDevice> {
        std::shared_ptr<Api> api;
        {
            std::lock_guard<std::mutex> lock(loaded->mutex);
            // Loading under the lock keeps two simultaneous first calls from both doing it. If
            // load_api() throws, api stays null and the next call tries again, so a library
            // installed meanwhile can be picked up.
            if (!loaded->api) loaded->api = load_api(library_path);
            api = loaded->api;
        }
        // Runs after the lock is released, so a slow create call does not hold up other threads
        // asking for a device.
        return std::make_unique<LibraryDevice>(std::move(api), kind);
    };
}

} // namespace kt
