// The precompiled header's target needs a source of its own; see PrecompiledHeaders.cmake.
