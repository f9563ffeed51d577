// quorvane: processing program of libquorvane.  Runs a Level-1A scene
// through calibration, stray-light correction, out-of-band correction and
// navigation to a CF Level-1B product; makes synthetic scenes with their
// calibration files; summarises the program's and the library's files.
#include "errors.h"
#include "pipeline/interrupt.h"
#include "pipeline/station.h"
#include "product_metadata.h"
#include "progress.h"
#include "synth.h"

#include <quorvane.h>
#include <quorvane_l1b.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qc = quorvane::cli;

namespace {

// Goes to stdout with exit status 0 when help is asked for, and to stderr with the usage status
// when the command is missing or unknown. The command names repeat the keys of kCommands in main,
// so a command added there has to be listed here by hand.
const char *const kMainHelp =
    "Usage: quorvane COMMAND [OPTIONS]\n"
    "\n"
    "Processing program of libquorvane: Level-1A scene to Level-1B product.\n"
    "\n"
    "Commands:\n"
    "  demo      make a synthetic scene, process it, write product and quicklook\n"
    "  synth     write a synthetic Level-1A scene and its calibration files\n"
    "  process   calibrate, correct and navigate a scene into a Level-1B product\n"
    "  info      summarise a scene, product, legacy calibration file or table\n"
    "\n"
    "  quorvane COMMAND --help   options of a command\n"
    "  quorvane --version        program and library version\n";

// Args::usage cuts the command name and the usage line out of this text, so it has to begin with
// "Usage: quorvane demo " and have a newline after its first line. The other three command helps
// keep the same form.
const char *const kDemoHelp =
    "Usage: quorvane demo [--out DIR] [--scans N] [--caltable] [-q]\n"
    "\n"
    "Makes a synthetic scene with its calibration files in DIR (default\n"
    "./quorvane-demo), processes it on the legacy calibration path (with\n"
    "--caltable: the time-dependent path), writes the Level-1B product and a\n"
    "quicklook PNG next to it, and prints where they are and a summary.\n"
    "\n"
    "  --out DIR     output directory (created if missing)\n"
    "  --scans N     scans in the scene (default 400)\n"
    "  --caltable    calibrate with the calibration table instead\n"
    "  -q, --quiet   no progress bar, no summary\n";

// The defaults quoted here are plain text: synth_options takes the ones in force from a fresh
// SynthOptions, so a change there has to be repeated here. The same goes for the scan count in the
// demo help.
const char *const kSynthHelp =
    "Usage: quorvane synth --out DIR [OPTIONS]\n"
    "\n"
    "Writes a synthetic Level-1A scene (NetCDF-4), a legacy calibration file,\n"
    "a calibration table and a station identification file into DIR.  The\n"
    "scene is a descending day-side pass of a 705 km sun-synchronous orbit\n"
    "(descending node 10:30 local time) over a procedural planet of ocean,\n"
    "land, thin cloud and a few bright cloud cells that saturate band 8.\n"
    "\n"
    "  --out DIR          output directory (created if missing)\n"
    "  --scans N          number of scans (default 400; 4000 is a 11-minute pass)\n"
    "  --type LAC|GAC     full resolution (1285 pixels, 6 scans/s) or\n"
    "                     subsampled (248 pixels, every 4th line) (default LAC)\n"
    "  --date YYYY-MM-DD  date of the pass (default 2025-06-21)\n"
    "  --time HH:MM:SS    UTC time of the first scan (default: when the orbit\n"
    "                     passes over the start point)\n"
    "  --lat DEG          latitude of the first scan's nadir (default 42)\n"
    "  --lon DEG          longitude of the first scan's nadir (default -38)\n"
    "  --roll DEG         platform roll bias; beyond about 6 degrees one edge\n"
    "                     of the scan looks past the Earth (default 0)\n"
    "  --tilt DEG         along-track tilt of the scan plane (default 0)\n"
    "  --seed N           seed of the ground pattern and noise\n"
    "  -q, --quiet        print only the file names\n"
    "\n"
    "The scene is named Q<year><day of year><HHMMSS>.L1A_<type>.nc after its\n"
    "start time, and a scene of that name already in DIR is never replaced\n"
    "(exit status 6): runs into one DIR need different --date or --time.  The\n"
    "calibration and station files, the same for every run, are rewritten.\n";

// The usage runs over two lines here. A usage error prints just the first, down to the choice
// between --cal and --caltable; the rest is seen with --help.
const char *const kProcessHelp =
    "Usage: quorvane process SCENE --out PRODUCT.nc (--cal LEGACY.hdf | --caltable TABLE.hdf)\n"
    "                        [OPTIONS]\n"
    "\n"
    "Calibrates every scan of the Level-1A SCENE, runs the stray-light window,\n"
    "applies the out-of-band correction to each scan the window hands back,\n"
    "navigates every scan and writes a CF Level-1B product (NetCDF-4).\n"
    "\n"
    "Before any work an output is refused that is the same file as an input or\n"
    "as the other output, or that exists and is not a regular file (status 2),\n"
    "and one whose directory is missing or not writable (status 6).  Product\n"
    "and quicklook are written in private directories NAME.tmpPID/ and renamed\n"
    "into place together once both are complete, so a failed or interrupted run\n"
    "leaves neither; the temporary of a run that was killed is removed by the\n"
    "next run for the same output, and a run that finds another live run\n"
    "writing one of its outputs refuses (status 6).  Calibration files are first read in a separate process, so a\n"
    "damaged one is reported (status 4) instead of crashing the program.\n"
    "\n"
    "  --out PRODUCT.nc     Level-1B product\n"
    "  --cal FILE           legacy calibration file (calibrate_l1a)\n"
    "  --caltable FILE      calibration table (read_caltable, l1b_rad); checked\n"
    "                       first, since the library ends the process on a bad table\n"
    "  --station FILE       station identification file (default:\n"
    "                       $HRPT_STATION_IDENTIFICATION_FILE, if set); refused\n"
    "                       (status 5) without a code, a latitude within -90..90\n"
    "                       and a longitude within -180..180, when over 64 KiB,\n"
    "                       or with a name or data centre over 256 bytes or not\n"
    "                       UTF-8 text\n"
    "  --quicklook PNG      colour composite (bands 6, 5, 2 as red, green, blue),\n"
    "                       north up and west on the left for ascending and\n"
    "                       descending passes; stray-light flags tinted yellow;\n"
    "                       misses, and pixels with a non-finite radiance in one\n"
    "                       of them, magenta\n"
    "  --band6-factor F     out-of-band correction: scale of band 6 in band 7's\n"
    "                       correction (default 1)\n"
    "  --edge-frac F        stray light: edge threshold factor (default 0.1)\n"
    "  --bright-frac F      stray light: bright side of an edge must exceed F\n"
    "                       times band 8's knee radiance (default 0.9)\n"
    "  --flag-dist N        stray light: flag pixels within N full-resolution\n"
    "                       pixels of a bright target (default 3)\n"
    "  --bands FILE         band table (centre wavelength and width per band;\n"
    "                       default: share/quorvane/bands-v1.csv of the installation)\n"
    "  --metadata FILE      site metadata: \"key = value\" lines (# comments) of\n"
    "                       institution, project, license, naming_authority,\n"
    "                       acknowledgement, references, creator_, publisher_\n"
    "                       name/email/url/type/institution, contributor_name\n"
    "                       and contributor_role, each at most once, printable\n"
    "                       UTF-8 of at most 1024 bytes; at most 64 KiB (status 12)\n"
    "  --deflate N          product compression level 0..9 (default 1)\n"
    "  --significant-bits N keep N of the 23 mantissa bits of every float\n"
    "                       variable (netCDF's BitRound, recorded in each as\n"
    "                       _QuantizeBitRoundNumberOfSignificantBits): a\n"
    "                       relative error of at most 2^-(N+1), smaller\n"
    "                       products; 0..23, default 0: lossless\n"
    "  --threads N          worker threads of the parallel stages (navigation,\n"
    "                       compression), with the scene read ahead on one more;\n"
    "                       1 runs everything on one thread (default: the cores\n"
    "                       this process may use); the product's values are the\n"
    "                       same for every N\n"
    "  --timings            print seconds spent per phase, and the flagged scans,\n"
    "                       on standard error\n"
    "  --strict             refuse a scene with any flagged scan (status 10),\n"
    "                       writing nothing; a clean scene is processed as without it\n"
    "  -q, --quiet          no progress bar, no summary\n"
    "\n"
    "A scan with damaged values (a gain code outside 0..3, a TDI code outside\n"
    "0..255 or naming an unusable detector, a time out of range, out of order\n"
    "or jumping, unsound navigation input, a non-finite dark restore or\n"
    "telemetry value, a mirror side other than 0 and 1) or that the library\n"
    "refuses is flagged in the product's scan_quality and keeps its row: what\n"
    "it cannot have (radiances, navigation) is the fill value.  The run still\n"
    "succeeds; how many scans were flagged, and why, is said on standard error\n"
    "(also with -q) and in the summary.\n"
    "\n"
    "Exit status: 0 done; 1 internal error; 2 usage, or an output refused;\n"
    "3 scene (also an HDF4 file given as one, or scans the file does not hold:\n"
    "the first such scan is named); 4 calibration file or table missing, bad\n"
    "or damaged; 5 station file; 6 product or quicklook not written (directory,\n"
    "full disk); 7 the library refused the scene or the window lost a scan;\n"
    "8 band table; 9 no usable scan (every scan flagged without radiances or\n"
    "navigation); 10 --strict and a flagged scan; 12 site metadata file\n"
    "(--metadata) missing or malformed; 128 + N ended by signal N: 129 SIGHUP,\n"
    "130 SIGINT, 131 SIGQUIT, 143 SIGTERM\n"
    "(temporary files removed).\n";

// Ties the numbers written in the help to the constants the code uses: 64 KiB is 65536 bytes.
// Changing a constant stops the build here until the help text and this check are brought into
// line.
static_assert(qc::kMaxStationFileBytes == 65536 && qc::kMaxStationText == 256,
              "the --station help states these bounds");
// The 18 keys are those the help spells out: 6 single ones from institution to references, 5 each
// for creator_ and publisher_, which makes 10, and the 2 contributor keys.
static_assert(qc::kMaxSiteMetadataBytes == 65536 && qc::kMaxSiteValue == 1024 && qc::kSiteMetadataKeyCount == 18,
              "the --metadata help states these bounds and keys");

const char *const kInfoHelp =
    "Usage: quorvane info FILE...\n"
    "\n"
    "Summarises each FILE: a Level-1A scene or Level-1B product (netCDF), a\n"
    "legacy calibration file (reference time, time entries, band vdatas, data\n"
    "sets), a calibration table (reference time, data sets with shapes and\n"
    "epochs as dates) or a station identification file (any other text file,\n"
    "checked as process --station checks it).  An HDF4 file is read in a\n"
    "separate process; one that the HDF4 library cannot read without crashing\n"
    "is reported as damaged (status 4).\n"
    "\n"
    "Exit status: 0 done; 2 usage; 3 a FILE missing, unreadable or of no kind\n"
    "above (a PNG, say), or a bad scene or product; 4 a bad or damaged\n"
    "calibration file or table; 5 a bad station file.  The first failing FILE\n"
    "ends the run.\n";

// Command-line arguments of one subcommand: options with values, flags and
// positional arguments.
class Args {
public:
    // Parses argv from index first on; the commands pass 2, which skips the program name and the
    // command. The option lists hold full names with their dashes. Help and bad options end the
    // process from inside the constructor, so a finished Args holds known options only. Whether a
    // value is a number, or in range, is not looked at until a getter or the caller asks.
    Args(int argc, char **argv, int first, const std::vector<std::string> &with_value,
         const std::vector<std::string> &flags, const char *help)
    {
        for (int i = first; i < argc; ++i) {
            std::string a = argv[i];
            // Acts as soon as the scan reaches it, so an unknown option further left is reported
            // instead. A --help that stands where an option expects its value is taken as that
            // value, because the value is consumed before this test sees it.
            if (a == "--help" || a == "-h") {
                std::fputs(help, stdout);
                std::exit(qc::kExitOk);
            }
            // A lone "-" is too short to be an option and counts as positional. A positional
            // argument that begins with a dash and has more characters is read as an option.
            if (a.size() > 1 && a[0] == '-') {
                std::string key = a, value;
                bool inline_value = false;
                size_t eq = a.find('=');
                // Only long options are split at "=": "--scans=10" gives key "--scans" and value
                // "10". The split is at the first "=", so a value may hold further ones, as in
                // "--out=a=b" with the value "a=b".
                if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
                    key = a.substr(0, eq);
                    value = a.substr(eq + 1);
                    inline_value = true;
                }
                if (std::find(with_value.begin(), with_value.end(), key) != with_value.end()) {
                    if (!inline_value) {
                        // usage does not return, so the read of argv[++i] below stays within argc.
                        if (i + 1 >= argc) usage(help, "option " + key + " needs a value");
                        // Steps over the value without looking at it, which is what lets a
                        // negative number through: in "--lon -38" the "-38" never reaches the
                        // option test above.
                        value = argv[++i];
                    }
                    // Assignment, not insertion, so when an option is repeated the last value
                    // wins.
                    values_[key] = value;
                } else if (!inline_value && std::find(flags.begin(), flags.end(), key) != flags.end()) {
                    // A flag written with an inline value, such as "--strict=1", does not get
                    // here: the inline_value test sends it to the unknown-option branch.
                    flags_.push_back(key);
                } else {
                    usage(help, "unknown option " + a);
                }
            } else {
                positional_.push_back(a);
            }
        }
    }
    // Ends the process through std::exit, which does not unwind the stack, so local objects of the
    // callers are not destroyed. The commands call it while still checking arguments, before they
    // start the synthesis or the processing run.
    [[noreturn]] static void usage(const char *help, const std::string &msg)
    {
        // The help's first line is the usage line: "Usage: quorvane CMD ...".
        std::string usage_line(help, std::strchr(help, '\n'));
        // "Usage: quorvane " is 16 characters long, so the command name starts at index 16 and
        // runs to the next space. For "Usage: quorvane info FILE..." that space is at 20, and 20 -
        // 16 = 4 characters give "info".
        std::string cmd = usage_line.substr(16, usage_line.find(' ', 16) - 16);
        std::fprintf(stderr, "quorvane: %s\n%s\nRun 'quorvane %s --help' for the options.\n", msg.c_str(),
                     usage_line.c_str(), cmd.c_str());
        std::exit(qc::kExitUsage);
    }
    // Compares the exact spelling: "-q" and "--quiet" are separate entries, so callers test both.
    bool flag(const std::string &k) const { return std::find(flags_.begin(), flags_.end(), k) != flags_.end(); }
    // Tells an option that was given, even with an empty value, from one left out, which str
    // cannot do when its default is empty too.
    bool has(const std::string &k) const { return values_.count(k) != 0; }
    // The default stands in for a missing option only; "--out=" returns the empty string, not def.
    std::string str(const std::string &k, const std::string &def = "") const
    {
        auto it = values_.find(k);
        return it == values_.end() ? def : it->second;
    }
    // The whole text has to be a number: for "3.5x" strtod stops at the x, *end is not the
    // terminator, and usage ends the program. The empty string needs its own test because strtod
    // leaves end at its terminator, which would look like success. strtod also reads exponents,
    // hexadecimal, inf and nan, so passing here puts no bound on the value.
    double number(const std::string &k, double def, const char *help) const
    {
        auto it = values_.find(k);
        if (it == values_.end()) return def;
        char *end = nullptr;
        double v = std::strtod(it->second.c_str(), &end);
        if (it->second.empty() || *end != '\0') usage(help, "option " + k + " needs a number, not '" + it->second + "'");
        return v;
    }
    // Works like number, in base 10: "010" is 10, while "0x10" and "1.5" are refused at the first
    // character that does not fit. A value too large for a long comes back as LONG_MAX or
    // LONG_MIN, so it is still far out of range when the caller compares or narrows it.
    long integer(const std::string &k, long def, const char *help) const
    {
        auto it = values_.find(k);
        if (it == values_.end()) return def;
        char *end = nullptr;
        long v = std::strtol(it->second.c_str(), &end, 10);
        if (it->second.empty() || *end != '\0')
            usage(help, "option " + k + " needs an integer, not '" + it->second + "'");
        return v;
    }
    const std::vector<std::string> &positional() const { return positional_; }

private:
    // Keyed by the option name with its dashes; the value is kept as text and converted on each
    // request.
    std::map<std::string, std::string> values_;
    std::vector<std::string> flags_;
    std::vector<std::string> positional_;
};

