"""Writes the cffi declarations of a public header: quorvane/_cdef.py from
include/quorvane.h, quorvane/_cdef_l1b.py from include/quorvane_l1b.h.

usage: gen_cdef.py HEADER OUTPUT

The declarations are the header's own, with comments, preprocessor lines,
the export macro and the extern "C" block taken out, so the binding always
declares exactly what the header does.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "quorvane"))
import _cparse  # noqa: E402


def main(header, output):
    with open(header) as f:
        text = _cparse.clean(f.read())
    text = "\n".join(line.rstrip() for line in text.splitlines() if line.strip())
    _cparse.parse(text)   # fails here, at build time, on anything the parser cannot read
    tmp = output + ".tmp"
    with open(tmp, "w") as f:
        f.write(f'"""cffi declarations of {os.path.basename(header)}, written by python/gen_cdef.py; '
                'do not edit."""\n\n')
        f.write(f"CDEF = r'''\n{text}\n'''\n")
    os.replace(tmp, output)


if __name__ == "__main__":
    main(*sys.argv[1:])
