// kestro._testing: emulated units for tests, and hooks that drive the error
// mapping, the entry guard and the logging subscriber from Python.
#include "python_ext/testing.h"

#include <chrono>
#include <new>
#include <stdexcept>
#include <string>

#include "error/error.h"
#include "log/log.h"
#include "python/args.h"
#include "python/errors.h"
#include "python/guard.h"
#include "python/types.h"
#include "python_ext/passes.h"
#include "python_ext/profiles.h"
#include "python_ext/results.h"
#include "python_ext/sessions.h"
#include "python_ext/units.h"

namespace kestro::py {

namespace {

// raise_error(kind, *args): raises the Python form of a library error.
PyObject* raise_error(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    std::string kind;
    // The kind must be a str; anything else, or text that cannot be read, becomes the usage
    // TypeError.
    if (nargs < 1 || !PyUnicode_Check(args[0]) || !text_of(args[0], kind)) {
        PyErr_SetString(PyExc_TypeError, "raise_error(kind, *args)");
        return nullptr;
    }
    // a1 and a2 are read only from str arguments and stay empty otherwise, so kinds that read
    // their arguments in another way, such as the float seconds of "timeout", are not stopped
    // here.
    std::string a1, a2;
    if (nargs > 1 && PyUnicode_Check(args[1]) && !text_of(args[1], a1)) return nullptr;
    if (nargs > 2 && PyUnicode_Check(args[2]) && !text_of(args[2], a2)) return nullptr;
    // Maps the kind name to a ScannerError, or to nothing for an unknown name; each kind reads
    // only the arguments it needs.
    auto error = [&]() -> std::optional<ScannerError> {
        if (kind == "timeout") {
            // Seconds default to 30 when only the kind is given. raise_error("timeout", 2.5)
            // builds a 2.5-second duration and casts it to Duration. A non-number sets a TypeError
            // that the PyErr_Occurred check below catches.
            const double seconds = nargs > 1 ? PyFloat_AsDouble(args[1]) : 30.0;
            return ScannerError::transport(
                LinkError::timeout(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds))));
        }
        // The first string argument is the I/O error's message; it is empty when it is not given.
        if (kind == "io") return ScannerError::transport(LinkError::io(IoErrorKind::Other, a1));
        if (kind == "busy") return ScannerError::busy(BusyReason::Busy);
        if (kind == "reserved") return ScannerError::busy(BusyReason::Reserved);
        if (kind == "media") return ScannerError::media(InterventionReason::NoMedium);
        if (kind == "not_found") return ScannerError::not_found();
        // Both strings go in as given, either one empty when not passed.
        if (kind == "unsupported") return ScannerError::unsupported(a1, a2);
        if (kind == "cancelled") return ScannerError::cancelled();
        if (kind == "device")
            return ScannerError::device(DeviceFault::Reported{SenseKind::Code::Hardware, std::nullopt});
        return std::nullopt;
    }();
    // Checked before the unknown-kind test, so a failed float conversion for "timeout" reports its
    // own error instead of "unknown error kind".
    if (PyErr_Occurred()) return nullptr;
    if (!error) {
        PyErr_SetString(PyExc_ValueError, ("unknown error kind " + kind).c_str());
        return nullptr;
    }
    // nogil lives only inside the lambda, so the interpreter lock is taken back when the lambda
    // returns, before restore() touches Python state.
    PyError e = [&] {
        // The mapping must work without the interpreter lock held.
        ReleaseGil nogil;
        return error_into_pyerr(std::move(*error));
    }();
    // The mapped exception becomes pending, and returning nullptr makes the interpreter raise it.
    std::move(e).restore();
    return nullptr;
}

