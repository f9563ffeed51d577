// Writes the seed corpora of the fuzz targets into DIR/<target>/:
//   fuzz_write_seeds DIR
// Each seed is a well-formed call in the byte layout of fuzz_input.h (for
// GetStationInfo, a station file), so the fuzzer starts from the paths the
// library takes on good data and mutates outwards from there.
#include "fuzz_input.h"
#include "caltable_writer.h"
#include "legacy_cal_writer.h"
#include "scan_args.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using quorvane::fuzz::Writer;

std::string g_root;

void put(const std::string &target, const std::string &name, const std::vector<uint8_t> &bytes)
{
    const std::string dir = g_root + "/" + target;
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::perror(path.c_str());
        return;
    }
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

void put_text(const std::string &target, const std::string &name, const std::string &text)
{
    put(target, name, std::vector<uint8_t>(text.begin(), text.end()));
}

void station_seeds()
{
    put_text("fuzz_station_info", "full",
             "code: AB12\ndata center: Some Centre\nstation name:   Some   Station\n"
             "station latitude: 12.5\nstation longitude: -33.9 S\n");
    put_text("fuzz_station_info", "crlf_continued",
             "Station   LATITUDE : 47.25\r\nstation name: Foo\r\n  Bar\r\ncode:\r\n");
    put_text("fuzz_station_info", "no_final_newline", "code: ABCDEFG\nstation name: Foo");
    put_text("fuzz_station_info", "blank_only", " \t\n\n \r\v\f");
    put("fuzz_station_info", "nul_inside",
        {'c', 'o', 'd', 'e', ':', ' ', 'X', 0, 'Y', '\n', 's', 't', 'a', 't', 'i', 'o', 'n'});
    put_text("fuzz_station_info", "lone_cr", "code: ZZ\rstation latitude: 1\r:\r::\n");
    put_text("fuzz_station_info", "long_line",
             "station name: " + std::string(5000, 'w') + " " + std::string(3000, ':') + "\n");
}

void out_band_seeds()
{
    Writer w;
    w.ranged(1285, -2, 1290);
    w.real_base();  // band6_factor 1
    w.real_base();  // base radiance 50
    put("fuzz_out_band_corr", "full_scan", w.bytes);
    Writer s;
    s.ranged(5, -2, 1290);
    s.real(1.0f);
    s.real(1.0f);
    for (int i = 0; i < 8 * 5; ++i) s.real(1.0f);
    put("fuzz_out_band_corr", "five_unit_pixels", s.bytes);
}

void dark_rest_seeds()
{
    Writer w;
    w.u8(0);
    const int16_t rows[5] = {100, 100, 100, 100, 200};
    for (int16_t v : rows)
        for (int b = 0; b < 8; ++b) w.i16(static_cast<int16_t>(v + 3 * b));
    put("fuzz_dark_rest_stat", "median_window", w.bytes);
    Writer z;
    z.u8(200);  // nrec 0
    put("fuzz_dark_rest_stat", "no_records", z.bytes);
}

void geonav_seeds()
{
    const int places[][2] = {{0, 0}, {45, -120}, {-70, 60}, {89, 10}};
    int k = 0;
    for (const auto &pl : places) {
        Writer w;
        w.ranged(pl[0], -90, 90);
        w.ranged(pl[1], -180, 180);
        for (int i = 0; i < 3 + 9 + 6 + 3; ++i) w.real_base();
        w.ranged(1, 1, 1285);
        w.ranged(1, -4, 8);
        w.ranged(k % 2 ? 1285 : 248, 0, 1285);
        put("fuzz_geonav", "place" + std::to_string(k++), w.bytes);
    }
}

void stray_seeds()
{
    for (int variant = 0; variant < 2; ++variant) {
        Writer w;
        w.name(variant);  // "LAC" or "GAC"
        const int nscans = 7;
        const int npix = variant ? 248 : 1285;
        w.ranged(nscans, 1, 12);
        w.ranged(npix, 0, variant ? 248 : 1285);
        w.ranged(1, 0, 3);  // gain index
        w.real_base();    // edge_frac
        w.real_base();    // bright_frac
        w.ranged(4, 0, 15);  // flag distance
        for (int g = 0; g < 4; ++g) w.real_base();
        w.u8(2);  // extra = 0: the exact sequence
        for (int c = 0; c < nscans + (variant ? 2 : 4); ++c) {
            w.u8(1);
            w.real_base();
            w.real_base();
            w.u8(2);  // two bright runs
            w.u16(static_cast<uint16_t>(100 + 7 * c));
            w.u8(3);  // four pixels, spilling into bands 2, 3, 3, 3
            w.u8(2);
            w.u8(3);
            w.u8(3);
            w.u8(3);
            w.u16(static_cast<uint16_t>(200 + c));
            w.u8(0);
            w.u8(7);
        }
        put("fuzz_stray_light", variant ? "gac_scene" : "lac_scene", w.bytes);
    }
}

