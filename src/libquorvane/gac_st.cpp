// gac_st: not yet written.
