// get_cal_qrv: not yet written.
