/*
 * Implements init_logging: it accepts an optional level that must be a str or None, and hands that
 * text (or "info" when the level is absent or None) to the logging setup.
 */
#include "python/logging.h"

#include <string>

#include "log/init.h"
#include "python/args.h"
#include "python/doc_texts.h"

namespace kestro::py {

namespace {
// The "name(args)\n--\n\n" prefix is CPython's docstring signature form, which exposes the
// signature as __text_signature__ for inspect.
constexpr auto kInitLoggingText = docs::with_signature("init_logging(level=None)\n--\n\n", docs::kInitLogging);
}  // namespace
const char* const kInitLoggingDoc = kInitLoggingText.c_str();

PyObject* init_logging(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* level_arg = nullptr;
    if (!parse_args("init_logging", {"level"}, 0, args, nargs, kwnames, &level_arg)) return nullptr;
    std::string level = "info";
    if (level_arg != nullptr && level_arg != Py_None) {
        if (!PyUnicode_Check(level_arg)) {
            argument_type_error("level", "str or None", level_arg);
            return nullptr;
        }
        if (!text_of(level_arg, level)) return nullptr;
    }
    log::init_logging(level);
    Py_RETURN_NONE;
}

}  // namespace kestro::py
