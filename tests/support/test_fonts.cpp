#include "support/test_fonts.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QtGlobal>
#include <fontconfig/fontconfig.h>

namespace kt::test {

namespace {

const char* const PINNED_PREFIX = "kt-test-fonts-";

QString xml_text(QString s)
{
    return s.replace(u'&', QLatin1String("&amp;")).replace(u'<', QLatin1String("&lt;")).replace(u'>', QLatin1String("&gt;"));
}

} // namespace

QStringList test_font_families()
{
    return {QStringLiteral("DejaVu Sans"), QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Noto Sans CJK KR")};
}

void pin_test_fonts()
{
    const QString current = qEnvironmentVariable("FONTCONFIG_FILE");
    if (QFileInfo(current).fileName().startsWith(QLatin1String(PINNED_PREFIX))) return;   // a test's child
    // The configuration in force (FONTCONFIG_FILE or the system's) keeps its folders, caches and rules; the
    // fonts it finds outside the families are rejected, so no fallback or generic name can reach them.
    // Asked of a configuration of its own: asking the current one would load it before the pin takes effect.
    FcConfig* probe = FcConfigCreate();
    FcChar8* in_force = FcConfigGetFilename(probe, nullptr);
    FcConfigDestroy(probe);
    const QString base = in_force ? QString::fromUtf8(reinterpret_cast<const char*>(in_force)) : QString();
    if (in_force) FcStrFree(in_force);
    QString accept;
    for (const QString& family : test_font_families())
        accept += QStringLiteral("      <pattern><patelt name=\"family\"><string>%1</string></patelt></pattern>\n")
                      .arg(xml_text(family));
    const QString include =
        base.isEmpty() ? QString() : QStringLiteral("  <include ignore_missing=\"no\">%1</include>\n").arg(xml_text(base));
    const QString text = QStringLiteral("<?xml version=\"1.0\"?>\n"
                                        "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
                                        "<fontconfig>\n"
                                        "%1"
                                        "  <selectfont>\n"
                                        "    <rejectfont><pattern/></rejectfont>\n"
                                        "    <acceptfont>\n%2    </acceptfont>\n"
                                        "  </selectfont>\n"
                                        "</fontconfig>\n")
                             .arg(include, accept);
    const QByteArray bytes = text.toUtf8();
    // One file per content, shared by parallel test processes, readable by the other user a test may start
    // a program as.
    const QString name = QLatin1String(PINNED_PREFIX)
                         + QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().left(16))
                         + QStringLiteral(".conf");
    const QString path = QDir(QDir::tempPath()).filePath(name);
    QFile existing(path);
    if (!existing.open(QIODevice::ReadOnly) || existing.readAll() != bytes) {
        QSaveFile f(path);
        if (f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.commit())
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    }
    qputenv("FONTCONFIG_FILE", QFile::encodeName(path));
}

} // namespace kt::test
