/*
 * Gives Python tests the ICC profile choice without attaching a unit. The product text is mapped
 * to a model and the film argument is parsed. The chosen profile is then copied into a new bytes
 * object, or None is answered when no profile applies.
 */
#include "python_ext/profiles.h"

#include <string>

#include "device/model.h"
#include "python/args.h"
#include "python/profiles.h"

namespace kestro::py {

// profile_for_product(product, film): bytes, or None.
PyObject* testing_profile_for_product(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!parse_args("profile_for_product", {"product", "film"}, 2, args, nargs, kwnames, a)) return nullptr;
    std::string product;
    if (!str_argument(a[0], "product", product)) return nullptr;
    FilmType film{};
    if (!film_argument(a[1], film)) return nullptr;
    const auto profile = icc_profile(model_from_product(product), film);
    if (!profile) Py_RETURN_NONE;
    return PyBytes_FromStringAndSize(profile->data(), static_cast<Py_ssize_t>(profile->size()));
}

}  // namespace kestro::py
