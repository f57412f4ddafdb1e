// Target verification of built era binaries: fail closed when a binary's
// header does not match its label. Only the first 4096 bytes are examined,
// and only the magic and the machine or CPU field of the tag's format.
#include <cstdint>
#include <string>

#include "common.hpp"

namespace tmn::deployment {

namespace {

// Reads the start of a built binary and throws a build error unless its format and CPU fit the
// platform tag it was built for. Control enters at verify_era_binary_target, which loads the
// header, finds the tag in kTargets and calls that row's check by its Python name. Each check
// wraps the header in a HeaderView, tests magic and length, then decodes one integer and compares
// it with the expected value. A check that returns normally has passed; there is no result to
// inspect.
constexpr Py_ssize_t kHeaderBytes = 4096;

// A read-only view of a bytes-like header for the duration of one check.
class HeaderView {
public:
    // If the buffer request fails, the constructor throws and the destructor does not run, so a
    // view that was never acquired is not released.
    explicit HeaderView(py::handle header) {
        if (PyObject_GetBuffer(header.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    }
    ~HeaderView() { PyBuffer_Release(&view_); }
    // A copy would release the same Py_buffer twice.
    HeaderView(const HeaderView&) = delete;
    HeaderView& operator=(const HeaderView&) = delete;

    Py_ssize_t size() const { return view_.len; }
    // No bounds check: callers compare size() first, whereas read() clips its own range.
    std::uint8_t at(Py_ssize_t i) const { return static_cast<const std::uint8_t*>(view_.buf)[i]; }
    bool starts_with(const std::uint8_t* magic, Py_ssize_t n) const {
        if (size() < n) return false;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (at(i) != magic[i]) return false;
        return true;
    }
    // Unsigned integer of bytes [offset, offset + width) that are present.
    std::uint64_t read(Py_ssize_t offset, Py_ssize_t width, bool little_endian) const {
        std::uint64_t value = 0;
        // Clipping to size() lets a short header yield a partial value, and 0 when nothing at
        // offset is present. A caller that needs the full field tests the length beforehand.
        Py_ssize_t end = offset + width < size() ? offset + width : size();
        if (little_endian) {
            // Walks from the last byte down, so the byte at offset ends up lowest: 64 86 (hex)
            // becomes 0x8664, which is 34404.
            for (Py_ssize_t i = end - 1; i >= offset; --i) value = (value << 8) | at(i);
        } else {
            for (Py_ssize_t i = offset; i < end; ++i) value = (value << 8) | at(i);
        }
        return value;
    }

private:
    Py_buffer view_{};
};

[[noreturn]] void header_error(py::handle path, py::handle platform, const char* what) {
    build_error(cat({str_of(path), py::str(" for "), str_of(platform), py::str(what)}));
}

// Both numbers appear in decimal, as in "expected ELF machine 62, got 183".
[[noreturn]] void mismatch(py::handle path, py::handle platform, const char* format, py::handle expected,
                           std::uint64_t found) {
    build_error(cat({str_of(path), py::str(" target mismatch for "), str_of(platform), py::str(": expected "),
                     py::str(format), py::str(" "), str_of(expected), py::str(", got "),
                     py::str(std::to_string(found))}));
}

void verify_elf_machine(py::object header, py::object expected_machine, py::object platform, py::object path) {
    static const std::uint8_t magic[] = {0x7F, 'E', 'L', 'F'};
    HeaderView h(header);
    if (!h.starts_with(magic, 4)) header_error(path, platform, " is not an ELF binary");
    // The machine field occupies bytes 18 and 19, so 20 bytes are the least that hold it; this
    // also covers the read of byte 5.
    if (h.size() < 20) header_error(path, platform, " has a truncated ELF header");
    std::uint8_t data = h.at(5);
    if (data != 1 && data != 2)
        build_error(cat({str_of(path), py::str(" for "), str_of(platform), py::str(" has unknown ELF byte order "),
                         py::str(std::to_string(data))}));
    // Byte 5 is 1 for little-endian and 2 for big-endian. With 1, the bytes 3E 00 give 62; with 2,
    // the same value is stored as 00 3E.
    std::uint64_t machine = h.read(18, 2, data == 1);
    if (!compare(py::int_(machine), expected_machine, Py_EQ)) mismatch(path, platform, "ELF machine", expected_machine, machine);
}

void verify_macho_cpu(py::object header, py::object expected_cpu, py::object platform, py::object path) {
    static const std::uint8_t little[] = {0xCF, 0xFA, 0xED, 0xFE};
    static const std::uint8_t big[] = {0xFE, 0xED, 0xFA, 0xCF};
    HeaderView h(header);
    // The magic doubles as the byte order mark: the same number appears reversed in a
    // little-endian file. 32-bit and universal files begin with other magics and are refused.
    bool little_endian = h.starts_with(little, 4);
    if (!little_endian && !h.starts_with(big, 4)) header_error(path, platform, " is not a 64-bit Mach-O binary");
    // No length test: a short header reads the cputype bytes it has.
    std::uint64_t cputype = h.read(4, 4, little_endian);
    // Missing cputype bytes end in a mismatch for the listed targets: a little-endian header cut
    // after 07 00 reads as 7, not 16777223.
    if (!compare(py::int_(cputype), expected_cpu, Py_EQ)) mismatch(path, platform, "Mach-O CPU", expected_cpu, cputype);
}

void verify_pe_machine(py::object header, py::object expected_machine, py::object platform, py::object path) {
    static const std::uint8_t mz[] = {'M', 'Z'};
    static const std::uint8_t signature[] = {'P', 'E', 0, 0};
    HeaderView h(header);
    if (!h.starts_with(mz, 2)) header_error(path, platform, " is not a PE binary");
    // The offset of the PE header is stored in bytes 60 to 63.
    if (h.size() < 64) header_error(path, platform, " has a truncated DOS header");
    std::uint64_t offset = h.read(60, 4, true);
    // Six bytes are the 4-byte signature plus the 2-byte machine. An offset of 128 therefore needs
    // 134 bytes, with the machine at 132. The sum is 64-bit, so a 32-bit offset cannot wrap past
    // this test. The limit is the header passed in, so a PE header lying beyond the bytes read is
    // refused even if the file is longer.
    if (offset + 6 > static_cast<std::uint64_t>(h.size())) header_error(path, platform, " has an invalid PE header offset");
    Py_ssize_t at = static_cast<Py_ssize_t>(offset);
    for (Py_ssize_t i = 0; i < 4; ++i)
        if (h.at(at + i) != signature[i]) header_error(path, platform, " is missing the PE signature");
    std::uint64_t machine = h.read(at + 4, 2, true);
    if (!compare(py::int_(machine), expected_machine, Py_EQ)) mismatch(path, platform, "PE machine", expected_machine, machine);
}

// One supported tag. The check field is a name looked up at run time, so it must match a name
// given to m.def in register_verify; the compiler will not notice a difference.
struct Target {
    const char* platform;
    const char* check;
    long expected;
};

// The expected values are the formats' own constants, not settings.
constexpr Target kTargets[] = {
    {"manylinux_2_17_x86_64", "_verify_elf_machine", 62},        // EM_X86_64
    {"manylinux_2_17_aarch64", "_verify_elf_machine", 183},      // EM_AARCH64
    {"macosx_11_0_x86_64", "_verify_macho_cpu", 16777223},       // CPU_TYPE_X86_64
    {"macosx_11_0_arm64", "_verify_macho_cpu", 16777228},        // CPU_TYPE_ARM64
    {"win_amd64", "_verify_pe_machine", 34404},                  // IMAGE_FILE_MACHINE_AMD64
};

void verify_era_binary_target(py::object platform, py::object binary_path) {
    py::object path = path_of(binary_path);
    py::object header;
    try {
        py::object file = builtins().attr("open")(path, "rb");
        try {
            // Returns fewer bytes when the file is shorter, which is why the checks test lengths
            // themselves.
            header = file.attr("read")(kHeaderBytes);
        } catch (py::error_already_set&) {
            file.attr("close")();
            throw;
        }
        // Inside the outer try, so an OSError from closing is reported as an unreadable binary
        // too.
        file.attr("close")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        build_error_from(cat({py::str("Unable to read era binary "), str_of(path), py::str(": "), str_of(e.value())}), e);
    }
    // Runs before the tag lookup, so a tiny file is reported as too small even when its platform
    // is unsupported.
    if (py::len(header) < 4)
        build_error(cat({py::str("Era binary "), str_of(path), py::str(" is too small to verify target header")}));
    for (const Target& t : kTargets) {
        if (!compare(platform, py::str(t.platform), Py_EQ)) continue;
        // The arguments are positional and must keep the order shared by the three checks.
        g(t.check)(header, py::int_(t.expected), platform, path);
        return;
    }
    // An unlisted tag is an error, not a skipped check, so a new platform needs a row in kTargets
    // before its binaries can pass.
    build_error(cat({py::str("Unsupported era binary target platform: "), repr_of(platform)}));
}

}  // namespace

void register_verify(py::module_& m) {
    m.def("_verify_era_binary_target", &verify_era_binary_target, py::arg("platform"), py::arg("binary_path"),
          "_verify_era_binary_target(platform: str, binary_path: Path) -> None\n"
          "\n"
          "Fail closed when a compiled era binary's header does not match its label.");
    m.def("_verify_elf_machine", &verify_elf_machine, py::arg("header"), py::arg("expected_machine"),
          py::arg("platform"), py::arg("path"),
          "_verify_elf_machine(header: bytes, expected_machine: int, platform: str, path: Path) -> None\n"
          "\n"
          "Check an ELF header's e_machine in the byte order its EI_DATA names.");
    m.def("_verify_macho_cpu", &verify_macho_cpu, py::arg("header"), py::arg("expected_cpu"), py::arg("platform"),
          py::arg("path"),
          "_verify_macho_cpu(header: bytes, expected_cpu: int, platform: str, path: Path) -> None\n"
          "\n"
          "Check a 64-bit Mach-O header's cputype in the byte order its magic names.");
    m.def("_verify_pe_machine", &verify_pe_machine, py::arg("header"), py::arg("expected_machine"),
          py::arg("platform"), py::arg("path"),
          "_verify_pe_machine(header: bytes, expected_machine: int, platform: str, path: Path) -> None\n"
          "\n"
          "Check a PE image's COFF Machine at the offset its DOS header names.");
}

}  // namespace tmn::deployment
