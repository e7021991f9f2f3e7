// The matrix of observations, the ground floor every other part builds on.
#pragma once

#include <cstddef>
#include <vector>

// The matrix of observations: one row per observation, all values in one contiguous block.
// Rows built from nested lists keep their own lengths; a borrowed block (a numpy array, say)
// is used in place and must outlive the matrix. A borrowed block may hold float32 values: widening
// a float32 to a double is exact, so such a matrix reads as the very doubles of its float64 copy.
class TMatrix {
public:
    TMatrix() = default;
    explicit TMatrix(const std::vector<std::vector<double>>& rows);
    // A view of `num` rows of `cols` values at `data`, rows `stride` values apart.
    static TMatrix Borrow(const double* data, std::size_t num, std::size_t cols, std::size_t stride);
    static TMatrix Borrow(const float* data, std::size_t num, std::size_t cols, std::size_t stride);

    // Building row by row: BeginRow, then Push for each value of that row.
    void Reserve(std::size_t rows, std::size_t values);
    void BeginRow();
    void Push(double v) { own_.push_back(v); }

    std::size_t Rows() const { return borrowed_ ? num_ : (starts_.empty() ? 0 : starts_.size()); }
    bool Empty() const { return Rows() == 0; }
    std::size_t RowSize(std::size_t i) const;
    // Whether the values are float32 (read with the scratch accessors below).
    bool Narrow() const { return narrow_ != nullptr; }
    // Row i of a matrix of doubles, in place.
    const double* Row(std::size_t i) const {
        return borrowed_ ? base_ + i * stride_ : own_.data() + starts_[i];
    }
    // Row i as doubles: in place for doubles, else widened into `scratch` (RowSize(i) values).
    const double* Row(std::size_t i, double* scratch) const {
        if (!narrow_) return Row(i);
        const float* r = narrow_ + i * stride_;
        for (std::size_t k = 0; k < cols_; ++k) scratch[k] = r[k];
        return scratch;
    }
    // Rows [first, first + count) of a float32 matrix widened to doubles, row r at out + r * Dim(): one
    // loop over the block when its rows lie back to back, in the active instruction set's vectors.
    void WidenRows(std::size_t first, std::size_t count, double* out) const;
    // Where row i starts in memory, and the size of one value (8, or 4 for float32).
    const char* RowBytes(std::size_t i) const {
        return narrow_ ? reinterpret_cast<const char*>(narrow_ + i * stride_) : reinterpret_cast<const char*>(Row(i));
    }
    std::size_t ValueBytes() const { return narrow_ ? sizeof(float) : sizeof(double); }
    // One value as a double.
    double At(std::size_t i, std::size_t k) const { return narrow_ ? narrow_[i * stride_ + k] : Row(i)[k]; }
    // A float32 matrix's values copied as doubles.
    TMatrix Widened() const;
    // The dimension every operation uses: the length of row 0 (0 for an empty matrix).
    std::size_t Dim() const { return Empty() ? 0 : RowSize(0); }
    // Throws std::invalid_argument naming the first row shorter than row 0.
    void RequireRowsAsLongAsFirst() const;

private:
    bool borrowed_ = false;
    const double* base_ = nullptr;
    const float* narrow_ = nullptr;
    std::size_t num_ = 0, cols_ = 0, stride_ = 0;
    std::vector<double> own_;
    std::vector<std::size_t> starts_;  // offset of each owned row in own_
};

// Room to widen `rows` rows of a float32 matrix to doubles, row r at wide[r] (for Row(i, wide[r]));
// none for a matrix of doubles, whose rows are read in place.
class TWideRows {
public:
    TWideRows() = default;
    TWideRows(const TMatrix& X, std::size_t rows) : dim_(X.Narrow() ? X.Dim() : 0), v_(rows * dim_) {}
    double* operator[](std::size_t r) { return v_.empty() ? nullptr : v_.data() + r * dim_; }

private:
    std::size_t dim_ = 0;
    std::vector<double> v_;
};

// Rows [first, first + count) of a matrix read as doubles, for a kernel that takes a matrix and a
// first row: the matrix itself for doubles, else the rows widened into `scratch` (count * Dim()
// values) and seen as a matrix of their own.
class TRowBlock {
public:
    TRowBlock(const TMatrix& X, std::size_t first, std::size_t count, double* scratch)
        : m_(&X), first_(first) {
        if (!X.Narrow()) return;
        const std::size_t d = X.Dim();
        X.WidenRows(first, count, scratch);
        wide_ = TMatrix::Borrow(scratch, count, d, d);
        m_ = &wide_;
        first_ = 0;
    }
    TRowBlock(const TRowBlock&) = delete;
    TRowBlock& operator=(const TRowBlock&) = delete;
    const TMatrix& Matrix() const { return *m_; }
    std::size_t First() const { return first_; }
    const double* Row(std::size_t r) const { return m_->Row(first_ + r); }

private:
    TMatrix wide_;
    const TMatrix* m_;
    std::size_t first_;
};
