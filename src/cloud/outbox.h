#pragma once
// The durable upload queue: one JSON file per queued change, sent strictly in file-name order.
// Main thread adds and counts; the cloud worker sends. The lock is never held during a request.

#include "cloud/cloud_api.h"
#include "core/json_text.h"

#include <filesystem>
#include <functional>
#include <atomic>
#include <condition_variable>
#include <map>
#include <set>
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

// One batch's hand-over to the queue, kept by its owner across every retry: the record keeps one idempotency
// key, so that a record the server got already is recognised there, and a retry after a half-failed hand-over
// adds only what is missing.
struct RoastHandover {
    std::string idempotency_key;   // empty: made at the first attempt and kept here
    bool record_queued = false;
    bool curve_queued = false;
};

// What a flush compares before and after sending, taken from the listing without copying the items.
struct OutboxGlance {
    std::size_t length = 0;          // readable pending items
    bool machine_items = false;
    std::map<std::string, std::pair<std::string, std::string>> pins;   // pending pin file name -> (coffee, roast id)
};

class Outbox {
public:
    using WallClock = std::function<double()>;
    // Roast logs are uploaded only from the data folder's "roasts", beside `folder`. Leftover
    // temporary files of killed writes are swept here, as every folder's owner does at start.
    explicit Outbox(std::filesystem::path folder, WallClock clock = {});

    const std::filesystem::path& folder() const { return _folder; }
    std::vector<std::pair<std::filesystem::path, Json>> items();
    std::size_t size();
    OutboxGlance glance();
    // The pending machine items only: copying every item of a long queue to find the few machine ones would hold
    // the lock (and the main thread's machine sync) for the length of the queue.
    std::vector<std::pair<std::filesystem::path, Json>> machine_items();
    // The earliest `next_try` later than `after`, leaving out items held after a 401 and, when asked, machine items.
    [[nodiscard]] std::optional<double> next_retry(double after, bool without_machine_items);
    // Uploads as the operator counts them: a batch's record and its curve are one, every other item one.
    std::size_t pending_uploads();
    std::size_t failed_uploads();
    std::vector<Json> failed();
    std::vector<std::pair<std::filesystem::path, Json>> failed_with_paths();

    // Without a hand-over each call is a new one (a replaced record gets a new key). With `unsynced` the items are
    // written without a sync and their paths added there, for sync_items on another thread: the queue is safe from a
    // kill at once and from a power loss once synced, without the caller waiting for the disk.
    void add_roast(const Json& record, const std::optional<std::filesystem::path>& profile_path,
                   RoastHandover* handover = nullptr, std::vector<std::filesystem::path>* unsynced = nullptr);
    // Makes written items durable (those replaced or sent meanwhile need nothing). No lock: safe beside any operation.
    static void sync_items(const std::vector<std::filesystem::path>& paths);
    // Test hook: called with the paths on the syncing thread before each sync_items.
    static void set_before_sync_hook(std::function<void(const std::vector<std::filesystem::path>&)> hook);
    // Reads the pending items not read yet, a few at a time under the lock, so that the first pass over a long queue
    // neither holds the lock for its whole length nor outlasts a stop: false when `stop` ended it early.
    [[nodiscard]] bool load(const std::function<bool()>& stop);
    // The first pass's listing alone (names, no item read), made by the worker as soon as it starts so that a
    // hand-over at once after the start finds the folder listed; whatever step comes first makes it, and a step
    // that asks meanwhile waits for those names instead of listing the folder a second time.
    void list_pending();
    // Test hook: called on the thread that makes the first listing once its names are read, before they are sorted
    // and merged. Set before the first listing.
    void set_first_listing_hook(std::function<void()> hook) { _first.read_hook = std::move(hook); }
    // Whether a pending or failed record carries this idempotency key.
    [[nodiscard]] bool holds_record_key(const std::string& key);
    // Whether a pending or failed item of this batch is queued (only its curve, when asked).
    [[nodiscard]] bool holds_batch(const std::string& roast_id, bool curve_only);
    // A batch's pending record and the curve its pending profile names, without reading the rest of the queue.
    struct PendingBatch {
        bool record = false;
        std::optional<std::filesystem::path> curve;
    };
    PendingBatch pending_batch(const std::string& roast_id);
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
    [[nodiscard]] bool machine_missing(const std::string& machine_id);
    // Whether the file lies in the roasts folder beside the outbox, where the own batches are: only their
    // curves are sent.
    bool inside_roasts(const std::filesystem::path& curve) const;
    // Machine records the server returned for this run's successful uploads, by machine id.
    using MachineResults = std::map<std::string, Json>;
    std::shared_ptr<const MachineResults> machine_results() const;

