#include "transport/usb/libusb/usb_access.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <string_view>

#include <fmt/format.h>
#include <libusb.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "log/log.h"
#include "util/interrupt.h"

namespace kestro::usb {

namespace {

using namespace std::chrono_literals;

#if defined(_WIN32)
// WinUSB's raw mode for IN pipes, which passes reads of whole packets
// straight to the device: libusb 1.0.27 and later can set it. Looked up in
// the DLL that is loaded, so an older one still works, its pipes left in
// WinUSB's default mode (our reads ask whole packets either way).
using SetRawIo = int(LIBUSB_CALL*)(libusb_device_handle*, uint8_t, int);

SetRawIo find_set_raw_io() {
    HMODULE library = GetModuleHandleW(L"libusb-1.0.dll");
    if (library == nullptr) return nullptr;
    return reinterpret_cast<SetRawIo>(reinterpret_cast<void*>(GetProcAddress(library, "libusb_endpoint_set_raw_io")));
}
#endif

// libusb's own messages arrive under this target.
constexpr const char* kLibusbTarget = "libusb";

// How long one wait for libusb's events may last before the deadline and
// the caller's interrupt are looked at again.
constexpr Duration kEventSlice = kInterruptPoll;

log::Level from_libusb(libusb_log_level level) {
    switch (level) {
        case LIBUSB_LOG_LEVEL_ERROR: return log::Level::Error;
        case LIBUSB_LOG_LEVEL_WARNING: return log::Level::Warn;
        case LIBUSB_LOG_LEVEL_INFO: return log::Level::Info;
        case LIBUSB_LOG_LEVEL_DEBUG: return log::Level::Debug;
        default: return log::Level::Off;
    }
}

int to_libusb(log::Level level) {
    switch (level) {
        case log::Level::Off: return LIBUSB_LOG_LEVEL_NONE;
        case log::Level::Error: return LIBUSB_LOG_LEVEL_ERROR;
        case log::Level::Warn: return LIBUSB_LOG_LEVEL_WARNING;
        case log::Level::Info: return LIBUSB_LOG_LEVEL_INFO;
        case log::Level::Debug:
        case log::Level::Trace: return LIBUSB_LOG_LEVEL_DEBUG;
    }
    return LIBUSB_LOG_LEVEL_NONE;
}

// Carries one libusb message into our logging, without its line end.
void LIBUSB_CALL log_bridge(libusb_context* /*ctx*/, enum libusb_log_level level, const char* text) {
    if (text == nullptr) return;
    const log::Level ours = from_libusb(level);
    if (ours == log::Level::Off || !log::enabled(ours, kLibusbTarget)) return;
    std::string_view message(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
    log::dispatch(ours, kLibusbTarget, message, std::initializer_list<log::Field>{});
}

UsbStatus status_of(int rc) {
    switch (rc) {
        case LIBUSB_ERROR_TIMEOUT: return UsbStatus::TimedOut;
        case LIBUSB_ERROR_PIPE: return UsbStatus::Stall;
        case LIBUSB_ERROR_NO_DEVICE: return UsbStatus::NoDevice;
        case LIBUSB_ERROR_INVALID_PARAM: return UsbStatus::InvalidArgument;
        case LIBUSB_ERROR_ACCESS:
        case LIBUSB_ERROR_BUSY: return UsbStatus::AccessDenied;
        case LIBUSB_ERROR_NOT_FOUND: return UsbStatus::NotFound;
        default: return UsbStatus::Other;
    }
}

// What to do about a refused access on this system.
#if defined(_WIN32)
constexpr const char* kAccessHint = "another program holds the device, or its driver is not WinUSB";
#else
constexpr const char* kAccessHint =
    "the user may not open the device: a udev rule must grant access to the scanner's USB ids";
#endif

UsbError error_of(int rc) {
    if (rc == LIBUSB_ERROR_ACCESS) {
        return UsbError{UsbStatus::AccessDenied,
                        fmt::format("access to the device was refused ({}): {}", libusb_error_name(rc), kAccessHint)};
    }
    return UsbError{status_of(rc), fmt::format("{} ({})", libusb_strerror(rc), libusb_error_name(rc))};
}

// The process's libusb session for one access object.
class Context {
public:
    // Nothing when libusb cannot start here.
    static std::shared_ptr<Context> make() {
        // libusb writes its messages to the standard error stream unless a
        // process-wide handler takes them; ours hands them to the subscriber.
        static std::once_flag bridge;
        std::call_once(bridge, [] { libusb_set_log_cb(nullptr, log_bridge, LIBUSB_LOG_CB_GLOBAL); });
        libusb_context* ctx = nullptr;
        if (libusb_init(&ctx) < 0 || ctx == nullptr) return nullptr;
        libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, to_libusb(log::max_level(kLibusbTarget)));
        return std::shared_ptr<Context>(new Context(ctx));
    }

    ~Context() { libusb_exit(ctx_); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    libusb_context* get() const { return ctx_; }

private:
    explicit Context(libusb_context* ctx) : ctx_(ctx) {}
    libusb_context* ctx_;
};

// A listed device: libusb's reference to it and the session it belongs to,
// which must outlive it. The listing's opaque handle points here.
struct DeviceRef {
    std::shared_ptr<Context> context;
    libusb_device* device;

    DeviceRef(std::shared_ptr<Context> c, libusb_device* d) : context(std::move(c)), device(libusb_ref_device(d)) {}
    ~DeviceRef() { libusb_unref_device(device); }
    DeviceRef(const DeviceRef&) = delete;
    DeviceRef& operator=(const DeviceRef&) = delete;
};

struct TransferDeleter {
    void operator()(libusb_transfer* t) const { libusb_free_transfer(t); }
};
using TransferPtr = std::unique_ptr<libusb_transfer, TransferDeleter>;

struct ConfigDeleter {
    void operator()(libusb_config_descriptor* c) const { libusb_free_config_descriptor(c); }
};

void LIBUSB_CALL transfer_done(libusb_transfer* transfer) { *static_cast<int*>(transfer->user_data) = 1; }

timeval to_timeval(Duration d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    timeval tv{};
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(us / 1'000'000);
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>(us % 1'000'000);
    return tv;
}

class LibusbDevice final : public UsbDevice {
public:
    LibusbDevice(std::shared_ptr<DeviceRef> ref, libusb_device_handle* handle, std::string description)
        : ref_(std::move(ref)), handle_(handle), description_(std::move(description)) {}
    ~LibusbDevice() override { libusb_close(handle_); }
    LibusbDevice(const LibusbDevice&) = delete;
    LibusbDevice& operator=(const LibusbDevice&) = delete;

    std::string description() const override { return description_; }

    Result<std::optional<int>, UsbError> active_configuration() override {
        int configuration = 0;
        if (int rc = libusb_get_configuration(handle_, &configuration); rc < 0) return err(error_of(rc));
        if (configuration == 0) return std::optional<int>();  // unconfigured
        return std::optional<int>(configuration);
    }

    Result<void, UsbError> set_configuration(int configuration) override {
        if (int rc = libusb_set_configuration(handle_, configuration); rc < 0) return err(error_of(rc));
        return {};
    }

    Result<void, UsbError> claim_interface(int number) override {
        if (int rc = libusb_claim_interface(handle_, number); rc < 0) return err(error_of(rc));
        return {};
    }

    void release_interface(int number) override { libusb_release_interface(handle_, number); }

    Result<uint16_t, UsbError> open_bulk_endpoint(uint8_t address) override {
        libusb_config_descriptor* raw = nullptr;
        if (int rc = libusb_get_active_config_descriptor(ref_->device, &raw); rc < 0) return err(error_of(rc));
        std::unique_ptr<libusb_config_descriptor, ConfigDeleter> config(raw);
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& itf = config->interface[i];
            for (int a = 0; a < itf.num_altsetting; ++a) {
                const libusb_interface_descriptor& alt = itf.altsetting[a];
                for (int e = 0; e < alt.bNumEndpoints; ++e) {
                    const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                    if (ep.bEndpointAddress != address) continue;
                    if ((ep.bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK) {
                        return err(
                            UsbError{UsbStatus::InvalidArgument, fmt::format("endpoint {:02x}h is not bulk", address)});
                    }
#if defined(_WIN32)
                    if ((address & LIBUSB_ENDPOINT_IN) != 0) {
                        static const SetRawIo set_raw_io = find_set_raw_io();
                        // A backend without raw mode (not WinUSB) keeps its pipes as they are.
                        if (set_raw_io != nullptr) {
                            if (int rc = set_raw_io(handle_, address, 1); rc < 0 && rc != LIBUSB_ERROR_NOT_SUPPORTED) {
                                return err(error_of(rc));
                            }
                        }
                    }
#endif
                    return static_cast<uint16_t>(ep.wMaxPacketSize & 0x07FF);
                }
            }
        }
        return err(
            UsbError{UsbStatus::NotFound, fmt::format("no endpoint {:02x}h in the active configuration", address)});
    }

    // libusb keeps endpoints with their interface; nothing to give back.
    void close_bulk_endpoint(uint8_t /*address*/) override {}

    Result<std::size_t, UsbError> bulk_out(uint8_t endpoint, std::span<const uint8_t> bytes, Duration limit) override {
        // libusb does not write into an OUT transfer's buffer.
        return transfer(endpoint, const_cast<uint8_t*>(bytes.data()), bytes.size(), limit);
    }

    Result<std::size_t, UsbError> bulk_in(uint8_t endpoint, std::span<uint8_t> buffer, Duration limit) override {
        return transfer(endpoint, buffer.data(), buffer.size(), limit);
    }

    Result<void, UsbError> clear_halt(uint8_t endpoint) override {
        if (int rc = libusb_clear_halt(handle_, endpoint); rc < 0) return err(error_of(rc));
        return {};
    }

private:
    // Submits one bulk transfer and handles libusb's events until it completes
    // or `limit` passes; one that overruns is cancelled, and waited for until
    // libusb gives it back, before it is reported as timed out.
    Result<std::size_t, UsbError> transfer(uint8_t endpoint, uint8_t* data, std::size_t length, Duration limit) {
        if (length > static_cast<std::size_t>(INT_MAX)) {
            return err(UsbError{UsbStatus::InvalidArgument, "transfer too large"});
        }
        TransferPtr t(libusb_alloc_transfer(0));
        if (!t) return err(UsbError{UsbStatus::Other, "could not allocate a transfer"});
        int completed = 0;
        // No libusb time-out: the deadline is kept here.
        libusb_fill_bulk_transfer(t.get(), handle_, endpoint, data, static_cast<int>(length), transfer_done, &completed,
                                  0);
        if (int rc = libusb_submit_transfer(t.get()); rc < 0) return err(error_of(rc));

        libusb_context* ctx = ref_->context->get();
        const auto start = std::chrono::steady_clock::now();
        const auto budget = std::max(limit, Duration::zero());
        const auto deadline = budget >= std::chrono::steady_clock::time_point::max() - start
                                  ? std::chrono::steady_clock::time_point::max()
                                  : start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(budget);
        bool interrupted = false;
        while (completed == 0) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            // The caller's interrupt ends the wait as its limit does; so does
            // a stop the user hurried, for a wait for the unit's answer.
            if (interrupt_requested()) {
                interrupted = true;
                break;
            }
            if (answer_wait_over(now - start)) break;
            timeval tv = to_timeval(std::min<Duration>(deadline - now, kEventSlice));
            libusb_handle_events_timeout_completed(ctx, &tv, &completed);
        }
        bool cancelled = false;
        if (completed == 0) {
            cancelled = libusb_cancel_transfer(t.get()) == 0;
            // The buffer belongs to libusb until the transfer comes back.
            while (completed == 0) {
                timeval tv = to_timeval(kEventSlice);
                libusb_handle_events_timeout_completed(ctx, &tv, &completed);
            }
        }
        switch (t->status) {
            case LIBUSB_TRANSFER_COMPLETED: return static_cast<std::size_t>(std::max(t->actual_length, 0));
            case LIBUSB_TRANSFER_CANCELLED:
                if (cancelled && interrupted)
                    return err(
                        UsbError{UsbStatus::Interrupted, "the transfer was cancelled: the call was interrupted"});
                if (cancelled)
                    return err(UsbError{UsbStatus::TimedOut, "the transfer ran out its time limit and was cancelled"});
                return err(UsbError{UsbStatus::Other, "the transfer was cancelled"});
            case LIBUSB_TRANSFER_TIMED_OUT: return err(UsbError{UsbStatus::TimedOut, "the transfer timed out"});
            case LIBUSB_TRANSFER_STALL: return err(UsbError{UsbStatus::Stall, "the endpoint halted"});
            case LIBUSB_TRANSFER_NO_DEVICE: return err(UsbError{UsbStatus::NoDevice, "the device is gone"});
            case LIBUSB_TRANSFER_OVERFLOW:
                return err(UsbError{UsbStatus::Other, "the device sent more than the transfer holds"});
            default: return err(UsbError{UsbStatus::Other, "the transfer failed"});
        }
    }

    std::shared_ptr<DeviceRef> ref_;
    libusb_device_handle* handle_;
    std::string description_;
};

class LibusbAccess final : public UsbAccess {
public:
    std::vector<UsbDeviceEntry> list_devices() override {
        auto context = this->context();
        if (!context) return {};
        libusb_device** list = nullptr;
        const auto count = libusb_get_device_list(context->get(), &list);
        if (count < 0) return {};
        std::vector<UsbDeviceEntry> out;
        for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
            libusb_device* dev = list[i];
            libusb_device_descriptor desc{};
            if (libusb_get_device_descriptor(dev, &desc) < 0) continue;
            uint8_t ports[8] = {};
            const int depth = libusb_get_port_numbers(dev, ports, static_cast<int>(sizeof ports));
            UsbDeviceEntry entry;
            entry.vendor_id = desc.idVendor;
            entry.product_id = desc.idProduct;
            entry.bus_id = fmt::format("{}", libusb_get_bus_number(dev));
            if (depth > 0) entry.ports.assign(ports, ports + depth);
            entry.handle = std::make_shared<DeviceRef>(context, dev);
            out.push_back(std::move(entry));
        }
        libusb_free_device_list(list, 1);
        return out;
    }

