/*
 * Keeps the process-wide registry of emulated units that the _testing functions act on, and turns
 * Python arguments into emulator settings. attach checks every argument, builds a Unit from the
 * model, media, film and clock arguments, and puts it on the shared emulated USB bus or on a
 * pass-through port. It then records the unit under the location string it answers. Every later
 * call finds its unit through unit_at, under the registry mutex. detach_all swaps in a fresh bus
 * and gives the ports back, while anything still holding a unit keeps it through shared ownership.
 * write_received_at_exit queues units whose received commands a handler writes out after the
 * interpreter has finalized.
 */
#include "python_ext/units.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "emulator/image_stream.h"
#include "emulator/still_image/ports.h"
#include "emulator/unit.h"
#include "emulator/unit_model.h"
#include "emulator/usb/usb_access.h"
#include "emulator/virtual_clock.h"
#include "python/args.h"
#include "python/platform.h"

namespace kestro::py {

namespace {

using emulator::Unit;

// The emulated units this process attached: one USB bus on the steady clock
// (which discovery uses from the first attach on), the pass-through port
// numbers taken, and every unit by its location.
struct Attached {
    // Guards every field below. unit_at holds it only for the lookup, so each unit's own calls run
    // with it released.
    std::mutex mutex;
    // Made on the first USB attach and replaced by detach_all; it stays null until a USB unit is
    // attached.
    std::shared_ptr<emulator::EmulatedUsbBus> bus;
    // The pass-through port numbers handed out by still_image::attach, kept so that detach_all can
    // give each one back.
    std::vector<unsigned> ports;
    std::map<std::string, std::shared_ptr<Unit>> units;
    // The bus's id of each USB unit by location, which clear_received uses to clear that device's
    // transfers; pass-through units have no entry here.
    std::map<std::string, emulator::UsbDeviceId> usb_ids;
};

// Never destroyed: it holds the units and the bus that daemon threads may
// still be using at exit.
Attached& attached() {
    // As a function-local static, the pointer is initialised on the first call, and C++ makes that
    // initialisation safe across threads.
    static Attached* const a = new Attached;
    return *a;
}

// The unit attached at `location`; null with a KeyError set when none is.
std::shared_ptr<Unit> unit_at(PyObject* location_arg) {
    // A location that is not a str fails inside str_argument with that function's own error.
    std::string location;
    if (!str_argument(location_arg, "location", location)) return nullptr;
    Attached& at = attached();
    std::lock_guard lock(at.mutex);
    const auto found = at.units.find(location);
    if (found == at.units.end()) {
        PyErr_SetString(PyExc_KeyError, fmt::format("no unit is attached at {}", location).c_str());
        return nullptr;
    }
    // The caller gets a shared owner, so the unit stays alive even when detach_all runs while the
    // caller is still using it.
    return found->second;
}

// An optional bool; `fallback` when not given.
bool bool_arg(PyObject* o, const char* name, bool fallback, bool& out) {
    // out holds the fallback before flag_argument runs, so whatever flag_argument leaves unchanged
    // keeps the fallback.
    out = fallback;
    return flag_argument(o, name, out);
}

// An optional str; `fallback` for None or when not given.
bool text_arg(PyObject* o, const char* name, const char* fallback, std::string& out) {
    // None counts as not given, so attach(link=None) means "usb".
    if (o == nullptr || o == Py_None) {
        out = fallback;
        return true;
    }
    return str_argument(o, name, out);
}

// Reads an int in lo..hi inclusive, or takes the fallback when the argument is absent (nullptr).
// None is not absent and is refused as not an int. For example, nth=0 against 1..1048576 raises
// ValueError "nth must be in 1..1048576".
bool int_arg(PyObject* o, const char* name, long fallback, long lo, long hi, long& out) {
    if (o == nullptr) {
        out = fallback;
        return true;
    }
    // bool is a subclass of int, so True passes this check and reads as 1.
    if (!PyLong_Check(o)) {
        argument_type_error(name, "int", o);
        return false;
    }
    out = PyLong_AsLong(o);
    // -1 is a valid value; only an error set alongside it means the int did not fit in a long.
    if (out == -1 && PyErr_Occurred()) return false;
    if (out < lo || out > hi) {
        PyErr_SetString(PyExc_ValueError, fmt::format("{} must be in {}..{}", name, lo, hi).c_str());
        return false;
    }
    return true;
}

// The 0..255 range that int_arg enforces keeps the narrowing cast lossless for any byte-wide T.
template <class T>
bool byte_arg(PyObject* o, const char* name, long fallback, T& out) {
    long v = 0;
    if (!int_arg(o, name, fallback, 0, 255, v)) return false;
    out = static_cast<T>(v);
    return true;
}

// A sequence of ints in 0..255 (bytes too).
bool bytes_arg(PyObject* o, const char* name, std::vector<uint8_t>& out) {
    // Cleared first, so an absent argument answers an empty sequence and never leftover bytes from
    // the caller.
    out.clear();
    if (o == nullptr) return true;
    // A str is a sequence too, so it is refused explicitly. bytes are accepted, and each of their
    // items reads as an int: b"\x12\x00" gives {0x12, 0x00}.
    if (PyUnicode_Check(o) || PySequence_Check(o) == 0) {
        argument_type_error(name, "a sequence of int", o);
        return false;
    }
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = Ref::steal(PySequence_GetItem(o, i));
        long v = 0;
        // Every item is range-checked as 0..255, and the error message carries the whole
        // argument's name.
        if (!item || !int_arg(item.get(), name, 0, 0, 255, v)) return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// A sense as (key, asc, ascq) or (key, asc, ascq, sense-key-specific byte).
bool sense_arg(PyObject* o, const char* name, emulator::Sense fallback, emulator::Sense& out) {
    if (o == nullptr) {
        out = fallback;
        return true;
    }
    std::vector<uint8_t> b;
    if (!bytes_arg(o, name, b)) return false;
    // Three or four values only; a three-value sense gets a zero sense-key-specific byte, so (5,
    // 0x24, 0) becomes {5, 0x24, 0, 0}.
    if (b.size() != 3 && b.size() != 4) {
        PyErr_SetString(PyExc_ValueError, fmt::format("{} is (key, asc, ascq[, sks])", name).c_str());
        return false;
    }
    out = emulator::Sense{b[0], b[1], b[2], b.size() == 4 ? b[3] : uint8_t{0}};
    return true;
}

// Seconds as a Duration; nothing when the argument was not given.
bool seconds_arg(PyObject* o, const char* name, std::optional<Duration>& out) {
    // Reset first, so the caller can tell from out alone whether seconds were given.
    out.reset();
    if (o == nullptr) return true;
    // PyFloat_AsDouble accepts ints as well as floats, so seconds=2 works.
    const double s = PyFloat_AsDouble(o);
    if (s == -1.0 && PyErr_Occurred()) return false;
    // Written as a negated conjunction, so NaN, for which both comparisons are false, is refused
    // too; the upper bound is one day.
    if (!(s >= 0.0 && s <= 86400.0)) {
        PyErr_SetString(PyExc_ValueError, fmt::format("{} must be 0 to 86400 seconds", name).c_str());
        return false;
    }
    // duration_cast truncates toward zero to Duration's tick.
    out = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
    return true;
}

// What is loaded, by name: "loaded" (as the model powers on), "inserted" (a
// strip in the adapter, not taken in yet), "empty" (the adapter alone) or
// "none" (nothing at all); `holder` replaces the holder code.
bool media_arg(PyObject* o, emulator::Model model, std::optional<long> holder, std::optional<emulator::Media>& out) {
    // out stays empty when neither media nor holder is given, so attach leaves the model's
    // power-on media untouched.
    out.reset();
    std::string name;
    if (!text_arg(o, "media", "", name)) return false;
    if (name.empty() && !holder) return true;
    // Every named case starts from the model's power-on media, so "loaded", or a holder given
    // alone, changes nothing but the holder code.
    emulator::Media media = Unit::power_on_media(model);
    if (name == "inserted") {
        // Only a model that offers the load operation can hold a strip inserted but not yet taken
        // in.
        if (!emulator::facts_of(model).offers_operation(emulator::kOpLoad)) {
            PyErr_SetString(PyExc_ValueError,
                            fmt::format("the {} takes its holder in whole", emulator::model_name(model)).c_str());
            return false;
        }
        media.film = emulator::Film::Inserted;
        media.frames.clear();
    } else if (name == "empty") {
        // "empty" keeps the power-on holder but drops the film and its frames, while "none"
        // replaces the whole media with Media::nothing().
        media.film = emulator::Film::None;
        media.frames.clear();
    } else if (name == "none") {
        media = emulator::Media::nothing();
    } else if (!name.empty() && name != "loaded") {
        PyErr_SetString(
            PyExc_ValueError,
            fmt::format("media must be \"loaded\", \"inserted\", \"empty\" or \"none\", not \"{}\"", name).c_str());
        return false;
    }
    // The holder was range-checked 0..255 by the caller, so the cast keeps its value. It is
    // applied after the named case, even after "none".
    if (holder) media.holder = static_cast<uint8_t>(*holder);
    out = std::move(media);
    return true;
}

// The film: a dict with any of "kind" ("negative" or "slide"), "frames"
// (how many the strip holds), "content" (a str per frame: "picture",
// "bright", "dark", "low_detail" or "blank"), "seed", "dust" and "slip" (the
// feeder's slip per thousand steps).
bool film_arg(PyObject* o, emulator::FilmSpec& spec, std::optional<uint32_t>& seed) {
    // Absent or None leaves spec and seed as the caller made them; each key given overwrites only
    // its own field.
    if (o == nullptr || o == Py_None) return true;
    if (!PyDict_Check(o)) {
        argument_type_error("film", "dict", o);
        return false;
    }
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t at = 0;
    // PyDict_Next lends key and value without new references, and nothing here keeps them beyond
    // the loop.
    while (PyDict_Next(o, &at, &key, &value)) {
        std::string name;
        // A key that is not a str is a TypeError; an error that text_of already set is kept.
        if (!PyUnicode_Check(key) || !text_of(key, name)) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "film keys are str");
            return false;
        }
        if (name == "kind") {
            std::string kind;
            // text_arg maps None to "", which then fails the kind check with ValueError.
            if (!text_arg(value, "kind", "", kind)) return false;
            if (kind != "negative" && kind != "slide") {
                PyErr_SetString(PyExc_ValueError,
                                fmt::format("film kind must be \"negative\" or \"slide\", not \"{}\"", kind).c_str());
                return false;
            }
            spec.kind = kind == "slide" ? emulator::FilmKind::Slide : emulator::FilmKind::Negative;
        } else if (name == "frames") {
            long n = 0;
            // A key that is present never has a null value, so int_arg's fallback is never used
            // here and None is refused as not an int.
            if (!int_arg(value, "frames", 0, 0, 255, n)) return false;
            spec.frames = static_cast<uint32_t>(n);
        } else if (name == "content") {
            // A str is refused even though it is a sequence, so a single content name must be
            // given as a one-item list.
            if (PyUnicode_Check(value) || PySequence_Check(value) == 0) {
                argument_type_error("content", "a sequence of str", value);
                return false;
            }
            const Py_ssize_t n = PySequence_Size(value);
            if (n < 0) return false;
            // Replaces any earlier content wholesale instead of appending to it.
            spec.content.clear();
            for (Py_ssize_t i = 0; i < n; ++i) {
                Ref item = Ref::steal(PySequence_GetItem(value, i));
                std::string c;
                if (!item || !text_arg(item.get(), "content", "", c)) return false;
                // Names match exactly and case-sensitively; being static, the table is built once.
                static const std::pair<const char*, emulator::FrameContent> kContents[] = {
                    {"picture", emulator::FrameContent::Picture}, {"bright", emulator::FrameContent::Bright},
                    {"dark", emulator::FrameContent::Dark},       {"low_detail", emulator::FrameContent::LowDetail},
                    {"blank", emulator::FrameContent::Blank},
                };
                const auto found = std::find_if(std::begin(kContents), std::end(kContents),
                                                [&](const auto& k) { return c == k.first; });
                if (found == std::end(kContents)) {
                    PyErr_SetString(PyExc_ValueError, fmt::format("no such frame content: \"{}\"", c).c_str());
                    return false;
                }
                spec.content.push_back(found->second);
            }
        } else if (name == "seed") {
            long v = 0;
            // The seed is limited to 0..2147483647. It is answered apart from spec because attach
            // puts it into the scan settings, not into the film.
            if (!int_arg(value, "seed", 1, 0, 0x7FFFFFFF, v)) return false;
            seed = static_cast<uint32_t>(v);
        } else if (name == "dust") {
            if (!bool_arg(value, "dust", true, spec.dust)) return false;
        } else if (name == "slip") {
            long v = 0;
            // Slip is counted per thousand steps within -500..500, so 25 slips 25 steps in every
            // 1000.
            if (!int_arg(value, "slip", 0, -500, 500, v)) return false;
            spec.feed_slip_per_mille = static_cast<int32_t>(v);
        } else {
            // Unknown keys are refused, so a misspelt key such as "frame" is reported instead of
            // quietly leaving a default.
            PyErr_SetString(PyExc_TypeError, fmt::format("film has no key \"{}\"", name).c_str());
            return false;
        }
    }
    return true;
}

// With no ports given, the path is the single port 1, which gives a location such as "usb:1-1".
bool ports_arg(PyObject* o, std::vector<uint8_t>& out) {
    if (o == nullptr) {
        out = {1};
        return true;
    }
    return bytes_arg(o, "ports", out);
}

}  // namespace

