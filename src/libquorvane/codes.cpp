// The gain-code map, exported so that programs take it from the library.
#include "quorvane.h"
#include "codes.h"

extern "C" int quorvane_gain_index(int code)
{
    return quorvane::detail::gain_code_valid(code) ? quorvane::detail::kGainIndex[code] : -1;
}