// What the program runs: the C options and the strings they borrow.
struct ProcessRun {
    // These strings own the text that the pointers in c refer to. An empty string stands for an
    // option that was not given.
    std::string scene, out, cal, caltable, station, quicklook, bands, metadata, command_line;
    // Zeroed here, but the working defaults come from quorvane_l1b_options_init, which both
    // process_options and cmd_demo call before setting anything else.
    quorvane_l1b_options c{};
    bool quiet = false, timings = false;

    // Sets the borrowed pointers afresh on each call, because they do not survive a change or copy
    // of the object: process_options returns a ProcessRun by value, and a short string may keep
    // its characters inside the object itself. The result is good until one of the strings changes
    // or the object goes away, so call this right where the options are passed on, not earlier.
    const quorvane_l1b_options &options()
    {
        // Takes v by reference so that c_str() points into the member. With a by-value parameter
        // the pointer would dangle as soon as the lambda returned. Empty becomes null, so "--cal="
        // reaches the library just like no --cal at all.
        auto s = [](const std::string &v) { return v.empty() ? nullptr : v.c_str(); };
        c.scene = s(scene);
        c.out = s(out);
        c.cal = s(cal);
        c.caltable = s(caltable);
        c.station = s(station);
        c.quicklook = s(quicklook);
        c.bands = s(bands);
        c.metadata = s(metadata);
        c.command_line = s(command_line);
        c.quiet = quiet;
        return c;
    }
};