// Every argument is checked before the unit is made, and the unit is registered only at the end,
// under the registry lock. An error anywhere earlier therefore leaves the registry and the bus
// unchanged.
PyObject* testing_attach(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // One slot per name in the list below; only model is required, and the slots of absent
    // arguments stay null.
    PyObject* a[12];
    if (!parse_args("attach",
                    {"model", "link", "bus", "ports", "opens", "answers", "device_type", "media", "clock", "holder",
                     "film", "exclusive"},
                    1, args, nargs, kwnames, a))
        return nullptr;
    // Only model and link may be passed by position; the rest must be given as keywords.
    if (nargs > 2) {
        PyErr_SetString(PyExc_TypeError, "attach() takes 2 positional arguments but more were given");
        return nullptr;
    }
    std::string model_name, link, bus, clock;
    std::vector<uint8_t> ports;
    bool opens = true, answers = true, exclusive = false;
    long device_type = 6;
    // media, holder and film (a[7], a[9] and a[10]) are read further down, once the model is
    // known.
    if (!text_arg(a[0], "model", "", model_name) || !text_arg(a[1], "link", "usb", link) ||
        !text_arg(a[2], "bus", "1", bus) || !ports_arg(a[3], ports) || !bool_arg(a[4], "opens", true, opens) ||
        !bool_arg(a[5], "answers", true, answers) || !int_arg(a[6], "device_type", 6, 0, 31, device_type) ||
        !text_arg(a[8], "clock", "steady", clock) || !bool_arg(a[11], "exclusive", false, exclusive))
        return nullptr;
    // An unknown name is a ValueError, and so is model=None, which text_arg turns into "".
    const auto model = emulator::model_from_name(model_name);
    if (!model) {
        PyErr_SetString(PyExc_ValueError, fmt::format("no such model: {}", model_name).c_str());
        return nullptr;
    }
    std::optional<long> holder;
    if (a[9] != nullptr) {
        long h = 0;
        if (!int_arg(a[9], "holder", 0, 0, 255, h)) return nullptr;
        holder = h;
    }
    std::optional<emulator::Media> media;
    if (!media_arg(a[7], *model, holder, media)) return nullptr;
    emulator::FilmSpec film;
    std::optional<uint32_t> film_seed;
    // Noted before parsing because an empty dict still counts as given: set_film below then puts a
    // default FilmSpec on the unit.
    const bool film_given = a[10] != nullptr && a[10] != Py_None;
    if (!film_arg(a[10], film, film_seed)) return nullptr;
    if (link != "usb" && link != "scsi") {
        PyErr_SetString(PyExc_ValueError, fmt::format("link must be \"usb\" or \"scsi\", not \"{}\"", link).c_str());
        return nullptr;
    }
    if (exclusive && link != "scsi") {
        PyErr_SetString(PyExc_ValueError, "exclusive is for a pass-through port (a USB unit's claim is exclusive)");
        return nullptr;
    }
    // "steady" is accepted with either link, "virtual" only with "scsi".
    if (clock != "steady" && (clock != "virtual" || link != "scsi")) {
        PyErr_SetString(PyExc_ValueError, "clock is \"steady\", or \"virtual\" for a pass-through unit");
        return nullptr;
    }
    const uint16_t product = emulator::usb_product_id(*model);
    // A product id of 0 marks a model without a USB link.
    if (link == "usb" && product == 0) {
        PyErr_SetString(PyExc_ValueError, fmt::format("the {} has no USB link", model_name).c_str());
        return nullptr;
    }

    std::shared_ptr<Unit> unit;
    if (clock == "virtual") {
        // The unit owns its clock: a port or an open session may keep the
        // unit after it is detached.
        auto own = std::make_shared<emulator::VirtualClock>();
        // The deleter captures own, so the clock lives as long as the last owner of the unit.
        // delete u runs first and the captured clock goes after it, so the unit never outlives its
        // clock.
        unit = std::shared_ptr<Unit>(new Unit(*model, *own), [own](Unit* u) { delete u; });
    } else {
        unit = std::make_shared<Unit>(*model, steady_clock());
    }
    // All configuration is done before the unit can be reached through the registry, the bus or a
    // port.
    unit->set_answers(answers);
    unit->set_device_type(static_cast<uint8_t>(device_type));
    if (media) unit->set_media(*media);
    if (film_seed) {
        // The seed goes into a copy of the current scan settings, so every other setting keeps its
        // value.
        emulator::ScanSettings settings = unit->scan_settings();
        settings.film_seed = *film_seed;
        unit->set_scan_settings(settings);
    }
    if (film_given) unit->set_film(film);

    Attached& at = attached();
    std::lock_guard lock(at.mutex);
    std::string location;
    if (link == "usb") {
        // The first USB attach makes the bus and points USB access at it; later attaches reuse the
        // same bus.
        if (!at.bus) {
            at.bus = std::make_shared<emulator::EmulatedUsbBus>(steady_clock());
            set_usb_access_override(at.bus);
        }
        const emulator::UsbDeviceId id = at.bus->attach(unit, bus, ports, product, opens);
        location = "usb:" + bus + "-";
        // The ports are joined with dots after the bus and a dash: bus "1" with ports (1, 4, 2)
        // gives "usb:1-1.4.2".
        for (std::size_t i = 0; i < ports.size(); ++i) location += fmt::format("{}{}", i ? "." : "", ports[i]);
        at.usb_ids[location] = id;
    } else {
        // still_image::attach picks the port number and the path, and that path becomes the
        // location.
        const auto port = emulator::still_image::attach(unit);
        // Another program holding the port: opening it fails.
        if (!opens) port.port->set_open_error(emulator::still_image::kSystemErrorSharingViolation);
        port.port->set_exclusive(exclusive);
        at.ports.push_back(port.number);
        location = port.path;
    }
    // Assignment replaces any earlier unit recorded at the same location, such as a second USB
    // attach on the same bus and ports.
    at.units[location] = unit;
    return str(location).release();
}

