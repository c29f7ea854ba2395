#pragma once
// Modal message boxes whose buttons carry the application's own texts, and Qt's own Korean translation.
// Titles and texts are Korean source texts (or texts already translated); the functions translate them.
// Main thread only; each box runs a nested event loop and returns when the operator closed it.

#include <QMessageBox>
#include <QString>
#include <functional>
#include <filesystem>
#include <optional>

class QCoreApplication;
class QWidget;

namespace kt {

// Installs Qt's "qtbase_ko" catalogue (from `folder`, default Qt's translations folder) while the interface
// language is Korean; under any other language removes one installed earlier. True when it is installed after
// the call. A missing catalogue logs a warning and gives false.
[[nodiscard]] bool install_korean_translation(QCoreApplication* app, const std::optional<std::filesystem::path>& folder = std::nullopt);

// True only when "예" was clicked (Enter, Escape and closing the window answer "아니요").
[[nodiscard]] bool ask_yes_no(QWidget* parent, const QString& title, const QString& text);
// True only when "확인" was clicked.
[[nodiscard]] bool ask_ok_cancel(QWidget* parent, const QString& title, const QString& text);
// "save", "discard" or "cancel" (also for Enter, Escape and closing the window). The buttons say "저장 후 전환" and
// "버리고 전환"; with `closing` (the program ends, nothing is switched to) "저장 후 종료" and "버리고 종료".
QString ask_save_discard_cancel(QWidget* parent, const QString& title, const QString& text, bool closing = false);
// What a form does with its unsaved edits when the operator answers the question above.
struct UnsavedEdits {
    std::function<void()> save;        // a failed save says why itself
    std::function<void()> discard;     // back to what is stored; may be empty
    std::function<bool()> unsaved;     // read again after the save
};
// Asks the question and acts on the answer. True when the form may be left: saved (nothing unsaved after the
// save) or discarded; false to keep editing.
[[nodiscard]] bool settle_unsaved_edits(QWidget* parent, const QString& title, const QString& text, bool closing,
                          const UnsavedEdits& edits);

// One "확인" button. Warnings and errors never show untranslated Korean in the English interface.
void show_warning(QWidget* parent, const QString& title, const QString& text);
void show_information(QWidget* parent, const QString& title, const QString& text);
void show_critical(QWidget* parent, const QString& title, const QString& text);

} // namespace kt
