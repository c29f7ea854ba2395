#pragma once
// The communication journal of one CEROFFEE connection: every exchange as one strict JSON line in
// daily files, bounded by a fixed queue, a size per file and pruning of the folder by age and size.
//
// Threads: record() and flush() are called from any thread (the polling thread in practice); only the
// journal's own "ceroffee-journal" thread touches files. A class-wide lock orders the file work of every
// journal of the process.

#include "core/json_text.h"

#include <QByteArray>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace kt {

class OwnedThread;

struct JournalLimits {
    std::uint64_t max_file_bytes = 5242880;     // a day's file
    std::uint64_t max_total_bytes = 52428800;   // every journal file together
    double max_age_s = 1209600.0;               // 14 days
    std::size_t max_queue = 2048;
};

struct JournalOptions {
    JournalLimits limits;
    // The folder, looked up for every line; communication_log_dir() when empty.
    std::function<std::filesystem::path()> dir;
    // Seconds since the Unix epoch (record stamps and the pruning age) and the monotonic clock.
    std::function<double()> wall;
    std::function<double()> monotonic;
};

class CommunicationJournal {
public:
    static constexpr const char* REDACTED = "[redacted unknown payload]";

    explicit CommunicationJournal(std::string connection_id, JournalOptions options = {});
    ~CommunicationJournal();
    CommunicationJournal(const CommunicationJournal&) = delete;
    CommunicationJournal& operator=(const CommunicationJournal&) = delete;

    const std::string& connection_id() const { return _connectionId; }
    // Builds the record now and queues it without waiting; a full queue drops and counts it.
    void record(const std::string& event, const Json& extras = Json::object(), const QByteArray* frame = nullptr);
    void record(const std::string& event, const QByteArray& frame, const Json& extras = Json::object())
    {
        record(event, extras, &frame);
    }
    // Waits until everything queued before the call is written; false on timeout or a full queue.
    [[nodiscard]] bool flush(double timeout_s = 1.0);
    // Stops the writer after what is queued; waits at most 0.5 s.
    void close();

    // "devices" inside the application's logs folder, created.
    static std::filesystem::path communication_log_dir();
    // The line of a record as written (strict JSON and "\n"); throws for a value with no JSON form.
    static std::string line_of(const Json& record);

    struct Shared;

private:
    std::string _connectionId;
    std::shared_ptr<Shared> _shared;
    std::unique_ptr<OwnedThread> _thread;
};

} // namespace kt