PyObject* testing_detach_all(PyObject*, PyObject*) {
    Attached& at = attached();
    std::lock_guard lock(at.mutex);
    if (at.bus) {
        // A fresh bus from here on: the old one, with everything it recorded,
        // goes once no session holds a handle on it any more.
        at.bus->detach_all();
        at.bus = std::make_shared<emulator::EmulatedUsbBus>(steady_clock());
        set_usb_access_override(at.bus);
    }
    // Each pass-through port is given back by number; after the clears below, a unit lives on only
    // while something else shares it.
    for (unsigned n : at.ports) emulator::still_image::detach(n);
    at.ports.clear();
    at.units.clear();
    at.usb_ids.clear();
    Py_RETURN_NONE;
}

namespace {

// The reports write_received_at_exit arranged, written by a handler that
// runs at the very end of the interpreter's shutdown. Never destroyed: the
// handler may run as the process ends.
struct ExitReports {
    std::mutex mutex;
    // Set once Py_AtExit has accepted write_exit_reports, so the handler is registered only once
    // however many reports are queued.
    bool registered = false;
    // Each unit with its path, in the order queued; the shared pointer keeps a unit alive past
    // detach_all until the report is written.
    std::vector<std::pair<std::shared_ptr<Unit>, std::string>> reports;
};

ExitReports& exit_reports() {
    static ExitReports* const r = new ExitReports;
    return *r;
}

// Runs once the interpreter is finalized: touches nothing of Python.
void write_exit_reports() {
    ExitReports& r = exit_reports();
    std::lock_guard lock(r.mutex);
    for (const auto& [unit, path] : r.reports) {
        // A path that cannot be opened is skipped without any report, and "w" truncates any
        // earlier file.
        std::FILE* out = std::fopen(path.c_str(), "w");
        if (out == nullptr) continue;
        for (const auto& cdb : unit->commands()) {
            // One line per command block, two lowercase hex digits per byte: {0x12, 0x00, 0x24}
            // writes "120024".
            for (uint8_t b : cdb) std::fprintf(out, "%02x", b);
            std::fputc('\n', out);
        }
        std::fclose(out);
    }
}

}  // namespace