// "N of M scans flagged: 3 gain_code_out_of_range, ..." (a scan with two
// causes counts once in N and once per cause); empty when none is.
std::string quality_report(const quorvane_l1b_summary &s)
{
    if (s.flagged_scans == 0) return {};
    std::string r = std::to_string(s.flagged_scans) + " of " + std::to_string(s.nscans) + " scans flagged:";
    const char *sep = " ";
    // The library ends the list of causes with a null name, so the number of causes is not
    // repeated here and a new cause shows up without a change. With 3 of 400 scans flagged, two of
    // them for cause A and two for cause B, the text reads "3 of 400 scans flagged: 2 A, 2 B".
    for (int k = 0; quorvane_l1b_quality_meaning(k); ++k)
        if (s.flagged_by_cause[k]) {
            r += sep + std::to_string(s.flagged_by_cause[k]) + " " + quorvane_l1b_quality_meaning(k);
            sep = ", ";
        }
    return r;
}

// Flagged scans are said on standard error even with -q: the product is
// complete, but not every scan in it is sound.
void report_flagged(const ProcessRun &o, const quorvane_l1b_summary &s)
{
    // The text is empty exactly when flagged_scans is 0, so that one test decides whether anything
    // is printed.
    const std::string flagged = quality_report(s);
    if (!flagged.empty())
        std::fprintf(stderr, "quorvane: scene %s: %s (see scan_quality in %s)\n", o.scene.c_str(), flagged.c_str(),
                     o.out.c_str());
}

