// The core's own exception types, which the binding tells apart by type rather than by message.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace kovenda_core {

// The k-means assignment found no centroid at a distance below its limit (1e10 for the k-means step)
// for row `Row` and had no earlier row's cluster to carry over (NaN or values too large). A
// std::invalid_argument: ValueError in Python.
class TNoCentroid : public std::invalid_argument {
public:
    explicit TNoCentroid(std::size_t row, const std::string& limit = "1e10")
        : std::invalid_argument("data: row " + std::to_string(row) + " has no centroid at a distance below " + limit +
                                " (NaN or values too large)"),
          Row(row) {}
    std::size_t Row;
};

}  // namespace kovenda_core
