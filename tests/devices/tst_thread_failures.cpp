// What escapes a worker thread's body is reported, named after the thread, with the stack where it was thrown.
#include "core/failure_report.h"
#include "devices/owned_thread.h"
#include "support/test_main.h"

#include <QtTest/QTest>
#include <mutex>
#include <stdexcept>

// Exported and not inlined, so the report can name them.
namespace kt_probe {
[[gnu::noinline]] void probe_deep_thrower(int depth)
{
    if (depth == 0) throw std::runtime_error("probe failure");
    probe_deep_thrower(depth - 1);
    asm volatile("");
}
[[gnu::noinline]] void probe_throws_an_int() { throw 42; }
} // namespace kt_probe

using namespace kt;

namespace {

struct Seen {
    std::mutex mutex; // guards the fields: written by the failing thread, read by the test
    int calls = 0;
    std::string trace, report;
    std::optional<std::string> name;
};

class HandlerScope {
public:
    explicit HandlerScope(std::shared_ptr<Seen> seen)
    {
        _previous = set_thread_failure_handler(std::make_shared<const ThreadFailureHandler>(
            [seen](std::exception_ptr e, const std::string& trace, const std::optional<std::string>& name) {
                std::lock_guard lock(seen->mutex);
                ++seen->calls;
                seen->trace = trace;
                seen->report = format_failure(e, trace);
                seen->name = name;
            }));
    }
    ~HandlerScope() { set_thread_failure_handler(_previous); }

private:
    ThreadFailureHandlerRef _previous;
};

} // namespace

class ThreadFailureTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void owned_thread_reports_what_its_body_throws_data()
    {
        QTest::addColumn<bool>("standard");
        QTest::newRow("std::exception") << true;
        QTest::newRow("not a std::exception") << false;
    }
    void owned_thread_reports_what_its_body_throws()
    {
        QFETCH(bool, standard);
        auto seen = std::make_shared<Seen>();
        HandlerScope scope(seen);
        OwnedThread thread;
        QVERIFY(thread.start("kt-probe-fail", [standard] {
            if (standard) kt_probe::probe_deep_thrower(3);
            else kt_probe::probe_throws_an_int();
        }));
        QVERIFY(thread.join_for(10.0));
        std::lock_guard lock(seen->mutex);
        QCOMPARE(seen->calls, 1);
        QCOMPARE(seen->name.value_or(""), std::string("kt-probe-fail"));
        QVERIFY2(seen->report.find(standard ? "std::runtime_error: probe failure" : "int") != std::string::npos,
                 seen->report.c_str());
        if (!throw_sites_recorded()) return; // sanitizer builds: only the catching stack is known
        const char* thrower = standard ? "probe_deep_thrower" : "probe_throws_an_int";
        QVERIFY2(seen->trace.find(thrower) != std::string::npos, seen->trace.c_str());
    }

    void a_body_that_returns_reports_nothing()
    {
        auto seen = std::make_shared<Seen>();
        HandlerScope scope(seen);
        OwnedThread thread;
        QVERIFY(thread.start("kt-probe-ok", [] {
            try {
                kt_probe::probe_deep_thrower(1); // handled inside the body
            } catch (const std::runtime_error&) {
            }
        }));
        QVERIFY(thread.join_for(10.0));
        std::lock_guard lock(seen->mutex);
        QCOMPARE(seen->calls, 0);
    }

    void throw_site_belongs_to_the_latest_throw_only()
    {
        if (!throw_sites_recorded()) QSKIP("throw sites are not recorded in sanitizer builds");
        std::exception_ptr thrown;
        try {
            kt_probe::probe_deep_thrower(2);
        } catch (...) {
            thrown = std::current_exception();
        }
        const auto site = throw_site_trace(thrown);
        QVERIFY(site.has_value());
        QVERIFY(site->find("probe_deep_thrower") != std::string::npos);
        // A failure of another type that was never thrown here has no throw site: the report falls back.
        QVERIFY(!throw_site_trace(std::make_exception_ptr(std::logic_error("made, not thrown"))).has_value());
    }
};

KT_TEST_CLASS(ThreadFailureTest)
#include "tst_thread_failures.moc"
