// Record annotations here are text ("Optional[str]", "np.ndarray"), as a
// module written in Python keeps them under postponed evaluation.
// typing.get_type_hints resolves that text in the defining module's
// namespace, so the names the text uses are bound there, as that module's
// imports would bind them; without them introspection of the records (and of
// records a caller derives from them) fails with a NameError.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace tmn {

inline void bind_typing_names(pybind11::module_& m, std::initializer_list<const char*> names) {
    pybind11::module_ typing = pybind11::module_::import("typing");
    for (const char* name : names)
        if (!pybind11::hasattr(m, name)) m.attr(name) = typing.attr(name);
}

}  // namespace tmn
