#include "Matrix.h"

#include <stdexcept>
#include <string>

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
