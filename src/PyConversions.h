// Every conversion between Python values and the module's native types lives here.
//
// Data and list fields accept what pybind11's own list conversion accepts (any sequence but str and
// bytes, items converted as floats; a generator is no sequence) and are named list[float] and
// list[list[float]] in signatures. Data that expose a two-dimensional buffer of a real type (a
// numpy array, say) are read straight from the buffer: a C-ordered float64 block is used in place.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "LindeBuzoGray.h"

namespace kovenda_conv {

namespace py = pybind11;

// Any sequence except str and bytes, as pybind11's list conversion requires.
inline bool IsListLike(PyObject* o) { return PySequence_Check(o) && !PyBytes_Check(o) && !PyUnicode_Check(o); }

// Converts one number as pybind11's float conversion would.
inline bool LoadNumber(PyObject* item, bool convert, double& out) {
    if (PyFloat_CheckExact(item)) {
        out = PyFloat_AS_DOUBLE(item);
        return true;
    }
    py::detail::make_caster<double> conv;
    if (!conv.load(item, convert)) return false;
    out = static_cast<double>(conv);
    return true;
}

// Calls each(item) for each item of a sequence, by index; false when one is refused.
template <typename Each>
bool ForEachItem(PyObject* src, Each&& each) {
    if (!IsListLike(src)) return false;
    const Py_ssize_t n = PySequence_Size(src);
    if (n < 0) {
        PyErr_Clear();
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(src, i));
        if (!item) {
            PyErr_Clear();
            return false;
        }
        if (!each(item.ptr())) return false;
    }
    return true;
}

// Calls push(value) for each item of a sequence of numbers; false when something does not convert.
template <typename Push>
bool LoadNumbers(PyObject* src, bool convert, Push&& push) {
    if (!IsListLike(src)) return false;
    if (PyList_Check(src) || PyTuple_Check(src)) {
        // Lists and tuples: read the item array directly. A non-float item is held while it
        // converts, and the size is read again each step, since its __float__ may edit the list:
        // items beyond the current size are never read, nor items added after the start (a
        // __float__ that appends would otherwise make the conversion endless).
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(src);
        for (Py_ssize_t i = 0; i < n && i < PySequence_Fast_GET_SIZE(src); ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(src, i);
            if (PyFloat_CheckExact(item)) {
                push(PyFloat_AS_DOUBLE(item));
                continue;
            }
            py::object held = py::reinterpret_borrow<py::object>(item);
            double v;
            if (!LoadNumber(held.ptr(), convert, v)) return false;
            push(v);
        }
        return true;
    }
    return ForEachItem(src, [&](PyObject* item) {
        double v;
        if (!LoadNumber(item, convert, v)) return false;
        push(v);
        return true;
    });
}

inline py::handle ToList(const std::vector<double>& v) {
    py::list out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) PyList_SET_ITEM(out.ptr(), i, py::float_(v[i]).release().ptr());
    return out.release();
}

// A two-dimensional buffer of a real type, converted to float64 (used in place when it already is).
class BufferData {
public:
    // False, with nothing held, when `src` has no such buffer; the sequence path then decides.
    bool Load(PyObject* src, TMatrix& out) {
        if (!PyObject_CheckBuffer(src) || PyBytes_Check(src)) return false;
        view_.reset(new Py_buffer);
        if (PyObject_GetBuffer(src, view_.get(), PyBUF_RECORDS_RO) != 0) {
            PyErr_Clear();
            view_.reset();
            return false;
        }
        held_ = true;
        const Py_buffer& b = *view_;
        if (b.ndim != 2 || !ReadAll(b, out)) {
            Release();
            return false;
        }
        return true;
    }
    ~BufferData() { Release(); }

private:
    void Release() {
        if (held_) PyBuffer_Release(view_.get());
        held_ = false;
    }

    template <typename T>
    static void Copy(const Py_buffer& b, TMatrix& out) {
        const Py_ssize_t rows = b.shape[0], cols = b.shape[1];
        out.Reserve(rows, rows * cols);
        const char* base = static_cast<const char*>(b.buf);
        for (Py_ssize_t i = 0; i < rows; ++i) {
            out.BeginRow();
            const char* r = base + i * b.strides[0];
            for (Py_ssize_t j = 0; j < cols; ++j) {
                T v;
                std::memcpy(&v, r + j * b.strides[1], sizeof(T));
                out.Push(static_cast<double>(v));
            }
        }
    }

