/*
 * Raises the store's own message texts as std::runtime_error.
 */
#include "model/KolvaErrors.h"

void s_throwRuntimeError(const char* message)
{
    throw std::runtime_error(message);
}
