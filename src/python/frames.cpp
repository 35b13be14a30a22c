#include "python/frames.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "finding/finder.h"
#include "protocol/codes.h"
#include "protocol/film.h"
#include "protocol/flags.h"
#include "protocol/planes.h"
#include "protocol/window.h"
#include "python/args.h"
#include "python/channel_names.h"
#include "python/doc_texts.h"
#include "python/errors.h"
#include "python/progress.h"
#include "python/results.h"
#include "python/session.h"
#include "sequences/frame.h"
#include "session/session.h"
#include "util/text.h"

namespace kestro::py {

namespace {

constexpr auto kDiscoverFramesText =
    docs::with_signature("discover_frames($self, format=None, progress=None)\n--\n\n", docs::kDiscoverFrames);
constexpr auto kScanFrameText = docs::with_signature(
    "scan_frame($self, frame, dpi=None, samples=1, superfine=False, infrared=False, clean=False, "
    "lock_white_balance=True, exposures=None, focus=None, progress=None)\n--\n\n",
    docs::kScanFrame);
constexpr auto kMeterFrameText = docs::with_signature(
    "meter_frame($self, frame, infrared=False, lock_white_balance=True, progress=None)\n--\n\n", docs::kMeterFrame);
constexpr auto kFocusFrameText =
    docs::with_signature("focus_frame($self, frame, focus=None)\n--\n\n", docs::kFocusFrame);

}  // namespace

const char* const kDiscoverFramesDoc = kDiscoverFramesText.c_str();
const char* const kScanFrameDoc = kScanFrameText.c_str();
const char* const kMeterFrameDoc = kMeterFrameText.c_str();
const char* const kFocusFrameDoc = kFocusFrameText.c_str();

namespace {

// ---- argument conversion -----------------------------------------------------------

// Whether `o` is a mapping: a dict, or an instance of collections.abc.Mapping
// (a MappingProxyType, a UserDict, any registered class). A sequence, which
// also answers [], is not one. -1 with an exception set when the check failed.
int is_mapping(PyObject* o) {
    if (PyDict_Check(o)) return 1;
    Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
    if (!abc) return -1;
    Ref mapping = Ref::steal(PyObject_GetAttrString(abc.get(), "Mapping"));
    if (!mapping) return -1;
    return PyObject_IsInstance(o, mapping.get());
}

// `exposures`: None or absent, or a mapping of str keys and u32 values. Two
// keys of one channel leave one of their values.
bool exposures_argument(PyObject* o, std::optional<Exposures>& out) {
    if (o == nullptr || o == Py_None) return true;
    const int mapping = is_mapping(o);
    if (mapping < 0) return noted("exposures");
    if (mapping == 0) {
        argument_type_error("exposures", "a mapping", o);
        return noted("exposures");
    }
    Exposures map;
    // The items once, in a list of its own: converting a value may run the
    // caller's code, which could change the mapping under an iteration.
    Ref items = Ref::steal(PyMapping_Items(o));
    if (!items) return noted("exposures");
    const Py_ssize_t n = PyList_Size(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GetItem(items.get(), i);
        // A mapping of the caller's own makes its items() as it likes.
        if (!PyTuple_Check(item) || PyTuple_Size(item) != 2) {
            argument_type_error("exposures", "(key, value) items", item);
            return noted("exposures");
        }
        PyObject* key = PyTuple_GetItem(item, 0);
        PyObject* value = PyTuple_GetItem(item, 1);
        if (!PyUnicode_Check(key)) {
            argument_type_error("exposures", "str keys", key);
            return noted("exposures");
        }
        uint32_t exposure = 0;
        if (!unsigned_argument(value, "exposures", exposure)) return false;
        Ref lowered = Ref::steal(PyObject_CallMethod(key, "lower", nullptr));
        std::string name;
        if (!lowered || !text_of(lowered.get(), name)) return noted("exposures");
        map.insert_or_assign(channel_of_key(name), exposure);
    }
    out = std::move(map);
    return true;
}

// ---- the method pattern ------------------------------------------------------------

SessionSlot& slot_of(PyObject* self) {
    SessionSlot* slot = session_slot(self);
    if (slot == nullptr) throw std::logic_error("a frame operation was called on an object that is no Session");
    return *slot;
}

// The Python error of a frame sequence's error. A frame too small for the
// passes its call takes (refused before anything was sent) is the ValueError
// of a bad `frame`, noted with its name like the argument's own conversion
// errors; any other error maps as every error does. Made under the session
// lock, the interpreter lock taken for this step only.
PyError sequence_error(ScannerError e) {
    if (!is_frame_size_refusal(e)) return error_into_pyerr(std::move(e));
    AcquireGil gil;
    PyErr_SetString(PyExc_ValueError, e.reason().c_str());
    noted("frame");
    return PyError::fetch();
}

// ---- results -------------------------------------------------------------------

// The Python-ready parts of a frame scan; with the interpreter lock held.
Result<ScanRecord, PyError> scan_record(FrameScan&& scan, Planes&& planes) {
    const ImageLayout& layout = scan.pass.layout;
    ScanRecord record;
    const std::vector<uint8_t> codes = channels_without_infrared(layout.channels);
    auto colors = planes_to_dict(codes, std::move(planes.color), layout.pixels, layout.lines);
    if (!colors) return err(std::move(colors).error());
    record.colors = std::move(colors).value();
    if (planes.infrared) {
        auto ir = plane_to_numpy(std::move(*planes.infrared), layout.pixels, layout.lines);
        planes.infrared.reset();
        if (!ir) return err(std::move(ir).error());
        record.ir = std::move(ir).value();
    }
    // What the pass delivered, which the unit's pitch rule may have moved
    // from the resolution asked for; the planes are at this one.
    record.dpi = static_cast<uint16_t>(std::min<uint32_t>(layout.dpi, UINT16_MAX));
    record.rows = layout.pixels;
    record.cols = layout.lines;
    record.exposures = exposures_by_name(scan.exposures);
    record.cleaned = scan.cleaned;
    record.complete = scan.pass.complete;
    record.blocks = scan.pass.blocks;
    record.focused = to_string(scan.focus.outcome);
    record.focus_position = scan.focus.position;
    return record;
}

}  // namespace

// ---- focus and recipes -----------------------------------------------------------

bool parse_focus_argument(PyObject* focus, FocusRequest& out) {
    if (focus == nullptr || focus == Py_None) {
        out.value = FocusRequest::Point{0.5f, 0.5f, std::nullopt};
        return true;
    }
    if (PyIndex_Check(focus)) {
        uint64_t position = 0;
        if (unsigned_value(focus, UINT16_MAX, position)) {
            out.value = FocusRequest::LensPosition{static_cast<uint16_t>(position)};
            return true;
        }
        // __index__ may be the caller's code, and the user's interrupt may come in it.
        if (!discard_ordinary_error()) return false;
    }
    if (PyTuple_Check(focus) && PyTuple_Size(focus) == 2) {
        const double x = PyFloat_AsDouble(PyTuple_GetItem(focus, 0));
        const bool x_ok = !(x == -1.0 && PyErr_Occurred());
        const double y = x_ok ? PyFloat_AsDouble(PyTuple_GetItem(focus, 1)) : 0.0;
        if (x_ok && !(y == -1.0 && PyErr_Occurred())) {
            out.value = FocusRequest::Point{static_cast<float>(x), static_cast<float>(y), std::nullopt};
            return true;
        }
        if (!discard_ordinary_error()) return false;  // the same, with __float__
    }
    if (PyUnicode_Check(focus)) {
        std::string text;
        if (!text_of(focus, text)) PyErr_Clear();  // not UTF-8 (a lone surrogate): neither word
        if (equal_ignoring_ascii_case(text, "hold")) {
            out.value = FocusRequest::Hold{};
            return true;
        }
        if (equal_ignoring_ascii_case(text, "auto")) {
            out.value = FocusRequest::Point{0.5f, 0.5f, std::nullopt};
            return true;
        }
    }
    // Made as a str from the object's own str form, which any text (a lone
    // surrogate included) can be.
    Ref message =
        Ref::steal(PyUnicode_FromFormat("focus is \"auto\", \"hold\", a position, or an (x, y) point, not %S", focus));
    if (message) PyErr_SetObject(PyExc_ValueError, message.get());
    return false;
}

uint8_t interleave_for(const UnitCapabilities& caps, uint16_t dpi, bool superfine) {
    const uint8_t kOneRow = ColorInterleaving::LINE_WITHOUT_DISTANCE.bits();
    const uint8_t kAllRows = ColorInterleaving::MULTILINE_SIMULTANEOUS.bits();
    const MechanicsPage& m = caps.mechanics;
    if (superfine || m.lines_at_once <= 1 ||
        !caps.reading.interleavings.contains(ColorInterleaving::MULTILINE_SIMULTANEOUS))
        return kOneRow;
    const uint16_t optical = std::max(m.x.optical_dpi, m.y.optical_dpi);
    uint32_t ratio = optical / std::max<uint16_t>(dpi, 1);
    if (ratio < 2) ratio = 1;
    ratio = apply_pitch_rule(ratio, m.pitch_rule, m.line_gap);
    // The window's length is rounded to whole line-gap blocks of film
    // addresses; only a pitch that divides the gap makes that a whole number
    // of the decoder's blocks of delivered lines. Any other pitch (a rounding
    // rule can give one) is read one row at a time.
    return m.line_gap >= ratio && m.line_gap % ratio == 0 ? kAllRows : kOneRow;
}

ScanRecipe scan_recipe_for(const UnitCapabilities& caps, std::optional<uint16_t> dpi, uint8_t samples, bool superfine,
                           bool infrared, bool clean) {
    ScanRecipe recipe;
    recipe.dpi = dpi.value_or(caps.mechanics.x.optical_dpi);
    recipe.samples = samples;
    recipe.infrared = infrared || clean;
    recipe.interleave = interleave_for(caps, recipe.dpi, superfine);
    return recipe;
}

// ---- the methods ---------------------------------------------------------------

PyObject* session_discover_frames(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    SessionSlot& slot = slot_of(self);
    SessionSlot::Borrow borrow(slot);
    PyObject* a[2];
    if (!parse_args("discover_frames", {"format", "progress"}, 0, args, nargs, kwnames, a)) return nullptr;
    std::optional<std::string> format_text;
    if (!optional_str_argument(a[0], "format", format_text)) return nullptr;
    const Progress progress(a[1]);
    std::optional<FilmFormat> format;
    if (format_text) {
        auto parsed = parse_film_format(*format_text);
        if (!parsed) return raised(PyError::lazy(value_error_args, std::move(parsed).error()));
        format = *parsed;
    }

    struct Found {
        Discovery discovery;
        Planes planes;
        std::optional<double> addresses_per_column;
    };
    Result<Found, PyError> found = on_session(slot, [&](Session& s) -> Result<Found, ScannerError> {
        Found out;
        auto discovered = run_frame_discovery(s, format, out.planes, progress.callback());
        if (!discovered) return err(std::move(discovered).error());
        out.discovery = std::move(discovered).value();
        if (const auto& scale = out.discovery.column_scale) {
            const uint64_t den = scale->den == 0 ? 1 : scale->den;
            out.addresses_per_column = static_cast<double>(scale->num) / static_cast<double>(den);
        }
        return out;
    });
    if (!found) return raised(std::move(found).error());

    Discovery& d = found->discovery;
    DiscoveryRecord record;
    record.frames = std::move(d.frames);
    record.addresses_per_column = found->addresses_per_column;
    record.contrast = d.contrast;
    if (d.thumbnail) {
        const ImageLayout& layout = d.thumbnail->layout;
        const std::vector<uint8_t> codes = channels_without_infrared(layout.channels);
        auto thumbnail = planes_to_dict(codes, std::move(found->planes.color), layout.pixels, layout.lines);
        if (!thumbnail) return raised(std::move(thumbnail).error());
        record.thumbnail = std::move(thumbnail).value();
        record.thumbnail_complete = d.thumbnail->complete;
        record.thumbnail_blocks = d.thumbnail->blocks;
    }
    return new_discovery(std::move(record));
}

PyObject* session_scan_frame(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    SessionSlot& slot = slot_of(self);
    SessionSlot::Borrow borrow(slot);
    PyObject* a[10];
    if (!parse_args("scan_frame",
                    {"frame", "dpi", "samples", "superfine", "infrared", "clean", "lock_white_balance", "exposures",
                     "focus", "progress"},
                    1, args, nargs, kwnames, a))
        return nullptr;
    Rect rect;
    if (!rect_argument(a[0], "frame", rect)) return nullptr;
    std::optional<uint16_t> dpi;
    if (a[1] != nullptr && a[1] != Py_None) {
        uint16_t v = 0;
        if (!unsigned_argument(a[1], "dpi", v)) return nullptr;
        dpi = v;
    }
    uint8_t samples = 1;
    if (a[2] != nullptr && !unsigned_argument(a[2], "samples", samples)) return nullptr;
    bool superfine = false, infrared = false, clean = false, lock_white_balance = true;
    if (!flag_argument(a[3], "superfine", superfine) || !flag_argument(a[4], "infrared", infrared) ||
        !flag_argument(a[5], "clean", clean) || !flag_argument(a[6], "lock_white_balance", lock_white_balance))
        return nullptr;
    std::optional<Exposures> exposures;
    if (!exposures_argument(a[7], exposures)) return nullptr;
    const Progress progress(a[9]);
    FocusRequest focus{FocusRequest::Point{}};
    if (!parse_focus_argument(a[8], focus)) return nullptr;
    // The arrays are made under the session lock: NumPy is reached now, so
    // that a NumPy out of reach fails the call before the unit is touched.
    if (!require_numpy()) return nullptr;

    Result<ScanRecord, PyError> made = on_session(slot, [&](Session& s) -> Result<ScanRecord, PyError> {
        const UnitCapabilities& caps = s.caps();
        const ScanRecipe recipe = scan_recipe_for(caps, dpi, samples, superfine, infrared, clean);
        if (auto checked = check_scan_request(recipe.dpi, recipe.samples, recipe.interleave, caps); !checked)
            return err(error_into_pyerr(std::move(checked).error()));
        const FrameScanOptions options{exposures, focus, lock_white_balance, clean};
        Planes planes;
        auto scanned = scan_one_frame(s, recipe, rect, options, planes, progress.callback());
        if (!scanned) return err(sequence_error(std::move(scanned).error()));
        AcquireGil gil;
        return scan_record(std::move(scanned).value(), std::move(planes));
    });
    if (!made) return raised(std::move(made).error());
    return new_scan_result(std::move(made).value());
}

PyObject* session_meter_frame(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    SessionSlot& slot = slot_of(self);
    SessionSlot::Borrow borrow(slot);
    PyObject* a[4];
    if (!parse_args("meter_frame", {"frame", "infrared", "lock_white_balance", "progress"}, 1, args, nargs, kwnames, a))
        return nullptr;
    Rect rect;
    if (!rect_argument(a[0], "frame", rect)) return nullptr;
    bool infrared = false, lock_white_balance = true;
    if (!flag_argument(a[1], "infrared", infrared) || !flag_argument(a[2], "lock_white_balance", lock_white_balance))
        return nullptr;
    const Progress progress(a[3]);

    Result<ExposureMap, PyError> metered = on_session(slot, [&](Session& s) -> Result<ExposureMap, PyError> {
        // The scan's recipe at the optical resolution, one reading, no superfine.
        const ScanRecipe recipe = scan_recipe_for(s.caps(), std::nullopt, 1, false, infrared, false);
        auto exposures = meter_one_frame(s, recipe, rect, lock_white_balance, progress.callback());
        if (!exposures) return err(sequence_error(std::move(exposures).error()));
        return exposures_by_name(*exposures);
    });
    if (!metered) return raised(std::move(metered).error());
    return exposure_dict(*metered);
}

PyObject* session_focus_frame(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    SessionSlot& slot = slot_of(self);
    SessionSlot::Borrow borrow(slot);
    PyObject* a[2];
    if (!parse_args("focus_frame", {"frame", "focus"}, 1, args, nargs, kwnames, a)) return nullptr;
    Rect rect;
    if (!rect_argument(a[0], "frame", rect)) return nullptr;
    FocusRequest focus{FocusRequest::Point{}};
    if (!parse_focus_argument(a[1], focus)) return nullptr;

    Result<FocusResult, PyError> focused =
        on_session(slot, [&](Session& s) { return focus_one_frame(s, rect, focus); });
    if (!focused) return raised(std::move(focused).error());
    Ref outcome = str(to_string(focused->outcome));
    if (!outcome) return nullptr;
    Ref position = focused->position ? Ref::steal(PyLong_FromUnsignedLong(*focused->position)) : Ref::borrow(Py_None);
    if (!position) return nullptr;
    return PyTuple_Pack(2, outcome.get(), position.get());
}

}  // namespace kestro::py
