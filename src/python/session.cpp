#include "python/session.h"

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "device/discovery.h"
#include "python/args.h"
#include "python/capabilities.h"
#include "python/device.h"
#include "python/doc_texts.h"
#include "python/frames.h"
#include "python/guard.h"
#include "python/platform.h"
#include "python/profiles.h"
#include "python/types.h"

namespace kestro::py {

namespace {

// The object: the standard header, then the slot, made in place as soon as
// the memory is allocated and destroyed when the object is freed.
struct SessionObject {
    PyObject_HEAD SessionSlot slot;
};

SessionSlot& slot_of(PyObject* self) { return reinterpret_cast<SessionObject*>(self)->slot; }

// ---- the method pattern ----------------------------------------------------------

PyObject* bool_result(Result<bool, PyError> r) {
    if (!r) return raised(std::move(r).error());
    return PyBool_FromLong(*r ? 1 : 0);
}

PyObject* none_result(Result<void, PyError> r) {
    if (!r) return raised(std::move(r).error());
    Py_RETURN_NONE;
}

// ---- opening ---------------------------------------------------------------------

// A session on the unit at `address`. Runs without the interpreter lock,
// under the call's InterruptWatch: a session opened although the call was
// interrupted meanwhile is given back at once, here, and the call raises the
// interrupt (the watch puts it in place of the Cancelled error).
Result<Session, PyError> open_address(const DeviceAddress& address, usb::UsbAccess* usb) {
    auto transport = open_transport(address, usb);
    if (!transport) return err(error_into_pyerr(std::move(transport).error()));
    // The location, so that a pass an earlier session of this process left
    // open on the unit is read off in whole records of it.
    auto session = Session::open(std::move(transport).value(), address);
    if (!session) return err(error_into_pyerr(std::move(session).error()));
    if (interrupt_requested()) return err(error_into_pyerr(ScannerError::cancelled()));
    return std::move(session).value();
}

// A new Session object of `type` holding `session`. When the object cannot
// be made, the session is dropped first (the unit released) and the
// allocation error stays set.
PyObject* wrap_session(PyObject* type, Result<Session, PyError> opened) {
    if (!opened) return raised(std::move(opened).error());
    PyObject* self = alloc_instance(type);
    if (self == nullptr) return nullptr;  // `opened` goes with this scope
    static_assert(std::is_nothrow_constructible_v<SessionSlot, Session&&>);
    new (&reinterpret_cast<SessionObject*>(self)->slot) SessionSlot(std::move(opened).value());
    return self;
}

// Session(location)
PyObject* session_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* const kKeywords[] = {"location", nullptr};
    PyObject* location_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Session", const_cast<char**>(kKeywords), &location_arg))
        return nullptr;
    std::string location;
    if (!str_argument(location_arg, "location", location)) return nullptr;
    // Listing and opening hear the user's Ctrl-C.
    InterruptWatch watch;
    auto opened = [&]() -> Result<Session, PyError> {
        ReleaseGil nogil;
        const std::shared_ptr<usb::UsbAccess> usb = module_usb_access();
        const std::vector<FoundDevice> found = discover_scanners(usb.get());
        if (interrupt_requested()) return err(error_into_pyerr(ScannerError::cancelled()));
        auto chosen = select_scanner(location, found);
        if (!chosen) return err(PyError::lazy(device_not_found_error_args, display_string(chosen.error())));
        return open_address(chosen->address, usb.get());
    }();
    return wrap_session(reinterpret_cast<PyObject*>(type), watch.outcome(std::move(opened)));
}

// Session.open(device)
PyObject* session_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* device_arg = nullptr;
    if (!parse_args("open", {"device"}, 1, args, nargs, kwnames, &device_arg)) return nullptr;
    const FoundDevice* device = device_payload(device_arg);
    if (device == nullptr) {
        argument_type_error("device", "Device", device_arg);
        noted("device");
        return nullptr;
    }
    // A copy: the Device object stays as it was, and reusable.
    const DeviceAddress address = device->address;
    // Opening hears the user's Ctrl-C.
    InterruptWatch watch;
    auto opened = watch.outcome([&] {
        ReleaseGil nogil;
        const std::shared_ptr<usb::UsbAccess> usb = module_usb_access();
        return open_address(address, usb.get());
    }());
    PyObject* type = session_type();
    if (type == nullptr) return nullptr;  // the opened session, if any, was dropped with `opened`
    return wrap_session(type, std::move(opened));
}

