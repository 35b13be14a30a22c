// Type-stub records: a description of the module's Python interface (every
// class, getter, method, function and exception, with type hints, defaults
// and docstrings) from which tools/stubgen writes the module's .pyi file.
//
// The records are constant data. Each top-level record is linked into the
// registry of its kind by a constructor that runs when the library is loaded,
// before any Python code; nothing in the module reads them while it works.
// Nothing here touches Python, so the generator links the same records
// without an interpreter.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kestro::py::stubs {

// A type hint, written with module-qualified names the way a stub file needs
// them ("builtins.str", "typing.Optional[builtins.int]"); the module's own
// classes by their bare names. Also used for a default's Python text.
using Hint = std::string_view (*)();

struct ArgRecord {
    std::string_view name;
    Hint hint;
    Hint default_text = nullptr;  // none: the argument is required
    bool star = false;            // a star argument (*name)
};

// A getter.
struct MemberRecord {
    std::string_view name;
    Hint hint;
    std::string_view doc;  // empty where the getter has none
};

enum class MethodKind : uint8_t { Instance, Static, Constructor };

struct MethodRecord {
    std::string_view name;
    MethodKind kind;
    std::span<const ArgRecord> args;
    Hint result;
    std::string_view doc;
};

struct SourceLocation {
    std::string_view file;
    uint32_t line;
};

struct ClassRecord {
    std::string_view module;
    std::string_view name;
    std::string_view doc;
    std::span<const MemberRecord> getters;
    std::span<const MemberRecord> setters;
    std::span<const Hint> bases;
    // Attributes an instance carries (set on it, not getters of the class).
    std::span<const MemberRecord> attributes = {};
    // The class cannot be subclassed at run time.
    bool final = false;
    const ClassRecord* next = nullptr;
};

// The getters and methods of one class.
struct MethodBlockRecord {
    std::string_view class_name;
    std::span<const MemberRecord> getters;
    std::span<const MethodRecord> methods;
    SourceLocation location;
    const MethodBlockRecord* next = nullptr;
};

struct FunctionRecord {
    std::string_view name;
    std::span<const ArgRecord> args;
    Hint result;
    std::string_view doc;
    SourceLocation location;
    const FunctionRecord* next = nullptr;
};

// A list of records to which records are added without a lock.
template <class Record>
class Registry {
public:
    constexpr Registry() noexcept = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    void link(Record& record) noexcept {
        const Record* head = head_.load(std::memory_order_relaxed);
        do {
            record.next = head;
        } while (!head_.compare_exchange_weak(head, &record, std::memory_order_release, std::memory_order_relaxed));
    }

    // The records in the order they were linked.
    std::vector<const Record*> records() const {
        std::vector<const Record*> out;
        for (const Record* r = head_.load(std::memory_order_acquire); r != nullptr; r = r->next) out.push_back(r);
        return {out.rbegin(), out.rend()};
    }

private:
    std::atomic<const Record*> head_{nullptr};
};

const Registry<ClassRecord>& class_records();
const Registry<MethodBlockRecord>& method_block_records();
const Registry<FunctionRecord>& function_records();

}  // namespace kestro::py::stubs
