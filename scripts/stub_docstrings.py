"""Writes the docstrings of the stub package kovenda-stubs from the built module's own.

The docstrings are written once, in the binding (src/Bind*.cpp); the stub carries copies so that
editors and type checkers show them. Run this after changing a docstring there:

    PYTHONPATH=build/src /usr/bin/python3 scripts/stub_docstrings.py           # rewrites the stub
    PYTHONPATH=build/src /usr/bin/python3 scripts/stub_docstrings.py --check   # exit 1 if they differ

The module's docstring, every class's, every field's (the docstring under its annotation) and every
method's and function's become the module's text, pybind11's signature line left out; an object whose
text is empty gets none. Names the module lacks are left alone (stubtest reports them).
"""
import ast
import inspect
import sys
from pathlib import Path

STUB = Path(__file__).resolve().parents[1] / "stubs" / "kovenda-stubs" / "__init__.pyi"


def runtime_doc(obj):
    """The text of obj's docstring, without the signature line pybind11 puts first; None when empty."""
    doc = getattr(obj, "__doc__", None) or ""
    if callable(obj) and not isinstance(obj, type):
        first, _, rest = doc.partition("\n")
        if first.startswith(f"{getattr(obj, '__name__', '')}("):
            doc = rest
    doc = inspect.cleandoc(doc)
    return doc or None


def _quoted(doc, indent):
    if '"""' in doc or "\\" in doc:
        raise ValueError(f"docstring needs escaping, which this script does not do: {doc[:60]!r}")
    lines = doc.split("\n")
    if len(lines) == 1:
        return f'"""{doc}"""'
    body = "\n".join(indent + line if line else "" for line in lines[1:])
    return f'"""{lines[0]}\n{body}\n{indent}"""'


def _docstring_node(body):
    if body and isinstance(body[0], ast.Expr) and isinstance(body[0].value, ast.Constant) \
            and isinstance(body[0].value.value, str):
        return body[0]
    return None


def rewrite(text, module):
    """The stub text with every docstring of an object that module has replaced by the module's."""
    tree = ast.parse(text)
    lines = [line.encode() for line in text.split("\n")]
    edits = []  # (line, start column, end line, end column, replacement), columns in UTF-8 bytes

    def replace(node, doc, indent):
        """Replaces a docstring, or takes its lines away when there is no text."""
        if doc is None:
            edits.append((node.lineno - 1, 0, node.end_lineno, 0, ""))
        else:
            edits.append((node.lineno - 1, node.col_offset, node.end_lineno - 1, node.end_col_offset,
                          _quoted(doc, indent)))

    def place(body, owner, doc, indent):
        """Sets the docstring of a def or class whose body is `body`."""
        node = _docstring_node(body)
        if node is not None:
            replace(node, doc, indent)
            return
        if doc is None:
            return
        first = body[0]
        if first.lineno == owner.lineno and isinstance(first, ast.Expr) and first.value.value is Ellipsis:
            # `def f(...) -> T: ...`: the docstring takes the place of the ellipsis, on a line of its own.
            start = len(lines[first.lineno - 1][:first.col_offset].rstrip())
            edits.append((first.lineno - 1, start, first.end_lineno - 1, first.end_col_offset,
                          "\n" + indent + _quoted(doc, indent)))
        else:
            edits.append((first.lineno - 1, 0, first.lineno - 1, 0, (indent + _quoted(doc, indent) + "\n")))

    def members(body, owner_obj, indent):
        for i, node in enumerate(body):
            if isinstance(node, ast.FunctionDef) and hasattr(owner_obj, node.name):
                place(node.body, node, runtime_doc(getattr(owner_obj, node.name)), indent + "    ")
            elif isinstance(node, ast.ClassDef) and hasattr(owner_obj, node.name):
                cls = getattr(owner_obj, node.name)
                place(node.body, node, runtime_doc(cls), indent + "    ")
                members(node.body, cls, indent + "    ")
            elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name) \
                    and isinstance(inspect.getattr_static(owner_obj, node.target.id, None), property):
                doc = runtime_doc(inspect.getattr_static(owner_obj, node.target.id))
                after = _docstring_node(body[i + 1:i + 2])
                if after is not None:
                    replace(after, doc, indent)
                elif doc is not None:
                    edits.append((node.end_lineno, 0, node.end_lineno, 0, indent + _quoted(doc, indent) + "\n"))

    module_doc = _docstring_node(tree.body)
    if module_doc is not None:
        replace(module_doc, runtime_doc(module), "")
    members(tree.body, module, "")

    for line, col, end_line, end_col, new in sorted(edits, reverse=True):
        joined = b"\n".join(lines)
        offsets = [0]
        for each in lines:
            offsets.append(offsets[-1] + len(each) + 1)
        start, end = offsets[line] + col, offsets[end_line] + end_col
        joined = joined[:start] + new.encode() + joined[end:]
        lines = joined.split(b"\n")
    return b"\n".join(lines).decode()


def main(argv):
    import kovenda
    text = STUB.read_text()
    new = rewrite(text, kovenda)
    if "--check" in argv:
        if new != text:
            print(f"{STUB} differs from the module's docstrings; run scripts/stub_docstrings.py")
            return 1
        return 0
    STUB.write_text(new)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
