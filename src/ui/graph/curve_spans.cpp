/*
 * Finds a curve's extremes by joining cached results for whole blocks with a scan of the loose
 * samples at either end. Blocks are computed on demand and in order, so the cache covers an
 * unbroken run from sample 0. After an edit, changed_from has to come before the next query, or
 * old extremes are used.
 */
#include "ui/graph/curve_spans.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kt {

void CurveSpans::changed_from(std::size_t index)
{
    // Keeps only blocks that end at or before the index: 130 / 64 leaves blocks 0 and 1, samples 0
    // to 127.
    _blocks.resize(std::min(_blocks.size(), index / BLOCK));
}

std::optional<std::pair<double, double>> CurveSpans::between(const QCPGraphDataContainer& data, double x0, double x1)
{
    const auto first = data.constBegin();
    const std::size_t from = std::size_t(data.findBegin(x0, true) - first), to = std::size_t(data.findEnd(x1, true) - first);
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    const auto take = [&](std::size_t i) {
        const double v = first[qsizetype(i)].value;
        if (!std::isfinite(v)) return;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    };
    // Blocks past the data's end go (it shrank); any other change is the caller's to report.
    const std::size_t whole = std::size_t(data.size()) / BLOCK;
    if (_blocks.size() > whole) _blocks.resize(whole);
    std::size_t i = from;
    // From 70 to 200, samples 70 to 127 and 192 to 199 are read singly, block 2 from the cache.
    for (; i < to && i % BLOCK != 0; ++i) take(i);
    for (; i + BLOCK <= to; i += BLOCK) {
        const std::size_t block = i / BLOCK;
        while (_blocks.size() <= block) {
            const std::size_t start = _blocks.size() * BLOCK;
            double blo = std::numeric_limits<double>::infinity(), bhi = -blo;
            for (std::size_t k = start; k < start + BLOCK; ++k) {
                const double v = first[qsizetype(k)].value;
                if (!std::isfinite(v)) continue;
                blo = std::min(blo, v);
                bhi = std::max(bhi, v);
            }
            _blocks.emplace_back(blo, bhi);
        }
        lo = std::min(lo, _blocks[block].first);
        hi = std::max(hi, _blocks[block].second);
    }
    for (; i < to; ++i) take(i);
    // Without a finite sample lo stays +inf and hi -inf.
    if (!(lo <= hi)) return std::nullopt;
    return std::pair{lo, hi};
}

} // namespace kt
