# Most of a file's compile time goes to parsing Qt's headers. PrecompiledHeaders.h, the Qt and
# standard headers most of our files include, is precompiled once per set of compile flags and the
# targets share it (REUSE_FROM).
#
# GCC takes a precompiled header only where the flags that shape it match: optimisation on or off,
# debug information, -fPIC, and every definition it was made with. The target that makes it
# (quorvinex_precompiled_headers) therefore links no Qt module but Qt Core: it has Qt's include
# folders, not the definitions the other modules add (QT_QUICK_LIB...), which every target has only
# where it links that module. Qt's headers here read none of those, nor the test folders' Qt Test
# definitions; qplugin.h reads the static plugins' QT_STATICPLUGIN, so the plugin targets parse
# their few files without it.

option(QUORVINEX_PRECOMPILED_HEADERS "Share a precompiled header of Qt's headers between the targets" ON)
if(QUORVINEX_PRECOMPILED_HEADERS)
    # libsecret's flags give the service -pthread, whose _REENTRANT the standard headers read; with it
    # everywhere, the service shares the header too.
    add_compile_options(-pthread)
endif()

set(_quorvinex_pch_includes)
foreach(_module Qt6::Quick Qt6::Network QCoro6::Core)
    list(APPEND _quorvinex_pch_includes $<TARGET_PROPERTY:${_module},INTERFACE_INCLUDE_DIRECTORIES>)
endforeach()

# quorvinex_precompiled_headers_here(name): a target that makes the precompiled header with the
# compile options of the current folder, for the targets in it and below.
function(quorvinex_precompiled_headers_here name)
    if(NOT QUORVINEX_PRECOMPILED_HEADERS)
        return()
    endif()
    add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/PrecompiledHeaders.cpp)
    set_target_properties(${name} PROPERTIES AUTOMOC OFF)
    target_link_libraries(${name} PRIVATE Qt6::Core)
    target_include_directories(${name} SYSTEM PRIVATE ${_quorvinex_pch_includes})
    target_precompile_headers(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/PrecompiledHeaders.h)
    set_property(DIRECTORY PROPERTY QUORVINEX_PRECOMPILED_HEADERS ${name})
endfunction()

# The target whose precompiled header the targets of a folder take: the one made in that folder or
# the nearest folder above.
function(_quorvinex_pch_maker directory out)
    while(directory)
        get_property(maker DIRECTORY ${directory} PROPERTY QUORVINEX_PRECOMPILED_HEADERS)
        if(maker)
            set(${out} ${maker} PARENT_SCOPE)
            return()
        endif()
        get_property(directory DIRECTORY ${directory} PROPERTY PARENT_DIRECTORY)
    endwhile()
    set(${out} "" PARENT_SCOPE)
endfunction()

# quorvinex_share_precompiled_headers(): every target that compiles our C++ with Qt takes the
# precompiled header of its folder. Called once, after the last target.
function(quorvinex_share_precompiled_headers)
    if(NOT QUORVINEX_PRECOMPILED_HEADERS)
        return()
    endif()
    set(directories ${PROJECT_SOURCE_DIR})
    while(directories)
        list(POP_FRONT directories directory)
        get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
        list(APPEND directories ${subdirectories})
        _quorvinex_pch_maker(${directory} maker)
        if(NOT maker)
            continue()
        endif()
        get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
        foreach(target IN LISTS targets)
            get_target_property(type ${target} TYPE)
            get_target_property(definitions ${target} COMPILE_DEFINITIONS)
            get_target_property(plugin_init ${target} _is_qt_plugin_init_target)
            get_target_property(libraries ${target} LINK_LIBRARIES)
            set(own_libraries ${libraries})
            list(REMOVE_ITEM own_libraries quorvinex_keeplibrariesloaded)
            get_target_property(sources ${target} SOURCES)
            list(FILTER sources INCLUDE REGEX "\\.cpp$")
            # Not the makers, nor the static plugins, nor what links no Qt (the sanitizer's helper):
            # their flags differ from the header's. Qt's compiled resources include nothing.
            if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$"
               OR target MATCHES "^quorvinex_precompiled_headers" OR target MATCHES "_resources_[0-9]+$"
               OR definitions MATCHES "QT_STATICPLUGIN" OR plugin_init
               OR NOT own_libraries MATCHES "(Qt6|QCoro6)::|quorvinex_" OR NOT sources)
                continue()
            endif()
            target_precompile_headers(${target} REUSE_FROM ${maker})
            # Where moc finds no class in the headers (those listed, and those beside the sources), the
            # moc file is empty and would only load the header.
            get_target_property(automoc ${target} AUTOMOC)
            get_target_property(source_dir ${target} SOURCE_DIR)
            get_target_property(all_sources ${target} SOURCES)
            set(moc_classes OFF)
            foreach(source IN LISTS all_sources)
                cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir})
                cmake_path(REPLACE_EXTENSION source LAST_ONLY .h OUTPUT_VARIABLE header)
                if(EXISTS ${header})
                    file(STRINGS ${header} classes REGEX "Q_OBJECT|Q_GADGET|Q_NAMESPACE")
                    if(classes)
                        set(moc_classes ON)
                        break()
                    endif()
                endif()
            endforeach()
            if(automoc AND NOT moc_classes)
                get_target_property(binary_dir ${target} BINARY_DIR)
                set_source_files_properties(${binary_dir}/${target}_autogen/mocs_compilation.cpp
                    TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
            endif()
        endforeach()
    endwhile()
endfunction()
