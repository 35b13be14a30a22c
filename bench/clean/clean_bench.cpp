// clean_frame on a synthetic 4000-dpi 35 mm frame (5782 × 3946, red, green,
// blue and infrared, 16-bit) with 0.1 % and 0.5 % dusty pixels: wall time
// with one thread and with all cores, megapixels per second, the peak memory
// the cleaning adds and the pages it touches for the first time; the same
// frame without dust, which cleaning must leave as it is; and the log-domain
// conversion of a whole plane against memcpy of the same plane, each into a
// fresh buffer and into one reused from an earlier pass. Every timed figure
// is the median of the same number of runs. Writes each frame, its truth,
// our result and the figures to a directory for inpaint_baseline.py, which
// runs the OpenCV baseline on the same frames.
//
//   clean_bench OUT_DIR [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

#include "dust/buffer.h"
#include "dust/counting_new.h"
#include "dust/log_table.h"
#include "dust/pool.h"
#include "dust/synthetic_frame.h"
#include "sequences/clean.h"

#if !KESTRO_COUNT_NEW
#error "clean_bench measures memory through operator new: build it without sanitizers"
#endif

namespace {

constexpr std::size_t ROWS = 3946;     // pixels across the strip
constexpr std::size_t COLUMNS = 5782;  // lines along it

// Reusing buffers across passes counts as worth it when it would save at
// least this share of a cleaning's time.
constexpr double WORTH_SHARE = 0.10;

// A little-endian .npy file of a 2-D array.
template <class T>
void write_npy(const std::filesystem::path& path, const std::vector<T>& data, std::size_t rows, std::size_t columns,
               const char* descr) {
    std::string header = "{'descr': '" + std::string(descr) + "', 'fortran_order': False, 'shape': (" +
                         std::to_string(rows) + ", " + std::to_string(columns) + "), }";
    while ((10 + header.size() + 1) % 64 != 0) header += ' ';
    header += '\n';
    std::ofstream out(path, std::ios::binary);
    out.write("\x93NUMPY\x01\x00", 8);
    const uint16_t len = static_cast<uint16_t>(header.size());
    out.put(static_cast<char>(len & 0xFF));
    out.put(static_cast<char>(len >> 8));
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size() * sizeof(T)));
}