// Writes to stdout and is called after run_process has returned, so the summary describes a
// finished product; callers skip it when quiet. Lines that would have nothing to say, such as the
// quicklook or the coverage, are left out.
void print_summary(const ProcessRun &o, const quorvane_l1b_summary &s)
{
    // Converted before multiplying, so the product is formed in long and not in int.
    long pixels = static_cast<long>(s.nscans) * s.npix;
    std::printf("  product     %s\n", o.out.c_str());
    if (!o.quicklook.empty()) std::printf("  quicklook   %s\n", o.quicklook.c_str());
    std::printf("  scans       %d x %d pixels, %s calibration\n", s.nscans, s.npix,
                o.cal.empty() ? "calibration-table" : "legacy");
    // A range whose minimum exceeds its maximum, or one holding NaN, fails this comparison and the
    // line is dropped.
    if (s.lat_min <= s.lat_max)  // a pixel saw the Earth
        std::printf("  covers      latitude %.2f .. %.2f, longitude %.2f .. %.2f\n", s.lat_min, s.lat_max, s.lon_min,
                    s.lon_max);
    const std::string flagged = quality_report(s);
    std::printf("  quality     %s\n", flagged.empty() ? "no scan flagged" : flagged.c_str());
    // The 100.0 makes the division floating-point: 5140 flagged of 400 x 1285 = 514000 pixels
    // print as 1.00 %. A scene without pixels prints 0 instead of dividing by zero.
    std::printf("  stray light %ld pixels flagged (%.2f %%)\n", s.flagged_pixels,
                pixels ? 100.0 * s.flagged_pixels / pixels : 0.0);
    std::printf("  off Earth   %ld pixels\n", s.misses);
    // No newline at the end: the band means follow on this line, and whichever line is printed
    // next starts with the newline that closes it.
    std::printf("  radiance    mean per band (mW cm-2 um-1 sr-1):");
    for (float m : s.mean_radiance) {
        // A band can have no finite mean; it prints n/a and keeps its place, so the values still
        // line up with bands 1 to 8.
        if (std::isfinite(m))
            std::printf(" %.2f", m);
        else
            std::printf(" n/a");
    }
    long nonfinite = 0;
    for (long n : s.nonfinite) nonfinite += n;
    // The bands are listed only when some count is nonzero, and then just those affected, numbered
    // from 1 while the array counts from 0.
    if (nonfinite) {
        std::printf("\n  non-finite  %ld radiances (NaN or infinite), not in the means:", nonfinite);
        for (int b = 0; b < 8; ++b)
            if (s.nonfinite[b]) std::printf(" band %d %ld", b + 1, s.nonfinite[b]);
    }
    // The leading newline closes the radiance line or, if it was printed, the non-finite line. The
    // rate is guarded against a zero time; 400 scans in 2 s give 200 scans/s.
    std::printf("\n  time        %.2f s (%.0f scans/s)\n", s.seconds, s.seconds > 0 ? s.nscans / s.seconds : 0.0);
}

