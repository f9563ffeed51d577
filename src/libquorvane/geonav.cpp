// geonav: not yet written.
