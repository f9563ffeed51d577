// Library information: the version the library was built as, and the pixel-
// loop form it runs.
#include "quorvane.h"

#include "simd_dispatch.h"

extern "C" const char *quorvane_version(void)
{
    return QUORVANE_VERSION_STRING;
}

extern "C" const char *quorvane_simd_form(const char **unknown_request)
{
    using quorvane::detail::SimdForm;
    const quorvane::detail::SimdChoice &c = quorvane::detail::simd_choice();
    if (unknown_request != nullptr)
        *unknown_request = c.unknown_request ? c.request : nullptr;
    switch (c.form) {
    case SimdForm::avx512: return "avx512";
    case SimdForm::avx2: return "avx2";
    case SimdForm::baseline: break;
    }
    return "baseline";
}
