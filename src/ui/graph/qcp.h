#pragma once
// qcustomplot.h spells Qt's keyword macros (signals, foreach), which this project switches off with
// QT_NO_KEYWORDS; they are defined for that one header only.

#ifndef signals
#define signals Q_SIGNALS
#define KT_QCP_UNDEF_SIGNALS
#endif
#ifndef slots
#define slots Q_SLOTS
#define KT_QCP_UNDEF_SLOTS
#endif
#ifndef emit
#define emit Q_EMIT
#define KT_QCP_UNDEF_EMIT
#endif
#ifndef foreach
#define foreach Q_FOREACH
#define KT_QCP_UNDEF_FOREACH
#endif

#include <qcustomplot.h>

#ifdef KT_QCP_UNDEF_SIGNALS
#undef signals
#undef KT_QCP_UNDEF_SIGNALS
#endif
#ifdef KT_QCP_UNDEF_SLOTS
#undef slots
#undef KT_QCP_UNDEF_SLOTS
#endif
#ifdef KT_QCP_UNDEF_EMIT
#undef emit
#undef KT_QCP_UNDEF_EMIT
#endif
#ifdef KT_QCP_UNDEF_FOREACH
#undef foreach
#undef KT_QCP_UNDEF_FOREACH
#endif
