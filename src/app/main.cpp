// Until the application shell exists the program prints which build it is and exits.
#include "core/build_info.h"
#include "core/i18n.h"
#include "roasters/startup_hooks.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    kt::install_startup_hooks();
    const QByteArray text = kt::build_description().toUtf8();
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fputc('\n', stdout);
    return 0;
}
