#pragma once
// The roast id of a file that has no usable one of its own, derived from its canonical text.

#include "core/json_text.h"
#include "logfile/canonical_text.h"

#include <QString>

namespace kt {

// A version 5 UUID (SHA-1, a fixed namespace of ours) of the mapping's canonical text, the text
// dumps writes: the same file gets the same id whichever way it was read. Stored references
// rely on it, so neither the namespace nor the text may change. `canonical`, where given and
// traced, is the trace of `mapping`'s read and is hashed instead; `mapping` may then be null.
QString derived_roast_id(const Json* mapping, const CanonicalText* canonical);

} // namespace kt