    int retry_failed();
    int delete_failed(const std::vector<std::filesystem::path>& paths);

    // The account whose machine items may be sent: nullopt lets through items without an account,
    // "" holds back every machine item. Published whole under the lock.
    void set_machine_account(std::optional<std::string> account);
    std::optional<std::string> machine_account() const;

    // Builds a batch's record again from its curve's roast log (nullopt when it cannot). A curve refused because the
    // server has no record, while the queue holds none either (a power cut left the record's file empty), would be
    // refused for ever: its record is queued again from the log, once per curve item. Set before the worker starts.
    using RecordSource = std::function<std::optional<Json>(const std::filesystem::path& curve)>;
    void set_record_source(RecordSource source) { _recordSource = std::move(source); }

    OutboxStatus process_once(CloudClient& client);
    OutboxStatus flush(CloudClient& client, int limit = 100);

    // Item with every key in file order and defaults filled (public for the fuzz target and tests).
    static Json normalise_item(const Json& raw, double now);

    // Folder listings made so far (a test counts them: the queue's length must not set how often it is listed).
    std::size_t listings() const { return _listings.load(); }
    // Item files read so far (the same, for what a step reads).
    std::size_t item_reads() const { return _reads.load(); }

private:
    // What the queue keeps of a pending item in memory: enough to choose the next item to send, to count and to
    // find a batch's items. The item itself is read from its file when it is sent or asked for, so memory does not
    // grow with the text of a long queue.
    struct Gist {
        std::string kind, roast_id;
        std::string key;                    // record: its idempotency key
        std::string coffee;                 // reference: the pinned coffee
        std::optional<std::string> account; // machine kinds: the account, none when queued without one
        double next_try = 0.0;
        std::int64_t error_status = 0;
        static Gist of(const Json& item);
    };
    // A pending file as last listed: its inode (every write renames, so a rewrite has a new one) and its gist; no
    // gist while the file cannot be read (it stays in the queue and is read again at the next step), or while the
    // worker's first pass has listed it and not read it yet (`unloaded`: only the worker reads it).
    struct Entry {
        std::uint64_t inode = 0;
        std::optional<Gist> gist;
        bool unloaded = false;
    };
    // Identity of the pending folder itself: entries added, removed or renamed change its mtime.
    struct FolderStamp {
        std::uint64_t dev = 0, inode = 0;
        std::int64_t mtime_ns = 0, ctime_ns = 0;
        bool operator==(const FolderStamp&) const = default;
    };
    // A folder's item files and their inodes, in name order.
    using Listed = std::vector<std::pair<std::string, std::uint64_t>>;
    using Pending = std::map<std::string, Entry>;
    // The first listing, shared between the threads that ask for it. Its names are read, sorted and made into
    // entries without the lock, so a step waiting for them may hold the lock and merge them itself; a hand-over
    // waits only for the reading, which gives it the last name.
    struct FirstListing {
        std::mutex mutex;
        std::condition_variable made;
        bool listing = false;         // reading the names
        bool building = false;        // sorting them into entries
        std::optional<Listed> names;  // read, in directory order
        std::optional<Pending> built; // made and not merged yet
        std::string last;             // the highest name read, "" for none
        std::size_t count = 0;
        std::optional<FolderStamp> before;
        std::function<void()> read_hook;
    };
    // A hand-over before the first listing's names are merged, on a folder unchanged since they were read: it names
    // its items after `last` (of `count` names) and trusts _stamp, which own writes keep, so that it waits neither
    // for the names' sorting nor for their merge.
    struct Early {
        std::string last;
        std::size_t count = 0;
    };
    std::filesystem::path new_name();
    // The name after every pending file, those of the first listing not merged yet too. Under the lock.
    std::filesystem::path next_name() const;
    void write_item(const std::filesystem::path& path, const Json& item, bool sync);
    void drop_pending(const std::filesystem::path& path);
    std::optional<Json> read_item(const std::filesystem::path& path) const;
    void move_to_failed(const std::filesystem::path& path, Json item, const QString& error);
    Json make_item(const std::string& kind, const std::string& roast_id) const;
    void delete_failed_machine(const std::string& machine_id, bool keep_missing);
    OutboxStatus send_machine_put(CloudClient& client, const std::filesystem::path& path, Json snapshot,
                                  const std::string& raw, double now);
    OutboxStatus record_failure(const std::filesystem::path& path, const Json& snapshot, const std::string& raw, Json item,
                                const CloudError& e, double now);
    bool unchanged(const std::filesystem::path& path, const std::string& raw) const;
    void requeue_lost_record(const Json& curve);

