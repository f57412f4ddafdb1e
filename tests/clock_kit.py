"""A wall clock that a test can step, for child processes: a preloaded shim
adds to CLOCK_REALTIME readings (native code's and the interpreter's alike)
the seconds written in a file, while the monotonic clock runs on untouched.
The host's clock is never changed."""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess

import pytest

_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

typedef int (*clock_fn)(clockid_t, struct timespec*);

int clock_gettime(clockid_t id, struct timespec* ts) {
    static clock_fn real;
    if (!real) real = (clock_fn)dlsym(RTLD_NEXT, "clock_gettime");
    int rc = real(id, ts);
    if (rc != 0 || (id != CLOCK_REALTIME && id != CLOCK_REALTIME_COARSE)) return rc;
    const char* path = getenv("CLOCK_KIT_STEP_FILE");
    FILE* f = path ? fopen(path, "r") : NULL;
    if (!f) return rc;
    double step = 0;
    if (fscanf(f, "%lf", &step) == 1) {
        long long ns = ts->tv_nsec + (long long)(step * 1e9);
        ts->tv_sec += ns / 1000000000LL;
        ts->tv_nsec = ns % 1000000000LL;
        if (ts->tv_nsec < 0) { ts->tv_nsec += 1000000000LL; ts->tv_sec -= 1; }
    }
    fclose(f);
    return rc;
}
"""


class SteppedClock:
    """env() for the child; step(seconds) moves its wall clock by that much from now on."""

    def __init__(self, base: pathlib.Path) -> None:
        compiler = shutil.which("cc") or shutil.which("gcc")
        if compiler is None:
            pytest.skip("no C compiler to build the wall-clock shim")
        base.mkdir(parents=True, exist_ok=True)
        source, self.library = base / "clock_step.c", base / "clock_step.so"
        source.write_text(_SHIM)
        built = subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(self.library), str(source), "-ldl"],
                               capture_output=True, text=True)
        if built.returncode != 0:
            pytest.skip(f"cannot build the wall-clock shim: {built.stderr.strip()}")
        self.step_file = base / "step"

    def env(self, env: dict | None = None) -> dict:
        env = dict(os.environ if env is None else env)
        # After any preload already set (a sanitizer runtime must stay first); still ahead of libc.
        env["LD_PRELOAD"] = " ".join(p for p in (env.get("LD_PRELOAD"), str(self.library)) if p)
        env["CLOCK_KIT_STEP_FILE"] = str(self.step_file)
        return env

    def step(self, seconds: float) -> None:
        tmp = self.step_file.with_suffix(".tmp")
        tmp.write_text(repr(float(seconds)))
        os.replace(tmp, self.step_file)
