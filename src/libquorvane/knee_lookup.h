// Lookup build shared by the two calibration paths.  Internal.
#ifndef QUORVANE_KNEE_LOOKUP_H
#define QUORVANE_KNEE_LOOKUP_H

#include <cstdint>

namespace quorvane::detail {

// Expands the knees of each band b at gain index gain_index[b] (0..3, checked
// by the caller) into lookup[b][0..1023]: radiance for each whole count.
// Entries no segment covers keep their values.  Writes stay inside each
// band's 1024 entries whatever the knees hold.
void build_lookup(const float counts[8][4][5], const float rads[8][4][5],
                  const short gain_index[8], float lookup[8][1024]);

// Knee build on [band][gain][detector] offsets and slopes with the detectors
// of each band already resolved: det[b][k] is the 0-based detector of slot k.
// A band whose det[b] holds a detector outside 0..3 (its TDI row names a
// detector outside 1..4) keeps its rows of counts and rads as they are.
// Returns the mask of such bands (bit b for band b).
unsigned build_knees(const int det[8][4], const int offs[8][4][4], const float slopes[8][4][4],
                     float counts[8][4][5], float rads[8][4][5]);

// calc_knees, returning build_knees's mask of the bands kept.
// (get_cal_misc.cpp)
unsigned calc_knees_kept(const short tdi[8], const short tdi_list[256][4],
                         const int32_t offs[8][4][4], const float slopes[8][4][4],
                         float counts[8][4][5], float rads[8][4][5]);

}  // namespace quorvane::detail

#endif
