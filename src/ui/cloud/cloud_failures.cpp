/*
 * Turns the outbox's failed uploads into text for the operator and lists them in a dialog that can
 * send them again or delete them. Each upload is a JSON item whose fields may be absent or of
 * another type, so small readers fall back to empty values before the text functions build on
 * them. The short summary and the dialog's table share those functions and look machine names up
 * at most once per listing. The dialog's rows carry their file paths, which a deletion hands to
 * the service; a retry or a confirmed deletion ends by reading the outbox again.
 */
#include "ui/cloud/cloud_failures.h"

#include "cloud/cloud_service.h"
#include "core/i18n.h"
#include "core/logging.h"
#include "core/text_util.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/widgets.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <cmath>
#include <set>
#include <string>

namespace kt {

namespace {

const Logger log{"kt.ui.cloud_failures"};
// Both a match key and a display text: failure_reason compares it untranslated with last_error and
// translates it only for showing, so changing the wording here stops stored items from matching.
const char* const MISSING_CURVE = "곡선 파일이 없습니다";

// Empty for a non-object, an absent key or a value that is not a string, so callers can compare
// the result without checking the item first. get_ref throws on another type, hence the is_string
// test.
QString text_of(const Json& item, const char* key)
{
    if (!item.is_object()) return {};
    const auto it = item.find(key);
    if (it == item.end()) return {};
    return it->is_string() ? qs(it->get_ref<const std::string&>()) : QString();
}

// For these two kinds roast_id is the key into the machine name table, which is why failure_target
// treats them apart.
bool is_machine(const Json& item)
{
    const QString kind = text_of(item, "kind");
    return kind == QLatin1String("machine_put") || kind == QLatin1String("machine_delete");
}

// Returns a reference into the item, valid only as long as the item lives, or a shared null value
// when there is no payload object. Callers test is_object() before value(), which throws on null.
const Json& payload_of(const Json& item)
{
    static const Json none;
    if (!item.is_object()) return none;
    const auto it = item.find("payload");
    return it != item.end() && it->is_object() ? *it : none;
}

// A payload value as the operator reads it: a text as itself, a number in its JSON form.
QString value_text(const Json& value)
{
    // A blank text trims to empty, and callers treat that like a missing value. Null, arrays and
    // objects also end up empty.
    if (value.is_string()) return qs(value.get_ref<const std::string&>()).trimmed();
    if (value.is_number() || value.is_boolean()) return qs(json_dumps(value));
    return {};
}

// 0 means no status: guidance_for then gives its general text and failure_reason leaves out the
// HTTP suffix. Only an integer counts, so a stored "409" in quotes reads as 0.
int status_of(const Json& item)
{
    if (!item.is_object()) return 0;
    const auto it = item.find("error_status");
    return it != item.end() && it->is_number_integer() ? it->get<int>() : 0;
}

QString guidance_for(const Json& item)
{
    const int status = status_of(item);
    switch (status) {
    case 400: return _("요청 형식을 확인하고 다시 보내세요.");
    case 403: return _("이 계정에는 전송 권한이 없습니다.");
    case 404: return _("서버에서 전송 대상을 찾을 수 없습니다.");
    case 409: return _("클라우드에 같은 이름이 있습니다. 이름을 바꾸고 다시 저장하세요.");
    // Only a conflict that came back after its one retry is a repeated one; a first refusal says it once.
    case 412:
        // value() needs an object, which is certain here because status_of returns 0 for anything
        // else.
        return item.value("conflict_retried", false) == true ? _("동시 수정이 반복됐습니다. 내용을 확인하고 다시 저장하세요.")
                                                             : _("다른 곳에서 먼저 수정됐습니다. 내용을 확인하고 다시 저장하세요.");
    case 413: return _("전송 크기가 너무 큽니다. 현장 맞춤 설정(site_overrides)이나 곡선 크기를 줄이세요.");
    case 422: return _("서버가 요청 형식을 거절했습니다");
    default: return _("서버에 보내지 못했습니다.");
    }
}

} // namespace

QString failure_kind(const Json& item)
{
    const QString kind = text_of(item, "kind");
    if (kind == QLatin1String("record")) return _("배치 기록");
    if (kind == QLatin1String("profile")) return _("로스트 곡선");
    if (kind == QLatin1String("reference")) return _("기준 지정");
    if (kind == QLatin1String("machine_put")) return _("로스터기 등록");
    if (kind == QLatin1String("machine_delete")) return _("로스터기 삭제");
    // An unknown kind is shown as stored rather than hidden.
    return kind;
}

// A machine is named by its payload, then by the name table, then by the first 8 characters of its
// id. Passing names, even an empty table, keeps source from being called, so a caller with many
// items can fetch once and reuse the result.
QString failure_target(const Json& item, const std::optional<MachineNames>& names, const MachineNamesSource& source)
{
    const QString id = text_of(item, "roast_id");
    const Json& payload = payload_of(item);
    if (is_machine(item)) {
        const QString name = payload.is_object() ? value_text(payload.value("name", Json())) : QString();
        if (!name.isEmpty()) return name;
        // Declared outside the branch below because table may point at it until the lookup is
        // done.
        MachineNames fetched;
        const MachineNames* table = names ? &*names : nullptr;
        if (!table && source) {
            fetched = source();
            table = &fetched;
        }
        if (table) {
            const auto it = table->find(id);
            if (it != table->end() && !it->second.isEmpty()) return it->second;
        }
        return id.left(8);
    }
    // Repeated texts appear once and the short id closes the line: title "Kenya", label "Kenya",
    // coffee_label "AA" and id "1234567890" give "Kenya · AA · 12345678".
    QStringList parts;
    for (const char* key : {"title", "label", "coffee_label", "coffee_name"}) {
        if (!payload.is_object()) break;
        const QString text = value_text(payload.value(key, Json()));
        if (!text.isEmpty() && !parts.contains(text)) parts << text;
    }
    parts << id.left(8);
    return parts.join(QStringLiteral(" · "));
}

// The first match decides the main text: deleted on the server, missing curve, a held item's
// prefix, then guidance by status. Status, stored error and field names are appended afterwards,
// except for held items, which return early with their error already in the text.
QString failure_reason(const Json& item)
{
    // A file written before texts were masked may still hold what a server repeated of the request.
    const QString error = qs(redact(text_of(item, "last_error").toStdString()));
    const bool missing = item.is_object() && item.value("server_missing", false) == true;
    QString reason;
    if (missing) {
        reason = _("서버에서 삭제됨 · 장치 화면의 다시 등록에서 처리하세요.");
    } else if (error == QString::fromUtf8(MISSING_CURVE)) {
        reason = _(MISSING_CURVE);
    } else {
        const std::pair<const char*, const char*> held[] = {{"기록 실패로 보류:", "기록 실패로 보류: {error}"},
                                                            {"기준 배치 전송 실패:", "기준 배치 전송 실패: {error}"}};
        for (const auto& [prefix, tmpl] : held) {
            if (!error.startsWith(QString::fromUtf8(prefix))) continue;
            // The first colon is the one ending the prefix, so later ones survive: "기록 실패로 보류:
            // HTTP 500: busy" leaves "HTTP 500: busy".
            const QString rest = error.mid(error.indexOf(QLatin1Char(':')) + 1).trimmed();
            // The error is a value: braces in a server's text must not act as placeholders.
            return _(tmpl, {{"error", rest.toStdString()}});
        }
        reason = guidance_for(item);
    }
    // With status 409, error "dup" and field "name", the guidance is followed by " (HTTP 409) ·
    // dup · 필드: name". The missing-curve text is not appended again, since it already is the
    // reason.
    if (const int status = status_of(item); status != 0) reason += QStringLiteral(" (HTTP ") + QString::fromStdString(std::to_string(status)) + QLatin1Char(')');
    if (!error.isEmpty() && error != QString::fromUtf8(MISSING_CURVE)) reason += QStringLiteral(" · ") + error;
    QStringList fields;
    if (item.is_object()) {
        const auto it = item.find("error_fields");
        if (it != item.end() && it->is_array())
            for (const Json& f : *it)
                if (const QString t = value_text(f); !t.isEmpty()) fields << t;
    }
    if (!fields.isEmpty()) reason += QStringLiteral(" · ") + _("필드: {fields}", {{"fields", fields.join(QStringLiteral(", ")).toStdString()}});
    return reason;
}

QString failure_time(const Json& item)
{
    if (!item.is_object()) return {};
    const auto it = item.find("failed_at");
    if (it == item.end() || !it->is_number()) return {};
    const double at = it->get<double>();
    // failed_at is in seconds. The bound keeps the milliseconds at or below 1e16, well inside
    // qint64; converting a NaN or an out-of-range double to an integer is undefined.
    if (!std::isfinite(at) || std::fabs(at) > 1e13) return {};
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(at * 1000.0))).toLocalTime();
    return local.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QLatin1Char(' ') + local.timeZoneAbbreviation();
}

