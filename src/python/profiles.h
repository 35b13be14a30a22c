// The colour profiles the module hands out, one per unit family and film
// type, and the film-type argument of the calls that take one.
//
// The profile bytes are generated at build time (tools/icc/make_profiles.py)
// into a source of the build directory: generic version-2 input profiles,
// stand-ins that carry the description and size each profile is known by.
// They are read-only data, only ever copied out.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "device/film_type.h"
#include "device/model.h"
#include "python/doc_texts.h"
#include "python/py.h"

namespace kestro::py {

struct IccProfile {
    ScannerModel family;  // LS4000 (also the LS-40's), LS5000 (also the LS-50's), LS8000 or LS9000
    FilmType film;
    std::string_view description;  // the text of the profile's desc tag
    std::string_view bytes;        // the whole .icc file
};

// Fourteen profiles: Positive, Negative and Kodachrome for every family,
// Mono for the LS5000 and LS9000 families only.
extern const std::array<IccProfile, 14> ICC_PROFILES;

// The profile for a unit of `model` and `film`; none for an unknown model
// and for a film its family has no profile for.
std::optional<std::string_view> icc_profile(ScannerModel model, FilmType film);

// The `film` argument of a call: a str naming a film type. A non-str is the
// TypeError of the argument, noted with its name; an unknown name the
// RuntimeError "unknown film type {}". Answers false with the error set.
bool film_argument(PyObject* o, FilmType& out);

// Capabilities.locks_white_balance(film): a static method, for the
// Capabilities class to list in its method table with this docstring.
PyObject* capabilities_locks_white_balance(PyObject* unused, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames);
inline constexpr auto kLocksWhiteBalanceText =
    docs::with_signature("locks_white_balance(film)\n--\n\n", docs::kLocksWhiteBalance);
inline constexpr const char* kLocksWhiteBalanceDoc = kLocksWhiteBalanceText.c_str();

}  // namespace kestro::py
