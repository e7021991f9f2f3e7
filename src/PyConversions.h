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
#include <string>
#include <vector>

#include "LindeBuzoGray.h"

namespace kovenda_conv {

namespace py = pybind11;

// Any sequence except str and bytes, as pybind11's list conversion requires.
inline bool IsListLike(PyObject* o) { return PySequence_Check(o) && !PyBytes_Check(o) && !PyUnicode_Check(o); }

// A complex number: Python's complex (numpy's complex128 derives from it) or a numpy complex scalar
// or 0-d array of another width, whose dtype kind is 'c'. Such values are refused as numbers: their
// conversion to float would silently drop the imaginary part.
inline bool IsComplex(PyObject* item) {
    if (PyComplex_Check(item)) return true;
    if (PyFloat_Check(item) || PyLong_Check(item)) return false;
    py::object dtype = py::reinterpret_steal<py::object>(PyObject_GetAttrString(item, "dtype"));
    if (!dtype) {
        PyErr_Clear();
        return false;
    }
    py::object kind = py::reinterpret_steal<py::object>(PyObject_GetAttrString(dtype.ptr(), "kind"));
    if (!kind) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_Check(kind.ptr()) && PyUnicode_CompareWithASCIIString(kind.ptr(), "c") == 0;
}

// Converts one number as pybind11's float conversion would, complex numbers excepted.
inline bool LoadNumber(PyObject* item, bool convert, double& out) {
    if (PyFloat_CheckExact(item)) {
        out = PyFloat_AS_DOUBLE(item);
        return true;
    }
    if (IsComplex(item)) return false;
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

// Calls push(value) for each item of a sequence of numbers; false when something does not convert
// (with the item's index in *failed, when given; -1 when the sequence itself failed).
template <typename Push>
bool LoadNumbers(PyObject* src, bool convert, Push&& push, Py_ssize_t* failed = nullptr) {
    if (failed) *failed = -1;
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
            if (!LoadNumber(held.ptr(), convert, v)) {
                if (failed) *failed = i;
                return false;
            }
            push(v);
        }
        return true;
    }
    Py_ssize_t i = 0;
    return ForEachItem(src, [&](PyObject* item) {
        double v;
        if (!LoadNumber(item, convert, v)) {
            if (failed) *failed = i;
            return false;
        }
        push(v);
        ++i;
        return true;
    });
}

// ---------------------------------------------------------------- refused arguments, in words

// "a float", "None", "a numpy array", "an int": what a value is, for messages.
inline std::string Describe(PyObject* o) {
    if (o == Py_None) return "None";
    std::string name = Py_TYPE(o)->tp_name;
    if (name == "numpy.ndarray") name = "numpy array";
    const char first = name.empty() ? 'x' : name[0];
    const bool vowel = first == 'a' || first == 'e' || first == 'i' || first == 'o' || first == 'u';
    return (vowel ? "an " : "a ") + name;
}

// What a value is, with its repr when that is short: "a float (2.0)", "a str ('ab')", "a list".
inline std::string Shown(py::handle o) {
    std::string out = Describe(o.ptr());
    if (o.is_none()) return out;
    PyObject* text = PyObject_Repr(o.ptr());
    const char* r = text ? PyUnicode_AsUTF8(text) : nullptr;
    if (r && std::strlen(r) <= 40) out += std::string(" (") + r + ")";
    if (!r) PyErr_Clear();
    Py_XDECREF(text);
    return out;
}

// Refuses an argument: TypeError "CALL: incompatible function arguments: WHY", one line. CALL is
// "EM_Alg()" for a function or method, "RModelStage.Cls" for a field.
[[noreturn]] inline void Refuse(const std::string& call, const std::string& why) {
    throw py::type_error(call + ": incompatible function arguments: " + why);
}

inline std::string ShapeText(const Py_buffer& b) {
    std::string s = "(";
    for (int i = 0; i < b.ndim; ++i) s += (i ? ", " : "") + std::to_string(b.shape[i]);
    return s + (b.ndim == 1 ? ",)" : ")");
}

const char* const kDataForm = "data must be a 2-D array or a sequence of rows";

