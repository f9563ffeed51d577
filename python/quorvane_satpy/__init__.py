"""Satpy configuration of the quorvane package: reader definitions in
etc/readers, composites in etc/composites and their enhancements in
etc/enhancements, found by Satpy through the "satpy.readers",
"satpy.composites" and "satpy.enhancements" entry points.

Satpy imports this package whenever it looks for readers, whichever
reader is asked for; it imports nothing, so that a look-up never loads
libquorvane.  The file handler is quorvane.satpy_reader.
"""