// Calls source only when some machine item lacks a usable name in its payload, and then once for
// the whole list. Otherwise the table stays empty and failure_target does not need it.
MachineNames machine_names_for(const std::vector<Json>& items, const MachineNamesSource& source)
{
    if (!source) return {};
    for (const Json& item : items) {
        if (!is_machine(item)) continue;
        const Json& payload = payload_of(item);
        if (!payload.is_object() || value_text(payload.value("name", Json())).isEmpty()) return source();
    }
    return {};
}

QStringList failure_summary(const std::vector<Json>& failed, const MachineNamesSource& source)
{
    QStringList lines;
    const std::vector<Json> first(failed.begin(), failed.begin() + std::min<std::size_t>(failed.size(), 3));
    const MachineNames names = machine_names_for(first, source);
    for (const Json& item : first)
        lines << failure_kind(item) + QStringLiteral(" · ") + failure_target(item, names) + QStringLiteral(" · ") + failure_reason(item);
    // Five failures give three lines and "외 2건". The size test also keeps the unsigned subtraction
    // from wrapping.
    if (failed.size() > 3) lines << _("외 {count}건", {{"count", static_cast<long long>(failed.size() - 3)}});
    return lines;
}

// An unreadable outbox is logged and gives an empty list, which the caller cannot tell from having
// no failures.
QStringList failure_summary(CloudService& service, const MachineNamesSource& source)
{
    try {
        return failure_summary(service.outbox().failed(), source);
    } catch (const std::exception& e) {
        log.warning(QStringLiteral("failed uploads unreadable: ") + QString::fromUtf8(e.what()));
        return {};
    }
}

