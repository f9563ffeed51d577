// geonav_lonlat: not yet written.