// An argument taken as it is and converted inside the function, so that a refusal names the argument
// and what it got. Signatures show it under the type it converts to (T's own name).
template <typename T>
struct Arg {
    py::handle Value;
};

// The data argument (a 2-D buffer or a sequence of rows), shown as list[list[float]].
struct DataArg {
    py::handle Value;
};

// ---------------------------------------------------------------- record state for pickling

// Doubles travel as bytes, 8 per value, little-endian: bit for bit (NaN payloads, -0.0) under every
// pickle protocol, where protocols 0 and 1 would write floats as text and lose NaN payloads.
inline py::bytes PackDoubles(const double* v, std::size_t n) {
    std::string out(n * 8, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t u;
        std::memcpy(&u, &v[i], 8);
        for (int b = 0; b < 8; ++b) out[i * 8 + b] = static_cast<char>((u >> (8 * b)) & 0xff);
    }
    return py::bytes(out);
}

inline py::bytes PackDoubles(const std::vector<double>& v) { return PackDoubles(v.data(), v.size()); }

inline py::tuple PackRows(const std::vector<std::vector<double>>& rows) {
    py::tuple out(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = PackDoubles(rows[i]);
    return out;
}

// The state's pieces, each checked: TypeError for a wrong type, ValueError for a wrong size or value.
inline std::vector<double> UnpackDoubles(py::handle h, const char* field) {
    if (!PyBytes_Check(h.ptr()))
        throw py::type_error(std::string("state: ") + field + " must be bytes, got " + Describe(h.ptr()));
    const char* p = PyBytes_AS_STRING(h.ptr());
    const std::size_t n = static_cast<std::size_t>(PyBytes_GET_SIZE(h.ptr()));
    if (n % 8 != 0)
        throw py::value_error(std::string("state: ") + field + " holds " + std::to_string(n) +
                              " bytes, not a whole number of 8-byte values");
    std::vector<double> out(n / 8);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint64_t u = 0;
        for (int b = 0; b < 8; ++b) u |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i * 8 + b])) << (8 * b);
        std::memcpy(&out[i], &u, 8);
    }
    return out;
}

inline double UnpackDouble(py::handle h, const char* field) {
    std::vector<double> v = UnpackDoubles(h, field);
    if (v.size() != 1) throw py::value_error(std::string("state: ") + field + " must hold exactly one 8-byte value");
    return v[0];
}

inline std::vector<std::vector<double>> UnpackRows(py::handle h, const char* field) {
    if (!PyTuple_Check(h.ptr()))
        throw py::type_error(std::string("state: ") + field + " must be a tuple of bytes, got " + Describe(h.ptr()));
    std::vector<std::vector<double>> rows;
    const Py_ssize_t n = PyTuple_GET_SIZE(h.ptr());
    rows.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) rows.push_back(UnpackDoubles(PyTuple_GET_ITEM(h.ptr(), i), field));
    return rows;
}

inline int UnpackInt(py::handle h, const char* field) {
    if (!PyLong_CheckExact(h.ptr()))
        throw py::type_error(std::string("state: ") + field + " must be an int, got " + Describe(h.ptr()));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
    if (overflow != 0 || v < INT32_MIN || v > INT32_MAX)
        throw py::value_error(std::string("state: ") + field + " does not fit 32 signed bits");
    return static_cast<int>(v);
}

// The version of the state format that __getstate__ writes and __setstate__ reads.
const int kStateFormat = 1;

inline py::tuple CheckedState(py::handle state, Py_ssize_t size, const char* record) {
    if (!PyTuple_Check(state.ptr()))
        throw py::type_error(std::string(record) + " state must be a tuple, got " + Describe(state.ptr()));
    const Py_ssize_t n = PyTuple_GET_SIZE(state.ptr());
    if (n < 1) throw py::value_error(std::string(record) + " state is empty; it starts with its format number");
    const int format = UnpackInt(PyTuple_GET_ITEM(state.ptr(), 0), "format number");
    if (format != kStateFormat)
        throw py::value_error(std::string(record) + " state of format " + std::to_string(format) +
                              ": this kovenda reads format " + std::to_string(kStateFormat));
    if (n != size)
        throw py::value_error(std::string(record) + " state of format 1 holds " + std::to_string(size) +
                              " items, got " + std::to_string(n));
    return py::reinterpret_borrow<py::tuple>(state);
}