CloudFailuresDialog::CloudFailuresDialog(CloudService& service, QWidget* parent, MachineNamesSource names)
    : QDialog(parent), _service(service), _names(std::move(names))
{
    // The dialog deletes itself on closing, so it must be created with new and its pointer not
    // used afterwards. The service is held by reference and must outlive it.
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("cloud_failures"));
    setWindowTitle(_("Cloud 전송 실패 내역"));
    resize(940, 440);
    auto* layout = new QVBoxLayout(this);
    _table = new QTableWidget(0, 4, this);
    _table->setObjectName(QStringLiteral("failuresTable"));
    _table->setHorizontalHeaderLabels({_("종류"), _("대상"), _("실패 시각"), _("이유")});
    _table->setSelectionBehavior(QAbstractItemView::SelectRows);
    _table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _table->setWordWrap(true);
    _table->verticalHeader()->setVisible(false);
    // Rows follow the reason column's width as it stretches, not the width it had when filled.
    _table->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    for (int c = 0; c < 3; ++c) _table->horizontalHeader()->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    _table->horizontalHeader()->setSectionResizeMode(3, QHeaderView::Stretch);
    layout->addWidget(_table, 1);
    layout->addWidget(label("서버에서 삭제된 로스터기는 장치 화면의 다시 등록에서 처리하세요.", "soft", true, this));
    auto* buttons = new QHBoxLayout;
    _retry = new QPushButton(_("다시 보내기"), this);
    _retry->setObjectName(QStringLiteral("retryFailed"));
    _delete = new QPushButton(_("선택 항목 지우기"), this);
    _delete->setObjectName(QStringLiteral("deleteFailed"));
    auto* close = new QPushButton(_("닫기"), this);
    close->setObjectName(QStringLiteral("close"));
    buttons->addWidget(_retry);
    buttons->addWidget(_delete);
    buttons->addStretch(1);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    connect(_retry, &QPushButton::clicked, this, [this] { retry(); });
    connect(_delete, &QPushButton::clicked, this, [this] { delete_selected(); });
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    connect(_table, &QTableWidget::itemSelectionChanged, this, [this] { update_delete(); });
    // With this as the context object the connection ends with the dialog, so the lambda cannot
    // run on a destroyed one.
    connect(&_service, &CloudService::outboxChanged, this, [this] { reload(); });
    // Must come last: it uses the table and both buttons.
    reload();
}

