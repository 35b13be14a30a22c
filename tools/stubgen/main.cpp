// Writes the module's type-stub file (kestro.pyi) from the type-stub records
// the library links at load (src/python/stub_records.h).
//
//     kestro_stubgen OUTPUT
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "python/stub_records.h"

namespace {

using namespace kestro::py::stubs;

// A docstring as a Python string literal that reads back exactly.
std::string docstring_literal(std::string_view doc) {
    std::string out = "\"\"\"";
    for (char c : doc) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += "\"\"\"";
    return out;
}

void write_doc(std::string& out, std::string_view indent, std::string_view doc) {
    if (!doc.empty()) out.append(indent).append(docstring_literal(doc)).append("\n");
}

// The body of a def: its docstring, then "...".
void write_body(std::string& out, std::string_view indent, std::string_view doc) {
    if (doc.empty()) {
        out.append(" ...\n");
        return;
    }
    out.append("\n");
    write_doc(out, indent, doc);
    out.append(indent).append("...\n");
}

std::string arguments(std::string_view first, std::span<const ArgRecord> args) {
    std::string out(first);
    for (const ArgRecord& a : args) {
        if (!out.empty()) out += ", ";
        if (a.star) out += '*';
        out.append(a.name).append(": ").append(a.hint());
        if (a.default_text != nullptr) out.append(" = ").append(a.default_text());
    }
    return out;
}

void write_getter(std::string& out, const MemberRecord& m) {
    out.append("    @property\n");
    out.append("    def ").append(m.name).append("(self) -> ").append(m.hint()).append(":");
    write_body(out, "        ", m.doc);
}

void write_method(std::string& out, const MethodRecord& m) {
    std::string_view first = "self";
    if (m.kind == MethodKind::Static) {
        out.append("    @staticmethod\n");
        first = "";
    } else if (m.kind == MethodKind::Constructor) {
        first = "cls";
    }
    out.append("    def ").append(m.name).append("(").append(arguments(first, m.args)).append(") -> ");
    out.append(m.result()).append(":");
    write_body(out, "        ", m.doc);
}

void write_class(std::string& out, const ClassRecord& c, const std::vector<const MethodBlockRecord*>& blocks) {
    if (c.final) out.append("@typing.final\n");
    out.append("class ").append(c.name);
    if (!c.bases.empty()) {
        out += '(';
        for (std::size_t i = 0; i < c.bases.size(); ++i) out.append(i ? ", " : "").append(c.bases[i]());
        out += ')';
    }
    out.append(":\n");
    write_doc(out, "    ", c.doc);
    const std::size_t header = out.size();
    for (const MemberRecord& m : c.attributes) {
        out.append("    ").append(m.name).append(": ").append(m.hint()).append("\n");
    }
    for (const MemberRecord& m : c.getters) write_getter(out, m);
    for (const MethodBlockRecord* b : blocks) {
        if (b->class_name != c.name) continue;
        for (const MemberRecord& m : b->getters) write_getter(out, m);
        for (const MethodRecord& m : b->methods) write_method(out, m);
    }
    // A class with neither docstring nor members needs a body all the same.
    if (c.doc.empty() && out.size() == header) out.append("    ...\n");
    out.append("\n");
}

void write_function(std::string& out, const FunctionRecord& f) {
    out.append("def ").append(f.name).append("(").append(arguments("", f.args)).append(") -> ");
    out.append(f.result()).append(":");
    write_body(out, "    ", f.doc);
    out.append("\n");
}

std::string stub_text() {
    const auto classes = class_records().records();
    const auto blocks = method_block_records().records();
    const auto functions = function_records().records();
    // Every class and function is public: __all__ names them all, in the
    // order they are written.
    std::string body = "__all__ = [\n";
    for (const ClassRecord* c : classes) body.append("    \"").append(c->name).append("\",\n");
    for (const FunctionRecord* f : functions) body.append("    \"").append(f->name).append("\",\n");
    body.append("]\n\n");
    for (const ClassRecord* c : classes) write_class(body, *c, blocks);
    for (const FunctionRecord* f : functions) write_function(body, *f);
    while (body.size() > 1 && body.ends_with("\n\n")) body.pop_back();

    std::string out =
        "# Type stubs of the kestro extension module, written by kestro_stubgen from the\n"
        "# records the module carries. Do not edit.\n\n";
    for (std::string_view module : {"builtins", "typing", "numpy", "numpy.typing"}) {
        const std::string qualified = std::string(module) + ".";
        if (body.find(qualified) != std::string::npos) out.append("import ").append(module).append("\n");
    }
    out.append("\n").append(body);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: kestro_stubgen OUTPUT\n";
        return 2;
    }
    // A block whose class has no record would go missing from the stub.
    const auto classes = class_records().records();
    for (const MethodBlockRecord* b : method_block_records().records()) {
        bool found = false;
        for (const ClassRecord* c : classes) found = found || c->name == b->class_name;
        if (!found) {
            std::cerr << "kestro_stubgen: the methods at " << b->location.file << ":" << b->location.line
                      << " belong to " << b->class_name << ", which has no class record\n";
            return 1;
        }
    }
    const std::string text = stub_text();
    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    if (!file) {
        std::cerr << "kestro_stubgen: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
