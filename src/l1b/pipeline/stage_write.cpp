/*
 * Flattens each finished ScanRecord into the ProductScan that the product writer takes. Copying a
 * scan in takes no lock here, while storing a block and closing the file hold
 * file_library_mutex().
 */
#include "stage_write.h"

#include "satellite_position.h"
#include "stage_read.h"

namespace quorvane::cli {

WriteStage::WriteStage(const std::string &out, const ProductMetadata &meta, int deflate_level, int significant_bits,
                       const SceneHeader &)
    : file_("product", out), writer_(file_.temp_path(), meta, deflate_level, significant_bits)
{
}

WriteStage::Block *WriteStage::write(const ScanRecord &rec)
{
    // Holds pointers into rec, not copies. They are needed only during write_line, which copies
    // the line, so the record can be reused afterwards.
    ProductScan ps;
    ps.radiance = rec.radiance.data();
    // Band b starts b * npix floats into the radiances.
    ps.radiance_row_stride = rec.npix();
    ps.lat = rec.geo_field(0);
    ps.lon = rec.geo_field(1);
    ps.sol_zen = rec.geo_field(2);
    ps.sol_azi = rec.geo_field(3);
    ps.sen_zen = rec.geo_field(4);
    ps.sen_azi = rec.geo_field(5);
    ps.pixel_flags = rec.flags.data();
    ps.time = rec.time;
    ps.quality = rec.quality();
    ps.calibration_status = rec.calibration_status;
    ps.mirror_side = rec.meta.mirror_side;
    const double pos[3] = {rec.meta.orbit_pos[0], rec.meta.orbit_pos[1], rec.meta.orbit_pos[2]};
    satellite_nadir(pos, &ps.sat_lat, &ps.sat_lon, &ps.sat_alt);
    return writer_.write_line(rec.line, ps);
}

void WriteStage::store(Block *b)
{
    std::lock_guard<std::mutex> lock(file_library_mutex());
    writer_.store(b);
}

// Blocks left over are compressed under the lock too.
long WriteStage::close(const std::vector<Attribute> &late)
{
    std::lock_guard<std::mutex> lock(file_library_mutex());
    return writer_.close(late);
}

}  // namespace quorvane::cli
