/*
 * Turns scan and discovery data into Python objects. NumPy's C-API table is reached once per
 * process through its capsule, and its entries are called by fixed index. Each 16-bit plane is
 * wrapped as a uint16 array without a copy: a capsule owning the plane becomes the array's base,
 * so the samples are freed with the array. planes_to_dict and exposures_by_name build the
 * name-keyed maps that ScanRecord and DiscoveryRecord hold. Two read-only types expose those
 * records; each object owns a heap record that wrap_record installs and its dealloc deletes.
 */
#include "python/results.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "python/channel_names.h"
#include "python/doc_texts.h"
#include "python/guard.h"
#include "python/types.h"

namespace kestro::py {

// ---- NumPy ---------------------------------------------------------------------------

namespace {

// The few entries of NumPy's C-API table used here. The table's layout is
// NumPy's stable ABI: an entry keeps its index across releases (1.x and 2.x).
using npy_intp = Py_intptr_t;

// Laid out like NumPy's PyArray_Dims (pointer, then count), since the Newshape entry reads it
// directly.
struct NpyDims {
    npy_intp* ptr;
    int len;
};

// Indices into the table. Each entry is cast to its function type below before it is called.
constexpr std::size_t kSlotAbiVersion = 0;       // unsigned int (void)
constexpr std::size_t kSlotArrayType = 2;        // PyTypeObject
constexpr std::size_t kSlotNew = 93;             // PyArray_New
constexpr std::size_t kSlotNewshape = 135;       // PyArray_Newshape
constexpr std::size_t kSlotFeatureVersion = 211; // unsigned int (void)
constexpr std::size_t kSlotSetBaseObject = 282;  // PyArray_SetBaseObject

constexpr int kNpyUShort = 4;                   // NPY_USHORT
// The array is writeable, so Python code that changes it changes the plane's own samples in place.
constexpr int kNpyCArray = 0x0001 | 0x0100 | 0x0400;  // C_CONTIGUOUS | ALIGNED | WRITEABLE
constexpr int kNpyAnyOrder = -1;                // NPY_ANYORDER
// ABI versions whose table holds the entries above at these indices, and
// the feature version that added the newest of them (SetBaseObject, 1.7).
constexpr unsigned kAbiNumpy1 = 0x01000009;
// Any other ABI is refused before the fixed indices are trusted.
constexpr unsigned kAbiNumpy2 = 0x02000000;
constexpr unsigned kFeatureSetBaseObject = 0x7;

using NewFn = PyObject* (*)(PyTypeObject*, int, const npy_intp*, int, const npy_intp*, void*, int, int, PyObject*);
using NewshapeFn = PyObject* (*)(PyObject*, NpyDims*, int);
using SetBaseFn = int (*)(PyObject*, PyObject*);
using VersionFn = unsigned (*)();

// Reached on first use and kept for the life of the process: NumPy is never
// unloaded once imported.
std::atomic<void**> g_numpy_api{nullptr};

// The table, or null with a description of why it is out of reach (no
// Python error is left set); or null with `why` empty and the error set when
// the user's interrupt (or a SystemExit) came while NumPy was imported.
void** load_numpy_api(std::string& why) {
    // NumPy 2 moved the module under numpy._core. Only ModuleNotFoundError falls back to the 1.x
    // path; any other import failure keeps its error for the capsule check.
    Ref module = Ref::steal(PyImport_ImportModule("numpy._core._multiarray_umath"));
    if (!module && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        PyErr_Clear();
        module = Ref::steal(PyImport_ImportModule("numpy.core._multiarray_umath"));
    }
    // With no module, the capsule stays empty and the import's error stays set.
    Ref capsule = module ? Ref::steal(PyObject_GetAttrString(module.get(), "_ARRAY_API")) : Ref();
    if (!capsule) {
        // KeyboardInterrupt and SystemExit do not derive from Exception. They stay set, and
        // returning with `why` empty tells numpy_api to propagate them.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;  // interrupted: the call raises it
        Ref raised = Ref::steal(PyErr_GetRaisedException());
        Ref text = raised ? Ref::steal(PyObject_Str(raised.get())) : Ref();
        std::string detail;
        // If the message cannot be read, `detail` stays empty. A false answer from
        // discard_ordinary_error ends the load with `why` empty, like an interrupt.
        if ((!text || !text_of(text.get(), detail)) && !discard_ordinary_error()) return nullptr;
        why = "NumPy could not be imported: " + detail;
        return nullptr;
    }
    // A null name passes only a capsule whose own name is null, as NumPy's table capsule is.
    if (PyCapsule_IsValid(capsule.get(), nullptr) == 0) {
        why = "NumPy's _ARRAY_API is not its C-API capsule";
        return nullptr;
    }
    auto** api = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
    if (api == nullptr) {
        // GetPointer left an error set; it is cleared because `why` now describes the failure.
        PyErr_Clear();
        why = "NumPy's C-API capsule is empty";
        return nullptr;
    }
    // Read before any other entry, because the entry indices are only known for these ABIs.
    const unsigned abi = reinterpret_cast<VersionFn>(api[kSlotAbiVersion])();
    if (abi != kAbiNumpy1 && abi != kAbiNumpy2) {
        why = fmt::format("NumPy's C-API ABI version 0x{:x} is not one this module knows", abi);
        return nullptr;
    }
    const unsigned feature = reinterpret_cast<VersionFn>(api[kSlotFeatureVersion])();
    if (feature < kFeatureSetBaseObject) {
        why = fmt::format("NumPy's C-API version 0x{:x} is older than 0x{:x}", feature, kFeatureSetBaseObject);
        return nullptr;
    }
    return api;
}

// The table; null with the Python error set when reaching it was
// interrupted. NumPy out of reach is an internal fault (throws).
void** numpy_api() {
    // The acquire load pairs with the release store below, so a reader that sees the pointer also
    // sees a loaded table. Callers racing here at most load it twice and store the same kind of
    // result.
    if (void** api = g_numpy_api.load(std::memory_order_acquire)) return api;
    std::string why;
    void** api = load_numpy_api(why);
    // Null with an empty `why` means a raised interrupt, which is left set for the caller.
    if (api == nullptr && why.empty()) return nullptr;
    if (api == nullptr) throw std::runtime_error(why);
    g_numpy_api.store(api, std::memory_order_release);
    return api;
}

// The holder of a plane's samples: a capsule that frees them with itself.
constexpr const char* kPlaneCapsule = "kestro.plane";

// Destructor of the holder capsule; it deletes the Plane moved into it.
void free_plane(PyObject* capsule) { delete static_cast<Plane*>(PyCapsule_GetPointer(capsule, kPlaneCapsule)); }

}  // namespace

// Throws when NumPy is unusable; false only with the interrupt set.
bool require_numpy() { return numpy_api() != nullptr; }

Result<Ref, PyError> plane_to_numpy(Plane&& plane, uint32_t rows, uint32_t cols) {
    void** api = numpy_api();
    if (api == nullptr) return err(PyError::fetch());
    // Taken before the plane moves. The 64-bit product avoids wrap: 65536 × 65536 would be 0 in 32
    // bits.
    const bool fits = plane.size() == uint64_t{rows} * cols;

    // The unique_ptr still owns the plane, so a failed PyCapsule_New frees it.
    auto samples = std::make_unique<Plane>(std::move(plane));
    Ref holder = Ref::steal(PyCapsule_New(samples.get(), kPlaneCapsule, free_plane));
    if (!holder) return err(PyError::fetch());
    // After this, only the capsule's destructor frees the plane.
    Plane& owned = *samples.release();  // the holder frees it from here on

    // A flat array over the whole length first, so the buffer covers every sample whatever rows
    // and cols say.
    const npy_intp length = static_cast<npy_intp>(owned.size());
    auto* array_type = static_cast<PyTypeObject*>(api[kSlotArrayType]);
    // The arguments are: null strides (contiguous), the plane's data as external memory, itemsize
    // 0 (taken from the dtype), and no array-finalize object.
    Ref flat = Ref::steal(reinterpret_cast<NewFn>(api[kSlotNew])(array_type, 1, &length, kNpyUShort, nullptr,
                                                                 owned.data(), 0, kNpyCArray, nullptr));
    // `holder` still holds its reference here, so the plane is freed when it drops.
    if (!flat) return err(PyError::fetch());
    // Takes the holder's reference, even when it fails.
    if (reinterpret_cast<SetBaseFn>(api[kSlotSetBaseObject])(flat.get(), holder.release()) < 0)
        return err(PyError::fetch());

    // For example, 12 samples with rows 3 and cols 4 give shape (3, 4). With 10 samples Newshape
    // fails; `fits` is false, so that failure becomes a thrown logic_error.
    npy_intp shape[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
    NpyDims dims{shape, 2};
    Ref shaped = Ref::steal(reinterpret_cast<NewshapeFn>(api[kSlotNewshape])(flat.get(), &dims, kNpyAnyOrder));
    if (!shaped) {
        // With matching lengths, the failure is a genuine Python error, such as memory exhaustion,
        // and it is returned.
        if (fits) return err(PyError::fetch());
        PyErr_Clear();
        throw std::logic_error("plane is rows * cols long");
    }
    return shaped;  // it keeps the flat array, and so the samples, alive
}

Result<ArrayMap, PyError> planes_to_dict(std::span<const uint8_t> codes, std::vector<Plane>&& planes, uint32_t rows,
                                         uint32_t cols) {
    ArrayMap out;
    // With 3 codes and 4 planes, 3 arrays are made and the fourth plane is freed by clear().
    const std::size_t pairs = std::min(codes.size(), planes.size());
    for (std::size_t i = 0; i < pairs; ++i) {
        auto array = plane_to_numpy(std::move(planes[i]), rows, cols);
        // Arrays made so far are released with `out`.
        if (!array) return err(std::move(array).error());
        // A repeated name replaces the earlier array, whose reference drops here.
        out.insert_or_assign(channel_key_name(codes[i]), std::move(array).value());
    }
    // Frees the moved-from shells and any planes left without a code.
    planes.clear();
    return out;
}

ExposureMap exposures_by_name(const Exposures& exposures) {
    ExposureMap out;
    // Channels whose codes map to the same name keep the last exposure seen.
    for (const auto& [channel, exposure] : exposures) out.insert_or_assign(channel_key_name(channel.code()), exposure);
    return out;
}

PyObject* exposure_dict(const ExposureMap& exposures) {
    // On any failure the Ref drops the partial dict, and the Python error stays set.
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [name, exposure] : exposures) {
        Ref value = Ref::steal(PyLong_FromUnsignedLong(exposure));
        // SetItemString adds its own reference, so `value` drops ours either way.
        if (!value || PyDict_SetItemString(dict.get(), name.c_str(), value.get()) < 0) return nullptr;
    }
    return dict.release();
}

// ---- the classes ---------------------------------------------------------------------------

namespace {

// The dict takes new references and the map keeps its own, so every access returns a new dict over
// the same shared arrays.
PyObject* array_dict(const ArrayMap& arrays) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [name, array] : arrays)
        if (PyDict_SetItemString(dict.get(), name.c_str(), array.get()) < 0) return nullptr;
    return dict.release();
}