// (format, Flag, Cls, indexCmp, indexCls, maxVar, lnGaussPrb, Mean, Var, lnVar)
inline py::tuple ModelState(const RModelStage& r) {
    return py::make_tuple(kStateFormat, r.Flag, r.Cls, r.indexCmp, r.indexCls, PackDoubles(&r.maxVar, 1),
                          PackDoubles(r.lnGaussPrb), PackRows(r.Mean), PackRows(r.Var), PackRows(r.lnVar));
}

inline RModelStage ModelFromState(py::handle state) {
    py::tuple t = CheckedState(state, 10, "RModelStage");
    RModelStage r;
    if (!PyBool_Check(t[1].ptr())) throw py::type_error("state: Flag must be a bool, got " + Describe(t[1].ptr()));
    r.Flag = t[1].ptr() == Py_True;
    r.Cls = UnpackInt(t[2], "Cls");
    r.indexCmp = UnpackInt(t[3], "indexCmp");
    r.indexCls = UnpackInt(t[4], "indexCls");
    r.maxVar = UnpackDouble(t[5], "maxVar");
    r.lnGaussPrb = UnpackDoubles(t[6], "lnGaussPrb");
    r.Mean = UnpackRows(t[7], "Mean");
    r.Var = UnpackRows(t[8], "Var");
    r.lnVar = UnpackRows(t[9], "lnVar");
    return r;
}

// (format, indexCmp, indexCls, maxVar, Mean, Var)
inline py::tuple ArgState(const RArg& r) {
    return py::make_tuple(kStateFormat, r.indexCmp, r.indexCls, PackDoubles(&r.maxVar, 1), PackDoubles(r.Mean),
                          PackDoubles(r.Var));
}

inline RArg ArgFromState(py::handle state) {
    py::tuple t = CheckedState(state, 6, "RArg");
    RArg r;
    r.indexCmp = UnpackInt(t[1], "indexCmp");
    r.indexCls = UnpackInt(t[2], "indexCls");
    r.maxVar = UnpackDouble(t[3], "maxVar");
    r.Mean = UnpackDoubles(t[4], "Mean");
    r.Var = UnpackDoubles(t[5], "Var");
    return r;
}

inline py::handle ToList(const std::vector<double>& v) {
    py::list out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) PyList_SET_ITEM(out.ptr(), i, py::float_(v[i]).release().ptr());
    return out.release();
}

// The largest row and column count of data: rows and columns are numbered by 32-bit signed integers
// in places (row lists of a cluster, the records' int fields), so larger data are refused, whatever
// their type, before anything is read or converted.
const std::size_t kMaxExtent = 2147483647;

inline void RequireExtent(const std::string& call, std::size_t rows, std::size_t cols) {
    if (rows <= kMaxExtent && cols <= kMaxExtent) return;
    const bool tall = rows > kMaxExtent;
    throw py::value_error(call + ": the data hold " + std::to_string(tall ? rows : cols) +
                          (tall ? " rows" : " columns") + "; at most 2147483647 (2**31 - 1) are supported");
}

// A two-dimensional buffer of a real type, converted to float64 (used in place when it already is;
// float32 data are read in place too, and widened by the kernels as they read them).
class BufferData {
public:
    // False, with nothing held, when `src` has no such buffer; the sequence path then decides.
    bool Load(PyObject* src, TMatrix& out, const std::string& call) {
        if (!PyObject_CheckBuffer(src) || PyBytes_Check(src)) return false;
        view_.reset(new Py_buffer);
        if (PyObject_GetBuffer(src, view_.get(), PyBUF_RECORDS_RO) != 0) {
            PyErr_Clear();
            view_.reset();
            return false;
        }
        held_ = true;
        const Py_buffer& b = *view_;
        if (b.ndim != 2) shape_ = "a " + std::to_string(b.ndim) + "-D " + Describe(src).substr(2) + " of shape " + ShapeText(b);
        if (b.ndim == 2) RequireExtent(call, static_cast<std::size_t>(b.shape[0]), static_cast<std::size_t>(b.shape[1]));
        if (b.ndim != 2 || !ReadAll(b, out)) {
            Release();
            return false;
        }
        return true;
    }
    ~BufferData() { Release(); }
    // "a 1-D numpy array of shape (5,)" when the data offered a buffer that is not two-dimensional.
    const std::string& Shape() const { return shape_; }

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