// The path and the unit are checked before the handler is registered, so an unknown location
// raises KeyError and registers nothing.
PyObject* testing_write_received_at_exit(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    std::string path;
    if (nargs != 2 || !str_argument(args[1], "path", path)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "write_received_at_exit(location, path)");
        return nullptr;
    }
    std::shared_ptr<Unit> unit = unit_at(args[0]);
    if (!unit) return nullptr;
    ExitReports& r = exit_reports();
    std::lock_guard lock(r.mutex);
    if (!r.registered) {
        // Py_AtExit handlers run after finalization and are limited in number; a negative answer
        // means no more can be added.
        if (Py_AtExit(write_exit_reports) < 0) {
            PyErr_SetString(PyExc_RuntimeError, "no room for another handler at the interpreter's exit");
            return nullptr;
        }
        r.registered = true;
    }
    // Reports accumulate, so the same location queued twice has its file written twice, the second
    // pass over the same path.
    r.reports.emplace_back(std::move(unit), std::move(path));
    Py_RETURN_NONE;
}

PyObject* testing_received(PyObject*, PyObject* location) {
    const std::shared_ptr<Unit> unit = unit_at(location);
    if (!unit) return nullptr;
    // The commands are copied out before any Python object is made, so the list shows the unit's
    // log at a single moment.
    const std::vector<std::vector<uint8_t>> commands = unit->commands();
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& cdb : commands) {
        Ref b = Ref::steal(
            PyBytes_FromStringAndSize(reinterpret_cast<const char*>(cdb.data()), static_cast<Py_ssize_t>(cdb.size())));
        // On failure the Ref releases the partly built list.
        if (!b || PyList_Append(list.get(), b.get()) < 0) return nullptr;
    }
    return list.release();
}

