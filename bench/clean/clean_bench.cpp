// clean_frame on a synthetic 4000-dpi 35 mm frame (5782 × 3946, red, green,
// blue and infrared, 16-bit) with 0.1 % and 0.5 % dusty pixels: wall time
// with one thread and with all cores, megapixels per second and the peak
// memory the cleaning adds. Writes each frame, its truth, our result and the
// figures to a directory for inpaint_baseline.py, which runs the OpenCV
// baseline on the same frame.
//
//   clean_bench OUT_DIR [repeats]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

#include "dust/counting_new.h"
#include "dust/synthetic_frame.h"
#include "scan/clean.h"

#if !KESTRO_COUNT_NEW
#error "clean_bench measures memory through operator new: build it without sanitizers"
#endif

namespace {

constexpr std::size_t ROWS = 3946;     // pixels across the strip
constexpr std::size_t COLUMNS = 5782;  // lines along it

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

struct Run {
    double seconds = 0;
    std::size_t count = 0;
    std::size_t peak = 0;
    std::vector<std::vector<uint16_t>> planes;
};

// The median of `repeats` timed cleanings of fresh copies of the frame.
Run time_clean(const kestro::testing::SyntheticFrame& f, int repeats) {
    kestro::ImageLayout layout;
    layout.channels = {1, 2, 3, 9};
    layout.pixels = static_cast<uint32_t>(f.rows);
    layout.lines = static_cast<uint32_t>(f.columns);
    layout.dpi = 4000;
    std::vector<double> times;
    Run run;
    for (int i = 0; i < repeats; ++i) {
        kestro::Planes planes = planes_of(f);
        std::optional<kestro::Result<std::size_t, kestro::ScannerError>> r;
        double seconds = 0;
        const std::size_t peak = kestro::testing::peak_extra([&] {
            const auto start = std::chrono::steady_clock::now();
            r.emplace(kestro::clean_frame(planes, layout, kestro::ScannerModel::LS5000));
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        });
        if (!r->ok()) {
            std::fprintf(stderr, "clean_frame failed: %s\n", kestro::display_string(r->error()).c_str());
            std::exit(1);
        }
        run.peak = std::max(run.peak, peak);
        times.push_back(seconds);
        run.count = r->value();
        run.planes = std::move(planes.color);
    }
    std::sort(times.begin(), times.end());
    run.seconds = times[times.size() / 2];
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: clean_bench OUT_DIR [repeats]\n");
        return 2;
    }
    const std::filesystem::path out = argv[1];
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const int cores = tbb::info::default_concurrency();
    const std::size_t n = ROWS * COLUMNS;
    std::printf("clean_frame on a synthetic %zu x %zu frame (R, G, B, IR, 16-bit), %zu pixels\n", COLUMNS, ROWS, n);
    std::printf("cores: %d (hardware threads %u); median of %d runs\n", cores, std::thread::hardware_concurrency(),
                repeats);

    std::ofstream figures(out / "figures.txt");
    for (const double share : {0.001, 0.005}) {
        const std::string name = share < 0.003 ? "dust-0.1" : "dust-0.5";
        const auto f = kestro::testing::make_synthetic_frame(ROWS, COLUMNS, share, 4000);
        const Run all = time_clean(f, repeats);
        Run one;
        {
            tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
            one = time_clean(f, std::max(1, repeats / 2));
        }
        const bool identical = one.planes == all.planes && one.count == all.count;
        const double speedup = one.seconds / all.seconds;

        std::printf("\n[%s %%] dusty pixels %zu (%.3f %%), rebuilt %zu\n", name.c_str() + 5, f.dusty,
                    100.0 * double(f.dusty) / double(n), all.count);
        std::printf("  1 thread     %8.1f ms  %7.1f MP/s\n", one.seconds * 1e3, double(n) / one.seconds / 1e6);
        std::printf("  %2d threads   %8.1f ms  %7.1f MP/s\n", cores, all.seconds * 1e3, double(n) / all.seconds / 1e6);
        std::printf("  speed-up     %8.2f x  (target >= %.2f = 0.7 x %d cores: %s)\n", speedup, 0.7 * cores, cores,
                    speedup >= 0.7 * cores ? "met" : "NOT met");
        std::printf("  1 thread and all cores bit-identical: %s\n", identical ? "yes" : "NO");
        std::printf("  peak extra memory %.1f MiB = %.2f bytes/pixel (bound: 2 float buffers + 4 byte masks = 12)\n",
                    double(all.peak) / (1 << 20), double(all.peak) / double(n));

        const auto dir = out / name;
        std::filesystem::create_directories(dir);
        const char* ch[3] = {"red", "green", "blue"};
        for (int c = 0; c < 3; ++c) {
            write_npy(dir / (std::string("truth_") + ch[c] + ".npy"), f.truth[c], ROWS, COLUMNS, "<u2");
            write_npy(dir / (std::string("dusty_") + ch[c] + ".npy"), f.color[c], ROWS, COLUMNS, "<u2");
            write_npy(dir / (std::string("ours_") + ch[c] + ".npy"), all.planes[c], ROWS, COLUMNS, "<u2");
        }
        write_npy(dir / "infrared.npy", f.infrared, ROWS, COLUMNS, "<u2");
        write_npy(dir / "transmission.npy", f.transmission, ROWS, COLUMNS, "<f4");
        figures << name << ' ' << one.seconds << ' ' << all.seconds << ' ' << cores << ' ' << all.count << ' '
                << all.peak << ' ' << (identical ? 1 : 0) << '\n';
    }
    return 0;
}
