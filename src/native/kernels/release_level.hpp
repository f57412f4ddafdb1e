// The release level for kernels in units built at the glue level.
//
// Glue modules compile at -Og (CMakeLists.txt, which then defines
// TMN_GLUE_UNIT); a kernel they include still compiles with the release
// optimisation and vectoriser flags of CMAKE_CXX_FLAGS_RELEASE, on top of
// the unit's own floating-point flags (-fno-fast-math, -fno-math-errno,
// no reassociation), so it computes the same bits in either kind of unit.
// Every kernel header puts its definitions between TMN_KERNELS_BEGIN and
// TMN_KERNELS_END (tools/check-layout checks); in a release-level unit both
// are empty. In a glue unit GCC does not inline such a function into glue
// code, which calls it instead.
#pragma once

#if defined(TMN_GLUE_UNIT)
#define TMN_KERNELS_BEGIN \
    _Pragma("GCC push_options") _Pragma("GCC optimize(\"O2\", \"tree-vectorize\", \"vect-cost-model=dynamic\")")
#define TMN_KERNELS_END _Pragma("GCC pop_options")
#else
#define TMN_KERNELS_BEGIN
#define TMN_KERNELS_END
#endif