// If the outbox cannot be read, the list stays empty, so the table is cleared and the retry button
// disabled instead of old rows remaining.
void CloudFailuresDialog::reload()
{
    std::vector<std::pair<std::filesystem::path, Json>> failed;
    try {
        failed = _service.outbox().failed_with_paths();
    } catch (const std::exception& e) {
        log.warning(QStringLiteral("failed uploads unreadable: ") + QString::fromUtf8(e.what()));
    }
    std::vector<Json> items;
    items.reserve(failed.size());
    for (const auto& entry : failed) items.push_back(entry.second);
    const MachineNames names = machine_names_for(items, _names);
    // Going through zero rows drops the old cells and their selection.
    _table->setRowCount(0);
    _table->setRowCount(static_cast<int>(failed.size()));
    bool retryable = false;
    for (int row = 0; row < static_cast<int>(failed.size()); ++row) {
        const Json& item = failed[static_cast<std::size_t>(row)].second;
        // One item that is not marked server_missing is enough to enable the retry button.
        if (!(item.is_object() && item.value("server_missing", false) == true)) retryable = true;
        const QString cells[4] = {failure_kind(item), failure_target(item, names), failure_time(item), failure_reason(item)};
        for (int col = 0; col < 4; ++col) {
            auto* cell = new QTableWidgetItem(cells[col]);
            cell->setToolTip(plain_tooltip(cells[col]));
            // Only the first column carries the path, which delete_selected reads back from there.
            if (col == 0) cell->setData(Qt::UserRole, path_text(failed[static_cast<std::size_t>(row)].first));
            _table->setItem(row, col, cell);
        }
    }
    _table->resizeRowsToContents();
    _retry->setEnabled(retryable);
    // Called directly because filling the table need not change the selection, and then no signal
    // would set the button.
    update_delete();
}

void CloudFailuresDialog::update_delete()
{
    _delete->setEnabled(!_table->selectionModel()->selectedRows().isEmpty());
}

// Applies to all failed items, whatever is selected. The table is reloaded after an error too, so
// it shows what the outbox now holds.
void CloudFailuresDialog::retry()
{
    try {
        _service.retry_failed();
    } catch (const std::exception& e) {
        log.warning(QStringLiteral("re-queueing failed uploads: ") + QString::fromUtf8(e.what()));
        show_critical(this, QStringLiteral("Cloud 전송 실패 내역"), QString::fromUtf8(e.what()));
    }
    reload();
}

void CloudFailuresDialog::delete_selected()
{
    // The paths are collected before the question is asked: an outbox change meanwhile may reload
    // the table and clear the selection, but the list still names the files the operator chose.
    std::vector<std::filesystem::path> paths;
    std::set<int> rows;
    for (const QModelIndex& index : _table->selectionModel()->selectedRows()) rows.insert(index.row());
    for (int row : rows)
        if (const QTableWidgetItem* cell = _table->item(row, 0))
            paths.emplace_back(cell->data(Qt::UserRole).toString().toStdU16String());
    if (paths.empty()) return;
    const QString text = _("선택한 {count}건을 지울까요? 로컬 기록 파일은 남고, 이 전송 항목은 Cloud에 올라가지 않습니다.",
                           {{"count", static_cast<long long>(paths.size())}});
    if (!ask_yes_no(this, _("전송 실패 항목 지우기"), text)) return;
    try {
        _service.delete_failed(paths);
    } catch (const std::exception& e) {
        log.warning(QStringLiteral("deleting failed uploads: ") + QString::fromUtf8(e.what()));
        show_critical(this, QStringLiteral("Cloud 전송 실패 내역"), QString::fromUtf8(e.what()));
    }
    reload();
}

} // namespace kt
