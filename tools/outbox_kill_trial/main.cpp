// Kill trial of the outbox: a child process saves roast batches, hands them over to the queue as the
// main window does and sends them through the cloud service's real worker to the fake cloud; the
// parent SIGKILLs it at random moments and starts it again until the queue is empty. In the
// full-disk rounds the disk is full for 1.5 s from the first curve item of a child on, after its
// batch's record was written. Every batch the child reported queued must be on the fake exactly once (one applied
// record, one idempotency key, its curve), and no item or promise may be left.

#include "app/shell/upload_handover.h"
#include "cloud/cloud_service.h"
#include "core/errors.h"
#include "logfile/ktlog.h"
#include "core/atomic_file.h"
#include "core/pyformat.h"
#include "core/settings.h"
#include "logfile/roast_log.h"
#include "catalog/startup_hooks.h"
#include "support/fixtures/choice_fixtures.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>

using namespace kt;
namespace fs = std::filesystem;

namespace {

const char* TOKEN = "trial-token-5d1c";

void say(const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int usage(int code)
{
    const char* text =
        "usage: outbox_kill_trial [--kills N] [--seed S] [--full-disk F]\n"
        "  Starts the fake cloud, then a child that queues and sends batches, killing it N times (default 200).\n"
        "  F of the killed children (default 0), and one more run to its end when F > 0, meet a full disk\n"
        "  between a batch's record and its curve.\n"
        "  outbox_kill_trial --child DIR --base URL --batches K [--full-disk]   (the child; used by the trial)\n";
    (code == 0 ? std::cout : std::cerr) << text;
    return code;
}

int run_child(const fs::path& dir, const QString& base, int batches, bool full_disk)
{
    Settings settings(dir / "settings.json");
    CloudServiceDeps deps;
    deps.token_store = std::make_shared<MemoryTokenStore>(std::string(TOKEN));
    deps.client_factory = [base](const std::optional<std::string>& t, CloudClient::TokenCallback cb) {
        return std::make_unique<CloudClient>(base, std::make_shared<CurlTransport>(), t, std::move(cb), 5.0);
    };
    CloudService service(settings, dir / "outbox", deps, QStringLiteral("Trial"));
    if (full_disk) {
        // The disk fills after the record's item of a batch and stays full for a while: the curve items written
        // meanwhile are refused, as a full disk refuses them (the temporary file goes, the target stays absent),
        // while the lone record is sent.
        const fs::path outbox = dir / "outbox";
        auto since = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
        auto guard = std::make_shared<std::mutex>();
        set_before_rename_hook([outbox, since, guard](const fs::path& tmp, const fs::path& target) {
            if (target.parent_path() != outbox) return;
            if (parse_json(read_file(tmp)).value("kind", Json()) != "profile") return;
            {
                std::lock_guard g(*guard);
                const auto now = std::chrono::steady_clock::now();
                if (!*since) {
                    *since = now;
                    say("full disk");
                }
                if (now - **since > std::chrono::milliseconds(1500)) return;
            }
            fs::remove(tmp);
            throw FileError(QStringLiteral("파일을 쓰지 못했습니다"), target.string() + ": No space left on device", ENOSPC);
        });
    }
    UploadHandover uploads(settings, &service, dir / "roasts");
    // Refused batches are offered again at each cloud report, as the main window does.
    QObject::connect(&service, &CloudService::outboxChanged, [&] { uploads.retry(); });
    QObject::connect(&service, &CloudService::statusChanged, [&] { uploads.retry(); });
    service.start();
    say("started");
    uploads.requeue_marked();
    for (int i = 0; i < batches; ++i) {
        RoastLog log = kt::test::finished_log(QStringLiteral("Trial"), 1000.0, true, 120);
        const fs::path path = dir / "roasts" / (log.roast_id.toStdString() + ".ktlog");
        uploads.promise(path);
        write_log(path, log);
        // Refused or not, the batch is promised: the trial counts it from here.
        (void)uploads.hand_over(log, path, QStringLiteral("Trial"), false);
        say("queued " + log.roast_id.toStdString());
    }
    // Runs until the queue is empty and nothing waits to be queued (or the parent kills it first).
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (service.outbox().size() == 0 && uploads.waiting() == 0 && uploads.marks().empty()) {
            say("drained");
            QCoreApplication::quit();
        }
    });
    poll.start(20);
    QTimer::singleShot(600000, [] { QCoreApplication::exit(3); });
    const int rc = QCoreApplication::exec();
    (void)service.stop(3.0);   // a worker past the bound is the destructor's to report and wait for
    set_before_rename_hook(nullptr);
    return rc;
}

// Whether a killed child left a batch both in the queue and promised: killed after its hand-over wrote the items
// and before the worker had them on disk, the window the next start must close without sending it twice.
bool left_queued_and_promised(const fs::path& work)
{
    std::set<std::string> promised;
    try {
        for (const Json& m : parse_json(read_file(work / "settings.json")).value("cloud_unqueued_roasts", Json::array()))
            if (m.is_object() && m.value("key", Json()).is_string()) promised.insert(m["key"].get<std::string>());
    } catch (const std::exception&) {
        return false;
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(work / "outbox", ec)) {
        if (e.path().extension() != ".json") continue;
        try {
            const Json item = parse_json(read_file(e.path()));
            if (item.value("kind", Json()) == "record" && promised.count(item.value("idempotency_key", std::string()))) return true;
        } catch (const std::exception&) {
        }
    }
    return false;
}