// ---- closing ---------------------------------------------------------------------

PyObject* close_session(PyObject* self) {
    SessionSlot& slot = slot_of(self);
    SessionSlot::Borrow borrow(slot);
    Result<void, PyError> closed = close_on_session(slot);
    if (!closed) return raised(std::move(closed).error());
    Py_RETURN_NONE;
}

PyObject* session_close(PyObject* self, PyObject*) { return close_session(self); }

PyObject* session_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

// __exit__(*_args): any positional arguments, ignored.
PyObject* session_exit(PyObject* self, PyObject* const*, Py_ssize_t, PyObject* kwnames) {
    if (kwnames != nullptr && PyTuple_Size(kwnames) > 0) {
        std::string key;
        if (!text_of(PyTuple_GetItem(kwnames, 0), key)) return nullptr;
        PyErr_SetString(PyExc_TypeError,
                        fmt::format("__exit__() got an unexpected keyword argument '{}'", key).c_str());
        return nullptr;
    }
    return close_session(self);
}

void session_dealloc(PyObject* self) {
    SessionSlot& slot = slot_of(self);
    // Nothing else can reach an object being freed, so the state is dropped
    // without its lock, as a call of its own like close(). Releasing an open
    // unit is I/O: other threads run meanwhile, except while the interpreter
    // shuts down.
    if (slot.is_open_unlocked() && !Py_IsFinalizing()) {
        // The release hears the user's Ctrl-C as close() does; a collection
        // cannot raise, so the watch leaves a Ctrl-C under the interpreter's
        // own handler to the interpreter, and hands back what a program's
        // own handler, or another signal's, raised meanwhile.
        InterruptWatch watch(InterruptWatch::Kind::Collection);
        ReleaseGil nogil;
        slot.drop_unlocked();
    }
    // While the interpreter shuts down no signal handler runs any more: the
    // slot's destructor drops a session still open, by the close's rules
    // all the same (a unit that went quiet after an interrupt is asked
    // once, briefly, or left to the next open).
    slot.~SessionSlot();
    free_instance(self);
}

// ---- unit operations ---------------------------------------------------------------

PyObject* session_media_loaded(PyObject* self, PyObject*) {
    SessionSlot::Borrow borrow(slot_of(self));
    return bool_result(on_session(slot_of(self), [](Session& s) { return s.media_loaded(); }));
}

PyObject* session_load(PyObject* self, PyObject*) {
    SessionSlot::Borrow borrow(slot_of(self));
    return bool_result(on_session(slot_of(self), [](Session& s) { return s.load(); }));
}

PyObject* session_eject(PyObject* self, PyObject*) {
    SessionSlot::Borrow borrow(slot_of(self));
    return bool_result(on_session(slot_of(self), [](Session& s) { return s.eject(); }));
}

PyObject* session_stage(PyObject* self, PyObject*) {
    SessionSlot::Borrow borrow(slot_of(self));
    return none_result(on_session(slot_of(self), [](Session& s) { return s.stage(); }));
}

PyObject* session_focus_position(PyObject* self, PyObject*) {
    SessionSlot::Borrow borrow(slot_of(self));
    Result<uint16_t, PyError> r = on_session(slot_of(self), [](Session& s) { return s.focus_position(); });
    if (!r) return raised(std::move(r).error());
    return PyLong_FromUnsignedLong(*r);
}