    static bool ReadAll(const Py_buffer& b, TMatrix& out) {
        const char* f = b.format ? b.format : "B";
        if (*f == '@' || *f == '=' || *f == '<') ++f;  // native order on this little-endian platform
        if (f[0] == '\0' || f[1] != '\0') return false;
        const Py_ssize_t rows = b.shape[0], cols = b.shape[1];
        if (f[0] == 'd' && b.itemsize == sizeof(double) && b.strides[1] == sizeof(double) &&
            b.strides[0] >= 0 && b.strides[0] % sizeof(double) == 0 &&
            reinterpret_cast<std::uintptr_t>(b.buf) % alignof(double) == 0) {
            out = TMatrix::Borrow(static_cast<const double*>(b.buf), rows, cols, b.strides[0] / sizeof(double));
            return true;
        }
        switch (f[0]) {
            case 'd': Copy<double>(b, out); return true;
            case 'f': Copy<float>(b, out); return true;
            case 'g': Copy<long double>(b, out); return true;
            case 'b': Copy<signed char>(b, out); return true;
            case 'B': Copy<unsigned char>(b, out); return true;
            case 'h': Copy<short>(b, out); return true;
            case 'H': Copy<unsigned short>(b, out); return true;
            case 'i': Copy<int>(b, out); return true;
            case 'I': Copy<unsigned int>(b, out); return true;
            case 'l': Copy<long>(b, out); return true;
            case 'L': Copy<unsigned long>(b, out); return true;
            case 'q': Copy<long long>(b, out); return true;
            case 'Q': Copy<unsigned long long>(b, out); return true;
            case '?': Copy<bool>(b, out); return true;
            default: return false;
        }
    }

    std::unique_ptr<Py_buffer> view_;
    bool held_ = false;
};

}  // namespace kovenda_conv

namespace pybind11 {
namespace detail {

template <>
struct type_caster<std::vector<double>> {
    PYBIND11_TYPE_CASTER(std::vector<double>, const_name("list[float]"));
    bool load(handle src, bool convert) {
        std::vector<double> v;
        if (!kovenda_conv::LoadNumbers(src.ptr(), convert, [&](double x) { v.push_back(x); })) return false;
        value = std::move(v);
        return true;
    }
    static handle cast(const std::vector<double>& v, return_value_policy, handle) {
        return kovenda_conv::ToList(v);
    }
};

template <>
struct type_caster<std::vector<std::vector<double>>> {
    PYBIND11_TYPE_CASTER(std::vector<std::vector<double>>, const_name("list[list[float]]"));
    bool load(handle src, bool convert) {
        std::vector<std::vector<double>> rows;
        const bool ok = kovenda_conv::ForEachItem(src.ptr(), [&](PyObject* row) {
            rows.emplace_back();
            std::vector<double>& r = rows.back();
            return kovenda_conv::LoadNumbers(row, convert, [&](double x) { r.push_back(x); });
        });
        if (!ok) return false;
        value = std::move(rows);
        return true;
    }
    static handle cast(const std::vector<std::vector<double>>& rows, return_value_policy, handle) {
        list out(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) PyList_SET_ITEM(out.ptr(), i, kovenda_conv::ToList(rows[i]).ptr());
        return out.release();
    }
};

// The data of a call: read from a buffer when one is offered, else row by row from the sequence.
template <>
struct type_caster<TMatrix> {
    PYBIND11_TYPE_CASTER(TMatrix, const_name("list[list[float]]"));
    bool load(handle src, bool convert) {
        if (buffer_.Load(src.ptr(), value)) return true;
        if (!kovenda_conv::IsListLike(src.ptr())) return false;
        const Py_ssize_t rows = PySequence_Size(src.ptr());
        if (rows < 0) {
            PyErr_Clear();
            return false;
        }
        // Sizes are hints only, and bounded: any sequence's __len__ may claim what it likes (only a
        // list's or a tuple's holds items that exist), and rows may be shorter than row 0. Beyond the
        // bound the block grows as usual.
        const std::size_t hint = PyList_Check(src.ptr()) || PyTuple_Check(src.ptr()) ? static_cast<std::size_t>(rows) : 0;
        const std::size_t kMaxValuesHint = std::size_t(1) << 24;
        TMatrix m;
        m.Reserve(hint, 0);
        const bool ok = kovenda_conv::ForEachItem(src.ptr(), [&](PyObject* row) {
            m.BeginRow();
            if (!kovenda_conv::LoadNumbers(row, convert, [&](double x) { m.Push(x); })) return false;
            // Row 0 tells the likely size of the whole block: take it at once instead of growing.
            if (m.Rows() == 1 && hint > 0)
                m.Reserve(hint, m.RowSize(0) > kMaxValuesHint / hint ? kMaxValuesHint : hint * m.RowSize(0));
            return true;
        });
        if (!ok) return false;
        value = std::move(m);
        return true;
    }

private:
    kovenda_conv::BufferData buffer_;  // keeps a borrowed block alive for the call
};

}  // namespace detail
}  // namespace pybind11