// Uses stderr, which keeps the table out of the summary on stdout, and is printed with -q too when
// --timings was given.
void print_timings(const quorvane_l1b_summary &s)
{
    std::fprintf(stderr, "phase         seconds\n");
    double total = 0;
    // Runs until the library returns a null stage name, so stages are not counted here. The total
    // is the sum of the stages, a figure separate from the elapsed time s.seconds that
    // print_summary shows.
    for (int p = 0; quorvane_l1b_stage_name(p); ++p) {
        std::fprintf(stderr, "%-13s %9.4f\n", quorvane_l1b_stage_name(p), s.stage_seconds[p]);
        total += s.stage_seconds[p];
    }
    std::fprintf(stderr, "%-13s %9.4f\n", "total", total);
    std::fprintf(stderr, "%-13s %9ld of %d\n", "flagged scans", s.flagged_scans, s.nscans);
}

// The core's run, with the progress bar drawn from its callback.  A
// failure becomes the program's message and exit status.
quorvane_l1b_summary run_process(ProcessRun &o)
{
    // Has to come before the processing call, so that a signal arriving during the run meets the
    // core's handler.
    quorvane_l1b_handle_signals();
    quorvane::program::Progress bar(!o.quiet);
    // The lambda captures nothing, as it must to convert to a plain C function pointer; the bar
    // travels through the user pointer instead. bar outlives the call, so that pointer stays valid
    // for as long as callbacks can arrive.
    auto progress = [](void *user, int done, int total) {
        static_cast<quorvane::program::Progress *>(user)->update(done, total);
        return 0;
    };
    quorvane_l1b_summary s{};
    char message[4096];
    int status = quorvane_l1b_process(&o.options(), progress, &bar, nullptr, &s, message, sizeof message);
    // Called before the status is looked at, so the bar is closed on failure as well, ahead of the
    // message main prints.
    bar.finish();
    // The core's status is carried unchanged to main, which makes it the exit status of the
    // program.
    if (status != 0) throw qc::Error(status, message);
    if (o.timings) print_timings(s);
    report_flagged(o, s);
    return s;
}

