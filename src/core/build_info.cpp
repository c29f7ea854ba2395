/*
 * Tells which build is running and words it for display. A packaged build is described from its
 * JSON file, which is believed only when its version equals PROGRAM_VERSION and its fields are
 * well formed; a source tree is described by asking git. The two readers report failure as an
 * empty result instead of throwing, and build_description turns that into a text saying that the
 * information is missing.
 */
#include "core/build_info.h"

#include "core/atomic_file.h"
#include "core/i18n.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/text_util.h"

#include <QDate>
#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTime>

namespace kt {

namespace {

// Accepts 7 to 40 lowercase hex digits. \A and \z match only the very ends, so a trailing newline
// is refused, which '$' would let through.
bool is_commit(const QString& text)
{
    static thread_local const QRegularExpression re(QStringLiteral("\\A[0-9a-f]{7,40}\\z"));
    return re.match(text).hasMatch();
}

// An ISO 8601 date and time that names its time zone ("Z" or an offset).
bool is_zoned_timestamp(const QString& text)
{
    static thread_local const QRegularExpression re(QStringLiteral(
        "\\A(\\d{4})-(\\d{2})-(\\d{2})[T ](\\d{2}):(\\d{2})(?::(\\d{2})(?:[.,]\\d{1,9})?)?(?:Z|[+-](\\d{2}):?(\\d{2}))\\z"));
    const auto m = re.match(text);
    if (!m.hasMatch()) return false;
    // The pattern checks only the digits' layout: "2024-02-30" matches it and is rejected here.
    if (!QDate(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt()).isValid()) return false;
    const int second = m.captured(6).isEmpty() ? 0 : m.captured(6).toInt();
    if (!QTime(m.captured(4).toInt(), m.captured(5).toInt(), second).isValid()) return false;
    // Group 7 is empty for "Z"; otherwise it holds the offset's hours and group 8 its minutes, as
    // 09 and 00 in "+09:00".
    if (!m.captured(7).isEmpty() && (m.captured(7).toInt() > 23 || m.captured(8).toInt() > 59)) return false;
    return true;
}

} // namespace

std::optional<BuildInfo> read_build_info(const std::optional<std::filesystem::path>& path)
{
    try {
        std::filesystem::path file;
        if (path) {
            file = *path;
        } else {
            if (!is_packaged_build()) return std::nullopt;
            file = resource_root() / "build-info.json";
        }
        JsonLimits limits;
        limits.max_bytes = 1 << 20;
        const Json data = read_json_file(file, limits);
        if (!data.is_object()) return std::nullopt;
        const auto version = data.find("version");
        // A file left over from another program version must not describe this one.
        if (version == data.end() || !version->is_string() || version->get_ref<const std::string&>() != PROGRAM_VERSION)
            return std::nullopt;
        BuildInfo info;
        // A missing or empty commit is accepted and later shown as unknown, but a malformed one
        // discards the whole file.
        if (const auto commit = data.find("commit"); commit != data.end()) {
            if (!commit->is_string()) return std::nullopt;
            info.commit = commit->get<std::string>();
            if (!info.commit.empty() && !is_commit(qs(info.commit))) return std::nullopt;
        }
        const auto built = data.find("built_at");
        if (built == data.end() || !built->is_string()) return std::nullopt;
        info.built_at = built->get<std::string>();
        if (!is_zoned_timestamp(qs(info.built_at))) return std::nullopt;
        const auto dirty = data.find("dirty");
        // Lenient, unlike the other fields: a missing or non-boolean value simply counts as false.
        info.dirty = dirty != data.end() && dirty->is_boolean() && dirty->get<bool>();
        return info;
    } catch (...) {
        return std::nullopt;
    }
}

std::string git_revision(const std::filesystem::path& folder)
{
    try {
        QProcess git;
        git.setWorkingDirectory(path_text(folder));
        git.setStandardErrorFile(QProcess::nullDevice());
        git.setStandardInputFile(QProcess::nullDevice());
        // Both waits share this one budget: if starting takes 300 ms, 1700 ms remain for
        // finishing. Each wait still gets at least 1 ms once the budget is spent.
        QDeadlineTimer deadline(2000);
        git.start(QStringLiteral("git"), {QStringLiteral("rev-parse"), QStringLiteral("--short=7"), QStringLiteral("HEAD")});
        if (!git.waitForStarted(int(std::max<qint64>(deadline.remainingTime(), 1)))) return {};
        if (!git.waitForFinished(int(std::max<qint64>(deadline.remainingTime(), 1)))) {
            // Waits briefly for the killed process to end, so that the QProcess is not destroyed
            // while its child still runs.
            git.kill();
            git.waitForFinished(1000);
            return {};
        }
        if (git.exitStatus() != QProcess::NormalExit || git.exitCode() != 0) return {};
        const QString out = QString::fromUtf8(git.readAllStandardOutput()).trimmed();
        // git lengthens the abbreviation when 7 digits are ambiguous, hence the check by pattern
        // and not by exact length.
        return is_commit(out) ? out.toStdString() : std::string();
    } catch (...) {
        return {};
    }
}

QString build_description()
{
    // Installed builds never run git, and a source tree never looks for the JSON file.
    if (is_packaged_build()) {
        const auto info = read_build_info();
        if (!info) return _("패키지 실행 · 빌드 정보 없음");
        return _("커밋 {commit}{changed}\n빌드 날짜 {date}",
                 {{"commit", info->commit.empty() ? _("정보 없음") : qs(info->commit)},
                  {"changed", info->dirty ? _(" · 미커밋 변경 포함") : QString()},
                  {"date", info->built_at}});
    }
    const std::string revision = git_revision(source_root());
    if (revision.empty()) return _("개발 실행 · 커밋 정보 없음");
    return _("개발 실행 · 커밋 {revision}", {{"revision", revision}});
}

} // namespace kt
