// Calibration files as other HDF4 programs write them: the same content
// stored compressed in every way the installed HDF4 offers, chunked, with
// unlimited dimensions and appended records, little-endian, with names,
// attributes and unrelated objects added.  HDF4 itself reads every variant
// back, so each must load on its path and give radiances bit for bit those
// of the plain file.  Each load runs in a child process (the table reader
// loads once per process); the child prints the radiance bits.
#include "caltable_writer.h"
#include "child_process.h"
#include "temp_path.h"
#include "file_bytes.h"
#include "hdf4_damage.h"
#include "legacy_cal_writer.h"
#include "quorvane.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

namespace ct = quorvane::caltable;
namespace h4 = quorvane::hdf4;
namespace lc = quorvane::legacy_cal;
using quorvane::test::ChildResult;
using quorvane::test::run_in_child;
using quorvane::test::temp_path;

// --- The variants -----------------------------------------------------------

using Edit = void (*)(h4::File &);

void each_dataset(h4::File &f, void (*edit)(h4::Dataset &))
{
    for (h4::Dataset &d : f.datasets) edit(d);
}

void compress(h4::File &f, h4::Compression c)
{
    for (h4::Dataset &d : f.datasets) d.storage.compression = c;
}

// Chunks of about half of each extent, so that most data sets have several
// chunks and some a partial one at the edge.
void chunk(h4::File &f, h4::Compression c)
{
    for (h4::Dataset &d : f.datasets) {
        d.storage.chunk.clear();
        for (int32_t e : d.dims) d.storage.chunk.push_back(e > 1 ? (e + 1) / 2 : 1);
        d.storage.compression = c;
    }
}

h4::Attribute little_endian(h4::Attribute a)
{
    a.values.type = static_cast<h4::NumberType>(a.values.type | 0x4000);
    return a;
}

// Objects of no interest to the readers: a data set stored compressed, one
// with an unlimited dimension, a vdata of records, an empty vdata (named, no
// fields), and attributes of every kind.
void add_unrelated(h4::File &f)
{
    std::vector<double> values(3 * 5);
    for (size_t i = 0; i < values.size(); ++i) values[i] = 0.385 * static_cast<double>(i) - 1.5;
    h4::Dataset extra = h4::dataset("unrelated_grid", {3, 5}, values,
                                    {h4::attribute("units", std::vector<char>{'K'})});
    extra.storage.compression = h4::Compression::kDeflate;
    f.datasets.insert(f.datasets.begin() + 1, extra);
    h4::Dataset series = h4::dataset("unrelated_series", {5}, std::vector<int32_t>{4, 8, 15, 16, 23});
    series.storage.appends = 2;
    f.datasets.insert(f.datasets.begin(), series);
    f.datasets.push_back(h4::dataset("unrelated_codes", {4}, std::vector<int16_t>{7, -3, 0, 12}));
    h4::Vdata log;
    log.name = "processing_log";
    log.field("step", std::vector<int32_t>{1, 2, 3}).field("weight", std::vector<float>{0.5f, 2.25f, 8.0f});
    log.attributes.push_back(h4::attribute("origin", std::vector<char>{'l', 'a', 'b'}));
    f.vdatas.insert(f.vdatas.begin(), log);
    h4::Vdata empty;
    empty.name = "reserved";
    f.vdatas.push_back(empty);
    f.attributes.push_back(h4::attribute("history", std::vector<char>{'m', 'a', 'd', 'e'}));
}

