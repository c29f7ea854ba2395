/*
 * Turns recorded events into JSON on the caller's thread and passes them through a mutex-guarded
 * queue to one writer thread, which rotates, appends and prunes the files. The queue also carries
 * numbered barriers, by which a flush learns that the entries ahead of it were handled. Callers
 * and writer work on one shared state object, and a failed write ends as a log warning on the
 * writer's side. Closing asks the writer to empty the queue before it ends.
 */
#include "devices/ceroffee/ceroffee_journal.h"

#include "core/clock.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/text_util.h"
#include "devices/owned_thread.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace kt {

namespace {

const Logger JOURNAL_LOG{"kt.devices.ceroffee.journal"};

// Orders the file work (rename, append, prune) of every journal of the process.
std::mutex& file_lock()
{
    // A function-local static is initialised exactly once even when threads race for it, so the
    // writers of several connections meet at the same mutex.
    static std::mutex m;
    return m;
}

double default_wall() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

std::string utc_text(double wall)
{
    const auto ms = static_cast<qint64>(wall * 1000.0);
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC)
               .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))
               .toStdString()
        + "+00:00";
}

// Second bytes of the frames whose content may appear in the log. record() redacts a frame with
// another letter, so a new frame type stays hidden until its letter is added here.
bool logged_letter(char c)
{
    return c == 'B' || c == 'A' || c == 'u' || c == 'O' || c == 'G' || c == 'P' || c == 'Z' || c == 'R' || c == 'W'
        || c == 'g';
}

std::string ascii_of(const QByteArray& frame)
{
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(std::size_t(frame.size()));
    for (char ch : frame) {
        // Where char is signed, a byte such as 0xF0 would be negative and index before the start
        // of the hex digits. As unsigned, 0x02 becomes the four characters \x02.
        const auto b = static_cast<unsigned char>(ch);
        if (b >= 32 && b <= 126) {
            out.push_back(char(b));
        } else {
            out += "\\x";
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 15]);
        }
    }
    return out;
}

// One queue slot: either a record to write or, with no record, a barrier whose number the writer
// publishes in reached.
struct Entry {
    std::optional<Json> record;   // none: a barrier
    std::uint64_t barrier = 0;
};

struct JournalFile {
    std::filesystem::path path;
    qint64 mtime_ms;
    std::uint64_t size;
};

} // namespace

// The writer's lambda holds its own shared pointer to this, so the state stays valid if the writer
// is still busy when close() stops waiting.
struct CommunicationJournal::Shared {
    JournalOptions options;
    std::mutex mutex;   // guards queue, stop, reached
    std::condition_variable cv;
    std::deque<Entry> queue;
    bool stop = false;
    std::uint64_t nextBarrier = 1;
    std::uint64_t reached = 0;
    // Atomic because write() takes and clears it without holding the queue mutex.
    std::atomic<std::uint64_t> dropped{0};

    std::filesystem::path dir() const
    {
        return options.dir ? options.dir() : CommunicationJournal::communication_log_dir();
    }

    std::vector<JournalFile> journal_files(const std::filesystem::path& folder) const
    {
        std::vector<JournalFile> out;
        const QDir d(path_text(folder));
        const QFileInfoList infos = d.entryInfoList({QStringLiteral("ceroffee-*.log")}, QDir::Files);
        for (const QFileInfo& fi : infos)
            out.push_back({to_path(fi.absoluteFilePath()), fi.lastModified().toMSecsSinceEpoch(), std::uint64_t(fi.size())});
        // Oldest first, because prune() deletes from the front; the file name settles equal
        // timestamps so that the order is fixed.
        std::sort(out.begin(), out.end(), [](const JournalFile& a, const JournalFile& b) {
            return a.mtime_ms != b.mtime_ms ? a.mtime_ms < b.mtime_ms : a.path.filename() < b.path.filename();
        });
        return out;
    }

    void prune(const std::filesystem::path& folder) const
    {
        const double now = options.wall ? options.wall() : default_wall();
        std::vector<JournalFile> kept;
        for (const JournalFile& f : journal_files(folder)) {
            if (now - double(f.mtime_ms) / 1000.0 > options.limits.max_age_s) {
                std::error_code ec;
                std::filesystem::remove(f.path, ec);
                continue;
            }
            kept.push_back(f);
        }
        std::uint64_t total = 0;
        for (const JournalFile& f : kept) total += f.size;
        // Deletes from the oldest until the total fits. With the default limits, eleven full files
        // make 57671680 bytes; removing one leaves 52428800, which is allowed. A file that could
        // not be removed still counts, so the loop moves on to the next.
        for (const JournalFile& f : kept) {
            if (total <= options.limits.max_total_bytes) break;
            std::error_code ec;
            if (std::filesystem::remove(f.path, ec)) total -= f.size;
        }
    }

