// The seam's exception guard on POSIX, for the adapter compiled in GCC's ABI
// (engine_adapter.cpp).
#pragma once

// ENGINE_CALL(statement, status): runs statement, which sets status; an
// exception of the engine's sets ENGINE_SEAM_EXCEPTION_STATUS instead.
#define ENGINE_CALL(statement, status)         \
    try                                        \
    {                                          \
        statement;                             \
    }                                          \
    catch (...)                                \
    {                                          \
        status = ENGINE_SEAM_EXCEPTION_STATUS; \
    }
