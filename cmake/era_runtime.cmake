# The per-era runtime's two host modules (`backtester`, `era_data`): native
# modules that onboarding loads by file location from a data directory. They
# are the platform's runtime, not deliverables: built from src/era_runtime/host_module.cpp,
# named "<name>.so" (no interpreter tag: an era ships them under its own file
# names) and placed in tallowmere/_runtime/era_modules/, from where the
# fixture era generator copies them into an era (docs/local-runtime.md).
function(era_runtime_module name)
  set(target "era_runtime__${name}")
  # Plain C API (multi-phase initialisation), so no loader caches a module by name.
  Python_add_library(${target} MODULE "${CMAKE_CURRENT_SOURCE_DIR}/src/era_runtime/host_module.cpp")
  target_compile_definitions(${target} PRIVATE ERA_RUNTIME_MODULE=${name})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${name}" PREFIX "" SUFFIX ".so")
  if(TALLOWMERE_INPLACE)
    set_target_properties(${target} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/python/tallowmere/_runtime/era_modules")
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION "tallowmere/_runtime/era_modules")
endfunction()

era_runtime_module(backtester)
era_runtime_module(era_data)
