// The headers nearly every module unit includes, precompiled once (see
// TALLOWMERE_PCH in CMakeLists.txt). Third-party and standard headers only:
// a change here rebuilds every module. numpy's C API stays out: it defines a
// per-unit table that only the unit calling import_array may use.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>