// log_event(level, target, message, **fields): emits one event.
PyObject* log_event(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string level_text, target, message;
    // Exactly three positional arguments. When text_of has already set an error, that error is
    // kept and is not replaced by the usage TypeError.
    if (nargs != 3 || !text_of(args[0], level_text) || !text_of(args[1], target) || !text_of(args[2], message)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "log_event(level, target, message, **fields)");
        return nullptr;
    }
    // A level name that matches none of the five keeps Info, so log_event("loud", ...) still emits
    // at Info.
    log::Level level = log::Level::Info;
    for (auto l : {log::Level::Error, log::Level::Warn, log::Level::Info, log::Level::Debug, log::Level::Trace}) {
        std::string name = log::level_name(l);
        // Shifts each character by 'a' - 'A', turning an upper-case name such as "WARN" into
        // "warn" for the comparison with level_text.
        for (char& c : name) c = static_cast<char>(c - 'A' + 'a');
        if (name == level_text) level = l;
    }
    // names is sized once before the loop and never grows, so its strings stay at fixed addresses
    // while fields is built from them.
    std::vector<std::string> names;
    std::vector<log::Field> fields;
    // With METH_FASTCALL | METH_KEYWORDS, keyword values follow the positional ones in args and
    // their names sit in the kwnames tuple. The k-th keyword's value is therefore args[nargs + k].
    const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
    names.resize(static_cast<std::size_t>(nkw));
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        std::string value;
        // Each field's value is str() of whatever object was passed, so count=3 logs the field
        // count as "3" and None logs "None".
        Ref s = Ref::steal(PyObject_Str(args[nargs + k]));
        if (!s || !text_of(PyTuple_GetItem(kwnames, k), names[static_cast<std::size_t>(k)]) || !text_of(s.get(), value))
            return nullptr;
        fields.push_back(log::Field{names[static_cast<std::size_t>(k)], value});
    }
    // Dispatched only when the level and target are enabled; otherwise the event is dropped and
    // the call still answers None.
    if (log::enabled(level, target)) log::dispatch(level, target, message, fields);
    Py_RETURN_NONE;
}

// throw_exception(kind, message=""): lets a C++ exception escape an entry.
PyObject* throw_exception(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    // kind is required (one required argument) and message is optional; when message is absent
    // a[1] stays null and message stays empty.
    if (!parse_args("throw_exception", {"kind", "message"}, 1, args, nargs, kwnames, a)) return nullptr;
    std::string kind, message;
    if (!text_of(a[0], kind) || (a[1] != nullptr && !text_of(a[1], message))) return nullptr;
    // Each throw escapes into the method<> wrapper that the entry is registered through: a
    // std::exception with text, an allocation failure, and a thrown int that derives from no
    // exception class at all.
    if (kind == "runtime_error") throw std::runtime_error(message);
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "other") throw 42;
    // Reached only for an unknown kind, which becomes an ordinary ValueError instead of a throw.
    PyErr_SetString(PyExc_ValueError, ("unknown exception kind " + kind).c_str());
    return nullptr;
}

// make_exception_class(name): a new exception class, as the module makes its
// own (a name without a module part is refused by the interpreter).
PyObject* make_exception_class(PyObject*, PyObject* name_arg) {
    std::string name;
    if (!text_of(name_arg, name)) return nullptr;
    // The new class derives directly from Exception.
    return new_exception_type(name.c_str(), nullptr, PyExc_Exception);
}

// An object whose deallocation throws once it has freed itself.
void throws_when_freed_dealloc(PyObject* self) {
    // The instance is freed first, so the throw that escapes through the slot<> wrapper leaves
    // nothing of the object behind.
    free_instance(self);
    throw std::runtime_error("thrown while freed");
}

// Deallocation is the only slot; the {0, nullptr} entry ends the list, as PyType_FromSpec
// requires.
PyType_Slot throws_when_freed_slots[] = {
    {Py_tp_dealloc, slot<throws_when_freed_dealloc>()},
    {0, nullptr},
};

