/*
 * Removes dust from a scanned frame using its infrared plane. First it calibrates how much red
 * leaks into infrared, then it hands the planes to dust removal. clean_frame finds the red, green
 * and blue planes, checks them against the layout, and calibrates on a decimated copy when the
 * frame is large. If that finds no clear film it calibrates on the whole frame. Calibration turns
 * both planes into log units, takes a weighted clear-film level, and fits a slope over clear 8 × 8
 * blocks, folding partial sums over chunks. The workspace's float buffers and mask block are
 * reused for the log planes and the decimated copies.
 */
#include "sequences/clean.h"

#include <cmath>
#include <string>

#include "dust/log_table.h"
#include "dust/pool.h"
#include "dust/remove.h"
#include "log/log.h"
#include "util/text.h"

namespace kestro {

namespace {

// The log target keeps the name it had when this code lived in src/scan/.
constexpr const char* kTarget = "kestro::scan::clean";

// A raw infrared sample above this is clear film.
constexpr uint16_t CLEAR_FILM_FLOOR = 8847;
// The calibration examines about this many pixels however large the frame.
constexpr std::size_t CALIBRATION_PIXELS = 2500000;
// Blocks per job of the block pass.
constexpr std::size_t BLOCK_GRAIN = 256;

// Channel code skipped when collecting the colour planes; every other code counts as a colour
// plane.
constexpr uint8_t INFRARED_CODE = 9;

// The floating square root is corrected in both directions, so the result is the exact floor even
// where double rounding is off by one.
std::size_t integer_sqrt(std::size_t v) {
    std::size_t r = static_cast<std::size_t>(std::sqrt(static_cast<double>(v)));
    while (r * r > v) --r;
    while ((r + 1) * (r + 1) <= v) ++r;
    return r;
}

ScannerError clean_error(std::string reason) { return ScannerError::unsupported("clean", std::move(reason)); }

}  // namespace

// Integer square root of the pixel count over the target. For example, 10,000,000 pixels give 4
// and a factor of 2, and 24,000,000 give 9 and a factor of 3. Frames under 2.5 million pixels give
// 0, which becomes 1.
std::size_t decimation_factor(std::size_t pixels) {
    const std::size_t m = integer_sqrt(pixels / CALIBRATION_PIXELS);
    return m == 0 ? 1 : m;
}

// Keeps every m-th pixel of every m-th row. With 10 columns and m = 3, columns 0, 3 and 6 are kept
// and column 9 is dropped. out must hold (rows / m) × (columns / m) values.
void decimate_plane_into(std::span<const uint16_t> plane, std::size_t columns, std::size_t m, std::span<uint16_t> out) {
    if (columns == 0 || m == 0) return;
    const std::size_t out_rows = plane.size() / columns / m;
    const std::size_t out_columns = columns / m;
    dust::for_rows(out_rows, [&](std::size_t i) {
        const uint16_t* src = plane.data() + i * m * columns;
        uint16_t* dst = out.data() + i * out_columns;
        for (std::size_t j = 0; j < out_columns; ++j) dst[j] = src[j * m];
    });
}

dust::Buffer<uint16_t> decimate_plane(std::span<const uint16_t> plane, std::size_t columns, std::size_t m) {
    if (columns == 0 || m == 0) return {};
    dust::Buffer<uint16_t> out((plane.size() / columns / m) * (columns / m));
    decimate_plane_into(plane, columns, m, out);
    return out;
}

// Only pixels in [begin, end) whose raw infrared is above the floor count, each weighted by its
// raw value squared. The sums are returned so that chunk results can be added by the fold.
ClearFilmSums accumulate_clear_film(ClearFilmSums sums, std::span<const uint16_t> infrared,
                                    std::span<const float> red_log, std::span<const float> infrared_log,
                                    std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) {
        if (infrared[p] <= CLEAR_FILM_FLOOR) continue;
        const double ir = infrared[p];
        const double w = ir * ir;
        sums.sw += w;
        sums.sr += w * static_cast<double>(red_log[p]);
        sums.si += w * static_cast<double>(infrared_log[p]);
    }
    return sums;
}

