"""Target-header checks of era binaries: ELF, 64-bit Mach-O and PE."""

from __future__ import annotations

from pathlib import Path

import pytest

from deploy_kit import elf, macho, pe, write

TAGS = ["manylinux_2_17_x86_64", "manylinux_2_17_aarch64", "macosx_11_0_x86_64", "macosx_11_0_arm64", "win_amd64"]


@pytest.fixture()
def binary(tmp_path):
    def make(content: bytes, name="b.so"):
        return write(tmp_path / name, content)
    return make


@pytest.mark.parametrize("tag, content", [
    ("manylinux_2_17_x86_64", elf(62)),
    ("manylinux_2_17_x86_64", elf(62, elf_class=1)),  # the class byte is not examined
    ("manylinux_2_17_aarch64", elf(183)),
    ("manylinux_2_17_aarch64", elf(183, order=2)),
    ("manylinux_2_17_x86_64", elf(62, size=20)),
    ("macosx_11_0_x86_64", macho(0x01000007)),
    ("macosx_11_0_arm64", macho(0x0100000C)),
    ("macosx_11_0_arm64", macho(0x0100000C, big=True)),
    ("win_amd64", pe(0x8664)),
    ("win_amd64", pe(0x8664, offset=4090, size=5000)),
])
def test_matching_headers_pass(dep, binary, tag, content):
    assert dep._verify_era_binary_target(tag, binary(content, name="x.dll")) is None


def test_this_interpreters_own_library_is_an_x86_64_elf(dep, host_is_linux_x86_64):
    path = Path(dep.__file__)
    dep._verify_era_binary_target("manylinux_2_17_x86_64", path)
    expected = {
        "manylinux_2_17_aarch64": f"{path} target mismatch for manylinux_2_17_aarch64: expected ELF machine 183, got 62",
        "win_amd64": f"{path} for win_amd64 is not a PE binary",
        "macosx_11_0_x86_64": f"{path} for macosx_11_0_x86_64 is not a 64-bit Mach-O binary",
    }
    for tag, message in expected.items():
        with pytest.raises(dep.BuildError) as err:
            dep._verify_era_binary_target(tag, str(path))
        assert str(err.value) == message


@pytest.mark.parametrize("tag, content, tail", [
    ("manylinux_2_17_aarch64", elf(183, order=1)[:18] + b"\x00\xb7" + bytes(4),
     " target mismatch for manylinux_2_17_aarch64: expected ELF machine 183, got 46848"),
    ("manylinux_2_17_x86_64", elf(62, order=0), " for manylinux_2_17_x86_64 has unknown ELF byte order 0"),
    ("manylinux_2_17_x86_64", elf(62, order=3), " for manylinux_2_17_x86_64 has unknown ELF byte order 3"),
    ("manylinux_2_17_x86_64", elf(62)[:19], " for manylinux_2_17_x86_64 has a truncated ELF header"),
    ("manylinux_2_17_x86_64", macho(7), " for manylinux_2_17_x86_64 is not an ELF binary"),
    ("macosx_11_0_x86_64", macho(0x0100000C),
     " target mismatch for macosx_11_0_x86_64: expected Mach-O CPU 16777223, got 16777228"),
    ("macosx_11_0_arm64", b"\xca\xfe\xba\xbe" + bytes(8), " for macosx_11_0_arm64 is not a 64-bit Mach-O binary"),
    ("macosx_11_0_arm64", b"\xce\xfa\xed\xfe" + bytes(8), " for macosx_11_0_arm64 is not a 64-bit Mach-O binary"),
    ("macosx_11_0_arm64", b"\xcf\xfa\xed\xfe", " target mismatch for macosx_11_0_arm64: expected Mach-O CPU 16777228, got 0"),
    ("macosx_11_0_x86_64", b"\xcf\xfa\xed\xfe\x07",
     " target mismatch for macosx_11_0_x86_64: expected Mach-O CPU 16777223, got 7"),
    ("win_amd64", pe(0x014C), " target mismatch for win_amd64: expected PE machine 34404, got 332"),
    ("win_amd64", pe(0x8664)[:63], " for win_amd64 has a truncated DOS header"),
    ("win_amd64", pe(0x8664, offset=4091, size=6000), " for win_amd64 has an invalid PE header offset"),
    ("win_amd64", pe(0x8664)[:64] + b"NE\0\0\x64\x86", " for win_amd64 is missing the PE signature"),
    ("win_amd64", elf(62), " for win_amd64 is not a PE binary"),
])
def test_mismatches_and_malformed_headers(dep, binary, tag, content, tail):
    path = binary(content)
    with pytest.raises(dep.BuildError) as err:
        dep._verify_era_binary_target(tag, path)
    assert str(err.value) == str(path) + tail


@pytest.mark.parametrize("size", [0, 1, 3])
@pytest.mark.parametrize("tag", TAGS + ["elsewhere"])
def test_tiny_files_are_too_small_for_every_tag(dep, binary, tag, size):
    path = binary(b"\x7fEL"[:size])
    with pytest.raises(dep.BuildError) as err:
        dep._verify_era_binary_target(tag, path)
    assert str(err.value) == f"Era binary {path} is too small to verify target header"


@pytest.mark.parametrize("tag", ["freebsd_x86_64", "WIN_AMD64", "it's"])
def test_unknown_tags(dep, binary, tag):
    with pytest.raises(dep.BuildError) as err:
        dep._verify_era_binary_target(tag, binary(elf(62)))
    assert str(err.value) == f"Unsupported era binary target platform: {tag!r}"


@pytest.mark.parametrize("tag", TAGS + ["elsewhere"])
def test_unreadable_binaries(dep, tmp_path, tag):
    for target in (tmp_path / "missing.so", tmp_path):
        with pytest.raises(dep.BuildError) as err:
            dep._verify_era_binary_target(tag, target)
        assert str(err.value).startswith(f"Unable to read era binary {target}: ")
        assert isinstance(err.value.__cause__, OSError)


def test_checks_can_be_called_directly(dep):
    dep._verify_elf_machine(bytearray(elf(62)), 62, "t", "p")
    with pytest.raises(dep.BuildError, match="^p for t is not an ELF binary$"):
        dep._verify_elf_machine(b"\x7fE", 62, "t", "p")
    with pytest.raises(dep.BuildError, match="^p for t is not a 64-bit Mach-O binary$"):
        dep._verify_macho_cpu(b"", 7, "t", "p")
    with pytest.raises(dep.BuildError, match="^p for t is not a PE binary$"):
        dep._verify_pe_machine(memoryview(b"M"), 1, "t", "p")


def test_only_the_first_4096_bytes_are_read(dep, binary):
    # A signature beyond byte 4090 is out of reach even in a large file.
    path = binary(pe(0x8664, offset=4091, size=1 << 16))
    with pytest.raises(dep.BuildError, match="invalid PE header offset"):
        dep._verify_era_binary_target("win_amd64", path)
    assert path.stat().st_size == 1 << 16