// Absent gives None; present values of any T are converted as unsigned long long.
template <class T>
PyObject* unsigned_or_none(const std::optional<T>& v) {
    if (!v) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(*v);
}

// ScanResult

struct ScanResultObject {
    // Heap record owned by the object: set by wrap_record and deleted in dealloc.
    PyObject_HEAD ScanRecord* record;
};

const ScanRecord& scan_record(PyObject* self) { return *reinterpret_cast<ScanResultObject*>(self)->record; }

void scan_result_dealloc(PyObject* self) {
    // The record's Refs drop here, with the interpreter lock held as dealloc runs.
    delete reinterpret_cast<ScanResultObject*>(self)->record;
    free_instance(self);
}

PyObject* scan_result_colors(PyObject* self, void*) { return array_dict(scan_record(self).colors); }
PyObject* scan_result_ir(PyObject* self, void*) {
    const Ref& ir = scan_record(self).ir;
    if (!ir) Py_RETURN_NONE;
    // A new reference to the record's own array, not a copy.
    return Py_NewRef(ir.get());
}
PyObject* scan_result_dpi(PyObject* self, void*) { return PyLong_FromUnsignedLong(scan_record(self).dpi); }
PyObject* scan_result_rows(PyObject* self, void*) { return PyLong_FromUnsignedLong(scan_record(self).rows); }
PyObject* scan_result_cols(PyObject* self, void*) { return PyLong_FromUnsignedLong(scan_record(self).cols); }
PyObject* scan_result_exposures(PyObject* self, void*) { return exposure_dict(scan_record(self).exposures); }
PyObject* scan_result_cleaned(PyObject* self, void*) { return unsigned_or_none(scan_record(self).cleaned); }
PyObject* scan_result_complete(PyObject* self, void*) { return PyBool_FromLong(scan_record(self).complete ? 1 : 0); }
PyObject* scan_result_blocks(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(scan_record(self).blocks); }
// A new str is made on each access from the record's C string.
PyObject* scan_result_focused(PyObject* self, void*) { return str(scan_record(self).focused).release(); }
PyObject* scan_result_focus_position(PyObject* self, void*) {
    return unsigned_or_none(scan_record(self).focus_position);
}