// Any pixel at or below the floor rejects the whole 8 × 8 block at (row, column). The caller must
// keep the block inside the plane.
void block_statistics(SlopeSums& sums, std::span<const uint16_t> infrared, std::span<const float> red_log,
                      std::span<const float> infrared_log, std::size_t columns, std::size_t row, std::size_t column) {
    const std::size_t origin = row * columns + column;
    for (std::size_t i = 0; i < 8; ++i)
        for (std::size_t j = 0; j < 8; ++j)
            if (infrared[origin + i * columns + j] <= CLEAR_FILM_FLOOR) return;

    float sum_i = 0.0f, sum_r = 0.0f, total = 0.0f;
    for (std::size_t i = 0; i < 8; ++i) {
        for (std::size_t j = 0; j < 8; ++j) {
            const std::size_t q = origin + i * columns + j;
            sum_i += infrared_log[q];
            sum_r += red_log[q];
            total += static_cast<float>(infrared[q]);
        }
    }
    const float mean_i = sum_i * (1.0f / 64.0f);
    const float mean_r = sum_r * (1.0f / 64.0f);

    // The block's four 4 × 4 corners are used: rows and columns offset by 0 or 4.
    static constexpr std::size_t QUARTERS[4][2] = {{0, 0}, {0, 4}, {4, 0}, {4, 4}};
    for (const auto& quarter : QUARTERS) {
        float qi = 0.0f, qr = 0.0f;
        for (std::size_t i = 0; i < 4; ++i) {
            for (std::size_t j = 0; j < 4; ++j) {
                const std::size_t q = origin + (quarter[0] + i) * columns + quarter[1] + j;
                qi += infrared_log[q];
                qr += red_log[q];
            }
        }
        const float d_i = qi * (1.0f / 16.0f) - mean_i;
        const float d_r = qr * (1.0f / 16.0f) - mean_r;
        // A zero red deviation gives an infinite or NaN ratio. That quarter is skipped, as is any
        // ratio beyond ±0.2.
        const float ratio = d_i / d_r;
        if (!std::isfinite(ratio) || std::fabs(ratio) > 0.2f) continue;
        // Weighted by the red deviation squared and the block's raw infrared total squared, so the
        // fitted slope is num / den.
        const float weight = d_r * d_r * total * total;
        sums.num += static_cast<double>(ratio) * static_cast<double>(weight);
        sums.den += static_cast<double>(weight);
    }
}

SlopeSums block_statistics_job(SlopeSums sums, std::span<const uint16_t> infrared, std::span<const float> red_log,
                               std::span<const float> infrared_log, std::size_t columns, std::size_t begin,
                               std::size_t end) {
    // Block k maps to row 8 × (k / per_row) and column 8 × (k % per_row). With 20 columns, per_row
    // is 2, and k = 5 is the block at row 16, column 8. Partial blocks at the edges are never
    // visited.
    const std::size_t per_row = columns / 8;
    for (std::size_t k = begin; k < end; ++k)
        block_statistics(sums, infrared, red_log, infrared_log, columns, 8 * (k / per_row), 8 * (k % per_row));
    return sums;
}

std::optional<Calibration> calibrate_infrared_crosstalk(std::span<const uint16_t> red,
                                                        std::span<const uint16_t> infrared, std::size_t rows,
                                                        std::size_t columns) {
    // Empty or short input gives nullopt. This overload supplies its own log buffers.
    const std::size_t n = rows * columns;
    if (n == 0 || red.size() < n || infrared.size() < n) return std::nullopt;
    dust::Buffer<float> red_log(n), infrared_log(n);
    return calibrate_infrared_crosstalk(red, infrared, rows, columns, red_log, infrared_log);
}

std::optional<Calibration> calibrate_infrared_crosstalk(std::span<const uint16_t> red,
                                                        std::span<const uint16_t> infrared, std::size_t rows,
                                                        std::size_t columns, std::span<float> red_log_out,
                                                        std::span<float> infrared_log_out) {
    const std::size_t n = rows * columns;
    // Sizes are checked before anything is written, and the inputs are trimmed to n so extra
    // samples are ignored.
    if (n == 0 || red.size() < n || infrared.size() < n || red_log_out.size() < n || infrared_log_out.size() < n)
        return std::nullopt;
    red = red.first(n);
    infrared = infrared.first(n);

    // 1. Both planes in log units.
    log_plane_into(red, red_log_out);
    log_plane_into(infrared, infrared_log_out);
    const std::span<const float> red_log = red_log_out.first(n);
    const std::span<const float> infrared_log = infrared_log_out.first(n);

    // 2. Clear-film level, weighted by the raw infrared squared.
    const ClearFilmSums clear = dust::fold(
        n, dust::CHUNK, ClearFilmSums{},
        [&](std::size_t begin, std::size_t end, ClearFilmSums acc) {
            return accumulate_clear_film(acc, infrared, red_log, infrared_log, begin, end);
        },
        [](const ClearFilmSums& a, const ClearFilmSums& b) {
            return ClearFilmSums{a.sw + b.sw, a.sr + b.sr, a.si + b.si};
        });
    // With no clear film there is no level to calibrate against, so nullopt is returned.
    if (clear.sw == 0.0) return std::nullopt;

    // 3. Slope of infrared detail against red detail inside clear 8 × 8 blocks.
    const std::size_t blocks = (columns / 8) * (rows / 8);
    const SlopeSums slope = dust::fold(
        blocks, BLOCK_GRAIN, SlopeSums{},
        [&](std::size_t begin, std::size_t end, SlopeSums acc) {
            return block_statistics_job(acc, infrared, red_log, infrared_log, columns, begin, end);
        },
        [](const SlopeSums& a, const SlopeSums& b) { return SlopeSums{a.num + b.num, a.den + b.den}; });

    // 4, 5.
    const float c = slope.den > 0.0 ? static_cast<float>(slope.num / slope.den) : 0.0f;
    const float mean_i = static_cast<float>(clear.si / clear.sw);
    const float mean_r = static_cast<float>(clear.sr / clear.sw);
    const float ir_ref = (mean_i - mean_r * c) / (1.0f - c);
    return Calibration{c, ir_ref};
}

