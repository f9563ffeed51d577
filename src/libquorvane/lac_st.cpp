// lac_st: not yet written.
