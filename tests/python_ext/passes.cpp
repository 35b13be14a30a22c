/*
 * Exposes two test hooks to Python. testing_scan_pass turns optional rect, dpi and infrared
 * arguments into windows for one frame, runs scan_pass on a borrowed session and returns what the
 * pass produced as a dict. testing_drop_without_lock hands a new reference to release_later on
 * another thread while the interpreter lock is released. A failure inside the session work comes
 * back from on_session as a PyError, which is raised before null is returned.
 */
#include "python_ext/passes.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "protocol/layout.h"
#include "python/args.h"
#include "python/errors.h"
#include "python/progress.h"
#include "python/session.h"
#include "session/frame_windows.h"
#include "session/pass.h"
#include "session/session.h"

namespace kestro::py {

namespace {

// How long the unit may take to get ready for the pass, as for a frame.
constexpr Duration kReadyLimit = std::chrono::seconds(1800);

// What one pass produced: the window ids in window order, the byte count pass_bytes gives for the
// pass's layout, the pass result, and the planes the pass filled.
struct PassOutcome {
    std::vector<uint8_t> ids;
    uint64_t total = 0;
    PassResult result;
    Planes planes;
};

// The whole reach of the unit's axes.
Rect whole_reach(const UnitCapabilities& caps) {
    const MechanicsPage& m = caps.mechanics;
    // Rect is built as y origin, x origin, y end, x end; each end is first_origin plus extent, so
    // a y origin of 10 with an extent of 300 ends at 310.
    return Rect{m.y.first_origin, m.x.first_origin, m.y.first_origin + m.y.extent, m.x.first_origin + m.x.extent};
}

Ref plane_bytes(const Plane& plane) {
    // Each sample is a uint16_t, so the bytes are copied straight from memory in host byte order;
    // a plane of 1000 samples gives 2000 bytes.
    return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(plane.data()),
                                                static_cast<Py_ssize_t>(plane.size() * sizeof(uint16_t))));
}

bool set_item(PyObject* dict, const char* key, Ref value) {
    // A null value counts as failure, so a failed PyLong or PyBool creation is reported the same
    // way as a failed insertion.
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

PyObject* outcome_dict(const PassOutcome& out) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    Ref ids = Ref::steal(PyList_New(0));
    if (!ids) return nullptr;
    for (uint8_t id : out.ids) {
        Ref v = Ref::steal(PyLong_FromUnsignedLong(id));
        if (!v || PyList_Append(ids.get(), v.get()) < 0) return nullptr;
    }
    Ref planes = Ref::steal(PyList_New(0));
    if (!planes) return nullptr;
    for (const Plane& plane : out.planes.color) {
        Ref b = plane_bytes(plane);
        if (!b || PyList_Append(planes.get(), b.get()) < 0) return nullptr;
    }
    // infrared is None when the pass filled no infrared plane; Py_None goes through Ref::borrow
    // because no new reference was created for it.
    Ref infrared = out.planes.infrared ? plane_bytes(*out.planes.infrared) : Ref::borrow(Py_None);
    const PassResult& r = out.result;
    // The chain stops at the first failure, leaving that call's Python error set for the caller.
    if (!set_item(dict.get(), "ids", std::move(ids)) ||
        !set_item(dict.get(), "total", Ref::steal(PyLong_FromUnsignedLongLong(out.total))) ||
        !set_item(dict.get(), "pixels", Ref::steal(PyLong_FromUnsignedLongLong(r.pixels))) ||
        !set_item(dict.get(), "lines", Ref::steal(PyLong_FromUnsignedLongLong(r.lines))) ||
        !set_item(dict.get(), "blocks", Ref::steal(PyLong_FromUnsignedLongLong(r.blocks))) ||
        !set_item(dict.get(), "complete", Ref::steal(PyBool_FromLong(r.complete ? 1 : 0))) ||
        !set_item(dict.get(), "planes", std::move(planes)) || !set_item(dict.get(), "infrared", std::move(infrared)))
        return nullptr;
    return dict.release();
}

}  // namespace

PyObject* testing_scan_pass(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[5];
    // Only session is required; the later code treats a null or None rect or dpi as absent.
    if (!parse_args("scan_pass", {"session", "rect", "dpi", "infrared", "progress"}, 1, args, nargs, kwnames, a))
        return nullptr;
    SessionSlot* slot = session_argument(a[0], "session");
    if (slot == nullptr) return nullptr;
    // Held until this function returns, so it spans both the pass and the building of the dict.
    SessionSlot::Borrow borrow(*slot);
    std::optional<Rect> rect;
    // rect is filled only when a non-None rect is given; a bad one returns null with the error
    // set.
    if (a[1] != nullptr && a[1] != Py_None && !rect_argument(a[1], "rect", rect.emplace())) return nullptr;
    std::optional<uint16_t> dpi;
    if (a[2] != nullptr && a[2] != Py_None && !unsigned_argument(a[2], "dpi", dpi.emplace())) return nullptr;
    bool infrared = false;
    if (!flag_argument(a[3], "infrared", infrared)) return nullptr;
    // The reference is taken here, with the interpreter lock, and released
    // when this call returns, with it again.
    const Progress progress(a[4]);

    Result<PassOutcome, PyError> ran = on_session(
        *slot,
        [&](Session& s) -> Result<PassOutcome, ScannerError> {
            const UnitCapabilities& caps = s.caps();
            ScanRecipe recipe;
            // Without dpi, the pass uses the x axis's optical_dpi from the unit's mechanics page.
            recipe.dpi = dpi.value_or(caps.mechanics.x.optical_dpi);
            recipe.infrared = infrared;
            // Without rect, the frame covers the whole reach of both axes.
            auto windows = windows_for_frame(recipe, caps, rect.value_or(whole_reach(caps)));
            if (!windows) return err(std::move(windows).error());
            PassOutcome out;
            for (const Window& w : *windows) out.ids.push_back(w.id);
            auto done = scan_pass(s, *windows, kReadyLimit, out.planes, progress.callback());
            if (!done) return err(std::move(done).error());
            out.result = std::move(done).value();
            // total comes from the layout the pass reports, not from the sizes of the planes.
            out.total = pass_bytes(out.result.layout);
            return out;
        },
        Interrupts::Ignored);
    if (!ran) {
        // Makes the error the raised Python exception, so returning null is reported correctly.
        std::move(ran).error().restore();
        return nullptr;
    }
    return outcome_dict(*ran);
}

PyObject* testing_drop_without_lock(PyObject*, PyObject* object) {
    // The reference is taken while the lock is still held, because reference counts must not
    // change without it.
    PyObject* held = Py_NewRef(object);
    {
        ReleaseGil nogil;
        // The join happens inside the released-lock scope, so release_later runs on a thread that
        // never holds the interpreter lock.
        std::thread([held] { release_later(held); }).join();
    }  // the lock is taken back here, and the queued reference released
    Py_RETURN_NONE;
}

}  // namespace kestro::py
