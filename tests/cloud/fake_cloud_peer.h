/*
 * Runs a cloud peer as a child process that tests reach over real HTTPS, so client code meets a
 * true TLS handshake and socket. Construction goes in a fixed order: certificate, process, port
 * line from the child's output, trust variable, then the transport for the peer's control paths.
 * The control calls all pass through one method that throws unless the answer is 200. The starting
 * function turns any start-up exception into a null pointer and a skip text, so a machine without
 * the needed tools skips instead of failing.
 */
#pragma once
// The fake cloud (tests/peers/fake_cloud.py) as a child process on 127.0.0.1, with a certificate
// made for it by openssl and trusted through KALVO_CLOUD_CA_BUNDLE. Every wait is bounded.

#include "cloud/cloud_http.h"
#include "core/json_text.h"
#include "support/test_support.h"

#include <QProcess>
#include <QTemporaryDir>
#include <memory>
#include <stdexcept>
#include <string>

namespace kt::test {

// Makes a self-signed certificate for 127.0.0.1 in `dir`; false when openssl is missing or fails.
inline bool make_certificate(const QString& dir, const QString& name = QStringLiteral("cloud"))
{
    QProcess p;
    p.start(QStringLiteral("openssl"),
            {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
             QStringLiteral("-nodes"), QStringLiteral("-keyout"), dir + "/" + name + "-key.pem", QStringLiteral("-out"),
             dir + "/" + name + "-cert.pem", QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
             QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1")});
    // A missing openssl never starts, so the wait itself returns false. The exit status is tested
    // before the code, because a code means nothing after a crash.
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

class FakeCloud {
public:
    // `trust` false leaves KALVO_CLOUD_CA_BUNDLE alone (a test of a foreign certificate sets its own).
    explicit FakeCloud(bool trust = true)
    {
        // If any step here throws, the destructor does not run; the members clean up by
        // themselves, and QProcess ends a child that is still running.
        if (!_dir.isValid() || !make_certificate(_dir.path())) throw std::runtime_error("openssl could not make a certificate");
        _cert = _dir.path() + "/cloud-cert.pem";
        _process.setProgram(QStringLiteral(KT_PYTHON));
        _process.setArguments({QString::fromStdString((source_root() / "tests" / "peers" / "fake_cloud.py").string()),
                               QStringLiteral("--cert"), _cert, QStringLiteral("--key"), _dir.path() + "/cloud-key.pem"});
        _process.start();
        if (!_process.waitForStarted(10000)) throw std::runtime_error("fake cloud did not start");
        QByteArray line;
        // The port line may arrive in pieces, so output is gathered until a newline shows up. The
        // 15 seconds apply to each read, not to the whole loop.
        while (!line.contains('\n')) {
            if (!_process.waitForReadyRead(15000)) throw std::runtime_error("fake cloud did not report its port");
            line += _process.readAllStandardOutput();
        }
        // Only the first line is parsed: {"port": 40123} gives 40123, and anything after the
        // newline is dropped.
        _port = parse_json(line.left(line.indexOf('\n')).toStdString()).at("port").get<int>();
        if (trust) qputenv("KALVO_CLOUD_CA_BUNDLE", _cert.toUtf8());
        _control = std::make_unique<CurlTransport>();
    }
    ~FakeCloud()
    {
        _control.reset();
        _process.closeWriteChannel(); // stdin EOF ends the peer
        if (!_process.waitForFinished(5000)) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    QString base() const { return QString::fromStdString("https://127.0.0.1:" + std::to_string(_port)); }
    const QString& certificate() const { return _cert; }
    int port() const { return _port; }

    Json control(const std::string& path, const Json& body = Json::object(), const std::string& method = "POST")
    {
        HttpRequest r;
        r.method = method;
        r.url = base().toStdString() + "/_fake/" + path;
        r.body = method == "GET" ? std::string() : body.dump();
        r.headers = {{"Content-Type", "application/json"}};
        r.timeout_s = 10.0;
        const HttpResponse resp = _control->send(r);
        if (resp.status != 200) throw std::runtime_error("fake cloud control failed: " + path);
        return parse_json(resp.body);
    }
    Json journal() { return control("journal", {}, "GET")["journal"]; }
    Json state() { return control("state", {}, "GET"); }
    void fault(const Json& f) { control("fault", f); }
    void seed(const Json& s) { control("seed", s); }

private:
    // Declared before the process, so it is destroyed after it: the certificate and key files
    // outlast the child that uses them.
    QTemporaryDir _dir;
    QString _cert;
    QProcess _process;
    int _port = 0;
    std::unique_ptr<CurlTransport> _control;
};

// The fake cloud, or null with why it could not start (the caller skips its tests).
inline std::unique_ptr<FakeCloud> start_fake_cloud(QString& skip)
{
    if (!python_available()) {
        skip = QStringLiteral("/usr/bin/python3 is missing");
        return nullptr;
    }
    try {
        return std::make_unique<FakeCloud>();
    } catch (const std::exception& e) {
        skip = QString::fromUtf8(e.what());
        return nullptr;
    }
}

} // namespace kt::test
