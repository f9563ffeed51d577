"""Declarations of a C text as plain records (pycparser, which cffi uses too).

Used at build time to write the cffi declarations from include/quorvane.h
and include/quorvane_l1b.h
(python/gen_cdef.py), at import to make the low-level wrappers from them,
and in the tests to compare the two.
"""

import re
from dataclasses import dataclass, field

import pycparser
from pycparser import c_ast

_PRELUDE = ("typedef int int32_t; typedef short int16_t; typedef unsigned char uint8_t;"
            "typedef unsigned long size_t;\n")


@dataclass(frozen=True)
class CType:
    base: str                 # "float", "short", "int32_t", "char", "void", "struct cal_override" ...
    const: bool = False       # const qualifier on the base
    pointers: int = 0         # levels of *
    dims: tuple = ()          # array extents, outermost first

    def __str__(self):
        return (("const " if self.const else "") + self.base + " " + "*" * self.pointers +
                "".join(f"[{d}]" for d in self.dims)).strip()


@dataclass(frozen=True)
class Function:
    name: str
    returns: CType
    params: tuple = field(default_factory=tuple)   # ((name, CType), ...)


def _ctype(node):
    pointers, dims = 0, []
    while True:
        if isinstance(node, c_ast.PtrDecl):
            pointers += 1
            node = node.type
        elif isinstance(node, c_ast.ArrayDecl):
            dims.append(int(node.dim.value))
            node = node.type
        else:
            break
    assert isinstance(node, c_ast.TypeDecl), node
    t = node.type
    if isinstance(t, c_ast.IdentifierType):
        base = " ".join(t.names)
    elif isinstance(t, c_ast.Struct):
        base = "struct " + t.name
    else:
        raise ValueError(f"unsupported type {t!r}")
    return CType(base, "const" in node.quals, pointers, tuple(dims))


def clean(text):
    """The declarations of a C header: no comments, preprocessor lines,
    export macro or extern "C" block."""
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    out = []
    for line in text.splitlines():
        if line.lstrip().startswith("#"):
            continue
        out.append(line)
    text = "\n".join(out)
    text = text.replace('extern "C" {', "")
    # The export macros (QUORVANE_API, QUORVANE_L1B_API).
    text = re.sub(r"\bQUORVANE_\w*API\b ?", "", text)
    # The closing brace of the extern "C" block, alone on its line.
    return re.sub(r"^\s*\}\s*$", "", text, flags=re.M)


def parse(text):
    """Returns (functions, variables, records) declared in a C text.

    functions  {name: Function}
    variables  {name: CType} for extern objects
    records    {typedef name: ((field, CType), ...)}
    """
    ast = pycparser.CParser().parse(_PRELUDE + clean(text))
    functions, variables, records = {}, {}, {}
    for ext in ast.ext:
        if isinstance(ext, c_ast.Typedef):
            t = ext.type.type
            if isinstance(t, c_ast.Struct) and t.decls:
                records[ext.name] = tuple((d.name, _ctype(d.type)) for d in t.decls)
            continue
        if not isinstance(ext, c_ast.Decl):
            continue
        if isinstance(ext.type, c_ast.FuncDecl):
            fd = ext.type
            params = []
            for p in (fd.args.params if fd.args else []):
                pt = _ctype(p.type)
                if p.name is None and pt == CType("void"):
                    continue
                params.append((p.name, pt))
            functions[ext.name] = Function(ext.name, _ctype(fd.type), tuple(params))
        elif "extern" in ext.storage:
            variables[ext.name] = _ctype(ext.type)
    return functions, variables, records