// Fills in all that the command line gives except scene and command_line, which the caller has to
// set before the options are used.
ProcessRun process_options(const Args &a, const char *help)
{
    ProcessRun o;
    // Must come before the numeric options, since each of them passes the current field as its
    // default: with --deflate left out, integer returns o.c.deflate and the field keeps its value.
    quorvane_l1b_options_init(&o.c);
    o.out = a.str("--out");
    o.cal = a.str("--cal");
    o.caltable = a.str("--caltable");
    o.station = a.str("--station");
    o.quicklook = a.str("--quicklook");
    o.bands = a.str("--bands");
    o.metadata = a.str("--metadata");
    // The default goes from float to double and back, which loses nothing, so an option left out
    // keeps its exact value. A given number is parsed in double and rounded once.
    o.c.band6_factor = static_cast<float>(a.number("--band6-factor", o.c.band6_factor, help));
    o.c.edge_frac = static_cast<float>(a.number("--edge-frac", o.c.edge_frac, help));
    o.c.bright_frac = static_cast<float>(a.number("--bright-frac", o.c.bright_frac, help));
    // Ranges are the core's (quorvane_l1b_check_options); values beyond an
    // int stay out of range.
    auto narrow = [](long v) { return static_cast<int>(std::max<long>(std::min<long>(v, INT_MAX), INT_MIN)); };
    // Clamping keeps a huge value recognisable as out of range: 5000000000 becomes INT_MAX,
    // whereas a plain cast to a 32-bit int would commonly wrap to 705032704.
    o.c.flag_dist = narrow(a.integer("--flag-dist", o.c.flag_dist, help));
    o.c.deflate = narrow(a.integer("--deflate", o.c.deflate, help));
    o.c.significant_bits = narrow(a.integer("--significant-bits", o.c.significant_bits, help));
    // threads 0 is the core's "the cores available", the default: a
    // --threads 0 given is out of range like any other.
    if (a.has("--threads")) {
        long th = a.integer("--threads", 0, help);
        // Turns a given 0 into -1 so that it cannot be mistaken for the default: "--threads 0"
        // ends as -1, while leaving the option out keeps the value set by
        // quorvane_l1b_options_init.
        o.c.threads = th == 0 ? -1 : narrow(th);
    }
    o.quiet = a.flag("-q") || a.flag("--quiet");
    o.timings = a.flag("--timings");
    o.c.strict = a.flag("--strict");
    return o;
}

int cmd_process(int argc, char **argv)
{
    Args a(argc, argv, 2,
           {"--out", "--cal", "--caltable", "--station", "--quicklook", "--bands", "--metadata", "--band6-factor",
            "--edge-frac", "--bright-frac", "--flag-dist", "--deflate", "--significant-bits", "--threads"},
           {"-q", "--quiet", "--timings", "--strict"}, kProcessHelp);
    // Checked before the options are converted, so a missing SCENE is reported ahead of a
    // malformed number.
    if (a.positional().size() != 1) Args::usage(kProcessHelp, "process needs exactly one SCENE");
    ProcessRun o = process_options(a, kProcessHelp);
    o.scene = a.positional()[0];
    o.command_line = qc::command_line(argc, argv);
    char message[4096];
    // Picks out usage errors early so that they are shown with the usage line. Any other status is
    // not acted on here; run_process goes ahead and the status of the processing call decides.
    if (quorvane_l1b_check_options(&o.options(), message, sizeof message) == QUORVANE_L1B_USAGE)
        Args::usage(kProcessHelp, message);
    quorvane_l1b_summary s = run_process(o);
    if (!o.quiet) {
        std::printf("quorvane process: %s\n", o.scene.c_str());
        print_summary(o, s);
    }
    return qc::kExitOk;
}