const struct Variant {
    const char *name;
    Edit edit;
    bool special;  // the file must hold special elements (a check on the writer)
} kVariants[] = {
    {"deflate", [](h4::File &f) { compress(f, h4::Compression::kDeflate); }, true},
    {"run-length", [](h4::File &f) { compress(f, h4::Compression::kRle); }, true},
    {"skipping Huffman", [](h4::File &f) { compress(f, h4::Compression::kSkipHuffman); }, true},
    {"n-bit", [](h4::File &f) { compress(f, h4::Compression::kNbit); }, true},
    {"chunked", [](h4::File &f) { chunk(f, h4::Compression::kNone); }, true},
    {"chunked, deflate", [](h4::File &f) { chunk(f, h4::Compression::kDeflate); }, true},
    {"chunked, run-length", [](h4::File &f) { chunk(f, h4::Compression::kRle); }, true},
    {"chunked, n-bit", [](h4::File &f) { chunk(f, h4::Compression::kNbit); }, true},
    {"unlimited, three appends",
     [](h4::File &f) { each_dataset(f, [](h4::Dataset &d) { d.storage.appends = 3; }); }, true},
    {"vdata records appended",
     [](h4::File &f) {
         for (h4::Vdata &v : f.vdatas) v.appends = 3;
         add_unrelated(f);
         for (h4::Vdata &v : f.vdatas) v.appends = 3;
     },
     true},
    {"attributes on every object",
     [](h4::File &f) {
         each_dataset(f, [](h4::Dataset &d) {
             d.attributes.push_back(h4::attribute("long_name", std::vector<char>(d.name.begin(), d.name.end())));
             d.attributes.push_back(h4::attribute("scale", std::vector<double>{1.0, 0.25}));
         });
         for (h4::Vdata &v : f.vdatas)
             v.attributes.push_back(h4::attribute("revision", std::vector<int32_t>{4, 2}));
         f.attributes.push_back(h4::attribute("institution", std::vector<char>{'Q', 'V'}));
     },
     false},
    {"dimension names",
     [](h4::File &f) {
         each_dataset(f, [](h4::Dataset &d) {
             for (size_t i = 0; i < d.dims.size(); ++i)
                 d.storage.dim_names.push_back(d.name + "_axis" + std::to_string(i));
         });
     },
     false},
    {"an empty vdata (named, no fields)",
     [](h4::File &f) {
         h4::Vdata empty;
         empty.name = "placeholder";
         f.vdatas.push_back(empty);
     },
     false},
    {"unrelated objects and an empty vdata", add_unrelated, true},
    {"little-endian types",
     [](h4::File &f) {
         each_dataset(f, [](h4::Dataset &d) {
             d.storage.little_endian = true;
             for (h4::Attribute &a : d.attributes) a = little_endian(a);
         });
         for (h4::Vdata &v : f.vdatas) v.little_endian = true;
         for (h4::Attribute &a : f.attributes) a = little_endian(a);
     },
     false},
    {"all at once",
     [](h4::File &f) {
         // (HDF4 writes no chunked or compressed data set with an unlimited
         // dimension.)
         chunk(f, h4::Compression::kDeflate);
         each_dataset(f, [](h4::Dataset &d) {
             d.storage.little_endian = true;
             for (size_t i = 0; i < d.dims.size(); ++i)
                 d.storage.dim_names.push_back(d.name + "_dim" + std::to_string(i));
         });
         add_unrelated(f);
         for (h4::Vdata &v : f.vdatas) {
             v.appends = 2;
             v.little_endian = true;
         }
     },
     true},
};

bool has_special_elements(const std::string &path)
{
    for (const auto &d : quorvane::test::descriptors(quorvane::test::read_bytes(path)))
        if ((d.tag & 0xC000) == 0x4000) return true;
    return false;
}

// --- The two paths ----------------------------------------------------------

// Radiance bits, eight hex digits each, as the child prints them.
void print_bits(const std::vector<float> &rads)
{
    for (float r : rads) {
        uint32_t u;
        std::memcpy(&u, &r, sizeof u);
        std::printf("%08x", u);
    }
}

// Scans of both time entries of the default legacy file, gains, TDI codes
// and mirror sides varied.  Exit status: 0, or 100 - the failing status.
int legacy_radiances(const std::string &path)
{
    std::vector<short> counts(8 * 1285);
    for (size_t i = 0; i < counts.size(); ++i) counts[i] = static_cast<short>(17 + (i * 7) % 1009);
    std::vector<float> rads(counts.size());
    float dark[8] = {20.25f, 19.5f, 21.0f, 18.75f, 20.0f, 22.5f, 17.25f, 19.0f};
    float tel[16] = {};
    tel[14] = 21.5f;
    char dtype[] = "LAC";
    for (int scan = 0; scan < 4; ++scan) {
        short gain[8], tdi[8], fp[8];
        for (int b = 0; b < 8; ++b) {
            gain[b] = static_cast<short>((b + scan) % 4);
            tdi[b] = static_cast<short>(29 * b + 3 * scan);
            fp[b] = static_cast<short>(13 * b + scan);
        }
        cal_override ovr{};
        const short year = scan < 2 ? 1998 : 2001;
        const int status = calibrate_l1a(path.c_str(), year, 120, 0, 120, 3600000 + 167 * scan,
                                         dtype, 1, 1, 1285, dark, gain, tdi, fp, tel, scan % 2,
                                         counts.data(), rads.data(), &ovr);
        if (status != 0) return 100 + status;
        print_bits(rads);
    }
    return 0;
}