    // The in-memory queue, checked against the folder only when the folder's stamp moved, or
    // whenever `verify` asks: listing, counting, queueing and every flush verify; a sending step
    // trusts the stamp.
    // (A foreign change within the same clock tick as our own last write keeps the stamp; the next
    // verification finds it.) Under the lock.
    // Without `all_names` (a hand-over, a count) the first listing's names need not be merged yet.
    void refresh(bool verify = false, bool all_names = true);
    // Whether such a step may trust the stamp; the first on a queue nothing else listed starts that trust.
    [[nodiscard]] bool early_trusted();
    // The same check against the whole folder, listed outside the lock (the flush's, on the worker).
    void verify();
    // New files are read; those the first pass listed only on the worker (`worker`).
    void reconcile(const Listed& listed, const std::optional<FolderStamp>& stamp, bool worker);
    // An item read for the first time; a newer hand-over of its batch made meanwhile takes its place.
    void adopt(const std::string& name, std::uint64_t inode, Gist gist);
    void read_unloaded(const std::string& name);
    void list_whole(bool read_unloaded);
    void list_first(bool names_only);
    void merge_first();
    [[nodiscard]] std::optional<Entry> read_entry(const std::string& name, bool& moved_aside);
    void reread(const std::string& name, bool& moved_aside);
    std::optional<FolderStamp> folder_stamp() const;
    void set_entry(const std::string& name, Entry entry);
    void erase_entry(const std::string& name);
    // One pending file whole, as bytes and item; nullopt when it cannot be read or parsed now.
    struct Read {
        std::string raw;
        Json item;
    };
    std::optional<Read> read_pending(const std::filesystem::path& path) const;
    // Pending names whose gist matches, in queue order; under the lock.
    std::vector<std::string> pending_names(const std::function<bool(const Gist&)>& match) const;
    // A pending file left empty (a write the disk never completed before a power cut): removed and logged by
    // name. Under the lock.
    void drop_empty(const std::string& name);

    std::filesystem::path _folder;
    std::filesystem::path _failedFolder;
    std::filesystem::path _roastsFolder; // the only folder whose roast logs are uploaded
    WallClock _clock;
    RecordSource _recordSource;
    mutable std::recursive_mutex _lock; // guards the item files and every member below
    std::optional<std::string> _machineAccount;
    std::shared_ptr<const MachineResults> _machineResults = std::make_shared<const MachineResults>();
    Pending _pending;                                 // by file name, which is the queue order
    std::optional<FolderStamp> _stamp;                // the folder as _pending last matched it
    std::optional<Early> _early;                      // while a step trusts _stamp before the first listing's merge
    std::map<std::string, int> _recordIds, _profileIds; // pending records and curves per roast id
    std::map<std::string, int> _batchIds;               // pending records and curves together, per roast id
    std::size_t _batchItems = 0;                      // the readable records and curves
    std::size_t _unreadable = 0;                      // entries of _pending without an item
    std::size_t _unloaded = 0;                        // entries of _pending left unread for the worker
    std::set<std::string> _unreadableSeen;            // logged once per file
    std::atomic<std::size_t> _listings{0};
    std::atomic<bool> _listed{false}; // the first pass's listing is merged
    FirstListing _first;
    mutable std::atomic<std::size_t> _reads{0};
};

} // namespace kt
