#include "python/stub_records.h"

namespace kestro::py::stubs {

namespace {

constinit Registry<ClassRecord> g_classes;
constinit Registry<MethodBlockRecord> g_method_blocks;
constinit Registry<FunctionRecord> g_functions;

// Links one record into its registry when the library is loaded.
template <class Record>
struct Link {
    Link(Registry<Record>& registry, Record& record) noexcept { registry.link(record); }
};

constexpr std::string_view kModule = "kestro";
constexpr std::string_view kSourceDir = "src/python";

// ---- type hints ------------------------------------------------------------------

constexpr std::string_view str_hint() { return "builtins.str"; }
constexpr std::string_view int_hint() { return "builtins.int"; }
constexpr std::string_view bool_hint() { return "builtins.bool"; }
constexpr std::string_view none_hint() { return "None"; }
constexpr std::string_view any_hint() { return "typing.Any"; }
constexpr std::string_view optional_str_hint() { return "typing.Optional[builtins.str]"; }
constexpr std::string_view optional_int_hint() { return "typing.Optional[builtins.int]"; }
constexpr std::string_view optional_bytes_hint() { return "typing.Optional[builtins.bytes]"; }
constexpr std::string_view int_pair_hint() { return "tuple[builtins.int, builtins.int]"; }
constexpr std::string_view str_list_hint() { return "builtins.list[builtins.str]"; }
constexpr std::string_view device_list_hint() { return "builtins.list[Device]"; }
constexpr std::string_view device_hint() { return "Device"; }
constexpr std::string_view capabilities_hint() { return "Capabilities"; }
constexpr std::string_view session_hint() { return "Session"; }
constexpr std::string_view runtime_error_hint() { return "builtins.RuntimeError"; }
constexpr std::string_view scanner_error_hint() { return "ScannerError"; }
constexpr std::string_view transient_error_hint() { return "TransientError"; }

constexpr std::string_view optional_float_hint() { return "typing.Optional[builtins.float]"; }
constexpr std::string_view optional_bool_hint() { return "typing.Optional[builtins.bool]"; }
constexpr std::string_view optional_any_hint() { return "typing.Optional[typing.Any]"; }
constexpr std::string_view frame_hint() { return "tuple[builtins.int, builtins.int, builtins.int, builtins.int]"; }
constexpr std::string_view frame_list_hint() {
    return "builtins.list[tuple[builtins.int, builtins.int, builtins.int, builtins.int]]";
}
constexpr std::string_view optional_plane_hint() { return "typing.Optional[numpy.typing.NDArray[numpy.uint16]]"; }
constexpr std::string_view planes_hint() { return "builtins.dict[builtins.str, numpy.typing.NDArray[numpy.uint16]]"; }
constexpr std::string_view optional_planes_hint() {
    return "typing.Optional[builtins.dict[builtins.str, numpy.typing.NDArray[numpy.uint16]]]";
}
constexpr std::string_view exposures_hint() { return "builtins.dict[builtins.str, builtins.int]"; }
constexpr std::string_view exposures_arg_hint() {
    return "typing.Optional[typing.Mapping[builtins.str, builtins.int]]";
}
constexpr std::string_view focus_result_hint() { return "tuple[builtins.str, typing.Optional[builtins.int]]"; }
// The focus argument: None, a lens position, an (x, y) pair of frame
// fractions, or one of the words "auto" and "hold".
constexpr std::string_view focus_arg_hint() {
    return "typing.Optional[typing.Union[builtins.int, tuple[builtins.float, builtins.float], "
           "typing.Literal['auto', 'hold']]]";
}
constexpr std::string_view scan_result_hint() { return "ScanResult"; }
constexpr std::string_view discovery_hint() { return "Discovery"; }

constexpr std::string_view none_default() { return "None"; }
constexpr std::string_view true_default() { return "True"; }
constexpr std::string_view false_default() { return "False"; }
constexpr std::string_view one_default() { return "1"; }

// ---- functions ---------------------------------------------------------------------

constexpr ArgRecord kInitLoggingArgs[] = {{"level", optional_str_hint, none_default}};

FunctionRecord g_list_devices{"list_devices", {}, device_list_hint, "Every scanner this library thinks it can drive",
                              {kSourceDir, __LINE__}};
FunctionRecord g_init_logging{
    "init_logging",
    kInitLoggingArgs,
    none_hint,
    "Send this module's diagnostics to the standard error stream.\n\n"
    "Without it, the debug, trace and warn events of the session, scan, transport\n"
    "and protocol modules go nowhere. `level` sets the default level (\"info\" if\n"
    "omitted). The KESTRO_LOG environment variable always overrides it and can name\n"
    "single modules by their targets, such as `kestro::session=trace`. Safe to call\n"
    "more than once: later calls change nothing.",
    {kSourceDir, __LINE__}};

// ---- Device ------------------------------------------------------------------------

constexpr MemberRecord kDeviceGetters[] = {
    {"name", str_hint, "What to show a person"},
    {"location", str_hint, "Where it is"},
};
constexpr MethodRecord kDeviceMethods[] = {
    {"__repr__", MethodKind::Instance, {}, str_hint, ""},
};

ClassRecord g_device{kModule, "Device", "A scanner this library found, and can open", {}, {}, {}};
MethodBlockRecord g_device_block{"Device", kDeviceGetters, kDeviceMethods, {kSourceDir, __LINE__}};

// ---- Capabilities --------------------------------------------------------------------

constexpr MemberRecord kCapabilitiesGetters[] = {
    {"vendor", str_hint, ""},
    {"product", str_hint, ""},
    {"revision", str_hint, ""},
    {"model", optional_str_hint, ""},
    {"x_dpi_range", int_pair_hint, ""},
    {"y_dpi_range", int_pair_hint, ""},
    {"optical_dpi", int_hint, ""},
    {"max_frames", int_hint, "Frames the loaded holder can hold, 0 where the unit publishes no table"},
    {"thumbnail_dpi", int_pair_hint, "The thumbnail pass's resolution range, empty where there is no thumbnail"},
    {"focus_range", int_pair_hint, "Focus positions the unit accepts"},
    {"max_samples", int_hint,
     "Most readings of one line a pass may ask for. 1 where the unit reads a\n"
     "line one time, so a multi-sample control can be hidden"},
    {"framing", str_hint,
     "How this unit finds frames: \"published\", \"thumbnail\", \"perforation\" or\n"
     "\"address\". Only the middle two take a thumbnail pass"},
    {"thumbnail", bool_hint,
     "Whether a thumbnail pass happens at all, and so whether a caller can\n"
     "offer to keep it"},
    {"multi_line", bool_hint,
     "Whether the CCD can read its lines at once. False means a \"superfine\"\n"
     "control has nothing to switch"},
    {"eject", bool_hint, "Whether the unit can give the medium back on its own"},
    {"autofocus", bool_hint, "Whether the unit focuses itself"},
    {"hardware_metering", bool_hint,
     "Whether the unit runs an AE pass itself. False on every unit seen, an\n"
     "LS-9000 included, so metering is host-side and the white-balance\n"
     "controls are what decide it"},
    {"interleavings", str_list_hint, "The reading modes this unit offers, by name"},
};
constexpr ArgRecord kFilmArgs[] = {{"film", str_hint}};
constexpr MethodRecord kCapabilitiesMethods[] = {
    {"locks_white_balance", MethodKind::Static, kFilmArgs, bool_hint,
     "Whether this film type is metered with its channels held together\n\n"
     "The default a `lock_white_balance` control should start from. It follows\n"
     "the film rather than the scanner, so it is the same answer everywhere -\n"
     "it lives here because this is where a caller already looks"},
};

ClassRecord g_capabilities{kModule,
                           "Capabilities",
                           "What the scanner says it can do, projected down to what a caller needs to\n"
                           "place a scan. Grows as bindings turn up a real need for more of it",
                           {},
                           {},
                           {}};
MethodBlockRecord g_capabilities_block{"Capabilities", kCapabilitiesGetters, kCapabilitiesMethods,
                                       {kSourceDir, __LINE__}};

// ---- Session -------------------------------------------------------------------------

constexpr MemberRecord kSessionGetters[] = {
    {"capabilities", capabilities_hint, "What the scanner says it can do"},
};
constexpr ArgRecord kLocationArgs[] = {{"location", str_hint}};
constexpr ArgRecord kDeviceArgs[] = {{"device", device_hint}};
constexpr ArgRecord kAutofocusArgs[] = {{"x", int_hint}, {"y", int_hint}, {"color", optional_int_hint, none_default}};
constexpr ArgRecord kPositionArgs[] = {{"position", int_hint}};
constexpr ArgRecord kExitArgs[] = {{"_args", any_hint, nullptr, true}};
constexpr ArgRecord kDiscoverFramesArgs[] = {
    {"format", optional_str_hint, none_default},
    {"progress", optional_any_hint, none_default},
};
constexpr ArgRecord kScanFrameArgs[] = {
    {"frame", frame_hint},
    {"dpi", optional_int_hint, none_default},
    {"samples", int_hint, one_default},
    {"superfine", bool_hint, false_default},
    {"infrared", bool_hint, false_default},
    {"clean", bool_hint, false_default},
    {"lock_white_balance", bool_hint, true_default},
    {"exposures", exposures_arg_hint, none_default},
    {"focus", focus_arg_hint, none_default},
    {"progress", optional_any_hint, none_default},
};
constexpr ArgRecord kMeterFrameArgs[] = {
    {"frame", frame_hint},
    {"infrared", bool_hint, false_default},
    {"lock_white_balance", bool_hint, true_default},
    {"progress", optional_any_hint, none_default},
};
constexpr ArgRecord kFocusFrameArgs[] = {
    {"frame", frame_hint},
    {"focus", focus_arg_hint, none_default},
};
constexpr MethodRecord kSessionMethods[] = {
    {"__new__", MethodKind::Constructor, kLocationArgs, session_hint, ""},
    {"open", MethodKind::Static, kDeviceArgs, session_hint, "Start a session against `device`"},
    {"media_loaded", MethodKind::Instance, {}, bool_hint, "Whether a holder is loaded"},
    {"stage", MethodKind::Instance, {}, none_hint, "Put the unit in the state a scan expects"},
    {"eject", MethodKind::Instance, {}, bool_hint,
     "Give back whatever is loaded, answering whether the unit did anything"},
    {"load", MethodKind::Instance, {}, bool_hint,
     "Take in whatever the adapter has waiting, answering whether anything came"},
    {"discover_frames", MethodKind::Instance, kDiscoverFramesArgs, discovery_hint,
     "Find every frame on whatever is loaded\n\n"
     "`format` is one of \"135\", \"half\", \"IX240\", \"16\", \"645\", \"66\", \"67\",\n"
     "\"68\", \"69\", or a custom frame length in mm as a string (e.g. \"56\").\n"
     "Only asked for by the two of four discovery mechanisms that need a\n"
     "thumbnail pass to find frames, and even there only where the loaded\n"
     "holder does not fix or narrow it by itself, so it can usually be left\n"
     "`None`. The polarity of the film is not asked for: a frame is found by\n"
     "the bare film between two frames, which reads flat at any polarity.\n"
     "`Discovery.thumbnail`, where the mechanism took one, is what a caller\n"
     "wanting to nudge `Discovery.frames` by hand shows the operator: a\n"
     "rectangle handed to `scan_frame` needs no match in it, so a nudged one\n"
     "works the same as a detected one, just slower if the stage has to home\n"
     "first to reach it"},
    {"scan_frame", MethodKind::Instance, kScanFrameArgs, scan_result_hint,
     "Focus, meter, take the pass over `frame`, and optionally clean it\n\n"
     "`frame` is `(top, left, bottom, right)`, one of `discover_frames`'s, or one\n"
     "of them moved or cropped. The pass is that rectangle at both ends. On a unit\n"
     "that positions the film by its own frame table, the rectangle is put in that\n"
     "table first, so a moved or cropped one reaches the film it asks for.\n"
     "`exposures`, keyed the way `ScanResult.exposures` is, reuses an exposure\n"
     "already decided rather than metering this frame fresh. `focus` is the\n"
     "same as for `focus_frame`. Use \"hold\" to scan at the focus that\n"
     "`focus_frame` set"},
    {"meter_frame", MethodKind::Instance, kMeterFrameArgs, exposures_hint,
     "Meter `frame` and answer the exposures `scan_frame` would scan it at\n\n"
     "The metering `scan_frame` runs when it is not handed `exposures`, without\n"
     "the pass after it. Handing the result to `scan_frame` exposes any frame\n"
     "the way this one would be. `infrared` meters for a scan that takes the\n"
     "infrared plane or cleans, so the result carries that channel too.\n"
     "`lock_white_balance` is `scan_frame`'s"},
    {"focus_frame", MethodKind::Instance, kFocusFrameArgs, focus_result_hint,
     "Focus on `frame` without metering or scanning it\n\n"
     "Returns the focus result and the lens position, with the same values as\n"
     "`ScanResult.focused` and `ScanResult.focus_position`.\n\n"
     "`focus` is one of:\n\n"
     "- `None` or \"auto\": the unit focuses on the center of the frame.\n"
     "- `(x, y)`: the unit focuses on this point. Each value is a fraction of\n"
     "  the frame size.\n"
     "- An int: the lens moves to this position. The position must be in\n"
     "  `Capabilities.focus_range`.\n"
     "- \"hold\": the lens does not move.\n\n"
     "To scan at this focus, call `scan_frame` with `focus=\"hold\"`"},
    {"autofocus", MethodKind::Instance, kAutofocusArgs, none_hint,
     "Autofocus on the point `(x, y)`, in frame addresses\n\n"
     "The point must be in one of the unit's frames. `color` selects the\n"
     "channel to focus on. Not all units can focus on one channel. If the unit\n"
     "does not reach focus, this raises `ScannerError`. `focus_frame` does not\n"
     "raise in that case"},
    {"focus_to", MethodKind::Instance, kPositionArgs, none_hint,
     "Move the lens to `position`. The position must be in\n"
     "`Capabilities.focus_range`"},
    {"focus_position", MethodKind::Instance, {}, int_hint,
     "The current lens position, in the units that `focus_to` uses"},
    {"nikon_profile", MethodKind::Instance, kFilmArgs, optional_bytes_hint,
     "Nikon's ICC profile for this unit and `film`, as the bytes of the .icc\n"
     "file\n\n"
     "`film` is \"positive\", \"slide\", \"negative\", \"kodachrome\" or \"mono\".\n"
     "Returns `None` if the maker's own scanning software has no profile for this unit and film"},
    {"close", MethodKind::Instance, {}, none_hint,
     "Drop the hold on the scanner. A closed session refuses every other method"},
    {"__enter__", MethodKind::Instance, {}, session_hint, ""},
    {"__exit__", MethodKind::Instance, kExitArgs, none_hint, ""},
};

ClassRecord g_session{kModule, "Session", "An open, exclusive hold of a scanner", {}, {}, {}};
MethodBlockRecord g_session_block{"Session", kSessionGetters, kSessionMethods, {kSourceDir, __LINE__}};

// ---- ScanResult and Discovery ------------------------------------------------------------

constexpr MemberRecord kScanResultGetters[] = {
    {"colors", planes_hint, "One array per captured channel, keyed by name (\"red\", \"green\", \"blue\", ...)"},
    {"ir", optional_plane_hint, "The infrared plane, where the recipe asked for it"},
    {"dpi", int_hint, ""},
    {"rows", int_hint, ""},
    {"cols", int_hint, ""},
    {"exposures", exposures_hint, "What the frame was exposed at, keyed the same way as `colors`"},
    {"cleaned", optional_int_hint, "Pixels dust removal rebuilt, where asked for"},
    {"complete", bool_hint,
     "True if all blocks of the pass arrived. If this is false, the planes\n"
     "contain data only for the blocks in `blocks`"},
    {"blocks", int_hint, "The number of blocks of the pass that arrived"},
    {"focused", str_hint,
     "The focus result:\n\n"
     "- \"focused\": the unit reached focus, or the lens moved to the position.\n"
     "- \"not_reached\": autofocus did not reach focus. The scan continued at\n"
     "  the last lens position.\n"
     "- \"skipped\": `focus` was \"hold\", so the lens did not move."},
    {"focus_position", optional_int_hint, "The lens position during the pass. `None` if the unit does not report it"},
};

constexpr MemberRecord kDiscoveryGetters[] = {
    {"frames", frame_list_hint, ""},
    {"thumbnail", optional_planes_hint,
     "One array per channel, keyed the way `ScanResult.colors` is;\n"
     "`None` where the mechanism that found `frames` needed no thumbnail pass"},
    {"addresses_per_column", optional_float_hint,
     "Feed addresses one column of `thumbnail` spans\n\n"
     "Use this to put a rectangle drawn on the thumbnail onto the film, so the\n"
     "rectangle previewed is the rectangle scanned. Do not compute it as\n"
     "`optical_dpi / thumbnail_dpi`: the film does not keep to the thumbnail\n"
     "resolution the unit reports, and the error accumulates along the strip.\n"
     "Measured per pass, so read it from each discovery and do not cache it.\n"
     "`None` where the mechanism took no thumbnail"},
    {"contrast", optional_float_hint,
     "The quality of the frame fit on the thumbnail. A higher value means\n"
     "more detail in the frames, less detail in the gaps, and more similar\n"
     "gaps. Compare values only between strips on the same unit. `None` if\n"
     "there is no thumbnail, or if the fit found no frames"},
    {"thumbnail_complete", optional_bool_hint,
     "True if all blocks of the thumbnail pass arrived. `None` if there is no\n"
     "thumbnail"},
    {"thumbnail_blocks", optional_int_hint,
     "The number of blocks of the thumbnail pass that arrived. `None` if there\n"
     "is no thumbnail"},
};

ClassRecord g_scan_result{kModule, "ScanResult", "What one frame's scan produced", kScanResultGetters, {}, {}};
ClassRecord g_discovery{kModule, "Discovery", "What discovery found", kDiscoveryGetters, {}, {}};

// ---- exceptions ------------------------------------------------------------------------

constexpr Hint kRuntimeErrorBase[] = {runtime_error_hint};
constexpr Hint kScannerErrorBase[] = {scanner_error_hint};
constexpr Hint kTransientErrorBase[] = {transient_error_hint};

ClassRecord g_scanner_error{kModule, "ScannerError", "Base class of every error this module raises", {}, {},
                            kRuntimeErrorBase};
ClassRecord g_transient_error{kModule, "TransientError", "Worth retrying", {}, {}, kScannerErrorBase};
ClassRecord g_transport_error{kModule, "TransportError", "The link to the scanner failed", {}, {},
                              kTransientErrorBase};
ClassRecord g_device_busy{kModule, "DeviceBusy", "Something else has the scanner", {}, {}, kTransientErrorBase};
ClassRecord g_device_not_found{kModule, "DeviceNotFound", "No such scanner", {}, {}, kScannerErrorBase};
ClassRecord g_media_error{kModule, "MediaError", "Something a person has to go fix", {}, {}, kScannerErrorBase};
ClassRecord g_unsupported_error{kModule, "UnsupportedError",
                                "This unit or adapter cannot do that. Carries `.op` and `.reason`", {}, {},
                                kScannerErrorBase};
ClassRecord g_scan_cancelled{kModule, "ScanCancelled", "A progress callback returned False", {}, {},
                             kScannerErrorBase};

// ---- linking, in the order of the module --------------------------------------------------

const Link<ClassRecord> g_link_device{g_classes, g_device};
const Link<ClassRecord> g_link_capabilities{g_classes, g_capabilities};
const Link<ClassRecord> g_link_session{g_classes, g_session};
const Link<ClassRecord> g_link_scan_result{g_classes, g_scan_result};
const Link<ClassRecord> g_link_discovery{g_classes, g_discovery};
const Link<ClassRecord> g_link_scanner_error{g_classes, g_scanner_error};
const Link<ClassRecord> g_link_transient_error{g_classes, g_transient_error};
const Link<ClassRecord> g_link_transport_error{g_classes, g_transport_error};
const Link<ClassRecord> g_link_device_busy{g_classes, g_device_busy};
const Link<ClassRecord> g_link_device_not_found{g_classes, g_device_not_found};
const Link<ClassRecord> g_link_media_error{g_classes, g_media_error};
const Link<ClassRecord> g_link_unsupported_error{g_classes, g_unsupported_error};
const Link<ClassRecord> g_link_scan_cancelled{g_classes, g_scan_cancelled};
const Link<MethodBlockRecord> g_link_device_block{g_method_blocks, g_device_block};
const Link<MethodBlockRecord> g_link_capabilities_block{g_method_blocks, g_capabilities_block};
const Link<MethodBlockRecord> g_link_session_block{g_method_blocks, g_session_block};
const Link<FunctionRecord> g_link_list_devices{g_functions, g_list_devices};
const Link<FunctionRecord> g_link_init_logging{g_functions, g_init_logging};

}  // namespace

const Registry<ClassRecord>& class_records() { return g_classes; }
const Registry<MethodBlockRecord>& method_block_records() { return g_method_blocks; }
const Registry<FunctionRecord>& function_records() { return g_functions; }

}  // namespace kestro::py::stubs
