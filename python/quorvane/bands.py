"""The radiometer's band table: centre wavelength and width of each band.

The one place the package takes band wavelengths from (the Satpy reader's
`wavelength` of each band).  Widths are full widths at half maximum of the
band's relative response.
"""

VERSION = "1"
UNITS = "um"

# Band 1..8: (centre, width), micrometres.
BANDS = (
    (0.412, 0.020),
    (0.443, 0.020),
    (0.490, 0.020),
    (0.510, 0.020),
    (0.555, 0.020),
    (0.670, 0.020),
    (0.765, 0.040),
    (0.865, 0.040),
)


def wavelength(band):
    """[shortest, centre, longest] wavelength of band 1..8, micrometres:
    the form Satpy's `wavelength` takes."""
    centre, width = BANDS[band - 1]
    return [round(centre - width / 2, 6), centre, round(centre + width / 2, 6)]