    bool ReadAll(const Py_buffer& b, TMatrix& out) {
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
        if (f[0] == 'f' && b.itemsize == sizeof(float)) {
            if (b.strides[1] == sizeof(float) && b.strides[0] >= 0 && b.strides[0] % sizeof(float) == 0 &&
                reinterpret_cast<std::uintptr_t>(b.buf) % alignof(float) == 0) {
                out = TMatrix::Borrow(static_cast<const float*>(b.buf), rows, cols, b.strides[0] / sizeof(float));
                return true;
            }
            // Column-major, reversed or unaligned float32 data: one row-major float32 copy, half the
            // size of a float64 one, which the kernels read row by row.
            narrow_.resize(static_cast<std::size_t>(rows) * cols);
            const char* base = static_cast<const char*>(b.buf);
            for (Py_ssize_t i = 0; i < rows; ++i)
                for (Py_ssize_t j = 0; j < cols; ++j)
                    std::memcpy(&narrow_[i * cols + j], base + i * b.strides[0] + j * b.strides[1], sizeof(float));
            out = TMatrix::Borrow(narrow_.data(), rows, cols, cols);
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
    std::vector<float> narrow_;  // float32 data that could not be read in place
    std::string shape_;
};

// The argument of set_num_threads: any integer (a Python int, a numpy integer, anything with
// __index__ but a bool), named int in the signature. Anything else is a TypeError, an integer out of
// [0, Max] a ValueError, each saying what was given.
struct ThreadCount {
    static const int Max = 1024;
    int Value = 1;
};

// ---------------------------------------------------------------- conversions inside the functions

// Each converts as pybind11's own conversion of that type does (with conversion allowed), and
// refuses with one sentence naming the argument `name` of `call` and what it got.

inline int ToInt(py::handle v, const std::string& call, const std::string& name) {
    py::detail::make_caster<int> conv;
    if (conv.load(v, true)) return static_cast<int>(conv);
    if (!PyFloat_Check(v.ptr()) && PyIndex_Check(v.ptr())) {
        py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
        if (index)
            Refuse(call, name + " is out of the int range (-2147483648 to 2147483647): got " +
                             py::repr(index).cast<std::string>());
        PyErr_Clear();
    }
    Refuse(call, name + " must be an int, got " + Shown(v));
}

inline double ToDouble(py::handle v, const std::string& call, const std::string& name) {
    py::detail::make_caster<double> conv;
    if (conv.load(v, true)) return static_cast<double>(conv);
    Refuse(call, name + " must be a float, got " + Shown(v));
}

inline bool ToBool(py::handle v, const std::string& call, const std::string& name) {
    py::detail::make_caster<bool> conv;
    if (conv.load(v, true)) return static_cast<bool>(conv);
    Refuse(call, name + " must be a bool (True, False, None or a number), got " + Shown(v));
}

// A sequence of row indices (ints of numpy or Python, each from 0 up); at most `most` of them.
inline std::vector<std::size_t> ToIndices(py::handle v, const std::string& call, const std::string& name,
                                          std::size_t most) {
    if (IsListLike(v.ptr()) && static_cast<std::size_t>(PySequence_Size(v.ptr())) > most) {
        PyErr_Clear();
        Refuse(call, name + " holds more than " + std::to_string(most) + " indices");
    }
    std::vector<std::size_t> out;
    const bool read = ForEachItem(v.ptr(), [&](PyObject* item) {
        const int i = ToInt(item, call, name + " item " + std::to_string(out.size()));
        if (i < 0) Refuse(call, name + " item " + std::to_string(out.size()) + " is negative: " + std::to_string(i));
        out.push_back(static_cast<std::size_t>(i));
        return true;
    });
    if (!read) Refuse(call, name + " must be a sequence of ints, got " + Shown(v));
    return out;
}

// Why a sequence of numbers was refused: itself, or its item `failed`.
inline std::string NumbersProblem(py::handle seq, Py_ssize_t failed, const std::string& what) {
    if (failed < 0) return what + " must be a sequence of numbers, got " + Shown(seq);
    py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(seq.ptr(), failed));
    if (!item) {
        PyErr_Clear();
        return what + ", item " + std::to_string(failed) + ", cannot be read";
    }
    if (IsComplex(item.ptr())) return what + ", item " + std::to_string(failed) + ", is a complex number; only real numbers are accepted";
    return what + ", item " + std::to_string(failed) + ", is " + Shown(item) + ", not a number";
}

inline std::vector<double> ToList(py::handle v, const std::string& call, const std::string& name) {
    std::vector<double> out;
    Py_ssize_t failed = -1;
    if (!LoadNumbers(v.ptr(), true, [&](double x) { out.push_back(x); }, &failed))
        Refuse(call, NumbersProblem(v, failed, name));
    return out;
}

inline std::vector<std::vector<double>> ToRows(py::handle v, const std::string& call, const std::string& name) {
    std::vector<std::vector<double>> rows;
    std::string problem;
    const bool ok = ForEachItem(v.ptr(), [&](PyObject* row) {
        rows.emplace_back();
        std::vector<double>& r = rows.back();
        Py_ssize_t failed = -1;
        if (LoadNumbers(row, true, [&](double x) { r.push_back(x); }, &failed)) return true;
        problem = NumbersProblem(row, failed, name + " row " + std::to_string(rows.size() - 1));
        return false;
    });
    if (!ok)
        Refuse(call, problem.empty() ? name + " must be a sequence of sequences of numbers, got " + Shown(v) : problem);
    return rows;
}

// A model argument: the record the Python object holds (a reference to it; callers copy it).
inline const RModelStage& ToModel(py::handle v, const std::string& call, const std::string& name) {
    if (!py::isinstance<RModelStage>(v)) Refuse(call, name + " must be a kovenda.RModelStage, got " + Shown(v));
    return v.cast<const RModelStage&>();
}

// The data of a call: read from a buffer when one is offered, else row by row from the sequence. The
// object keeps a borrowed block alive while the call runs.
class TData {
public:
    TData(py::handle src, const std::string& call) {
        if (buffer_.Load(src.ptr(), matrix_, call)) return;
        std::string problem;
        if (!LoadRows(src, call, problem)) {
            if (!buffer_.Shape().empty()) problem = std::string(kDataForm) + "; got " + buffer_.Shape();
            Refuse(call, problem);
        }
    }
    TData(const TData&) = delete;
    TData& operator=(const TData&) = delete;
    const TMatrix& Matrix() const { return matrix_; }
    // The data as doubles, for a computation that does not read float32: a copy made once for float32
    // data, else the data themselves.
    const TMatrix& Doubles() const {
        if (!matrix_.Narrow()) return matrix_;
        if (wide_.Empty()) wide_ = matrix_.Widened();
        return wide_;
    }

private:
    // Row by row from a sequence; on refusal, `problem` says why in a few words.
    bool LoadRows(py::handle src, const std::string& call, std::string& problem) {
        const std::string form = kDataForm;
        if (!IsListLike(src.ptr())) {
            problem = form + "; got " + Describe(src.ptr());
            return false;
        }
        const Py_ssize_t rows = PySequence_Size(src.ptr());
        if (rows < 0) {
            PyErr_Clear();
            problem = form + "; got " + Describe(src.ptr()) + " whose length cannot be read";
            return false;
        }
        // A length is a claim (any sequence's __len__ may say what it likes): 2**31 rows or more are
        // refused at once when the row of index 2**31 - 1 is there to be read.
        if (static_cast<std::size_t>(rows) > kMaxExtent) {
            const py::object last = py::reinterpret_steal<py::object>(PySequence_GetItem(src.ptr(), kMaxExtent));
            if (last) RequireExtent(call, static_cast<std::size_t>(rows), 0);
            PyErr_Clear();
        }
        // Sizes are hints only, and bounded: any sequence's __len__ may claim what it likes (only a
        // list's or a tuple's holds items that exist), and rows may be shorter than row 0. Beyond the
        // bound the block grows as usual.
        const std::size_t hint = PyList_Check(src.ptr()) || PyTuple_Check(src.ptr()) ? static_cast<std::size_t>(rows) : 0;
        const std::size_t kMaxValuesHint = std::size_t(1) << 24;
        TMatrix m;
        m.Reserve(hint, 0);
        std::size_t index = 0;
        const bool ok = ForEachItem(src.ptr(), [&](PyObject* row) {
            m.BeginRow();
            Py_ssize_t failed = -1;
            if (!LoadNumbers(row, true, [&](double x) { m.Push(x); }, &failed)) {
                problem = RowProblem(row, index, failed);
                return false;
            }
            ++index;
            // Row 0 tells the likely size of the whole block: take it at once instead of growing.
            if (m.Rows() == 1 && hint > 0)
                m.Reserve(hint, m.RowSize(0) > kMaxValuesHint / hint ? kMaxValuesHint : hint * m.RowSize(0));
            return true;
        });
        if (!ok) {
            if (problem.empty())
                problem = form + "; row " + std::to_string(index) + " of " + Describe(src.ptr()) + " cannot be read";
            return false;
        }
        RequireExtent(call, m.Rows(), m.Dim());
        matrix_ = std::move(m);
        return true;
    }