// Instances hold only the PyObject header. DISALLOW_INSTANTIATION keeps Python code from calling
// the type, so instances come from throws_when_freed().
PyType_Spec throws_when_freed_spec = {
    // clang-format off
    "kestro._testing.ThrowsWhenFreed",
    sizeof(PyObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    throws_when_freed_slots,
    // clang-format on
};

// get() answers the type object or nullptr, and throws_when_freed passes a nullptr straight on as
// its own failure.
TypeCell g_throws_when_freed(&throws_when_freed_spec);

PyObject* throws_when_freed(PyObject*, PyObject*) {
    PyObject* type = g_throws_when_freed.get();
    return type == nullptr ? nullptr : alloc_instance(type);
}

// Each function is wrapped by method<>, and its flags must match its C signature. METH_FASTCALL
// takes (args, nargs), adding METH_KEYWORDS brings kwnames, METH_O takes one object and
// METH_NOARGS takes none. Each docstring opens with the signature and a "--" line, which CPython
// reads as the function's __text_signature__.
PyMethodDef testing_methods[] = {
    {"raise_error", method<raise_error>(), METH_FASTCALL,
     "raise_error(kind, *args)\n--\n\nRaises the Python form of a library error"},
    {"log_event", method<log_event>(), METH_FASTCALL | METH_KEYWORDS,
     "log_event(level, target, message, **fields)\n--\n\nEmits one structured log event"},
    {"attach", method<testing_attach>(), METH_FASTCALL | METH_KEYWORDS,
     "attach(model, link=\"usb\", *, bus=\"1\", ports=(1,), opens=True, answers=True, device_type=6, media=None, "
     "clock=\"steady\", holder=None, film=None, exclusive=False)\n--\n\n"
     "Attaches an emulated unit and answers its location. `media` is \"loaded\" (as the\n"
     "model powers on), \"inserted\" (a strip in the adapter, not taken in), \"empty\"\n"
     "(the adapter alone) or \"none\"; `holder` replaces the holder code. `film` is a\n"
     "dict of the strip in the holder: \"kind\" (\"negative\" or \"slide\"), \"frames\",\n"
     "\"content\" (per frame: \"picture\", \"bright\", \"dark\", \"low_detail\" or \"blank\"),\n"
     "\"seed\", \"dust\" and \"slip\" (a feeder's slip per thousand steps). The unit runs\n"
     "on the steady clock, or (pass-through only) on a virtual clock of its own. An\n"
     "`exclusive` pass-through port admits one open handle at a time"},
    {"detach_all", method<testing_detach_all>(), METH_NOARGS, "detach_all()\n--\n\nDetaches every emulated unit"},
    {"received", method<testing_received>(), METH_O,
     "received(location)\n--\n\nThe command blocks the unit received, oldest first, as bytes"},
    {"clear_received", method<testing_clear_received>(), METH_O,
     "clear_received(location)\n--\n\nForgets the commands the unit (and its USB link) received so far"},
    {"write_received_at_exit", method<testing_write_received_at_exit>(), METH_FASTCALL,
     "write_received_at_exit(location, path)\n--\n\n"
     "Writes the command blocks the unit received, in hex, one a line, to `path`\n"
     "once the interpreter has shut down (what a session still open then sent\n"
     "included); nothing is written when the process ends otherwise"},
    {"add_fault", method<testing_add_fault>(), METH_FASTCALL | METH_KEYWORDS,
     "add_fault(location, match, action, *, nth=1, count=1, reason=1, asc=0x28, ascq=0, media=None, holder=None, "
     "code=0, record=b\"\", sense=(5, 0x24, 0), diagnostic=(4, 0x15, 1), seconds=None)\n--\n\n"
     "Scripts a fault on the commands whose block starts with `match` (an opcode or\n"
     "bytes): it acts on the `nth` from now and the `count` - 1 after it (0: on every\n"
     "one). `action` is \"not_ready\" (`reason`), \"unit_attention\" (`asc`, `ascq`,\n"
     "optionally new `media` and `holder`), \"cooperation\" (`code`, `record`),\n"
     "\"reject\" (`sense`), \"mechanical\" (the `diagnostic` sense), \"busy\",\n"
     "\"no_answer\" or \"late\" (the unit takes the command `seconds` late)"},
    {"set_timing", method<testing_set_timing>(), METH_FASTCALL | METH_KEYWORDS,
     "set_timing(location, *, load=None, unload=None, focus_move=None, autofocus=None, other_operation=None, "
     "scan_warm_up=None, homing=None, scan_stop=None)\n--\n\n"
     "Sets how many seconds the unit's mechanical work takes (scan_stop: after ABORT ends a scan); the others stay"},
    {"set_focus_peak", method<testing_set_focus_peak>(), METH_FASTCALL,
     "set_focus_peak(location, position)\n--\n\nWhere the unit's autofocus puts the lens"},
    {"set_largest_transfer", method<testing_set_largest_transfer>(), METH_FASTCALL,
     "set_largest_transfer(location, bytes)\n--\n\nThe largest transfer the unit's mechanics page gives from "
     "the next probe on, in place of its model's (0: none)"},
    {"lens", method<testing_lens>(), METH_O, "lens(location)\n--\n\nWhere the unit's lens is"},
    {"reserve", method<testing_reserve>(), METH_FASTCALL,
     "reserve(location, host)\n--\n\nReserves the unit for a host (0 is this one, None: nobody)"},
    {"reserved", method<testing_reserved>(), METH_O,
     "reserved(location)\n--\n\nWhether the unit is reserved by a host"},
    {"clear_faults", method<testing_clear_faults>(), METH_O,
     "clear_faults(location)\n--\n\nDrops every fault scripted on the unit that has not acted yet"},
    {"scanning", method<testing_scanning>(), METH_O,
     "scanning(location)\n--\n\nWhether the unit has a scan in progress"},
    {"set_link_rate", method<testing_set_link_rate>(), METH_FASTCALL | METH_KEYWORDS,
     "set_link_rate(location, bytes_per_second, turnaround=0)\n--\n\n"
     "Slows the unit's data READs to this many bytes a second (0: at once), each\n"
     "taking `turnaround` seconds more"},
    {"set_scan_faults", method<testing_set_scan_faults>(), METH_FASTCALL | METH_KEYWORDS,
     "set_scan_faults(location, *, end_after_records=None, ili_on_read=0, ili_missing=0, extra_lines=0, "
     "ignore_abort=False)\n--\n\n"
     "Faults of the unit's image passes from its next SCAN on (the defaults: none).\n"
     "`end_after_records`: the pass's data ends after that many records (0: none\n"
     "at all). `ili_on_read`: that image READ of the pass (1: the first) gives\n"
     "`ili_missing` bytes fewer than asked, with ILI and the count, which only\n"
     "the pass-through carries; more than the READ asked gives nothing.\n"
     "`extra_lines`: the unit holds that many lines more than the pass promised\n"
     "and says so to SCAN. `ignore_abort`: ABORT answers GOOD while the scan\n"
     "goes on until its data is read off"},
    {"keep_passes", method<testing_keep_passes>(), METH_FASTCALL,
     "keep_passes(location, keeps)\n--\n\n"
     "Whether the unit keeps the last pass it streamed and serves a later SCAN of\n"
     "the same pass from it, so that its film model does not run meanwhile"},
    {"unit_pass", method<testing_unit_pass>(), METH_FASTCALL,
     "unit_pass(location, ids)\n--\n\n"
     "The pass the unit lays out for its windows `ids` in SCAN order, as it stands:\n"
     "a dict of total (bytes), pixels and lines, or None when it cannot stream it"},
    {"windows", method<testing_windows>(), METH_O,
     "windows(location)\n--\n\nThe windows the unit holds, as dicts of their fields"},
    {"ground_truth", method<testing_ground_truth>(), METH_FASTCALL,
     "ground_truth(location, ids)\n--\n\n"
     "What a perfect scan of the unit's windows `ids` in SCAN order gives as it\n"
     "stands: a dict of channels (bytes), pixels, lines, bits and planes (native\n"
     "32-bit samples, each line pixel after pixel as delivered), or None"},
    {"plane_array", method<testing_plane_array>(), METH_FASTCALL,
     "plane_array(length, rows, cols)\n--\n\n"
     "The samples 0, 1, 2, ... of a plane of `length` made into a (rows, cols) array"},
    {"channel_key_name", method<testing_channel_key_name>(), METH_O,
     "channel_key_name(code)\n--\n\nThe name a channel code is keyed by"},
    {"scan_pass", method<testing_scan_pass>(), METH_FASTCALL | METH_KEYWORDS,
     "scan_pass(session, rect=None, dpi=None, infrared=False, progress=None)\n--\n\n"
     "Runs the plain pass over the windows of `rect` (top, left, bottom, right;\n"
     "None: the whole reach of the axes) on an open session, reporting to\n"
     "`progress`. Answers a dict of ids, total, pixels, lines, blocks, complete,\n"
     "planes (native 16-bit bytes, pixels rows of lines) and infrared"},
    {"drop_without_lock", method<testing_drop_without_lock>(), METH_O,
     "drop_without_lock(object)\n--\n\n"
     "Takes a reference to `object` and drops it on a thread without the interpreter lock"},
    {"hold_session", method<testing_hold_session>(), METH_FASTCALL,
     "hold_session(session, callable)\n--\n\nCalls callable() with the session's lock held"},
    {"break_session", method<testing_break_session>(), METH_FASTCALL,
     "break_session(session, message)\n--\n\nLets an internal fault unwind through the session's lock"},
    {"clear_with_pending_calls_full", method<testing_clear_with_pending_calls_full>(), METH_O,
     "clear_with_pending_calls_full(objects)\n--\n\n"
     "Empties the list `objects` with the interpreter's queue of pending calls kept full"},
    {"interrupt_checks", method<testing_interrupt_checks>(), METH_NOARGS,
     "interrupt_checks()\n--\n\nHow many interrupt checks have taken the interpreter lock so far"},
    {"throw_exception", method<throw_exception>(), METH_FASTCALL | METH_KEYWORDS,
     "throw_exception(kind, message=\"\")\n--\n\n"
     "Throws a C++ exception (runtime_error, bad_alloc or other) out of the call"},
    {"profile_for_product", method<testing_profile_for_product>(), METH_FASTCALL | METH_KEYWORDS,
     "profile_for_product(product, film)\n--\n\n"
     "The ICC profile a unit whose INQUIRY product text is `product` gets for `film`"},
    {"make_exception_class", method<make_exception_class>(), METH_O,
     "make_exception_class(name)\n--\n\nMakes an exception class the way the module makes its own"},
    {"throws_when_freed", method<throws_when_freed>(), METH_NOARGS,
     "throws_when_freed()\n--\n\nAn object whose deallocation throws a C++ exception"},
    {nullptr, nullptr, 0, nullptr},
};

// No per-module state (size 0), no slots and no traverse, clear or free hooks, so the submodule is
// made by single-phase initialisation through PyModule_Create.
PyModuleDef testing_def = {
    // clang-format off
    PyModuleDef_HEAD_INIT, "kestro._testing", "Emulated units for tests", 0, testing_methods,
    nullptr, nullptr, nullptr, nullptr,
    // clang-format on
};

}  // namespace

// Creates the submodule, registers it under its full dotted name in sys.modules, then sets it as
// the parent's _testing attribute. Each of these calls sets a Python error when it fails, and
// false is answered with that error pending.
bool add_testing_submodule(PyObject* module) {
    Ref sub = Ref::steal(PyModule_Create(&testing_def));
    if (!sub) return false;
    PyObject* sys_modules = PyImport_GetModuleDict();  // borrowed
    if (PyDict_SetItemString(sys_modules, "kestro._testing", sub.get()) < 0) return false;
    // sys.modules and the attribute each hold their own reference, so the one in sub is released
    // when the Ref goes out of scope.
    return PyObject_SetAttrString(module, "_testing", sub.get()) == 0;
}

}  // namespace kestro::py
