// The part of the still-image layer every host shares: handles over open
// devices, and the port provider asked before the system.
#include "transport/windows/still_image.h"

#include <mutex>
#include <utility>

namespace kestro::still_image {

namespace {

struct ProviderSlot {
    std::mutex mutex;
    std::shared_ptr<PortProvider> provider;
};

// Never destroyed: at exit a thread the process does not wait for may still
// be opening a device through the provider, or using what it opened.
ProviderSlot& provider_slot() {
    static ProviderSlot* const slot = new ProviderSlot;
    return *slot;
}

std::shared_ptr<PortProvider> current_provider() {
    ProviderSlot& slot = provider_slot();
    std::lock_guard lock(slot.mutex);
    return slot.provider;
}

}  // namespace

void set_port_provider(std::shared_ptr<PortProvider> provider) {
    ProviderSlot& slot = provider_slot();
    std::lock_guard lock(slot.mutex);
    slot.provider = std::move(provider);
}

Handle::Handle() noexcept = default;
Handle::Handle(std::unique_ptr<Device> device) noexcept : device_(std::move(device)) {}
Handle::Handle(Handle&& other) noexcept = default;
Handle& Handle::operator=(Handle&& other) noexcept = default;
Handle::~Handle() = default;

bool Handle::io_control(uint32_t code, const void* in, uint32_t in_length, void* out, uint32_t out_length,
                        uint32_t& returned) const {
    if (!device_) {
        host::set_last_error(kErrorInvalidHandle);
        return false;
    }
    const IoControlAnswer answer = device_->io_control(code, in, in_length, out, out_length);
    if (!answer.ok) {
        host::set_last_error(answer.error);
        return false;
    }
    returned = answer.returned;
    return true;
}

Handle open_device(const char16_t* path) {
    if (const std::shared_ptr<PortProvider> provider = current_provider()) {
        if (std::optional<PortProvider::Opened> opened = provider->open(path)) {
            if (!opened->device) {
                host::set_last_error(opened->error);
                return Handle();
            }
            return Handle(std::move(opened->device));
        }
    }
    return Handle(host::open_device(path));
}

}  // namespace kestro::still_image