    static std::string RowProblem(PyObject* row, std::size_t index, Py_ssize_t failed) {
        const std::string at = "row " + std::to_string(index);
        if (failed < 0) {
            if (!IsListLike(row)) {
                if (PyNumber_Check(row))
                    return std::string(kDataForm) + "; got a flat sequence of numbers (" + at + " is " + Describe(row) +
                           ", not a row)";
                return std::string(kDataForm) + "; " + at + " is " + Describe(row) + ", not a sequence of numbers";
            }
            return std::string(kDataForm) + "; " + at + " cannot be read";
        }
        const std::string where = at + ", column " + std::to_string(failed);
        py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(row, failed));
        if (!item) {
            PyErr_Clear();
            return "data " + where + " cannot be read as a number";
        }
        if (IsComplex(item.ptr())) return "data " + where + " holds a complex number; only real numbers are accepted";
        return "data " + where + " holds " + Describe(item.ptr()) + ", not a number";
    }

    BufferData buffer_;
    TMatrix matrix_;
    mutable TMatrix wide_;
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

// Arguments converted inside the functions: the caster takes any value and shows the type's name.
template <typename T>
struct type_caster<kovenda_conv::Arg<T>> {
    PYBIND11_TYPE_CASTER(kovenda_conv::Arg<T>, make_caster<T>::name);
    bool load(handle src, bool) {
        value.Value = src;
        return true;
    }
};

template <>
struct type_caster<kovenda_conv::DataArg> {
    PYBIND11_TYPE_CASTER(kovenda_conv::DataArg, const_name("list[list[float]]"));
    bool load(handle src, bool) {
        value.Value = src;
        return true;
    }
};

template <>
struct type_caster<kovenda_conv::ThreadCount> {
    PYBIND11_TYPE_CASTER(kovenda_conv::ThreadCount, const_name("int"));
    bool load(handle src, bool) {
        if (PyBool_Check(src.ptr()) || !PyIndex_Check(src.ptr()))
            throw type_error("set_num_threads: n must be an integer, got " + kovenda_conv::Describe(src.ptr()));
        const object index = reinterpret_steal<object>(PyNumber_Index(src.ptr()));
        if (!index) throw error_already_set();
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (overflow != 0 || v < 0 || v > kovenda_conv::ThreadCount::Max)
            throw value_error("set_num_threads: n must be 0 (every core), 1 (no threads) or up to " +
                              std::to_string(kovenda_conv::ThreadCount::Max) + " threads, got " + repr(index).cast<std::string>());
        value.Value = static_cast<int>(v);
        return true;
    }
};

}  // namespace detail
}  // namespace pybind11