// The table loaded, then scans of two epochs with gains, TDI codes and
// mirror sides varied.
int table_radiances(const std::string &path)
{
    read_caltable(path.c_str());
    std::vector<short> counts(8 * 1285);
    for (size_t i = 0; i < counts.size(); ++i) counts[i] = static_cast<short>(23 + (i * 11) % 1013);
    std::vector<float> rads(counts.size());
    float dark[8] = {};
    float tel[16] = {};
    for (int scan = 0; scan < 4; ++scan) {
        short gain[8], tdi[8], fp[8];
        for (int b = 0; b < 8; ++b) {
            gain[b] = static_cast<short>((b + 3 * scan) % 4);
            tdi[b] = static_cast<short>(41 * b + scan);
            fp[b] = static_cast<short>(7 * b + 2 * scan);
        }
        cal_override ovr{};
        const int status = l1b_rad(scan < 2 ? 2004 : 2021, 33, 1000, 3600000 + 167 * scan, "GAC",
                                   147, 4, 248, dark, gain, tdi, fp, tel, scan % 2, counts.data(),
                                   rads.data(), &ovr);
        if (status != 0) return 100 + status;
        rads.resize(8 * 248);
        print_bits(rads);
        rads.resize(counts.size());
    }
    return 0;
}

// Every object the reader knows, with values of some entropy: two epochs
// of the models, dark counts, a gain ratio, varied temperatures and TDI rows.
ct::Table varied_table()
{
    ct::Table t;
    const float k[5] = {1.031f, 0.0125f, 0.0017f, 0.0032f, 0.00041f};
    const float s[5] = {1.0f, 2.5e-5f, -3.0e-8f, 0.0f, 0.0f};
    t.radiometric = {ct::model_epoch(883612800, 0, k), ct::model_epoch(1262304000, 2, k)};
    t.scan_mod = {ct::model_epoch(0, 1, s)};
    t.mirror_side = {ct::mirror_epoch(883612800, 2, k), ct::mirror_epoch(1420070400, 1, s)};
    t.gain_ratio = std::vector<ct::ModelEpoch>{ct::model_epoch(978307200, 1, s)};
    t.temperature[0].coef[0][3] = 0.0021f;
    std::vector<ct::DarkEpoch> dark(2);
    dark[1].start = 1300000000;
    for (int g = 0; g < 4; ++g)
        for (int b = 0; b < 8; ++b) {
            dark[0].counts[g][b] = 9.25f + 0.5f * static_cast<float>(g) + 0.125f * static_cast<float>(b);
            dark[1].counts[g][b] = 11.75f - 0.25f * static_cast<float>(b);
        }
    t.dark_counts = dark;
    for (int b = 0; b < 8; ++b)
        for (int c = 0; c < 256; ++c) t.fp_temp[b][c] = 18.5f + 0.01f * static_cast<float>(c * (b + 1));
    for (int c = 0; c < 256; ++c) t.tdi_list[c % 4][c] = static_cast<int16_t>(1 + (c / 4) % 4);
    return t;
}

struct Path {
    const char *name;
    h4::File (*content)();
    int (*radiances)(const std::string &);
} const kPaths[] = {
    {"legacy file", [] { return lc::to_hdf4(lc::default_description()); }, legacy_radiances},
    {"calibration table", [] { return ct::build(varied_table()); }, table_radiances},
};

std::string first_difference(const std::string &a, const std::string &b)
{
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return "value " + std::to_string(i / 8) + " of " + std::to_string(b.size() / 8) + ": " +
           a.substr(i / 8 * 8, 8) + " instead of " + b.substr(i / 8 * 8, 8);
}

TEST(robust_legal_files, every_stored_form_gives_the_plain_files_radiances)
{
    for (const Path &p : kPaths) {
        SCOPED_TRACE(p.name);
        const std::string plain = temp_path("robust_legal_plain.hdf");
        h4::write_file(plain, p.content());
        const ChildResult ref = run_in_child([&] { return p.radiances(plain); }, 60);
        ASSERT_TRUE(ref.exited && ref.exit_code == 0) << ref.describe().substr(0, 2000);
        ASSERT_GT(ref.out.size(), 8000u);
        const std::string path = temp_path("robust_legal_variant.hdf");
        for (const Variant &v : kVariants) {
            SCOPED_TRACE(v.name);
            h4::File f = p.content();
            v.edit(f);
            try {
                h4::write_file(path, f);
            } catch (const std::exception &e) {
                ADD_FAILURE() << e.what();
                continue;
            }
            if (v.special) {
                EXPECT_TRUE(has_special_elements(path));
            }
            const ChildResult r = run_in_child([&] { return p.radiances(path); }, 60);
            EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err << r.out.substr(0, 300);
            if (r.out != ref.out) ADD_FAILURE() << first_difference(r.out, ref.out);
        }
        std::remove(plain.c_str());
        std::remove(path.c_str());
    }
}

}  // namespace
