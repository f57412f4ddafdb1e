// The headers nearly every module unit includes, precompiled once (see
// TALLOWMERE_PCH in CMakeLists.txt). Third-party and standard headers only:
// a change here rebuilds every module. numpy's C API stays out: it defines a
// per-unit table that only the unit calling import_array may use.
#pragma once

// The interpreter's and the standard headers come first so that they always
// compile at the unit's own level, whatever the pybind11 region below does.
#include <Python.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <forward_list>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <stack>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// A release module whose per-row code uses no pybind11 type (only set-up
// does; py/pyref.hpp has the per-row helpers) compiles pybind11 at -Og:
// about a fifth of such a unit's compile time. GCC inlines no function of
// another level into release code, so a pybind11 call left on a per-row
// path would become an out-of-line call; see TALLOWMERE_LEAN_PYBIND11.
#if defined(TMN_LEAN_PYBIND11) && defined(__OPTIMIZE__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("Og")
#include <pybind11/pybind11.h>
#pragma GCC pop_options
#else
#include <pybind11/pybind11.h>
#endif
