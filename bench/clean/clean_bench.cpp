// clean_frame against OpenCV's Navier-Stokes inpaint on a synthetic 4000-dpi
// 35 mm frame (5782 × 3946, red, green, blue and infrared, 16-bit) with 0.1 %
// and 0.5 % dusty pixels, the two sides timed in turn within one run so that
// the load of a shared machine falls on both alike.
//
// The OpenCV side is inpaint_baseline.py --serve, started once and kept
// alive beside this program: each repetition runs our cleaning of a fresh
// copy of the frame twice (as scan_frame cleans every frame, its buffers
// made and freed within the call, and in buffers the caller lends and keeps
// from the repetition before, which leaves making and freeing them out),
// then asks the baseline for one timed cv2.inpaint of the same frame; every
// other repetition runs the three the other way round, each after a short
// pause that lets the threads of the one before fall idle. Both sides run on one
// thread, then on all cores. Every figure is the median of `runs`
// repetitions, printed with the load average over them, and the ratio of
// ours to OpenCV's is taken between medians of the same run.
//
// Also: the peak memory each way of cleaning adds and the pages it touches
// for the first time, whether one thread and all cores give the same planes,
// and the same frame without dust, which cleaning must leave as it is.
// Writes each frame, its truth, our result and the figures to a directory,
// where inpaint_baseline.py then judges the errors of both sides.
//
//   clean_bench OUT_DIR [runs [PYTHON BASELINE_SCRIPT]]
//
// Without the baseline only our side is timed.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

#include "dust/counting_new.h"
#include "dust/synthetic_frame.h"
#include "dust/workspace.h"
#include "sequences/clean.h"

#if !KESTRO_COUNT_NEW
#error "clean_bench measures memory through operator new: build it without sanitizers"
#endif

namespace {

constexpr std::size_t ROWS = 3946;     // pixels across the strip
constexpr std::size_t COLUMNS = 5782;  // lines along it
// All cores: ours / OpenCV Navier-Stokes at 0.5 % dust, at most this.
constexpr double TARGET_RATIO = 0.7;
// The pause before each timed side, in milliseconds.
constexpr int SETTLE_MS = 50;

// A little-endian .npy file of a 2-D array.
template <class Samples>
void write_npy(const std::filesystem::path& path, const Samples& data, std::size_t rows, std::size_t columns,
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
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size() * sizeof(data[0])));
}

kestro::Planes planes_of(const kestro::testing::SyntheticFrame& f) {
    kestro::Planes p;
    for (const auto& c : f.color) p.color.push_back(c);
    p.infrared = f.infrared;
    return p;
}

