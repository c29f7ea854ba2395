#pragma once
// The durable upload queue: one JSON file per queued change, sent strictly in file-name order.
// Main thread adds and counts; the cloud worker sends. The lock is never held during a request.

#include "cloud/cloud_api.h"
#include "core/json_text.h"

#include <filesystem>
#include <functional>
#include <map>
#include <unordered_map>
#include <variant>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kt {

// Held: every pending item is held back (a machine item of another account, or while the server
// offers no machine service); nothing is wrong with the connection.
enum class OutboxStatus { Idle, Sent, Waiting, NeedLogin, FailedItem, Held };
std::string_view outbox_status_word(OutboxStatus s);

inline constexpr double OUTBOX_BACKOFF_BASE = 5.0;
inline constexpr double OUTBOX_BACKOFF_CAP = 300.0;
// An item the server keeps refusing (not counting no-connection failures) fails after this many
// refusals spread over at least this long.
inline constexpr std::int64_t OUTBOX_MAX_REFUSALS = 20;
inline constexpr double OUTBOX_REFUSAL_SPAN_S = 24 * 3600.0;

class Outbox {
public:
    using WallClock = std::function<double()>;
    explicit Outbox(std::filesystem::path folder, WallClock clock = {});

    const std::filesystem::path& folder() const { return _folder; }
    std::vector<std::pair<std::filesystem::path, Json>> items();
    std::size_t size() const;
    std::vector<Json> failed();
    std::vector<std::pair<std::filesystem::path, Json>> failed_with_paths();

    void add_roast(const Json& record, const std::optional<std::filesystem::path>& profile_path);
    // The queued pin's file (an earlier pending pin of the same coffee is replaced in place).
    std::filesystem::path add_reference(const std::string& coffee, const std::string& roast_id);
    using IfMatch = std::variant<std::monostate, std::int64_t, std::string>;
    void add_machine(const std::string& machine_id, const Json& body, const IfMatch& if_match,
                     const std::optional<std::string>& account);
    void cancel_machine(const std::string& machine_id);
    void retire_machine(const std::string& machine_id, const std::optional<std::string>& account);
    int repair_machine_requests();
    // Pending and failed machine items queued without an account are given this one.
    void stamp_machine_account(const std::string& account);
    // Korean source texts, compared by the screens and translated only when shown.
    QString machine_status(const std::string& machine_id);
    bool machine_missing(const std::string& machine_id);
    // Machine records the server returned for this run's successful uploads, by machine id.
    using MachineResults = std::map<std::string, Json>;
    std::shared_ptr<const MachineResults> machine_results() const;

    int retry_failed();
    int delete_failed(const std::vector<std::filesystem::path>& paths);

    // The account whose machine items may be sent: nullopt lets through items without an account,
    // "" holds back every machine item. Published whole under the lock.
    void set_machine_account(std::optional<std::string> account);
    std::optional<std::string> machine_account() const;

    OutboxStatus process_once(CloudClient& client);
    OutboxStatus flush(CloudClient& client, int limit = 100);

    // Item with every key in file order and defaults filled (public for the fuzz target and tests).
    static Json normalise_item(const Json& raw, double now);

private:
    std::filesystem::path new_name();
    void write_item(const std::filesystem::path& path, const Json& item, bool sync) const;
    std::optional<Json> read_item(const std::filesystem::path& path) const;
    void move_to_failed(const std::filesystem::path& path, Json item, const QString& error);
    Json make_item(const std::string& kind, const std::string& roast_id) const;
    void delete_failed_machine(const std::string& machine_id, bool keep_missing);
    OutboxStatus send_machine_put(CloudClient& client, const std::filesystem::path& path, Json snapshot, double now);
    OutboxStatus record_failure(const std::filesystem::path& path, const Json& snapshot, Json item, const CloudError& e,
                                double now);

    std::filesystem::path _folder;
    std::filesystem::path _failedFolder;
    WallClock _clock;
    mutable std::recursive_mutex _lock; // guards the item files, _machineAccount, _machineResults and _parsed
    std::optional<std::string> _machineAccount;
    std::shared_ptr<const MachineResults> _machineResults = std::make_shared<const MachineResults>();
    // Parsed pending items by file identity (inode, size, modification time), so a step does not
    // parse the whole queue again. Every write replaces the file by rename, so it gets a new inode.
    struct Parsed {
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t mtime_ns = 0;
        std::shared_ptr<const Json> item;
    };
    // The pending items without copying them; under the lock.
    std::vector<std::pair<std::filesystem::path, std::shared_ptr<const Json>>> pending_refs();
    std::unordered_map<std::string, Parsed> _parsed; // by file name
};

} // namespace kt
