/*
 * Describes the Python face of the kestro module as static records: the classes, the methods and
 * getters of some of them, and the free functions, each with its type hints and default values as
 * Python source text and its docstring. Argument and member records hold the hint and default
 * functions themselves, passed uncalled, and the class, method-block and function records are
 * non-const globals. At load time one Link object per record puts it into one of three registries.
 * The accessors at the end hand those registries out read-only.
 */
#include "python/stub_records.h"

#include "python/doc_texts.h"

namespace kestro::py::stubs {

namespace {

// constinit makes these constant-initialized, so each registry is usable before any Link below
// runs its dynamic constructor.
constinit Registry<ClassRecord> g_classes;
constinit Registry<MethodBlockRecord> g_method_blocks;
constinit Registry<FunctionRecord> g_functions;

// Links one record into its registry when the library is loaded.
template <class Record>
struct Link {
    // The registry receives the record by non-const reference. That is why the class, block and
    // function records are mutable globals, while the argument and member arrays they point into
    // are constexpr.
    Link(Registry<Record>& registry, Record& record) noexcept { registry.link(record); }
};

// The module name that every ClassRecord carries as its first field.
constexpr std::string_view kModule = "kestro";
// Paired with __LINE__ in each function and method-block record, so the record notes the line of
// this file where it is defined.
constexpr std::string_view kSourceDir = "src/python";

// ---- type hints ------------------------------------------------------------------

constexpr std::string_view str_hint() { return "builtins.str"; }
constexpr std::string_view int_hint() { return "builtins.int"; }
constexpr std::string_view bool_hint() { return "builtins.bool"; }
constexpr std::string_view none_hint() { return "None"; }
constexpr std::string_view any_hint() { return "typing.Any"; }
// Hints are written out in full, with builtins and typing qualified. Classes of this module such
// as Device or Session stay bare.
constexpr std::string_view optional_str_hint() { return "typing.Optional[builtins.str]"; }
constexpr std::string_view optional_int_hint() { return "typing.Optional[builtins.int]"; }
constexpr std::string_view optional_bytes_hint() { return "typing.Optional[builtins.bytes]"; }
constexpr std::string_view int_pair_hint() { return "tuple[builtins.int, builtins.int]"; }
constexpr std::string_view str_list_hint() { return "builtins.list[builtins.str]"; }
// Nests the bare class name inside a qualified list, as the stub text is meant to read.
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
// frame_list_hint spells the same four-int tuple again in one literal, so the two strings must be
// kept in step by hand.
constexpr std::string_view frame_hint() { return "tuple[builtins.int, builtins.int, builtins.int, builtins.int]"; }
constexpr std::string_view frame_list_hint() {
    return "builtins.list[tuple[builtins.int, builtins.int, builtins.int, builtins.int]]";
}
// A plane is a numpy array of uint16. planes_hint maps str keys to such arrays, and
// optional_planes_hint repeats that text inside Optional.
constexpr std::string_view optional_plane_hint() { return "typing.Optional[numpy.typing.NDArray[numpy.uint16]]"; }
constexpr std::string_view planes_hint() { return "builtins.dict[builtins.str, numpy.typing.NDArray[numpy.uint16]]"; }
constexpr std::string_view optional_planes_hint() {
    return "typing.Optional[builtins.dict[builtins.str, numpy.typing.NDArray[numpy.uint16]]]";
}
constexpr std::string_view exposures_hint() { return "builtins.dict[builtins.str, builtins.int]"; }
// The argument accepts any Mapping or None, while the exposures getter and meter_frame answer a
// plain dict.
constexpr std::string_view exposures_arg_hint() {
    return "typing.Optional[typing.Mapping[builtins.str, builtins.int]]";
}
// A str paired with an optional int. The same pair of types appears as the ScanResult getters
// focused and focus_position.
constexpr std::string_view focus_result_hint() { return "tuple[builtins.str, typing.Optional[builtins.int]]"; }
// The focus argument: None, a lens position, an (x, y) pair of frame
// fractions, or one of the words "auto" and "hold".
constexpr std::string_view focus_arg_hint() {
    // The adjacent literals join into one string, so the space after the comma belongs to the
    // hint.
    return "typing.Optional[typing.Union[builtins.int, tuple[builtins.float, builtins.float], "
           "typing.Literal['auto', 'hold']]]";
}
constexpr std::string_view scan_result_hint() { return "ScanResult"; }
constexpr std::string_view discovery_hint() { return "Discovery"; }

// Defaults are Python source text. none_default and none_hint give the same text but fill
// different fields of a record.
constexpr std::string_view none_default() { return "None"; }
constexpr std::string_view true_default() { return "True"; }
constexpr std::string_view false_default() { return "False"; }
// The default of scan_frame's samples argument.
constexpr std::string_view one_default() { return "1"; }

// ---- functions ---------------------------------------------------------------------

constexpr ArgRecord kInitLoggingArgs[] = {{"level", optional_str_hint, none_default}};

// {} gives no arguments. The source location records this line.
FunctionRecord g_list_devices{"list_devices", {}, device_list_hint, docs::kListDevices, {kSourceDir, __LINE__}};
FunctionRecord g_init_logging{"init_logging", kInitLoggingArgs, none_hint, docs::kInitLogging, {kSourceDir, __LINE__}};

// ---- Device ------------------------------------------------------------------------

constexpr MemberRecord kDeviceGetters[] = {
    {"name", str_hint, docs::kDeviceName},
    {"location", str_hint, docs::kDeviceLocation},
};
// __repr__ has an empty docstring, as the dunder and constructor entries below do.
constexpr MethodRecord kDeviceMethods[] = {
    {"__repr__", MethodKind::Instance, {}, str_hint, ""},
};

// Device's getters and methods go into g_device_block, so the getter fields of the class record
// stay empty. The trailing true is set on the five non-exception classes and left off every
// exception record.
ClassRecord g_device{kModule, "Device", docs::kDevice, {}, {}, {}, {}, true};
// The block finds its class only through the name string, which must match the ClassRecord's
// "Device" exactly.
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
    {"max_frames", int_hint, docs::kMaxFrames},
    {"thumbnail_dpi", int_pair_hint, docs::kThumbnailDpi},
    {"focus_range", int_pair_hint, docs::kFocusRange},
    {"max_samples", int_hint, docs::kMaxSamples},
    {"framing", str_hint, docs::kFraming},
    {"thumbnail", bool_hint, docs::kThumbnail},
    {"multi_line", bool_hint, docs::kMultiLine},
    {"eject", bool_hint, docs::kEject},
    {"autofocus", bool_hint, docs::kAutofocusCapability},
    {"hardware_metering", bool_hint, docs::kHardwareMetering},
    {"interleavings", str_list_hint, docs::kInterleavings},
};
// Shared by the static Capabilities.locks_white_balance and by Session.nikon_profile.
constexpr ArgRecord kFilmArgs[] = {{"film", str_hint}};
constexpr MethodRecord kCapabilitiesMethods[] = {
    {"locks_white_balance", MethodKind::Static, kFilmArgs, bool_hint, docs::kLocksWhiteBalance},
};

ClassRecord g_capabilities{kModule, "Capabilities", docs::kCapabilities, {}, {}, {}, {}, true};
// Capabilities has one static method; everything else is getters.
MethodBlockRecord g_capabilities_block{
    "Capabilities", kCapabilitiesGetters, kCapabilitiesMethods, {kSourceDir, __LINE__}};

// ---- Session -------------------------------------------------------------------------

constexpr MemberRecord kSessionGetters[] = {
    {"capabilities", capabilities_hint, docs::kSessionCapabilities},
};
// The single argument of Session's constructor.
constexpr ArgRecord kLocationArgs[] = {{"location", str_hint}};
constexpr ArgRecord kDeviceArgs[] = {{"device", device_hint}};
constexpr ArgRecord kAutofocusArgs[] = {{"x", int_hint}, {"y", int_hint}, {"color", optional_int_hint, none_default}};
constexpr ArgRecord kPositionArgs[] = {{"position", int_hint}};
// Only __exit__ uses this: one typing.Any entry with a null default and the fourth field set,
// unlike every other argument record here.
constexpr ArgRecord kExitArgs[] = {{"_args", any_hint, nullptr, true}};
constexpr ArgRecord kDiscoverFramesArgs[] = {
    {"format", optional_str_hint, none_default},
    {"progress", optional_any_hint, none_default},
};
// Entries run in the order of the method's parameters. Each has a default except frame, which is
// required.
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
// meter_frame takes the same frame, infrared, lock_white_balance and progress arguments as
// scan_frame, with the same defaults.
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
// __new__ is the Constructor taking a location string, while open is a static method taking a
// Device. Both answer Session.
constexpr MethodRecord kSessionMethods[] = {
    {"__new__", MethodKind::Constructor, kLocationArgs, session_hint, ""},
    {"open", MethodKind::Static, kDeviceArgs, session_hint, docs::kOpen},
    {"media_loaded", MethodKind::Instance, {}, bool_hint, docs::kMediaLoaded},
    {"stage", MethodKind::Instance, {}, none_hint, docs::kStage},
    {"eject", MethodKind::Instance, {}, bool_hint, docs::kSessionEject},
    {"load", MethodKind::Instance, {}, bool_hint, docs::kLoad},
    {"discover_frames", MethodKind::Instance, kDiscoverFramesArgs, discovery_hint, docs::kDiscoverFrames},
    {"scan_frame", MethodKind::Instance, kScanFrameArgs, scan_result_hint, docs::kScanFrame},
    {"meter_frame", MethodKind::Instance, kMeterFrameArgs, exposures_hint, docs::kMeterFrame},
    {"focus_frame", MethodKind::Instance, kFocusFrameArgs, focus_result_hint, docs::kFocusFrame},
    {"autofocus", MethodKind::Instance, kAutofocusArgs, none_hint, docs::kAutofocus},
    {"focus_to", MethodKind::Instance, kPositionArgs, none_hint, docs::kFocusTo},
    {"focus_position", MethodKind::Instance, {}, int_hint, docs::kFocusPosition},
    {"nikon_profile", MethodKind::Instance, kFilmArgs, optional_bytes_hint, docs::kNikonProfile},
    {"close", MethodKind::Instance, {}, none_hint, docs::kClose},
    {"__enter__", MethodKind::Instance, {}, session_hint, ""},
    {"__exit__", MethodKind::Instance, kExitArgs, none_hint, ""},
};

// As with Device, Session's members sit in its method block, linked under the matching name.
ClassRecord g_session{kModule, "Session", docs::kSession, {}, {}, {}, {}, true};
MethodBlockRecord g_session_block{"Session", kSessionGetters, kSessionMethods, {kSourceDir, __LINE__}};

// ---- ScanResult and Discovery ------------------------------------------------------------

constexpr MemberRecord kScanResultGetters[] = {
    {"colors", planes_hint, docs::kColors},
    {"ir", optional_plane_hint, docs::kIr},
    {"dpi", int_hint, ""},
    {"rows", int_hint, ""},
    {"cols", int_hint, ""},
    {"exposures", exposures_hint, docs::kExposures},
    {"cleaned", optional_int_hint, docs::kCleaned},
    {"complete", bool_hint, docs::kComplete},
    {"blocks", int_hint, docs::kBlocks},
    {"focused", str_hint, docs::kFocused},
    {"focus_position", optional_int_hint, docs::kResultFocusPosition},
};

// Every Discovery getter but frames is optional.
constexpr MemberRecord kDiscoveryGetters[] = {
    {"frames", frame_list_hint, ""},
    {"thumbnail", optional_planes_hint, docs::kDiscoveryThumbnail},
    {"addresses_per_column", optional_float_hint, docs::kAddressesPerColumn},
    {"contrast", optional_float_hint, docs::kContrast},
    {"thumbnail_complete", optional_bool_hint, docs::kThumbnailComplete},
    {"thumbnail_blocks", optional_int_hint, docs::kThumbnailBlocks},
};

// ScanResult and Discovery pass their getters in the class record itself and have no method block.
ClassRecord g_scan_result{kModule, "ScanResult", docs::kScanResult, kScanResultGetters, {}, {}, {}, true};
ClassRecord g_discovery{kModule, "Discovery", docs::kDiscovery, kDiscoveryGetters, {}, {}, {}, true};

// ---- exceptions ------------------------------------------------------------------------

constexpr Hint kRuntimeErrorBase[] = {runtime_error_hint};
// Bases are one-element Hint arrays. ScannerError derives from RuntimeError, TransportError and
// DeviceBusy from TransientError, and the other exceptions from ScannerError.
constexpr Hint kScannerErrorBase[] = {scanner_error_hint};
constexpr Hint kTransientErrorBase[] = {transient_error_hint};

ClassRecord g_scanner_error{kModule, "ScannerError", docs::kScannerError, {}, {}, kRuntimeErrorBase};
ClassRecord g_transient_error{kModule, "TransientError", docs::kTransientError, {}, {}, kScannerErrorBase};
ClassRecord g_transport_error{kModule, "TransportError", docs::kTransportError, {}, {}, kTransientErrorBase};
ClassRecord g_device_busy{kModule, "DeviceBusy", docs::kDeviceBusy, {}, {}, kTransientErrorBase};
ClassRecord g_device_not_found{kModule, "DeviceNotFound", docs::kDeviceNotFound, {}, {}, kScannerErrorBase};
ClassRecord g_media_error{kModule, "MediaError", docs::kMediaError, {}, {}, kScannerErrorBase};
// What the error carries: the operation and why it cannot be done; None on
// an instance made by calling the class, which the module never raises.
constexpr MemberRecord kUnsupportedErrorAttributes[] = {
    {"op", optional_str_hint, ""},
    {"reason", optional_str_hint, ""},
};

// The only record with attributes, both optional strings.
ClassRecord g_unsupported_error{kModule, "UnsupportedError", docs::kUnsupportedError,    {},
                                {},      kScannerErrorBase,  kUnsupportedErrorAttributes};
ClassRecord g_scan_cancelled{kModule, "ScanCancelled", docs::kScanCancelled, {}, {}, kScannerErrorBase};

// ---- linking, in the order of the module --------------------------------------------------

const Link<ClassRecord> g_link_device{g_classes, g_device};
// Within one file, namespace-scope objects are dynamically initialized in order of definition.
// These links therefore run in the order written, and every record above is linked exactly once.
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
// Method blocks are linked after all classes. Each block names a class already in the class
// registry.
const Link<MethodBlockRecord> g_link_device_block{g_method_blocks, g_device_block};
const Link<MethodBlockRecord> g_link_capabilities_block{g_method_blocks, g_capabilities_block};
const Link<MethodBlockRecord> g_link_session_block{g_method_blocks, g_session_block};
// Functions come last, list_devices before init_logging.
const Link<FunctionRecord> g_link_list_devices{g_functions, g_list_devices};
const Link<FunctionRecord> g_link_init_logging{g_functions, g_init_logging};

}  // namespace

// The Links fill these registries during this file's dynamic initialization. Code running in
// another file's static initialization may therefore find them still incomplete.
const Registry<ClassRecord>& class_records() { return g_classes; }
const Registry<MethodBlockRecord>& method_block_records() { return g_method_blocks; }
const Registry<FunctionRecord>& function_records() { return g_functions; }

}  // namespace kestro::py::stubs
