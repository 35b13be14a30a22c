/*
 * Finds the colour profile for a unit model and film type, with the LS-40 and LS-50 using the
 * LS-4000's and LS-5000's profiles, and turns a Python str argument into a film type.
 * Capabilities.locks_white_balance uses that conversion on its film argument and answers a Python
 * bool.
 */
#include "python/profiles.h"

#include <string>

#include "python/args.h"
#include "python/errors.h"

namespace kestro::py {

namespace {

// The family whose profiles a model uses: the LS-40 shares the LS-4000's,
// the LS-50 the LS-5000's.
ScannerModel profile_family(ScannerModel model) {
    switch (model) {
        case ScannerModel::LS40: return ScannerModel::LS4000;
        case ScannerModel::LS50: return ScannerModel::LS5000;
        default: return model;
    }
}

}  // namespace

std::optional<std::string_view> icc_profile(ScannerModel model, FilmType film) {
    // Unknown is answered before the family mapping, which would otherwise pass it through
    // unchanged.
    if (model == ScannerModel::Unknown) return std::nullopt;
    const ScannerModel family = profile_family(model);
    // The first entry matching both family and film wins.
    for (const auto& p : ICC_PROFILES)
        if (p.family == family && p.film == film) return p.bytes;
    return std::nullopt;
}

bool film_argument(PyObject* o, FilmType& out) {
    std::string text;
    if (!str_argument(o, "film", text)) return false;
    auto film = parse_film(text);
    if (!film) {
        // The parse failure's message becomes the pending RuntimeError.
        PyError::lazy(runtime_error_args, std::move(film).error()).restore();
        return false;
    }
    out = *film;
    return true;
}

PyObject* capabilities_locks_white_balance(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* film_arg = nullptr;
    if (!parse_args("locks_white_balance", {"film"}, 1, args, nargs, kwnames, &film_arg)) return nullptr;
    FilmType film{};
    if (!film_argument(film_arg, film)) return nullptr;
    return PyBool_FromLong(locks_white_balance(film) ? 1 : 0);
}

}  // namespace kestro::py