// Takes each default from the SynthOptions it has just built, so an option left out changes
// nothing. Type, date and time are handed on as text without a check at this point.
qc::SynthOptions synth_options(const Args &a, const char *help)
{
    qc::SynthOptions o;
    o.out_dir = a.str("--out", o.out_dir);
    long n = a.integer("--scans", o.nscans, help);
    // Tested while n is still a long, so the cast to int below cannot lose anything, and a number
    // beyond the range of long, which integer returns as LONG_MAX, is refused too.
    if (n < 1 || n > 100000) Args::usage(help, "--scans must be 1..100000");
    o.nscans = static_cast<int>(n);
    o.type = a.str("--type", o.type);
    o.date = a.str("--date", o.date);
    o.time = a.str("--time", o.time);
    o.start_lat = a.number("--lat", o.start_lat, help);
    o.start_lon = a.number("--lon", o.start_lon, help);
    o.roll_deg = a.number("--roll", o.roll_deg, help);
    o.tilt_deg = a.number("--tilt", o.tilt_deg, help);
    // The conversion is modulo the range of unsigned, so a negative seed is accepted and names a
    // definite pattern: with 32 bits, -1 becomes 4294967295.
    o.seed = static_cast<unsigned>(a.integer("--seed", o.seed, help));
    o.quiet = a.flag("-q") || a.flag("--quiet");
    return o;
}

int cmd_synth(int argc, char **argv)
{
    Args a(argc, argv, 2, {"--out", "--scans", "--type", "--date", "--time", "--lat", "--lon", "--roll", "--tilt", "--seed"},
           {"-q", "--quiet"}, kSynthHelp);
    if (!a.positional().empty()) Args::usage(kSynthHelp, "synth takes no positional arguments");
    // Required here even though SynthOptions has an out_dir of its own, so that the files do not
    // land in a directory the user never named.
    if (!a.has("--out")) Args::usage(kSynthHelp, "synth needs --out DIR");
    qc::SynthOptions o = synth_options(a, kSynthHelp);
    qc::SynthResult r = qc::run_synth(o);
    if (o.quiet) {
        // Quiet output is four bare paths, one per line, always in the order scene, legacy
        // calibration, calibration table, station file. A script may rely on that order.
        std::printf("%s\n%s\n%s\n%s\n", r.scene.c_str(), r.legacy_cal.c_str(), r.caltable.c_str(), r.station.c_str());
    } else {
        std::printf("quorvane synth: %d %s scans\n", o.nscans, o.type.c_str());
        std::printf("  scene       %s\n  legacy cal  %s\n  cal table   %s\n  station     %s\n", r.scene.c_str(),
                    r.legacy_cal.c_str(), r.caltable.c_str(), r.station.c_str());
    }
    return qc::kExitOk;
}

// Returns s unchanged when it does not end in suffix. The length test comes first because the
// sizes are unsigned: for a string shorter than the suffix the subtraction would wrap to a huge
// position.
std::string strip_suffix(const std::string &s, const std::string &suffix)
{
    if (s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0)
        return s.substr(0, s.size() - suffix.size());
    return s;
}