// No setters, so every attribute is read-only; each getter runs through guarded<>.
PyGetSetDef scan_result_getset[] = {
    {"colors", guarded<scan_result_colors>, nullptr, docs::kColors, nullptr},
    {"ir", guarded<scan_result_ir>, nullptr, docs::kIr, nullptr},
    {"dpi", guarded<scan_result_dpi>, nullptr, nullptr, nullptr},
    {"rows", guarded<scan_result_rows>, nullptr, nullptr, nullptr},
    {"cols", guarded<scan_result_cols>, nullptr, nullptr, nullptr},
    {"exposures", guarded<scan_result_exposures>, nullptr, docs::kExposures, nullptr},
    {"cleaned", guarded<scan_result_cleaned>, nullptr, docs::kCleaned, nullptr},
    {"complete", guarded<scan_result_complete>, nullptr, docs::kComplete, nullptr},
    {"blocks", guarded<scan_result_blocks>, nullptr, docs::kBlocks, nullptr},
    {"focused", guarded<scan_result_focused>, nullptr, docs::kFocused, nullptr},
    {"focus_position", guarded<scan_result_focus_position>, nullptr, docs::kResultFocusPosition, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot scan_result_slots[] = {
    {Py_tp_doc, const_cast<char*>(docs::kScanResult)},
    {Py_tp_dealloc, slot<scan_result_dealloc>()},
    {Py_tp_getset, scan_result_getset},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION keeps Python code from calling the type; instances come from
// new_scan_result.
PyType_Spec scan_result_spec = {
    "kestro.ScanResult",
    sizeof(ScanResultObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    scan_result_slots,
};

TypeCell g_scan_result_type(&scan_result_spec);

// Discovery

struct DiscoveryObject {
    // Owned like ScanResultObject's record: installed by wrap_record, deleted in
    // discovery_dealloc.
    PyObject_HEAD DiscoveryRecord* record;
};

const DiscoveryRecord& discovery_record(PyObject* self) { return *reinterpret_cast<DiscoveryObject*>(self)->record; }

void discovery_dealloc(PyObject* self) {
    delete reinterpret_cast<DiscoveryObject*>(self)->record;
    free_instance(self);
}

// Each Rect becomes a (top, left, bottom, right) tuple; the "k" format converts each value as
// unsigned long.
PyObject* discovery_frames(PyObject* self, void*) {
    const std::vector<Rect>& frames = discovery_record(self).frames;
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(frames.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Rect& r = frames[i];
        PyObject* tuple = Py_BuildValue("(kkkk)", static_cast<unsigned long>(r.top), static_cast<unsigned long>(r.left),
                                        static_cast<unsigned long>(r.bottom), static_cast<unsigned long>(r.right));
        // Returning drops the list, with any tuples already placed in it.
        if (tuple == nullptr) return nullptr;
        // SetItem steals the tuple and cannot fail here: the list is fresh and the index is in
        // range.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), tuple);  // takes the tuple
    }
    return list.release();
}

PyObject* discovery_thumbnail(PyObject* self, void*) {
    const auto& thumbnail = discovery_record(self).thumbnail;
    if (!thumbnail) Py_RETURN_NONE;
    return array_dict(*thumbnail);
}

PyObject* discovery_addresses_per_column(PyObject* self, void*) {
    const auto& v = discovery_record(self).addresses_per_column;
    if (!v) Py_RETURN_NONE;
    return PyFloat_FromDouble(*v);
}

PyObject* discovery_contrast(PyObject* self, void*) {
    const auto& v = discovery_record(self).contrast;
    if (!v) Py_RETURN_NONE;
    // The float is widened to double for Python.
    return PyFloat_FromDouble(static_cast<double>(*v));
}

PyObject* discovery_thumbnail_complete(PyObject* self, void*) {
    const auto& v = discovery_record(self).thumbnail_complete;
    if (!v) Py_RETURN_NONE;
    return PyBool_FromLong(*v ? 1 : 0);
}

PyObject* discovery_thumbnail_blocks(PyObject* self, void*) {
    return unsigned_or_none(discovery_record(self).thumbnail_blocks);
}

PyGetSetDef discovery_getset[] = {
    {"frames", guarded<discovery_frames>, nullptr, nullptr, nullptr},
    {"thumbnail", guarded<discovery_thumbnail>, nullptr, docs::kDiscoveryThumbnail, nullptr},
    {"addresses_per_column", guarded<discovery_addresses_per_column>, nullptr, docs::kAddressesPerColumn, nullptr},
    {"contrast", guarded<discovery_contrast>, nullptr, docs::kContrast, nullptr},
    {"thumbnail_complete", guarded<discovery_thumbnail_complete>, nullptr, docs::kThumbnailComplete, nullptr},
    {"thumbnail_blocks", guarded<discovery_thumbnail_blocks>, nullptr, docs::kThumbnailBlocks, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot discovery_slots[] = {
    {Py_tp_doc, const_cast<char*>(docs::kDiscovery)},
    {Py_tp_dealloc, slot<discovery_dealloc>()},
    {Py_tp_getset, discovery_getset},
    {0, nullptr},
};

PyType_Spec discovery_spec = {
    "kestro.Discovery",
    sizeof(DiscoveryObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    discovery_slots,
};

TypeCell g_discovery_type(&discovery_spec);

// A new instance of `type` holding `record`; on failure the record is
// dropped here, with the interpreter lock held.
template <class Object, class Record>
PyObject* wrap_record(PyObject* type, Record&& record) {
    // Moving the record into a local first means every return path destroys it here, under the
    // lock. That includes a null type, for which the error is already set.
    Record dropped_on_failure = std::move(record);
    if (type == nullptr) return nullptr;
    // If alloc_instance fails, `payload` deletes the record.
    auto payload = std::make_unique<Record>(std::move(dropped_on_failure));
    PyObject* self = alloc_instance(type);
    if (self == nullptr) return nullptr;
    // From here the object owns the record, and its dealloc deletes it.
    reinterpret_cast<Object*>(self)->record = payload.release();
    return self;
}

}  // namespace

// Null when the type cannot be made; wrap_record then drops the record.
PyObject* scan_result_type() { return g_scan_result_type.get(); }
PyObject* discovery_type() { return g_discovery_type.get(); }

PyObject* new_scan_result(ScanRecord&& record) {
    return wrap_record<ScanResultObject>(scan_result_type(), std::move(record));
}

PyObject* new_discovery(DiscoveryRecord&& record) {
    return wrap_record<DiscoveryObject>(discovery_type(), std::move(record));
}

}  // namespace kestro::py
