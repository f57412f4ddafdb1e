"""The compiler's own report on the row kernels: every loop marked
"vectorised" in the kernel headers is vectorised with the project's release
flags, for the baseline and the AVX2 build of each function (and the
AVX-512 build of the accumulator steps), both in a
release-level unit and in a glue unit (-Og), where the kernels' own pragma
restores the release level."""

from __future__ import annotations

import os
import pathlib
import re
import shlex
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
KERNELS = ROOT / "src" / "native" / "kernels"
HEADERS = ["accumulator_kernels.hpp", "rowops.hpp"]
WIDE = {"accumulator_kernels.hpp"}

# Every step kernel, instantiated as the modules instantiate them.
PROGRAM = """
#include "kernels/accumulator_kernels.hpp"
#include "kernels/rowops.hpp"
using namespace tmn::acc;
#define SUM(S) template void tmn::acc::sum_step<Stat::S>(const double*, double*, uint8_t*, double*, \\
    int64_t*, double*, int64_t, int64_t, int64_t, int64_t, double);
#define VAR(S) template void tmn::acc::variance_step<Stat::S>(const double*, double*, uint8_t*, double*, \\
    double*, int64_t*, double*, int64_t, int64_t, int64_t, int64_t);
SUM(Sum) SUM(Mean) SUM(SumDivideScalar) VAR(Std) VAR(Zscore) VAR(Tstat) VAR(MeanOverVar) VAR(InverseStd)
#define SUM_ENDS(S) template void tmn::acc::sum_step_ends<Stat::S>(const double*, double*, uint8_t*, double*, \
    int64_t*, double*, int64_t, int64_t, int64_t, int64_t, double, const uint8_t*, double*);
#define VAR_ENDS(S) template void tmn::acc::variance_step_ends<Stat::S>(const double*, double*, uint8_t*, \
    double*, double*, int64_t*, double*, int64_t, int64_t, int64_t, int64_t, const uint8_t*, double*);
SUM_ENDS(Mean) VAR_ENDS(Zscore)
bool a(const double* p, long n) { return tmn::any_inf(p, n); }
void b(double* p, long n) { tmn::inf_to_nan(p, n); }
bool c(const double* s, double* d, long n) { return tmn::copy_inf_to_nan(s, d, n); }
void d(const double* x, uint8_t* m, long n) { tmn::nan_mask(x, m, n); }
void e(const uint8_t* r, uint8_t* o, long n) { tmn::one_minus(r, o, n); }
void f(double* o, double* c, const uint8_t* x, long n) { tmn::blank_and_copy(o, c, x, n); }
"""


def release_flags(kind="row"):
    text = (ROOT / "CMakeLists.txt").read_text()
    release = re.search(r'set\(CMAKE_CXX_FLAGS_RELEASE "([^"]*)"\)', text).group(1)
    options = re.search(r"add_compile_options\(([^)]*)\)", text).group(1)
    flags = shlex.split(release) + ["-std=c++17"] + shlex.split(options)
    if kind == "glue":
        flags += shlex.split(re.search(r'set\(TALLOWMERE_GLUE_FLAGS "([^"]*)"', text).group(1))
    return flags


def marked_lines(header):
    return [i for i, line in enumerate((KERNELS / header).read_text().splitlines(), 1)
            if line.rstrip().endswith("// vectorised")]


@pytest.mark.skipif(not KERNELS.is_dir(), reason="needs the source tree")
@pytest.mark.skipif(bool(os.environ.get("TALLOWMERE_SANITIZE")),
                    reason="reads the compiler's report, not the instrumented build: the ordinary run checks it")
@pytest.mark.parametrize("kind", ["row", "glue"])
def test_marked_kernel_loops_vectorise(tmp_path, kind):
    compiler = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")
    assert compiler, "a C++ compiler is needed for the vectorisation report"
    source = tmp_path / "kernels.cpp"
    source.write_text(PROGRAM)
    cmd = [compiler, *release_flags(kind), f"-I{ROOT / 'src' / 'native'}", "-fopt-info-vec-all", "-c",
           str(source), "-o", str(tmp_path / "kernels.o")]
    run = subprocess.run(cmd, capture_output=True, text=True, check=False)
    assert run.returncode == 0, run.stderr[-4000:]
    # A fused multiply-add rounds once where the plain code rounds twice.
    objdump = shutil.which("objdump")
    if objdump:
        text = subprocess.run([objdump, "-d", str(tmp_path / "kernels.o")], capture_output=True, text=True).stdout
        assert "zmm" in text and not re.search(r"\bvf(n?m(add|sub))", text)
    for header in HEADERS:
        lines = marked_lines(header)
        assert lines, header
        for line in lines:
            here = [m for m in run.stderr.splitlines() if re.search(rf"{re.escape(header)}:{line}:\d+: ", m)]
            assert any("optimized: loop vectorized using 16 byte vectors" in m for m in here), (header, line, here)
            assert any("optimized: loop vectorized using 32 byte vectors" in m for m in here), (header, line, here)
            if header in WIDE:
                assert any("optimized: loop vectorized using 64 byte vectors" in m for m in here), (header, line)
            assert not [m for m in here if "couldn't vectorize loop" in m], (header, line, here)