kestro::ImageLayout layout_of(const kestro::testing::SyntheticFrame& f) {
    kestro::ImageLayout layout;
    layout.channels = {1, 2, 3, 9};
    layout.pixels = static_cast<uint32_t>(f.rows);
    layout.lines = static_cast<uint32_t>(f.columns);
    layout.dpi = 4000;
    return layout;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// The one-minute load average of the machine.
double load_average() {
    std::ifstream in("/proc/loadavg");
    double load = -1;
    in >> load;
    return load;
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

// One timed figure: its times and the load average at each of them.
struct Figure {
    std::vector<double> seconds, loads;
    void add(double s) {
        seconds.push_back(s);
        loads.push_back(load_average());
    }
    double med() const { return median(seconds); }
    std::string load_text() const {
        char text[64];
        std::snprintf(text, sizeof text, "load %.1f (%.1f-%.1f)", median(loads),
                      *std::min_element(loads.begin(), loads.end()), *std::max_element(loads.begin(), loads.end()));
        return text;
    }
};

// inpaint_baseline.py --serve, kept alive for the whole run: one request
// line, one answer line.
class Baseline {
public:
    Baseline(const std::string& python, const std::string& script, const std::filesystem::path& out, int cores) {
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) fail("pipe");
        pid_ = fork();
        if (pid_ < 0) fail("fork");
        if (pid_ == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            close(to_child[1]);
            close(from_child[0]);
            // NumPy would ask for huge pages for its large arrays (and so for
            // cv2's results); our buffers get the system's ordinary pages,
            // and so does the baseline.
            setenv("NUMPY_MADVISE_HUGEPAGE", "0", 1);
            const std::string dir = out.string(), threads = std::to_string(cores);
            execlp(python.c_str(), python.c_str(), script.c_str(), "--serve", dir.c_str(), threads.c_str(),
                   static_cast<char*>(nullptr));
            std::perror("exec of the baseline");
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        to_ = fdopen(to_child[1], "w");
        from_ = fdopen(from_child[0], "r");
        if (!to_ || !from_) fail("fdopen");
        const std::string hello = read_line();
        if (hello.rfind("ready", 0) != 0) fail("the baseline did not start");
        std::printf("baseline: %s\n", hello.c_str() + 6);
    }
    ~Baseline() {
        std::fputs("quit\n", to_);
        std::fclose(to_);
        std::fclose(from_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    Baseline(const Baseline&) = delete;
    Baseline& operator=(const Baseline&) = delete;

    // One timed cv2.inpaint of a frame; `same` answers whether the strips
    // gave the one-thread result (all cores only).
    double time(const std::string& frame, bool all_cores, bool* same) {
        std::fprintf(to_, "time %s ns %s\n", frame.c_str(), all_cores ? "all" : "1");
        std::fflush(to_);
        std::istringstream answer(read_line());
        double seconds = 0;
        std::string identical;
        answer >> seconds >> identical;
        if (!answer) fail("the baseline gave no time");
        if (same && identical == "0") *same = false;
        return seconds;
    }

private:
    [[noreturn]] static void fail(const char* what) {
        std::fprintf(stderr, "clean_bench: %s (%s)\n", what, std::strerror(errno));
        std::exit(1);
    }
    std::string read_line() {
        char line[512];
        if (!std::fgets(line, sizeof line, from_)) fail("the baseline ended");
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }

    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

// One cleaning of a fresh copy of the frame: in the buffers of `workspace`,
// lent and kept by the caller (made by the cleaning when they were not made
// for this frame yet), or without one, as scan_frame cleans, the buffers
// made and freed within the call (both timed). Answers its seconds; the
// planes and the count go to the arguments.
double clean_once(const kestro::testing::SyntheticFrame& f, kestro::dust::Workspace* workspace,
                  std::vector<kestro::Plane>* planes_out = nullptr, std::size_t* count = nullptr) {
    kestro::Planes planes = planes_of(f);
    const kestro::ImageLayout layout = layout_of(f);
    std::optional<kestro::Result<std::size_t, kestro::ScannerError>> r;
    const double seconds = seconds_of([&] {
        r.emplace(workspace ? kestro::clean_frame(planes, layout, kestro::ScannerModel::LS5000, *workspace)
                            : kestro::clean_frame(planes, layout, kestro::ScannerModel::LS5000));
    });
    if (!r->ok()) {
        std::fprintf(stderr, "clean_frame failed: %s\n", kestro::display_string(r->error()).c_str());
        std::exit(1);
    }
    if (count) *count = r->value();
    if (planes_out) *planes_out = std::move(planes.color);
    return seconds;
}

// A cleaning as scan_frame runs it.
double clean_call(const kestro::testing::SyntheticFrame& f, std::vector<kestro::Plane>* planes_out = nullptr,
                  std::size_t* count = nullptr) {
    return clean_once(f, nullptr, planes_out, count);
}

// The figures of one frame at one thread count.
struct Timed {
    Figure call, lent, opencv;
    bool opencv_same = true;
};

Timed time_frame(const kestro::testing::SyntheticFrame& f, const std::string& name, bool all_cores, int runs,
                 Baseline* baseline) {
    Timed t;
    kestro::dust::Workspace workspace;
    // Once each untimed: the lent buffers made, the pool, the log table, the
    // baseline's frame loaded and its strips checked against one thread.
    clean_call(f);
    clean_once(f, &workspace);
    if (baseline) baseline->time(name, all_cores, &t.opencv_same);
    // Before each side a pause, so that the threads of the side before (the
    // pool's workers spin a while once their work is done) are idle again.
    auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(SETTLE_MS)); };
    for (int i = 0; i < runs; ++i) {
        auto call = [&] {
            settle();
            t.call.add(clean_call(f));
        };
        auto lent = [&] {
            settle();
            t.lent.add(clean_once(f, &workspace));
        };
        auto opencv = [&] {
            if (!baseline) return;
            settle();
            t.opencv.add(baseline->time(name, all_cores, &t.opencv_same));
        };
        if (i % 2 == 0) {
            call();
            lent();
            opencv();
        } else {
            opencv();
            lent();
            call();
        }
    }
    return t;
}

void print_figure(const char* label, const Figure& f) {
    std::printf("    %-48s %8.1f ms  n=%zu  %s\n", label, f.med() * 1e3, f.seconds.size(), f.load_text().c_str());
}

// Ratios of ours to OpenCV's: between the medians, and the median of the
// ratios of each repetition.
struct Ratio {
    double of_medians = 0, median_of_ratios = 0;
};

Ratio ratio(const Figure& ours, const Figure& theirs) {
    Ratio r;
    if (theirs.seconds.empty()) return r;
    r.of_medians = ours.med() / theirs.med();
    std::vector<double> each;
    for (std::size_t i = 0; i < ours.seconds.size() && i < theirs.seconds.size(); ++i)
        each.push_back(ours.seconds[i] / theirs.seconds[i]);
    r.median_of_ratios = median(each);
    return r;
}

// Peak memory a cleaning adds and the pages it touches for the first time.
struct Footprint {
    std::size_t peak = 0;
    long faults = 0;
};

// `workspace`: lent buffers; none: as scan_frame cleans.
Footprint footprint(const kestro::testing::SyntheticFrame& f, kestro::dust::Workspace* workspace) {
    kestro::Planes planes = planes_of(f);
    const kestro::ImageLayout layout = layout_of(f);
    Footprint fp;
    fp.peak = kestro::testing::peak_extra([&] {
        const long before = minor_faults();
        const auto r = workspace ? kestro::clean_frame(planes, layout, kestro::ScannerModel::LS5000, *workspace)
                                 : kestro::clean_frame(planes, layout, kestro::ScannerModel::LS5000);
        fp.faults = minor_faults() - before;
        if (!r.ok()) std::exit(1);
    });
    return fp;
}

std::size_t changed_samples(const std::vector<kestro::Plane>& planes, const kestro::testing::SyntheticFrame& f) {
    std::size_t changed = 0;
    for (int c = 0; c < 3; ++c)
        for (std::size_t p = 0; p < planes[c].size(); ++p) changed += planes[c][p] != f.color[c][p];
    return changed;
}

void write_frame(const std::filesystem::path& dir, const kestro::testing::SyntheticFrame& f) {
    std::filesystem::create_directories(dir);
    const char* ch[3] = {"red", "green", "blue"};
    for (int c = 0; c < 3; ++c) {
        write_npy(dir / (std::string("truth_") + ch[c] + ".npy"), f.truth[c], ROWS, COLUMNS, "<u2");
        write_npy(dir / (std::string("dusty_") + ch[c] + ".npy"), f.color[c], ROWS, COLUMNS, "<u2");
    }
    write_npy(dir / "infrared.npy", f.infrared, ROWS, COLUMNS, "<u2");
    write_npy(dir / "transmission.npy", f.transmission, ROWS, COLUMNS, "<f4");
}

void write_ours(const std::filesystem::path& dir, const std::vector<kestro::Plane>& planes) {
    const char* ch[3] = {"red", "green", "blue"};
    for (int c = 0; c < 3; ++c)
        write_npy(dir / (std::string("ours_") + ch[c] + ".npy"), planes[c], ROWS, COLUMNS, "<u2");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc == 4) {
        std::fprintf(stderr, "usage: clean_bench OUT_DIR [runs [PYTHON BASELINE_SCRIPT]]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const std::filesystem::path out = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    const int cores = tbb::info::default_concurrency();
    const std::size_t n = ROWS * COLUMNS;
    std::printf("clean_frame on a synthetic %zu x %zu frame (R, G, B, IR, 16-bit), %zu pixels\n", COLUMNS, ROWS, n);
    std::printf(
        "cores: %d (hardware threads %u); every time is the median of %d repetitions, each running the "
        "sides in turn;\nload: the 1-minute load average, median (min-max) over the repetitions\n",
        cores, std::thread::hardware_concurrency(), runs);

    std::ofstream figures(out / "figures.txt");
    figures << "runs=" << runs << " cores=" << cores << '\n';

    struct Frame {
        std::string name;
        kestro::testing::SyntheticFrame f;
    };
    std::vector<Frame> frames;
    for (const double share : {0.001, 0.005}) {
        frames.push_back({share < 0.003 ? "dust-0.1" : "dust-0.5",
                          kestro::testing::make_synthetic_frame(ROWS, COLUMNS, share, 4000)});
        write_frame(out / frames.back().name, frames.back().f);
    }
    std::optional<Baseline> baseline;
    if (argc > 4) baseline.emplace(argv[3], argv[4], out, cores);

    std::vector<std::string> verdicts;
    for (const Frame& frame : frames) {
        const auto& f = frame.f;
        // The planes of one thread and of all cores, in the call's own
        // buffers and in lent ones alike.
        std::vector<kestro::Plane> all_planes, one_planes, lent_planes;
        std::size_t all_count = 0, one_count = 0, lent_count = 0;
        clean_call(f, &all_planes, &all_count);
        {
            kestro::dust::Workspace workspace;
            clean_once(f, &workspace);
            clean_once(f, &workspace, &lent_planes, &lent_count);
        }
        {
            tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
            clean_call(f, &one_planes, &one_count);
        }
        const bool identical =
            one_planes == all_planes && one_count == all_count && lent_planes == all_planes && lent_count == all_count;

        Timed one, all;
        {
            tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
            one = time_frame(f, frame.name, false, runs, baseline ? &*baseline : nullptr);
        }
        all = time_frame(f, frame.name, true, runs, baseline ? &*baseline : nullptr);

        const Footprint call = footprint(f, nullptr);
        kestro::dust::Workspace workspace;
        footprint(f, &workspace);
        const Footprint lent = footprint(f, &workspace);

        std::printf("\n[%s %%] dusty pixels %zu (%.3f %%), rebuilt %zu\n", frame.name.c_str() + 5, f.dusty,
                    100.0 * double(f.dusty) / double(n), all_count);
        for (const bool single : {true, false}) {
            const Timed& t = single ? one : all;
            std::printf("  %s\n", single ? "1 thread (OpenCV: cv2.setNumThreads(1), one call per plane)"
                                         : (std::to_string(cores) + " threads (OpenCV: strips of rows on " +
                                            std::to_string(cores) + " Python threads)")
                                               .c_str());
            print_figure("kestro clean_frame, as scan_frame cleans", t.call);
            print_figure("kestro clean_frame, in lent buffers", t.lent);
            if (!baseline) continue;
            print_figure("cv2.inpaint Navier-Stokes, mask A", t.opencv);
            const Ratio r_call = ratio(t.call, t.opencv), r_lent = ratio(t.lent, t.opencv);
            std::printf(
                "    ours / OpenCV: as scan_frame cleans %.3f, in lent buffers %.3f (medians); median of the "
                "per-repetition ratios %.3f and %.3f\n",
                r_call.of_medians, r_lent.of_medians, r_call.median_of_ratios, r_lent.median_of_ratios);
            if (!single) {
                std::printf("    OpenCV's strips give its one-thread result: %s\n", t.opencv_same ? "yes" : "NO");
                if (!t.opencv_same)
                    verdicts.push_back(frame.name +
                                       ": OpenCV's strips differ from its one-thread "
                                       "result; its all-core time is not a fair figure");
            }
            if (!single && frame.name == "dust-0.5") {
                char line[320];
                std::snprintf(line, sizeof line,
                              "all cores, 0.5 %% dust, ours / cv2.inpaint Navier-Stokes <= %.1f: as scan_frame "
                              "cleans %.3f %s; in lent buffers %.3f %s (medians of %d, load %s)",
                              TARGET_RATIO, r_call.of_medians, r_call.of_medians <= TARGET_RATIO ? "met" : "NOT met",
                              r_lent.of_medians, r_lent.of_medians <= TARGET_RATIO ? "met" : "NOT met", runs,
                              t.call.load_text().c_str() + 5);
                verdicts.insert(verdicts.begin(), line);
            }
        }
        const double speedup = one.call.med() / all.call.med();
        std::printf("  speed-up (as scan_frame cleans) %.2f x on %d cores; in lent buffers %.2f x\n", speedup, cores,
                    one.lent.med() / all.lent.med());
        if (frame.name == "dust-0.5") {
            char line[160];
            std::snprintf(line, sizeof line, "speed-up at 0.5 %% dust %.2f x on %d cores, target >= %.2f: %s", speedup,
                          cores, 0.7 * cores, speedup >= 0.7 * cores ? "met" : "NOT met");
            verdicts.push_back(line);
        }
        std::printf("  1 thread, all cores and lent buffers give the same planes: %s\n", identical ? "yes" : "NO");
        // Finding holds two float buffers and three byte masks, the defect
        // list and the repaired samples inside the masks when they fit.
        std::printf(
            "  peak extra memory: as scan_frame cleans %.1f MiB = %.2f bytes/pixel, in lent buffers %.2f "
            "bytes/pixel (bound: max(11 + 4s, 8 + 10s), s the share of pixels listed, here at least the %.4f "
            "rebuilt)\n",
            double(call.peak) / (1 << 20), double(call.peak) / double(n), double(lent.peak) / double(n),
            double(all_count) / double(n));
        std::printf(
            "  pages touched for the first time in one cleaning: as scan_frame cleans %ld, in lent buffers "
            "%ld\n",
            call.faults, lent.faults);

        write_ours(out / frame.name, all_planes);
        figures << "frame=" << frame.name << " one=" << one.call.med() << " all=" << all.call.med()
                << " one_lent=" << one.lent.med() << " all_lent=" << all.lent.med() << " ns_one=" << one.opencv.med()
                << " ns_all=" << all.opencv.med() << " count=" << all_count << " peak=" << call.peak
                << " identical=" << (identical ? 1 : 0) << '\n';
    }
    baseline.reset();

    // Film without dust: nothing to rebuild, nothing to change.
    {
        const auto f = kestro::testing::make_synthetic_frame(ROWS, COLUMNS, 0.0, 4000);
        std::vector<kestro::Plane> planes;
        std::size_t count = 0;
        clean_call(f, &planes, &count);
        const std::size_t changed = changed_samples(planes, f);
        std::printf("\n[dust-free film] rebuilt %zu pixels, changed %zu samples (should be 0 and 0: %s)\n", count,
                    changed, count == 0 && changed == 0 ? "yes" : "NO");
        write_frame(out / "dust-free", f);
        write_ours(out / "dust-free", planes);
        figures << "frame=dust-free count=" << count << " changed=" << changed << '\n';
    }

    std::printf("\nThe machine may be shared with other work: compare figures only with the load beside them.\n");
    for (const std::string& v : verdicts) std::printf("verdict: %s\n", v.c_str());
    return 0;
}