Result<std::size_t, ScannerError> clean_frame(Planes& planes, const ImageLayout& layout,
                                              std::optional<ScannerModel> model) {
    // Callers that keep no workspace get a fresh one for this frame.
    dust::Workspace workspace;
    return clean_frame(planes, layout, model, workspace);
}

Result<std::size_t, ScannerError> clean_frame(Planes& planes, const ImageLayout& layout,
                                              std::optional<ScannerModel> model, dust::Workspace& workspace) {
    // 1. Red, green and blue among the colour planes.
    std::vector<uint8_t> codes;
    for (uint8_t code : layout.channels)
        if (code != INFRARED_CODE) codes.push_back(code);
    // at holds the first colour-plane index for codes 1, 2 and 3 (red, green, blue). A repeated
    // code keeps its first plane.
    std::optional<std::size_t> at[3];
    for (std::size_t i = 0; i < codes.size(); ++i)
        if (codes[i] >= 1 && codes[i] <= 3 && !at[codes[i] - 1]) at[codes[i] - 1] = i;
    if (!at[0] || !at[1] || !at[2])
        return err(clean_error("needs a red, green and blue plane, this pass has " + decimal_list(codes)));

    // 2. The unit family's profile.
    if (!known_model(model)) KESTRO_WARN(kTarget, "unrecognized scanner, cleaning with a default profile");
    // 3.
    const CleanSettings settings{layout.dpi, 0.97f, profile_for_model(model), false};

    // 4.
    if (!planes.infrared) return err(clean_error("needs the infrared pass"));

    // The planes must be those the layout describes; a mismatch would make
    // every index below meaningless.
    const std::size_t rows = layout.pixels;
    const std::size_t columns = layout.lines;
    const std::size_t n = rows * columns;
    const bool shaped = *at[0] < planes.color.size() && *at[1] < planes.color.size() && *at[2] < planes.color.size() &&
                        planes.color[*at[0]].size() == n && planes.color[*at[1]].size() == n &&
                        planes.color[*at[2]].size() == n && planes.infrared->size() == n;
    if (!shaped) return err(clean_error("the planes do not match the pass's image layout"));
    Plane& red = planes.color[*at[0]];
    Plane& green = planes.color[*at[1]];
    Plane& blue = planes.color[*at[2]];
    const Plane& infrared = *planes.infrared;

    // 5, 6. Calibrate on a copy reduced to about 2.5 million pixels; at a
    // factor of 1 that copy is the plane itself. The log planes go into the
    // float buffers that dust removal fills afterwards, and a reduced copy
    // (at most a quarter of the frame's pixels, 2 bytes each per plane) into
    // the block of masks.
    workspace.prepare(n);
    const std::span<float> red_log = workspace.first_floats();
    const std::span<float> infrared_log = workspace.second_floats();
    const std::size_t m = decimation_factor(n);
    std::optional<Calibration> calibration;
    // At a factor of 1 the frame is calibrated directly, and the log buffers get the full planes.
    if (m == 1) {
        calibration = calibrate_infrared_crosstalk(red, infrared, rows, columns, red_log, infrared_log);
    } else {
        const std::size_t small = (rows / m) * (columns / m);
        // Here m is at least 2, so small is at most n / 4. The two reduced planes take 2 × small
        // uint16 values, at most n bytes, inside the mask block.
        const std::span<uint16_t> small_planes(reinterpret_cast<uint16_t*>(workspace.masks().data()), 2 * small);
        const std::span<uint16_t> small_red = small_planes.first(small);
        const std::span<uint16_t> small_infrared = small_planes.subspan(small);
        decimate_plane_into(red, columns, m, small_red);
        decimate_plane_into(infrared, columns, m, small_infrared);
        calibration =
            calibrate_infrared_crosstalk(small_red, small_infrared, rows / m, columns / m, red_log, infrared_log);
    }

    // 7. At a factor of 1 the whole frame has just been calibrated, and a
    // second run could only find the same nothing.
    if (!calibration) {
        KESTRO_WARN(kTarget, "no clear film in the decimated prescan, calibrating off the whole frame");
        // The whole-frame retry runs only when the first attempt used a reduced copy. It also
        // rewrites the log buffers over the full frame.
        if (m > 1) calibration = calibrate_infrared_crosstalk(red, infrared, rows, columns, red_log, infrared_log);
        if (!calibration) return err(clean_error("no clear film in this frame to calibrate against"));
    }

    // 8.
    KESTRO_DEBUG(kTarget, "infrared calibration", log::field("cal", fmt_calibration_debug(*calibration)),
                 log::field("step", m));

    // 9.
    return remove_dust(red, green, blue, infrared, *calibration, rows, columns, settings, workspace);
}

}  // namespace kestro
