// The matrix of observations, the ground floor every other part builds on.
#pragma once

#include <cstddef>
#include <vector>

// The matrix of observations: one row per observation, all values in one contiguous block.
// Rows built from nested lists keep their own lengths; a borrowed block (a numpy array, say)
// is used in place and must outlive the matrix.
class TMatrix {
public:
    TMatrix() = default;
    explicit TMatrix(const std::vector<std::vector<double>>& rows);
    // A view of `num` rows of `cols` values at `data`, rows `stride` values apart.
    static TMatrix Borrow(const double* data, std::size_t num, std::size_t cols, std::size_t stride);

    // Building row by row: BeginRow, then Push for each value of that row.
    void Reserve(std::size_t rows, std::size_t values);
    void BeginRow();
    void Push(double v) { own_.push_back(v); }

    std::size_t Rows() const { return borrowed_ ? num_ : (starts_.empty() ? 0 : starts_.size()); }
    bool Empty() const { return Rows() == 0; }
    std::size_t RowSize(std::size_t i) const;
    const double* Row(std::size_t i) const {
        return borrowed_ ? base_ + i * stride_ : own_.data() + starts_[i];
    }
    // The dimension every operation uses: the length of row 0 (0 for an empty matrix).
    std::size_t Dim() const { return Empty() ? 0 : RowSize(0); }
    // Throws std::invalid_argument naming the first row shorter than row 0.
    void RequireRowsAsLongAsFirst() const;

private:
    bool borrowed_ = false;
    const double* base_ = nullptr;
    std::size_t num_ = 0, cols_ = 0, stride_ = 0;
    std::vector<double> own_;
    std::vector<std::size_t> starts_;  // offset of each owned row in own_
};