PyObject* testing_clear_received(PyObject*, PyObject* location) {
    const std::shared_ptr<Unit> unit = unit_at(location);
    if (!unit) return nullptr;
    // The unit's own record is cleared first, then the bus's transfers, but only for a USB unit.
    unit->clear_received();
    // The bus keeps every transfer too.
    Attached& at = attached();
    std::lock_guard lock(at.mutex);
    std::string text;
    // unit_at has already read location as a str; it is read again here to look up the USB id.
    if (!text_of(location, text)) return nullptr;
    // Only USB units have an id, so a pass-through location clears nothing more here.
    if (const auto id = at.usb_ids.find(text); id != at.usb_ids.end()) at.bus->clear_transfers(id->second);
    Py_RETURN_NONE;
}

// Builds one Fault from three parts: the command prefix it matches, the occurrence where it starts
// with how many it covers, and an action chosen by name that reads its own keywords. Keywords that
// belong to other actions are ignored.
PyObject* testing_add_fault(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[15];
    if (!parse_args("add_fault",
                    {"location", "match", "action", "nth", "count", "reason", "asc", "ascq", "media", "holder", "code",
                     "record", "sense", "diagnostic", "seconds"},
                    3, args, nargs, kwnames, a))
        return nullptr;
    if (nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "add_fault() takes 3 positional arguments but more were given");
        return nullptr;
    }
    const std::shared_ptr<Unit> unit = unit_at(a[0]);
    if (!unit) return nullptr;
    emulator::Fault fault;
    // An int match is a single opcode byte and anything else is a byte sequence, so match=0x28 and
    // match=b"\x28" give the same prefix.
    if (PyLong_Check(a[1])) {
        uint8_t opcode = 0;
        if (!byte_arg(a[1], "match", 0, opcode)) return nullptr;
        fault.match = {opcode};
    } else if (!bytes_arg(a[1], "match", fault.match)) {
        return nullptr;
    }
    std::string action;
    long nth = 1, count = 1;
    // nth counts from 1 and count from 0, where 0 means every matching command; both go up to
    // 1048576.
    if (!text_arg(a[2], "action", "", action) || !int_arg(a[3], "nth", 1, 1, 1 << 20, nth) ||
        !int_arg(a[4], "count", 1, 0, 1 << 20, count))
        return nullptr;
    fault.nth = static_cast<unsigned>(nth);
    fault.count = static_cast<unsigned>(count);
    if (action == "not_ready") {
        emulator::NotReadyAnswer answer;
        if (!byte_arg(a[5], "reason", 1, answer.reason)) return nullptr;
        fault.action = answer;
    } else if (action == "unit_attention") {
        emulator::UnitAttentionAnswer answer;
        std::optional<long> holder;
        // The holder is read exactly as attach reads it, 0..255 or absent.
        if (a[9] != nullptr) {
            long h = 0;
            if (!int_arg(a[9], "holder", 0, 0, 255, h)) return nullptr;
            holder = h;
        }
        // asc defaults to 0x28 and ascq to 0. media_arg leaves answer.media empty when neither
        // media nor holder is given.
        if (!byte_arg(a[6], "asc", 0x28, answer.asc) || !byte_arg(a[7], "ascq", 0, answer.ascq) ||
            !media_arg(a[8], unit->model(), holder, answer.media))
            return nullptr;
        fault.action = answer;
    } else if (action == "cooperation") {
        emulator::CooperationRequest request;
        if (!byte_arg(a[10], "code", 0, request.code) || !bytes_arg(a[11], "record", request.record)) return nullptr;
        fault.action = request;
    } else if (action == "reject") {
        emulator::CheckAnswer answer;
        // The sense defaults to kInvalidCdbField here and the diagnostic to kHardwareFault below,
        // unless a tuple is given.
        if (!sense_arg(a[12], "sense", emulator::senses::kInvalidCdbField, answer.sense)) return nullptr;
        fault.action = answer;
    } else if (action == "mechanical") {
        emulator::MechanicalFault answer;
        if (!sense_arg(a[13], "diagnostic", emulator::senses::kHardwareFault, answer.diagnostic)) return nullptr;
        fault.action = answer;
    } else if (action == "busy") {
        fault.action = emulator::BusyAnswer{};
    } else if (action == "no_answer") {
        fault.action = emulator::NoAnswer{};
    } else if (action == "late") {
        std::optional<Duration> by;
        if (!seconds_arg(a[14], "seconds", by)) return nullptr;
        // "late" has no default delay, so seconds must be given.
        if (!by) {
            PyErr_SetString(PyExc_TypeError, "add_fault(action=\"late\") needs seconds=");
            return nullptr;
        }
        fault.action = emulator::LateTake{*by};
    } else {
        PyErr_SetString(PyExc_ValueError, fmt::format("no such fault action: {}", action).c_str());
        return nullptr;
    }
    unit->add_fault(std::move(fault));
    Py_RETURN_NONE;
}

