#pragma once
// The lowest and highest values of a curve between two times, for the event chips, which ask on every redraw:
// a scan of every sample under a chip's width grew with the roast's length. Whole blocks of samples keep their
// extremes; the caller says where the curve's data changed. Main thread only.

#include "ui/graph/qcp.h"

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace kt {

class CurveSpans {
public:
    // The samples from `index` on were replaced, added or removed (all of them: 0).
    void changed_from(std::size_t index);
    // The lowest and highest finite values from the sample at or before `x0` to the one at or after `x1`, or no
    // value when none of them is finite.
    [[nodiscard]] std::optional<std::pair<double, double>> between(const QCPGraphDataContainer& data, double x0, double x1);

    static constexpr std::size_t BLOCK = 64;

private:
    // Per whole block of BLOCK samples from the first: its lowest and highest finite value (+inf and -inf for none).
    std::vector<std::pair<double, double>> _blocks;
};

} // namespace kt
