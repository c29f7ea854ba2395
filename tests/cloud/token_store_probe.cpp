// Helper of the credential-store test: reads, saves or removes the token in the system's store
// and prints what it saw, so that a test can check what outlives the process.
#include "cloud/token_store.h"

#include <QCoreApplication>
#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2 || args[1] == "--help") {
        std::fputs("usage: token_store_probe read | save TOKEN | remove\n", args.size() < 2 ? stderr : stdout);
        return args.size() < 2 ? 2 : 0;
    }
    kt::KeychainTokenStore store(QStringLiteral("kalvo-torvela-test"), QStringLiteral("probe"), 5000);
    if (args[1] == "save" && args.size() == 3) store.save(args[2].toStdString());
    else if (args[1] == "remove") store.remove();
    else if (args[1] != "read") return 2;
    if (!store.wait_idle(5000)) std::fputs("token_store_probe: the store did not finish within 5 s\n", stderr);
    const auto token = store.stored();
    const std::string line = std::string("available=") + (store.available() ? "1" : "0") + " token=" + (token ? *token : "none") + "\n";
    std::fputs(line.c_str(), stdout);
    return 0;
}
