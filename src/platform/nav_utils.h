// Stand-in for the navigation utilities library.  Not part of the public
// interface.
#ifndef QUORVANE_PLATFORM_NAV_UTILS_H
#define QUORVANE_PLATFORM_NAV_UTILS_H

extern "C" {

// Fills gconst_ with the WGS84 constants.
void cdata_();

// c = a x b, single precision.  c may not alias a or b.
void crossp_(const float *a, const float *b, float *c);

}  // extern "C"

#endif
