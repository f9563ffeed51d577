// out_band_corr: not yet written.
