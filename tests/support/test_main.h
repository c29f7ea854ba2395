#pragma once
// Registration of QtTest classes so one executable per folder runs them all (or one by name).

#include <QObject>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kt::test {

struct Registration {
    const char* name;
    std::function<std::unique_ptr<QObject>()> make;
};
std::vector<Registration>& registry();

struct Registrar {
    Registrar(const char* name, std::function<std::unique_ptr<QObject>()> make) {
        registry().push_back({name, std::move(make)});
    }
};

} // namespace kt::test

// Put at the start of a line after the class definition; CMake reads these lines to make one CTest entry per class.
#define KT_TEST_CLASS(Cls) \
    static ::kt::test::Registrar kt_test_registrar_##Cls(#Cls, [] { return std::unique_ptr<QObject>(new Cls); });
// KT_TEST_LABELS(Cls, peer) at the start of a line adds CTest labels to that class.
#define KT_TEST_LABELS(Cls, ...)
