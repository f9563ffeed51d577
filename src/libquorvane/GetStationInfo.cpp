// GetStationInfo: not yet written.