PyObject* session_focus_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    SessionSlot::Borrow borrow(slot_of(self));
    PyObject* position_arg = nullptr;
    if (!parse_args("focus_to", {"position"}, 1, args, nargs, kwnames, &position_arg)) return nullptr;
    uint16_t position = 0;
    if (!unsigned_argument(position_arg, "position", position)) return nullptr;
    return none_result(on_session(slot_of(self), [&](Session& s) { return s.move_focus(position); }));
}

PyObject* session_autofocus(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    SessionSlot::Borrow borrow(slot_of(self));
    PyObject* a[3];
    if (!parse_args("autofocus", {"x", "y", "color"}, 2, args, nargs, kwnames, a)) return nullptr;
    uint32_t x = 0, y = 0;
    if (!unsigned_argument(a[0], "x", x) || !unsigned_argument(a[1], "y", y)) return nullptr;
    std::optional<uint8_t> color;
    if (a[2] != nullptr && a[2] != Py_None) {
        uint8_t c = 0;
        if (!unsigned_argument(a[2], "color", c)) return nullptr;
        color = c;
    }
    return none_result(on_session(slot_of(self), [&](Session& s) { return s.autofocus(x, y, color); }));
}

// ---- colour profiles ---------------------------------------------------------------

// nikon_profile(film): the film is checked before the session, so that an
// unknown film is refused even by a closed session. The lookup sends nothing
// to the unit; it runs under the session lock all the same, which also
// refuses a closed session.
PyObject* session_nikon_profile(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    SessionSlot::Borrow borrow(slot_of(self));
    PyObject* film_arg = nullptr;
    if (!parse_args("nikon_profile", {"film"}, 1, args, nargs, kwnames, &film_arg)) return nullptr;
    FilmType film{};
    if (!film_argument(film_arg, film)) return nullptr;
    Result<std::optional<std::string_view>, PyError> r =
        on_session(slot_of(self), [&](Session& s) -> Result<std::optional<std::string_view>, ScannerError> {
            return icc_profile(s.caps().model(), film);
        });
    if (!r) return raised(std::move(r).error());
    if (!*r) Py_RETURN_NONE;
    return PyBytes_FromStringAndSize((*r)->data(), static_cast<Py_ssize_t>((*r)->size()));
}

// ---- capabilities ------------------------------------------------------------------

// The capabilities getter: a snapshot copied under the session lock; nothing
// is sent to the unit.
PyObject* session_capabilities(PyObject* self, void*) {
    SessionSlot::Borrow borrow(slot_of(self));
    Result<CapabilitiesSnapshot, PyError> r =
        on_session(slot_of(self), [](Session& s) -> Result<CapabilitiesSnapshot, ScannerError> {
            return snapshot_capabilities(s.caps());
        });
    if (!r) return raised(std::move(r).error());
    return new_capabilities(std::move(r).value());
}

