// Regenerates the catalog's index.json from its entries (the index is never edited by hand).
//
//   catalog_index [--check] [CATALOG_DIR]
//
// CATALOG_DIR defaults to the shipped catalog folder. Every entry is validated first; with --check
// nothing is written and the exit status is 1 when index.json is not exactly the generated text.

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/text_util.h"
#include "devices/driver.h"
#include "catalog/catalog.h"
#include "catalog/startup_hooks.h"

#include <QCoreApplication>
#include <QStringList>
#include <cstdio>
#include <exception>
#include <string>

namespace {

void say(FILE* out, const std::string& line) {
    std::fputs(line.c_str(), out);
    std::fputc('\n', out);
}

constexpr const char* USAGE = "usage: catalog_index [--check] [CATALOG_DIR]";

} // namespace

// Exit status 0 means help was shown or the index is current or written, 1 a stale index or an
// error while working, 2 a wrong command line or a missing folder.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    kt::install_startup_hooks();
    bool check = false;
    std::filesystem::path dir;
    for (const QString& arg : app.arguments().mid(1)) {
        if (arg == QStringLiteral("--help") || arg == QStringLiteral("-h")) {
            say(stdout, USAGE);
            say(stdout, "Regenerates CATALOG_DIR/index.json from CATALOG_DIR/entries; --check only compares.");
            return 0;
        }
        // An unknown option or a second folder ends the run before anything is read.
        if (arg == QStringLiteral("--check")) check = true;
        else if (arg.startsWith(QLatin1Char('-')) || !dir.empty()) {
            say(stderr, USAGE);
            return 2;
        } else dir = kt::to_path(arg);
    }
    try {
        if (dir.empty()) {
            dir = kt::catalog_dir();
        }
        // With an error code passed, is_directory() answers false for a path it cannot examine
        // instead of throwing.
        std::error_code ec;
        // Never an empty index for a mistyped folder.
        if (!std::filesystem::is_directory(dir, ec)) {
            say(stderr, "catalog folder not found: " + kt::u8(kt::path_text(dir)));
            return 2;
        }
        if (!std::filesystem::is_directory(dir / "entries", ec)) {
            say(stderr, "catalog folder has no entries/ folder: " + kt::u8(kt::path_text(dir)));
            return 2;
        }
        // The comparison is of path text, so another spelling of the default folder also enters
        // here and merely sets the same places again. Both settings precede the reading of the
        // entries below, so that a catalog given by hand is read with its own class defaults.
        if (dir != kt::catalog_dir()) {
            kt::set_class_defaults_path(dir / "class_defaults.json");
            kt::set_catalog_dir(dir);
        }
        // The whole text is made in memory first, so an entry that throws leaves the old
        // index.json as it was.
        const std::string text = kt::catalog_index_text(kt::index_for(kt::read_catalog_folder(dir / "entries")));
        const std::filesystem::path target = dir / "index.json";
        std::string current;
        // A missing index leaves current empty, which differs from the generated text and so
        // counts as stale or gets written.
        if (std::filesystem::exists(target, ec)) current = kt::read_file(target);
        if (check) {
            if (current == text) return 0;
            say(stderr, kt::u8(kt::path_text(target)) + " is stale; run catalog_index to regenerate it");
            return 1;
        }
        // An unchanged index is not rewritten and keeps its modification time. current still holds
        // the old text afterwards, which is how the next line tells "written" from "unchanged".
        if (current != text) kt::write_file_atomic(target, text);
        say(stdout, (current == text ? "unchanged: " : "written: ") + kt::u8(kt::path_text(target)));
        return 0;
    } catch (const kt::UserError& e) {
        // The cause is added in brackets only when there is one, so the message never ends in an
        // empty pair.
        std::string cause = e.cause().empty() ? std::string() : " (" + e.cause() + ")";
        say(stderr, kt::u8(e.message()) + cause);
        return 1;
    } catch (const std::exception& e) {
        say(stderr, e.what());
        return 1;
    }
}
