#include "Matrix.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "Dispatch.h"

TMatrix::TMatrix(const std::vector<std::vector<double>>& rows) {
    std::size_t values = 0;
    for (const auto& r : rows) values += r.size();
    Reserve(rows.size(), values);
    for (const auto& r : rows) {
        BeginRow();
        own_.insert(own_.end(), r.begin(), r.end());
    }
}

TMatrix TMatrix::Borrow(const double* data, std::size_t num, std::size_t cols, std::size_t stride) {
    TMatrix m;
    m.borrowed_ = true;
    m.base_ = data;
    m.num_ = num;
    m.cols_ = cols;
    m.stride_ = stride;
    return m;
}

TMatrix TMatrix::Borrow(const float* data, std::size_t num, std::size_t cols, std::size_t stride) {
    TMatrix m;
    m.borrowed_ = true;
    m.narrow_ = data;
    m.num_ = num;
    m.cols_ = cols;
    m.stride_ = stride;
    return m;
}

void TMatrix::WidenRows(std::size_t first, std::size_t count, double* out) const {
    // Widening is exact: every instruction set gives the same doubles.
    const float* in = narrow_ + first * stride_;
    const std::size_t n = stride_ == cols_ ? count * cols_ : cols_, rows = stride_ == cols_ ? 1 : count;
    kovenda_kernels::Dispatch([&](auto) __attribute__((always_inline)) {
        for (std::size_t r = 0; r < rows; ++r) {
            const float* __restrict from = in + r * stride_;
            double* __restrict to = out + r * cols_;
            for (std::size_t k = 0; k < n; ++k) to[k] = from[k];
        }
    });
    // A small block's next rows are fetched into the cache while the caller works on these, as a float64
    // matrix's rows are read while the work goes: the next widening then reads the cache. (A large
    // block is one stream that the processor fetches ahead by itself.)
    if (count * cols_ * sizeof(float) > 4096) return;
    const std::size_t next = std::min(first + 2 * count, num_);
    const char* line = reinterpret_cast<const char*>(narrow_ + (first + count) * stride_);
    for (std::size_t i = first + count; i < next; ++i, line += stride_ * sizeof(float))
        for (std::size_t b = 0; b < cols_ * sizeof(float) + 63; b += 64) __builtin_prefetch(line + b, 0, 2);
}

TMatrix TMatrix::Widened() const {
    TMatrix m;
    m.Reserve(num_, num_ * cols_);
    for (std::size_t i = 0; i < num_; ++i) {
        m.BeginRow();
        m.own_.resize(m.own_.size() + cols_);
        Row(i, m.own_.data() + m.own_.size() - cols_);
    }
    return m;
}

void TMatrix::Reserve(std::size_t rows, std::size_t values) {
    starts_.reserve(rows);
    own_.reserve(values);
}

void TMatrix::BeginRow() { starts_.push_back(own_.size()); }

std::size_t TMatrix::RowSize(std::size_t i) const {
    if (borrowed_) return cols_;
    std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] : own_.size();
    return end - starts_[i];
}

void TMatrix::RequireRowsAsLongAsFirst() const {
    const std::size_t dim = Dim();
    for (std::size_t i = 1; i < Rows(); ++i)
        if (RowSize(i) < dim)
            throw std::invalid_argument("data: row " + std::to_string(i) + " has " + std::to_string(RowSize(i)) +
                                        " values, fewer than the " + std::to_string(dim) + " of row 0");
}
