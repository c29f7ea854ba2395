#pragma once
// Full Unicode case folding: QString::toCaseFolded folds one code point to one ("ß" stays "ß"),
// which lets two spellings of one account or roaster name count as different.

#include <QString>

namespace kt {

// The text with every code point replaced by its full case folding (Python's str.casefold).
QString full_case_fold(const QString& text);

} // namespace kt
