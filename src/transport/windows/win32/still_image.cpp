// The still-image layer on Win32: CreateFileW, DeviceIoControl, GetLastError,
// CloseHandle and Sleep, as they are.
#include "transport/windows/still_image.h"

#include <windows.h>
#include <winioctl.h>
// The still-image driver's header needs the two above first. Microsoft's SDK
// has it among the user-mode headers; mingw-w64 keeps it with the driver kit.
#if __has_include(<scsiscan.h>)
#include <scsiscan.h>
#else
#include <ddk/scsiscan.h>
#endif

#include <cstddef>
#include <memory>
#include <string>

#include "transport/windows/scsiscan_cmd.h"

namespace kestro::still_image {

// Our record and constants must be the platform's.
static_assert(sizeof(wchar_t) == sizeof(char16_t));
// The record is passed to DeviceIoControl as the driver's own SCSISCAN_CMD, so its size and every
// field offset must equal the SDK's; a mismatch stops the build instead of sending a garbled
// request.
static_assert(sizeof(SCSISCAN_CMD) == sizeof(ScsiscanCmd));
static_assert(offsetof(SCSISCAN_CMD, Reserved1) == offsetof(ScsiscanCmd, reserved1));
static_assert(offsetof(SCSISCAN_CMD, Size) == offsetof(ScsiscanCmd, size));
static_assert(offsetof(SCSISCAN_CMD, SrbFlags) == offsetof(ScsiscanCmd, srb_flags));
static_assert(offsetof(SCSISCAN_CMD, CdbLength) == offsetof(ScsiscanCmd, cdb_length));
static_assert(offsetof(SCSISCAN_CMD, SenseLength) == offsetof(ScsiscanCmd, sense_length));
static_assert(offsetof(SCSISCAN_CMD, Reserved2) == offsetof(ScsiscanCmd, reserved2));
static_assert(offsetof(SCSISCAN_CMD, Reserved3) == offsetof(ScsiscanCmd, reserved3));
static_assert(offsetof(SCSISCAN_CMD, TransferLength) == offsetof(ScsiscanCmd, transfer_length));
static_assert(offsetof(SCSISCAN_CMD, Cdb) == offsetof(ScsiscanCmd, cdb));
static_assert(sizeof(SCSISCAN_CMD::Cdb) == sizeof(ScsiscanCmd::cdb));
static_assert(offsetof(SCSISCAN_CMD, pSrbStatus) == offsetof(ScsiscanCmd, p_srb_status));
static_assert(offsetof(SCSISCAN_CMD, pSenseBuffer) == offsetof(ScsiscanCmd, p_sense_buffer));
static_assert(IOCTL_SCSISCAN_CMD == kIoctlScsiscanCmd);
// The request-block flags and statuses come with mingw-w64's header; the SDK
// leaves them to the driver kit's srb.h.
#if defined(SRB_FLAGS_DATA_IN)
static_assert(SRB_FLAGS_DATA_IN == kSrbFlagsDataIn && SRB_FLAGS_DATA_OUT == kSrbFlagsDataOut);
static_assert(SRB_FLAGS_NO_DATA_TRANSFER == kSrbFlagsNoData);
#endif
#if defined(SRB_STATUS_SUCCESS)
static_assert(SRB_STATUS_SUCCESS == kSrbStatusSuccess && SRB_STATUS_ERROR == kSrbStatusError &&
              SRB_STATUS_BUSY == kSrbStatusBusy && SRB_STATUS_AUTOSENSE_VALID == kSrbAutosenseValid);
#endif
// kDesiredAccess must be the union of the generic read and write rights, the access CreateFileW
// asks for below.
static_assert((FILE_GENERIC_READ | FILE_GENERIC_WRITE) == kDesiredAccess);
static_assert(ERROR_WORKING_SET_QUOTA == kErrorWorkingSetQuota && ERROR_FILE_NOT_FOUND == kErrorFileNotFound &&
              ERROR_PATH_NOT_FOUND == kErrorPathNotFound && ERROR_ACCESS_DENIED == kErrorAccessDenied &&
              ERROR_INVALID_HANDLE == kErrorInvalidHandle && ERROR_INVALID_FUNCTION == kErrorInvalidFunction &&
              ERROR_GEN_FAILURE == kErrorGenFailure && ERROR_SHARING_VIOLATION == kErrorSharingViolation &&
              ERROR_INVALID_PARAMETER == kErrorInvalidParameter && ERROR_BROKEN_PIPE == kErrorBrokenPipe &&
              ERROR_SEM_TIMEOUT == kErrorSemTimeout && ERROR_DEVICE_NOT_CONNECTED == kErrorDeviceNotConnected &&
              ERROR_TIMEOUT == kErrorTimeout);

namespace {

// A handle of the system's own.
class SystemDevice final : public Device {
public:
    // Takes ownership of a handle CreateFileW returned; copying is deleted so each handle is
    // closed exactly once, by the destructor.
    explicit SystemDevice(HANDLE h) : handle_(h) {}
    ~SystemDevice() override { CloseHandle(handle_); }
    SystemDevice(const SystemDevice&) = delete;
    SystemDevice& operator=(const SystemDevice&) = delete;

    IoControlAnswer io_control(uint32_t code, const void* in, uint32_t in_length, void* out,
                               uint32_t out_length) override {
        DWORD count = 0;
        // The input is const_cast because DeviceIoControl takes a non-const pointer; with no
        // OVERLAPPED and a handle opened without flags, the call returns only once the driver
        // completes it.
        if (!DeviceIoControl(handle_, code, const_cast<void*>(in), in_length, out, out_length, &count, nullptr)) {
            // GetLastError is read at once, before another system call can replace the thread's
            // error.
            return IoControlAnswer::failure(GetLastError());
        }
        return IoControlAnswer::success(count);
    }

private:
    const HANDLE handle_;
};

}  // namespace

std::unique_ptr<Device> host::open_device(const char16_t* path) {
    // The cast holds because wchar_t and char16_t are asserted the same size; the path must be
    // NUL-terminated, as CreateFileW takes no length.
    HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(path), kDesiredAccess, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    // A failed open gives INVALID_HANDLE_VALUE, not null; CreateFileW has already set the thread's
    // last error that callers read through last_error.
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<SystemDevice>(h);
}

// Lets the shared layer report an empty handle or a provider's failed open through the same thread
// error as a real system failure.
void host::set_last_error(uint32_t code) noexcept { SetLastError(code); }

uint32_t last_error() noexcept { return GetLastError(); }

std::string describe_error(uint32_t code) {
    wchar_t* text = nullptr;
    // ALLOCATE_BUFFER has the system allocate the text and store its address in `text`, hence the
    // pointer-to-pointer cast and LocalFree; IGNORE_INSERTS leaves placeholders unfilled, since no
    // arguments are passed.
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (length != 0 && text != nullptr) {
        // A first call with no output buffer returns the UTF-8 byte count; passing `length` rather
        // than -1 keeps a terminator out of `out`.
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
        if (bytes > 0) {
            out.resize(static_cast<std::size_t>(bytes));
            WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), bytes, nullptr, nullptr);
        }
    }
    if (text != nullptr) LocalFree(text);
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n' || out.back() == ' ')) out.pop_back();
    // Empty when the system has no text for the code or conversion failed: if code 70000 had no
    // message, this would read "Unknown error 70000".
    if (out.empty()) out = "Unknown error " + std::to_string(code);
    return out;
}

}  // namespace kestro::still_image
