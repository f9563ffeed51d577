// st_lt: not yet written.
