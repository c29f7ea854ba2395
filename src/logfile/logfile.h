#pragma once
// The roast log package in one include: the model, the reader and the writer.

#include "logfile/alogfmt.h"
#include "logfile/device_metadata.h"
#include "logfile/ktlog.h"
#include "logfile/roast_log.h"
