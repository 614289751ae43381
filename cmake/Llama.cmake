# Imports the static llama.cpp build made by scripts/build-llama.
#
# Input:   QUORVINEX_LLAMA_DIR  folder printed by scripts/build-llama
#                               (falls back to the environment variable of the same name)
# Targets: llama::ggml llama::llama llama::common llama::mtmd, and Vulkan::Vulkan
#          (the runtime reads the Vulkan devices itself, also in a build without the Vulkan backend)
# Sets:    QUORVINEX_LLAMA_COMPLETION  llama-completion binary
#          QUORVINEX_LLAMA_SERVER      llama-server binary
#          QUORVINEX_LLAMA_VOCAB_DIR   llama.cpp's models/ folder (ggml-vocab-*.gguf)
#          QUORVINEX_LLAMA_TAG, QUORVINEX_LLAMA_COMMIT, QUORVINEX_LLAMA_NPM_VERSION
#          QUORVINEX_LLAMA_VULKAN      whether the Vulkan backend is built in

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

foreach(_lib ggml ggml-base ggml-cpu llama llama-common llama-common-base cpp-httplib mtmd vendor-hash)
    if(NOT EXISTS "${_llama_lib}/lib${_lib}.a")
        message(FATAL_ERROR "${_llama_lib}/lib${_lib}.a is missing; rerun scripts/build-llama.")
    endif()
endforeach()

if(NOT DEFINED QUORVINEX_LLAMA_VULKAN)
    # Builds made before the Vulkan backend was an option had only the CPU backend.
    set(QUORVINEX_LLAMA_VULKAN OFF)
endif()
if(QUORVINEX_LLAMA_VULKAN AND NOT EXISTS "${_llama_lib}/libggml-vulkan.a")
    message(FATAL_ERROR "${_llama_lib}/libggml-vulkan.a is missing; rerun scripts/build-llama.")
endif()

find_package(Threads REQUIRED)
find_package(Vulkan REQUIRED)

# Link only the runtime (libgomp): OpenMP::OpenMP_CXX would also put -fopenmp
# on every consumer's compile line.
set(_llama_openmp_libs "")
if(QUORVINEX_LLAMA_OPENMP)
    find_package(OpenMP REQUIRED COMPONENTS CXX)
    set(_llama_openmp_libs ${OpenMP_CXX_LIBRARIES})
    if(NOT _llama_openmp_libs)
        set(_llama_openmp_libs gomp)
    endif()
endif()

function(_quorvinex_llama_import name file)
    add_library(${name} STATIC IMPORTED GLOBAL)
    set_target_properties(${name} PROPERTIES
        IMPORTED_LOCATION "${_llama_lib}/${file}"
        IMPORTED_LINK_INTERFACE_LANGUAGES "C;CXX")
endfunction()

# ggml: the backend registry (libggml) pulls in the CPU backend, both sit on ggml-base.
_quorvinex_llama_import(llama::ggml-base libggml-base.a)
set_target_properties(llama::ggml-base PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_llama_src}/ggml/include"
    INTERFACE_LINK_LIBRARIES "${_llama_openmp_libs};Threads::Threads;m;dl")

_quorvinex_llama_import(llama::ggml-cpu libggml-cpu.a)
set_target_properties(llama::ggml-cpu PROPERTIES
    INTERFACE_LINK_LIBRARIES "llama::ggml-base;${_llama_openmp_libs}")

set(_llama_backends llama::ggml-cpu)
if(QUORVINEX_LLAMA_VULKAN)
    _quorvinex_llama_import(llama::ggml-vulkan libggml-vulkan.a)
    set_target_properties(llama::ggml-vulkan PROPERTIES
        INTERFACE_LINK_LIBRARIES "llama::ggml-base;Vulkan::Vulkan")
    list(APPEND _llama_backends llama::ggml-vulkan)
endif()

_quorvinex_llama_import(llama::ggml libggml.a)
set_target_properties(llama::ggml PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_llama_src}/ggml/include"
    INTERFACE_LINK_LIBRARIES "${_llama_backends};llama::ggml-base;Vulkan::Vulkan")

_quorvinex_llama_import(llama::llama libllama.a)
set_target_properties(llama::llama PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_llama_src}/include"
    INTERFACE_LINK_LIBRARIES "llama::ggml")

# common: chat templates, sampling helpers, logging. Its vendored HTTP client is
# only reached by model downloads, which this build has no use for, but the
# static archive still references it.
_quorvinex_llama_import(llama::common-base libllama-common-base.a)
_quorvinex_llama_import(llama::cpp-httplib libcpp-httplib.a)
set_target_properties(llama::cpp-httplib PROPERTIES
    INTERFACE_LINK_LIBRARIES "Threads::Threads")

_quorvinex_llama_import(llama::common libllama-common.a)
set_target_properties(llama::common PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_llama_src}/common;${_llama_src}/vendor"
    INTERFACE_LINK_LIBRARIES "llama::common-base;llama::cpp-httplib;llama::llama;Threads::Threads")
if(QUORVINEX_LLAMA_SUBPROCESS)
    # common/subproc.h changes shape with this define; consumers must agree with the library.
    set_property(TARGET llama::common APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS LLAMA_SUBPROCESS)
endif()

# mtmd: multimodal (image/audio) input on top of libllama.
_quorvinex_llama_import(llama::vendor-hash libvendor-hash.a)
_quorvinex_llama_import(llama::mtmd libmtmd.a)
set_target_properties(llama::mtmd PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_llama_src}/tools/mtmd"
    INTERFACE_LINK_LIBRARIES "llama::vendor-hash;llama::llama;Threads::Threads")

set(QUORVINEX_LLAMA_COMPLETION "${QUORVINEX_LLAMA_DIR}/bin/llama-completion")
set(QUORVINEX_LLAMA_SERVER "${QUORVINEX_LLAMA_DIR}/bin/llama-server")
set(QUORVINEX_LLAMA_VOCAB_DIR "${_llama_src}/models")

if(QUORVINEX_LLAMA_VULKAN)
    set(_llama_backends_text "CPU and Vulkan backends")
else()
    set(_llama_backends_text "CPU backend")
endif()
message(STATUS "llama.cpp ${QUORVINEX_LLAMA_TAG} (${QUORVINEX_LLAMA_COMMIT}), ${_llama_backends_text}, from ${QUORVINEX_LLAMA_DIR}")

unset(_llama_src)
unset(_llama_lib)
unset(_llama_openmp_libs)
unset(_llama_backends)
unset(_llama_backends_text)
