#include "app/shell/upload_handover.h"

#include "cloud/cloud_api.h"
#include "cloud/cloud_service.h"
#include "core/atomic_file.h"
#include "core/failure_report.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "devices/driver.h"
#include "engine/content_hash.h"
#include "logfile/ktlog.h"

#include <QUuid>
#include <algorithm>

namespace kt {

namespace fs = std::filesystem;

namespace {

Logger HANDOVER_LOG("kt.ui.main_window");

// Settings key: the own batches promised to the upload queue and not yet in it, so that the promise outlives the
// run. Each entry is {"path", "key": the record's idempotency key, "record_queued"}; a plain path text is an
// entry of an older run, without a key. An edit's entry also holds "unedited", the digest of the log it replaces,
// and "before", the batch's hand-over promised before it ({"key", "record_queued"}), absent where none was. The path is relative to the data folder, so that the promise moves with
// the folder; an older run's is absolute.
constexpr const char* UPLOAD_MARKS_KEY = "cloud_unqueued_roasts";

std::string new_idempotency_key() { return QUuid::createUuid().toString(QUuid::Id128).toStdString(); }

std::string marked_name(const fs::path& path) { return u8(path_text(path.filename())); }

// A mark names the log from the data folder, which holds the roasts folder.
std::string mark_text(const fs::path& roasts, const fs::path& path)
{
    const fs::path relative = path.lexically_relative(roasts.parent_path());
    if (relative.empty() || *relative.begin() == "..") return u8(path_text(path));
    return u8(path_text(relative));
}

fs::path mark_path(const fs::path& roasts, const std::string& text)
{
    const fs::path stored = to_path(qs(text));
    if (stored.is_relative()) return roasts.parent_path() / stored;
    // An older run's absolute path names the folder where it was then; the same batch in this folder is the one.
    std::error_code ec;
    const fs::path here = roasts / stored.filename();
    if (!fs::equivalent(stored.parent_path(), roasts, ec) && fs::is_regular_file(here, ec)) return here;
    return stored;
}

bool names_log(const fs::path& roasts, const Json& entry, const std::string& text)
{
    return entry.is_string() && (entry == text || mark_text(roasts, mark_path(roasts, entry.get<std::string>())) == text);
}

Json handover_json(const RoastHandover& h) { return Json{{"key", h.idempotency_key}, {"record_queued", h.record_queued}}; }

RoastHandover handover_of(const Json& m)
{
    RoastHandover h;
    if (m.value("key", Json()).is_string()) h.idempotency_key = m["key"].get<std::string>();
    h.record_queued = m.value("record_queued", Json(false)) == true;
    return h;
}

// The bytes a promise saw in place; empty where no log was there yet.
std::string log_digest(const fs::path& path)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return {};
    try {
        return sha256_hex(read_file(path));
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace

UploadHandover::UploadHandover(Settings& settings, CloudService* cloud, fs::path roasts)
    : _settings(settings), _cloud(cloud), _roasts(std::move(roasts))
{
    // A promise is the only trace of a batch whose items a power cut left empty: it must itself survive one.
    _settings.keep_durable(UPLOAD_MARKS_KEY);
}

std::map<std::string, UploadHandover::Mark> UploadHandover::stored_marks() const
{
    std::map<std::string, Mark> out;
    const Json stored = _settings.get(UPLOAD_MARKS_KEY, Json::array());
    if (!stored.is_array()) return out;
    for (const Json& m : stored) {
        if (m.is_string()) {
            out[m.get<std::string>()] = Mark{};
        } else if (m.is_object() && m.value("path", Json()).is_string()) {
            Mark& mark = out[m["path"].get<std::string>()];
            mark.handover = handover_of(m);
            if (!m.value("unedited", Json()).is_string()) continue;
            mark.unedited = m["unedited"].get<std::string>();
            if (m.value("before", Json()).is_object()) mark.before = handover_of(m["before"]);
        }
    }
    return out;
}

std::map<std::string, RoastHandover> UploadHandover::marks() const
{
    std::map<std::string, RoastHandover> out;
    for (const auto& [text, mark] : stored_marks()) out[text] = mark.handover;
    return out;
}

void UploadHandover::store_mark(const fs::path& path, const RoastHandover* handover, const Json& edit)
{
    store_mark_in(_settings, _roasts, path, handover, edit);
}

void UploadHandover::store_mark_in(Settings& settings, const fs::path& roasts, const fs::path& path,
                                   const RoastHandover* handover, const Json& edit)
{
    const Json stored = settings.get(UPLOAD_MARKS_KEY, Json::array());
    const std::string text = mark_text(roasts, path);
    const auto names = [&](const Json& m) { return names_log(roasts, m.is_object() ? m.value("path", Json()) : m, text); };
    Json kept = Json::array();
    bool found = false;
    if (stored.is_array())
        for (const Json& m : stored) {
            if (names(m)) found = true;
            else kept.push_back(m);
        }
    if (!handover && !found) return;
    if (handover) {
        Json entry = handover_json(*handover);
        entry["path"] = text;
        if (edit.is_object()) entry.update(edit);
        kept.push_back(std::move(entry));
    }
    try {
        settings.set(UPLOAD_MARKS_KEY, kept);
    } catch (const std::exception&) {
        // The batch still waits in memory for this run.
        HANDOVER_LOG.error("업로드 대기 표시를 저장하지 못했습니다: " + marked_name(path), current_failure_text());
    }
}

void UploadHandover::promise(const fs::path& path)
{
    // Without an address nothing is ever sent, so nothing is promised.
    if (api_base().isEmpty()) return;
    RoastHandover h;
    h.idempotency_key = new_idempotency_key();
    const std::string text = mark_text(_roasts, path);
    Json edit;
    if (const std::string digest = log_digest(path); !digest.empty()) {
        // An edit of a log in place. Should it never land, the batch's upload stays as it was: the record the
        // server may hold already keeps its own key and is never sent again under this one.
        edit = Json{{"unedited", digest}};
        for (const auto& [stored, mark] : stored_marks()) {
            if (!names_log(_roasts, Json(stored), text)) continue;
            // An earlier edit that did not land either promised nothing of its own.
            const std::optional<RoastHandover> before = mark.unedited == digest ? mark.before : mark.handover;
            if (before) edit["before"] = handover_json(*before);
        }
    }
    _promised[text] = h;
    _latest->by_mark[text] = ++_latest->sequence;
    store_mark(path, &h, edit);
}

bool UploadHandover::try_hand_over(Retry& r, QString* error)
{
    const bool record_before = r.handover.record_queued;
    const std::string text = mark_text(_roasts, r.path);
    const std::uint64_t sequence = ++_latest->sequence;
    _latest->by_mark[text] = sequence;
    auto durable = [latest = _latest, &settings = _settings, roasts = _roasts, text, sequence, path = r.path] {
        const auto it = latest->by_mark.find(text);
        if (it == latest->by_mark.end() || it->second != sequence) return;
        latest->by_mark.erase(it);
        store_mark_in(settings, roasts, path, nullptr);
    };
    try {
        if (r.update) _cloud->update_roast(r.log, r.path, r.machine, &r.handover, durable);
        else _cloud->enqueue_roast(r.log, r.path, r.machine, &r.handover, durable);
    } catch (const std::exception& e) {
        if (error) *error = error_text(e);
        // Half done: the next start must add only the curve.
        if (r.handover.record_queued != record_before) store_mark(r.path, &r.handover);
        return false;
    }
    return true;
}

bool UploadHandover::hand_over(const RoastLog& log, const fs::path& path, const QString& machine, bool update,
                               QString* error, std::string_view log_line)
{
    if (!_cloud) return true;
    // The newest hand-over of a roast is the one that counts.
    std::erase_if(_retries, [&](const Retry& r) { return r.log.roast_id == log.roast_id; });
    Retry r{log, path, machine, update, {}};
    if (const auto p = _promised.find(mark_text(_roasts, path)); p != _promised.end()) {
        r.handover = p->second;
        _promised.erase(p);
    }
    if (try_hand_over(r, error)) return true;
    HANDOVER_LOG.error(std::string(log_line) + ": " + marked_name(path), current_failure_text());
    // A hand-over without a promise (none was possible) is marked now, so that a restart still takes it.
    if (marks().count(mark_text(_roasts, path)) == 0) store_mark(path, &r.handover);
    _retries.push_back(std::move(r));
    return false;
}

bool UploadHandover::in_queue(const QString& roast_id, bool curve_only)
{
    return _cloud->outbox().holds_batch(roast_id.toStdString(), curve_only);
}

void UploadHandover::requeue_marked()
{
    if (!_cloud) return;
    for (auto& [text, mark] : stored_marks()) {
        RoastHandover handover = mark.handover;
        const fs::path path = mark_path(_roasts, text);
        std::error_code ec;
        const bool own = fs::is_regular_file(path, ec) && fs::equivalent(path.parent_path(), _roasts, ec) && !ec;
        if (!own) {
            HANDOVER_LOG.warning("업로드 대기 배치가 데이터 폴더에 없어 대기 표시를 지웁니다: " + text);
            store_mark(path, nullptr);
            continue;
        }
        if (mark.unedited && log_digest(path) == *mark.unedited) {
            // The edit was killed before its log was whole: the batch's upload is what was promised before it.
            if (!mark.before) {
                HANDOVER_LOG.info("저장되지 않은 편집의 업로드 대기 표시를 지웁니다: " + marked_name(path));
                store_mark(path, nullptr);
                continue;
            }
            handover = *mark.before;
        }
        try {
            RoastLog log = read_log(path);
            if (!handover.idempotency_key.empty()) {
                // Killed after the record was written: it is queued, or sent with this key, which the server
                // recognises.
                handover.record_queued = handover.record_queued || _cloud->outbox().holds_record_key(handover.idempotency_key);
            } else if (in_queue(log.roast_id, true)) {
                // An older mark: the queue writes a batch's record before its curve.
                handover.record_queued = true;
            }
            if (handover.record_queued && in_queue(log.roast_id, true)) {
                store_mark(path, nullptr);
                continue;
            }
            std::erase_if(_retries, [&](const Retry& r) { return r.log.roast_id == log.roast_id; });
            const QString machine = log.roaster_name;
            _retries.push_back({std::move(log), path, machine, false, handover});
        } catch (const std::exception&) {
            HANDOVER_LOG.error("업로드 대기 배치를 읽지 못했습니다: " + marked_name(path), current_failure_text());
            store_mark(path, nullptr);
        }
    }
    retry();
}

void UploadHandover::retry()
{
    if (!_cloud || _retries.empty() || _retrying) return;
    _retrying = true;
    std::vector<Retry> waiting = std::exchange(_retries, {});
    std::vector<Retry> still;
    for (Retry& r : waiting) {
        if (try_hand_over(r, nullptr)) HANDOVER_LOG.info("클라우드 업로드 대기열 재등록: " + marked_name(r.path));
        else still.push_back(std::move(r));
    }
    _retries = std::move(still);
    _retrying = false;
}

} // namespace kt
