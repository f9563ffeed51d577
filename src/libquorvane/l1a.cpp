// l1a: not yet written.
