// The seam's exception guard on Windows, for the adapter compiled in
// Microsoft's ABI (engine_adapter.cpp).
#pragma once

// ENGINE_CALL(statement, status): runs statement, which sets status; an
// exception of the engine's sets ENGINE_SEAM_EXCEPTION_STATUS instead.
// A Visual C++ exception is the structured exception of this code (the
// bytes "msc" after 0xE0); a structured handler stops it here, before it
// unwinds through GCC's frames, which would end the process. Any other
// structured exception (an access violation) is no engine's failure to
// report and goes on as it would have.
#define VISUAL_CPP_EXCEPTION_CODE 0xE06D7363u
#define ENGINE_CALL(statement, status)                                \
    __try                                                             \
    {                                                                 \
        statement;                                                    \
    }                                                                 \
    __except (_exception_code() == VISUAL_CPP_EXCEPTION_CODE ? 1 : 0) \
    {                                                                 \
        status = ENGINE_SEAM_EXCEPTION_STATUS;                        \
    }