PyGetSetDef session_getset[] = {
    {"capabilities", guarded<session_capabilities>, nullptr, docs::kSessionCapabilities, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- the class ---------------------------------------------------------------------

constexpr int kNoArgs = METH_NOARGS;
constexpr int kFastCall = METH_FASTCALL | METH_KEYWORDS;

constexpr auto kOpenDoc = docs::with_signature("open(device)\n--\n\n", docs::kOpen);
constexpr auto kMediaLoadedDoc = docs::with_signature("media_loaded($self)\n--\n\n", docs::kMediaLoaded);
constexpr auto kStageDoc = docs::with_signature("stage($self)\n--\n\n", docs::kStage);
constexpr auto kEjectDoc = docs::with_signature("eject($self)\n--\n\n", docs::kSessionEject);
constexpr auto kLoadDoc = docs::with_signature("load($self)\n--\n\n", docs::kLoad);
constexpr auto kAutofocusDoc = docs::with_signature("autofocus($self, x, y, color=None)\n--\n\n", docs::kAutofocus);
constexpr auto kFocusToDoc = docs::with_signature("focus_to($self, position)\n--\n\n", docs::kFocusTo);
constexpr auto kFocusPositionDoc = docs::with_signature("focus_position($self)\n--\n\n", docs::kFocusPosition);
constexpr auto kNikonProfileDoc = docs::with_signature("nikon_profile($self, film)\n--\n\n", docs::kNikonProfile);
constexpr auto kCloseDoc = docs::with_signature("close($self)\n--\n\n", docs::kClose);
constexpr auto kSessionDoc = docs::with_signature("Session(location)\n--\n\n", docs::kSession);

PyMethodDef session_methods[] = {
    {"open", method<session_open>(), kFastCall | METH_STATIC, kOpenDoc.c_str()},
    {"media_loaded", method<session_media_loaded>(), kNoArgs, kMediaLoadedDoc.c_str()},
    {"stage", method<session_stage>(), kNoArgs, kStageDoc.c_str()},
    {"eject", method<session_eject>(), kNoArgs, kEjectDoc.c_str()},
    {"load", method<session_load>(), kNoArgs, kLoadDoc.c_str()},
    {"discover_frames", method<session_discover_frames>(), kFastCall, kDiscoverFramesDoc},
    {"scan_frame", method<session_scan_frame>(), kFastCall, kScanFrameDoc},
    {"meter_frame", method<session_meter_frame>(), kFastCall, kMeterFrameDoc},
    {"focus_frame", method<session_focus_frame>(), kFastCall, kFocusFrameDoc},
    {"autofocus", method<session_autofocus>(), kFastCall, kAutofocusDoc.c_str()},
    {"focus_to", method<session_focus_to>(), kFastCall, kFocusToDoc.c_str()},
    {"focus_position", method<session_focus_position>(), kNoArgs, kFocusPositionDoc.c_str()},
    {"nikon_profile", method<session_nikon_profile>(), kFastCall, kNikonProfileDoc.c_str()},
    {"close", method<session_close>(), kNoArgs, kCloseDoc.c_str()},
    {"__enter__", method<session_enter>(), kNoArgs, "__enter__($self)\n--\n\n"},
    {"__exit__", method<session_exit>(), kFastCall, "__exit__($self, *_args)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot session_slots[] = {
    {Py_tp_doc, const_cast<char*>(kSessionDoc.c_str())},
    {Py_tp_new, slot<session_new>()},
    {Py_tp_dealloc, slot<session_dealloc>()},
    {Py_tp_methods, session_methods},
    {Py_tp_getset, session_getset},
    {0, nullptr},
};

PyType_Spec session_spec = {
    // clang-format off
    "kestro.Session",
    sizeof(SessionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    session_slots,
    // clang-format on
};

TypeCell g_session_type(&session_spec);

}  // namespace

PyObject* session_type() { return g_session_type.get(); }

SessionSlot* session_slot(PyObject* o) {
    PyObject* type = session_type();
    if (type == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    if (PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(type)) == 0) return nullptr;
    return &slot_of(o);
}

SessionSlot* session_argument(PyObject* o, const char* name) {
    SessionSlot* slot = session_slot(o);
    if (slot == nullptr) {
        argument_type_error(name, "Session", o);
        noted(name);
    }
    return slot;
}

PyError refusal_error(SlotRefusal refusal) {
    switch (refusal) {
        case SlotRefusal::Held:
            return PyError::lazy(scanner_error_args, "this thread already holds the session, so it cannot wait for it");
        case SlotRefusal::Deadlock:
            return PyError::lazy(scanner_error_args,
                                 "waiting for this session would deadlock: its holder waits for a session "
                                 "this thread holds");
        case SlotRefusal::Poisoned:
            return PyError::internal("not poisoned: an earlier call broke off inside this session");
        case SlotRefusal::Stopped:
            // As an interrupted operation ends; the call's interrupt watch
            // raises the interrupt in its place.
            return PyError::lazy(scan_cancelled_error_args);
        case SlotRefusal::Closed: break;
    }
    return PyError::lazy(session_closed_error_args);
}

}  // namespace kestro::py
