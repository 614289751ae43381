# Imports the llama.cpp build made by scripts/build-llama: static libraries with the backends
# linked in, or shared libraries with the backends as modules.
#
# Input:   QUORVINEX_LLAMA_DIR  folder printed by scripts/build-llama
#                               (falls back to the environment variable of the same name)
# Targets: llama::ggml llama::llama llama::common llama::mtmd (llama::ggml brings the Vulkan
#          headers: the runtime reads the Vulkan devices itself, opening the loader at run time)
# Sets:    QUORVINEX_LLAMA_COMPLETION  llama-completion binary
#          QUORVINEX_LLAMA_SERVER      llama-server binary
#          QUORVINEX_LLAMA_VOCAB_DIR   llama.cpp's models/ folder (ggml-vocab-*.gguf)
#          QUORVINEX_LLAMA_TAG, QUORVINEX_LLAMA_COMMIT, QUORVINEX_LLAMA_NPM_VERSION
#          QUORVINEX_LLAMA_VULKAN      whether the Vulkan backend is built
#          QUORVINEX_LLAMA_MODULES     whether the backends are modules (shared libraries)
#          QUORVINEX_LLAMA_CPU_VARIANTS  the CPU modules built ("all", or a list such as "x64;zen4")
#          QUORVINEX_LLAMA_SHARED_FILES  what a package installs of a build with modules

if(TARGET llama::llama)
    return()
endif()

set(QUORVINEX_LLAMA_DIR "$ENV{QUORVINEX_LLAMA_DIR}" CACHE PATH
    "llama.cpp build folder printed by scripts/build-llama")

if(NOT QUORVINEX_LLAMA_DIR)
    message(FATAL_ERROR
        "QUORVINEX_LLAMA_DIR is not set. Run scripts/build-llama and pass the folder it prints:\n"
        "  cmake -DQUORVINEX_LLAMA_DIR=\"$(scripts/build-llama)\" ...")
endif()
if(NOT EXISTS "${QUORVINEX_LLAMA_DIR}/.complete" OR NOT EXISTS "${QUORVINEX_LLAMA_DIR}/build-info.cmake")
    message(FATAL_ERROR
        "QUORVINEX_LLAMA_DIR='${QUORVINEX_LLAMA_DIR}' is not a finished build of scripts/build-llama "
        "(missing .complete or build-info.cmake). Run scripts/build-llama and use the folder it prints.")
endif()

include("${QUORVINEX_LLAMA_DIR}/build-info.cmake")

set(_llama_src "${QUORVINEX_LLAMA_DIR}/src")
set(_llama_lib "${QUORVINEX_LLAMA_DIR}/lib")

if(NOT DEFINED QUORVINEX_LLAMA_VULKAN)
    # Builds made before the Vulkan backend was an option had only the CPU backend.
    set(QUORVINEX_LLAMA_VULKAN OFF)
endif()
if(NOT DEFINED QUORVINEX_LLAMA_MODULES)
    set(QUORVINEX_LLAMA_MODULES OFF)
endif()
if(QUORVINEX_LLAMA_MODULES AND NOT DEFINED QUORVINEX_LLAMA_CPU_VARIANTS)
    # Builds made before the CPU modules could be chosen have every one.
    set(QUORVINEX_LLAMA_CPU_VARIANTS all)
endif()

find_package(Threads REQUIRED)
# Headers only: the runtime opens the Vulkan loader itself where there is one.
find_package(Vulkan REQUIRED)

if(QUORVINEX_LLAMA_MODULES)
    # Shared libraries; libggml loads the backend modules beside it at run time.
    set(_llama_shared ggml-base ggml llama llama-common mtmd)
    set(_llama_static llama-common-base)
    # What a package installs: the modules, and the libraries under their versioned names.
    file(GLOB QUORVINEX_LLAMA_SHARED_FILES "${_llama_lib}/libggml-cpu-*.so" "${_llama_lib}/libggml-vulkan.so")
    foreach(_lib IN LISTS _llama_shared)
        file(GLOB _files "${_llama_lib}/lib${_lib}.so.*")
        list(APPEND QUORVINEX_LLAMA_SHARED_FILES ${_files})
    endforeach()
else()
    set(_llama_shared)
    set(_llama_static ggml ggml-base ggml-cpu llama llama-common llama-common-base cpp-httplib mtmd vendor-hash)
    if(QUORVINEX_LLAMA_VULKAN)
        list(APPEND _llama_static ggml-vulkan)
    endif()
endif()
foreach(_lib IN LISTS _llama_shared)
    if(NOT EXISTS "${_llama_lib}/lib${_lib}.so")
        message(FATAL_ERROR "${_llama_lib}/lib${_lib}.so is missing; rerun scripts/build-llama.")
    endif()
endforeach()
foreach(_lib IN LISTS _llama_static)
    if(NOT EXISTS "${_llama_lib}/lib${_lib}.a")
        message(FATAL_ERROR "${_llama_lib}/lib${_lib}.a is missing; rerun scripts/build-llama.")
    endif()
endforeach()

# Link only the runtime (libgomp): OpenMP::OpenMP_CXX would also put -fopenmp
# on every consumer's compile line. The CPU modules bring their own.
set(_llama_openmp_libs "")
if(QUORVINEX_LLAMA_OPENMP AND NOT QUORVINEX_LLAMA_MODULES)
    find_package(OpenMP REQUIRED COMPONENTS CXX)
    set(_llama_openmp_libs ${OpenMP_CXX_LIBRARIES})
    if(NOT _llama_openmp_libs)
        set(_llama_openmp_libs gomp)
    endif()