PyObject* testing_set_timing(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[9];
    if (!parse_args("set_timing",
                    {"location", "load", "unload", "focus_move", "autofocus", "other_operation", "scan_warm_up",
                     "homing", "scan_stop"},
                    1, args, nargs, kwnames, a))
        return nullptr;
    if (nargs > 1) {
        PyErr_SetString(PyExc_TypeError, "set_timing() takes 1 positional argument but more were given");
        return nullptr;
    }
    const std::shared_ptr<Unit> unit = unit_at(a[0]);
    if (!unit) return nullptr;
    emulator::Timing timing = unit->timing();
    // fields and names are parallel tables: a[i + 1] fills *fields[i], and the static_assert keeps
    // the two the same length.
    Duration* fields[] = {&timing.load,      &timing.unload,          &timing.focus_move,
                          &timing.autofocus, &timing.other_operation, &timing.scan_warm_up,
                          &timing.homing,    &timing.scan_stop};
    const char* names[] = {"load",         "unload", "focus_move", "autofocus", "other_operation",
                           "scan_warm_up", "homing", "scan_stop"};
    static_assert(std::size(fields) == std::size(names));
    for (std::size_t i = 0; i < std::size(names); ++i) {
        std::optional<Duration> d;
        if (!seconds_arg(a[i + 1], names[i], d)) return nullptr;
        // A field is written only when its keyword was given, so set_timing(loc, load=2) changes
        // the load time alone.
        if (d) *fields[i] = *d;
    }
    unit->set_timing(timing);
    Py_RETURN_NONE;
}

PyObject* testing_set_focus_peak(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "set_focus_peak(location, position)");
        return nullptr;
    }
    const std::shared_ptr<Unit> unit = unit_at(args[0]);
    if (!unit) return nullptr;
    long position = 0;
    // The position is checked as 0..65535 before it widens to the unit's 32-bit field.
    if (!int_arg(args[1], "position", 0, 0, 65535, position)) return nullptr;
    unit->set_focus_peak(static_cast<uint32_t>(position));
    Py_RETURN_NONE;
}

