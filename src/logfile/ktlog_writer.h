#pragma once
// What the native file's reader and writer share: the keys the writer puts, and the lists it
// writes for the log's own auxiliary channel, which the reader recognises among carried keys.

#include "core/json_text.h"
#include "logfile/roast_log.h"

#include <array>
#include <vector>

namespace kt::ktlog_form {

// Epochs beyond this many seconds are read as milliseconds and are never written.
inline constexpr double MAX_EPOCH_S = 1e11;

// The ten Artisan extra-device keys, in the order the writer appends them.
inline constexpr std::array<const char*, 10> EXTRA_KEYS = {
    "extradevices", "extraname1", "extraname2", "extratimex", "extratemp1", "extratemp2",
    "extraLCDvisibility1", "extraLCDvisibility2", "extraCurveVisibility1", "extraCurveVisibility2"};

// Product key marking that the first extra channel is the log's own auxiliary temperature (and not
// a channel of an imported file carried among the unknown keys).
inline constexpr const char* AUX_CHANNEL_KEY = "aux_channel";

// A series as written: NaN as the missing value.
Json missing_list(const std::vector<double>& series);
// The time list as written.
Json written_timex(const std::vector<double>& times);
// The first entry of each extra-device key for the log's own auxiliary channel.
Json own_extra_entry(const char* key, const RoastLog& log, const Json& written_timex);

} // namespace kt::ktlog_form
