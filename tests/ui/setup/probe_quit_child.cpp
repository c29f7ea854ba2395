// A process that quits while its read test is stuck on a peer that never answers; it must exit 0.
#include "catalog/catalog.h"
#include "catalog/startup_hooks.h"
#include "ui/setup/read_probe.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <cstdio>
#include <memory>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    kt::install_startup_hooks();
    QTcpServer silent;
    if (!silent.listen(QHostAddress::LocalHost, 0)) return 3;
    const auto entry = kt::catalog_entry("generic-modbus-tcp");
    if (!entry) return 4;
    const kt::RoasterProfile p = entry->to_profile("quit-1", QStringLiteral("quit"), 1000.0, kt::Method::DIRECT,
                                                   kt::Json{{"host", "127.0.0.1"}, {"port", silent.serverPort()}, {"timeout", 30.0}});
    auto runner = std::make_unique<kt::ProbeRunner>("connection-test");
    QObject::connect(runner.get(), &kt::ProbeRunner::finished, &app, [] { std::exit(5); }); // must not report
    // Quit once the test is connected and waiting for an answer that never comes.
    QObject::connect(&silent, &QTcpServer::newConnection, &app, [&] {
        silent.nextPendingConnection();
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
    });
    runner->run(p);
    const int rc = app.exec();
    runner.reset();
    std::puts("quit during the test");
    return rc;
}