PyObject* testing_set_largest_transfer(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "set_largest_transfer(location, bytes)");
        return nullptr;
    }
    const std::shared_ptr<Unit> unit = unit_at(args[0]);
    if (!unit) return nullptr;
    long bytes = 0;
    // Checked as 0..65535, so the cast to 16 bits keeps the value.
    if (!int_arg(args[1], "bytes", 0, 0, 65535, bytes)) return nullptr;
    unit->set_largest_transfer(static_cast<uint16_t>(bytes));
    Py_RETURN_NONE;
}

PyObject* testing_lens(PyObject*, PyObject* location) {
    const std::shared_ptr<Unit> unit = unit_at(location);
    if (!unit) return nullptr;
    return PyLong_FromUnsignedLong(unit->lens());
}

PyObject* testing_reserve(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "reserve(location, host)");
        return nullptr;
    }
    const std::shared_ptr<Unit> unit = unit_at(args[0]);
    if (!unit) return nullptr;
    std::optional<uint8_t> host;
    // None clears the reservation; otherwise the host is an int 0..7.
    if (args[1] != Py_None) {
        long h = 0;
        if (!int_arg(args[1], "host", 0, 0, 7, h)) return nullptr;
        host = static_cast<uint8_t>(h);
    }
    unit->set_reserved_by(host);
    Py_RETURN_NONE;
}

PyObject* testing_reserved(PyObject*, PyObject* location) {
    const std::shared_ptr<Unit> unit = unit_at(location);
    if (!unit) return nullptr;
    // Answers only whether some host holds the reservation, not which host.
    return PyBool_FromLong(unit->reserved_by().has_value() ? 1 : 0);
}

PyObject* testing_clear_faults(PyObject*, PyObject* location) {
    const std::shared_ptr<Unit> unit = unit_at(location);
    if (!unit) return nullptr;
    unit->clear_faults();
    Py_RETURN_NONE;
}

PyObject* testing_scanning(PyObject*, PyObject* location) {
    const std::shared_ptr<Unit> unit = unit_at(location);
    if (!unit) return nullptr;
    return PyBool_FromLong(unit->scanning() ? 1 : 0);
}

PyObject* testing_set_link_rate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[3];
    if (!parse_args("set_link_rate", {"location", "bytes_per_second", "turnaround"}, 2, args, nargs, kwnames, a))
        return nullptr;
    const std::shared_ptr<Unit> unit = unit_at(a[0]);
    if (!unit) return nullptr;
    long rate = 0;
    // Any rate up to LONG_MAX is accepted, and an absent turnaround becomes a zero Duration.
    if (!int_arg(a[1], "bytes_per_second", 0, 0, LONG_MAX, rate)) return nullptr;
    std::optional<Duration> turnaround;
    if (!seconds_arg(a[2], "turnaround", turnaround)) return nullptr;
    unit->set_link_rate(emulator::LinkRate{static_cast<uint64_t>(rate), turnaround.value_or(Duration{})});
    Py_RETURN_NONE;
}

PyObject* testing_set_scan_faults(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[6];
    if (!parse_args("set_scan_faults",
                    {"location", "end_after_records", "ili_on_read", "ili_missing", "extra_lines", "ignore_abort"}, 1,
                    args, nargs, kwnames, a))
        return nullptr;
    if (nargs > 1) {
        PyErr_SetString(PyExc_TypeError, "set_scan_faults() takes 1 positional argument but more were given");
        return nullptr;
    }
    const std::shared_ptr<Unit> unit = unit_at(a[0]);
    if (!unit) return nullptr;
    emulator::ScanFaults faults;
    // end_after_records stays empty unless given as an int, so None and absence both mean no early
    // end, while 0 ends the data before the first record.
    if (a[1] != nullptr && a[1] != Py_None) {
        long records = 0;
        if (!int_arg(a[1], "end_after_records", 0, 0, LONG_MAX, records)) return nullptr;
        faults.end_after_records = static_cast<uint64_t>(records);
    }
    long ili_on_read = 0, ili_missing = 0, extra_lines = 0;
    // ili_missing is bounded to 24 bits (up to 0xFFFFFF), and extra_lines to 0..65535.
    if (!int_arg(a[2], "ili_on_read", 0, 0, 1 << 20, ili_on_read) ||
        !int_arg(a[3], "ili_missing", 0, 0, 0xFFFFFF, ili_missing) ||
        !int_arg(a[4], "extra_lines", 0, 0, 65535, extra_lines) ||
        !bool_arg(a[5], "ignore_abort", false, faults.ignore_abort))
        return nullptr;
    faults.ili_on_read = static_cast<unsigned>(ili_on_read);
    faults.ili_missing = static_cast<uint32_t>(ili_missing);
    faults.extra_lines = static_cast<uint32_t>(extra_lines);
    unit->set_scan_faults(faults);
    Py_RETURN_NONE;
}

PyObject* testing_keep_passes(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "keep_passes(location, keeps)");
        return nullptr;
    }
    const std::shared_ptr<Unit> unit = unit_at(args[0]);
    if (!unit) return nullptr;
    bool keeps = false;
    if (!bool_arg(args[1], "keeps", false, keeps)) return nullptr;
    unit->set_keeps_passes(keeps);
    Py_RETURN_NONE;
}

