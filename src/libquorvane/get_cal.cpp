// get_cal: not yet written.
