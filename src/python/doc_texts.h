// The docstrings of the module's classes, getters, methods and functions,
// each written once. The binding tables put a method's text signature in front
// of its body at compile time (with_signature); the type-stub records, which
// build without Python, take the bodies as they are.
#pragma once

#include <cstddef>

namespace kestro::py::docs {

// A docstring assembled at compile time; a constexpr one at namespace scope
// lives as long as the module, as the binding tables need.
template <std::size_t N>
struct DocText {
    // Holds N bytes, the terminating NUL included, so c_str() yields a C string that fills the
    // array.
    char text[N];
    // The pointer points into this object, so only a DocText that outlives every table entry
    // holding the pointer may be used; a temporary would dangle.
    constexpr const char* c_str() const noexcept { return text; }
};

// "signature\n--\n\n" followed by `body`: the form from which Python reads a
// builtin's text signature and then its docstring.
template <std::size_t S, std::size_t B>
consteval DocText<S + B - 1> with_signature(const char (&signature)[S], const char (&body)[B]) {
    // Value-initialized so every byte is set, as a consteval result requires; N is S + B - 1
    // because only one of the two NULs is kept.
    DocText<S + B - 1> out{};
    std::size_t n = 0;
    // Stops short of the signature's NUL. With "f()\n--\n\n" (S = 9) and body "Hi" (B = 3), eight
    // characters are copied here.
    for (std::size_t i = 0; i + 1 < S; ++i) out.text[n++] = signature[i];
    // Copies the body with its NUL, so in the example n ends at 8 + 3 = 11 = N and the last byte
    // is the terminator.
    for (std::size_t i = 0; i < B; ++i) out.text[n++] = body[i];
    return out;
}

// ---- functions -----------------------------------------------------------------

inline constexpr char kListDevices[] = "Every scanner this library thinks it can drive";
// A summary line, a blank line, then the detail wrapped near 80 columns: the layout several of the
// longer texts below also keep.
inline constexpr char kInitLogging[] =
    "Send this module's diagnostics to the standard error stream.\n\n"
    "Without it, the debug, trace and warn events of the session, scan, transport\n"
    "and protocol modules go nowhere. `level` sets the default level (\"info\" if\n"
    "omitted). The KESTRO_LOG environment variable always overrides it and can name\n"
    "single modules by their targets, such as `kestro::session=trace`. Safe to call\n"
    "more than once: later calls change nothing.";

// ---- Device --------------------------------------------------------------------

inline constexpr char kDevice[] = "A scanner this library found, and can open";
// Docstring of Device.name, whose getter formats the whole found-device record; location formats
// only its address.
inline constexpr char kDeviceName[] = "What to show a person";
// Docstring of Device.location; the same address text appears quoted in a Device's repr.
inline constexpr char kDeviceLocation[] = "Where it is";

// ---- Capabilities --------------------------------------------------------------

inline constexpr char kCapabilities[] =
    "What the scanner says it can do, projected down to what a caller needs to\n"
    "place a scan. Grows as bindings turn up a real need for more of it";
// The 0 here marks an absent table, not a count; kThumbnailDpi likewise marks an absent thumbnail
// by an empty range.
inline constexpr char kMaxFrames[] = "Frames the loaded holder can hold, 0 where the unit publishes no table";
inline constexpr char kThumbnailDpi[] = "The thumbnail pass's resolution range, empty where there is no thumbnail";
inline constexpr char kFocusRange[] = "Focus positions the unit accepts";
// The value 1 is the case the text names for hiding a multi-sample control; kMultiLine answers the
// same question for a superfine control.
inline constexpr char kMaxSamples[] =
    "Most readings of one line a pass may ask for. 1 where the unit reads a\n"
    "line one time, so a multi-sample control can be hidden";
// "Only the middle two" depends on the order of the four names: it means "thumbnail" and
// "perforation", the two of four that kDiscoverFrames says need a thumbnail pass, so reordering
// the names changes what the sentence says.
inline constexpr char kFraming[] =
    "How this unit finds frames: \"published\", \"thumbnail\", \"perforation\" or\n"
    "\"address\". Only the middle two take a thumbnail pass";
// kThumbnailDpi's empty range and the None values of the Discovery texts describe the same case as
// a false answer here.
inline constexpr char kThumbnail[] =
    "Whether a thumbnail pass happens at all, and so whether a caller can\n"
    "offer to keep it";
inline constexpr char kMultiLine[] =
    "Whether the CCD can read its lines at once. False means a \"superfine\"\n"
    "control has nothing to switch";
inline constexpr char kEject[] = "Whether the unit can give the medium back on its own";
inline constexpr char kAutofocusCapability[] = "Whether the unit focuses itself";
// Points a caller to the white-balance controls that kLocksWhiteBalance and kMeterFrame describe.
inline constexpr char kHardwareMetering[] =
    "Whether the unit runs an AE pass itself. False on every unit seen, an\n"
    "LS-9000 included, so metering is host-side and the white-balance\n"
    "controls are what decide it";
inline constexpr char kInterleavings[] = "The reading modes this unit offers, by name";
// The detail names the `lock_white_balance` control, which kMeterFrame says scan_frame also takes.
inline constexpr char kLocksWhiteBalance[] =
    "Whether this film type is metered with its channels held together\n\n"
    "The default a `lock_white_balance` control should start from. It follows\n"
    "the film rather than the scanner, so it is the same answer everywhere -\n"
    "it lives here because this is where a caller already looks";

// ---- Session -------------------------------------------------------------------

inline constexpr char kSession[] = "An open, exclusive hold of a scanner";
inline constexpr char kSessionCapabilities[] = "What the scanner says it can do";
inline constexpr char kOpen[] = "Start a session against `device`";
inline constexpr char kMediaLoaded[] = "Whether a holder is loaded";
inline constexpr char kStage[] = "Put the unit in the state a scan expects";
inline constexpr char kSessionEject[] = "Give back whatever is loaded, answering whether the unit did anything";
inline constexpr char kLoad[] = "Take in whatever the adapter has waiting, answering whether anything came";
// The format strings, a custom length in mm given as a string among them, are what callers are
// told to pass; the two of four mechanisms are the ones kFraming calls the middle two.
inline constexpr char kDiscoverFrames[] =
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
    "first to reach it";
// The `exposures` keys are the names channel_names.h's table lists; its channel_of_key gives the
// default channel for a name that is not there.
inline constexpr char kScanFrame[] =
    "Focus, meter, take the pass over `frame`, and optionally clean it\n\n"
    "`frame` is `(top, left, bottom, right)`, one of `discover_frames`'s, or one\n"
    "of them moved or cropped. The pass is that rectangle at both ends. On a unit\n"
    "that positions the film by its own frame table, the rectangle is put in that\n"
    "table first, so a moved or cropped one reaches the film it asks for.\n"
    "`exposures`, keyed the way `ScanResult.exposures` is, reuses an exposure\n"
    "already decided rather than metering this frame fresh. `focus` is the\n"
    "same as for `focus_frame`. Use \"hold\" to scan at the focus that\n"
    "`focus_frame` set";
// Its answer is meant to be handed to scan_frame as `exposures`, so it is keyed the same way as
// ScanResult.exposures.
inline constexpr char kMeterFrame[] =
    "Meter `frame` and answer the exposures `scan_frame` would scan it at\n\n"
    "The metering `scan_frame` runs when it is not handed `exposures`, without\n"
    "the pass after it. Handing the result to `scan_frame` exposes any frame\n"
    "the way this one would be. `infrared` meters for a scan that takes the\n"
    "infrared plane or cleans, so the result carries that channel too.\n"
    "`lock_white_balance` is `scan_frame`'s";
// The four `focus` forms listed here are the ones kScanFrame refers to; its answers share values
// with kFocused's three cases.
inline constexpr char kFocusFrame[] =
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
    "To scan at this focus, call `scan_frame` with `focus=\"hold\"`";
// Missed focus raises ScannerError here; kFocused shows focus_frame reporting the same case as
// "not_reached".
inline constexpr char kAutofocus[] =
    "Autofocus on the point `(x, y)`, in frame addresses\n\n"
    "The point must be in one of the unit's frames. `color` selects the\n"
    "channel to focus on. Not all units can focus on one channel. If the unit\n"
    "does not reach focus, this raises `ScannerError`. `focus_frame` does not\n"
    "raise in that case";
// The range it refers to is the one kFocusRange documents; kFocusPosition reports in the same
// units.
inline constexpr char kFocusTo[] =
    "Move the lens to `position`. The position must be in\n"
    "`Capabilities.focus_range`";
inline constexpr char kFocusPosition[] = "The current lens position, in the units that `focus_to` uses";
// Lists the five accepted `film` names; where no profile exists the answer is None, not an error.
inline constexpr char kNikonProfile[] =
    "Nikon's ICC profile for this unit and `film`, as the bytes of the .icc\n"
    "file\n\n"
    "`film` is \"positive\", \"slide\", \"negative\", \"kodachrome\" or \"mono\".\n"
    "Returns `None` if the maker's own scanning software has no profile for this unit and film";
inline constexpr char kClose[] = "Drop the hold on the scanner. A closed session refuses every other method";

// ---- ScanResult ----------------------------------------------------------------

inline constexpr char kScanResult[] = "What one frame's scan produced";
// Keys come from channel_names.h: a name from its table, or "other(n)" for a code the table lacks.
inline constexpr char kColors[] = "One array per captured channel, keyed by name (\"red\", \"green\", \"blue\", ...)";
inline constexpr char kIr[] = "The infrared plane, where the recipe asked for it";
// Keyed like kColors, so that kMeterFrame's answer and this one can both feed scan_frame's
// `exposures`.
inline constexpr char kExposures[] = "What the frame was exposed at, keyed the same way as `colors`";
inline constexpr char kCleaned[] = "Pixels dust removal rebuilt, where asked for";
// A false value limits the planes to the blocks counted by kBlocks; kThumbnailComplete says the
// same of the thumbnail pass.
inline constexpr char kComplete[] =
    "True if all blocks of the pass arrived. If this is false, the planes\n"
    "contain data only for the blocks in `blocks`";
inline constexpr char kBlocks[] = "The number of blocks of the pass that arrived";
// The three strings listed are the values callers compare against; kFocusFrame points here for its
// own result.
inline constexpr char kFocused[] =
    "The focus result:\n\n"
    "- \"focused\": the unit reached focus, or the lens moved to the position.\n"
    "- \"not_reached\": autofocus did not reach focus. The scan continued at\n"
    "  the last lens position.\n"
    "- \"skipped\": `focus` was \"hold\", so the lens did not move.";
// None marks a unit that does not report the position, not a position of zero.
inline constexpr char kResultFocusPosition[] =
    "The lens position during the pass. `None` if the unit does not report it";

// ---- Discovery -----------------------------------------------------------------

inline constexpr char kDiscovery[] = "What discovery found";
// Keyed like ScanResult.colors, so by the names in channel_names.h's table.
inline constexpr char kDiscoveryThumbnail[] =
    "One array per channel, keyed the way `ScanResult.colors` is;\n"
    "`None` where the mechanism that found `frames` needed no thumbnail pass";
// None under the same condition as kDiscoveryThumbnail, where no thumbnail was taken.
inline constexpr char kAddressesPerColumn[] =
    "Feed addresses one column of `thumbnail` spans\n\n"
    "Use this to put a rectangle drawn on the thumbnail onto the film, so the\n"
    "rectangle previewed is the rectangle scanned. Do not compute it as\n"
    "`optical_dpi / thumbnail_dpi`: the film does not keep to the thumbnail\n"
    "resolution the unit reports, and the error accumulates along the strip.\n"
    "Measured per pass, so read it from each discovery and do not cache it.\n"
    "`None` where the mechanism took no thumbnail";
// None has two causes here, no thumbnail or no frames found, unlike the thumbnail-only None of the
// texts around it.
inline constexpr char kContrast[] =
    "The quality of the frame fit on the thumbnail. A higher value means\n"
    "more detail in the frames, less detail in the gaps, and more similar\n"
    "gaps. Compare values only between strips on the same unit. `None` if\n"
    "there is no thumbnail, or if the fit found no frames";
// Thumbnail counterpart of kComplete; kThumbnailBlocks likewise mirrors kBlocks.
inline constexpr char kThumbnailComplete[] =
    "True if all blocks of the thumbnail pass arrived. `None` if there is no\n"
    "thumbnail";
inline constexpr char kThumbnailBlocks[] =
    "The number of blocks of the thumbnail pass that arrived. `None` if there\n"
    "is no thumbnail";

// ---- exceptions ----------------------------------------------------------------

inline constexpr char kScannerError[] = "Base class of every error this module raises";
// errors.cpp derives TransportError and DeviceBusy from this class, so catching it catches both.
inline constexpr char kTransientError[] = "Worth retrying";
// Made for the Transport kind of library error, with the error's display text as its message.
inline constexpr char kTransportError[] = "The link to the scanner failed";
inline constexpr char kDeviceBusy[] = "Something else has the scanner";
// error_into_pyerr raises it with the fixed message "no such scanner", whatever the library error
// said.
inline constexpr char kDeviceNotFound[] = "No such scanner";
inline constexpr char kMediaError[] = "Something a person has to go fix";
// Both attributes are None on an instance made by calling the class; error_into_pyerr sets them
// from the library error.
inline constexpr char kUnsupportedError[] = "This unit or adapter cannot do that. Carries `.op` and `.reason`";
// Raised for the Cancelled kind, always with the message "scan cancelled".
inline constexpr char kScanCancelled[] = "A progress callback returned False";

}  // namespace kestro::py::docs
