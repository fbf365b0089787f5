// Compiled only for the precompiled header it carries (tests/CMakeLists.txt).