endif()

function(_quorvinex_llama_import name lib)
    if(lib IN_LIST _llama_shared)
        add_library(${name} SHARED IMPORTED GLOBAL)
        set_target_properties(${name} PROPERTIES IMPORTED_LOCATION "${_llama_lib}/lib${lib}.so")
    else()
        add_library(${name} STATIC IMPORTED GLOBAL)
        set_target_properties(${name} PROPERTIES
            IMPORTED_LOCATION "${_llama_lib}/lib${lib}.a"
            IMPORTED_LINK_INTERFACE_LANGUAGES "C;CXX")
    endif()
endfunction()

_quorvinex_llama_import(llama::ggml-base ggml-base)
set_target_properties(llama::ggml-base PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_llama_src}/ggml/include"
    INTERFACE_LINK_LIBRARIES "${_llama_openmp_libs};Threads::Threads;m;dl")

# ggml: the backend registry (libggml), with the backends linked in or loaded as modules.
set(_llama_backends "")
if(NOT QUORVINEX_LLAMA_MODULES)
    _quorvinex_llama_import(llama::ggml-cpu ggml-cpu)
    set_target_properties(llama::ggml-cpu PROPERTIES
        INTERFACE_LINK_LIBRARIES "llama::ggml-base;${_llama_openmp_libs}")
    list(APPEND _llama_backends llama::ggml-cpu)
    if(QUORVINEX_LLAMA_VULKAN)
        _quorvinex_llama_import(llama::ggml-vulkan ggml-vulkan)
        set_target_properties(llama::ggml-vulkan PROPERTIES
            INTERFACE_LINK_LIBRARIES "llama::ggml-base;Vulkan::Vulkan")
        list(APPEND _llama_backends llama::ggml-vulkan)
    endif()
endif()

_quorvinex_llama_import(llama::ggml ggml)
set_target_properties(llama::ggml PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_llama_src}/ggml/include"
    INTERFACE_LINK_LIBRARIES "${_llama_backends};llama::ggml-base;Vulkan::Headers")

_quorvinex_llama_import(llama::llama llama)
set_target_properties(llama::llama PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_llama_src}/include"
    INTERFACE_LINK_LIBRARIES "llama::ggml")

# common: chat templates, sampling helpers, logging. Its vendored HTTP client is
# only reached by model downloads, which this build has no use for, but the
# static archive still references it.
_quorvinex_llama_import(llama::common-base llama-common-base)
_quorvinex_llama_import(llama::common llama-common)
set(_llama_common_libs llama::common-base llama::llama Threads::Threads)
if(NOT QUORVINEX_LLAMA_MODULES)
    _quorvinex_llama_import(llama::cpp-httplib cpp-httplib)
    set_target_properties(llama::cpp-httplib PROPERTIES INTERFACE_LINK_LIBRARIES "Threads::Threads")
    list(APPEND _llama_common_libs llama::cpp-httplib)
endif()
set_target_properties(llama::common PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_llama_src}/common;${_llama_src}/vendor"
    INTERFACE_LINK_LIBRARIES "${_llama_common_libs}")
if(QUORVINEX_LLAMA_SUBPROCESS)
    # common/subproc.h changes shape with this define; consumers must agree with the library.
    set_property(TARGET llama::common APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS LLAMA_SUBPROCESS)
endif()

# mtmd: multimodal (image/audio) input on top of libllama.
_quorvinex_llama_import(llama::mtmd mtmd)
set(_llama_mtmd_libs llama::llama Threads::Threads)
if(NOT QUORVINEX_LLAMA_MODULES)
    _quorvinex_llama_import(llama::vendor-hash vendor-hash)
    list(PREPEND _llama_mtmd_libs llama::vendor-hash)
endif()
set_target_properties(llama::mtmd PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_llama_src}/tools/mtmd"
    INTERFACE_LINK_LIBRARIES "${_llama_mtmd_libs}")

set(QUORVINEX_LLAMA_COMPLETION "${QUORVINEX_LLAMA_DIR}/bin/llama-completion")
set(QUORVINEX_LLAMA_SERVER "${QUORVINEX_LLAMA_DIR}/bin/llama-server")
set(QUORVINEX_LLAMA_VOCAB_DIR "${_llama_src}/models")

if(QUORVINEX_LLAMA_VULKAN)
    set(_llama_backends_text "CPU and Vulkan backends")
else()
    set(_llama_backends_text "CPU backend")
endif()
if(QUORVINEX_LLAMA_MODULES)
    string(APPEND _llama_backends_text " as modules loaded at run time")
endif()
message(STATUS "llama.cpp ${QUORVINEX_LLAMA_TAG} (${QUORVINEX_LLAMA_COMMIT}), ${_llama_backends_text}, from ${QUORVINEX_LLAMA_DIR}")

unset(_llama_src)
unset(_llama_lib)
unset(_llama_openmp_libs)
unset(_llama_backends)
unset(_llama_backends_text)
unset(_llama_shared)
unset(_llama_static)
unset(_llama_common_libs)
unset(_llama_mtmd_libs)
unset(_files)