// Chains the two other commands in one process: run_synth writes the files, and the paths it
// returns become the inputs of a ProcessRun. The processing options stay at the library's
// defaults, apart from the paths and quiet.
int cmd_demo(int argc, char **argv)
{
    Args a(argc, argv, 2, {"--out", "--scans"}, {"-q", "--quiet", "--caltable"}, kDemoHelp);
    if (!a.positional().empty()) Args::usage(kDemoHelp, "demo takes no positional arguments");
    qc::SynthOptions so;
    so.out_dir = a.str("--out", "quorvane-demo");
    long n = a.integer("--scans", so.nscans, kDemoHelp);
    if (n < 1 || n > 100000) Args::usage(kDemoHelp, "--scans must be 1..100000");
    so.nscans = static_cast<int>(n);
    so.quiet = a.flag("-q") || a.flag("--quiet");
    so.replace_scene = true;  // the demo's own directory, remade on every run
    qc::SynthResult r = qc::run_synth(so);
    ProcessRun po;
    quorvane_l1b_options_init(&po.c);
    po.scene = r.scene;
    // The suffixes come off from the right, so ".nc" has to go first:
    // DIR/Q2025172133000.L1A_LAC.nc becomes DIR/Q2025172133000, and the product
    // DIR/Q2025172133000.L1B.nc. The directory stays in the stem, which puts product and quicklook
    // beside the scene.
    std::string stem = strip_suffix(strip_suffix(r.scene, ".nc"), ".L1A_LAC");
    po.out = stem + ".L1B.nc";
    po.quicklook = stem + ".L1B.png";
    if (a.flag("--caltable"))
        po.caltable = r.caltable;
    else
        po.cal = r.legacy_cal;
    po.station = r.station;
    po.quiet = so.quiet;
    po.command_line = qc::command_line(argc, argv);
    if (!so.quiet) {
        std::printf("quorvane demo: synthetic scene and calibration files in %s\n", so.out_dir.c_str());
        // Exactly one of cal and caltable was set above, so an empty cal means that the table is
        // in use.
        std::printf("  scene       %s\n  calibration %s\n", r.scene.c_str(),
                    (po.cal.empty() ? po.caltable : po.cal).c_str());
        // When stdout is a pipe or a file it is buffered, and these lines would otherwise appear
        // after what the run writes to stderr.
        std::fflush(stdout);
    }
    quorvane_l1b_summary s = run_process(po);
    if (!so.quiet) {
        print_summary(po, s);
        std::printf("Look at the quicklook, or read the product with: ncdump -h %s\n", po.out.c_str());
    }
    return qc::kExitOk;
}

int cmd_info(int argc, char **argv)
{
    Args a(argc, argv, 2, {}, {}, kInfoHelp);
    if (a.positional().empty()) Args::usage(kInfoHelp, "info needs at least one FILE");
    quorvane_l1b_handle_signals();
    char message[4096];
    for (const std::string &path : a.positional()) {
        // Empties the buffer before each file, so that a child process started during the call has
        // no pending text of ours to write a second time, and earlier summaries are out before any
        // error message.
        std::fflush(stdout);
        int status = quorvane_l1b_info(path.c_str(), message, sizeof message);
        // Leaves the loop at the first failure; the summaries of the files before it have already
        // been printed.
        if (status != 0) throw qc::Error(status, message);
    }
    return qc::kExitOk;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fputs(kMainHelp, stderr);
        return qc::kExitUsage;
    }
    std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        std::fputs(kMainHelp, stdout);
        return qc::kExitOk;
    }
    if (cmd == "--version") {
        // The program's own version, then those of the libraries it runs with.
        std::printf("quorvane %s (libquorvane %s, %s form; libquorvane_l1b %s)\n", QUORVANE_VERSION_STRING,
                    quorvane_version(), quorvane_simd_form(nullptr), quorvane_l1b_version());
        return qc::kExitOk;
    }
    // Each command gets the full argc and argv, not a shifted copy, which is why the commands
    // start parsing at index 2 and can record the whole command line.
    static const std::map<std::string, std::function<int(int, char **)>> kCommands = {
        {"demo", cmd_demo}, {"synth", cmd_synth}, {"process", cmd_process}, {"info", cmd_info}};
    auto it = kCommands.find(cmd);
    if (it == kCommands.end()) {
        std::fprintf(stderr, "quorvane: unknown command '%s'\n\n%s", cmd.c_str(), kMainHelp);
        return qc::kExitUsage;
    }
    // libquorvane ignores an unknown pixel-loop form; the user hears of it.
    if (const char *warning = quorvane_l1b_simd_warning()) std::fprintf(stderr, "quorvane: %s\n", warning);
    // synth's outputs are the program's own (its static copy of the output
    // files); process and info hand the signals to the core's handler.
    qc::install_interrupt_handler();
    int status = qc::kExitOk;
    try {
        // Does not return for --help or a usage error, since Args ends the process itself; the
        // code below the handlers is then skipped.
        status = it->second(argc, argv);
    } catch (const qc::Error &e) {
        // Pushes out what the command has printed so far, so that the error message follows it
        // when both streams go to the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "quorvane: %s\n", e.what());
        // This handler stands ahead of the general one so that the error keeps its own exit
        // status; other standard exceptions, a failed allocation for example, end as internal
        // errors.
        status = e.code();
    } catch (const std::exception &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "quorvane: internal error: %s\n", e.what());
        status = qc::kExitInternal;
    }
    if (quorvane_l1b_product_left_open()) {
        // Its temporary file is gone already; HDF5's exit handler would crash.
        std::fflush(nullptr);
        // _Exit runs no exit handlers and need not flush stdio, hence the fflush(nullptr) before
        // it, which writes out all open output streams. The exit status is the same as on the
        // normal way out.
        std::_Exit(status);
    }
    return status;
}
