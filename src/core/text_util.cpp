#include "core/text_util.h"

namespace kt {

bool has_hangul(const QString& s)
{
    for (const QChar c : s)
        if (c.unicode() >= 0xAC00 && c.unicode() <= 0xD7A3) return true;
    return false;
}

} // namespace kt