    Result<std::unique_ptr<UsbDevice>, UsbError> open(const UsbDeviceEntry& entry) override {
        // The handle of an entry this layer listed is a DeviceRef.
        if (!entry.handle) return err(UsbError{UsbStatus::InvalidArgument, "the device entry holds no device"});
        auto ref = std::static_pointer_cast<DeviceRef>(entry.handle);
        libusb_device_handle* handle = nullptr;
        if (int rc = libusb_open(ref->device, &handle); rc < 0) return err(error_of(rc));
        std::string description =
            fmt::format("Bus {:03} Device {:03}: ID {:04x}:{:04x}", libusb_get_bus_number(ref->device),
                        libusb_get_device_address(ref->device), entry.vendor_id, entry.product_id);
        return std::unique_ptr<UsbDevice>(
            std::make_unique<LibusbDevice>(std::move(ref), handle, std::move(description)));
    }

private:
    std::shared_ptr<Context> context() {
        std::lock_guard lock(mutex_);
        if (!tried_) {
            tried_ = true;
            context_ = Context::make();
        }
        // Logging may have been set up since the last call: libusb then
        // produces what the filter now lets through under its target.
        if (context_) {
            libusb_set_option(context_->get(), LIBUSB_OPTION_LOG_LEVEL, to_libusb(log::max_level(kLibusbTarget)));
        }
        return context_;
    }

    std::mutex mutex_;
    bool tried_ = false;
    std::shared_ptr<Context> context_;
};

}  // namespace

UsbError libusb_error(int code) { return error_of(code); }

}  // namespace kestro::usb

namespace kestro {

std::shared_ptr<usb::UsbAccess> make_libusb_access() { return std::make_shared<usb::LibusbAccess>(); }

}  // namespace kestro