// Scans on the fixture files' time entries: full and subsampled pixel
// layouts, the data types that skip scan modulation, every override mode.
void calibration_seeds()
{
    struct Seed {
        const char *name;
        unsigned scene;
        int32_t msec;
        unsigned dtype;
        int32_t nsta, ninc, npix;
        short gain, tdi;
        int mode;
    };
    const Seed seeds[] = {
        {"lac_full", 0, 3600500, 0, 1, 1, 1285, 0, 17, 0},
        {"gac_sub", 1, 52000000, 4, 147, 4, 248, 1, 200, 1},
        {"sol_year_end", 2, 3600000, 1, 1, 1, 64, 2, 255, 2},
        {"no_entry", 3, 1000, 0, 1, 1, 16, 3, 0, 3},
        {"reference_day", 5, 0, 3, 643, 1, 1, 0, 5, 0},
    };
    for (const Seed &sd : seeds) {
        Writer legacy;
        legacy.u8(0);  // the valid file
        quorvane::fuzz::encode_scan(legacy, sd.scene, sd.msec, sd.dtype, sd.nsta, sd.ninc,
                                    sd.npix, sd.gain, sd.tdi, sd.mode);
        put("fuzz_calibrate_l1a", sd.name, legacy.bytes);
        Writer table;
        quorvane::fuzz::encode_scan(table, sd.scene, sd.msec, sd.dtype, sd.nsta, sd.ninc,
                                    sd.npix, sd.gain, sd.tdi, sd.mode);
        put("fuzz_l1b_rad", sd.name, table.bytes);
    }
    Writer degenerate;
    degenerate.u8(5);  // the degenerate file
    quorvane::fuzz::encode_scan(degenerate, 0, 7200000, 0, 1, 1, 1285, 3, 99, 0);
    put("fuzz_calibrate_l1a", "degenerate_file", degenerate.bytes);
}

// Valid legacy files: the default one and one with a single time entry
// after record 0 and neutral bands (smaller, so mutations reach more of it).
void legacy_file_seeds()
{
    namespace lc = quorvane::legacy_cal;
    const std::string dir = g_root + "/fuzz_legacy_file";
    mkdir(dir.c_str(), 0755);
    // Written by relative name: an HDF4 file records the path it was made at.
    char here[4096];
    if (!getcwd(here, sizeof here) || chdir(dir.c_str()) != 0) return;
    lc::write("default.hdf", lc::default_description());
    lc::Description d = lc::default_description();
    d.records.resize(2);
    for (int b = 0; b < 8; ++b) d.records[1].band[b] = lc::neutral_band(0.0125f, 23);
    lc::write("two_records.hdf", d);
    if (chdir(here) != 0) std::perror(here);
}

// Valid calibration tables holding every special form the check walks:
// deflate, run-length, skipping-Huffman and n-bit data sets, a chunked and
// deflated one (its chunk table an appended vdata), an unlimited one written
// in two appends (linked blocks), little-endian types and an empty vdata.
// The large uniform tables are deflated, which keeps the seeds small enough
// to commit.
void caltable_file_seeds()
{
    namespace ct = quorvane::caltable;
    namespace h4 = quorvane::hdf4;
    const std::string dir = g_root + "/fuzz_caltable_file";
    mkdir(dir.c_str(), 0755);
    char here[4096];
    if (!getcwd(here, sizeof here) || chdir(dir.c_str()) != 0) return;
    ct::Table t;
    t.dark_counts = std::vector<ct::DarkEpoch>(2);
    t.dark_counts->at(1).start = 86400;
    h4::File compressed = ct::build(t);
    const struct {
        const char *name;
        h4::Compression how;
        bool chunked;
    } forms[] = {
        {"fp_temp", h4::Compression::kDeflate, false},
        {"TDI_list", h4::Compression::kDeflate, true},
        {"counts_to_radiance", h4::Compression::kRle, false},
        {"detector_offsets", h4::Compression::kNbit, false},
        {"temperature_coef", h4::Compression::kSkipHuffman, false},
    };
    for (const auto &form : forms) {
        h4::Dataset *d = ct::find_dataset(compressed, form.name);
        d->storage.compression = form.how;
        if (form.chunked) d->storage.chunk = {2, 64};
    }
    h4::write_file("compressed.hdf", compressed);
    h4::File appended = ct::build(t);
    for (h4::Dataset &d : appended.datasets) d.storage.little_endian = true;
    ct::find_dataset(appended, "fp_temp")->storage.compression = h4::Compression::kDeflate;
    ct::find_dataset(appended, "TDI_list")->storage.compression = h4::Compression::kDeflate;
    ct::find_dataset(appended, "dark_counts")->storage.appends = 2;
    appended.vdatas.push_back(h4::Vdata{"reserved", {}, {}, 1, false});
    h4::write_file("appended_little_endian.hdf", appended);
    if (chdir(here) != 0) std::perror(here);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    g_root = argv[1];
    mkdir(g_root.c_str(), 0755);
    station_seeds();
    out_band_seeds();
    dark_rest_seeds();
    geonav_seeds();
    stray_seeds();
    calibration_seeds();
    legacy_file_seeds();
    caltable_file_seeds();
    return 0;
}