    void write(Json record)
    {
        // Reads and clears the count in one step, so a drop that happens meanwhile is reported by
        // a later record.
        if (const std::uint64_t n = dropped.exchange(0)) record["journal_dropped_entries"] = n;
        std::string line;
        try {
            line = CommunicationJournal::line_of(record);
        } catch (const std::exception& e) {
            JOURNAL_LOG.warning(std::string("CEROFFEE communication journal could not write: ") + e.what());
            return;
        }
        try {
            // Held from the size check through the append, or another journal could rename or
            // prune the file in between.
            std::lock_guard<std::mutex> lock(file_lock());
            const std::filesystem::path folder = dir();
            std::filesystem::create_directories(folder);
            prune(folder);
            const std::string utc = record.value("utc", std::string());
            // The day comes from the record's own stamp, not the time of writing, so a line queued
            // just before midnight UTC still lands in its own day: "2024-03-05T..." gives
            // "20240305".
            const std::string day = utc.size() >= 10 ? utc.substr(0, 4) + utc.substr(5, 2) + utc.substr(8, 2) : "00000000";
            const std::filesystem::path file = folder / ("ceroffee-" + day + ".log");
            std::error_code ec;
            if (std::filesystem::exists(file, ec)) {
                const std::uint64_t size = std::filesystem::file_size(file, ec);
                // Rotates before the append, and only if the line would pass the limit; an exact
                // fit stays. The first free number is taken, .1 and then .2, so an earlier part is
                // not overwritten.
                if (!ec && size + line.size() > options.limits.max_file_bytes) {
                    for (int n = 1;; ++n) {
                        const auto moved = folder / ("ceroffee-" + day + "." + std::to_string(n) + ".log");
                        if (std::filesystem::exists(moved)) continue;
                        std::filesystem::rename(file, moved);
                        break;
                    }
                }
            }
            QFile out(path_text(file));
            if (!out.open(QIODevice::WriteOnly | QIODevice::Append))
                throw std::runtime_error("cannot open " + file.string() + ": " + out.errorString().toStdString());
            const QByteArray bytes = QByteArray::fromStdString(line);
            if (out.write(bytes) != bytes.size())
                throw std::runtime_error("cannot append to " + file.string() + ": " + out.errorString().toStdString());
            out.close();
            prune(folder);
        } catch (const std::exception& e) {
            JOURNAL_LOG.warning(std::string("CEROFFEE communication journal could not write: ") + e.what());
        }
    }

    void run()
    {
        for (;;) {
            Entry e;
            {
                std::unique_lock<std::mutex> lock(mutex);
                cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return stop || !queue.empty(); });
                // Stop is honoured only once the queue is empty, so entries already waiting are
                // still written.
                if (queue.empty()) {
                    if (stop) return;
                    continue;
                }
                e = std::move(queue.front());
                queue.pop_front();
            }
            // The queue mutex is released by now, so record() does not wait for the disk.
            if (e.record) {
                write(std::move(*e.record));
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                reached = std::max(reached, e.barrier);
            }
            cv.notify_all();
        }
    }
};

CommunicationJournal::CommunicationJournal(std::string connection_id, JournalOptions options)
    : _connectionId(std::move(connection_id)), _shared(std::make_shared<Shared>()), _thread(std::make_unique<OwnedThread>())
{
    _shared->options = std::move(options);
    if (!_shared->options.wall) _shared->options.wall = default_wall;
    if (!_shared->options.monotonic) _shared->options.monotonic = [] { return SystemClock::instance().now(); };
    // A thread not started yet has no earlier one alive, the only reason a start is refused.
    (void)_thread->start("ceroffee-journal", [s = _shared] { s->run(); });
}

CommunicationJournal::~CommunicationJournal() { close(); }

std::filesystem::path CommunicationJournal::communication_log_dir()
{
    // An error is swallowed here; write() creates the folder again, and a failure there is logged.
    const std::filesystem::path dir = logs_dir() / "devices";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

std::string CommunicationJournal::line_of(const Json& record)
{
    JsonLayout layout;
    layout.allow_nan = false;
    return json_dumps(record, layout) + "\n";
}

void CommunicationJournal::record(const std::string& event, const Json& extras, const QByteArray* frame)
{
    Json r = Json::object();
    r["utc"] = utc_text(_shared->options.wall());
    r["monotonic_s"] = _shared->options.monotonic();
    r["connection_id"] = _connectionId;
    r["event"] = event;
    // Merged after the fixed fields, so an equal key replaces them; hex and ascii are set later
    // and win over extras.
    if (extras.is_object())
        for (const auto& [k, v] : extras.items()) r[k] = v;
    if (frame) {
        // Bytes are logged for a frame with 0x02 and a listed letter, or for a rejected_rx whose
        // extras set ph01_transaction to true. The is_object() test must come first, as value()
        // throws on other JSON types.
        const bool known = frame->size() >= 2 && (*frame)[0] == 0x02 && logged_letter((*frame)[1]);
        const bool evidence = event == "rejected_rx" && extras.is_object() && extras.value("ph01_transaction", false) == true;
        if (known || evidence) {
            r["hex"] = frame->toHex(' ').toStdString();
            r["ascii"] = ascii_of(*frame);
        } else {
            r["hex"] = REDACTED;
            r["ascii"] = REDACTED;
        }
    }
    {
        std::lock_guard<std::mutex> lock(_shared->mutex);
        if (_shared->queue.size() >= _shared->options.limits.max_queue) {
            _shared->dropped.fetch_add(1);
            return;
        }
        _shared->queue.push_back(Entry{std::move(r), 0});
    }
    _shared->cv.notify_all();
}

bool CommunicationJournal::flush(double timeout_s)
{
    std::unique_lock<std::mutex> lock(_shared->mutex);
    if (_shared->queue.size() >= _shared->options.limits.max_queue) return false;
    // Number and queue place are given under one lock hold, so numbers rise in queue order and
    // reached >= id means everything ahead was handled. A record whose write failed counts as
    // handled too.
    const std::uint64_t id = _shared->nextBarrier++;
    _shared->queue.push_back(Entry{std::nullopt, id});
    _shared->cv.notify_all();
    return _shared->cv.wait_for(lock, std::chrono::duration<double>(std::max(0.0, timeout_s)),
                                [&] { return _shared->reached >= id; });
}

void CommunicationJournal::close()
{
    if (!_thread) return;
    {
        std::lock_guard<std::mutex> lock(_shared->mutex);
        _shared->stop = true;
    }
    _shared->cv.notify_all();
    (void)_thread->join_for(0.5);
    // Marks the journal closed, so the destructor's call after an explicit close() returns at
    // once.
    _thread.reset();
}

} // namespace kt
