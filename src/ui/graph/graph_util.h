/*
 * Holds the layer names as shared constants, with inline helpers that look up theme colours,
 * filter out non-finite numbers, format a temperature and tie a plot item's position to a panel's
 * axes.
 */
#pragma once
// Small helpers shared by the roast graph's source files.

#include "core/pyformat.h"
#include "core/text_util.h"
#include "ui/graph/roast_graph.h"
#include "ui/kit/theme.h"

#include <QString>
#include <cmath>
#include <optional>

namespace kt::graph_util {

// The graph's layers, bottom to top within the library's own.
inline const QString LAYER_BANDS = QStringLiteral("bands");
inline const QString LAYER_EVENTS = QStringLiteral("events");
inline const QString LAYER_STEPS = QStringLiteral("steps");
inline const QString LAYER_MAIN = QStringLiteral("main");
inline const QString LAYER_CHIPS = QStringLiteral("chips");
inline const QString LAYER_TITLES = QStringLiteral("titles");
inline const QString LAYER_PREHEAT = QStringLiteral("preheat");
inline const QString LAYER_CURSOR = QStringLiteral("cursor");

inline theme::TokenColor tok(const char* name) { return theme::color(QString::fromLatin1(name)); }

// Empty, NaN and infinite input all come back as no value, so a caller has one case to test.
[[nodiscard]] inline std::optional<double> finite_or_none(std::optional<double> v) {
    if (v && std::isfinite(*v)) return v;
    return std::nullopt;
}

inline QString bt_text(double bt) { return qs(py_fixed(bt, 0)); }

// Coordinates set on the position afterwards are key and value on this panel's axes, so it follows
// their ranges.
inline void set_plot_coords(QCPItemPosition* pos, const RoastGraph::Panel& panel) {
    pos->setType(QCPItemPosition::ptPlotCoords);
    pos->setAxes(panel.x(), panel.y());
}

} // namespace kt::graph_util