kestro::Planes planes_of(const kestro::testing::SyntheticFrame& f) {
    kestro::Planes p;
    for (const auto& c : f.color) p.color.push_back(c);
    p.infrared = f.infrared;
    return p;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Minor page faults of the process so far: each is a page touched for the
// first time since it was mapped.
long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

double seconds_of(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Run {
    double seconds = 0;
    std::size_t count = 0;
    std::size_t peak = 0;
    long faults = 0;  // in the last run
    std::vector<std::vector<uint16_t>> planes;
};

// The median of `runs` timed cleanings of fresh copies of the frame.
Run time_clean(const kestro::testing::SyntheticFrame& f, int runs) {
    kestro::ImageLayout layout;
    layout.channels = {1, 2, 3, 9};
    layout.pixels = static_cast<uint32_t>(f.rows);
    layout.lines = static_cast<uint32_t>(f.columns);
    layout.dpi = 4000;
    std::vector<double> times;
    Run run;
    for (int i = 0; i < runs; ++i) {
        kestro::Planes planes = planes_of(f);
        std::optional<kestro::Result<std::size_t, kestro::ScannerError>> r;
        double seconds = 0;
        long faults = 0;
        const std::size_t peak = kestro::testing::peak_extra([&] {
            const long faults_before = minor_faults();
            seconds = seconds_of([&] { r.emplace(kestro::clean_frame(planes, layout, kestro::ScannerModel::LS5000)); });
            faults = minor_faults() - faults_before;
        });
        if (!r->ok()) {
            std::fprintf(stderr, "clean_frame failed: %s\n", kestro::display_string(r->error()).c_str());
            std::exit(1);
        }
        run.peak = std::max(run.peak, peak);
        run.faults = faults;
        times.push_back(seconds);
        run.count = r->value();
        run.planes = std::move(planes.color);
    }
    run.seconds = median(times);
    return run;
}

// The log-domain conversion of one whole plane and memcpy of the same
// plane, both in the pool's chunks of 65536 samples, each into a buffer
// allocated for the call (as log_plane_from_u16 does) and into a buffer
// that an earlier pass has already touched.
struct LogFigures {
    double fresh = 0, reused = 0, copy_fresh = 0, copy_reused = 0, free_fresh = 0;
    long faults_fresh = 0;  // minor faults of one conversion into a fresh buffer
};

LogFigures time_log_conversion(std::span<const uint16_t> plane, int runs) {
    namespace dust = kestro::dust;
    const std::size_t n = plane.size();
    const auto convert_into = [&](std::span<float> out) {
        dust::for_chunks(n, [&](std::size_t begin, std::size_t end) {
            kestro::log_lookup_chunk(plane.subspan(begin, end - begin), out.subspan(begin, end - begin));
        });
    };
    const auto copy_into = [&](std::span<uint16_t> out) {
        dust::for_chunks(n, [&](std::size_t begin, std::size_t end) {
            std::memcpy(out.data() + begin, plane.data() + begin, (end - begin) * sizeof(uint16_t));
        });
    };
    dust::Buffer<float> kept(n);
    dust::Buffer<uint16_t> kept_copy(n);
    convert_into(kept);
    copy_into(kept_copy);

    std::vector<double> fresh, reused, copy_fresh, copy_reused, freed;
    LogFigures figures;
    for (int i = 0; i < runs; ++i) {
        dust::Buffer<float> out;
        const long faults_before = minor_faults();
        fresh.push_back(seconds_of([&] { out = kestro::log_plane_from_u16(plane); }));
        figures.faults_fresh = minor_faults() - faults_before;
        if (out.size() != n || out[n / 2] != kept[n / 2]) std::abort();
        freed.push_back(seconds_of([&] { dust::release(out); }));

        reused.push_back(seconds_of([&] { convert_into(kept); }));

        dust::Buffer<uint16_t> copy;
        copy_fresh.push_back(seconds_of([&] {
            copy = dust::Buffer<uint16_t>(n);
            copy_into(copy);
        }));
        if (copy[n / 2] != plane[n / 2]) std::abort();
        dust::release(copy);

        copy_reused.push_back(seconds_of([&] { copy_into(kept_copy); }));
    }
    figures.fresh = median(fresh);
    figures.reused = median(reused);
    figures.copy_fresh = median(copy_fresh);
    figures.copy_reused = median(copy_reused);
    figures.free_fresh = median(freed);
    return figures;
}

void print_log_figures(const char* label, const LogFigures& f) {
    const double touch = f.fresh - f.reused;
    std::printf("  %-12s log_plane_from_u16 %7.1f ms fresh, %7.1f ms reused (first touch %4.0f %% of fresh; "
                "freeing the fresh buffer %.1f ms more)\n",
                label, f.fresh * 1e3, f.reused * 1e3, 100.0 * touch / f.fresh, f.free_fresh * 1e3);
    std::printf("  %-12s memcpy             %7.1f ms fresh, %7.1f ms reused; conversion / memcpy: %.2f x fresh, "
                "%.2f x reused\n",
                "", f.copy_fresh * 1e3, f.copy_reused * 1e3, f.fresh / f.copy_fresh, f.reused / f.copy_reused);
}

std::size_t changed_samples(const std::vector<std::vector<uint16_t>>& planes, const kestro::testing::SyntheticFrame& f) {
    std::size_t changed = 0;
    for (int c = 0; c < 3; ++c)
        for (std::size_t p = 0; p < planes[c].size(); ++p) changed += planes[c][p] != f.color[c][p];
    return changed;
}

void write_frame(const std::filesystem::path& dir, const kestro::testing::SyntheticFrame& f, const Run& ours) {
    std::filesystem::create_directories(dir);
    const char* ch[3] = {"red", "green", "blue"};
    for (int c = 0; c < 3; ++c) {
        write_npy(dir / (std::string("truth_") + ch[c] + ".npy"), f.truth[c], ROWS, COLUMNS, "<u2");
        write_npy(dir / (std::string("dusty_") + ch[c] + ".npy"), f.color[c], ROWS, COLUMNS, "<u2");
        write_npy(dir / (std::string("ours_") + ch[c] + ".npy"), ours.planes[c], ROWS, COLUMNS, "<u2");
    }
    write_npy(dir / "infrared.npy", f.infrared, ROWS, COLUMNS, "<u2");
    write_npy(dir / "transmission.npy", f.transmission, ROWS, COLUMNS, "<f4");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: clean_bench OUT_DIR [runs]\n");
        return 2;
    }
    const std::filesystem::path out = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const int cores = tbb::info::default_concurrency();
    const std::size_t n = ROWS * COLUMNS;
    std::printf("clean_frame on a synthetic %zu x %zu frame (R, G, B, IR, 16-bit), %zu pixels\n", COLUMNS, ROWS, n);
    std::printf("cores: %d (hardware threads %u); every time is the median of %d runs\n", cores,
                std::thread::hardware_concurrency(), runs);

    std::ofstream figures(out / "figures.txt");
    figures << "runs=" << runs << " cores=" << cores << '\n';
    struct Cleaning {
        std::string name;
        double one, all;
        long faults;
    };
    std::vector<Cleaning> cleanings;
    std::optional<kestro::testing::SyntheticFrame> first;
    for (const double share : {0.001, 0.005}) {
        const std::string name = share < 0.003 ? "dust-0.1" : "dust-0.5";
        auto f = kestro::testing::make_synthetic_frame(ROWS, COLUMNS, share, 4000);
        const Run all = time_clean(f, runs);
        Run one;
        {
            tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
            one = time_clean(f, runs);
        }
        const bool identical = one.planes == all.planes && one.count == all.count;
        const double speedup = one.seconds / all.seconds;

        std::printf("\n[%s %%] dusty pixels %zu (%.3f %%), rebuilt %zu\n", name.c_str() + 5, f.dusty,
                    100.0 * double(f.dusty) / double(n), all.count);
        std::printf("  1 thread     %8.1f ms  %7.1f MP/s\n", one.seconds * 1e3, double(n) / one.seconds / 1e6);
        std::printf("  %2d threads   %8.1f ms  %7.1f MP/s\n", cores, all.seconds * 1e3, double(n) / all.seconds / 1e6);
        std::printf("  speed-up     %8.2f x  (target >= %.2f = 0.7 x %d cores, judged at 0.5 %%: %s)\n", speedup,
                    0.7 * cores, cores, speedup >= 0.7 * cores ? "met" : "NOT met");
        std::printf("  1 thread and all cores bit-identical: %s\n", identical ? "yes" : "NO");
        // Finding holds two float buffers and three byte masks plus a 4-byte
        // index per listed pixel; repairing, two float buffers and 10 bytes
        // per listed pixel (its index and three new samples).
        std::printf("  peak extra memory %.1f MiB = %.2f bytes/pixel (bound: max(11 + 4s, 8 + 10s), s the share of "
                    "pixels listed, here at least the %.4f rebuilt)\n",
                    double(all.peak) / (1 << 20), double(all.peak) / double(n), double(all.count) / double(n));
        std::printf("  pages touched for the first time in one cleaning: %ld\n", all.faults);
        cleanings.push_back({name, one.seconds, all.seconds, all.faults});

        write_frame(out / name, f, all);
        figures << "frame=" << name << " one=" << one.seconds << " all=" << all.seconds << " count=" << all.count
                << " peak=" << all.peak << " identical=" << (identical ? 1 : 0) << '\n';
        if (!first) first = std::move(f);
    }

    // Film without dust: nothing to rebuild, nothing to change.
    {
        const auto f = kestro::testing::make_synthetic_frame(ROWS, COLUMNS, 0.0, 4000);
        const Run all = time_clean(f, 1);
        const std::size_t changed = changed_samples(all.planes, f);
        std::printf("\n[dust-free film] rebuilt %zu pixels, changed %zu samples (should be 0 and 0: %s)\n", all.count,
                    changed, all.count == 0 && changed == 0 ? "yes" : "NO");
        write_frame(out / "dust-free", f, all);
        figures << "frame=dust-free count=" << all.count << " changed=" << changed << '\n';
    }

    // The log-domain conversion of a whole plane.
    std::printf("\n[log_plane_from_u16] the red plane, %zu samples (%.1f MB in, %.1f MB out)\n", n, n * 2 / 1e6,
                n * 4 / 1e6);
    const LogFigures all_log = time_log_conversion(first->color[0], runs);
    LogFigures one_log;
    {
        tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
        one_log = time_log_conversion(first->color[0], runs);
    }
    print_log_figures((std::to_string(cores) + " threads").c_str(), all_log);
    print_log_figures("1 thread", one_log);

    // What reusing the cleaning's buffers across its passes would save: its
    // first touches, at what one first touch costs in the conversion above,
    // with the same number of threads.
    bool worth = false;
    for (const bool single : {false, true}) {
        const LogFigures& log = single ? one_log : all_log;
        const double touch = log.fresh - log.reused;
        const std::string threads = single ? "1 thread" : std::to_string(cores) + " threads";
        if (log.faults_fresh <= 0 || touch <= 0) {
            std::printf("  %s: a fresh buffer cost no more than a reused one\n", threads.c_str());
            continue;
        }
        const double per_page = touch / double(log.faults_fresh);
        std::printf("  %s: one first-touched page costs %.2f us (%ld pages in the fresh conversion)\n",
                    threads.c_str(), per_page * 1e6, log.faults_fresh);
        for (const Cleaning& c : cleanings) {
            const double seconds = single ? c.one : c.all;
            const double saving = per_page * double(c.faults);
            worth = worth || saving >= WORTH_SHARE * seconds;
            std::printf("    [%s %%] clean_frame touches %ld fresh pages: about %.1f ms of its %.1f ms (%.0f %%)\n",
                        c.name.c_str() + 5, c.faults, saving * 1e3, seconds * 1e3, 100.0 * saving / seconds);
        }
    }
    std::printf("  reusing buffers across the passes of a frame would %s (the bar: saving >= %.0f %% of a cleaning "
                "at either thread count)\n",
                worth ? "be worth it" : "not be worth it", WORTH_SHARE * 100);
    return 0;
}