PyObject* testing_unit_pass(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "unit_pass(location, ids)");
        return nullptr;
    }
    const std::shared_ptr<Unit> unit = unit_at(args[0]);
    if (!unit) return nullptr;
    std::vector<uint8_t> ids;
    if (!bytes_arg(args[1], "ids", ids)) return nullptr;
    // The windows are copied once and looked up by id in the order given, so ids (2, 1) lay out
    // window 2 first. An id the unit lacks is a KeyError.
    const std::vector<emulator::UnitWindow> set = unit->windows();
    std::vector<emulator::UnitWindow> windows;
    for (uint8_t id : ids) {
        const auto w = std::find_if(set.begin(), set.end(), [id](const auto& x) { return x.id == id; });
        if (w == set.end()) {
            PyErr_SetString(PyExc_KeyError, fmt::format("the unit holds no window {}", id).c_str());
            return nullptr;
        }
        windows.push_back(*w);
    }
    // An empty plan means the unit cannot stream these windows, and None is answered.
    const std::optional<emulator::PassPlan> plan = emulator::unit_pass(*unit, windows);
    if (!plan) Py_RETURN_NONE;
    // K takes an unsigned long long and k an unsigned long, matching the casts beside them.
    return Py_BuildValue("{s:K,s:k,s:k}", "total", static_cast<unsigned long long>(plan->total), "pixels",
                         static_cast<unsigned long>(plan->pixels), "lines", static_cast<unsigned long>(plan->lines));
}

PyObject* testing_windows(PyObject*, PyObject* location) {
    const std::shared_ptr<Unit> unit = unit_at(location);
    if (!unit) return nullptr;
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const emulator::UnitWindow& w : unit->windows()) {
        Ref d = Ref::steal(Py_BuildValue(
            "{s:k,s:k,s:k,s:k,s:k,s:k,s:k,s:k,s:k,s:k,s:k,s:k}", "id", static_cast<unsigned long>(w.id), "x_dpi",
            static_cast<unsigned long>(w.x_dpi), "y_dpi", static_cast<unsigned long>(w.y_dpi), "x",
            static_cast<unsigned long>(w.x), "y", static_cast<unsigned long>(w.y), "width",
            static_cast<unsigned long>(w.width), "length", static_cast<unsigned long>(w.length), "bits",
            static_cast<unsigned long>(w.bits), "readings", static_cast<unsigned long>((w.byte40 >> 4) + 1), "mode",
            static_cast<unsigned long>(w.mode), "interleaving", static_cast<unsigned long>(w.interleaving), "exposure",
            static_cast<unsigned long>(w.exposure)));
        if (!d || PyList_Append(list.get(), d.get()) < 0) return nullptr;
    }
    return list.release();
}

PyObject* testing_ground_truth(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "ground_truth(location, ids)");
        return nullptr;
    }
    const std::shared_ptr<Unit> unit = unit_at(args[0]);
    if (!unit) return nullptr;
    std::vector<uint8_t> ids;
    if (!bytes_arg(args[1], "ids", ids)) return nullptr;
    const std::vector<emulator::UnitWindow> set = unit->windows();
    std::vector<emulator::UnitWindow> windows;
    for (uint8_t id : ids) {
        const auto w = std::find_if(set.begin(), set.end(), [id](const auto& x) { return x.id == id; });
        if (w == set.end()) {
            PyErr_SetString(PyExc_KeyError, fmt::format("the unit holds no window {}", id).c_str());
            return nullptr;
        }
        windows.push_back(*w);
    }
    const std::optional<emulator::PassPlan> plan = emulator::unit_pass(*unit, windows);
    // Both the plan and the truth must exist; bits come from the plan and everything else from the
    // truth.
    const std::optional<emulator::GroundTruth> truth = emulator::ground_truth(*unit, windows);
    if (!plan || !truth) Py_RETURN_NONE;
    Ref planes = Ref::steal(PyList_New(0));
    if (!planes) return nullptr;
    for (const std::vector<uint32_t>& plane : truth->planes) {
        // Each plane is copied as raw native-endian 32-bit samples, four bytes each, so a plane of
        // 10 samples gives 40 bytes.
        Ref b = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(plane.data()),
                                                     static_cast<Py_ssize_t>(plane.size() * sizeof(uint32_t))));
        if (!b || PyList_Append(planes.get(), b.get()) < 0) return nullptr;
    }
    Ref channels = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(truth->channels.data()),
                                                        static_cast<Py_ssize_t>(truth->channels.size())));
    if (!channels) return nullptr;
    // O adds a reference of its own, so the Refs still release channels and planes when the
    // function returns.
    return Py_BuildValue("{s:O,s:k,s:k,s:k,s:O}", "channels", channels.get(), "pixels",
                         static_cast<unsigned long>(truth->pixels), "lines", static_cast<unsigned long>(truth->lines),
                         "bits", static_cast<unsigned long>(plan->bits), "planes", planes.get());
}

}  // namespace kestro::py
