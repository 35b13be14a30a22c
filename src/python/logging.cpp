#include "python/logging.h"

#include <string>

#include "log/init.h"
#include "python/args.h"

namespace kestro::py {

const char* const kInitLoggingDoc =
    "init_logging(level=None)\n--\n\n"
    "Send this module's diagnostics to the standard error stream.\n\n"
    "Without it, the debug, trace and warn events of the session, scan, transport\n"
    "and protocol modules go nowhere. `level` sets the default level (\"info\" if\n"
    "omitted). The KESTRO_LOG environment variable always overrides it and can name\n"
    "single modules by their targets, such as `kestro::session=trace`. Safe to call\n"
    "more than once: later calls change nothing.";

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