struct Peer {
    QProcess process;
    int port = 0;
};

bool start_peer(Peer& peer, const QString& dir)
{
    QProcess ssl;
    ssl.start(QStringLiteral("openssl"),
              {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem",
               "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (!ssl.waitForFinished(60000) || ssl.exitCode() != 0) return false;
    peer.process.start(QStringLiteral("/usr/bin/python3"),
                       {QStringLiteral(KT_TRIAL_SOURCE_DIR "/tests/peers/fake_cloud.py"), "--cert", dir + "/cert.pem", "--key",
                        dir + "/key.pem"});
    if (!peer.process.waitForStarted(10000)) return false;
    QByteArray line;
    while (!line.contains('\n')) {
        if (!peer.process.waitForReadyRead(15000)) return false;
        line += peer.process.readAllStandardOutput();
    }
    peer.port = parse_json(line.left(line.indexOf('\n')).toStdString()).at("port").get<int>();
    qputenv("KALVO_CLOUD_CA_BUNDLE", (dir + "/cert.pem").toUtf8());
    return true;
}

Json control(const std::string& base, const std::string& path, const Json& body = Json::object(), bool get = false)
{
    CurlTransport t;
    HttpRequest r;
    r.method = get ? "GET" : "POST";
    r.url = base + "/_fake/" + path;
    r.body = get ? std::string() : body.dump();
    r.timeout_s = 10.0;
    const HttpResponse resp = t.send(r);
    if (resp.status != 200) throw std::runtime_error("control " + path + " failed");
    JsonLimits limits;
    limits.max_bytes = std::size_t(256) << 20;
    return parse_json(resp.body, limits);
}

int run_parent(int kills, unsigned seed, int full_disk)
{
    QTemporaryDir tmp;
    Peer peer;
    if (!tmp.isValid() || !start_peer(peer, tmp.path())) {
        std::cerr << "outbox_kill_trial: could not start the fake cloud (needs /usr/bin/python3 and openssl)\n";
        return 1;
    }
    const std::string base = "https://127.0.0.1:" + std::to_string(peer.port);
    control(base, "seed", {{"users", {{{"email", "t@example.com"}, {"password", "x"}, {"token", TOKEN}}}}});
    const fs::path work = fs::path(tmp.path().toStdString()) / "app";
    fs::create_directories(work / "roasts");
    std::mt19937 rng(seed);
    std::set<std::string> queued;
    const QString self = QCoreApplication::applicationFilePath();
    auto child_args = [&](int batches, bool disk_full) {
        QStringList a{"--child", QString::fromStdString(work.string()), "--base", QString::fromStdString(base),
                      "--batches", QString::fromStdString(std::to_string(batches))};
        if (disk_full) a << "--full-disk";
        return a;
    };
    int disk_full_seen = 0;
    int queued_and_promised = 0;
    auto collect = [&](QProcess& child, bool& drained, const QByteArray& seen = {}) {
        const QList<QByteArray> lines = (seen + child.readAllStandardOutput()).split('\n');
        for (const auto& l : lines) {
            if (l.startsWith("queued ")) queued.insert(l.mid(7).toStdString());
            if (l == "drained") drained = true;
            if (l == "full disk") ++disk_full_seen;
        }
    };
    // The killed children that meet a full disk, chosen at random.
    std::set<int> disk_rounds;
    while (int(disk_rounds.size()) < std::min(full_disk, kills)) disk_rounds.insert(int(rng() % unsigned(kills)));
    QElapsedTimer total;
    total.start();
    int faults = 0;
    for (int k = 0; k < kills; ++k) {
        // Now and then the server stores a record but the answer never arrives, or it fails; at most
        // one fault waits at a time, so the retry delays stay short.
        const int dice = int(rng() % 10);
        if (dice == 0) {
            control(base, "fault", {{"path", "/kroast"}, {"method", "POST"}, {"kind", "cut"}, {"replace", true}});
            ++faults;
        } else if (dice == 1) {
            control(base, "fault", {{"path", "/kroast"}, {"kind", "500"}, {"replace", true}});
            ++faults;
        }
        QProcess child;
        child.start(self, child_args(2, disk_rounds.count(k) > 0));
        if (!child.waitForStarted(10000)) {
            std::cerr << "outbox_kill_trial: child did not start\n";
            return 1;
        }
        // Timed from the service's start: the loading of the libraries before it is no moment of the queue's.
        QByteArray seen;
        while (!seen.contains("started\n") && child.state() != QProcess::NotRunning && child.waitForReadyRead(10000))
            seen += child.readAllStandardOutput();
        const int delay_ms = int(rng() % 600);
        child.waitForFinished(delay_ms);
        if (child.state() != QProcess::NotRunning) {
            ::kill(pid_t(child.processId()), SIGKILL);
            child.waitForFinished(10000);
        }
        bool drained = false;
        collect(child, drained, seen);
        if (left_queued_and_promised(work)) ++queued_and_promised;
    }
    // One full-disk child left to run to its end: the refused curve is queued at a later report of the same run.
    if (full_disk > 0) {
        QProcess child;
        child.start(self, child_args(2, true));
        child.waitForStarted(10000);
        child.waitForFinished(660000);
        bool ended = false;
        collect(child, ended);
    }
    // Restart without new batches until the queue is empty.
    bool drained = false;
    for (int round = 0; round < 20 && !drained; ++round) {
        QProcess child;
        child.start(self, child_args(0, false));
        child.waitForStarted(10000);
        child.waitForFinished(660000);
        collect(child, drained);
    }
    const double seconds = double(total.elapsed()) / 1000.0;

    const Json state = control(base, "state", {}, true);
    const Json journal = control(base, "journal", {}, true)["journal"];
    std::map<std::string, std::set<std::string>> keys_by_roast;
    for (const auto& [key, roast] : state["keys"].items()) keys_by_roast[roast.get<std::string>()].insert(key);
    int missing = 0, doubled = 0, no_curve = 0, extra_keys = 0;
    for (const auto& id : queued) {
        const Json posts = state["roast_posts"].value(id, Json(0));
        if (posts == 0) ++missing;
        if (posts.get<int>() > 1) ++doubled;
        const fs::path log = work / "roasts" / (id + ".ktlog");
        if (!state["curves"].contains(id) || !fs::exists(log) || state["curves"][id] != read_file(log)) ++no_curve;
        if (keys_by_roast[id].size() != 1) ++extra_keys;
    }
    std::size_t left = 0, failed = 0;
    for (const auto& e : fs::directory_iterator(work / "outbox"))
        if (e.is_regular_file() && e.path().extension() == ".json") ++left;
    if (fs::exists(work / "outbox" / "failed"))
        for (const auto& e : fs::directory_iterator(work / "outbox" / "failed"))
            if (e.is_regular_file()) ++failed;
    std::size_t resent = 0;
    for (const auto& e : journal)
        if (e["path"] == "/kroast" && e["applied"] == false) ++resent;

    auto n = [](std::size_t v) { return std::to_string(v); };
    say("kills: " + n(std::size_t(kills)));
    say("batches queued: " + n(queued.size()));
    say("faults injected: " + n(std::size_t(faults)));
    say("full-disk children: " + n(std::size_t(disk_rounds.size() + (full_disk > 0 ? 1 : 0))) + ", full disks met: " +
        n(std::size_t(disk_full_seen)));
    say("kills between a hand-over and the sync of its items: " + n(std::size_t(queued_and_promised)));
    say("records resent and not applied again: " + n(resent));
    say("requests seen by the fake: " + n(journal.size()));
    say("missing: " + n(std::size_t(missing)));
    say("applied twice: " + n(std::size_t(doubled)));
    say("without curve: " + n(std::size_t(no_curve)));
    say("keys not one per batch: " + n(std::size_t(extra_keys)));
    say("items left: " + n(left));
    say("failed items: " + n(failed));
    say(std::string("drained: ") + (drained ? "yes" : "no"));
    say("seconds: " + py_fixed(seconds, 1));
    peer.process.closeWriteChannel();
    peer.process.waitForFinished(5000);
    const bool ok = drained && missing == 0 && doubled == 0 && no_curve == 0 && extra_keys == 0 && left == 0 && failed == 0;
    say(ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    int kills = 200;
    unsigned seed = std::random_device{}();
    QString child_dir, base;
    int batches = 0, full_disk = 0;
    bool child_full_disk = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        auto value = [&]() -> QString {
            if (i + 1 >= args.size()) throw std::invalid_argument("missing value");
            return args[++i];
        };
        bool ok = true;
        try {
            if (a == "--help" || a == "-h") return usage(0);
            if (a == "--kills") kills = value().toInt(&ok);
            else if (a == "--seed") seed = value().toUInt(&ok);
            else if (a == "--child") child_dir = value();
            else if (a == "--base") base = value();
            else if (a == "--batches") batches = value().toInt(&ok);
            else if (a == "--full-disk" && !child_dir.isEmpty()) child_full_disk = true;
            else if (a == "--full-disk") full_disk = value().toInt(&ok);
            else ok = false;
        } catch (const std::invalid_argument&) {
            ok = false;
        }
        if (!ok || kills < 0 || batches < 0 || full_disk < 0) {
            std::cerr << "outbox_kill_trial: bad argument " << a.toStdString() << "\n";
            return usage(2);
        }
    }
    install_startup_hooks();
    if (!child_dir.isEmpty()) return run_child(fs::path(child_dir.toStdString()), base, batches, child_full_disk);
    say("seed: " + std::to_string(seed));
    return run_parent(kills, seed, full_disk);
}
